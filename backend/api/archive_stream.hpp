// Streams a set of objects to the client as one ZIP archive.
#pragma once
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/endpoints.hpp"

namespace bucketdesk::api {

struct ArchiveSource {
  struct Key {
    storage::StoredKey stored;  // the object to read
    std::string name;    // its entry name
  };
  struct Folder {
    std::string folder;  // relative, with its "/" ("": the whole bucket)
    std::string base;    // prepended to what follows the folder in a key
  };
  std::vector<Key> keys;       // first, in this order
  std::vector<Folder> folders;  // then every object under each, in listing order
  std::unordered_set<std::string> listedAlready;  // stored keys of `keys`, not taken twice
};

// Writes the archive: Content-Type application/zip, `zipName` as the
// attachment's name. Before the first byte, failures are error replies (404
// "folder not found" when `emptyIsNotFound` and nothing is listed); after it, a
// store failure ends the reply without the central directory. Objects that
// vanished before their turn are named in a last entry, bucketdesk-errors.txt.
awaitable<void> streamArchive(const Services& svc, ResponseWriter& w, Request& r, ArchiveSource src,
                              std::string zipName, bool emptyIsNotFound);

}  // namespace bucketdesk::api
