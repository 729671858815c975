// POST /api/deletions: files and whole folders, deleted with the store's batch
// delete (1,000 keys a request, a few requests in flight) while the folders are
// still being listed. The reply streams progress lines and ends with the
// outcome. A client that goes away ends the request's context, which stops the
// listing and the batches at once.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <deque>

#include "api/bulk.hpp"
#include "api/endpoints.hpp"
#include "api/reply.hpp"
#include "http/deadline.hpp"
#include "storage/keys.hpp"

namespace bucketdesk::api {

namespace {

constexpr size_t kBatch = 1000;
// Caps how many failed keys the run lists by name, so a large failing folder can't make the
// closing line grow without bound.
constexpr size_t kFailuresListed = 1000;

struct Target {
  std::string rel;  // relative key or folder (with its "/"), for the reply
  bool folder = false;
};

// State shared by one produce() and several work() coroutines. Keys go from push() into `filling`,
// move as a full batch to `batches`, and a worker takes each batch from the front. There is no
// lock, so these coroutines must not run in parallel; they may only interleave at a co_await.
struct DeleteRun {
  const Services& svc;
  const storage::S3Store& store;
  Request& r;
  LineStream& out;
  // Serves both directions: workers wait here for a batch, the listing for room. A wake-up doesn't
  // say which of them happened, so each wait sits in a loop that tests its condition again.
  Wakeup wake;
  std::deque<std::vector<storage::StoredKey>> batches;  // waiting for a worker
  std::vector<storage::StoredKey> filling;
  bool producing = true;
  int64_t deleted = 0;
  CappedList failed{kFailuresListed};
  void fail(const std::string& rel, const std::string& why) { failed.add(jsonObject({{"key", rel}, {"error", why}})); }

  awaitable<void> push(storage::StoredKey stored) {
    filling.push_back(std::move(stored));
    if (filling.size() < kBatch) co_return;
    batches.push_back(std::move(filling));
    // A moved-from vector has no specified content, so it is reset before the next key is added.
    filling = {};
    wake.notify();
    // Back-pressure: the listing waits while the workers have enough queued.
    while (batches.size() >= svc.options.deleteBatchesInFlight && !r.ctx.done()) co_await wake.wait();
  }

  awaitable<void> produce(const std::vector<Target>& targets) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (const Target& t : targets) {
      if (r.ctx.done()) break;
      if (!t.folder) {
        co_await push(store.storedKey(t.rel));
        continue;
      }
      storage::Listing listing = store.list(t.rel);
      while (listing.more() && !r.ctx.done()) {
        // A new deadline for each page, so a folder with many pages isn't cut off by their total
        // time.
        ScopedDeadline deadline(r.ctx, ex, svc.options.listDeadline);
        auto page = co_await listing.next(deadline.context());
        if (page.err) {
          // A failed page gives up this folder only, with one entry under the folder's name. Keys
          // from its earlier pages are still deleted, and the next target follows.
          fail(t.rel, page.err.text());
          break;
        }
        for (auto& o : page.value.objects) co_await push(std::move(o.key));
      }
    }
    // push() queues full batches only, so the rest goes out here: 2,500 keys make two batches of
    // 1,000 there and one of 500 here.
    if (!filling.empty()) batches.push_back(std::move(filling));
    producing = false;
    // Idle workers must look again now: with the queue empty and `producing` false they leave
    // instead of waiting for good.
    wake.notify();
  }

