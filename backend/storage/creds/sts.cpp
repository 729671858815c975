/*
 * Obtains temporary role credentials from STS with a form-encoded POST. Both coroutines start from
 * stsForm, append the parameters of their own action, send the form and leave the XML reply to
 * parseSTSReply. They differ in how the caller proves who it is: one puts a token from a file into
 * the form, the other first asks another provider for keys and signs the request with them. That
 * source may itself be an assumed role, so providers can be nested. Apart from the counter behind
 * generated session names, calls share no state here.
 */
#include "storage/creds/sts.hpp"

#include <fmt/format.h>

#include <atomic>
#include <pugixml.hpp>

#include "storage/sigv4.hpp"
#include "text/text.hpp"

namespace bucketdesk::storage {

using R = Result<Credentials>;

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// Joins the pairs as "Action=AssumeRole&Version=2011-06-15". Keys and values are percent-encoded,
// so a "&" or "=" inside a token cannot split a pair. The separator test works even for empty
// names, because each pair adds at least "=".
std::string formEncode(const Form& kv) {
  std::string out;
  for (auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += sigv4::uriEncode(k, true) + "=" + sigv4::uriEncode(v, true);
  }
  return out;
}

// The clock separates runs of the program, and the counter separates calls within one run that
// read the same clock value. The counter is atomic, so concurrent calls get different numbers.
std::string generatedSessionName() {
  static std::atomic<uint64_t> n{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("bucketdesk-{}-{}", ns.count(), n.fetch_add(1));
}

// The parameters both actions share.
Form stsForm(std::string_view action, const std::string& roleArn, const std::string& sessionName) {
  Form form;
  form.emplace_back("Action", action);
  form.emplace_back("RoleArn", roleArn);
  form.emplace_back("RoleSessionName", sessionName.empty() ? generatedSessionName() : sessionName);
  form.emplace_back("Version", "2011-06-15");
  return form;
}

// The credentials of an STS reply (AssumeRole or AssumeRoleWithWebIdentity).
R parseSTSReply(const CredsReply& rep, std::string_view action, std::string_view roleArn, std::string_view source) {
  // pugixml returns null nodes for missing elements, and child_value on a null node is an empty
  // string. Absent elements therefore need no tests of their own and fall into the checks for
  // empty values.
  pugi::xml_document doc;
  bool parsed = doc.load_buffer(rep.body.data(), rep.body.size());
  if (rep.status != 200) {
    std::string code, msg;
    // A failed reply may come from a proxy and hold no XML; code and message then both read
    // UnknownError, next to the real status.
    if (parsed) {
      auto err = doc.select_node("//Error");
      code = err.node().child_value("Code");
      msg = err.node().child_value("Message");
    }
    return {{}, Error::make(fmt::format("{} {}: StatusCode: {}, api error {}: {}", action, roleArn, rep.status,
                                        code.empty() ? "UnknownError" : code, msg.empty() ? "UnknownError" : msg))};
  }
  // The search finds the element at whatever depth the action's own wrapper elements put it.
  auto node = parsed ? doc.select_node("//Credentials").node() : pugi::xml_node();
  Credentials c;
  c.accessKeyId = node.child_value("AccessKeyId");
  c.secretAccessKey = node.child_value("SecretAccessKey");
  c.sessionToken = node.child_value("SessionToken");
  if (c.accessKeyId.empty() || c.secretAccessKey.empty())
    return {{}, Error::make(fmt::format("{} {}: reply holds no credentials", action, roleArn))};
  if (Error e = checkHeaderSafe(c, fmt::format("{} {}", action, roleArn))) return {{}, e};
  std::string exp = node.child_value("Expiration");
  // A missing Expiration leaves expires unset, but an unreadable one fails the call, so that
  // credentials with a limit are not passed on as if they had none.
  if (!exp.empty()) {
    c.expires = parseExpiration(exp);
    if (!c.expires) return {{}, Error::make(fmt::format("{} {}: invalid Expiration {}", action, roleArn, exp))};
  }
  c.source = std::string(source);
  return {std::move(c), Error()};
}

}  // namespace

awaitable<R> WebIdentityProvider::retrieve(const Context& ctx) {
  auto tok = readCredentialFile(s_.tokenFile, "web identity token file");
  if (!tok.ok()) co_return R{{}, tok.err};
  // Token files often end in a newline, which would otherwise be encoded into the form as part of
  // the token.
  std::string token(text::trimSpace(tok.value));
  if (token.empty()) co_return R{{}, Error::make(fmt::format("web identity token file {} is empty", s_.tokenFile))};
  auto u = parseHTTPURL(s_.stsEndpoint);
  if (!u.ok()) co_return R{{}, u.err};
  Form form = stsForm("AssumeRoleWithWebIdentity", s_.roleArn, s_.sessionName);
  form.emplace_back("WebIdentityToken", token);
  if (s_.durationSeconds) form.emplace_back("DurationSeconds", std::to_string(*s_.durationSeconds));
  // The call is not signed: the token is the proof.
  HeaderList headers;
  headers.emplace_back("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  headers.emplace_back("accept", "application/xml");
  auto rep = co_await fetch(*http_.web, ctx, http_.webTimeout, "POST", u.value, u.value.target(), std::move(headers),
                            formEncode(form));
  // Error::wrap keeps the original error beneath the added text.
  if (!rep.ok()) co_return R{{}, Error::wrap(fmt::format("AssumeRoleWithWebIdentity {}: {}", s_.roleArn, rep.err.text()), rep.err)};
  co_return parseSTSReply(rep.value, "AssumeRoleWithWebIdentity", s_.roleArn, "WebIdentityCredentials");
}

awaitable<R> AssumeRoleProvider::retrieve(const Context& ctx) {
  // The source is asked on each call. Its failure is reported with the role name, which shows the
  // failing link when roles are chained.
  auto src = co_await source_->retrieve(ctx);
  if (!src.ok())
    co_return R{{}, Error::wrap(fmt::format("source credentials for {}: {}", s_.roleArn, src.err.text()), src.err)};
  // The source's keys sign the STS call, which does not pass the cache's check.
  if (Error e = checkCredentials(src.value))
    co_return R{{}, Error::wrap(fmt::format("source credentials for {}: {}", s_.roleArn, e.text()), e)};
  auto u = parseHTTPURL(s_.stsEndpoint);
  if (!u.ok()) co_return R{{}, u.err};
  Form form = stsForm("AssumeRole", s_.roleArn, s_.sessionName);
  if (s_.durationSeconds) form.emplace_back("DurationSeconds", std::to_string(*s_.durationSeconds));
  if (!s_.externalId.empty()) form.emplace_back("ExternalId", s_.externalId);
  // The body is built once: the bytes hashed for the signature must be the bytes sent, and a
  // second stsForm call could generate another session name.
  std::string body = formEncode(form);

  sigv4::Request sr;
  sr.method = "POST";
  // An empty path is sent as "/". The same string is signed and requested, since a difference
  // would invalidate the signature.
  std::string path = u.value.path.empty() ? std::string("/") : u.value.path;
  sr.canonicalURI = path;
  sr.headers.emplace_back("host", u.value.hostHeader());
  sr.headers.emplace_back("content-type", "application/x-www-form-urlencoded; charset=utf-8");
  sr.payloadHash = sigv4::hexSHA256(body);
  // The region is part of the signature's scope, so it cannot be left empty; us-east-1 is used
  // when none is set.
  sigv4::sign(sr, src.value, s_.region.empty() ? "us-east-1" : s_.region, "sts", std::chrono::system_clock::now());
  HeaderList headers;
  // Passes on the headers sr holds after signing. The host takes part in the signature but is left
  // out of the list given to fetch.
  for (auto& h : sr.headers)
    if (h.first != "host") headers.push_back(h);
  auto rep = co_await fetch(*http_.web, ctx, http_.webTimeout, "POST", u.value, path, std::move(headers), body);
  if (!rep.ok()) co_return R{{}, Error::wrap(fmt::format("AssumeRole {}: {}", s_.roleArn, rep.err.text()), rep.err)};
  co_return parseSTSReply(rep.value, "AssumeRole", s_.roleArn, "AssumeRoleProvider");
}

}  // namespace bucketdesk::storage
