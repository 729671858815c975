// The outer steps of the handler chain: CORS, the request log, the cross-origin
// check and the router.
//
// Each step is a small lambda that forwards to a coroutine taking its state by
// shared_ptr value, so the coroutine frame owns what it uses and never refers
// back into a std::function that might be moved or destroyed meanwhile.
#include <chrono>
#include <memory>
#include <vector>

#include "api/router.hpp"
#include "text/log.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

// ---- path cleaning ---------------------------------------------------------

constexpr char kHex[] = "0123456789ABCDEF";

// Bytes that may not stand raw in a header value; the path arrives escaped, but
// the raw query is passed on as the client sent it.
void appendLocationSafe(std::string& out, std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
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

// ---- routing ---------------------------------------------------------------

enum class Route { none, health, files, fileItem };

// A path segment compared after percent-decoding; one that does not decode is
// compared as it stands.
bool segmentIs(std::string_view seg, std::string_view want) {
  if (seg.find('%') == std::string_view::npos) return seg == want;
  auto dec = text::unescapePathSegment(seg);
  return dec ? *dec == want : seg == want;
}

Route matchRoute(std::string_view path) {
  if (path.empty() || path.front() != '/') return Route::none;
  path.remove_prefix(1);
  // Only the first two segments decide, and whether anything follows them.
  const size_t s1 = path.find('/');
  if (s1 == std::string_view::npos) return Route::none;
  const std::string_view first = path.substr(0, s1);
  const std::string_view rest = path.substr(s1 + 1);
  const size_t s2 = rest.find('/');
  const std::string_view second = rest.substr(0, s2);
  const bool below = s2 != std::string_view::npos;
  if (!segmentIs(first, "api")) return Route::none;
  if (segmentIs(second, "files")) return below ? Route::fileItem : Route::files;
  if (!below && segmentIs(second, "health")) return Route::health;
  return Route::none;
}

struct Routes {
  Handler health, files, fileItem;
};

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
  w.writeHeader(307);
  if (!isGet) co_return;
  std::string body = "<a href=\"";
  appendHTMLEscaped(body, location);
  body += "\">Temporary Redirect</a>.\n\n";
  co_await w.write(boost::asio::buffer(body));
}

awaitable<void> routerStep(std::shared_ptr<const Routes> routes, ResponseWriter& w, Request& r) {
  if (r.target == "*") {
    if (r.version >= 11) w.header().set("Connection", "close");
    w.writeHeader(400);
    co_return;
  }
  if (r.method != "CONNECT") {
    std::string cleaned = cleanPath(r.rawPath);
    if (cleaned != r.rawPath) {
      co_await redirectTo(w, r, cleaned);
      co_return;
    }
  }
  switch (matchRoute(r.rawPath)) {
    case Route::health: co_await routes->health(w, r); break;
    case Route::files: co_await routes->files(w, r); break;
    case Route::fileItem: co_await routes->fileItem(w, r); break;
    case Route::none: co_await writePlainError(w, 404, "404 page not found"); break;
  }
}

// ---- CORS and request log --------------------------------------------------

struct CorsStep {
  Handler next;
  std::string allowedOrigin;
};

awaitable<void> corsStep(std::shared_ptr<const CorsStep> st, ResponseWriter& w, Request& r) {
  if (!st->allowedOrigin.empty() && r.header.get("Origin") == st->allowedOrigin) {
    auto& h = w.header();
    h.set("Access-Control-Allow-Origin", st->allowedOrigin);
    h.set("Access-Control-Allow-Headers", "Content-Type");
    h.set("Access-Control-Allow-Methods", "GET,POST,DELETE,OPTIONS");
  }
  if (r.method == "OPTIONS") {
    w.writeHeader(204);
    co_return;
  }
  co_await st->next(w, r);
}

// ---- cross-site writes -------------------------------------------------------

struct OriginCheckStep {
  Handler next;
  std::string frontendOrigin;
};

// True when `origin` ("scheme://host[:port]") names the host and port that the
// request was sent to.
bool originIsHost(std::string_view origin, std::string_view host) {
  const size_t sep = origin.find("://");
  return sep != std::string_view::npos && !host.empty() && text::equalFoldASCII(origin.substr(sep + 3), host);
}

// A write that a page of another site made the browser send. The browser says
// where the request comes from in Sec-Fetch-Site; older ones only send Origin.
// A request with neither comes from no browser page (curl, scripts) and passes.
bool crossSiteWrite(const Request& r, std::string_view frontendOrigin) {
  if (r.method != "POST" && r.method != "DELETE") return false;
  const auto& h = r.header;
  const bool fromFrontend = !frontendOrigin.empty() && h.has("Origin") && h.get("Origin") == frontendOrigin;
  if (h.has("Sec-Fetch-Site")) {
    const std::string_view site = h.get("Sec-Fetch-Site");
    return site != "same-origin" && site != "none" && !fromFrontend;
  }
  return h.has("Origin") && !fromFrontend && !originIsHost(h.get("Origin"), h.get("Host"));
}

awaitable<void> refuseCrossOrigin(ResponseWriter& w) {
  co_await writeJSON(w, 403, "error", "cross-origin request refused");
}

awaitable<void> loggingStep(std::shared_ptr<const Handler> next, ResponseWriter& w, Request& r) {
  const auto start = std::chrono::steady_clock::now();
  co_await (*next)(w, r);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  logf("{} {} {}", r.method, r.path, text::durationText(text::roundToMillis(elapsed.count())));
}

}  // namespace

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

Handler makeRouter(Handler health, Handler files, Handler fileItem) {
  auto routes = std::make_shared<const Routes>(Routes{std::move(health), std::move(files), std::move(fileItem)});
  return [routes](ResponseWriter& w, Request& r) { return routerStep(routes, w, r); };
}

awaitable<void> writePlainError(ResponseWriter& w, int status, std::string_view message) {
  auto& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  co_await w.write(boost::asio::buffer(body));
}

Handler withCORS(Handler next, std::string allowedOrigin) {
  auto st = std::make_shared<const CorsStep>(CorsStep{std::move(next), std::move(allowedOrigin)});
  return [st](ResponseWriter& w, Request& r) { return corsStep(st, w, r); };
}

Handler withCrossOriginCheck(Handler next, std::string frontendOrigin) {
  auto st = std::make_shared<const OriginCheckStep>(OriginCheckStep{std::move(next), std::move(frontendOrigin)});
  // Hands over the next step's coroutine itself: no frame of its own on the
  // way of every request.
  return [st](ResponseWriter& w, Request& r) {
    return crossSiteWrite(r, st->frontendOrigin) ? refuseCrossOrigin(w) : st->next(w, r);
  };
}

Handler withLogging(Handler next) {
  auto st = std::make_shared<const Handler>(std::move(next));
  return [st](ResponseWriter& w, Request& r) { return loggingStep(st, w, r); };
}

awaitable<void> handleHealth(ResponseWriter& w, Request& r) { co_await writeJSON(w, 200, "status", "ok"); }

}  // namespace bucketdesk::api
