/*
 * Builds the JSON and plain-text replies and puts a time limit on single writes. The error helpers
 * form a chain: one picks the kind from an Error, the next joins operation and text, logs the line
 * and encodes the members, and a last step sends the status and the body. Extra headers must be
 * set before calling in, because the status goes out here.
 */
#include "api/reply.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text/log.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

awaitable<void> writeJSONEncoded(ResponseWriter& w, int status, Result<std::string> encoded) {
  w.header().set("Content-Type", "application/json");
  w.sendHeader(status);
  if (encoded.err) {
    logf("write json: {}", encoded.err.text());
    co_return;
  }
  // The write refers to this string without copying it first; it lives in the by-value parameter,
  // so it lasts until the coroutine ends.
  std::string& body = encoded.value;
  body.push_back('\n');
  // One write: the reply is small and already whole in memory.
  Error err = co_await w.write(boost::asio::buffer(body));
  if (err) logf("write json: {}", err.text());
}

awaitable<void> writeJSON(ResponseWriter& w, int status, std::string_view member, std::string_view value) {
  Result<std::string> enc;
  // The 8 extra bytes are the seven of {"":""} and the line feed that writeJSONEncoded adds;
  // escaped characters can still make the string grow.
  enc.value.reserve(member.size() + value.size() + 8);
  enc.value.push_back('{');
  text::appendJSONString(enc.value, member);
  enc.value.push_back(':');
  text::appendJSONString(enc.value, value);
  enc.value.push_back('}');
  co_await writeJSONEncoded(w, status, std::move(enc));
}

awaitable<void> writeAPIError(ResponseWriter& w, errc kind, std::string_view operation, std::string_view errText,
                              ErrorMembers members) {
  std::string message;
  message.reserve(operation.size() + 2 + errText.size());
  message.append(operation);
  message += ": ";
  message.append(errText);
  logf("error {}", message);
  if (members == ErrorMembers::errorOnly) {
    // writeJSON takes views, so message has to stay in this frame until the co_await returns.
    co_await writeJSON(w, statusOf(kind), "error", message);
    co_return;
  }
  Result<std::string> enc;
  enc.value = "{";
  text::appendJSONString(enc.value, "error");
  enc.value.push_back(':');
  text::appendJSONString(enc.value, message);
  enc.value.push_back(',');
  text::appendJSONString(enc.value, "code");
  enc.value.push_back(':');
  text::appendJSONString(enc.value, codeOf(kind));
  enc.value.push_back('}');
  co_await writeJSONEncoded(w, statusOf(kind), std::move(enc));
}

awaitable<void> writeAPIError(ResponseWriter& w, std::string_view operation, const Error& err, errc otherwise,
                              ErrorMembers members) {
  co_await writeAPIError(w, kindOf(err, otherwise), operation, std::string_view(err.text()), members);
}

awaitable<void> writePlainError(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.header();
  // A length set earlier for another body would not match this text.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.sendHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  co_await w.write(boost::asio::buffer(body));
}

awaitable<Error> writeBy(ResponseWriter& w, boost::asio::const_buffer data, Context::clock::time_point until,
                         std::string_view what) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
  // Whichever finishes first cancels the other. as_tuple hands the wait's error code back as a
  // value, so the timer side does not throw.
  auto done = co_await (w.write(data) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  // Index 0 means the write ended in time, though perhaps with an error of its own, which is
  // passed on unchanged.
  if (done.index() == 0) co_return std::get<0>(done);
  co_return Error::make("the client did not take the " + std::string(what) + " in time");
}

}  // namespace bucketdesk::api
