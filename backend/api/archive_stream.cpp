#include "api/archive_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>

#include "api/content_rules.hpp"
#include "api/mapped_bytes.hpp"
#include "api/memory_budget.hpp"
#include "api/reply.hpp"
#include "api/slots.hpp"
#include "api/zip_writer.hpp"
#include "http/deadline.hpp"
#include "storage/errors.hpp"
#include "text/log.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

namespace net = boost::asio;

// The read-ahead window: objects up to kSmallObject are fetched whole ahead of
// their turn, at most kWindowObjects at once and kWindowBytes of them held.
// Each object ahead is charged to the process's memory budget: kOpenCost while
// its reply is open (the connection's buffers), and the pages of its bytes once
// it is read; when the budget is short, fewer objects are read ahead.
constexpr int64_t kSmallObject = 1 << 20;
constexpr size_t kWindowObjects = 16;
constexpr int64_t kWindowBytes = 4 << 20;
constexpr int64_t kOpenCost = 64 * 1024;
// Keys asked for per listing page: a page is held whole (its XML, then its
// entries) on the heap, uncharged, so it is kept small: 250 keys of up to
// 1,024 bytes. Objects cost a request each anyway, so the extra pages are few.
constexpr int kListPage = 250;
constexpr size_t kCopyBuffer = 64 * 1024;
constexpr size_t kFlushAt = 64 * 1024;   // headers and small entries gather up to this
constexpr size_t kMaxErrorLines = 1000;  // in bucketdesk-errors.txt; the rest are counted
constexpr std::string_view kErrorsName = "bucketdesk-errors.txt";

// Body bytes charged by prefetches whose entries have not been taken yet. It is changed without a
// lock, so the prefetches and the loop of streamArchive must not run in parallel.
struct Window {
  int64_t bytes = 0;
};

// One object fetched ahead of its turn.
struct Prefetch {
  explicit Prefetch(const net::any_io_executor& ex) : signal(ex, net::steady_timer::time_point::max()) {}
  bool done = false;
  Result<storage::GetObjectOutput> res;
  bool whole = false;    // data is the whole body, its checksum passed
  bool refetch = false;  // too large to hold open: read it when its turn comes
  MappedBytes data;
  Error bodyErr;
  int64_t charged = 0;  // of the window's bytes
  MemoryGrant memory;   // of the process's budget
  net::steady_timer signal;  // cancelled when done
};

struct Item {
  storage::StoredKey stored;
  std::string name;
  bool dir = false;
  // Empty for keys chosen by name, whose size is unknown until the store answers.
  std::optional<int64_t> listedSize;
  std::shared_ptr<Prefetch> pre;
};

awaitable<void> prefetch(std::shared_ptr<const storage::S3Store> store, Context ctx, storage::StoredKey key,
                         std::shared_ptr<Prefetch> p, std::shared_ptr<Window> win) {
  p->res = co_await store->getObject(ctx, key);
  if (!p->res.err) {
    storage::GetObjectOutput& o = p->res.value;
    int64_t len = o.contentLength.value_or(-1);
    // One byte of room past the length, so a longer body shows.
    const auto room = static_cast<size_t>(len) + 1;
    if (o.body && len >= 0 && len <= kSmallObject && win->bytes + len <= kWindowBytes &&
        p->memory.grow(formMemoryBudget(), static_cast<int64_t>(MappedBytes::footprint(room))) &&
        (p->data = MappedBytes(room)).capacity() == room) {
      win->bytes += len;
      p->charged = len;
      size_t n = 0;
      for (;;) {
        auto [got, err] = co_await o.body->read(net::buffer(p->data.data() + n, room - n));
        if (err) {
          p->bodyErr = err;
          break;
        }
        if (got == 0) break;
        n += got;
        if (n > static_cast<size_t>(len)) {
          p->bodyErr = Error::make("body longer than its Content-Length");
          break;
        }
      }
      p->data.setSize(n);
      p->whole = !p->bodyErr;
      o.body->close();
    } else if (len > kSmallObject || len < 0) {
      // Not held open for long: it is read again when its turn comes.
      if (o.body) o.body->close();
      p->refetch = true;
    }
    // Otherwise a small one beyond the window's bytes stays open, to be streamed.
  }
  p->done = true;
  p->signal.cancel();
}

// The objects of the source, one at a time: the keys, then each folder's
// listing page by page (one page held at a time).
class ItemSource {
 public:
  ItemSource(const storage::S3Store& store, ArchiveSource src) : store_(store), src_(std::move(src)) {}

  // True once anything was listed, a folder marker included.
  bool sawObject() const noexcept { return sawObject_ || key_ > 0; }

