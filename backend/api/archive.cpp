// GET /api/archive?path=<folder> and POST /api/archive (a form of `keys` and
// `folders` fields): the files as one ZIP, streamed (api/archive_stream.cpp).
#include <algorithm>
#include <map>
#include <vector>

#include "api/archive_stream.hpp"
#include "api/media_type.hpp"
#include "api/memory_budget.hpp"
#include "api/object_stream.hpp"
#include "api/query.hpp"
#include "api/reply.hpp"
#include "api/zip_writer.hpp"
#include "storage/keys.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

// The POST form: at most this many fields and bytes (a selection of 10,000
// files with long names fits), and at most kMaxFolders folders, each of which
// costs at least one listing.
constexpr int64_t kMaxFormFields = 10000;
constexpr size_t kMaxFormBytes = 4 << 20;
constexpr size_t kMaxFolders = 1000;
// What the form costs in memory while it is read and parsed: its bytes twice
// (the body, then the fields) and a string's worth for each field. As with
// upload forms, the first kFreeFormBytes are not charged, so a small form
// passes even when the budget is spent.
constexpr int64_t kFieldCost = 64;
constexpr int64_t kFreeFormBytes = 16 * 1024;

// A key without a slash lies at the top, which is the empty string here: "a/b.txt" gives "a" and
// "b.txt" gives "".
std::string folderOf(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(0, slash));
}

// The longest folder path that holds all of `folders`, segment by segment.
std::string commonFolder(const std::vector<std::string>& folders) {
  if (folders.empty()) return {};
  std::string_view common = folders.front();
  for (std::string_view f : folders) {
    // n ends at the first difference and lastCut at the last slash both paths share. "a/bc"
    // against "a/bd" stops at n = 3 with lastCut = 1, which leaves "a".
    size_t n = 0, lastCut = 0;
    for (; n < common.size() && n < f.size() && common[n] == f[n]; ++n)
      if (f[n] == '/') lastCut = n;
    // The match may be kept whole only if it ends on a segment boundary in both paths. "a/b" with
    // "a/b/c" keeps "a/b", but "a/b" with "a/bc" must fall back to "a", since "a/b" is no folder
    // of the second.
    bool whole = (n == common.size() && (n == f.size() || f[n] == '/')) || (n == f.size() && common[n] == '/');
    common = common.substr(0, whole ? n : lastCut);
  }
  return std::string(common);
}

// The key must lie strictly below the folder, because the extra 1 skips the slash between them:
// "a/b/c.txt" below "a/b" is "c.txt". Passing the folder itself would put the start past the end
// and make substr throw.
std::string below(std::string_view key, std::string_view folder) {
  return folder.empty() ? std::string(key) : std::string(key.substr(folder.size() + 1));
}

ArchiveSource::Folder folderSource(std::string_view folder, std::string base) {
  ArchiveSource::Folder f;
  if (!folder.empty()) f.folder = std::string(folder) + "/";
  f.base = std::move(base);
  return f;
}

}  // namespace

awaitable<void> handleArchiveFolder(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  std::map<std::string, std::vector<std::string>> q;
  if (Error e = parseQuery(r.rawQuery, q, 100)) {
    co_await writeAPIError(w, "read archive path", e);
    co_return;
  }
  std::string folder;
  if (auto it = q.find("path"); it != q.end() && !it->second.empty()) folder = storage::sanitizeKey(it->second[0]);
  ArchiveSource src;
  src.folders.push_back(folderSource(folder, ""));
  std::string name = folder.empty() ? "files" : zipEntryName(text::baseName(folder));
  co_await streamArchive(svc, w, r, std::move(src), name + ".zip", !folder.empty());
}

