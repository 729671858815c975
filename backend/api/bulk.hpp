// What the folder routes share: the JSON request body, folder and key checks,
// the streamed reply of JSON lines, and a same-thread task group.
#pragma once
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.hpp"
#include "api/memory_budget.hpp"
#include "storage/store.hpp"
#include "text/error.hpp"
#include "text/json.hpp"

namespace bucketdesk::api {

// The longest stored key the store accepts.
inline constexpr size_t kMaxStoredKey = 1024;

// Reads the whole body (at most `limit` bytes) and parses it as a JSON object.
// The body is charged to formMemoryBudget() as it arrives, then the parsed value
// for as long as it is kept (`memory`, given back after the value goes).
// A body over `limit` or over `maxValues`, or one the budget has no room for
// (the text says "try again later"), fails as errc::tooLarge; one that is not
// JSON, not an object or cut short as errc::badRequest.
struct JSONBody {
  MemoryGrant memory;
  text::JSONValue value;
  Error err;
};
awaitable<JSONBody> readJSONBody(Request& r, int64_t limit, size_t maxValues);

// A folder named by the client ("docs/2024", "docs/2024/"): its relative form
// with the trailing "/" ("docs/2024/"), empty for the top. nullopt when it is
// not a string.
std::optional<std::string> relativeFolder(const text::JSONValue& v);
std::string relativeFolder(std::string_view raw);

// The reply of a long bulk request: status 200, application/x-ndjson, one JSON
// object a line, each line sent as it is written.
class LineStream {
 public:
  LineStream(ResponseWriter& w, std::chrono::milliseconds progressInterval)
      : w_(w), interval_(progressInterval), last_(std::chrono::steady_clock::now()) {}
  awaitable<void> begin();
  // Sends one line; lines written while another is on its way are dropped,
  // so call it for progress only. Returns false once the client is gone.
  awaitable<bool> line(std::string json);
  // True when a progress line may go out now (at most one an interval).
  bool progressDue() const;
  // The last line: waits for nothing else to be on its way.
  awaitable<void> finish(std::string json);

 private:
  ResponseWriter& w_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
  bool busy_ = false;
  bool gone_ = false;
};

// Coroutines on the caller's executor, awaited together (they share the
// caller's state, so all must end before it does). An exception that escapes
// one is logged and ends only that task.
awaitable<void> runTogether(std::vector<std::function<awaitable<void>()>> tasks);

// A wake-up call between the tasks of one request (one thread): wait() returns
// after the next notify(), or spuriously; waiters re-check their condition.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& ex) : t_(ex, std::chrono::steady_clock::time_point::max()) {}
  // The timer never expires: notify() cancels every wait pending on it.
  awaitable<void> wait();
  void notify() { t_.cancel(); }

 private:
  boost::asio::steady_timer t_;
};

// At most `cap` entries of a reply's list are kept; the rest are counted.
struct CappedList {
  explicit CappedList(size_t c) : cap(c) {}
  size_t cap;
  size_t count = 0;
  std::string json;  // the kept entries, comma-separated
  void add(const std::string& entryJSON) {
    if (count++ < cap) {
      if (!json.empty()) json.push_back(',');
      json += entryJSON;
    }
  }
  // "[...]", and `,"<name>":<n>` after it when entries were left out.
  void append(std::string& out, std::string_view omittedName) const;
};

// {"<a>":"<va>","<b>":"<vb>"...} from name/value pairs, strings escaped.
std::string jsonObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace bucketdesk::api
