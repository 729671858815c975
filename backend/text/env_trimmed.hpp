// The one reading of a setting: every value is trimmed of white space, so that
// unset, empty and blank are the same.
#pragma once
#include <string>

#include "text/env.hpp"

namespace bucketdesk::text {

// The value of the variable `name` with white space trimmed; empty when unset.
std::string envTrimmed(const EnvLookup& env, const char* name);

}  // namespace bucketdesk::text
