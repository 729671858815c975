// GET /api/browse: one folder, one store page a reply, read with the store's
// delimiter listing, so nothing here grows with the folder.
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <map>

#include "api/bulk.hpp"
#include "api/endpoints.hpp"
#include "api/list.hpp"
#include "api/query.hpp"
#include "api/reply.hpp"
#include "http/deadline.hpp"
#include "storage/keys.hpp"
#include "text/encoding.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

constexpr int32_t kMaxPage = 1000;
constexpr size_t kMaxCursor = 4096;
constexpr std::string_view kCursorTag = "c1:";

// The cursor is the store's continuation token behind a tag, in base64; only
// a cursor this service made decodes.
std::string encodeCursor(std::string_view token) {
  std::string raw(kCursorTag);
  raw.append(token);
  return text::base64Encode(raw);
}

// Every rejection comes back as nullopt, which the handler answers as "invalid cursor". The size
// test looks at the encoded text, so an overlong cursor is dropped before any decoding, and a tag
// with no token behind it is refused too.
std::optional<std::string> decodeCursor(std::string_view cursor) {
  if (cursor.size() > kMaxCursor) return std::nullopt;
  auto raw = text::base64Decode(cursor);
  if (!raw || !raw->starts_with(kCursorTag) || raw->size() == kCursorTag.size()) return std::nullopt;
  return raw->substr(kCursorTag.size());
}

// Returns a pointer into `q`, valid only while the map is alive and that entry is unchanged. A
// repeated parameter yields its first value; a missing one yields nullptr.
const std::string* single(const std::map<std::string, std::vector<std::string>>& q, const char* name) {
  auto it = q.find(name);
  return it == q.end() || it->second.empty() ? nullptr : &it->second.front();
}

}  // namespace

awaitable<void> handleBrowse(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  constexpr std::string_view kReadOp = "read browse request";
  std::map<std::string, std::vector<std::string>> q;
  if (Error e = parseQuery(r.rawQuery, q, 16)) {
    co_await writeAPIError(w, kReadOp, e);
    co_return;
  }
  std::string relPath;
  if (const std::string* p = single(q, "path"); p && !p->empty()) {
    if (p->back() != '/') {
      co_await writeAPIError(w, errc::badRequest, kReadOp, "path must be empty or end with \"/\"");
      co_return;
    }
    // The trailing slash survives cleaning because relativeFolder puts it back, except when
    // nothing is left: then the path is "", the top level.
    relPath = relativeFolder(*p);
  }
  int32_t limit = kMaxPage;
  if (const std::string* l = single(q, "limit"); l && !l->empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(l->data(), l->data() + l->size(), n);
    // On overflow from_chars leaves n at 0 but moves `end` past all the digits, so
    // 99999999999999999999 counts as a very large limit and becomes 1000. A negative overflow, or
    // digits followed by other text such as "5x", falls through to the error.
    if (ec == std::errc::result_out_of_range && end == l->data() + l->size() && l->front() != '-') {
      n = kMaxPage;
    } else if (ec != std::errc() || end != l->data() + l->size() || n < 1) {
      co_await writeAPIError(w, errc::badRequest, kReadOp, "limit must be a whole number from 1 to 1000");
      co_return;
    }
    // The minimum is taken in 64 bits before narrowing, so 5000 becomes 1000 and no value wraps.
    limit = static_cast<int32_t>(std::min<int64_t>(n, kMaxPage));
  }
  const storage::S3Store& store = *svc.store;
  storage::ListOptions lo;
  lo.byFolder = true;
  lo.pageSize = limit;
  if (const std::string* c = single(q, "cursor"); c && !c->empty()) {
    lo.startToken = decodeCursor(*c);
    // Without this check, a cursor that failed to decode would look the same as no cursor at all.
    if (!lo.startToken) {
      co_await writeAPIError(w, errc::badRequest, kReadOp, "invalid cursor");
      co_return;
    }
  }

  auto ex = co_await boost::asio::this_coro::executor;
  ScopedDeadline deadline(r.ctx, ex, svc.options.listDeadline);
  storage::Listing listing = store.list(relPath, std::move(lo));
  auto page = co_await listing.next(deadline.context());
  if (page.err) {
    co_await writeAPIError(w, "browse folder", page.err, errc::storeUnavailable);
    co_return;
  }
  auto& out = page.value;

  // Folders: the rolled-up prefixes one level down (markers included).
  std::vector<std::string>& folders = out.folders;
  // The order holds within this reply only, since just one page is in hand.
  std::sort(folders.begin(), folders.end());
  // Files: this level's objects but the folder's own marker.
  std::vector<FileEntry> files;
  appendEntries(out, files);
  sortEntries(files);

  // `s` aliases the value inside `enc`, so the text and any encoding error reach writeJSONEncoded
  // together.
  Result<std::string> enc;
  std::string& s = enc.value;
  s += "{\"path\":";
  text::appendJSONString(s, relPath);
  s += ",\"folders\":[";
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i) s.push_back(',');
    s += "{\"name\":";
    text::appendJSONString(s, folders[i]);
    s += ",\"key\":";
    // With relPath "a/b/" and folder "c" the key is "a/b/c/", which ends in the slash that `path`
    // requires, so a client can send it back as is.
    text::appendJSONString(s, relPath + folders[i] + "/");
    s.push_back('}');
  }
  s += "],\"files\":";
  // The listing's entry form; its "files" member name and brackets are reused.
  Result<std::string> list = encodeFileList(files);
  if (list.err) {
    enc.err = list.err;
  } else if (files.empty()) {
    s += "[]";
  } else {
    // The prefix {"files": is 9 characters and the closing brace 1, hence size - 10: from the 13
    // characters of {"files":[1]} this copies the 3 of [1]. It depends on the encoder writing no
    // spaces there.
    s.append(list.value, 9, list.value.size() - 10);  // {"files": ... }
  }
  s += ",\"cursor\":";
  // A null cursor tells the client that no page follows.
  if (listing.nextToken()) text::appendJSONString(s, encodeCursor(*listing.nextToken()));
  else s += "null";
  s.push_back('}');
  co_await writeJSONEncoded(w, 200, std::move(enc));
}

}  // namespace bucketdesk::api
