/*
 * Implements the credential sources that ask a service, a file or an external command, together
 * with the helpers they share. A typical retrieve gathers its settings and token, validates the
 * endpoint with parseHTTPURL, sends one or more requests through fetch and hands the body to a
 * JSON or XML parser that yields Credentials. The source label is set last, on success only. Two
 * HTTP clients serve the providers: one for public services and one for endpoints on the host or
 * its local link. Failures travel as Error values, and a cancelled caller is reported ahead of a
 * time-out of the request or command itself.
 */
#include "storage/creds_providers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "http/url.hpp"
#include "storage/awaitable.hpp"
#include "storage/awsconfig.hpp"
#include "storage/sigv4.hpp"
#include "storage/timestamp.hpp"
#include "text/text.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn, so the command
// inherits the whole environment of this process.
extern char** environ;

namespace bucketdesk::storage {

namespace net = boost::asio;
namespace json = boost::json;
using R = Result<Credentials>;

namespace {

// One MiB, 1048576 bytes, handed to readAll as the bound for a reply body.
constexpr size_t kReplyLimit = 1 << 20;
// Output of exactly 65536 bytes is accepted; one byte more is an error.
constexpr size_t kProcessOutputLimit = 64 * 1024;

// What is left of a response once its body has been read in full. The status is not judged in
// fetch: a 404 is a successful fetch, and the callers decide what it means.
struct Reply {
  int status = 0;
  std::string body;
};

// One bounded request: its own time-out on top of the caller's context.
net::awaitable<Result<Reply>> fetch(http::Client& client, const Context& parent, std::chrono::milliseconds timeout,
                                    std::string method, const ParsedURL& u, std::string target,
                                    std::vector<std::pair<std::string, std::string>> headers, std::string body = {}) {
  // The child context ends with the parent or after the time-out, whichever comes first, and
  // covers both the sending and the reading of the body.
  auto ex = co_await net::this_coro::executor;
  Context ctx = Context::child(parent, ex, timeout);
  http::OutgoingRequest req;
  req.method = std::move(method);
  req.scheme = u.scheme;
  req.host = u.host;
  req.port = u.port;
  req.target = std::move(target);
  // The host header is written here from the parsed URL, so callers must not pass one of their
  // own.
  req.headers.emplace_back("host", u.hostHeader);
  for (auto& h : headers) req.headers.push_back(std::move(h));
  req.bodyLength = static_cast<int64_t>(body.size());
  // Without a body the callback stays unset and bodyLength is 0.
  if (!body.empty()) {
    const std::string* b = &body;
    // Returns a view into body instead of filling scratch. The string lives in this coroutine's
    // frame, which outlasts the send awaited below. With 10 bytes, offset 8 and a scratch of 4,
    // the result is min(4, 2) = 2 bytes. The offset must not exceed the body size, or the unsigned
    // subtraction would wrap.
    req.body = [b](int64_t off, std::span<char> scratch) -> Result<std::span<const char>> {
      size_t o = static_cast<size_t>(off);
      return {std::span<const char>(b->data() + o, std::min(scratch.size(), b->size() - o)), Error()};
    };
  }
  // Uses req.method because the method parameter has been moved from by now.
  auto timedOut = [&] {
    return Error::make(fmt::format("{} {}://{}{}: no answer within {} ms", req.method, u.scheme, u.hostHeader,
                                   u.path, timeout.count()),
                       ErrorKind::deadlineExceeded);
  };
  auto r = co_await client.send(ctx, req);
  if (!r.ok()) {
    // The order matters: when the parent is done the child is done too, so testing the child first
    // would report a cancelled caller as a time-out.
    if (parent.done()) co_return Result<Reply>{{}, parent.err()};
    if (ctx.done()) co_return Result<Reply>{{}, timedOut()};
    co_return Result<Reply>{{}, r.err};
  }
  Reply out;
  out.status = r.value->status;
  auto b = co_await r.value->readAll(kReplyLimit);
  // The body can still fail after the headers have arrived, so the same three causes are told
  // apart again.
  if (!b.ok()) {
    if (parent.done()) co_return Result<Reply>{{}, parent.err()};
    if (ctx.done()) co_return Result<Reply>{{}, timedOut()};
    co_return Result<Reply>{{}, Error::make(fmt::format("read reply: {}", b.err.text()))};
  }
  out.body = std::move(b.value);
  co_return Result<Reply>{std::move(out), Error()};
}

Result<std::string> readSmallFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  // The message carries the purpose and the path but nothing of the content, which may be a
  // secret.
  if (!in) return {{}, Error::make(fmt::format("read {} {}: {}", what, path, std::strerror(errno)))};
  std::ostringstream ss;
  // An empty file is no error here: the insertion copies nothing and the result is an empty
  // string. Callers that need content must test for it.
  ss << in.rdbuf();
  return {ss.str(), Error()};
}

// Builds an application/x-www-form-urlencoded body. Encoding both sides keeps a "=" or "&" in a
// value from being read as structure: the value "a&b" becomes "a%26b". An empty list gives an
// empty string.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += sigv4::uriEncode(k, true) + "=" + sigv4::uriEncode(v, true);
  }
  return out;
}

