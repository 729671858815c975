#include "api/list.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>
#include <memory>
#include <string_view>

#include "api/endpoints.hpp"
#include "api/list_spool.hpp"
#include "api/memory_budget.hpp"
#include "api/reply.hpp"
#include "api/slots.hpp"
#include "http/deadline.hpp"
#include "storage/keys.hpp"
#include "text/log.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A listing sorted in pieces holds at most this much of the process's memory
// budget, taken in steps as a piece grows.
constexpr int64_t kSortMemory = int64_t(4) << 20;
constexpr int64_t kSortStep = int64_t(256) << 10;
constexpr size_t kMaxFanIn = 16;

void appendDigits(std::string& out, uint32_t v, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Most keys are plain ASCII with nothing to escape: copy those in one piece.
void appendKey(std::string& out, std::string_view key) {
  for (unsigned char c : key) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      text::appendJSONString(out, key);
      return;
    }
  }
  out.push_back('"');
  out.append(key);
  out.push_back('"');
}

}  // namespace

Error rfc3339Error(const storage::Timestamp& t) {
  if (t.year < 0 || t.year > 9999) return Error::make("lastModified: year outside of range [0,9999]");
  // Seconds of an offset are dropped (truncating toward zero, so -30 s is "+00:00").
  int32_t zoneMinutes = t.offsetSeconds / 60;
  if (t.offsetSeconds != 0 && (zoneMinutes >= 24 * 60 || zoneMinutes <= -24 * 60))
    return Error::make("lastModified: timezone hour outside of range [0,23]");
  return {};
}

Error appendRFC3339(std::string& out, const storage::Timestamp& t) {
  if (Error err = rfc3339Error(t)) return err;
  int32_t zoneMinutes = t.offsetSeconds / 60;
  bool east = zoneMinutes >= 0;
  uint32_t absMinutes = static_cast<uint32_t>(east ? zoneMinutes : -zoneMinutes);

  appendDigits(out, static_cast<uint32_t>(t.year), 4);
  out.push_back('-');
  appendDigits(out, t.month, 2);
  out.push_back('-');
  appendDigits(out, t.day, 2);
  out.push_back('T');
  appendDigits(out, t.hour, 2);
  out.push_back(':');
  appendDigits(out, t.minute, 2);
  out.push_back(':');
  appendDigits(out, t.second, 2);
  if (t.nanos != 0) {
    uint32_t n = t.nanos % 1000000000u;
    int width = 9;
    while (n % 10 == 0) {
      n /= 10;
      --width;
    }
    out.push_back('.');
    appendDigits(out, n, width);
  }
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    out.push_back(east ? '+' : '-');
    appendDigits(out, absMinutes / 60, 2);
    out.push_back(':');
    appendDigits(out, absMinutes % 60, 2);
  }
  return {};
}

void appendEntries(const storage::S3Store& store, const storage::ListObjectsV2Output& page,
                   std::vector<FileEntry>& entries) {
  for (const auto& obj : page.contents) {
    auto rel = store.relativeKey(obj.key);
    if (!rel) continue;
    entries.push_back(FileEntry{std::move(*rel), obj.size.value_or(0), obj.lastModified.value_or(storage::Timestamp{})});
  }
}

void appendEntries(const storage::ListPage& page, std::vector<FileEntry>& entries) {
  for (const auto& obj : page.objects) {
    if (!storage::isFileKey(obj.rel)) continue;
    entries.push_back(FileEntry{obj.rel, obj.size.value_or(0), obj.lastModified.value_or(storage::Timestamp{})});
  }
}

void sortEntries(std::vector<FileEntry>& entries) {
  // std::string_view compares through char_traits<char>, i.e. memcmp: unsigned bytes.
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    return std::string_view(a.key) < std::string_view(b.key);
  });
}

Result<std::string> encodeFileList(const std::vector<FileEntry>& entries) {
  Result<std::string> res;
  std::string& out = res.value;
  if (entries.empty()) {
    out = R"({"files":null})";
    return res;
  }
  // Fixed part of one entry is under 90 bytes; keys usually need no escapes.
  size_t want = 16;
  for (const auto& e : entries) want += e.key.size() + 90;
  out.reserve(want);
  out.append(R"({"files":[)");
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out.push_back(',');
    first = false;
    if (Error err = appendFileEntry(out, e.key, e.size, e.lastModified)) {
      res.err = err;
      out.clear();
      return res;
    }
  }
  out.append("]}");
  return res;
}

Error appendFileEntry(std::string& out, std::string_view key, int64_t size, const storage::Timestamp& t) {
  out.append(R"({"key":)");
  appendKey(out, key);
  out.append(R"(,"size":)");
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, size);
  out.append(num, end);
  out.append(R"(,"lastModified":")");
  if (Error err = appendRFC3339(out, t)) return err;
  out.append(R"("})");
  return {};
}

