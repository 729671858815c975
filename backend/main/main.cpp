// bucketdesk: the back end of a browser-based file manager on one S3 bucket.
#include <memory>

#include "api/form.hpp"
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
  api::formMemoryBudget().setLimit(cfg.value.FormMemory);

  auto store = storage::newS3Store(cfg.value);
  if (store.err) fatal(store.err.text());

  auto handler = api::newServer(cfg.value, std::make_shared<const storage::s3Store>(std::move(store.value)));

  const auto& c = cfg.value;
  logf("storage config bucket={} region={} endpoint={} path_style={} prefix={}", text::quote(c.Bucket),
       text::quote(c.Region), text::quote(c.EndpointURL), c.UsePathStyle ? "true" : "false", text::quote(c.Prefix));
  logf("listening on {}", c.Addr);

  http::ServerOptions opts;
  opts.addr = c.Addr;
  Error err = http::listenAndServe(opts, std::move(handler));
  fatal(err ? err.text() : "http: Server closed");
}
