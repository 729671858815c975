// newServer: the route table and the chain around it.
#include "api/server.hpp"

#include <iterator>
#include <vector>

#include "api/endpoints.hpp"
#include "api/host_check.hpp"
#include "api/memory_budget.hpp"
#include "api/router.hpp"
#include "api/slots.hpp"

namespace bucketdesk::api {

namespace {

struct RouteEntry {
  const char* method;   // empty: every method
  const char* pattern;  // a trailing "/": the paths below it, whose key the endpoint gets
  Endpoint endpoint;
};

// Every route of the API. A new route is one line here plus its endpoint.
constexpr RouteEntry kRoutes[] = {
    {"", "/api/health", handleHealth},
    {"GET", "/api/capabilities", handleCapabilities},
    {"GET", "/api/files", handleListFiles},
    {"POST", "/api/files", handleUploadFile},
    {"GET", "/api/files/", handleDownloadFile},
    {"DELETE", "/api/files/", handleDeleteFile},
    {"POST", "/api/uploads", handleCreateUpload},
    {"HEAD", "/api/uploads/", handleUploadOffset},
    {"PATCH", "/api/uploads/", handleAppendUpload},
    {"DELETE", "/api/uploads/", handleEndUpload},
    {"GET", "/api/browse", handleBrowse},
    {"POST", "/api/folders", handleCreateFolder},
    {"POST", "/api/deletions", handleDeletions},
    {"POST", "/api/moves", handleMoves},
    {"GET", "/api/content/", handleContent},
    {"HEAD", "/api/content/", handleContent},
    {"GET", "/api/archive", handleArchiveFolder},
    {"POST", "/api/archive", handleArchiveSelection},
};

}  // namespace

Handler newServer(const APIOptions& options, std::shared_ptr<const storage::S3Store> store) {
  keepLargeBlocksMapped();
  formMemoryBudget().setLimit(options.formMemory);
  spillBudget().setLimit(options.spillLimit);
  spillBudget(SpillClass::upload).setReserve(options.spillListingShare);
  listingSlots().setLimit(options.listConcurrency);
  archiveSlots().setLimit(options.archiveConcurrency);
  // The router's table holds the services for as long as the chain lives, and
  // the router's frame holds the table for the whole request.
  auto svc = std::make_shared<const Services>(Services{std::move(store), options});
  std::vector<Route> routes;
  routes.reserve(std::size(kRoutes));
  for (const RouteEntry& e : kRoutes) {
    routes.push_back(Route{e.method, e.pattern,
                           [svc, endpoint = e.endpoint](ResponseWriter& w, Request& r, std::string_view key) {
                             return endpoint(*svc, w, r, key);
                           }});
  }
  Handler router = makeRouter(std::move(routes));
  Handler checked = withCrossOriginCheck(std::move(router), options.frontendOrigin);
  return withCORS(withLogging(withHostCheck(std::move(checked), makeHostAllowList(options), options.frontendOrigin)),
                  options.frontendOrigin);
}

}  // namespace bucketdesk::api