  // false at the end.
  awaitable<Result<bool>> next(const Context& ctx, Item& out) {
    for (;;) {
      if (key_ < src_.keys.size()) {
        auto& k = src_.keys[key_++];
        out = Item{std::move(k.stored), std::move(k.name)};
        co_return Result<bool>{true, {}};
      }
      if (pos_ < page_.objects.size()) {
        auto& obj = page_.objects[pos_++];
        if (src_.listedAlready.count(obj.key.text()) || !obj.under) continue;
        const auto& f = src_.folders[folder_];
        std::string_view rest(obj.rest);
        // A key ending in "/" is a folder marker; so is the named folder's own
        // marker (nothing left after the filter), which a selection names by
        // its base.
        bool dir = rest.empty() || rest.back() == '/';
        std::string name = zipEntryName(f.base + std::string(rest));
        if (name.empty()) continue;
        if (dir) name.push_back('/');
        out = Item{std::move(obj.key), std::move(name), dir, obj.size};
        co_return Result<bool>{true, {}};
      }
      if (folder_ >= src_.folders.size()) co_return Result<bool>{false, {}};
      if (!listing_) {
        storage::ListOptions lo;
        lo.pageSize = kListPage;
        listing_ = store_.list(src_.folders[folder_].folder, std::move(lo));
      }
      if (!listing_->more()) {
        ++folder_;
        listing_.reset();
        continue;
      }
      auto page = co_await listing_->next(ctx);
      if (page.err) co_return Result<bool>{false, page.err};
      page_ = std::move(page.value);
      if (page_.listed > 0) sawObject_ = true;  // a folder marker, or a keyless entry, counts
      pos_ = 0;
    }
  }

 private:
  const storage::S3Store& store_;
  ArchiveSource src_;
  size_t key_ = 0, folder_ = 0, pos_ = 0;
  bool sawObject_ = false;
  std::optional<storage::Listing> listing_;  // of src_.folders[folder_]
  storage::ListPage page_;
};

}  // namespace

