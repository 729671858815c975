// Splitting a request target into its decoded path, its encoded path and its
// query (internal to the server; exposed for tests).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace bucketdesk::http {

struct TargetParts {
  std::string path;      // percent-decoded
  std::string rawPath;   // as sent, with bytes that must be escaped escaped
  std::string rawQuery;  // after the first "?"
};

// Accepts origin form ("/a?b"), absolute form ("http://host/a?b"), the asterisk
// and, for CONNECT, authority form ("host:443"). nullopt for anything else and
// for a "%" in the path that is not followed by two hex digits.
std::optional<TargetParts> parseRequestTarget(std::string_view method, std::string_view target);

}  // namespace bucketdesk::http
