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

struct JsonMember;

struct JsonValue {
  enum class Type : unsigned char { null, boolean, number, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  double number = 0;
  std::string string;  // a string's bytes (valid UTF-8; escapes decoded)
  std::vector<JsonValue> items;                              // array
  // An object, in the order given. (A pair would need JsonValue complete here,
  // which clang's library check refuses.)
  std::vector<JsonMember> members;

  // The member named `name` (the last one when a name repeats), or null.
  const JsonValue* member(std::string_view name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

struct JsonLimits {
  size_t maxDepth = 16;
  size_t maxValues = 100000;  // every value counts, containers included
};

// Parses the whole of `text` as one JSON value (white space around it allowed).
// The error says what is wrong and at which byte offset.
Result<JsonValue> parseJson(std::string_view text, const JsonLimits& limits = {});

}  // namespace bucketdesk::text
