#include "api/list.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <string_view>

#include "api/endpoints.hpp"
#include "api/reply.hpp"
#include "http/deadline.hpp"
#include "storage/keys.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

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

Error appendRFC3339(std::string& out, const storage::Timestamp& t) {
  if (t.year < 0 || t.year > 9999) return Error::make("lastModified: year outside of range [0,9999]");
  // Seconds of an offset are dropped (truncating toward zero, so -30 s is "+00:00").
  int32_t zoneMinutes = t.offsetSeconds / 60;
  bool east = zoneMinutes >= 0;
  uint32_t absMinutes = static_cast<uint32_t>(east ? zoneMinutes : -zoneMinutes);
  if (t.offsetSeconds != 0 && absMinutes / 60 >= 24)
    return Error::make("lastModified: timezone hour outside of range [0,23]");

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
    out.append(R"({"key":)");
    appendKey(out, e.key);
    out.append(R"(,"size":)");
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, e.size);
    out.append(num, end);
    out.append(R"(,"lastModified":")");
    if (Error err = appendRFC3339(out, e.lastModified)) {
      res.err = err;
      out.clear();
      return res;
    }
    out.append(R"("})");
  }
  out.append("]}");
  return res;
}

awaitable<void> handleListFiles(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  const storage::S3Store& store = *svc.store;
  auto ex = co_await boost::asio::this_coro::executor;
  ScopedDeadline deadline(r.ctx, ex, svc.options.listDeadline);

  storage::ListObjectsV2Input in;
  in.bucket = store.bucket;
  in.prefix = storage::prefixValue(store.prefix);

  std::vector<FileEntry> entries;
  for (;;) {
    auto page = co_await store.client->listObjectsV2(deadline.context(), in);
    if (page.err) {
      // Nothing of the pages read so far goes out.
      co_await writeAPIError(w, 502, "list files", page.err);
      co_return;
    }
    auto& out = page.value;
    appendEntries(store, out, entries);
    // Only a page marked truncated that names a non-empty token leads on.
    if (out.isTruncated.value_or(false) && out.nextContinuationToken && !out.nextContinuationToken->empty()) {
      in.continuationToken = std::move(out.nextContinuationToken);
    } else {
      break;
    }
  }

  sortEntries(entries);
  Result<std::string> encoded = encodeFileList(entries);
  entries = {};  // the reply text is all that is needed from here on
  co_await writeJSONEncoded(w, 200, std::move(encoded));
}

}  // namespace bucketdesk::api
