/*
 * Resolves extensions to content types through two maps: exact_ is keyed by the extension as
 * written, lower_ by its lower-case form. Building files the built-ins first, then the first globs
 * file that opens, and the type files only if none does. That order matters, because loadGlobs
 * skips extensions already in exact_ while loadTypes overwrites them. Lookups do not change the
 * table, so threads can share the finished one without a lock.
 */
#include "api/mimetypes.hpp"

#include <unicode/uchar.h>

#include <fstream>
#include <mutex>

#include "api/media_type.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

struct Builtin {
  const char* type;
  std::initializer_list<const char*> exts;
};

// Extensions here need their dot and must be lower case, since setBuiltin files the same text in
// both maps.
const Builtin kBuiltins[] = {
    {"application/postscript", {".ai", ".eps", ".ps"}},
    {"application/vnd.android.package-archive", {".apk"}},
    {"image/apng", {".apng"}},
    {"image/avif", {".avif"}},
    {"application/octet-stream", {".bin", ".com", ".exe"}},
    {"image/bmp", {".bmp"}},
    {"text/css; charset=utf-8", {".css"}},
    {"text/csv; charset=utf-8", {".csv"}},
    {"application/msword", {".doc"}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {".docx"}},
    {"text/html; charset=utf-8", {".ehtml", ".htm", ".html", ".shtml"}},
    {"message/rfc822", {".eml"}},
    {"audio/flac", {".flac"}},
    {"image/gif", {".gif"}},
    {"application/gzip", {".gz"}},
    {"image/vnd.microsoft.icon", {".ico"}},
    {"text/calendar; charset=utf-8", {".ics"}},
    {"image/jpeg", {".jfif", ".jpeg", ".jpg", ".pjp", ".pjpeg"}},
    {"text/javascript; charset=utf-8", {".js", ".mjs"}},
    {"application/json", {".json"}},
    {"audio/mp4", {".m4a"}},
    {"audio/mpeg", {".mp3"}},
    {"video/mp4", {".mp4"}},
    {"audio/ogg", {".oga", ".ogg", ".opus"}},
    {"video/ogg", {".ogv"}},
    {"application/pdf", {".pdf"}},
    {"image/png", {".png"}},
    {"application/vnd.ms-powerpoint", {".ppt"}},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {".pptx"}},
    {"application/rdf+xml", {".rdf"}},
    {"application/rtf", {".rtf"}},
    {"image/svg+xml", {".svg"}},
    {"text/plain; charset=utf-8", {".text", ".txt"}},
    {"image/tiff", {".tif", ".tiff"}},
    {"text/vtt; charset=utf-8", {".vtt"}},
    {"application/wasm", {".wasm"}},
    {"audio/wav", {".wav"}},
    {"audio/webm", {".webm"}},
    {"image/webp", {".webp"}},
    {"text/xml; charset=utf-8", {".xbl", ".xml", ".xsl"}},
    {"image/x-xbitmap", {".xbm"}},
    {"application/xhtml+xml", {".xht", ".xhtml"}},
    {"application/vnd.ms-excel", {".xls"}},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {".xlsx"}},
    {"application/zip", {".zip"}},
};

// Does no range check, so cp must already be a valid code point. U+00E9 takes the two-byte branch:
// 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | cp >> 6));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | cp >> 12));
    out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | cp >> 18));
    out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string lowerExtension(std::string_view ext) {
  bool ascii = true;
  for (unsigned char c : ext) ascii = ascii && c < 0x80;
  if (ascii) return text::toLowerASCII(ext);
  std::string out;
  out.reserve(ext.size());
  while (!ext.empty()) {
    auto r = text::decodeCodePoint(ext);
    // The mapped character can need more or fewer bytes than the source, so the text is rebuilt
    // rather than changed in place.
    char32_t cp = r.valid ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.cp))) : U'\uFFFD';
    appendUTF8(out, cp);
    ext.remove_prefix(r.len);
  }
  return out;
}

std::string_view extensionOf(std::string_view key) {
  // i is decremented before key[i] is read, so an empty key ends the loop at once and index size()
  // is never touched. The result is a view into key and lives only as long as its text.
  for (size_t i = key.size(); i-- > 0 && key[i] != '/';)
    if (key[i] == '.') return key.substr(i);
  return {};
}

void MimeTable::setBuiltin(std::string_view ext, std::string_view type) {
  exact_[std::string(ext)] = type;
  lower_[std::string(ext)] = type;
}