awaitable<void> handleArchiveSelection(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  auto* ct = r.header.values("Content-Type");
  MediaType mt = parseMediaType(ct && !ct->empty() ? (*ct)[0] : "");
  if (!mt.ok || mt.type != "application/x-www-form-urlencoded") {
    co_await writeAPIError(w, errc::badRequest, "read archive form", "want a form of type application/x-www-form-urlencoded");
    co_return;
  }
  if (r.contentLength > static_cast<int64_t>(kMaxFormBytes)) {
    co_await writeAPIError(w, errc::badRequest, "read archive form", "form too large");
    co_return;
  }
  // Charged to the process's memory budget as it arrives; a busy process
  // turns the form away rather than hold it.
  MemoryGrant charge;
  auto chargeFor = [&charge](int64_t cost) {
    cost -= kFreeFormBytes;
    return cost <= charge.size() || charge.grow(formMemoryBudget(), cost - charge.size());
  };
  auto noRoom = [&]() -> awaitable<void> {
    co_await writeAPIError(w, errc::busy, "read archive form", "no memory free for the form now, try again later");
  };
  std::string body;
  if (r.contentLength > 0) {
    if (!chargeFor(r.contentLength)) {
      co_await noRoom();
      co_return;
    }
    body.reserve(static_cast<size_t>(r.contentLength));
  }
  char chunk[16 * 1024];
  for (;;) {
    auto [n, err] = co_await r.readBody(boost::asio::buffer(chunk));
    if (err) {
      co_await writeAPIError(w, "read archive form", err);
      co_return;
    }
    if (n == 0) break;
    if (body.size() + n > kMaxFormBytes) {
      co_await writeAPIError(w, errc::badRequest, "read archive form", "form too large");
      co_return;
    }
    if (body.size() + n > body.capacity() &&
        !chargeFor(static_cast<int64_t>(std::max(body.size() + n, 2 * body.capacity())))) {
      co_await noRoom();
      co_return;
    }
    body.append(chunk, n);
  }
  const auto fields = static_cast<int64_t>(std::count(body.begin(), body.end(), '&')) + 1;
  if (!chargeFor(static_cast<int64_t>(body.capacity() + body.size()) + fields * kFieldCost)) {
    co_await noRoom();
    co_return;
  }
  std::map<std::string, std::vector<std::string>> form;
  if (Error e = parseQuery(body, form, kMaxFormFields)) {
    co_await writeAPIError(w, "read archive form", e);
    co_return;
  }
  body = std::string();

  std::vector<std::string> keys, folders;
  for (const auto& k : form["keys"])
    if (auto clean = storage::sanitizeKey(k); !clean.empty()) keys.push_back(std::move(clean));
  if (form["folders"].size() > kMaxFolders) {
    co_await writeAPIError(w, errc::badRequest, "read archive form",
                           "too many folders: at most " + std::to_string(kMaxFolders) + " in one archive");
    co_return;
  }
  for (const auto& f : form["folders"]) folders.push_back(storage::sanitizeKey(f));
  // The charge stays for what the archive keeps of the form (its keys and names).
  form.clear();
  if (keys.empty() && folders.empty()) {
    co_await writeAPIError(w, errc::badRequest, "read archive form", "no keys or folders given");
    co_return;
  }
  // A folder inside another selected folder is already in it.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::vector<std::string> outer;
  for (auto& f : folders) {
    bool inside = std::any_of(outer.begin(), outer.end(), [&](const std::string& o) {
      return o.empty() || (f.size() > o.size() && f.compare(0, o.size(), o) == 0 && f[o.size()] == '/');
    });
    if (!inside) outer.push_back(f);
  }

  // Entries are named below the deepest folder that holds everything chosen.
  std::vector<std::string> parents;
  for (const auto& k : keys) parents.push_back(folderOf(k));
  for (const auto& f : outer) parents.push_back(folderOf(f));
  std::string common = commonFolder(parents);

  const storage::S3Store& store = *svc.store;
  ArchiveSource src;
  for (const auto& k : keys) {
    storage::StoredKey stored = store.objectKey(k);
    if (!src.listedAlready.insert(stored.text()).second) continue;
    std::string name = zipEntryName(below(k, common));
    src.keys.push_back({std::move(stored), std::move(name)});
  }
  for (const auto& f : outer) {
    std::string base = f.empty() ? std::string() : below(f, common) + "/";
    src.folders.push_back(folderSource(f, std::move(base)));
  }
  co_await streamArchive(svc, w, r, std::move(src), "files.zip", false);
}

}  // namespace bucketdesk::api