std::string generatedSessionName() {
  // Shared by all calls in the process; together with the nanosecond clock it keeps generated
  // names apart even when two calls read the same time.
  static std::atomic<uint64_t> n{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("bucketdesk-{}-{}", ns.count(), n.fetch_add(1));
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The key id and the session token go into request headers (Authorization,
// x-amz-security-token): a line break in either would split the request.
Error checkHeaderSafe(const Credentials& c, std::string_view what) {
  // The messages name the offending field but do not repeat its value. An empty session token
  // passes, since long-term keys have none.
  if (hasLineBreak(c.sessionToken)) return Error::make(fmt::format("{}: session token holds a line break", what));
  if (hasLineBreak(c.accessKeyId)) return Error::make(fmt::format("{}: access key id holds a line break", what));
  return Error();
}

// The credentials of an STS reply (AssumeRole or AssumeRoleWithWebIdentity).
R parseSTSReply(const Reply& rep, std::string_view action, std::string_view roleArn, std::string_view source) {
  pugi::xml_document doc;
  // The result is kept instead of returned at once, because a failed reply without valid XML
  // should still be reported with its HTTP status.
  bool parsed = doc.load_buffer(rep.body.data(), rep.body.size());
  if (rep.status != 200) {
    std::string code, msg;
    if (parsed) {
      // If there is no Error element the node is null and both child values are empty; the message
      // then falls back to UnknownError.
      auto err = doc.select_node("//Error");
      code = err.node().child_value("Code");
      msg = err.node().child_value("Message");
    }
    return {{}, Error::make(fmt::format("{} {}: StatusCode: {}, api error {}: {}", action, roleArn, rep.status,
                                        code.empty() ? "UnknownError" : code, msg.empty() ? "UnknownError" : msg))};
  }
  // A document that did not parse gives a null node, so it ends in the same "holds no credentials"
  // error as a reply without the element.
  auto node = parsed ? doc.select_node("//Credentials").node() : pugi::xml_node();
  Credentials c;
  c.accessKeyId = node.child_value("AccessKeyId");
  c.secretAccessKey = node.child_value("SecretAccessKey");
  c.sessionToken = node.child_value("SessionToken");
  if (c.accessKeyId.empty() || c.secretAccessKey.empty())
    return {{}, Error::make(fmt::format("{} {}: reply holds no credentials", action, roleArn))};
  if (Error e = checkHeaderSafe(c, fmt::format("{} {}", action, roleArn))) return {{}, e};
  std::string exp = node.child_value("Expiration");
  // Absent and unreadable differ: without the element expires stays unset, while a value that
  // cannot be parsed fails the call instead of hiding a limit.
  if (!exp.empty()) {
    c.expires = parseExpiration(exp);
    if (!c.expires) return {{}, Error::make(fmt::format("{} {}: invalid Expiration {}", action, roleArn, exp))};
  }
  c.source = std::string(source);
  return {std::move(c), Error()};
}

// A missing key and a value of another type both give an empty string, so callers need a single
// test. A number under "AccessKeyId", for example, is treated as absent.
std::string jsonString(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

}  // namespace

// The two clients differ in two points. Only web gets the proxy, since loopback and link-local
// endpoints belong to this host and a proxy elsewhere would not reach them. Only local gets the
// one-second connect limit, so that a machine without such an endpoint moves on quickly. The
// time-outs in CredsHTTP keep their defaults.
CredsHTTP makeCredsHTTP(const std::string& caBundle, std::shared_ptr<const http::ProxySettings> proxy) {
  CredsHTTP h;
  http::ClientOptions web;
  web.caBundle = caBundle;
  web.proxy = std::move(proxy);
  web.maxIdlePerHost = 2;
  h.web = std::make_shared<http::Client>(web);
  http::ClientOptions local;
  local.caBundle = caBundle;
  local.connectTimeout = std::chrono::seconds(1);
  local.maxIdlePerHost = 2;
  h.local = std::make_shared<http::Client>(local);
  return h;
}

// Accepts absolute http and https URLs and fills in what a request needs. On port 8443 with path
// "/a?b=1", hostHeader ends in ":8443" and path keeps the query; callers that append to the path
// must cut the query off first. An empty path becomes "/".
Result<ParsedURL> parseHTTPURL(std::string_view raw) {
  // A URL may carry a password: errors show it only when it has no "@".
  std::string s = raw.find('@') == std::string_view::npos ? std::string(raw) : std::string("(URL with credentials)");
  auto r = http::parseURL(raw);
  if (!r.ok()) return {{}, Error::make(fmt::format("invalid URL {}: {}", s, r.err.text()))};
  const http::URL& u = r.value;
  ParsedURL p;
  p.scheme = u.scheme;
  if (p.scheme != "http" && p.scheme != "https")
    return {{}, Error::make(fmt::format("invalid URL {}: scheme must be http or https", s))};
  if (u.hasUserInfo) return {{}, Error::make(fmt::format("invalid URL {}: user information is not allowed", s))};
  if (u.pathWithoutSlash) return {{}, Error::make(fmt::format("invalid URL {}: invalid host", s))};
  p.host = u.host;
  if (p.host.empty()) return {{}, Error::make(fmt::format("invalid URL {}: no host", s))};
  if (u.hasPort) {
    // A colon with nothing after it and port 0 are both refused; without a colon the scheme
    // decides the port.
    if (u.port.empty() || u.portNumber == 0)
      return {{}, Error::make(fmt::format("invalid URL {}: invalid port", s))};
    p.port = u.portNumber;
  } else {
    p.port = p.scheme == "https" ? 443 : 80;
  }
  p.path = u.path;
  if (p.path.empty()) p.path = "/";
  // An IPv6 host needs brackets in the header, or its colons could not be told from the one before
  // the port. p.host stays without them.
  std::string h = u.hostKind == http::HostKind::ipv6 ? "[" + p.host + "]" : p.host;
  // The default port is left out of the header: 443 disappears with https, but 443 with http is
  // written out. The signed host header uses this same string.
  bool defaultPort = (p.scheme == "https" && p.port == 443) || (p.scheme == "http" && p.port == 80);
  p.hostHeader = defaultPort ? h : fmt::format("{}:{}", h, p.port);
  if (u.hasQuery) p.path += "?" + u.query;
  return {std::move(p), Error()};
}

// Converts a timestamp to UTC on the system clock, or gives nothing when the text does not parse
// or the time does not fit. The offset is subtracted: 12:00:00 with an offset of 7200 seconds is
// 10:00:00 UTC.
std::optional<std::chrono::system_clock::time_point> parseExpiration(std::string_view s) {
  auto t = parseTimestamp(s);
  if (!t) return std::nullopt;
  using namespace std::chrono;
  sys_days d = year_month_day{year{t->year}, month{t->month}, day{t->day}};
  // Whole seconds first: the clock counts nanoseconds in 64 bits (years 1678 to
  // 2261), and a time outside that range is no expiration the clock can hold.
  sys_seconds secs = d + hours(t->hour) + minutes(t->minute) + seconds(t->second) - seconds(t->offsetSeconds);
  // The spare second leaves room for the fraction added at the end. A 64-bit nanosecond count
  // stops at 9223372036.854775807 seconds, so 9223372036 plus .9 would overflow, while the limit
  // used here, 9223372035 plus .999999999, still fits.
  constexpr auto kMax = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  constexpr auto kMin = duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
  if (secs.time_since_epoch() > kMax || secs.time_since_epoch() < kMin) return std::nullopt;
  return time_point_cast<system_clock::duration>(secs) + duration_cast<system_clock::duration>(nanoseconds(t->nanos));
}

// Shared by the container, instance metadata and external command sources; `what` is the prefix
// that tells them apart in errors. The caller sets the source label.
Result<Credentials> credentialsFromJSON(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {{}, Error::make(fmt::format("{}: reply is not a JSON object", what))};
  const auto& o = v.as_object();
  Credentials c;
  c.accessKeyId = jsonString(o, "AccessKeyId");
  c.secretAccessKey = jsonString(o, "SecretAccessKey");
  c.sessionToken = jsonString(o, "Token");
  // The HTTP endpoints call the field Token and credential_process calls it SessionToken. If both
  // are absent the token stays empty, which is accepted.
  if (c.sessionToken.empty()) c.sessionToken = jsonString(o, "SessionToken");
  if (c.accessKeyId.empty() || c.secretAccessKey.empty())
    return {{}, Error::make(fmt::format("{}: reply lacks AccessKeyId or SecretAccessKey", what))};
  if (Error e = checkHeaderSafe(c, what)) return {{}, e};
  std::string exp = jsonString(o, "Expiration");
  // Credentials without an Expiration are passed on with expires unset; a malformed one is an
  // error.
  if (!exp.empty()) {
    c.expires = parseExpiration(exp);
    if (!c.expires) return {{}, Error::make(fmt::format("{}: invalid Expiration {}", what, exp))};
  }
  return {std::move(c), Error()};
}

net::awaitable<R> FailingProvider::retrieve(const Context&) { co_return R{{}, err_}; }

// ---- web identity ----------------------------------------------------------

net::awaitable<R> WebIdentityProvider::retrieve(const Context& ctx) {
  // Read again on each call, because the platform that issues such tokens replaces the file as
  // they expire.
  auto tok = readSmallFile(s_.tokenFile, "web identity token file");
  if (!tok.ok()) co_return R{{}, tok.err};
  std::string token(text::trimSpace(tok.value));
  if (token.empty()) co_return R{{}, Error::make(fmt::format("web identity token file {} is empty", s_.tokenFile))};
  auto u = parseHTTPURL(s_.stsEndpoint);
  if (!u.ok()) co_return R{{}, u.err};
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("Action", "AssumeRoleWithWebIdentity");
  form.emplace_back("RoleArn", s_.roleArn);
  // STS requires a session name, so one is generated when the settings leave it empty.
  form.emplace_back("RoleSessionName", s_.sessionName.empty() ? generatedSessionName() : s_.sessionName);
  form.emplace_back("Version", "2011-06-15");
  form.emplace_back("WebIdentityToken", token);
  // When unset, the parameter is omitted and STS applies its own default duration.
  if (s_.durationSeconds) form.emplace_back("DurationSeconds", std::to_string(*s_.durationSeconds));
  // The call is not signed: the token is the proof.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  headers.emplace_back("accept", "application/xml");
  // The form goes in the body, so the token does not appear in the URL or in the time-out message,
  // which prints the path.
  auto rep = co_await fetch(*http_.web, ctx, http_.webTimeout, "POST", u.value, u.value.path, std::move(headers),
                            formEncode(form));
  if (!rep.ok()) co_return R{{}, Error::wrap(fmt::format("AssumeRoleWithWebIdentity {}: {}", s_.roleArn, rep.err.text()), rep.err)};
  co_return parseSTSReply(rep.value, "AssumeRoleWithWebIdentity", s_.roleArn, "WebIdentityCredentials");
}

// ---- assume role -----------------------------------------------------------

net::awaitable<R> AssumeRoleProvider::retrieve(const Context& ctx) {
  // The source provider runs first and under the same context, so a cancelled caller stops this
  // step too.
  auto src = co_await source_->retrieve(ctx);
  if (!src.ok())
    co_return R{{}, Error::wrap(fmt::format("source credentials for {}: {}", s_.roleArn, src.err.text()), src.err)};
  // The source's keys sign the STS call, which does not pass the cache's check.
  if (Error e = checkCredentials(src.value))
    co_return R{{}, Error::wrap(fmt::format("source credentials for {}: {}", s_.roleArn, e.text()), e)};
  auto u = parseHTTPURL(s_.stsEndpoint);
  if (!u.ok()) co_return R{{}, u.err};
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("Action", "AssumeRole");
  form.emplace_back("RoleArn", s_.roleArn);
  form.emplace_back("RoleSessionName", s_.sessionName.empty() ? generatedSessionName() : s_.sessionName);
  form.emplace_back("Version", "2011-06-15");
  if (s_.durationSeconds) form.emplace_back("DurationSeconds", std::to_string(*s_.durationSeconds));
  // An empty external id is left out, since an empty parameter would not mean the same to STS as a
  // missing one.
  if (!s_.externalId.empty()) form.emplace_back("ExternalId", s_.externalId);
  // Kept in a variable because the hash and the request must use identical bytes.
  std::string body = formEncode(form);

  sigv4::Request sr;
  sr.method = "POST";
  // Cuts off a query: "/x?a=1" gives "/x". When there is no "?", find returns npos and substr
  // keeps the whole path. The result is both signed and sent.
  std::string path = u.value.path.substr(0, u.value.path.find('?'));
  sr.canonicalURI = path;
  sr.headers.emplace_back("host", u.value.hostHeader);
  sr.headers.emplace_back("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  sr.payloadHash = sigv4::hexSHA256(body);
  // Signs for the service name "sts". The current time goes into the signature, so a badly set
  // clock makes STS refuse the call.
  sigv4::sign(sr, src.value, s_.region.empty() ? "us-east-1" : s_.region, "sts", std::chrono::system_clock::now());
  std::vector<std::pair<std::string, std::string>> headers;
  // fetch adds the host header itself from the same hostHeader that was signed; copying it here
  // would send it twice.
  for (auto& h : sr.headers)
    if (h.first != "host") headers.push_back(h);
  auto rep = co_await fetch(*http_.web, ctx, http_.webTimeout, "POST", u.value, path, std::move(headers), body);
  if (!rep.ok()) co_return R{{}, Error::wrap(fmt::format("AssumeRole {}: {}", s_.roleArn, rep.err.text()), rep.err)};
  co_return parseSTSReply(rep.value, "AssumeRole", s_.roleArn, "AssumeRoleProvider");
}

// ---- single sign-on --------------------------------------------------------

std::string ssoCacheFileName(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha1(), nullptr);
  std::string out;
  // Two digits per byte, zero-filled: the byte 10 becomes "0a". Without the fill the name would be
  // shorter than 40 digits and match no file.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out + ".json";
}

net::awaitable<R> SSOProvider::retrieve(const Context& ctx) {
  auto f = readSmallFile(s_.cacheFile, "SSO token cache");
  // The read error is kept in the text and followed by the usual remedy, as the file appears only
  // after a login.
  if (!f.ok())
    co_return R{{}, Error::make(fmt::format("{}; run the SSO login for this profile first", f.err.text()))};
  boost::system::error_code ec;
  json::value v = json::parse(f.value, ec);
  if (ec || !v.is_object())
    co_return R{{}, Error::make(fmt::format("SSO token cache {} is not a JSON object", s_.cacheFile))};
  std::string token = jsonString(v.as_object(), "accessToken");
  std::string expiresAt = jsonString(v.as_object(), "expiresAt");
  if (token.empty()) co_return R{{}, Error::make(fmt::format("SSO token cache {} holds no accessToken", s_.cacheFile))};
  // The token is sent as a header value below.
  if (hasLineBreak(token)) co_return R{{}, Error::make(fmt::format("SSO token cache {}: invalid accessToken", s_.cacheFile))};
  auto exp = parseExpiration(expiresAt);
  if (!exp) co_return R{{}, Error::make(fmt::format("SSO token cache {}: invalid expiresAt", s_.cacheFile))};
  // Checked locally to give a clear message; the portal would otherwise answer with a bare
  // refusal.
  if (*exp <= std::chrono::system_clock::now())
    co_return R{{}, Error::make(fmt::format("the SSO session of {} has expired; run the SSO login again", s_.cacheFile))};

  auto u = parseHTTPURL(s_.portalEndpoint);
  if (!u.ok()) co_return R{{}, u.err};
  // The target brings its own query, so one in the configured endpoint is dropped. "/sso/?a=1"
  // becomes "/sso/" here and "/sso" after the next line.
  std::string base = u.value.path.substr(0, u.value.path.find('?'));
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string target = fmt::format("{}/federation/credentials?account_id={}&role_name={}", base,
                                   sigv4::uriEncode(s_.accountId, true), sigv4::uriEncode(s_.roleName, true));
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("x-amz-sso_bearer_token", token);
  headers.emplace_back("accept", "application/json");
  auto rep = co_await fetch(*http_.web, ctx, http_.webTimeout, "GET", u.value, target, std::move(headers));
  std::string what = fmt::format("GetRoleCredentials {}/{}", s_.accountId, s_.roleName);
  if (!rep.ok()) co_return R{{}, Error::wrap(fmt::format("{}: {}", what, rep.err.text()), rep.err)};
  if (rep.value.status != 200) {
    // The error document names a type and a message; neither holds a secret.
    std::string detail;
    json::value e = json::parse(rep.value.body, ec);
    // The message is optional detail; the status is reported in either case.
    if (!ec && e.is_object()) detail = jsonString(e.as_object(), "message");
    co_return R{{}, Error::make(fmt::format("{}: StatusCode: {}{}{}", what, rep.value.status,
                                            detail.empty() ? "" : ", ", detail))};
  }
  json::value r = json::parse(rep.value.body, ec);
  const json::object* rc = nullptr;
  // Each condition guards the next: the body must parse, be an object and hold an object under
  // that name before its address is taken. The pointer is valid only as long as r is.
  if (!ec && r.is_object())
    if (auto it = r.as_object().find("roleCredentials"); it != r.as_object().end() && it->value().is_object())
      rc = &it->value().as_object();
  if (!rc) co_return R{{}, Error::make(fmt::format("{}: reply holds no roleCredentials", what))};
  Credentials c;
  c.accessKeyId = jsonString(*rc, "accessKeyId");
  c.secretAccessKey = jsonString(*rc, "secretAccessKey");
  c.sessionToken = jsonString(*rc, "sessionToken");
  if (c.accessKeyId.empty() || c.secretAccessKey.empty())
    co_return R{{}, Error::make(fmt::format("{}: reply lacks accessKeyId or secretAccessKey", what))};
  if (Error e = checkHeaderSafe(c, what)) co_return R{{}, e};
  if (auto it = rc->find("expiration"); it != rc->end() && it->value().is_number()) {
    // Milliseconds since the epoch, unlike the text timestamps of the other sources. A number that
    // does not convert exactly to int64_t, such as 1.5, leaves expires unset.
    auto ms = it->value().to_number<int64_t>(ec);
    if (!ec) c.expires = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  c.source = "SSOProvider";
  co_return R{std::move(c), Error()};
}

// ---- credential_process ----------------------------------------------------

net::awaitable<R> ProcessProvider::retrieve(const Context& ctx) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of other programs this process may start at the same time;
  // a stray write end would delay end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    co_return R{{}, Error::make(fmt::format("credential_process: pipe: {}", std::strerror(errno)))};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Must precede the closing of descriptors from 3 upwards, which would take the pipe away before
  // it became standard output. Standard error is left as inherited.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no socket of ours leaks into the child
  std::vector<char*> argv;
  std::string sh = "/bin/sh", dashC = "-c";
  argv.push_back(sh.data());
  argv.push_back(dashC.data());
  // The command is one argument to the shell, which does the splitting, quoting and expansion.
  argv.push_back(command_.data());
  argv.push_back(nullptr);
  // A process group of its own, so that a time-out ends whatever the command started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child the leader of a new group whose id is its pid; the kill below depends on
  // this.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The reader's end has no descriptor object to own it yet, so this path has to close it by hand.
  if (rc != 0) {
    ::close(fds[0]);
    co_return R{{}, Error::make(fmt::format("credential_process: start /bin/sh: {}", std::strerror(rc)))};
  }

  auto ex = co_await net::this_coro::executor;
  Context tctx = Context::child(ctx, ex, timeout_);
  // From here on the stream descriptor owns the read end and closes it.
  net::posix::stream_descriptor out(ex, fds[0]);
  std::string output;
  bool tooLong = false;
  {
    // Without this a command that prints nothing would keep the read pending beyond the time-out.
    // Cancelling completes the read with an error, and the loop ends.
    auto reg = tctx.onDone([&out] {
      boost::system::error_code ec;
      out.cancel(ec);
    });
    std::vector<char> buf(4096);
    while (!tctx.done()) {
      // as_tuple delivers errors as a value, so end of file arrives in ec instead of as an
      // exception.
      auto [ec, n] = co_await out.async_read_some(net::buffer(buf.data(), buf.size()), net::as_tuple(net::use_awaitable));
      output.append(buf.data(), n);
      // Tested after the append, so at most one 4096-byte buffer is held beyond the limit.
      if (output.size() > kProcessOutputLimit) {
        tooLong = true;
        break;
      }
      if (ec) break;
    }
  }
  out.close();
  // Wait for the exit, bounded by the same time-out; then it is killed.
  int status = 0;
  bool exited = false;
  while (!exited) {
    // WNOHANG keeps the poll from blocking the executor's thread; other coroutines run during the
    // 5 ms sleeps.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      exited = true;
      break;
    }
    // Too much output ends the waiting at once instead of using up the rest of the time.
    if (tctx.done() || tooLong) break;
    (void)co_await tctx.sleep(std::chrono::milliseconds(5));
  }
  // Reached after a time-out, a cancelled caller or excess output. The signal goes to the whole
  // group, and the wait that follows collects the child's status so that no zombie stays behind.
  if (!exited) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (ctx.done()) co_return R{{}, ctx.err()};
    if (tooLong) co_return R{{}, Error::make(fmt::format("credential_process: output longer than {} bytes", kProcessOutputLimit))};
    co_return R{{}, Error::make(fmt::format("credential_process: no result within {} ms; the command was killed",
                                            timeout_.count()))};
  }
  // The command had already ended by itself, yet its output was cut short and must not be parsed.
  if (tooLong) co_return R{{}, Error::make(fmt::format("credential_process: output longer than {} bytes", kProcessOutputLimit))};
  // Output is ignored unless the command ended normally with status 0, even if it printed valid
  // credentials first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    co_return R{{}, Error::make(WIFEXITED(status)
                                    ? fmt::format("credential_process: command exited with status {}", WEXITSTATUS(status))
                                    : fmt::format("credential_process: command ended by signal {}", WTERMSIG(status)))};
  boost::system::error_code ec;
  json::value v = json::parse(output, ec);
  if (ec || !v.is_object()) co_return R{{}, Error::make("credential_process: output is not a JSON object")};
  auto ver = v.as_object().find("Version");
  // An integer 1 is required; a missing member, the string "1" or 1.0 fails.
  if (ver == v.as_object().end() || !ver->value().is_int64() || ver->value().as_int64() != 1)
    co_return R{{}, Error::make("credential_process: output must have Version 1")};
  auto c = credentialsFromJSON(output, "credential_process");
  if (c.ok()) c.value.source = "ProcessProvider";
  co_return c;
}

