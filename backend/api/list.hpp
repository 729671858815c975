// The file listing: one entry per object under the prefix, sorted by key and
// encoded in one pass.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store.hpp"
#include "text/error.hpp"

namespace bucketdesk::api {

struct FileEntry {
  std::string key;
  int64_t size = 0;
  storage::Timestamp lastModified;
};

// Why `t` cannot be written in RFC 3339 form (appendRFC3339 would fail); no error when it can.
Error rfc3339Error(const storage::Timestamp& t);

// Appends `t` in RFC 3339 form ("2024-05-01T12:34:56.12Z", "...+05:30"). Fails,
// appending nothing, when the year is outside 0..9999 or the offset is 24 h or more.
Error appendRFC3339(std::string& out, const storage::Timestamp& t);

// One entry per file of `page` (folder markers are left out), in the page's
// order; a missing size is 0 and a missing time the zero time.
void appendEntries(const storage::ListPage& page, std::vector<FileEntry>& entries);
// The same for a page as the store sent it (the listing benchmark's form).
void appendEntries(const storage::S3Store& store, const storage::ListObjectsV2Output& page,
                   std::vector<FileEntry>& entries);

// Ascending byte-wise order of key (unsigned bytes; a prefix sorts first).
void sortEntries(std::vector<FileEntry>& entries);

// Appends one entry's JSON object; on failure (a time that cannot be written)
// `out` may hold part of it.
Error appendFileEntry(std::string& out, std::string_view key, int64_t size, const storage::Timestamp& t);

// {"files":[{"key":..,"size":..,"lastModified":..},...]}, or {"files":null} when
// there are no entries; no final line feed.
Result<std::string> encodeFileList(const std::vector<FileEntry>& entries);

}  // namespace bucketdesk::api
