// A small, strict JSON reader for request bodies (RFC 8259): objects, arrays,
// strings, numbers, true, false and null. Bounded: nesting depth and the number
// of values are capped, so no body can make it recurse or allocate without end.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/error.hpp"

namespace bucketdesk::text {

struct JSONMember;

struct JSONValue {
  enum class Type : unsigned char { null, boolean, number, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  double number = 0;
  std::string string;  // a string's bytes (valid UTF-8; escapes decoded)
  std::vector<JSONValue> items;                              // array
  // An object, in the order given. (A pair would need JSONValue complete here,
  // which clang's library check refuses.)
  std::vector<JSONMember> members;

  // The member named `name` (the last one when a name repeats), or null.
  const JSONValue* member(std::string_view name) const;
};

struct JSONMember {
  std::string name;
  JSONValue value;
};

struct JSONLimits {
  size_t maxDepth = 16;
  size_t maxValues = 100000;  // every value counts, containers included
};

// Parses the whole of `text` as one JSON value (white space around it allowed).
// The error says what is wrong and at which byte offset; past maxValues it is
// coded errc::limitExceeded.
Result<JSONValue> parseJSON(std::string_view text, const JSONLimits& limits = {});

}  // namespace bucketdesk::text
