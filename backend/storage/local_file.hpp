// The one reader of small local files: the shared config and credentials
// files, the CA bundle, token files and the SSO token cache.
#pragma once
#include <string>

#include "text/error.hpp"

namespace bucketdesk::storage {

// The whole text of the file at `path`. On failure `err` holds the system's
// reason only (the caller names the file and what it is for), and `missing`
// tells a file that does not exist (ENOENT, ENOTDIR) from one that cannot be read.
struct LocalFile {
  std::string text;
  Error err;
  bool missing = false;
  bool ok() const noexcept { return !err; }
};
LocalFile readLocalFile(const std::string& path);

}  // namespace bucketdesk::storage
