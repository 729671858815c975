#include "api/reply.hpp"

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
  std::string& body = encoded.value;
  body.push_back('\n');
  // One write: the reply is small and already whole in memory.
  Error err = co_await w.write(boost::asio::buffer(body));
  if (err) logf("write json: {}", err.text());
}

awaitable<void> writeJSON(ResponseWriter& w, int status, std::string_view member, std::string_view value) {
  Result<std::string> enc;
  enc.value.reserve(member.size() + value.size() + 8);
  enc.value.push_back('{');
  text::appendJSONString(enc.value, member);
  enc.value.push_back(':');
  text::appendJSONString(enc.value, value);
  enc.value.push_back('}');
  co_await writeJSONEncoded(w, status, std::move(enc));
}

awaitable<void> writeAPIError(ResponseWriter& w, int status, std::string_view operation, std::string_view errText) {
  std::string message;
  message.reserve(operation.size() + 2 + errText.size());
  message.append(operation);
  message += ": ";
  message.append(errText);
  logf("error {}", message);
  co_await writeJSON(w, status, "error", message);
}

awaitable<void> writeAPIError(ResponseWriter& w, int status, std::string_view operation, const Error& err) {
  co_await writeAPIError(w, status, operation, std::string_view(err.text()));
}

awaitable<void> writePlainError(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.header();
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

}  // namespace bucketdesk::api
