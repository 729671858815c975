/*
 * Checks a credential set field by field and stops at the first bad one; an empty error means all
 * three passed.
 */
#include "storage/credentials.hpp"

#include <fmt/format.h>

#include <utility>

#include "text/line_break.hpp"

namespace bucketdesk::storage {

Error checkCredentials(const Credentials& c) {
  // Pointers, so the check makes no further copies of the secrets.
  const std::pair<const char*, const std::string*> fields[] = {
      {"access key id", &c.accessKeyId}, {"secret access key", &c.secretAccessKey}, {"session token", &c.sessionToken}};
  for (const auto& [name, value] : fields)
    if (text::hasLineBreakOrNul(*value))
      return Error::make(fmt::format("credentials from {}: the {} holds a line break or NUL byte, refused",
                                     c.source.empty() ? "static settings" : c.source, name));
  return Error();
}

}  // namespace bucketdesk::storage
