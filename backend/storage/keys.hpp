// The rules between the keys the API shows (relative keys) and the keys stored
// in the bucket. Keys are byte strings: no case folding, no normalisation.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace bucketdesk::storage {

// Clean form: trimmed, split at "/", each part trimmed, empty/"."/".." parts dropped.
std::string sanitizeKey(std::string_view value);
// The listing filter: prefix + "/", or nullopt (no prefix parameter) for the empty prefix.
std::optional<std::string> prefixValue(std::string_view prefix);
// A relative key from a listing names a file: not empty, not a folder marker ("d/").
inline bool isFileKey(std::string_view rel) { return !rel.empty() && rel.back() != '/'; }

}  // namespace bucketdesk::storage