// ---- container -------------------------------------------------------------

Error ContainerProvider::checkFullURI(const ParsedURL& u) {
  if (u.scheme == "https") return Error();
  boost::system::error_code ec;
  auto a = net::ip::make_address(u.host, ec);
  bool ok = false;
  if (!ec) {
    if (a.is_loopback()) ok = true;
    if (a.is_v4() && (a.to_string() == "169.254.170.2" || a.to_string() == "169.254.170.23")) ok = true;
    if (a.is_v6() && a == net::ip::make_address("fd00:ec2::23")) ok = true;
    // Placed after the other tests to overrule them: a mapped address is refused in any case, so a
    // listed address must be written in its plain form.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) ok = false;
  } else if (text::iequalsASCII(u.host, "localhost")) {
    ok = true;
  }
  if (ok) return Error();
  return Error::make(fmt::format(
      "AWS_CONTAINER_CREDENTIALS_FULL_URI: host {} is not allowed over plain http (loopback, 169.254.170.2, "
      "169.254.170.23 or fd00:ec2::23 only; use https otherwise)",
      u.host));
}

net::awaitable<R> ContainerProvider::retrieve(const Context& ctx) {
  std::string url;
  // The relative form takes precedence and can only set the path on the fixed host.
  if (!s_.relativeURI.empty())
    url = "http://169.254.170.2" + (s_.relativeURI.front() == '/' ? s_.relativeURI : "/" + s_.relativeURI);
  else if (!s_.fullURI.empty())
    url = s_.fullURI;
  else
    co_return R{{}, Error::make("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and AWS_CONTAINER_CREDENTIALS_FULL_URI not set")};
  auto u = parseHTTPURL(url);
  if (!u.ok()) co_return R{{}, u.err};
  // Applies to the full URI alone, since the relative form cannot choose its host.
  if (s_.relativeURI.empty())
    if (Error e = checkFullURI(u.value)) co_return R{{}, e};

  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("accept", "application/json");
  std::string token = s_.authToken;
  if (!s_.authTokenFile.empty()) {
    auto t = readSmallFile(s_.authTokenFile, "container authorization token file");
    if (!t.ok()) co_return R{{}, t.err};
    // The file replaces the configured token, and surrounding white space such as a final newline
    // is removed. An empty result sends no authorization header.
    token = std::string(text::trimSpace(t.value));
  }
  if (hasLineBreak(token)) co_return R{{}, Error::make("container authorization token holds a line break")};
  if (!token.empty()) headers.emplace_back("authorization", token);

  bool https = u.value.scheme == "https";
  // The scheme selects client and time-out together: https may lead to a remote host and gets the
  // web settings with the proxy, plain http stays local and bypasses it.
  http::Client& client = https ? *http_.web : *http_.local;
  auto rep = co_await fetch(client, ctx, https ? http_.webTimeout : http_.localTimeout, "GET", u.value, u.value.path,
                            std::move(headers));
  if (!rep.ok()) co_return R{{}, Error::wrap(fmt::format("container credentials: {}", rep.err.text()), rep.err)};
  if (rep.value.status != 200)
    co_return R{{}, Error::make(fmt::format("container credentials: {} answered StatusCode: {}", u.value.hostHeader,
                                            rep.value.status))};
  auto c = credentialsFromJSON(rep.value.body, "container credentials");
  if (c.ok()) c.value.source = "ContainerCredentials";
  co_return c;
}