// Parsing serves only to validate the type and find its charset; what gets stored is the text as
// the file spells it. "text/x-foo" becomes "text/x-foo; charset=utf-8", while a text type with a
// non-empty charset stays as it is.
bool MimeTable::setFromFile(std::string_view ext, std::string_view type) {
  MediaType mt = parseMediaType(type);
  if (!mt.ok) return false;
  std::string full(type);
  if (type.starts_with("text/")) {
    auto cs = mt.params.find("charset");
    if (cs == mt.params.end() || cs->second.empty()) full += "; charset=utf-8";
  }
  // Copied here first, because the next line moves full away.
  lower_[lowerExtension(ext)] = full;
  exact_[std::string(ext)] = std::move(full);
  return true;
}

// Lines "weight:type:glob[:flags]"; only "*.ext" globs. The file is in weight
// order, so the first entry for an extension (or a built-in one) wins.
bool MimeTable::loadGlobs(const std::string& path) {
  std::ifstream in(path);
  // False means only that the file did not open. One that opens but yields no entries still
  // returns true, which keeps build from trying further files.
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l(line);
    size_t c1 = l.find(':');
    if (c1 == std::string_view::npos || c1 == 0 || l[0] == '#') continue;
    size_t c2 = l.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    // For "50:image/png:*.png", c1 is 2 and c2 is 12, which leaves the type "image/png" and the
    // glob "*.png".
    std::string_view type = l.substr(c1 + 1, c2 - c1 - 1);
    std::string_view glob = l.substr(c2 + 1);
    // Drops the flags; without a third colon, find gives npos and the whole rest is kept.
    glob = glob.substr(0, glob.find(':'));
    if (glob.size() < 3 || glob[0] != '*' || glob[1] != '.') continue;
    std::string_view ext = glob.substr(1);
    if (ext.find_first_of("?*[") != std::string_view::npos) continue;
    // Compares the spelling as written, so ".C" is still filed when ".c" exists. An entry whose
    // type did not parse stored nothing, so a later line for that extension can still fill it.
    if (exact_.contains(std::string(ext))) continue;
    setFromFile(ext, type);
  }
  return true;
}

// Lines "type ext ext ..."; "#" starts a comment; later entries replace earlier ones.
void MimeTable::loadTypes(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  std::vector<std::string_view> fields;
  while (std::getline(in, line)) {
    // The fields are views into line, which the next getline overwrites, so none may survive a
    // round.
    fields.clear();
    std::string_view l(line);
    // Counting '\r' as a blank keeps it off the last extension in files with CRLF line ends.
    auto isWS = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    size_t i = 0;
    while (i < l.size()) {
      while (i < l.size() && isWS(l[i])) ++i;
      size_t j = i;
      while (j < l.size() && !isWS(l[j])) ++j;
      // Trailing blanks leave j equal to i, and no empty field is added.
      if (j > i) fields.push_back(l.substr(i, j - i));
      i = j;
    }
    if (fields.size() <= 1 || fields[0][0] == '#') continue;
    for (size_t k = 1; k < fields.size(); ++k) {
      if (fields[k][0] == '#') break;
      setFromFile("." + std::string(fields[k]), fields[0]);
    }
  }
}

MimeTable MimeTable::build(const MimeFiles& files) {
  MimeTable t;
  for (const auto& b : kBuiltins)
    for (const char* ext : b.exts) t.setBuiltin(ext, b.type);
  for (const auto& g : files.globs)
    if (t.loadGlobs(g)) return t;
  for (const auto& f : files.typeFiles) t.loadTypes(f);
  return t;
}

std::string_view MimeTable::lookup(std::string_view ext) const {
  // The spelling as written goes first, so ".C" can have another type than ".c"; ".PNG" falls
  // through to the entry for ".png". The view returned points into the table, which must outlive
  // it unchanged.
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(lowerExtension(ext)); it != lower_.end()) return it->second;
  return {};
}

std::string_view typeByExtension(std::string_view ext) {
  static std::once_flag once;
  static const MimeTable* table = nullptr;
  // Concurrent first callers wait here until the build is done. The table is never deleted, so
  // views from it stay valid even while statics are destroyed at exit.
  std::call_once(once, [] { table = new MimeTable(MimeTable::build(MimeFiles{})); });
  return table->lookup(ext);
}

}  // namespace bucketdesk::api
