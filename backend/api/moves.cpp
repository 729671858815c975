// POST /api/moves: files and whole folders, copied on the store's side and only
// then deleted at their source, a page of up to 1,000 objects at a time.
//
// Nothing is deleted whose copy did not complete: the sources of one page are
// deleted (one batch delete) only after the page's copies have ended, and only
// those whose copy succeeded and whose target still holds what was copied.
// Copies run under a context of their own, not the request's, so a client that
// goes away stops the work after the copies in flight (and their sources'
// deletion), never in the middle of one.
//
// Items of one request whose targets meet each other or another item's source
// are refused before anything is copied (see refuseCollisions). Across
// requests, a move claims its target and source keys within the process from
// the look-up to the source's deletion (a second move of either key is turned
// away), and without `replace` the copy itself is conditional (If-None-Match:
// *), which also holds against other processes where the store honours it.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "api/bulk.hpp"
#include "api/endpoints.hpp"
#include "api/key_claims.hpp"
#include "api/reply.hpp"
#include "http/deadline.hpp"
#include "storage/errors.hpp"
#include "storage/keys.hpp"

namespace bucketdesk::api {

namespace {

constexpr size_t kPage = 1000;
constexpr size_t kListed = 1000;  // skipped and failed entries listed in the reply

constexpr const char* kKeyBusy = "another move of the same key is in progress; the source was kept";

struct MoveItem {
  std::string from, to;  // relative; a folder ends with "/"
  bool folder = false;
};

struct Job {
  storage::StoredKey from, to;
  std::string fromRel, toRel;
  std::optional<int64_t> size;  // unknown for a file named in the request
  bool checkTarget = false;
  bool copied = false;
  KeyClaims::Lease target, source;  // both keys, held until the source is deleted
};

using storage::Copied;
using storage::CopyOutcome;

struct MoveRun {
  const Services& svc;
  const storage::S3Store& store;
  Request& r;
  LineStream& out;
  bool replace = false;
  int64_t moved = 0, total = 0;
  CappedList skipped{kListed}, failed{kListed};
  std::vector<Job> jobs;  // the page in hand
  size_t next = 0;

  bool stopping() const { return r.ctx.done(); }
  void fail(const Job& j, const std::string& why) {
    failed.add(jsonObject({{"from", j.fromRel}, {"to", j.toRel}, {"error", why}}));
  }

  awaitable<CopyOutcome> copy(Job& j) {
    auto ex = co_await boost::asio::this_coro::executor;
    ScopedDeadline deadline(Context(), ex, svc.options.copyDeadline);
    storage::CopyInput in{j.from, j.to, j.size, replace, svc.options.copySwitchPoint, svc.options.copyPartSize,
                          [this] { return stopping(); }};
    co_return co_await store.copy(deadline.context(), in);
  }

  awaitable<void> moveOne(Job& j) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Both keys: a move onto this source, or from this target, by another
    // request would let two checks pass and two deletions lose the file.
    j.target = moveKeyClaims().claim(j.to.text());
    if (j.target) j.source = moveKeyClaims().claim(j.from.text());
    if (!j.target || !j.source) {
      j.target.release();
      fail(j, kKeyBusy);
      co_return;
    }
    if (j.checkTarget && !replace) {
      ScopedDeadline deadline(r.ctx, ex, svc.options.listDeadline);
      auto h = co_await store.headObject(deadline.context(), j.to);
      if (!h.err) {
        skipped.add(jsonObject({{"from", j.fromRel}, {"to", j.toRel}}));
        j.target.release();
        j.source.release();
        co_return;
      }
      if (!h.err.is(storage::errc::notFound)) {
        fail(j, h.err.text());
        j.target.release();
        j.source.release();
        co_return;
      }
    }
    CopyOutcome c = co_await copy(j);
    if (c.what == Copied::yes) {
      j.copied = true;
      co_return;
    }
    if (c.what == Copied::targetTaken) skipped.add(jsonObject({{"from", j.fromRel}, {"to", j.toRel}}));
    else fail(j, c.err.text());
    j.target.release();
    j.source.release();
  }

  awaitable<void> worker() {
    while (!stopping() && next < jobs.size()) {
      co_await moveOne(jobs[next++]);
      if (out.progressDue()) co_await out.line(progress());
    }
  }

  // total counts the jobs queued so far, and moved grows only after a page's deletes. With 2,500
  // objects that all succeed, the second page is copied under moved 1000 and total 2000.
  std::string progress() const { return fmt::format(R"({{"moved":{},"total":{}}})", moved, total); }

