/*
 * Translates between relative keys and stored keys, which carry the store's prefix and a "/" in
 * front. Going in, a key is cleaned by sanitizeKey before the prefix is added; coming back from a
 * listing, the prefix is cut off and whatever is not a file is skipped.
 */
#include "storage/keys.hpp"

#include "storage/store.hpp"
#include "text/text.hpp"

namespace bucketdesk::storage {

// For example, "/a//../ b /" becomes "a/b", and input with no usable part gives "".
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
  // The closing "/" keeps a prefix "docs" from also matching "docs2/x".
  filter.push_back('/');
  return filter;
}

StoredKey S3Store::objectKey(std::string_view key) const {
  std::string cleanKey = sanitizeKey(key);
  if (prefix_.empty()) return StoredKey(std::move(cleanKey));
  std::string stored;
  stored.reserve(prefix_.size() + 1 + cleanKey.size());
  stored.append(prefix_);
  stored.push_back('/');
  stored.append(cleanKey);
  return StoredKey(std::move(stored));
}

StoredKey S3Store::storedKey(std::string_view rel) const {
  StoredKey k = objectKey(rel);
  // objectKey has dropped the trailing "/" while cleaning, so it is put back here and a folder
  // marker "d/" keeps its own key.
  if (!rel.empty() && rel.back() == '/') k.s_.push_back('/');
  return k;
}

std::string S3Store::relativeOf(std::string_view rest) const {
  if (rest.starts_with(prefix_)) rest.remove_prefix(prefix_.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

// With prefix "p", "p/a/b" gives "a/b", while "p/" and "p/d/" give nullopt.
std::optional<std::string> S3Store::relativeKey(const std::optional<std::string>& storedKey) const {
  if (!storedKey) return std::nullopt;
  std::string rel = relativeOf(*storedKey);
  // The prefix's own marker and every folder marker are not files.
  if (!isFileKey(rel)) return std::nullopt;
  return rel;
}

}  // namespace bucketdesk::storage
