/*
 * Reads a whole file into memory in binary mode, so its bytes arrive unchanged, and reports a
 * failed open through the result.
 */
#include "storage/local_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bucketdesk::storage {

LocalFile readLocalFile(const std::string& path) {
  LocalFile f;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, before a later call can overwrite errno.
    int e = errno;
    f.missing = e == ENOENT || e == ENOTDIR;
    f.err = Error::make(std::strerror(e));
    return f;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  f.text = std::move(ss).str();
  return f;
}

}  // namespace bucketdesk::storage
