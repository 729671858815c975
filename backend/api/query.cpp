/*
 * Walks a URL query segment by segment, decodes name and value and appends the value under its
 * name, so repeated names keep their order; a bad segment is skipped and remembered rather than
 * ending the walk.
 */
#include "api/query.hpp"

#include <algorithm>

#include "text/encoding.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

// Query-component unescape: "+" is a blank, "%hh" a byte.
bool queryUnescape(std::string_view s, std::string& out, Error& err) {
  size_t badAt = 0;
  auto decoded = text::percentDecode(s, text::PlusSign::space, &badAt);
  if (!decoded) {
    err = Error::make("invalid URL escape " + text::quote(s.substr(badAt, 3)));
    return false;
  }
  out = std::move(*decoded);
  return true;
}
}  // namespace

Error parseQuery(std::string_view query, std::map<std::string, std::vector<std::string>>& values,
                 int64_t maxParams) {
  if (query.empty()) return {};
  // There is one segment more than there are "&" signs, so with a limit of 10,000 a query with
  // 10,000 signs is refused. Empty segments count too.
  if (static_cast<int64_t>(std::count(query.begin(), query.end(), '&')) >= maxParams)
    return Error::make("number of URL query parameters exceeded limit");
  Error noted;
  std::string k, v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view seg = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (seg.find(';') != std::string_view::npos) {
      // Replaces an escape fault noted earlier, while an escape fault does not replace this one.
      noted = Error::make("invalid semicolon separator in query");
      continue;
    }
    if (seg.empty()) continue;
    size_t eq = seg.find('=');
    std::string_view rk = seg.substr(0, eq);
    std::string_view rv = eq == std::string_view::npos ? std::string_view() : seg.substr(eq + 1);
    Error e;
    if (!queryUnescape(rk, k, e) || !queryUnescape(rv, v, e)) {
      if (!noted) noted = e;
      continue;
    }
    // "a=1&a=2" leaves {"1", "2"} under "a"; a bare "a" stores an empty value.
    values[k].push_back(v);
  }
  return noted;
}

}  // namespace bucketdesk::api