awaitable<void> streamArchive(const Services& svc, ResponseWriter& w, Request& r, ArchiveSource src,
                              std::string zipName, bool emptyIsNotFound) {
  const storage::S3Store& store = *svc.store;
  auto ex = co_await net::this_coro::executor;
  Slots::Lease place;
  {
    ScopedDeadline wait(r.ctx, ex, svc.options.archiveWait);
    place = co_await archiveSlots().acquire(wait.context());
  }
  if (!place) {
    co_await writeAPIError(w, errc::busy, "archive", "too many archives in progress, try again later");
    co_return;
  }
  ScopedDeadline deadline(r.ctx, ex, svc.options.archiveDeadline);
  const Context& ctx = deadline.context();

  std::string tempDir = svc.options.tempDir;
  CentralRecords central(static_cast<size_t>(svc.options.archiveCentralMemory), formMemoryBudget(), spillBudget(),
                         [tempDir]() -> Result<std::shared_ptr<TempFile>> { return TempFile::create(tempDir); });
  ZipWriter zip(central);
  ItemSource items(store, std::move(src));
  auto win = std::make_shared<Window>();
  std::deque<Item> pending;
  bool sourceDone = false;
  size_t inFlight = 0;  // prefetches started and not yet taken
  std::string out;
  out.reserve(kFlushAt + 4096);
  std::unique_ptr<char[]> buf;
  std::vector<std::string> vanished;
  size_t vanishedMore = 0;

  auto started = [&] { return w.headerSent(); };
  // The client must take each piece of at most kCopyBuffer bytes within the
  // send stall, so a client that stops reading gives its place up.
  auto send = [&](const char* p, size_t n) -> awaitable<Error> {
    for (size_t off = 0; off < n; off += kCopyBuffer) {
      const auto piece = net::buffer(p + off, std::min(kCopyBuffer, n - off));
      const auto until = Context::clock::now() + svc.options.archiveSendStall;
      if (Error e = co_await writeBy(w, piece, until, "archive")) co_return e;
    }
    co_return Error();
  };
  auto flush = [&]() -> awaitable<Error> {
    if (!w.headerSent()) {
      auto& h = w.header();
      h.set("Content-Type", "application/zip");
      h.set("Content-Disposition", contentDisposition("attachment", zipName));
      w.sendHeader(200);
    }
    if (out.empty()) co_return Error();
    Error e = co_await send(out.data(), out.size());
    out.clear();
    co_return e;
  };
  auto flushIfFull = [&]() -> awaitable<Error> {
    if (out.size() < kFlushAt) co_return Error();
    co_return co_await flush();
  };
  // A failure: an error reply before the first byte, a cut reply after it.
  // `otherwise`: the kind of the step that failed, when the error has none.
  auto fail = [&](errc otherwise, const Error& err) -> awaitable<void> {
    if (!started()) {
      co_await writeAPIError(w, "archive", err, otherwise);
      co_return;
    }
    logf("archive {}: {}", text::quote(zipName), err.text());
    w.closeAfterReply();
  };

  for (;;) {
    while (!sourceDone && pending.size() <= kWindowObjects) {
      Item it;
      auto more = co_await items.next(ctx, it);
      if (more.err) {
        co_await fail(errc::storeUnavailable, more.err);
        co_return;
      }
      if (!more.value) {
        sourceDone = true;
        break;
      }
      pending.push_back(std::move(it));
    }
    if (pending.empty()) break;
    for (Item& it : pending) {
      if (inFlight >= kWindowObjects) break;
      if (it.dir || it.pre || it.listedSize.value_or(0) > kSmallObject) continue;
      auto pre = std::make_shared<Prefetch>(ex);
      if (!pre->memory.grow(formMemoryBudget(), kOpenCost)) break;  // the budget is short: fewer ahead
      it.pre = std::move(pre);
      ++inFlight;
      net::co_spawn(ex, prefetch(svc.store, ctx, it.stored, it.pre, win), [](std::exception_ptr) {});
    }

    Item it = std::move(pending.front());
    pending.pop_front();
    if (it.dir) {
      if (Error e = zip.addDirectory(out, it.name, DosTime{})) {
        co_await fail(errc::internal, e);
        co_return;
      }
      // Folder entries go out as they gather too, not at the end.
      if (Error e = co_await flushIfFull()) {
        co_await fail(errc::storeUnavailable, e);
        co_return;
      }
      continue;
    }
    Result<storage::GetObjectOutput> res;
    std::shared_ptr<Prefetch> pre = std::move(it.pre);
    if (pre) {
      --inFlight;
      while (!pre->done) co_await pre->signal.async_wait(net::as_tuple(net::use_awaitable));
      win->bytes -= pre->charged;
      if (pre->refetch) pre.reset();
      else res = std::move(pre->res);
    }
    const bool fromMemory = pre && pre->whole;
    if (!pre) {
      res = co_await store.getObject(ctx, it.stored);
    }
    if (res.err) {
      if (!res.err.is(storage::errc::notFound)) {
        co_await fail(errc::storeUnavailable, res.err);
        co_return;
      }
      if (vanished.size() < kMaxErrorLines) vanished.push_back(it.name);
      else ++vanishedMore;
      continue;
    }
    storage::GetObjectOutput& obj = res.value;
    std::optional<uint64_t> size;
    if (obj.contentLength && *obj.contentLength >= 0) size = static_cast<uint64_t>(*obj.contentLength);
    zip.beginFile(out, it.name, dosTimeOf(obj.lastModified), size);
    if (pre && pre->bodyErr) {
      co_await fail(errc::storeUnavailable, pre->bodyErr);
      co_return;
    }
    if (fromMemory) {
      zip.update(pre->data.data(), pre->data.size());
      if (pre->data.size() < kFlushAt / 4) {
        out += pre->data.view();
      } else if (Error e = co_await flush();
                 e || (e = co_await send(pre->data.data(), pre->data.size()))) {
        co_await fail(errc::storeUnavailable, e);
        co_return;
      }
    } else if (obj.body) {
      if (!buf) buf.reset(new char[kCopyBuffer]);
      if (Error e = co_await flush()) {
        co_await fail(errc::storeUnavailable, e);
        co_return;
      }
      for (;;) {
        auto [n, rerr] = co_await obj.body->read(net::buffer(buf.get(), kCopyBuffer));
        if (rerr) {
          obj.body->close();
          co_await fail(errc::storeUnavailable, rerr);
          co_return;
        }
        if (n == 0) break;
        zip.update(buf.get(), n);
        if (Error e = co_await send(buf.get(), n)) {
          obj.body->close();
          co_await fail(errc::storeUnavailable, e);
          co_return;
        }
      }
      obj.body->close();
    }
    if (Error e = zip.endFile(out)) {
      co_await fail(errc::storeUnavailable, e);
      co_return;
    }
    if (Error e = co_await flushIfFull()) {
      co_await fail(errc::storeUnavailable, e);
      co_return;
    }
  }

  if (!items.sawObject() && emptyIsNotFound) {
    co_await writeAPIError(w, errc::notFound, "archive", "folder not found");
    co_return;
  }
  if (!vanished.empty()) {
    std::string report;
    for (const auto& name : vanished) {
      text::appendQuoted(report, name);
      report += ": file not found (removed after the listing)\n";
    }
    if (vanishedMore) report += "and " + std::to_string(vanishedMore) + " more\n";
    zip.beginFile(out, kErrorsName, DosTime{}, report.size());
    zip.update(report.data(), report.size());
    out += report;
    if (Error e = zip.endFile(out)) {
      co_await fail(errc::internal, e);
      co_return;
    }
  }

  uint64_t centralOffset = zip.offset();
  if (Error e = co_await flush()) {
    co_await fail(errc::storeUnavailable, e);
    co_return;
  }
  if (!buf) buf.reset(new char[kCopyBuffer]);
  for (uint64_t off = 0; off < central.size();) {
    auto n = central.read(off, buf.get(), kCopyBuffer);
    if (n.err) {
      co_await fail(errc::internal, n.err);
      co_return;
    }
    if (Error e = co_await send(buf.get(), n.value)) {
      co_await fail(errc::storeUnavailable, e);
      co_return;
    }
    off += n.value;
  }
  zip.endArchive(out, centralOffset);
  if (Error e = co_await flush()) co_await fail(errc::storeUnavailable, e);
}

}  // namespace bucketdesk::api
