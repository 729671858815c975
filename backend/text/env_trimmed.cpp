#include "text/env_trimmed.hpp"

#include "text/text.hpp"

namespace bucketdesk::text {

// Calls the lookup once and copies the trimmed view before the fetched value dies.
std::string envTrimmed(const EnvLookup& env, const char* name) {
  auto v = env(name);
  return v ? std::string(trimSpace(*v)) : std::string();
}

}  // namespace bucketdesk::text
