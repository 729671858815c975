/*
 * Stores header fields as a flat list in which lookups ignore letter case and a name is put into
 * canonical spelling when its entry is created. Reads and writes scan that list from the front, so
 * entries keep their first position. Bulk building switches to a hash index for longer lists.
 */
#include "http/header_map.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "text/ascii.hpp"

namespace bucketdesk::http {

using text::iequalsASCII;

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr() also matches the terminating NUL of its string, so without the check on 0 a NUL byte
  // would pass as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool hasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    if (iequalsASCII(text::trimBlanks(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    // For "keep-alive, Close" and the token "close", the first round compares "keep-alive", this
    // drops it with its comma, and the second matches "Close" after trimming.
    v.remove_prefix(comma + 1);
  }
  return false;
}

std::string HeaderMap::canonicalName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!isTokenChar(c)) return out;  // not a valid name: left as it is
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper) c = text::toLowerASCII(c);
    // A letter after a dash starts a new word: "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  for (auto& f : fields_)
    if (iequalsASCII(f.name, name)) {
      f.values.assign(1, std::string(value));
      return;
    }
  fields_.push_back(Field{canonicalName(name), {std::string(value)}});
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  for (auto& f : fields_)
    if (iequalsASCII(f.name, name)) {
      f.values.emplace_back(value);
      return;
    }
  fields_.push_back(Field{canonicalName(name), {std::string(value)}});
}

void HeaderMap::del(std::string_view name) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it)
    if (iequalsASCII(it->name, name)) {
      // erase() invalidates the iterator, so the loop must not go on after it.
      fields_.erase(it);
      return;
    }
}

// The view points into the stored string, so it must not be used after that field is changed or
// removed. An absent field and an empty first value look the same here; values() tells them apart.
std::string_view HeaderMap::get(std::string_view name) const {
  auto* v = values(name);
  return v && !v->empty() ? std::string_view((*v)[0]) : std::string_view();
}

const std::vector<std::string>* HeaderMap::values(std::string_view name) const {
  for (auto& f : fields_)
    if (iequalsASCII(f.name, name)) return &f.values;
  return nullptr;
}

HeaderMap HeaderMap::fromList(std::vector<std::pair<std::string, std::string>>&& list) {
  HeaderMap h;
  // The values are moved, never copied: a form's part header may hold a value
  // of many megabytes, charged once.
  if (list.size() <= 8) {
    for (auto& [n, v] : list) {
      // Named, not captured: clang 14 cannot capture a structured binding.
      const std::string& name = n;
      auto f = std::find_if(h.fields_.begin(), h.fields_.end(), [&](const Field& x) { return iequalsASCII(x.name, name); });
      if (f == h.fields_.end()) f = h.fields_.insert(f, Field{canonicalName(n), {}});
      f->values.push_back(std::move(v));
    }
    return h;
  }
  std::unordered_map<std::string, size_t> index;
  for (auto& [n, v] : list) {
    std::string c = canonicalName(n);
    // The index maps a canonical name to its position in fields_, not to a pointer, because
    // push_back() may move the entries. try_emplace() copies `c` as its key, which leaves `c` free
    // to be moved into the field below.
    auto [it, fresh] = index.try_emplace(c, h.fields_.size());
    if (fresh) h.fields_.push_back(Field{std::move(c), {}});
    h.fields_[it->second].values.push_back(std::move(v));
  }
  return h;
}

}  // namespace bucketdesk::http
