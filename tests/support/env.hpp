// An environment for tests: a fixed map of variables as a text::EnvLookup, so
// that no test has to change the process environment.
#pragma once
#include <map>
#include <optional>
#include <string>

#include "text/env.hpp"

namespace bucketdesk::testing {

inline text::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace bucketdesk::testing