namespace {

// The entries of one listing as they arrive. A store lists keys in byte order,
// so they go straight to the spool, already sorted; the first key out of order
// (a store that does not keep that order) turns the listing into a sort in
// pieces: entries are gathered in memory up to a bound charged to the process's
// memory budget, each piece is sorted and written to a temporary file of its
// own, and the pieces are merged (kMaxFanIn at a time, so each entry is
// rewritten once a level) into the spool at the end. What arrived in order
// before is the first piece; a listing that never passes the memory bound is
// sorted in memory, as before.
class ListingEntries {
 public:
  explicit ListingEntries(const std::string& tempDir) : tempDir_(tempDir), spool_(tempDir) {}

  Error add(std::string key, int64_t size, const storage::Timestamp& t) {
    if (!sorting_ && spool_.count() > 0 && std::string_view(key) < std::string_view(last_)) {
      if (Error err = startSorting()) return err;
    }
    if (sorting_) {
      const int64_t cost = entryCost(key);
      if (!list_.empty() && !roomInPiece(pieceBytes_ + cost))
        if (Error err = flushPiece()) return err;
      pieceBytes_ += cost;
      list_.push_back(FileEntry{std::move(key), size, t});
      ++count_;
      return {};
    }
    // The first time that cannot be written, in reply order, fails the reply.
    if (!encodeErr_) encodeErr_ = rfc3339Error(t);
    Error err = spool_.add(key, size, t);
    last_ = std::move(key);
    return err;
  }

  // Ends the arrivals: everything is in the spool, in reply order.
  Error finish() {
    if (sorting_) {
      encodeErr_ = Error();
      if (pieces_.empty()) {
        sortEntries(list_);
        for (const FileEntry& e : list_) {
          if (!encodeErr_) encodeErr_ = rfc3339Error(e.lastModified);
          if (Error err = spool_.add(e.key, e.size, e.lastModified)) return err;
        }
        std::vector<FileEntry>().swap(list_);
      } else {
        if (!list_.empty())
          if (Error err = flushPiece()) return err;
        while (pieces_.size() > fanIn())
          if (Error err = mergeLast(fanIn())) return err;
        std::vector<const EntrySpool*> in;
        for (const Piece& p : pieces_) in.push_back(p.spool.get());
        if (Error err = EntrySpool::merge(in, spool_, &encodeErr_)) return err;
        pieces_.clear();
      }
      memory_.release();
      sorting_ = false;
    }
    return spool_.finish();
  }

  size_t count() const { return sorting_ ? count_ : spool_.count(); }
  const Error& encodeError() const { return encodeErr_; }
  const EntrySpool& spool() const { return spool_; }

 private:
  struct Piece {
    std::unique_ptr<EntrySpool> spool;
    int level = 0;  // merged that many times
  };

  // What an entry costs in memory: its record with the vector's spare room, its key's block.
  static int64_t entryCost(const std::string& key) {
    return static_cast<int64_t>(2 * sizeof(FileEntry) + (key.size() > 15 ? key.size() + 1 + 16 : 0));
  }

  Error startSorting() {
    sorting_ = true;
    count_ = spool_.count();
    if (!spool_.spilled()) {
      // Small: back into memory (within the uncharged piece).
      Error err = spool_.readAll(list_);
      for (const FileEntry& e : list_) pieceBytes_ += entryCost(e.key);
      spool_.clear();
      return err;
    }
    // Already on disk and in order: the first piece, merged only at the end.
    if (Error err = spool_.finish()) return err;
    pieces_.push_back(Piece{std::make_unique<EntrySpool>(std::move(spool_)), std::numeric_limits<int>::max()});
    spool_ = EntrySpool(tempDir_);
    return {};
  }

  // Whether a piece of `bytes` may stay in memory: kListMemory is free, the rest
  // is charged to the process's budget in steps, up to kSortMemory.
  bool roomInPiece(int64_t bytes) {
    while (bytes > static_cast<int64_t>(kListMemory) + memory_.size()) {
      if (memory_.size() >= kSortMemory || !memory_.grow(formMemoryBudget(), kSortStep)) return false;
    }
    return true;
  }

  // Pieces merged at once: one read buffer each, within the memory held (at least two).
  size_t fanIn() const {
    const auto n = static_cast<size_t>((static_cast<int64_t>(kListMemory) + memory_.size()) / static_cast<int64_t>(kListMemory));
    return std::clamp<size_t>(n, 2, kMaxFanIn);
  }

  Error flushPiece() {
    sortEntries(list_);
    auto piece = std::make_unique<EntrySpool>(tempDir_);
    for (const FileEntry& e : list_)
      if (Error err = piece->add(e.key, e.size, e.lastModified)) return err;
    std::vector<FileEntry>().swap(list_);
    pieceBytes_ = 0;
    if (Error err = piece->seal()) return err;
    pieces_.push_back(Piece{std::move(piece), 0});
    // Like a counter: fanIn pieces of one level become one of the next.
    const size_t fan = fanIn();
    while (pieces_.size() >= fan) {
      const int level = pieces_.back().level;
      if (!std::all_of(pieces_.end() - static_cast<ptrdiff_t>(fan), pieces_.end(), [&](const Piece& p) { return p.level == level; }))
        break;
      if (Error err = mergeLast(fan)) return err;
    }
    return {};
  }

