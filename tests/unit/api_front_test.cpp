// The front of the handler chain: CORS, the request log, the router (asterisk
// target, canonical-path redirects, segment matching, 404, 405 by method), the
// health reply and the JSON / error replies.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "api/host_check.hpp"
#include "api/reply.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "support/fake_http.hpp"
#include "text/text.hpp"

using namespace bucketdesk;
using namespace bucketdesk::api;
using bucketdesk::fakehttp::FakeRequest;
using bucketdesk::fakehttp::FakeResponseWriter;
using bucketdesk::fakehttp::LogCapture;
using bucketdesk::fakehttp::run;

namespace {

// The front-end origin that most tests configure. The near misses are built around it: cases
// append a slash or change the case of the host. The cross-origin table and the loop over origins
// spell the same value as literals, so a change here has to be made there too.
const std::string kOrigin = "http://localhost:5173";

// Route handlers that only say who was reached, and with which key.
struct Probe {
  // hits and keys grow together, one entry per route run, so hits[i] and keys[i] belong to the
  // same request. An empty hits is how the tests show that a request was answered before any route
  // ran.
  std::vector<std::string> hits;
  std::vector<std::string> keys;
  RouteHandler named(std::string name) {
    // The handler keeps a pointer to this Probe, so the Probe must outlive it and stay where it
    // is; the tests declare the Probe first and use it in place. The name is captured by value
    // because the parameter is gone once named() returns.
    return [this, name](ResponseWriter& w, Request&, std::string_view key) -> awaitable<void> {
      hits.push_back(name);
      keys.emplace_back(key);
      // An asio buffer points at bytes without owning them. The local copy lives in the coroutine
      // frame, so the bytes are still there if the write suspends.
      std::string body = name;
      co_await w.write(boost::asio::buffer(body));
    };
  }
  // The service's three paths, each for every method.
  Handler router(RouteHandler item = nullptr) {
    // An empty method in a table entry takes every method. The pattern ending in a slash covers
    // whatever lies below it, while the other two fit one path each. A test can put its own
    // handler on the item route; a null one falls back to the recording probe.
    return makeRouter({{"", "/api/health", named("health")},
                       {"", "/api/files", named("files")},
                       {"", "/api/files/", item ? std::move(item) : named("item")}});
  }
  // The same chain newServer builds, with the probes as routes.
  Handler chain(std::string origin) { return withCORS(withLogging(withCrossOriginCheck(router(), origin)), origin); }
  // The same with the host allow-list of `o`.
  Handler chain(const APIOptions& o) {
    // The outermost step is written first: CORS, request log, host check, cross-origin check,
    // router. A request with a refused Host is therefore still logged, but reaches neither the
    // cross-origin check nor a route. The host check also takes the front end's origin, since a
    // request carrying exactly that Origin passes whatever its Host.
    return withCORS(withLogging(withHostCheck(withCrossOriginCheck(router(), o.frontendOrigin), makeHostAllowList(o), o.frontendOrigin)),
                    o.frontendOrigin);
  }
};

// The real chain, for the dispatchers and the health reply. Requests used with
// it never reach an endpoint that would touch the store.
Handler realChain(std::string origin = "") {
  // Everything but the front-end origin stays at its default, so neither a listen address nor a
  // host list is set. Tests that depend on the host check build their own options.
  APIOptions options;
  options.frontendOrigin = std::move(origin);
  // The store is default-constructed and gets no settings, which is enough for requests answered
  // with a redirect, 4xx or the health reply. A test that reached a file endpoint through this
  // chain would need a real one.
  return newServer(options, std::make_shared<const storage::S3Store>());
}

// Holds the two objects a handler works on by reference, so a test can look at the recorded reply
// after the handler has finished.
struct Reply {
  FakeResponseWriter w;
  FakeRequest r;
};

// Builds the request, runs the handler to its end and hands back what it wrote. The pair lives on
// the heap, so the writer and the request keep their addresses when the caller takes the result.
std::unique_ptr<Reply> call(const Handler& h, std::string method, std::string target,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto rep = std::make_unique<Reply>();
  rep->r = FakeRequest::make(std::move(method), std::move(target));
  // Headers are added, not set, so a case may list a name twice and have both values sent in
  // order. The case with two Origin headers depends on this.
  for (auto& [k, v] : headers) rep->r.header.add(k, v);
  run(h, rep->w, rep->r);
  return rep;
}

// Counts by prefix instead of by known names, so an Access-Control- header nobody expected changes
// the number. A count of 3 beside the three value checks means that nothing else was added.
int accessControlHeaders(const http::HeaderMap& h) {
  int n = 0;
  for (const auto& f : h.fields())
    if (f.name.rfind("Access-Control-", 0) == 0) ++n;
  return n;
}

// The shape shared by the plain 404 and 405 replies. The body passed in includes the closing line
// feed. Neither Content-Length nor Allow may be set, so a 405 does not tell the client which
// methods would work.
void expectPlainText(const FakeResponseWriter& w, int status, std::string_view body) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, body);
  EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent.has("Content-Length"));
  EXPECT_FALSE(w.sent.has("Allow"));
}

}  // namespace

// ---- router ------------------------------------------------------------------

