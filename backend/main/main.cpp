// bucketdesk: the back end of a browser-based file manager on one S3 bucket.
#include <cstdlib>
#include <memory>

#include "api/server.hpp"
#include "http/server.hpp"
#include "main/config.hpp"
#include "storage/store.hpp"
#include "text/log.hpp"
#include "text/text.hpp"

using namespace bucketdesk;

int main() {
  auto cfg = loadConfig(processEnv());
  if (cfg.err) fatal(cfg.err.text());
  const AppConfig& c = cfg.value;

  auto store = storage::newS3Store(c.storage);
  if (store.err) fatal(store.err.text());

  auto handler = api::newServer(c.api, std::make_shared<const storage::S3Store>(std::move(store.value)));

  const storage::StorageOptions& s = c.storage;
  logf("storage config bucket={} region={} endpoint={} path_style={} prefix={}", text::quote(s.bucket),
       text::quote(s.region), text::quote(s.endpointURL), s.usePathStyle ? "true" : "false", text::quote(s.prefix));
  logf("listening on {}", c.server.addr);

  http::ServerOptions server = c.server;
  // The end of a drain ends the process at once, as a fatal end does, but with
  // status 0: what is still open was given its time.
  server.onDrained = [](size_t stillOpen) {
    if (stillOpen) logf("drain: time is up; cutting {} connections", stillOpen);
    else logf("drain: every connection has ended");
    std::_Exit(0);
  };
  Error err = http::serve(server, std::move(handler));
  fatal(err ? err.text() : "http: Server closed");
}
