// The handler chain: withCORS -> withLogging -> withCrossOriginCheck -> router ->
// dispatchers -> endpoints.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "api/options.hpp"
#include "storage/store.hpp"

namespace bucketdesk::api {

using http::Handler;
using http::Request;
using http::ResponseWriter;
template <class T>
using awaitable = boost::asio::awaitable<T>;

Handler newServer(const ApiOptions& opts, std::shared_ptr<const storage::S3Store> store);
Handler withCORS(Handler next, std::string allowedOrigin);
Handler withLogging(Handler next);
// Refuses a POST or DELETE that a page of another origin made a browser send
// (403, {"error":"cross-origin request refused"}); `frontendOrigin` may send
// them. Sits inside withLogging, so a refusal is logged like any request.
Handler withCrossOriginCheck(Handler next, std::string frontendOrigin);

awaitable<void> handleHealth(ResponseWriter& w, Request& r);
awaitable<void> handleListFiles(const storage::S3Store& store, ResponseWriter& w, Request& r);
awaitable<void> handleUploadFile(const storage::S3Store& store, const ApiOptions& opts, ResponseWriter& w, Request& r);
awaitable<void> handleDownloadFile(const storage::S3Store& store, ResponseWriter& w, Request& r);
awaitable<void> handleDeleteFile(const storage::S3Store& store, ResponseWriter& w, Request& r);

// Sends `status` with Content-Type application/json, then the encoded JSON text
// (without its final line feed) plus one line feed. When encoding failed, the
// status goes out with an empty body and "write json: <err>" is logged.
awaitable<void> writeJSONEncoded(ResponseWriter& w, int status, Result<std::string> encoded);
// A JSON object with one string member: {"name":"value"}.
awaitable<void> writeJSON(ResponseWriter& w, int status, std::string_view member, std::string_view value);
// Logs "error <operation>: <err>" and answers {"error": "<operation>: <err>"}.
awaitable<void> writeAPIError(ResponseWriter& w, int status, std::string_view operation, const Error& err);
awaitable<void> writeAPIError(ResponseWriter& w, int status, std::string_view operation, std::string_view errText);

}  // namespace bucketdesk::api