  // Copies the page in hand, then deletes the sources whose copy completed.
  awaitable<void> runPage() {
    if (jobs.empty()) co_return;
    next = 0;
    std::vector<std::function<awaitable<void>()>> tasks;
    const size_t n = std::clamp<size_t>(svc.options.copiesInFlight, 1, jobs.size());
    for (size_t i = 0; i < n; ++i) tasks.emplace_back([this] { return worker(); });
    co_await runTogether(std::move(tasks));

    std::vector<storage::StoredKey> del;
    for (const Job& j : jobs)
      if (j.copied) del.push_back(j.from);
    if (!del.empty()) {
      // Also when the client has gone: these copies are complete.
      auto ex = co_await boost::asio::this_coro::executor;
      ScopedDeadline deadline(Context(), ex, svc.options.deleteDeadline);
      auto res = co_await store.deleteObjects(deadline.context(), del);
      std::vector<const storage::DeleteFailure*> refused;
      if (res.ok())
        for (const auto& e : res.value) refused.push_back(&e);
      for (const Job& j : jobs) {
        if (!j.copied) continue;
        if (res.err) {
          fail(j, "copied, but the source was not deleted: " + res.err.text());
          continue;
        }
        auto it = std::find_if(refused.begin(), refused.end(), [&](auto* e) { return e->key == j.from; });
        if (it != refused.end()) fail(j, "copied, but the source was not deleted: " + (*it)->code + ": " + (*it)->message);
        else ++moved;
      }
    }
    jobs.clear();
    if (out.progressDue()) co_await out.line(progress());
  }

  awaitable<void> add(Job j) {
    ++total;
    jobs.push_back(std::move(j));
    if (jobs.size() >= kPage) co_await runPage();
  }

  awaitable<void> run(const std::vector<MoveItem>& items) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (const MoveItem& it : items) {
      if (stopping()) break;
      if (!it.folder) {
        // Named (see "Coroutines" in docs/architecture.md).
        Job j{store.storedKey(it.from), store.storedKey(it.to), it.from, it.to, std::nullopt, true};
        co_await add(std::move(j));
        continue;
      }
      const storage::StoredKey to = store.storedKey(it.to);
      Job whole{store.storedKey(it.from), to, it.from, it.to, std::nullopt, false};
      // A target folder with nothing in it needs no look-up per object.
      bool check = false;
      if (!replace) {
        ScopedDeadline deadline(r.ctx, ex, svc.options.listDeadline);
        auto found = co_await store.anythingUnder(deadline.context(), it.to);
        if (found.err) {
          fail(whole, found.err.text());
          continue;
        }
        check = found.value;
      }
      storage::Listing listing = store.list(it.from);
      for (bool first = true; listing.more() && (first || !stopping()); first = false) {
        ScopedDeadline deadline(r.ctx, ex, svc.options.listDeadline);
        auto page = co_await listing.next(deadline.context());
        if (page.err) {
          fail(whole, page.err.text());
          break;
        }
        for (auto& o : page.value.objects) {
          if (!o.under || stopping()) continue;
          Job j{std::move(o.key), store.within(to, o.rest), it.from + o.rest, it.to + o.rest, o.size.value_or(0), check};
          co_await add(std::move(j));
        }
      }
    }
    co_await runPage();
  }
};

// Where items of one request lie: a file's key, or a folder's whole region (its
// relative form, ending in "/"), each with the items it belongs to.
class Regions {
 public:
  void add(const std::string& r, size_t item) { m_[r].push_back(item); }
  void remove(const std::string& r, size_t item) {
    auto it = m_.find(r);
    if (it == m_.end()) return;
    std::erase(it->second, item);
    if (it->second.empty()) m_.erase(it);
  }
  // Items whose region meets `r`: one that holds it (a folder above it, or the
  // same key or folder) or, for a folder, one inside it. At most one unless `all`.
  std::vector<size_t> meeting(std::string_view r, bool all) const {
    std::vector<size_t> out;
    auto take = [&](const std::vector<size_t>& v) {
      out.insert(out.end(), v.begin(), v.end());
      return !all;
    };
    for (size_t p = 0; p < r.size(); ++p) {
      if (r[p] != '/' && p + 1 != r.size()) continue;
      if (auto it = m_.find(r.substr(0, p + 1)); it != m_.end() && take(it->second)) return out;
    }
    if (!r.empty() && r.back() == '/')
      for (auto it = m_.upper_bound(r); it != m_.end() && it->first.starts_with(r); ++it)
        if (take(it->second)) return out;
    return out;
  }

 private:
  std::map<std::string, std::vector<size_t>, std::less<>> m_;
};

