#include "api/bulk.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <new>

#include "api/errors.hpp"
#include "api/mapped_bytes.hpp"
#include "storage/keys.hpp"
#include "text/log.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace net = boost::asio;

namespace {

// What small bodies cost is not charged (less than the connection's own read
// buffer, which no budget counts either), so they pass even with a form budget of 0.
constexpr int64_t kUnchargedBody = 16 << 10;
constexpr int64_t kHeapChunk = 16;  // the allocator's own bytes per block


// A body as it arrives, in a mapping of its own that is reserved for the most
// it may hold (untouched pages cost nothing) and unmapped when done: the
// memory of bodies that stalled goes back to the system with them rather than
// staying in the heap.
class BodyBuffer {
 public:
  explicit BodyBuffer(size_t cap) : bytes_(MappedBytes::footprint(cap)) {
    if (cap && !bytes_.capacity()) throw std::bad_alloc();
  }
  // The pages touched once n more bytes are in.
  int64_t residentAfter(size_t n) const { return static_cast<int64_t>(MappedBytes::footprint(bytes_.size() + n)); }
  // At most the capacity asked for.
  void append(const char* data, size_t n) { bytes_.append({data, n}); }
  std::string_view view() const { return bytes_.view(); }
  void clear() { bytes_ = MappedBytes(); }

 private:
  MappedBytes bytes_;
};

int64_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? static_cast<int64_t>(s.capacity() + 1) + kHeapChunk : 0;
}

// What a parsed value holds on the heap (its own record is its parent's).
int64_t heapBytes(const text::JSONValue& v) {
  int64_t n = heapBytes(v.string);
  if (v.items.capacity()) n += static_cast<int64_t>(v.items.capacity() * sizeof(text::JSONValue)) + kHeapChunk;
  for (const auto& item : v.items) n += heapBytes(item);
  if (v.members.capacity()) n += static_cast<int64_t>(v.members.capacity() * sizeof(text::JSONMember)) + kHeapChunk;
  for (const auto& m : v.members) n += heapBytes(m.name) + heapBytes(m.value);
  return n;
}

// Charges `grant` up to `bytes` in all, the uncharged allowance aside.
bool chargeUpTo(MemoryGrant& grant, int64_t bytes) {
  const int64_t want = std::max<int64_t>(bytes - kUnchargedBody, 0);
  return want <= grant.size() || grant.grow(formMemoryBudget(), want - grant.size());
}

// 413 like a spent form memory: the request is refused, not held.
Error noBodyMemory() {
  return Error::make("the service has no memory left for this request; try again later", errc::tooLarge);
}

}  // namespace

awaitable<JSONBody> readJSONBody(Request& r, int64_t limit, size_t maxValues) {
  JSONBody out;
  if (r.contentLength > limit) {
    out.err = Error::make("request body too large", errc::tooLarge);
    co_return out;
  }
  // A chunked body may come up to the limit.
  BodyBuffer body(static_cast<size_t>(r.contentLength >= 0 ? r.contentLength : limit));
  // A refusal holds nothing while it is answered (this frame may outlive the
  // reply), and its pages go before its charge, so the budget never counts
  // as free what is still resident.
  auto refuse = [&out, &body](Error err) {
    body.clear();
    out.memory.release();
    out.err = std::move(err);
  };
  std::array<char, 16384> buf;
  for (;;) {
    auto [n, err] = co_await r.readBody(net::buffer(buf));
    if (err) {
      refuse(err);
      co_return out;
    }
    if (n == 0) break;
    if (static_cast<int64_t>(body.view().size() + n) > limit) {
      refuse(Error::make("request body too large", errc::tooLarge));
      co_return out;
    }
    // Charged before the bytes are kept, so a spent budget stops a body that may never end.
    if (!chargeUpTo(out.memory, body.residentAfter(n))) {
      refuse(noBodyMemory());
      co_return out;
    }
    body.append(buf.data(), n);
  }
  text::JSONLimits lim;
  lim.maxValues = maxValues;
  auto parsed = text::parseJSON(body.view(), lim);
  if (parsed.err) {
    refuse(parsed.err);
    co_return out;
  }
  if (parsed.value.type != text::JSONValue::Type::object) {
    refuse(Error::make("the body must be a JSON object", errc::badRequest));
    co_return out;
  }
  // The value is charged once whole (the parse does not pause, so at most one
  // a thread is uncharged for that while), then the text goes.
  const int64_t valueBytes = heapBytes(parsed.value);
  if (!chargeUpTo(out.memory, body.residentAfter(0) + valueBytes)) {
    refuse(noBodyMemory());
    co_return out;
  }
  body.clear();
  out.memory.shrink(out.memory.size() - std::max<int64_t>(valueBytes - kUnchargedBody, 0));
  out.value = std::move(parsed.value);
  co_return out;
}

std::string relativeFolder(std::string_view raw) {
  std::string clean = storage::sanitizeKey(raw);
  // The top stays empty and does not become "/", so it can be put behind a prefix as it is.
  if (!clean.empty()) clean.push_back('/');
  return clean;
}

std::optional<std::string> relativeFolder(const text::JSONValue& v) {
  if (v.type != text::JSONValue::Type::string) return std::nullopt;
  return relativeFolder(v.string);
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
  // The line is dropped, but the client is still there, so the answer is true.
  if (busy_) co_return true;
  // Set before the first suspension, so another task that runs during the write finds it set and
  // does not mix its line into this one.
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
  // The last line must not be dropped as line() would do, so this checks every millisecond until
  // the other write has ended.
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

// The task list is held by value until all have ended: a coroutine made from a lambda reads its
// captures through the function object, which must outlive it.
awaitable<void> runTogether(std::vector<std::function<awaitable<void>()>> tasks) {
  auto ex = co_await net::this_coro::executor;
  using Op = decltype(net::co_spawn(ex, std::declval<awaitable<void>>(), net::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  // Deferred operations do not run yet; the group starts them together when it is awaited.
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
  // With a cap of 2 and 5 entries added, this writes the two kept and then the name with 3. The
  // name is not escaped, so it must be plain text.
  if (count > cap) {
    out += ",\"";
    out += omittedName;
    out += "\":";
    out += std::to_string(count - cap);
  }
}

// Values are written as strings, so a number passed here comes out in quotes. No members give {}.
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
