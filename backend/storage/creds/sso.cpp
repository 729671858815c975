/*
 * Exchanges a cached single sign-on token for the temporary credentials of one role. The token and
 * its expiry come from a local JSON file and are checked before the network is used, so an absent
 * or expired login fails with a hint to log in again. A GET to the portal then carries the token
 * in a header and the account and role in the query. The reply is unpacked here because its fields
 * sit in a nested object, with lower-case initials and a numeric expiry.
 */
#include "storage/creds/sso.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include "storage/sigv4.hpp"
#include "text/encoding.hpp"

namespace bucketdesk::storage {

namespace json = boost::json;
using R = Result<Credentials>;

// SHA-1 yields 20 bytes, so the name has 40 hex digits plus ".json", 45 characters in all. The
// digest only has to match the file name; it protects nothing.
std::string ssoCacheFileName(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha1(), nullptr);
  return text::hexEncode(std::string_view(reinterpret_cast<const char*>(md), n)) + ".json";
}

awaitable<R> SSOProvider::retrieve(const Context& ctx) {
  // The file is read on each call, so a new login is picked up without a restart.
  auto f = readCredentialFile(s_.cacheFile, "SSO token cache");
  if (!f.ok())
    co_return R{{}, Error::make(fmt::format("{}; run the SSO login for this profile first", f.err.text()))};
  boost::system::error_code ec;
  json::value v = json::parse(f.value, ec);
  if (ec || !v.is_object())
    co_return R{{}, Error::make(fmt::format("SSO token cache {} is not a JSON object", s_.cacheFile))};
  std::string token = jsonString(v.as_object(), "accessToken");
  std::string expiresAt = jsonString(v.as_object(), "expiresAt");
  if (token.empty()) co_return R{{}, Error::make(fmt::format("SSO token cache {} holds no accessToken", s_.cacheFile))};
  if (hasLineBreak(token)) co_return R{{}, Error::make(fmt::format("SSO token cache {}: invalid accessToken", s_.cacheFile))};
  auto exp = parseExpiration(expiresAt);
  if (!exp) co_return R{{}, Error::make(fmt::format("SSO token cache {}: invalid expiresAt", s_.cacheFile))};
  // An expiry equal to the present moment counts as expired.
  if (*exp <= std::chrono::system_clock::now())
    co_return R{{}, Error::make(fmt::format("the SSO session of {} has expired; run the SSO login again", s_.cacheFile))};

  auto u = parseHTTPURL(s_.portalEndpoint);
  if (!u.ok()) co_return R{{}, u.err};
  std::string base = u.value.path.empty() ? std::string("/") : u.value.path;
  // Drops the trailing slash because the target adds its own: "/" becomes an empty base and
  // "/sso/" becomes "/sso".
  if (!base.empty() && base.back() == '/') base.pop_back();
  // Account and role are percent-encoded, so that a character such as "&" cannot start another
  // query parameter.
  std::string target = fmt::format("{}/federation/credentials?account_id={}&role_name={}", base,
                                   sigv4::uriEncode(s_.accountId, true), sigv4::uriEncode(s_.roleName, true));
  HeaderList headers;
  headers.emplace_back("x-amz-sso_bearer_token", token);
  headers.emplace_back("accept", "application/json");
  auto rep = co_await fetch(*http_.web, ctx, http_.webTimeout, "GET", u.value, target, std::move(headers));
  std::string what = fmt::format("GetRoleCredentials {}/{}", s_.accountId, s_.roleName);
  if (!rep.ok()) co_return R{{}, Error::wrap(fmt::format("{}: {}", what, rep.err.text()), rep.err)};
  if (rep.value.status != 200) {
    // The error document names a type and a message; neither holds a secret.
    std::string detail;
    // The body of a failed reply may be anything; if it is not a JSON object with a message, the
    // error gives the status alone.
    json::value e = json::parse(rep.value.body, ec);
    if (!ec && e.is_object()) detail = jsonString(e.as_object(), "message");
    co_return R{{}, Error::make(fmt::format("{}: StatusCode: {}{}{}", what, rep.value.status,
                                            detail.empty() ? "" : ", ", detail))};
  }
  json::value r = json::parse(rep.value.body, ec);
  // rc points into r, so r must stay alive and unchanged until the fields have been copied. It
  // stays null when the body does not parse, is no object or lacks the member.
  const json::object* rc = nullptr;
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
  // The portal counts milliseconds since 1970: 1700000000000 stands for second 1700000000. A
  // missing or non-numeric value, or one that does not convert to a 64-bit integer, leaves expires
  // unset.
  if (auto it = rc->find("expiration"); it != rc->end() && it->value().is_number()) {
    auto ms = it->value().to_number<int64_t>(ec);
    if (!ec) c.expires = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  c.source = "SSOProvider";
  co_return R{std::move(c), Error()};
}

}  // namespace bucketdesk::storage