  awaitable<void> work() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      while (batches.empty() && producing) co_await wake.wait();
      // An empty queue here means the listing has ended. When the request is cancelled, batches
      // still queued are dropped undeleted.
      if (batches.empty() || r.ctx.done()) break;
      // Taken off the queue before the next co_await, so no other worker can send the same batch.
      std::vector<storage::StoredKey> keys = std::move(batches.front());
      batches.pop_front();
      wake.notify();  // room for the listing
      ScopedDeadline deadline(r.ctx, ex, svc.options.deleteDeadline);
      auto res = co_await store.deleteObjects(deadline.context(), keys);
      if (res.err) {
        // The call failed as a whole, so each key of the batch is reported with the same reason.
        for (const auto& k : keys) fail(store.relativeOf(k), res.err.text());
      } else {
        // The result holds just the keys that failed: 1,000 sent with 3 errors adds 997.
        deleted += static_cast<int64_t>(keys.size() - res.value.size());
        for (const auto& e : res.value) fail(e.rel, e.code + ": " + e.message);
      }
      if (out.progressDue())
        co_await out.line(fmt::format(R"({{"deleted":{},"failed":{}}})", deleted, failed.count));
    }
    wake.notify();
  }
};

}  // namespace

// Checks the whole request before the reply stream begins, so one bad item gets a plain error
// reply and nothing is deleted.
awaitable<void> handleDeletions(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  constexpr std::string_view kReadOp = "read deletions";
  const size_t maxItems = svc.options.bulkMaxItems;
  JSONBody body = co_await readJSONBody(r, svc.options.bulkBodyLimit, maxItems + 8);
  if (body.err) {
    co_await writeAPIError(w, kReadOp, body.err);
    co_return;
  }
  const storage::S3Store& store = *svc.store;
  std::vector<Target> targets;
  for (const char* member : {"keys", "folders"}) {
    const bool folders = member[0] == 'f';
    const text::JSONValue* list = body.value.member(member);
    if (!list) continue;
    if (list->type != text::JSONValue::Type::array) {
      co_await writeAPIError(w, errc::badRequest, kReadOp, std::string(member) + " must be an array of strings");
      co_return;
    }
    for (const auto& item : list->items) {
      if (item.type != text::JSONValue::Type::string) {
        co_await writeAPIError(w, errc::badRequest, kReadOp, std::string(member) + " must be an array of strings");
        co_return;
      }
      // A key written with a trailing "/" names a folder marker itself.
      const bool marker = !folders && !item.string.empty() && item.string.back() == '/';
      std::string rel = folders || marker ? relativeFolder(item.string) : storage::sanitizeKey(item.string);
      if (rel.empty()) {
        co_await writeAPIError(w, errc::badRequest, kReadOp, folders ? "a folder is empty" : "a key is empty");
        co_return;
      }
      // Measured on the full stored key, which can be longer than the relative one the client
      // sent.
      if (store.storedKey(rel).size() > kMaxStoredKey) {
        co_await writeAPIError(w, errc::badRequest, kReadOp, "a key is too long");
        co_return;
      }
      // The array decides, not the slash: "logs/" in "keys" deletes that one object, in "folders"
      // all that is listed under it.
      targets.push_back(Target{std::move(rel), folders});
    }
  }
  // Both arrays count together, and a folder counts as one whatever it holds: with a limit of 100,
  // 60 keys and 50 folders are refused.
  if (targets.size() > maxItems) {
    co_await writeAPIError(w, errc::tooLarge, kReadOp, fmt::format("more than {} keys and folders", maxItems));
    co_return;
  }

  LineStream out(w, svc.options.progressInterval);
  co_await out.begin();
  auto ex = co_await boost::asio::this_coro::executor;
  DeleteRun run{svc, store, r, out, Wakeup(ex), {}, {}, true, 0, CappedList(kFailuresListed)};
  // The tasks refer to `run` and `targets` in this frame, so runTogether() must be awaited before
  // it returns.
  std::vector<std::function<awaitable<void>()>> tasks;
  tasks.emplace_back([&] { return run.produce(targets); });
  for (size_t i = 0; i < std::max<size_t>(1, svc.options.deleteBatchesInFlight); ++i)
    tasks.emplace_back([&] { return run.work(); });
  co_await runTogether(std::move(tasks));

  std::string last = fmt::format(R"({{"deleted":{},"failed":)", run.deleted);
  run.failed.append(last, "failedNotListed");
  last.push_back('}');
  co_await out.finish(std::move(last));
}

}  // namespace bucketdesk::api
