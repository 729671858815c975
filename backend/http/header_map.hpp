// A set of header fields, for requests the server receives and replies it sends.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bucketdesk::http {

// Header set: names kept in canonical form ("Content-Type"), looked up without
// regard to letter case, each with a list of values, in insertion order.
class HeaderMap {
 public:
  struct Field {
    std::string name;
    std::vector<std::string> values;
  };
  static std::string canonicalName(std::string_view name);

  // Replaces all values of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first value, or empty when absent.
  std::string_view get(std::string_view name) const;
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const { return values(name) != nullptr; }
  const std::vector<Field>& fields() const { return fields_; }
  void clear() { fields_.clear(); }
  // Builds the set from fields in arrival order, grouping equal names, in time
  // linear in the number of fields (a request may carry many thousands).
  static HeaderMap fromList(std::vector<std::pair<std::string, std::string>>&& list);

 private:
  std::vector<Field> fields_;
};

// A byte allowed in a header name (an HTTP token).
bool isTokenChar(unsigned char c);
// True when the comma-separated list `v` holds `token` (letter case ignored).
bool hasToken(std::string_view v, std::string_view token);

}  // namespace bucketdesk::http