TEST(Router, MatchesSegmentsAfterDecodingEach) {
  struct C {
    const char* method;
    const char* target;
    const char* want;  // probe name, or "404"
  };
  // The path is split at its literal slashes first and each segment is decoded afterwards.
  // "/api/fil%65s" gives the segments "api" and "files" and matches, while "/api/files%2Fa" gives
  // "api" and "files/a", which no pattern has. Decoding before splitting would turn that last one
  // into an item request.
  const C cases[] = {
      {"GET", "/api/health", "health"},
      {"POST", "/api/health", "health"},  // these routes take every method
      {"GET", "/api/files", "files"},
      {"get", "/api/files?prefix=x", "files"},
      {"GET", "/api/files/", "item"},
      {"GET", "/api/files/a", "item"},
      {"GET", "/api/files/a/", "item"},  // trailing slash kept, no redirect
      {"GET", "/api/files/a/b/c.txt", "item"},
      {"GET", "/api/files/a%2Fb", "item"},
      {"GET", "/api/files/%2E%2E/a", "item"},  // encoded dots are plain characters
      {"GET", "/api/files/%zz", "item"},       // undecodable segment below the route
      {"GET", "/api/fil%65s", "files"},
      {"GET", "/%61pi/health", "health"},
      {"GET", "/api/fil%65s/x", "item"},
      {"GET", "/api%2Ffiles", "404"},          // %2F never splits a segment
      {"GET", "/api/files%2F", "404"},
      {"GET", "/api/files%2Fa", "404"},
      {"GET", "/api/health/", "404"},
      {"GET", "/api/health/x", "404"},
      {"GET", "/API/health", "404"},
      {"GET", "/api/Files", "404"},
      {"GET", "/api/healthz", "404"},
      {"GET", "/api/fil%zzes", "404"},
      {"GET", "/", "404"},
      {"GET", "/api", "404"},
      {"GET", "/api/", "404"},
      {"GET", "/files", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // A fresh Probe for each case, so hits starts empty and a route reached by an earlier case
    // cannot count for this one.
    Probe p;
    auto rep = call(p.router(), c.method, c.target);
    if (std::string_view(c.want) == "404") {
      EXPECT_TRUE(p.hits.empty());
      expectPlainText(rep->w, 404, "404 page not found\n");
    } else {
      // ASSERT instead of EXPECT, because the next line reads hits[0], which does not exist if no
      // route ran.
      ASSERT_EQ(p.hits.size(), 1u);
      EXPECT_EQ(p.hits[0], c.want);
      EXPECT_EQ(rep->w.status, 200);
    }
  }
}

TEST(Router, RedirectsNonCanonicalPaths) {
  struct C {
    const char* method;
    const char* target;
    const char* location;
  };
  // The path is cleaned and the query is carried over. In "/api/files/a/../../../b" the three ".."
  // remove "a", "files" and "api", which leaves "/b". A ".." at the root has nothing to remove, so
  // "/../api/health" becomes "/api/health". Whether the new path has a route does not matter: "/x"
  // and "/b" are redirected to as well.
  const C cases[] = {
      {"GET", "/api//files?x=1", "/api/files?x=1"},
      {"GET", "/api/files/./a", "/api/files/a"},
      {"GET", "/api/files/a/..", "/api/files"},
      {"GET", "/api/files/a/../", "/api/files/"},
      {"GET", "/api//files/a%20b", "/api/files/a%20b"},  // escapes pass through once
      {"GET", "/api/files//", "/api/files/"},
      {"GET", "/../api/health", "/api/health"},
      {"GET", "/api/files/a/../../../b", "/b"},
      {"GET", "/api/files/.", "/api/files"},
      {"GET", "/api/./health/", "/api/health/"},
      {"GET", "//", "/"},
      {"GET", "/api/files/x/..?", "/api/files"},         // empty query: no "?"
      {"GET", "/a/./b?q=%41&r", "/a/b?q=%41&r"},
      {"GET", "/./x?n=\xc3\xa9 z", "/x?n=%C3%A9%20z"},   // raw bytes never go out in a header
      {"DELETE", "/api//files/x", "/api/files/x"},
      {"POST", "/api/files/", nullptr},                  // canonical: no redirect
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Probe p;
    auto rep = call(p.router(), c.method, c.target);
    // A null location marks a path that is already canonical; there the route itself must run,
    // once, with no redirect in between.
    if (!c.location) {
      EXPECT_EQ(p.hits.size(), 1u);
      continue;
    }
    EXPECT_TRUE(p.hits.empty()) << "the route must not run";
    // 307 makes the client repeat the request with the same method and body. With 301 or 302 many
    // clients would turn a POST into a GET.
    EXPECT_EQ(rep->w.status, 307);
    EXPECT_EQ(rep->w.sent.get("Location"), std::string_view(c.location));
  }
}

TEST(Router, RedirectBodyAndContentTypeDependOnMethod) {
  struct C {
    const char* method;
    bool contentType;
    bool body;
  };
  // GET gets the type and the link, HEAD the type alone, and other methods just the status and
  // Location. Lower-case "get" falls among the others, since methods are compared exactly.
  const C cases[] = {{"GET", true, true}, {"HEAD", true, false}, {"DELETE", false, false},
                     {"POST", false, false}, {"get", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Probe p;
    auto rep = call(p.router(), c.method, "/api//files?x=1");
    EXPECT_EQ(rep->w.status, 307);
    EXPECT_EQ(rep->w.sent.has("Content-Type"), c.contentType);
    if (c.contentType) {
      EXPECT_EQ(rep->w.sent.get("Content-Type"), "text/html; charset=utf-8");
    }
    EXPECT_EQ(rep->w.body, c.body ? "<a href=\"/api/files?x=1\">Temporary Redirect</a>.\n\n" : "");
  }
}

TEST(Router, RedirectBodyEscapesHTML) {
  Probe p;
  auto rep = call(p.router(), "GET", "/api//files/it's?a=<b>&c=\"d\"");
  // The Location header keeps quotes, angle brackets and the ampersand as they came; only the HTML
  // body below needs them escaped. In the body ' becomes &#39; and " becomes &#34;, so the target
  // cannot end the href attribute early.
  EXPECT_EQ(rep->w.sent.get("Location"), "/api/files/it's?a=<b>&c=\"d\"");
  EXPECT_EQ(rep->w.body,
            "<a href=\"/api/files/it&#39;s?a=&lt;b&gt;&amp;c=&#34;d&#34;\">Temporary Redirect</a>.\n\n");
}

TEST(Router, EmptyPathRedirectsToRootButConnectIsNotCleaned) {
  Probe p;
  FakeResponseWriter w;
  // An empty target has an empty path, which cleans to "/". The two differ, so the answer is a
  // redirect and not a 404.
  FakeRequest r = FakeRequest::make("GET", "");
  run(p.router(), w, r);
  EXPECT_EQ(w.status, 307);
  EXPECT_EQ(w.sent.get("Location"), "/");

  // CONNECT is matched as it stands: no redirect, and "//" is an empty segment.
  auto rep = call(p.router(), "CONNECT", "/api//files");
  expectPlainText(rep->w, 404, "404 page not found\n");
  // The "." stays in the path as an ordinary segment below /api/files/, so the item route takes
  // it; with GET the same path would be redirected to /api/files/x. One Probe serves all three
  // requests here, so a single hit also shows that the first two reached no route.
  auto rep2 = call(p.router(), "CONNECT", "/api/files/./x");
  ASSERT_EQ(p.hits.size(), 1u);
  EXPECT_EQ(p.hits[0], "item");
  EXPECT_EQ(rep2->w.status, 200);
}

TEST(Router, AsteriskTarget) {
  // The versions stand for HTTP/1.0 and HTTP/1.1. A 1.1 connection stays open by default, so
  // closing it has to be announced with a Connection header; a 1.0 connection closes unless agreed
  // otherwise, and no header is expected.
  for (unsigned version : {10u, 11u}) {
    SCOPED_TRACE(version);
    Probe p;
    FakeResponseWriter w;
    FakeRequest r = FakeRequest::make("GET", "*");
    r.version = version;
    run(p.router(), w, r);
    EXPECT_TRUE(p.hits.empty());
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.sent.has("Connection"), version == 11);
    if (version == 11) {
      EXPECT_EQ(w.sent.get("Connection"), "close");
    }
  }
}

// 404 and 405 come from the table: a path that fits a pattern but none of its
// methods is 405; item routes get the key below their pattern.
TEST(Router, MethodsAndKeysFromTheTable) {
  struct C {
    const char* method;
    const char* target;
    const char* want;  // probe name, "404" or "405"
    // The key the handler must receive; it is not compared for 404 and 405. "a/b%252Fc" arrives as
    // "a/b/c", which takes two rounds of decoding: %252F to %2F, then %2F to a slash. "%20x%20/"
    // arrives as "x", without the spaces and the closing slash.
    const char* key;
  };
  const C cases[] = {
      {"GET", "/api/files", "list", ""},
      {"POST", "/api/files", "upload", ""},
      {"PUT", "/api/files", "405", ""},
      {"get", "/api/files", "405", ""},  // methods are case-sensitive
      {"GET", "/api/files/a/b%252Fc", "download", "a/b/c"},
      {"DELETE", "/api/files/%20x%20/", "delete", "x"},
      {"GET", "/api/files/", "download", ""},
      {"POST", "/api/files/a", "405", ""},
      {"HEAD", "/api/health", "health", ""},
      {"GET", "/api/other", "404", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Probe p;
    // Unlike Probe::router, this table ties methods to patterns and lists one pattern several
    // times. The router has to look at all entries that fit the path before it answers 405: PUT
    // /api/files fits both the GET and the POST entry and matches neither.
    Handler router = makeRouter({{"", "/api/health", p.named("health")},
                                 {"GET", "/api/files", p.named("list")},
                                 {"POST", "/api/files", p.named("upload")},
                                 {"GET", "/api/files/", p.named("download")},
                                 {"DELETE", "/api/files/", p.named("delete")}});
    auto rep = call(router, c.method, c.target);
    const std::string_view want = c.want;
    if (want == "404") {
      EXPECT_TRUE(p.hits.empty());
      expectPlainText(rep->w, 404, "404 page not found\n");
    } else if (want == "405") {
      EXPECT_TRUE(p.hits.empty());
      expectPlainText(rep->w, 405, "method not allowed\n");
    } else {
      ASSERT_EQ(p.hits.size(), 1u);
      EXPECT_EQ(p.hits[0], want);
      EXPECT_EQ(p.keys[0], c.key);
    }
  }
}

TEST(CleanPath, Table) {
  // A closing slash in the input is kept, but a closing "." or ".." leaves none: "/a/b/../" gives
  // "/a/" and "/a/b/.." gives "/a". In "/a/../..//b/" the first ".." removes "a", the second finds
  // the root and does nothing, and the empty segment is dropped, which leaves "/b/". Encoded dots
  // and names such as "..." are plain segments.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../../a/..", "/"},
      {"/a/../..//b/", "/b/"},
      {"/%2E%2E/a", "/%2E%2E/a"},
      {"/.../a", "/.../a"},
      {"/..a/b..", "/..a/b.."},
      {"/api/files/", "/api/files/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// ---- CORS and OPTIONS --------------------------------------------------------

TEST(CORS, HeadersOnlyForTheExactOrigin) {
  struct C {
    // A list of pairs and not a map, because the order of repeated headers matters in the last two
    // cases.
    std::vector<std::pair<std::string, std::string>> headers;
    bool cors;
  };
  // The origin is compared as a whole string. A different case, a closing slash, a missing port or
  // a port cut short each make it another origin; a prefix comparison would let some of these
  // through.
  const C cases[] = {
      {{{"Origin", kOrigin}}, true},
      {{{"origin", kOrigin}}, true},  // header names are not case-sensitive
      {{}, false},
      {{{"Origin", "http://LOCALHOST:5173"}}, false},
      {{{"Origin", kOrigin + "/"}}, false},
      {{{"Origin", "http://localhost"}}, false},
      {{{"Origin", "http://localhost:517"}}, false},
      {{{"Origin", ""}}, false},
      {{{"Origin", kOrigin}, {"Origin", "http://evil.example"}}, true},  // first value counts
      {{{"Origin", "http://evil.example"}, {"Origin", kOrigin}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no Origin" : c.headers[0].second);
    Probe p;
    auto rep = call(p.chain(kOrigin), "GET", "/api/files", c.headers);
    // A foreign Origin does not stop a GET. The reply merely lacks the headers, and it is then the
    // browser that keeps it from the page.
    ASSERT_EQ(p.hits.size(), 1u) << "served normally either way";
    EXPECT_EQ(rep->w.status, 200);
    if (c.cors) {
      EXPECT_EQ(rep->w.sent.get("Access-Control-Allow-Origin"), kOrigin);
      EXPECT_EQ(rep->w.sent.get("Access-Control-Allow-Headers"), "Content-Type");
      EXPECT_EQ(rep->w.sent.get("Access-Control-Allow-Methods"), "GET,POST,DELETE,OPTIONS");
      EXPECT_EQ(accessControlHeaders(rep->w.sent), 3);
      EXPECT_FALSE(rep->w.sent.has("Vary"));
    } else {
      EXPECT_EQ(accessControlHeaders(rep->w.sent), 0);
    }
  }
}

TEST(CORS, EmptyAllowedOriginNeverAddsHeaders) {
  // As strings, an empty Origin header and an empty setting are equal. The first value shows that
  // this equality must not count as a match when no front end is configured.
  for (const char* origin : {"", "http://localhost:5173"}) {
    Probe p;
    auto rep = call(p.chain(""), "GET", "/api/health", {{"Origin", origin}});
    EXPECT_EQ(accessControlHeaders(rep->w.sent), 0) << origin;
    auto pre = call(p.chain(""), "OPTIONS", "/api/files", {{"Origin", origin}});
    EXPECT_EQ(pre->w.status, 204);
    EXPECT_EQ(accessControlHeaders(pre->w.sent), 0) << origin;
  }
}

TEST(CORS, OptionsIsAnsweredBeforeRoutingAndNotLogged) {
  // Without the CORS step in front, the router would answer the last three with 404, a redirect
  // and 400. Getting 204 for all four shows that OPTIONS does not reach it.
  for (const char* target : {"/api/files", "/nowhere", "/api//files", "*"}) {
    SCOPED_TRACE(target);
    for (bool matching : {true, false}) {
      LogCapture log;
      Probe p;
      auto rep = call(p.chain(kOrigin), "OPTIONS", target, {{"Origin", matching ? kOrigin : "http://other"}});
      EXPECT_TRUE(p.hits.empty());
      EXPECT_EQ(rep->w.status, 204);
      EXPECT_EQ(rep->w.body, "");
      EXPECT_EQ(accessControlHeaders(rep->w.sent), matching ? 3 : 0);
      // The request log sits inside the CORS step, so a request answered there leaves no line,
      // whether or not its origin matches.
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(CORS, LowerCaseOptionsIsAnOrdinaryMethod) {
  LogCapture log;
  // "options" is not the preflight method, so it goes on to the router, where the file paths do
  // not serve it. Its Origin matches, so the 405 still carries the CORS headers.
  auto files = call(realChain(kOrigin), "options", "/api/files", {{"Origin", kOrigin}});
  expectPlainText(files->w, 405, "method not allowed\n");
  EXPECT_EQ(accessControlHeaders(files->w.sent), 3);
  auto health = call(realChain(kOrigin), "options", "/api/health");
  EXPECT_EQ(health->w.status, 200);
  EXPECT_EQ(health->w.body, "{\"status\":\"ok\"}\n");
  auto msgs = log.messages();
  // Both requests passed the CORS step and so left one line each, in the order they were sent.
  // Only the start of a line is compared, because the duration at its end varies.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].rfind("options /api/files ", 0), 0u) << msgs[0];
  EXPECT_EQ(msgs[1].rfind("options /api/health ", 0), 0u) << msgs[1];
}

TEST(CORS, HeadersStandOnTheRoutersOwnAnswers) {
  struct C {
    const char* method;
    const char* target;
    int status;
  };
  // One case for each kind of answer the router gives by itself, and the health reply beside them.
  // Without the headers a browser would hide the status and body from the front end's own page.
  const C cases[] = {{"GET", "/nowhere", 404}, {"GET", "/api//files", 307}, {"PUT", "/api/files/a", 405},
                     {"GET", "*", 400}, {"HEAD", "/api/health", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto rep = call(realChain(kOrigin), c.method, c.target, {{"Origin", kOrigin}});
    EXPECT_EQ(rep->w.status, c.status);
    EXPECT_EQ(rep->w.sent.get("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(accessControlHeaders(rep->w.sent), 3);
  }
}

// ---- cross-site writes -----------------------------------------------------------

// POST and DELETE that a page of another origin made a browser send are
// refused: by Sec-Fetch-Site where the browser sends it, else by Origin against
// the front end and the request's own host. The front end may always write.
TEST(CrossOrigin, WritesFromOtherSitesAreRefused) {
  // The service's own host and port in this test. It differs from the front end's origin, so a
  // case shows which of the two let the request through.
  const std::string host = "files.example:8080";
  struct C {
    const char* method;
    const char* site;    // Sec-Fetch-Site, nullptr: absent
    const char* origin;  // Origin, nullptr: absent
    bool refused;
  };
  // Two rows show the order of the tests. "cross-site" with the service's own origin is refused,
  // because Sec-Fetch-Site has already decided. The same Origin without that header is admitted,
  // because Origin is then compared with Host. The scheme is not part of that comparison, since
  // https may end at a proxy in front of the service.
  const C cases[] = {
      // Sec-Fetch-Site decides when present; only the front end's Origin overrides it
      {"POST", "cross-site", "http://evil.example", true},
      {"DELETE", "cross-site", "http://evil.example", true},
      {"POST", "same-site", "http://sub.files.example:8080", true},
      {"POST", "cross-site", nullptr, true},
      {"POST", "", nullptr, true},  // present but empty is not same-origin
      {"POST", "Same-Origin", nullptr, true},
      {"POST", "cross-site", "http://files.example:8080", true},  // own host does not override it
      {"POST", "cross-site", "http://localhost:5173", false},  // the front end
      {"DELETE", "same-site", "http://localhost:5173", false},
      {"POST", "cross-site", "http://localhost:5173/", true},  // exactly the front end only
      {"POST", "same-origin", "http://evil.example", false},
      {"DELETE", "none", nullptr, false},
      // without it, Origin must be the front end or the request's own host and port
      {"POST", nullptr, "http://evil.example", true},
      {"DELETE", nullptr, "http://evil.example", true},
      {"POST", nullptr, "null", true},
      {"POST", nullptr, "", true},
      {"POST", nullptr, "http://files.example", true},        // another port
      {"POST", nullptr, "http://files.example:8081", true},
      {"POST", nullptr, "files.example:8080", true},          // no scheme: not an origin
      {"POST", nullptr, "http://files.example:8080", false},  // same host, either scheme
      {"DELETE", nullptr, "https://files.example:8080", false},
      {"POST", nullptr, "http://FILES.example:8080", false},  // host names ignore case
      {"POST", nullptr, "http://localhost:5173", false},
      {"POST", nullptr, nullptr, false},  // curl, scripts
      // other methods are never refused
      {"GET", "cross-site", "http://evil.example", false},
      {"HEAD", "cross-site", "http://evil.example", false},
      {"PUT", nullptr, "http://evil.example", false},
      {"post", "cross-site", "http://evil.example", false},  // methods are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " site=" + (c.site ? c.site : "-") + " origin=" + (c.origin ? c.origin : "-"));
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", host}};
    // nullptr leaves the header out, while an empty string sends it with an empty value. The table
    // relies on the difference: an empty Sec-Fetch-Site is refused, and an absent one leaves the
    // decision to Origin.
    if (c.site) headers.emplace_back("Sec-Fetch-Site", c.site);
    if (c.origin) headers.emplace_back("Origin", c.origin);
    LogCapture log;
    Probe p;
    auto rep = call(p.chain(kOrigin), c.method, "/api/files/a", headers);
    if (c.refused) {
      EXPECT_TRUE(p.hits.empty());
      EXPECT_EQ(rep->w.status, 403);
      EXPECT_EQ(rep->w.sent.get("Content-Type"), "application/json");
      EXPECT_EQ(rep->w.body, "{\"error\":\"cross-origin request refused\"}\n");
      EXPECT_EQ(accessControlHeaders(rep->w.sent), 0);  // never the front end's origin
    } else {
      ASSERT_EQ(p.hits.size(), 1u);
      EXPECT_EQ(rep->w.status, 200);
      // Being admitted and getting CORS headers are separate matters. A POST marked "same-origin"
      // with a foreign Origin is served, yet gets no headers, because the CORS step looks at
      // Origin alone.
      const bool cors = c.origin && std::string_view(c.origin) == kOrigin;
      EXPECT_EQ(accessControlHeaders(rep->w.sent), cors ? 3 : 0);
    }
    // logged like any request that passes the CORS step, with no error line
    auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].rfind(std::string(c.method) + " /api/files/a ", 0), 0u) << msgs[0];
  }
}

// With no front end configured, no Origin is the front end's, an empty one
// included; a preflight is still answered.
TEST(CrossOrigin, NoFrontendOriginConfigured) {
  // The bool says whether the request is refused. An empty Origin is refused although it equals
  // the empty setting; otherwise leaving the front end unconfigured would open the service to it.
  // In the last row the Origin would fit the host, but without a Host header there is nothing to
  // match it against.
  const std::pair<std::vector<std::pair<std::string, std::string>>, bool> cases[] = {
      {{{"Host", "h:1"}, {"Origin", ""}}, true},
      {{{"Host", "h:1"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", ""}}, true},
      {{{"Host", "h:1"}, {"Origin", "http://h:1"}}, false},
      {{{"Origin", "http://h:1"}}, true},  // no Host to compare with
  };
  for (const auto& [headers, refused] : cases) {
    Probe p;
    auto rep = call(p.chain(""), "POST", "/api/files", headers);
    EXPECT_EQ(rep->w.status, refused ? 403 : 200);
    EXPECT_EQ(p.hits.size(), refused ? 0u : 1u);
  }
  Probe p;
  // The CORS step answers OPTIONS before the cross-origin check is reached, so the cross-site
  // marking has no effect here.
  auto pre = call(p.chain(""), "OPTIONS", "/api/files", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://x"}});
  EXPECT_EQ(pre->w.status, 204);
}

// newServer puts the check in the real chain, inside the request log.
TEST(CrossOrigin, RealChainRefusesBeforeTheEndpoint) {
  LogCapture log;
  auto rep = call(realChain(kOrigin), "DELETE", "/api/files/a", {{"Host", "h"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(rep->w.status, 403);
  EXPECT_EQ(rep->w.body, "{\"error\":\"cross-origin request refused\"}\n");
  auto msgs = log.messages();
  // The refusal leaves just the request line. The host check differs in this: it logs an error
  // line of its own first.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rfind("DELETE /api/files/a ", 0), 0u) << msgs[0];
}

// ---- host allow-list (DNS rebinding) ---------------------------------------------

TEST(HostCheck, HostNamesWithoutPort) {
  // The name is lower-cased and loses its port and brackets. A bare "::1" has to be recognised as
  // an address, since cutting at its last colon would take the "1" for a port. ":8080" has a port
  // and no name, so the result is empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Example.COM:8080", "example.com"}, {"example.com", "example.com"}, {"[::1]:80", "::1"},
      {"[::1]", "::1"},                    {"::1", "::1"},                 {"127.0.0.1:9", "127.0.0.1"},
      {"", ""},                            {":8080", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostWithoutPort(in), want) << in;
  for (const char* h : {"localhost", "127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"localhost.evil", "128.0.0.1", "0.0.0.0", "::", "", "evil", "127.0.0.1.evil", "::ffff:10.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(h)) << h;
}

// Who may name which Host. Where the list applies every request that names a
// host meets it, browser headers or not (a plain-http GET from a page carries
// neither); one that names none is refused only with a browser header; ports
// never count; every method is checked.
TEST(HostCheck, RequestsMustNameAnAllowedHost) {
  APIOptions loop;  // scripts/dev and the test harnesses
  loop.listenAddr = "127.0.0.1:8080";
  loop.frontendOrigin = "http://127.0.0.1:5173";
  APIOptions proxied = loop;  // nginx on the public name, the service on loopback
  proxied.frontendOrigin = "https://Files.Example.com";
  // The capitals make this differ from the Origin the proxied rows send, and origins are compared
  // exactly. Those rows are therefore admitted by their Host, through the front end's host name on
  // the list, and not by their Origin.
  APIOptions wildcard;  // ":8080" with no list: not applied at all
  wildcard.listenAddr = ":8080";
  wildcard.frontendOrigin = "http://localhost:5173";
  APIOptions listed = wildcard;  // 0.0.0.0 with a list: only the names given
  listed.listenAddr = "0.0.0.0:8080";
  // List entries are normalised like a Host header: the first loses its port, the second its
  // blanks and brackets. So "files.internal:80" and "[FD00::5]:8080" both match below.
  listed.allowedHosts = {"files.internal:9999", " [fd00::5] "};
  APIOptions named;  // a listener on a name of its own
  named.listenAddr = "box.lan:8080";
  named.allowedHosts = {"other.lan"};
  struct C {
    const char* what;
    // Points at one of the five setups above, which must stay alive as long as the table is used.
    const APIOptions* o;
    const char* method;
    const char* host;    // nullptr: no Host header
    const char* origin;  // Origin, nullptr: absent
    const char* site;    // Sec-Fetch-Site, nullptr: absent
    bool refused;
  };
  // A POST or DELETE that is to be admitted must also get past the cross-origin check behind this
  // one, so such rows carry "same-origin". Without it a failing row would not tell which check
  // refused the request.
  const C cases[] = {
      {"rebinding page reads the listing", &loop, "GET", "rebind.evil:8080", "http://rebind.evil:8080", "same-origin", true},
      {"rebinding page deletes", &loop, "DELETE", "rebind.evil:8080", "http://rebind.evil:8080", "same-origin", true},
      {"rebinding page uploads", &loop, "POST", "rebind.evil:8080", "http://rebind.evil:8080", nullptr, true},
      {"only Sec-Fetch-Site", &loop, "GET", "rebind.evil:8080", nullptr, "same-origin", true},
      {"Sec-Fetch-Site none counts too", &loop, "GET", "rebind.evil", nullptr, "none", true},
      {"other methods as well", &loop, "PUT", "rebind.evil", "http://rebind.evil", nullptr, true},
      {"health as well", &loop, "GET", "rebind.evil", "http://rebind.evil", nullptr, true},
      {"no Host at all", &loop, "GET", nullptr, "http://127.0.0.1:8080", nullptr, true},
      {"a page's plain GET carries no browser header", &loop, "GET", "rebind.evil:8080", nullptr, nullptr, true},
      {"nor does a plain client's", &loop, "DELETE", "rebind.evil:8080", nullptr, nullptr, true},
      {"a plain client on loopback", &loop, "GET", "127.0.0.1:8080", nullptr, nullptr, false},
      {"localhost without a port", &loop, "GET", "localhost", nullptr, nullptr, false},
      {"HTTP/1.0 without Host", &loop, "GET", nullptr, nullptr, nullptr, false},
      {"an empty Host names nothing", &loop, "GET", "", nullptr, nullptr, false},
      {"the page on 127.0.0.1", &loop, "GET", "127.0.0.1:8080", "http://127.0.0.1:5173", "cross-site", false},
      {"another loopback address and port", &loop, "GET", "127.0.0.2:1234", "http://127.0.0.1:5173", nullptr, false},
      {"localhost in any case", &loop, "DELETE", "LocalHost:8080", "http://localhost:8080", "same-origin", false},
      {"IPv6 loopback", &loop, "GET", "[::1]:8080", "http://[::1]:8080", "same-origin", false},
      {"a name ending in localhost is not it", &loop, "GET", "localhost.evil:8080", "http://localhost.evil:8080", nullptr, true},
      {"front end's host through the proxy", &proxied, "POST", "files.example.com", "https://files.example.com", "same-origin", false},
      {"front end's host with a port", &proxied, "GET", "FILES.example.com:8443", "https://files.example.com", nullptr, false},
      {"a sibling name", &proxied, "GET", "evil.example.com", "https://files.example.com", nullptr, true},
      {"wildcard, no list", &wildcard, "DELETE", "rebind.evil:8080", "http://rebind.evil:8080", "same-origin", false},
      {"wildcard, no list, no Host", &wildcard, "GET", nullptr, "http://x", nullptr, false},
      {"wildcard, no list, plain client", &wildcard, "GET", "rebind.evil", nullptr, nullptr, false},
      {"a list checks plain clients too", &listed, "GET", "rebind.evil", nullptr, nullptr, true},
      {"and admits them by the list", &listed, "GET", "files.internal", nullptr, nullptr, false},
      {"listed name, another port", &listed, "GET", "files.internal:80", "http://files.internal", nullptr, false},
      {"listed IPv6", &listed, "GET", "[FD00::5]:8080", "http://[fd00::5]:8080", nullptr, false},
      {"front end's host on a listed listener", &listed, "GET", "localhost:8080", "http://localhost:5173", nullptr, false},
      {"loopback is not implied off loopback", &listed, "GET", "127.0.0.1:8080", "http://127.0.0.1:8080", nullptr, true},
      {"the unspecified address is no host", &listed, "GET", "0.0.0.0:8080", "http://0.0.0.0:8080", nullptr, true},
      {"unlisted name", &listed, "GET", "rebind.evil", "http://rebind.evil", nullptr, true},
      {"listener's own name", &named, "GET", "box.lan:8080", "http://box.lan:8080", nullptr, false},
      {"listed beside it", &named, "GET", "other.lan", "http://other.lan", nullptr, false},
      {"nothing else", &named, "GET", "box.lan.evil", "http://box.lan.evil", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> headers;
    // Here too nullptr means no header and "" an empty one. With neither Origin nor Sec-Fetch-Site
    // both are admitted, since no host is named.
    if (c.host) headers.emplace_back("Host", c.host);
    if (c.origin) headers.emplace_back("Origin", c.origin);
    if (c.site) headers.emplace_back("Sec-Fetch-Site", c.site);
    LogCapture log;
    Probe p;
    auto rep = call(p.chain(*c.o), c.method, "/api/files", headers);
    auto msgs = log.messages();
    // Stops the test if nothing was logged, because back() on an empty vector is undefined.
    ASSERT_FALSE(msgs.empty());
    // logged like any request that passes the CORS step
    EXPECT_EQ(msgs.back().rfind(std::string(c.method) + " /api/files ", 0), 0u) << msgs.back();
    if (!c.refused) {
      EXPECT_EQ(p.hits.size(), 1u);
      // 421 is the status reserved for this refusal, so anything else means that the host check
      // let the request pass.
      EXPECT_NE(rep->w.status, 421);
      continue;
    }
    EXPECT_TRUE(p.hits.empty());
    EXPECT_EQ(rep->w.status, 421);
    EXPECT_EQ(rep->w.sent.get("Content-Type"), "application/json");
    // The same text is expected in two places: as it stands in the log, and encoded as a JSON
    // string in the body. A missing Host is reported like an empty one.
    const std::string want = "check host: " + text::quote(c.host ? c.host : "") + " is not an allowed host";
    std::string body;
    text::appendJSONString(body, want);
    EXPECT_EQ(rep->w.body, "{\"error\":" + body + "}\n");
    // The error line comes first, because the check runs inside the request log, which writes its
    // own line after the handler is done.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "error " + want);
  }
}

// The front end's own Origin passes whatever the Host (a page cannot send
// another origin's Origin), with its CORS headers; a near miss does not. A
// preflight is still answered by the CORS step alone.
TEST(HostCheck, FrontEndOriginPassesAndPreflightIsUntouched) {
  APIOptions o;
  o.listenAddr = "127.0.0.1:8080";
  o.frontendOrigin = kOrigin;
  const std::pair<std::string, int> cases[] = {{kOrigin, 200}, {kOrigin + "/", 421}, {"http://LOCALHOST:5173", 421}};
  for (const auto& [origin, status] : cases) {
    Probe p;
    // The Host is neither a loopback name nor the front end's, so Origin alone decides. The near
    // misses differ from it by a slash or by case; they get 421 and no CORS headers.
    auto rep = call(p.chain(o), "DELETE", "/api/files/a", {{"Host", "api.elsewhere:8080"}, {"Origin", origin}});
    EXPECT_EQ(rep->w.status, status) << origin;
    EXPECT_EQ(accessControlHeaders(rep->w.sent), origin == kOrigin ? 3 : 0) << origin;
  }
  Probe p;
  auto pre = call(p.chain(o), "OPTIONS", "/api/files", {{"Host", "rebind.evil"}, {"Origin", "http://rebind.evil"}});
  EXPECT_EQ(pre->w.status, 204);
  EXPECT_TRUE(p.hits.empty());
}

// newServer builds the list from its options and puts the check in the chain.
TEST(HostCheck, RealChainRefusesBeforeTheEndpoint) {
  APIOptions o;
  o.listenAddr = "127.0.0.1:8080";
  // No front end is configured here, so the loopback names are all that can admit a request. The
  // health path is covered by the check as well, as the first call shows.
  auto chain = newServer(o, std::make_shared<const storage::S3Store>());
  auto bad = call(chain, "GET", "/api/health", {{"Host", "rebind.evil:8080"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(bad->w.status, 421);
  auto plain = call(chain, "GET", "/api/files", {{"Host", "rebind.evil:8080"}});
  EXPECT_EQ(plain->w.status, 421);
  auto good = call(chain, "GET", "/api/health", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(good->w.status, 200);
  EXPECT_EQ(good->w.body, "{\"status\":\"ok\"}\n");
  // A listener on every address with no names configured checks nothing: any
  // Host, browser headers or not, gets the health reply.
  APIOptions everywhere;
  everywhere.listenAddr = ":8080";
  auto open = newServer(everywhere, std::make_shared<const storage::S3Store>());
  // The first element spells out its type so that the list has one; the second can then be plain
  // braces.
  for (auto headers : {std::vector<std::pair<std::string, std::string>>{{"Host", "rebind.evil:8080"}},
                       {{"Host", "rebind.evil"}, {"Origin", "http://rebind.evil"}, {"Sec-Fetch-Site", "same-origin"}}}) {
    auto rep = call(open, "GET", "/api/health", headers);
    EXPECT_EQ(rep->w.status, 200);
    EXPECT_EQ(rep->w.body, "{\"status\":\"ok\"}\n");
  }
}

// ---- methods and health ---------------------------------------------------------

TEST(Dispatch, UnservedMethodsGet405) {
  // HEAD is not served just because GET is, and methods are compared whole and by case, so "GETX"
  // and "Get" fail. All these paths fit a pattern, which is why the answer is 405 and not 404.
  const std::pair<const char*, const char*> cases[] = {
      {"PUT", "/api/files/a"}, {"HEAD", "/api/files"},   {"HEAD", "/api/files/a"},
      {"get", "/api/files"},   {"Get", "/api/files/a"},  {"DELETE", "/api/files"},
      {"POST", "/api/files/a"}, {"PATCH", "/api/files/"}, {"GETX", "/api/files"},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto rep = call(realChain(), method, target);
    expectPlainText(rep->w, 405, "method not allowed\n");
    // "method not allowed" is 18 bytes, and the line feed makes 19.
    EXPECT_EQ(rep->w.body.size(), 19u);
  }
}

TEST(Health, SameReplyForEveryMethod) {
  // The fake writer records what the handler writes, so HEAD shows the full body here too.
  for (const char* method : {"GET", "HEAD", "POST", "DELETE", "PUT", "get"}) {
    SCOPED_TRACE(method);
    auto rep = call(realChain(), method, "/api/health?verbose=1");
    EXPECT_EQ(rep->w.status, 200);
    EXPECT_EQ(rep->w.sent.get("Content-Type"), "application/json");
    EXPECT_EQ(rep->w.body, "{\"status\":\"ok\"}\n");
    // {"status":"ok"} is 15 bytes, and the line feed makes 16.
    EXPECT_EQ(rep->w.body.size(), 16u);
  }
}

TEST(PlainText, DropsContentLengthAndKeepsOtherHeaders) {
  FakeResponseWriter w;
  // A length set for some other body would be wrong for this one and must go, and the type is
  // replaced. The CORS header comes from an outer step and has to survive, or error replies would
  // lose it.
  w.header().set("Content-Length", "99");
  w.header().set("Access-Control-Allow-Origin", kOrigin);
  w.header().set("Content-Type", "application/json");
  FakeRequest r;
  run([](ResponseWriter& w, Request&) { return writePlainError(w, 404, "404 page not found"); }, w, r);
  expectPlainText(w, 404, "404 page not found\n");
  EXPECT_EQ(w.sent.get("Access-Control-Allow-Origin"), kOrigin);
}

// ---- request log -------------------------------------------------------------

TEST(RequestLog, WrittenAfterTheHandlerWithDecodedPathAndTime) {
  LogCapture log;
  // A route that logs a line of its own and takes at least 25 ms.
  RouteHandler slow = [](ResponseWriter& w, Request&, std::string_view) -> awaitable<void> {
    // The wait gives the measured time a known lower bound. It suspends the coroutine, so the test
    // also shows that the log waits for the handler's end and not just for its first suspension.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(25));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_await writeAPIError(w, "download file", Error::make("boom"), api::errc::storeUnavailable, kFileRoute);
  };
  Probe p;
  // Neither the host check nor the cross-origin check is in this chain; the log is the subject,
  // and a GET without an Origin would not meet them anyway.
  Handler chain = withCORS(withLogging(p.router(slow)), "");
  auto rep = call(chain, "GET", "/api/files/a%20b%2Fc?x=1");
  EXPECT_EQ(rep->w.status, 502);
  auto msgs = log.messages();
  // The handler's error line comes before the request line, which can be written only once the
  // duration is known.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "error download file: boom");
  std::smatch m;
  // The logged path is decoded, with %20 as a space and %2F as a slash, and the query is left out.
  // The captured digits are the duration in whole milliseconds.
  ASSERT_TRUE(std::regex_match(msgs[1], m, std::regex("GET /api/files/a b/c ([0-9]+)ms"))) << msgs[1];
  const int ms = std::stoi(m[1]);
  EXPECT_GE(ms, 25);
  EXPECT_LT(ms, 5000);
}

TEST(RequestLog, OneLinePerRequestThatPassesCORS) {
  struct C {
    const char* method;
    const char* target;
    const char* prefix;  // nullptr: no line
  };
  // A redirect is logged under the path that was asked for, not the cleaned one. OPTIONS is
  // answered outside the log and leaves no line.
  const C cases[] = {
      {"GET", "/nowhere", "GET /nowhere "},
      {"GET", "/api//files?x=1", "GET /api//files "},  // the path as received, no query
      {"GET", "*", "GET * "},
      {"PUT", "/api/files/x", "PUT /api/files/x "},
      {"OPTIONS", "/api/files", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    LogCapture log;
    auto rep = call(realChain(), c.method, c.target);
    auto msgs = log.messages();
    if (!c.prefix) {
      EXPECT_TRUE(msgs.empty());
      continue;
    }
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].rfind(c.prefix, 0), 0u) << msgs[0];
    // What follows the prefix must be a duration and nothing more: "0s" for a request too short to
    // measure, else milliseconds or seconds.
    EXPECT_TRUE(std::regex_match(msgs[0].substr(std::strlen(c.prefix)), std::regex("0s|[0-9]+ms|[0-9.]+s")))
        << msgs[0];
  }
}

// ---- JSON and error replies ----------------------------------------------------

TEST(JSONReply, EncodesCompactWithEscapesAndOneLineFeed) {
  FakeResponseWriter w;
  w.header().set("Content-Type", "text/plain");
  w.header().set("Access-Control-Allow-Origin", kOrigin);
  FakeRequest r;
  run([](ResponseWriter& w, Request&) { return writeJSON(w, 201, "key", "a<b>&c\t\x01\u2028\xff\"\\"); }, w, r);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
  // The type set beforehand must be replaced; adding to it would send two Content-Type values.
  EXPECT_EQ(w.sent.values("Content-Type")->size(), 1u);
  EXPECT_EQ(w.sent.get("Access-Control-Allow-Origin"), kOrigin);
  // The line feed is a separate ordinary literal, because inside the raw string \n would be a
  // backslash and an n.
  EXPECT_EQ(w.body, R"({"key":"a\u003cb\u003e\u0026c\t\u0001\u2028\ufffd\"\\"})" "\n");
  EXPECT_EQ(w.writes, 1) << "the reply goes out in one piece";
}

TEST(JSONReply, EncodingFailureSendsStatusWithEmptyBody) {
  LogCapture log;
  FakeResponseWriter w;
  FakeRequest r;
  run([](ResponseWriter& w, Request&) {
        // Stands for an encoder that failed: an empty value and an error. The caller's status is
        // still sent, with no body, so the log line is the one trace of what went wrong.
        return writeJSONEncoded(w, 200, Result<std::string>{{}, Error::make("json: unsupported value")});
      },
      w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "");
  // "json:" appears twice because the first belongs to the log prefix and the second to the
  // error's own text.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"write json: json: unsupported value"});
}

TEST(JSONReply, WriteFailureIsLogged) {
  LogCapture log;
  FakeResponseWriter w;
  // Makes the writer fail as if the client had gone away. The status is already recorded by then
  // and stays 200, and the error has nowhere to go but the log.
  w.failWrites = Error::make("write tcp 127.0.0.1:8080->127.0.0.1:40000: write: broken pipe");
  FakeRequest r;
  run([](ResponseWriter& w, Request&) { return writeJSON(w, 200, "status", "ok"); }, w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"write json: write tcp 127.0.0.1:8080->127.0.0.1:40000: write: broken pipe"});
}

TEST(ErrorReply, LogsThenAnswersWithLabelAndText) {
  struct C {
    int status;
    std::string op;
    Error err;
    api::errc otherwise;  // the kind of an error without a code
    ErrorMembers members;
    std::string body;
  };
  // An error's own code wins over the fallback: notFound with the fallback badRequest gives 404,
  // and a plain error takes the fallback, as storeUnavailable gives 502. The text is the
  // operation, a colon and the error's text, so an empty error still leaves "download file: ".
  const C cases[] = {
      // The file routes: the one member "error".
      {502, "list files", Error::wrap("operation error S3: ListObjectsV2, boom", Error::make("boom")),
       api::errc::storeUnavailable, kFileRoute, R"({"error":"list files: operation error S3: ListObjectsV2, boom"})"},
      {400, "upload file", Error::make("missing \"file\" <part>"), api::errc::badRequest, kFileRoute,
       R"({"error":"upload file: missing \"file\" \u003cpart\u003e"})"},
      {404, "download file", Error::make("", api::errc::notFound), api::errc::badRequest, kFileRoute,
       R"({"error":"download file: "})"},
      // Every other route: the same text and the kind's code, the error's own code first.
      {413, "read moves", Error::make("more than 2 items", api::errc::tooLarge), api::errc::badRequest,
       ErrorMembers::withCode, R"({"error":"read moves: more than 2 items","code":"too_large"})"},
      {502, "browse folder", Error::make("x <y>"), api::errc::storeUnavailable, ErrorMembers::withCode,
       R"({"error":"browse folder: x \u003cy\u003e","code":"store_unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    LogCapture log;
    FakeResponseWriter w;
    FakeRequest r;
    run([&](ResponseWriter& w, Request&) { return writeAPIError(w, c.op, c.err, c.otherwise, c.members); }, w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, c.body + "\n");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"error " + c.op + ": " + c.err.text()});
  }
}
