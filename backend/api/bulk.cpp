#include "api/bulk.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "api/errors.hpp"
#include "storage/keys.hpp"
#include "text/log.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace net = boost::asio;

awaitable<JSONBody> readJSONBody(Request& r, int64_t limit, size_t maxValues) {
  JSONBody out;
  std::string body;
  if (r.contentLength > limit) {
    out.err = Error::make("request body too large", errc::tooLarge);
    co_return out;
  }
  if (r.contentLength > 0) body.reserve(static_cast<size_t>(r.contentLength));
  std::array<char, 16384> buf;
  for (;;) {
    auto [n, err] = co_await r.readBody(net::buffer(buf));
    if (err) {
      out.err = err;
      co_return out;
    }
    if (n == 0) break;
    if (static_cast<int64_t>(body.size() + n) > limit) {
      out.err = Error::make("request body too large", errc::tooLarge);
      co_return out;
    }
    body.append(buf.data(), n);
  }
  text::JSONLimits lim;
  lim.maxValues = maxValues;
  auto parsed = text::parseJSON(body, lim);
  if (parsed.err) {
    out.err = parsed.err;
    co_return out;
  }
  if (parsed.value.type != text::JSONValue::Type::object) {
    out.err = Error::make("the body must be a JSON object", errc::badRequest);
    co_return out;
  }
  out.value = std::move(parsed.value);
  co_return out;
}

std::string relativeFolder(std::string_view raw) {
  std::string clean = storage::sanitizeKey(raw);
  if (!clean.empty()) clean.push_back('/');
  return clean;
}

std::optional<std::string> relativeFolder(const text::JSONValue& v) {
  if (v.type != text::JSONValue::Type::string) return std::nullopt;
  return relativeFolder(v.string);
}

std::string storedKeyOf(const storage::S3Store& store, std::string_view rel) {
  const bool folder = !rel.empty() && rel.back() == '/';
  std::string k = store.objectKey(rel);
  if (folder) k.push_back('/');
  return k;
}

std::string storedPrefixOf(const storage::S3Store& store, std::string_view relFolder) {
  if (store.prefix.empty()) return std::string(relFolder);
  std::string p = store.prefix;
  p.push_back('/');
  p.append(relFolder);
  return p;
}

awaitable<void> LineStream::begin() {
  w_.header().set("Content-Type", "application/x-ndjson");
  w_.header().set("X-Content-Type-Options", "nosniff");
  w_.sendHeader(200);
  if (Error e = co_await w_.flush()) gone_ = true;
}

bool LineStream::progressDue() const {
  return !busy_ && !gone_ && std::chrono::steady_clock::now() - last_ >= interval_;
}

awaitable<bool> LineStream::line(std::string json) {
  if (gone_) co_return false;
  if (busy_) co_return true;
  busy_ = true;
  last_ = std::chrono::steady_clock::now();
  json.push_back('\n');
  Error e = co_await w_.write(net::buffer(json));
  if (!e) e = co_await w_.flush();
  busy_ = false;
  if (e) gone_ = true;
  co_return !gone_;
}

awaitable<void> LineStream::finish(std::string json) {
  // A progress line may still be on its way from another task.
  auto ex = co_await net::this_coro::executor;
  net::steady_timer t(ex);
  while (busy_) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(net::as_tuple(net::use_awaitable));
  }
  if (gone_) co_return;
  json.push_back('\n');
  if (Error e = co_await w_.write(net::buffer(json))) gone_ = true;
}

awaitable<void> Wakeup::wait() {
  co_await t_.async_wait(net::as_tuple(net::use_awaitable));
}

awaitable<void> runTogether(std::vector<std::function<awaitable<void>()>> tasks) {
  auto ex = co_await net::this_coro::executor;
  using Op = decltype(net::co_spawn(ex, std::declval<awaitable<void>>(), net::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(net::co_spawn(ex, t(), net::deferred));
  auto [order, errors] = co_await net::experimental::make_parallel_group(std::move(ops))
                             .async_wait(net::experimental::wait_for_all(), net::use_awaitable);
  for (const std::exception_ptr& e : errors) {
    if (!e) continue;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logf("bulk task: {}", x.what());
    } catch (...) {
      logf("bulk task: unknown exception");
    }
  }
}

void CappedList::append(std::string& out, std::string_view omittedName) const {
  out.push_back('[');
  out += json;
  out.push_back(']');
  if (count > cap) {
    out += ",\"";
    out += omittedName;
    out += "\":";
    out += std::to_string(count - cap);
  }
}

std::string jsonObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    text::appendJSONString(out, k);
    out.push_back(':');
    text::appendJSONString(out, v);
  }
  out.push_back('}');
  return out;
}

}  // namespace bucketdesk::api
