#include "storage/creds/fetch.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "http/url.hpp"
#include "storage/local_file.hpp"
#include "storage/timestamp.hpp"

namespace bucketdesk::storage {

namespace net = boost::asio;
namespace json = boost::json;

namespace {

constexpr size_t kReplyLimit = 1 << 20;

}  // namespace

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

Result<http::RequestURL> parseHTTPURL(std::string_view raw) {
  // A URL may carry a password: errors show it only when it has no "@".
  std::string s = raw.find('@') == std::string_view::npos ? std::string(raw) : std::string("(URL with credentials)");
  auto r = http::parseRequestURL(raw);
  if (!r.ok()) return {{}, Error::make(fmt::format("invalid URL {}: {}", s, r.err.text()))};
  http::RequestURL& u = r.value;
  if (u.scheme != "http" && u.scheme != "https")
    return {{}, Error::make(fmt::format("invalid URL {}: scheme must be http or https", s))};
  if (u.hasUserInfo) return {{}, Error::make(fmt::format("invalid URL {}: user information is not allowed", s))};
  if (u.pathWithoutSlash) return {{}, Error::make(fmt::format("invalid URL {}: invalid host", s))};
  if (u.host.empty()) return {{}, Error::make(fmt::format("invalid URL {}: no host", s))};
  if (u.emptyPort() || !u.portValid) return {{}, Error::make(fmt::format("invalid URL {}: invalid port", s))};
  return r;
}

awaitable<Result<CredsReply>> fetch(http::Client& client, const Context& parent, std::chrono::milliseconds timeout,
                                    std::string method, const http::RequestURL& u, std::string target, HeaderList headers,
                                    std::string body) {
  using R = Result<CredsReply>;
  auto ex = co_await net::this_coro::executor;
  Context ctx = Context::child(parent, ex, timeout);
  http::OutgoingRequest req;
  req.method = std::move(method);
  req.scheme = u.scheme;
  req.host = u.host;
  req.port = u.port;
  req.target = std::move(target);
  req.headers.emplace_back("host", u.hostHeader());
  for (auto& h : headers) req.headers.push_back(std::move(h));
  req.bodyLength = static_cast<int64_t>(body.size());
  if (!body.empty()) req.body = http::stringBody(body);
  auto timedOut = [&] {
    return Error::make(fmt::format("{} {}://{}{}: no answer within {} ms", req.method, u.scheme, u.hostHeader(),
                                   u.target(), timeout.count()),
                       bucketdesk::errc::deadlineExceeded);
  };
  auto r = co_await client.send(ctx, req);
  if (!r.ok()) {
    if (parent.done()) co_return R{{}, parent.err()};
    if (ctx.done()) co_return R{{}, timedOut()};
    co_return R{{}, r.err};
  }
  CredsReply out;
  out.status = r.value->status;
  auto b = co_await r.value->readAll(kReplyLimit);
  if (!b.ok()) {
    if (parent.done()) co_return R{{}, parent.err()};
    if (ctx.done()) co_return R{{}, timedOut()};
    co_return R{{}, Error::make(fmt::format("read reply: {}", b.err.text()))};
  }
  out.body = std::move(b.value);
  co_return R{std::move(out), Error()};
}

Result<std::string> readCredentialFile(const std::string& path, std::string_view what) {
  LocalFile f = readLocalFile(path);
  if (!f.ok()) return {{}, Error::make(fmt::format("read {} {}: {}", what, path, f.err.text()))};
  return {std::move(f.text), Error()};
}

std::optional<std::chrono::system_clock::time_point> parseExpiration(std::string_view s) {
  auto t = parseTimestamp(s);
  if (!t) return std::nullopt;
  using namespace std::chrono;
  sys_days d = year_month_day{year{t->year}, month{t->month}, day{t->day}};
  // Whole seconds first: the clock counts nanoseconds in 64 bits (years 1678 to
  // 2261), and a time outside that range is no expiration the clock can hold.
  sys_seconds secs = d + hours(t->hour) + minutes(t->minute) + seconds(t->second) - seconds(t->offsetSeconds);
  constexpr auto kMax = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  constexpr auto kMin = duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
  if (secs.time_since_epoch() > kMax || secs.time_since_epoch() < kMin) return std::nullopt;
  return time_point_cast<system_clock::duration>(secs) + duration_cast<system_clock::duration>(nanoseconds(t->nanos));
}

std::string jsonString(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Error checkHeaderSafe(const Credentials& c, std::string_view what) {
  if (hasLineBreak(c.sessionToken)) return Error::make(fmt::format("{}: session token holds a line break", what));
  if (hasLineBreak(c.accessKeyId)) return Error::make(fmt::format("{}: access key id holds a line break", what));
  return Error();
}

Result<Credentials> credentialsFromJSON(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {{}, Error::make(fmt::format("{}: reply is not a JSON object", what))};
  const auto& o = v.as_object();
  Credentials c;
  c.accessKeyId = jsonString(o, "AccessKeyId");
  c.secretAccessKey = jsonString(o, "SecretAccessKey");
  c.sessionToken = jsonString(o, "Token");
  if (c.sessionToken.empty()) c.sessionToken = jsonString(o, "SessionToken");
  if (c.accessKeyId.empty() || c.secretAccessKey.empty())
    return {{}, Error::make(fmt::format("{}: reply lacks AccessKeyId or SecretAccessKey", what))};
  if (Error e = checkHeaderSafe(c, what)) return {{}, e};
  std::string exp = jsonString(o, "Expiration");
  if (!exp.empty()) {
    c.expires = parseExpiration(exp);
    if (!c.expires) return {{}, Error::make(fmt::format("{}: invalid Expiration {}", what, exp))};
  }
  return {std::move(c), Error()};
}

}  // namespace bucketdesk::storage
