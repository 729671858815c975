// The bytes that may never stand inside a header line: a value holding one
// would end its line and start another (header injection).
#pragma once
#include <string_view>

namespace bucketdesk::text {

// Whether `s` holds CR, LF or NUL.
inline bool hasLineBreakOrNul(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace bucketdesk::text