  // The last n pieces become one.
  Error mergeLast(size_t n) {
    const auto first = pieces_.end() - static_cast<ptrdiff_t>(n);
    std::vector<const EntrySpool*> in;
    int level = 0;
    for (auto it = first; it != pieces_.end(); ++it) {
      in.push_back(it->spool.get());
      level = std::max(level, it->level);
    }
    auto merged = std::make_unique<EntrySpool>(tempDir_);
    if (Error err = EntrySpool::merge(in, *merged, nullptr)) return err;
    if (Error err = merged->seal()) return err;
    pieces_.erase(first, pieces_.end());
    pieces_.push_back(Piece{std::move(merged), level == std::numeric_limits<int>::max() ? level : level + 1});
    return {};
  }

  std::string tempDir_;
  EntrySpool spool_;
  std::string last_;
  bool sorting_ = false;
  // While sorting: the piece in memory, what it costs, the pieces written, the memory charged.
  std::vector<FileEntry> list_;
  int64_t pieceBytes_ = 0;
  std::vector<Piece> pieces_;
  MemoryGrant memory_;
  size_t count_ = 0;
  Error encodeErr_;
};

// The reply from the spool, in pieces of about kListMemory bytes: the client
// must take each piece within `stall` and the whole reply within `whole`.
awaitable<void> sendListing(ResponseWriter& w, const EntrySpool& spool, Context::clock::duration stall,
                            Context::clock::duration whole) {
  w.header().set("Content-Type", "application/json");
  w.sendHeader(200);
  const auto end = Context::clock::now() + whole;
  std::string out;
  out.reserve(kListMemory + 4096);
  out.append(R"({"files":[)");
  EntrySpool::Reader rd(spool);
  SpooledEntry e;
  bool first = true;
  Error failure;
  for (;;) {
    Result<bool> more = rd.next(e);
    if (more.err) {
      failure = more.err;
      break;
    }
    if (more.value) {
      if (!first) out.push_back(',');
      first = false;
      // Checked as the entries arrived: cannot fail here.
      (void)appendFileEntry(out, e.key, e.size, e.lastModified);
      if (out.size() < kListMemory) continue;
    } else {
      out.append("]}\n");
    }
    failure = co_await writeBy(w, boost::asio::buffer(out), std::min(end, Context::clock::now() + stall), "listing");
    if (failure || !more.value) break;
    out.clear();
  }
  if (failure) {
    logf("write json: {}", failure.text());
    // The reply ends visibly short and the connection closes.
    w.closeAfterReply();
  }
}

constexpr std::string_view kNoRoom = "no room for the listing in temporary files";

}  // namespace

awaitable<void> handleListFiles(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  const storage::S3Store& store = *svc.store;
  auto ex = co_await boost::asio::this_coro::executor;
  ListingEntries entries(svc.options.tempDir);
  {
    // The deadline bounds the wait for a place and the work on the store.
    ScopedDeadline deadline(r.ctx, ex, svc.options.listDeadline);
    Slots::Lease place = co_await listingSlots().acquire(deadline.context());
    if (!place) {
      co_await writeAPIError(w, errc::busy, "list files", "too many listings in progress, try again later", kFileRoute);
      co_return;
    }

    storage::Listing listing = store.list("");
    while (listing.more()) {
      auto page = co_await listing.next(deadline.context());
      if (page.err) {
        // Nothing of the pages read so far goes out.
        co_await writeAPIError(w, storeFailure(page.err), "list files", page.err.text(), kFileRoute);
        co_return;
      }
      auto& out = page.value;
      for (auto& obj : out.objects) {
        if (!storage::isFileKey(obj.rel)) continue;
        if (Error err = entries.add(std::move(obj.rel), obj.size.value_or(0), obj.lastModified.value_or(storage::Timestamp{}))) {
          logf("list files: {}", err.text());
          co_await writeAPIError(w, errc::noSpace, "list files", kNoRoom, kFileRoute);
          co_return;
        }
      }
    }
    if (Error err = entries.finish()) {
      logf("list files: {}", err.text());
      co_await writeAPIError(w, errc::noSpace, "list files", kNoRoom, kFileRoute);
      co_return;
    }
    // The place is given back here: sending has bounds of its own.
  }

  if (entries.count() == 0 || entries.encodeError()) {
    // Named (see "Coroutines" in docs/architecture.md).
    Result<std::string> small;
    if (entries.count() == 0) small.value = R"({"files":null})";
    else small.err = entries.encodeError();
    co_await writeJSONEncoded(w, 200, std::move(small));
  } else {
    co_await sendListing(w, entries.spool(), svc.options.listSendStall, svc.options.listSendDeadline);
  }
}

}  // namespace bucketdesk::api
