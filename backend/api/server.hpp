// The handler chain: withCORS -> withLogging -> withHostCheck (api/host_check.hpp)
// -> withCrossOriginCheck -> router -> endpoints.
#pragma once
#include <memory>
#include <string>

#include "api/handler.hpp"
#include "api/options.hpp"
#include "storage/store.hpp"

namespace bucketdesk::api {

// The whole chain over the route table. Also applies options.formMemory to the
// process-wide form memory budget (formMemoryBudget()), and keeps large blocks
// mapped (keepLargeBlocksMapped), so that the budgets bound what is resident.
Handler newServer(const APIOptions& options, std::shared_ptr<const storage::S3Store> store);
Handler withCORS(Handler next, std::string allowedOrigin);
Handler withLogging(Handler next);
// Refuses a POST or DELETE that a page of another origin made a browser send
// (403, {"error":"cross-origin request refused"}); `frontendOrigin` may send
// them. Sits inside withLogging, so a refusal is logged like any request.
Handler withCrossOriginCheck(Handler next, std::string frontendOrigin);

}  // namespace bucketdesk::api
