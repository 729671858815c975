// bucketdesk: the back end of a browser-based file manager on one S3 bucket.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/options.hpp"
#include "api/server.hpp"
#include "http/server.hpp"
#include "main/config.hpp"
#include "storage/s3.hpp"
#include "text/log.hpp"
#include "text/text.hpp"

using namespace bucketdesk;

int main() {
  auto cfg = loadConfig();
  if (cfg.err) fatal(cfg.err.text());

  auto store = storage::newS3Store(cfg.value);
  if (store.err) fatal(store.err.text());

  api::ApiOptions apiOptions;
  apiOptions.frontendOrigin = cfg.value.FrontendOrigin;
  apiOptions.formMemory = cfg.value.FormMemory;
  if (std::string tmp = envTrimmed("TMPDIR"); !tmp.empty()) apiOptions.tempDir = std::move(tmp);
  // A test aid, not a deployment setting: a shorter upload deadline, so that the
  // end-to-end tests see one pass. Whole milliseconds, positive and below 5 minutes.
  if (const char* v = std::getenv("BUCKETDESK_TEST_UPLOAD_DEADLINE_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0 && ms < apiOptions.uploadDeadline.count())
      apiOptions.uploadDeadline = std::chrono::milliseconds(ms);
  }
  auto handler = api::newServer(apiOptions, std::make_shared<const storage::s3Store>(std::move(store.value)));

  const auto& c = cfg.value;
  logf("storage config bucket={} region={} endpoint={} path_style={} prefix={}", text::quote(c.Bucket),
       text::quote(c.Region), text::quote(c.EndpointURL), c.UsePathStyle ? "true" : "false", text::quote(c.Prefix));
  logf("listening on {}", c.Addr);

  http::ServerOptions opts;
  opts.addr = c.Addr;
  Error err = http::listenAndServe(opts, std::move(handler));
  fatal(err ? err.text() : "http: Server closed");
}
