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

awaitable<void> writeAPIError(ResponseWriter& w, errc kind, std::string_view operation, std::string_view errText,
                              ErrorMembers members) {
  std::string message;
  message.reserve(operation.size() + 2 + errText.size());
  message.append(operation);
  message += ": ";
  message.append(errText);
  logf("error {}", message);
  if (members == ErrorMembers::errorOnly) {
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
