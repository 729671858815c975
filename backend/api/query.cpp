#include "api/query.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexVal(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Query-component unescape: "+" is a blank, "%hh" a byte.
bool queryUnescape(std::string_view s, std::string& out, Error& err) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        err = Error::make("invalid URL escape " + text::quote(s.substr(i, 3)));
        return false;
      }
      out.push_back(char(hexVal(s[i + 1]) << 4 | hexVal(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}
}  // namespace

Error parseQuery(std::string_view query, std::map<std::string, std::vector<std::string>>& values,
                 int64_t maxParams) {
  if (query.empty()) return {};
  if (static_cast<int64_t>(std::count(query.begin(), query.end(), '&')) >= maxParams)
    return Error::make("number of URL query parameters exceeded limit");
  Error noted;
  std::string k, v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view seg = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (seg.find(';') != std::string_view::npos) {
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
    values[k].push_back(v);
  }
  return noted;
}

}  // namespace bucketdesk::api
