// Content types by file name extension: a built-in table, then the system's shared
// MIME database (globs2) or, only when that is missing, the mime.types files.
// The process-wide table is built once, at the first lookup, and only read after.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bucketdesk::api {

struct MimeFiles {
  // The first of these that opens is read; the others are not.
  std::vector<std::string> globs = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"};
  // Read in order (later entries win) only when no globs file opened.
  std::vector<std::string> typeFiles = {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                                        "/etc/httpd/conf/mime.types"};
};

class MimeTable {
 public:
  // The built-in entries, then the files.
  static MimeTable build(const MimeFiles& files);
  // The type for an extension with its dot (".gz"): exact match first, then the
  // lower-case form; empty when there is none.
  std::string_view lookup(std::string_view ext) const;

 private:
  void setBuiltin(std::string_view ext, std::string_view type);
  // Files an entry from a system file; false when the type does not parse.
  bool setFromFile(std::string_view ext, std::string_view type);
  bool loadGlobs(const std::string& path);
  void loadTypes(const std::string& path);

  std::unordered_map<std::string, std::string> exact_, lower_;
};

// The process-wide lookup (default files).
std::string_view typeByExtension(std::string_view ext);

// From the last "." after the last "/" to the end: "a/b.tar.gz" -> ".gz",
// "notes." -> ".", "backup.old/README" -> "".
std::string_view extensionOf(std::string_view key);

// A-Z to a-z; when a byte is 128 or above, Unicode simple lower-case mapping of
// the whole text (an invalid UTF-8 byte becomes U+FFFD).
std::string lowerExtension(std::string_view ext);

}  // namespace bucketdesk::api