// Items that must not run because of another item of the same request: the
// reason for each (empty: it may run). Nothing in a request may write where
// another item writes or where another item's source lies, since the sources
// of a page are deleted once its copies end: refused are an item whose target
// meets an earlier running item's target, or any earlier item's source; an
// item whose source meets an earlier running item's target; and, with
// `replace` (which would overwrite that source), that earlier item too. Two
// items may share a source: whichever copies it first moves it (in one page
// the other fails at the claim on the source key, on a later page it finds the
// source gone), and nothing is overwritten.
std::vector<std::string> refuseCollisions(const std::vector<MoveItem>& items, bool replace) {
  std::vector<std::string> why(items.size());
  Regions sources, targets;  // every item's source; the targets of the items still to run
  for (size_t j = 0; j < items.size(); ++j) {
    const MoveItem& it = items[j];
    if (auto hit = targets.meeting(it.to, false); !hit.empty())
      why[j] = "not moved: its target meets the target of another item of this move: " + items[hit[0]].from;
    else if (auto src = sources.meeting(it.to, false); !src.empty())
      why[j] = "not moved: its target meets the source of another item of this move: " + items[src[0]].from;
    auto over = targets.meeting(it.from, replace);
    if (!over.empty() && why[j].empty())
      why[j] = "not moved: its source meets the target of another item of this move: " + items[over[0]].from;
    if (replace)
      for (size_t i : over) {
        why[i] = "not moved: its target meets the source of another item of this move: " + it.from;
        targets.remove(items[i].to, i);
      }
    sources.add(it.from, j);
    if (why[j].empty()) targets.add(it.to, j);
  }
  return why;
}

// The items of the request, checked and cleaned; the error is the reply's.
Result<std::vector<MoveItem>> readItems(const text::JSONValue& body, size_t maxItems) {
  using R = Result<std::vector<MoveItem>>;
  const text::JSONValue* items = body.member("items");
  if (!items || items->type != text::JSONValue::Type::array)
    return R{{}, Error::make("items must be an array of {\"from\", \"to\"} objects")};
  if (items->items.size() > maxItems) return R{{}, Error::make(fmt::format("more than {} items", maxItems), errc::tooLarge)};
  R res;
  for (const auto& item : items->items) {
    const text::JSONValue* from = item.member("from");
    const text::JSONValue* to = item.member("to");
    if (item.type != text::JSONValue::Type::object || !from || !to || from->type != text::JSONValue::Type::string ||
        to->type != text::JSONValue::Type::string)
      return R{{}, Error::make("items must be an array of {\"from\", \"to\"} objects")};
    MoveItem m;
    m.folder = !from->string.empty() && from->string.back() == '/';
    m.from = m.folder ? relativeFolder(from->string) : storage::sanitizeKey(from->string);
    const bool toFolder = !to->string.empty() && to->string.back() == '/';
    m.to = m.folder || toFolder ? relativeFolder(to->string) : storage::sanitizeKey(to->string);
    if (m.from.empty() || m.to.empty()) return R{{}, Error::make("an item has an empty \"from\" or \"to\"")};
    if (!m.folder && toFolder) return R{{}, Error::make("a file's target must be a key, not a folder: " + m.from)};
    if (m.folder && (m.to.starts_with(m.from) || m.from.starts_with(m.to)))
      return R{{}, Error::make("a folder cannot be moved into itself: " + m.from)};
    if (!m.folder && m.from == m.to) return R{{}, Error::make("a file cannot be moved onto itself: " + m.from)};
    res.value.push_back(std::move(m));
  }
  return res;
}

}  // namespace

awaitable<void> handleMoves(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  constexpr std::string_view kReadOp = "read moves";
  const size_t maxItems = svc.options.bulkMaxItems;
  JSONBody body = co_await readJSONBody(r, svc.options.bulkBodyLimit, 3 * maxItems + 8);
  if (body.err) {
    co_await writeAPIError(w, kReadOp, body.err);
    co_return;
  }
  auto items = readItems(body.value, maxItems);
  if (items.err) {
    co_await writeAPIError(w, kReadOp, items.err);
    co_return;
  }
  bool replace = false;
  if (const text::JSONValue* rep = body.value.member("replace")) {
    if (rep->type != text::JSONValue::Type::boolean && rep->type != text::JSONValue::Type::null) {
      co_await writeAPIError(w, errc::badRequest, kReadOp, "replace must be true or false");
      co_return;
    }
    replace = rep->boolean;
  }
  body = {};

  LineStream out(w, svc.options.progressInterval);
  co_await out.begin();
  MoveRun run{svc, *svc.store, r, out, replace};
  const std::vector<std::string> refused = refuseCollisions(items.value, replace);
  std::vector<MoveItem> runnable;
  for (size_t i = 0; i < items.value.size(); ++i) {
    MoveItem& it = items.value[i];
    if (refused[i].empty()) runnable.push_back(std::move(it));
    else run.failed.add(jsonObject({{"from", it.from}, {"to", it.to}, {"error", refused[i]}}));
  }
  co_await run.run(runnable);
  std::string last = fmt::format(R"({{"moved":{},"skipped":)", run.moved);
  run.skipped.append(last, "skippedNotListed");
  last += ",\"failed\":";
  run.failed.append(last, "failedNotListed");
  last.push_back('}');
  co_await out.finish(std::move(last));
}

}  // namespace bucketdesk::api
