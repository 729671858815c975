/*
 * Decides which paths belong to resumable uploads, fills in their CORS and discovery headers, and
 * turns length, offset and metadata headers into values. The parsers answer nullopt for bad input
 * and never a partial result, so a caller can refuse the request before it touches the store.
 */
#include "api/resumable.hpp"

#include "text/encoding.hpp"

namespace bucketdesk::api {

bool isUploadsPath(std::string_view path) {
  constexpr std::string_view base = "/api/uploads";
  // The character after the base must be a slash: /api/uploads/x matches, /api/uploadsx does not.
  return path.substr(0, base.size()) == base && (path.size() == base.size() || path[base.size()] == '/');
}

void addUploadsCORS(ResponseWriter& w) {
  auto& h = w.header();
  // Relies on the CORS step having run first: without its allowed origin, the reply gets none of
  // these headers.
  if (!h.has("Access-Control-Allow-Origin")) return;
  h.set("Access-Control-Allow-Headers",
        "Content-Type,Tus-Resumable,Upload-Length,Upload-Metadata,Upload-Offset,X-Requested-With");
  h.set("Access-Control-Allow-Methods", "GET,POST,HEAD,PATCH,DELETE,OPTIONS");
  h.set("Access-Control-Expose-Headers",
        "Location,Upload-Offset,Upload-Length,Tus-Resumable,Upload-Expires,Tus-Version,Tus-Extension,Tus-Max-Size");
}

void addTusDiscovery(ResponseWriter& w) {
  auto& h = w.header();
  h.set("Tus-Resumable", std::string(kTusVersion));
  h.set("Tus-Version", std::string(kTusVersion));
  h.set("Tus-Extension", std::string(kTusExtensions));
  h.set("Tus-Max-Size", std::to_string(kMaxUploadLength));
}

int64_t uploadPartSize(int64_t length) noexcept {
  return storage::partSizeFor(length, kUploadPartSize, storage::PartFit::exact);
}

std::optional<int64_t> parseUploadNumber(std::string_view v) {
  // Sixteen digits stay below 10^16, so the sum cannot overflow int64_t before the limit, which
  // has 13 digits, is checked.
  if (v.empty() || v.size() > 16) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > kMaxUploadLength) return std::nullopt;
  return n;
}

std::optional<UploadMetadata> parseUploadMetadata(std::string_view header) {
  UploadMetadata m;
  if (header.empty()) return m;
  while (true) {
    const size_t comma = header.find(',');
    std::string_view pair = header.substr(0, comma);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    const size_t sp = pair.find(' ');
    const std::string_view name = pair.substr(0, sp);
    // An empty pair, as in "a,,b" or after a trailing comma, makes the whole header malformed.
    if (name.empty()) return std::nullopt;
    std::string value;
    if (sp != std::string_view::npos) {
      auto v = text::base64Decode(pair.substr(sp + 1));
      if (!v) return std::nullopt;
      value = std::move(*v);
    }
    // A name without a value is stored as an empty string, not left unset. Unknown names are
    // dropped once their value has decoded, and of repeated names the last wins.
    if (name == "filename") m.filename = std::move(value);
    else if (name == "key") m.key = std::move(value);
    else if (name == "filetype") m.filetype = std::move(value);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return m;
}

}  // namespace bucketdesk::api
