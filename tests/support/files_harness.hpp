// Runs one endpoint of the file routes against a store whose client is the
// fake S3 client (fake_s3.hpp), with the request and response writer of
// fake_http.hpp, on the harness's own io_context.
#pragma once
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "api/endpoints.hpp"
#include "api/router.hpp"
#include "http/context.hpp"
#include "http/server.hpp"
#include "storage/store.hpp"
#include "support/fake_http.hpp"
#include "support/fake_s3.hpp"
#include "support/run.hpp"

namespace bucketdesk::testing {

struct Harness {
  net::io_context io;
  Context clientCtx = Context::child(Context(), io.get_executor());  // ends when the "client" goes away
  std::shared_ptr<FakeS3Client> client = std::make_shared<FakeS3Client>();
  std::shared_ptr<storage::S3Store> store;
  api::APIOptions options;  // the service's defaults
  fakehttp::FakeResponseWriter w;

  explicit Harness(std::string prefix = "", std::string bucket = "bucket")
      : store(std::make_shared<storage::S3Store>(client, std::move(bucket), std::move(prefix))) {}

  // Runs one endpoint to its end (bounded), rethrowing anything it threw; then,
  // like the server, sends 200 if nothing was sent. `path` is the request path
  // as the server hands it over, already decoded once; below "/api/files/" it
  // names the key the endpoint gets, as the router would hand it over.
  void run(api::Endpoint endpoint, const std::string& method, const std::string& path) {
    fakehttp::FakeRequest r;
    r.method = method;
    r.target = r.rawPath = r.path = path;
    r.ctx = clientCtx;
    const std::string key = path.starts_with("/api/files/") ? api::keyBelow(path, "/api/files/") : "";
    const api::Services services{store, options};
    runTest(io, [&]() { return endpoint(services, w, r, key); });
    if (!w.headerSent()) w.sendHeader(200);
  }
};

}  // namespace bucketdesk::testing
