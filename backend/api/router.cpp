// The router. It takes its table by shared_ptr into the coroutine frame, so the
// frame owns what the routes use for the whole request.
#include "api/router.hpp"

#include <memory>

#include "api/reply.hpp"
#include "storage/keys.hpp"
#include "text/text.hpp"
#include "text/encoding.hpp"

namespace bucketdesk::api {

namespace {

// ---- redirects to the clean path -------------------------------------------

// Bytes that may not stand raw in a header value; the path arrives escaped, but
// the raw query is passed on as the client sent it.
void appendLocationSafe(std::string& out, std::string_view s) {
  text::appendPercentEncoded(out, s, [](unsigned char b) { return b > 0x20 && b < 0x7F; });
}

void appendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

awaitable<void> redirectTo(ResponseWriter& w, const Request& r, const std::string& cleaned) {
  std::string location;
  location.reserve(cleaned.size() + r.rawQuery.size() + 1);
  appendLocationSafe(location, cleaned);
  if (!r.rawQuery.empty()) {
    location.push_back('?');
    appendLocationSafe(location, r.rawQuery);
  }
  auto& h = w.header();
  h.set("Location", location);
  const bool isGet = r.method == "GET";
  if (isGet || r.method == "HEAD") h.set("Content-Type", "text/html; charset=utf-8");
  w.sendHeader(307);
  if (!isGet) co_return;
  std::string body = "<a href=\"";
  appendHTMLEscaped(body, location);
  body += "\">Temporary Redirect</a>.\n\n";
  co_await w.write(boost::asio::buffer(body));
}

// ---- matching --------------------------------------------------------------

// A route with its pattern split into segments.
struct TableRoute {
  Route route;
  std::vector<std::string> segments;
  bool below = false;  // the pattern ends in "/": it matches the paths below it
};

using RouteTable = std::vector<TableRoute>;

RouteTable buildTable(std::vector<Route> routes) {
  RouteTable table;
  table.reserve(routes.size());
  for (auto& route : routes) {
    TableRoute t{std::move(route), {}, false};
    std::string_view p = t.route.pattern;
    if (p.starts_with('/')) p.remove_prefix(1);
    if (p.ends_with('/')) {
      t.below = true;
      p.remove_suffix(1);
    }
    while (!p.empty()) {
      const size_t slash = p.find('/');
      t.segments.emplace_back(p.substr(0, slash));
      p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    }
    table.push_back(std::move(t));
  }
  return table;
}

// A path segment compared after percent-decoding; one that does not decode is
// compared as it stands.
bool segmentIs(std::string_view seg, std::string_view want) {
  if (seg.find('%') == std::string_view::npos) return seg == want;
  auto dec = text::percentDecode(seg);
  return dec ? *dec == want : seg == want;
}

bool pathFits(const TableRoute& t, std::string_view path) {
  for (const std::string& want : t.segments) {
    if (!path.starts_with('/')) return false;
    path.remove_prefix(1);
    const size_t slash = path.find('/');
    if (!segmentIs(path.substr(0, slash), want)) return false;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  // What is left is empty or starts with "/".
  return t.below != path.empty();
}

awaitable<void> routerStep(std::shared_ptr<const RouteTable> table, ResponseWriter& w, Request& r) {
  if (r.target == "*") {
    if (r.version >= 11) w.header().set("Connection", "close");
    w.sendHeader(400);
    co_return;
  }
  if (r.method != "CONNECT") {
    std::string cleaned = cleanPath(r.rawPath);
    if (cleaned != r.rawPath) {
      co_await redirectTo(w, r, cleaned);
      co_return;
    }
  }
  bool pathFound = false;
  for (const TableRoute& t : *table) {
    if (!pathFits(t, r.rawPath)) continue;
    pathFound = true;
    if (!t.route.method.empty() && t.route.method != r.method) continue;
    const std::string key = t.below ? keyBelow(r.path, t.route.pattern) : std::string();
    co_await t.route.handler(w, r, key);
    co_return;
  }
  if (pathFound) {
    co_await writePlainError(w, 405, "method not allowed");
  } else {
    co_await writePlainError(w, 404, "404 page not found");
  }
}

}  // namespace

Handler makeRouter(std::vector<Route> routes) {
  auto table = std::make_shared<const RouteTable>(buildTable(std::move(routes)));
  return [table](ResponseWriter& w, Request& r) { return routerStep(table, w, r); };
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Elements kept so far, as views into p.
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view e = p.substr(i, slash - i);
    if (e == "..") {
      if (!elems.empty()) elems.pop_back();  // at the root ".." just goes away
    } else if (!e.empty() && e != ".") {
      elems.push_back(e);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (auto e : elems) {
    out.push_back('/');
    out.append(e);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::string keyBelow(std::string_view decodedPath, std::string_view pattern) {
  if (decodedPath.starts_with(pattern)) decodedPath.remove_prefix(pattern.size());
  auto decoded = text::percentDecode(decodedPath);
  if (!decoded) return {};
  return storage::sanitizeKey(*decoded);
}

}  // namespace bucketdesk::api
