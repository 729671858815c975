// The outer steps of the handler chain: CORS, the request log and the
// cross-origin check.
//
// Each step is a small lambda that forwards to a coroutine taking its state by
// shared_ptr value, so the coroutine frame owns what it uses and never refers
// back into a std::function that might be moved or destroyed meanwhile.
#include <chrono>
#include <memory>

#include "api/reply.hpp"
#include "api/resumable.hpp"
#include "api/server.hpp"
#include "text/log.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

// ---- CORS and request log --------------------------------------------------

struct CORSStep {
  Handler next;
  std::string allowedOrigin;
};

awaitable<void> corsStep(std::shared_ptr<const CORSStep> st, ResponseWriter& w, Request& r) {
  if (!st->allowedOrigin.empty() && r.header.get("Origin") == st->allowedOrigin) {
    auto& h = w.header();
    h.set("Access-Control-Allow-Origin", st->allowedOrigin);
    h.set("Access-Control-Allow-Headers", "Content-Type");
    h.set("Access-Control-Allow-Methods", "GET,POST,DELETE,OPTIONS");
  }
  const bool uploads = isUploadsPath(r.path);
  if (uploads) addUploadsCORS(w);
  if (r.method == "OPTIONS") {
    if (uploads) addTusDiscovery(w);
    w.sendHeader(204);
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
  return sep != std::string_view::npos && !host.empty() && text::iequalsASCII(origin.substr(sep + 3), host);
}

// A write that a page of another site made the browser send. The browser says
// where the request comes from in Sec-Fetch-Site; older ones only send Origin.
// A request with neither comes from no browser page (curl, scripts) and passes.
bool crossSiteWrite(const Request& r, std::string_view frontendOrigin) {
  if (r.method != "POST" && r.method != "DELETE" && !(r.method == "PATCH" && isUploadsPath(r.path))) return false;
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

Handler withCORS(Handler next, std::string allowedOrigin) {
  auto st = std::make_shared<const CORSStep>(CORSStep{std::move(next), std::move(allowedOrigin)});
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

}  // namespace bucketdesk::api
