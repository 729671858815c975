// How a layer reads a setting by name. Only main reads the process environment;
// every lower layer that needs a setting is handed a lookup (tests pass a map).
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace bucketdesk::text {

// The value of the variable `name`, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

}  // namespace bucketdesk::text
