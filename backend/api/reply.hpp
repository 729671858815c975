// The replies shared by the endpoints and the router: JSON, the JSON error, and
// the plain-text error.
#pragma once
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "api/errors.hpp"
#include "api/handler.hpp"
#include "http/context.hpp"
#include "text/error.hpp"

namespace bucketdesk::api {

// Sends `status` with Content-Type application/json, then the encoded JSON text
// (without its final line feed) plus one line feed. When encoding failed, the
// status goes out with an empty body and "write json: <err>" is logged.
awaitable<void> writeJSONEncoded(ResponseWriter& w, int status, Result<std::string> encoded);
// A JSON object with one string member: {"name":"value"}.
awaitable<void> writeJSON(ResponseWriter& w, int status, std::string_view member, std::string_view value);

// The members of an error reply. The file routes (/api/files and below) answer
// {"error"} alone, as their clients have always read it; every other route adds
// the kind's stable "code" (see api/errors.hpp).
enum class ErrorMembers { withCode, errorOnly };
inline constexpr ErrorMembers kFileRoute = ErrorMembers::errorOnly;

// Every failure before a reply has begun ends here: logs "error <operation>: <text>"
// and answers statusOf(kind) with {"error":"<operation>: <text>","code":"<code>"}.
awaitable<void> writeAPIError(ResponseWriter& w, errc kind, std::string_view operation, std::string_view errText,
                              ErrorMembers members = ErrorMembers::withCode);
// The same with the error's text and kindOf(err, otherwise).
awaitable<void> writeAPIError(ResponseWriter& w, std::string_view operation, const Error& err,
                              errc otherwise = errc::badRequest, ErrorMembers members = ErrorMembers::withCode);
// Writes `data`, giving up when the client has not taken it by `until`: then
// the write is cancelled and the error reads "the client did not take the
// <what> in time".
awaitable<Error> writeBy(ResponseWriter& w, boost::asio::const_buffer data, Context::clock::time_point until,
                         std::string_view what);
// The router's 404 and 405: plain text, message + "\n", no Content-Length.
awaitable<void> writePlainError(ResponseWriter& w, int status, std::string_view message);

}  // namespace bucketdesk::api
