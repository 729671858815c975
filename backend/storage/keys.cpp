#include "storage/keys.hpp"

#include "storage/store.hpp"
#include "text/text.hpp"

namespace bucketdesk::storage {

std::string sanitizeKey(std::string_view value) {
  value = text::trimSpace(value);
  std::string cleaned;
  cleaned.reserve(value.size());
  // Every "/" splits, so n slashes give n + 1 parts; empty parts simply drop out.
  for (size_t start = 0;;) {
    size_t slash = value.find('/', start);
    std::string_view part =
        text::trimSpace(value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // ".." is dropped, never resolved against the part before it.
    if (!part.empty() && part != "." && part != "..") {
      if (!cleaned.empty()) cleaned.push_back('/');
      cleaned.append(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return cleaned;
}

std::optional<std::string> prefixValue(std::string_view prefix) {
  if (prefix.empty()) return std::nullopt;
  std::string filter;
  filter.reserve(prefix.size() + 1);
  filter.append(prefix);
  filter.push_back('/');
  return filter;
}

std::string S3Store::objectKey(std::string_view key) const {
  std::string cleanKey = sanitizeKey(key);
  if (prefix.empty()) return cleanKey;
  std::string stored;
  stored.reserve(prefix.size() + 1 + cleanKey.size());
  stored.append(prefix);
  stored.push_back('/');
  stored.append(cleanKey);
  return stored;
}

std::optional<std::string> S3Store::relativeKey(const std::optional<std::string>& storedKey) const {
  if (!storedKey) return std::nullopt;
  std::string_view rest = *storedKey;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  // The prefix's own marker and every folder marker are not files.
  if (rest.empty() || rest.ends_with('/')) return std::nullopt;
  return std::string(rest);
}

}  // namespace bucketdesk::storage