// ---- instance metadata -----------------------------------------------------

net::awaitable<R> IMDSProvider::retrieve(const Context& ctx) {
  // Returned as an error, so a chain that reports its sources can show why this one gave nothing.
  if (s_.disabled) co_return R{{}, Error::make("disabled by AWS_EC2_METADATA_DISABLED")};
  auto u = parseHTTPURL(s_.endpoint);
  if (!u.ok()) co_return R{{}, u.err};
  // Reduces the endpoint to a prefix for the fixed paths: "/" ends up empty, which yields
  // "/latest/api/token" without a double slash.
  std::string base = u.value.path.substr(0, u.value.path.find('?'));
  if (!base.empty() && base.back() == '/') base.pop_back();
  http::Client& client = u.value.scheme == "https" ? *http_.web : *http_.local;
  // The lambda and fetch hold references to client, ctx and u. These stay valid because retrieve
  // awaits each call before it goes on.
  auto call = [&](std::string method, std::string path, std::vector<std::pair<std::string, std::string>> h) {
    return fetch(client, ctx, http_.localTimeout, std::move(method), u.value, base + path, std::move(h));
  };

  std::vector<std::pair<std::string, std::string>> auth, ttl;
  // Asks for a token lifetime of 21600 seconds, that is 6 hours. A new token is requested on each
  // retrieve.
  ttl.emplace_back("x-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto tok = co_await call("PUT", "/latest/api/token", ttl);
  if (!tok.ok()) co_return R{{}, Error::wrap(fmt::format("instance metadata: {}", tok.err.text()), tok.err)};
  int st = tok.value.status;
  // Only a 200 yields a token. The three statuses excepted below leave auth empty, and the lookups
  // then go out without the header.
  if (st == 200) {
    std::string t(text::trimSpace(tok.value.body));
    if (t.empty() || hasLineBreak(t)) co_return R{{}, Error::make("instance metadata: invalid session token")};
    auth.emplace_back("x-aws-ec2-metadata-token", t);
  } else if (st != 403 && st != 404 && st != 405) {
    // Anything else (a 400 from a hop limit, a 5xx) is not a "v1 only" service.
    co_return R{{}, Error::make(fmt::format("instance metadata: token request answered StatusCode: {}", st))};
  }

  auto role = co_await call("GET", "/latest/meta-data/iam/security-credentials/", auth);
  if (!role.ok()) co_return R{{}, Error::wrap(fmt::format("instance metadata: {}", role.err.text()), role.err)};
  if (role.value.status != 200)
    co_return R{{}, Error::make(fmt::format("instance metadata: role lookup answered StatusCode: {}{}", role.value.status,
                                            role.value.status == 404 ? " (no instance profile attached)" : ""))};
  std::string name(text::trimSpace(role.value.body));
  // Takes the first line; with a single name find returns npos and the whole text is kept. The
  // second trim removes what is left around the name.
  name = name.substr(0, name.find('\n'));
  name = std::string(text::trimSpace(name));
  // The name is inserted into a path, so separators and ".." are refused before it is encoded.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    co_return R{{}, Error::make("instance metadata: no usable role name")};

  auto cr = co_await call("GET", "/latest/meta-data/iam/security-credentials/" + sigv4::uriEncode(name, true), auth);
  if (!cr.ok()) co_return R{{}, Error::wrap(fmt::format("instance metadata: {}", cr.err.text()), cr.err)};
  if (cr.value.status != 200)
    co_return R{{}, Error::make(fmt::format("instance metadata: credentials of role {} answered StatusCode: {}", name,
                                            cr.value.status))};
  boost::system::error_code ec;
  json::value v = json::parse(cr.value.body, ec);
  // Looks only for a failure the service reports inside a 200 reply. A missing Code is accepted,
  // and malformed JSON is left to credentialsFromJSON, which rejects it.
  if (!ec && v.is_object()) {
    std::string code = jsonString(v.as_object(), "Code");
    if (!code.empty() && code != "Success")
      co_return R{{}, Error::make(fmt::format("instance metadata: credentials of role {}: Code {}", name, code))};
  }
  auto c = credentialsFromJSON(cr.value.body, "instance metadata");
  if (c.ok()) c.value.source = "EC2RoleProvider";
  co_return c;
}

}  // namespace bucketdesk::storage
