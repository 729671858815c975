/*
 * Fetches temporary AWS credentials over HTTP from an endpoint close to the process. Both retrieve
 * coroutines follow one path: the settings become a parsed URL, fetch sends the request through
 * the web or the local client, and credentialsFromJSON turns the body into Credentials, which are
 * then labelled with their source. The container source needs one request. The instance source
 * needs three in a fixed order, since the session token accompanies the later calls and the role
 * name forms the last path. A failing step ends the call with an Error that tells where it
 * stopped.
 */
#include "storage/creds/metadata.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "storage/aws_variables.hpp"
#include "storage/sigv4.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace bucketdesk::storage {

namespace net = boost::asio;
namespace json = boost::json;
using R = Result<Credentials>;

// Plain http would expose the authorization token and the returned keys on the network, so the
// host must be on a short list. It is judged as written: no name is resolved, and the only name
// that passes is localhost.
Error ContainerProvider::checkFullURI(const http::RequestURL& u) {
  if (u.scheme == "https") return Error();
  boost::system::error_code ec;
  auto a = net::ip::make_address(u.host, ec);
  bool ok = false;
  if (!ec) {
    if (a.is_loopback()) ok = true;
    if (a.is_v4() && (a.to_string() == "169.254.170.2" || a.to_string() == "169.254.170.23")) ok = true;
    if (a.is_v6() && a == net::ip::make_address("fd00:ec2::23")) ok = true;
    // Must come last, because it overrides the tests above: an IPv4-mapped IPv6 address is refused
    // even when the IPv4 address inside it is a listed one.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) ok = false;
  } else if (text::iequalsASCII(u.host, "localhost")) {
    ok = true;
  }
  if (ok) return Error();
  return Error::make(fmt::format(
      "{}: host {} is not allowed over plain http (loopback, 169.254.170.2, "
      "169.254.170.23 or fd00:ec2::23 only; use https otherwise)",
      awsenv::kContainerFullURI, u.host));
}

awaitable<R> ContainerProvider::retrieve(const Context& ctx) {
  std::string url;
  // The relative URI wins when both are set. A missing leading slash is added, so "v2/x" and
  // "/v2/x" give the same URL.
  if (!s_.relativeURI.empty())
    url = "http://169.254.170.2" + (s_.relativeURI.front() == '/' ? s_.relativeURI : "/" + s_.relativeURI);
  else if (!s_.fullURI.empty())
    url = s_.fullURI;
  else
    co_return R{{}, Error::make(fmt::format("{} and {} not set", awsenv::kContainerRelativeURI, awsenv::kContainerFullURI))};
  auto u = parseHTTPURL(url);
  if (!u.ok()) co_return R{{}, u.err};
  // With a relative URI the host is the constant above; only a configured full URI can name
  // another host and needs the check.
  if (s_.relativeURI.empty())
    if (Error e = checkFullURI(u.value)) co_return R{{}, e};

  HeaderList headers;
  headers.emplace_back("accept", "application/json");
  std::string token = s_.authToken;
  if (!s_.authTokenFile.empty()) {
    auto t = readCredentialFile(s_.authTokenFile, "container authorization token file");
    if (!t.ok()) co_return R{{}, t.err};
    token = std::string(text::trimSpace(t.value));
  }
  // The token becomes a header value, where a line break would start a new header.
  if (hasLineBreak(token)) co_return R{{}, Error::make("container authorization token holds a line break")};
  if (!token.empty()) headers.emplace_back("authorization", token);

  bool https = u.value.scheme == "https";
  http::Client& client = https ? *http_.web : *http_.local;
  auto rep = co_await fetch(client, ctx, https ? http_.webTimeout : http_.localTimeout, "GET", u.value, u.value.target(),
                            std::move(headers));
  if (!rep.ok()) co_return R{{}, Error::wrap(fmt::format("container credentials: {}", rep.err.text()), rep.err)};
  if (rep.value.status != 200)
    co_return R{{}, Error::make(fmt::format("container credentials: {} answered StatusCode: {}", u.value.hostHeader(),
                                            rep.value.status))};
  auto c = credentialsFromJSON(rep.value.body, "container credentials");
  if (c.ok()) c.value.source = "ContainerCredentials";
  co_return c;
}

awaitable<R> IMDSProvider::retrieve(const Context& ctx) {
  if (s_.disabled) co_return R{{}, Error::make(std::string("disabled by ") + awsenv::kMetadataDisabled)};
  auto u = parseHTTPURL(s_.endpoint);
  if (!u.ok()) co_return R{{}, u.err};
  std::string base = u.value.path.empty() ? std::string("/") : u.value.path;
  // The paths below begin with a slash, so the base must not end in one: "/" becomes empty and
  // "/proxy/" becomes "/proxy".
  if (!base.empty() && base.back() == '/') base.pop_back();
  http::Client& client = u.value.scheme == "https" ? *http_.web : *http_.local;
  // The time-out applies to each call on its own, so three slow calls can take up to three times
  // localTimeout.
  auto call = [&](std::string method, std::string path, HeaderList h) {
    return fetch(client, ctx, http_.localTimeout, std::move(method), u.value, base + path, std::move(h));
  };

  HeaderList auth, ttl;
  ttl.emplace_back("x-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto tok = co_await call("PUT", "/latest/api/token", ttl);
  if (!tok.ok()) co_return R{{}, Error::wrap(fmt::format("instance metadata: {}", tok.err.text()), tok.err)};
  int st = tok.value.status;
  // On 403, 404 or 405 neither branch acts: auth stays empty and the two lookups below go out
  // without a token header, as version 1 of the service expects.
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
  // The reply may list several names, one per line; the first is used, so "web\nbackup" gives
  // "web".
  name = name.substr(0, name.find('\n'));
  name = std::string(text::trimSpace(name));
  // The name becomes the last segment of the next path; a slash or ".." could point the request
  // elsewhere.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    co_return R{{}, Error::make("instance metadata: no usable role name")};

  auto cr = co_await call("GET", "/latest/meta-data/iam/security-credentials/" + sigv4::uriEncode(name, true), auth);
  if (!cr.ok()) co_return R{{}, Error::wrap(fmt::format("instance metadata: {}", cr.err.text()), cr.err)};
  if (cr.value.status != 200)
    co_return R{{}, Error::make(fmt::format("instance metadata: credentials of role {} answered StatusCode: {}", name,
                                            cr.value.status))};
  boost::system::error_code ec;
  json::value v = json::parse(cr.value.body, ec);
  // A reply can have status 200 and still report a failure in Code. A body that does not parse is
  // passed over here, since credentialsFromJSON parses it again and reports the error.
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
