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
// The relative key in clean form from a request's percent-decoded path; empty when
// the path names none or a second percent-decoding fails.
std::string objectKeyFromRequest(std::string_view decodedPath);

}  // namespace bucketdesk::storage
