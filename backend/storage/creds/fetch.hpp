// What the credential sources share: the two HTTP clients they call through,
// one bounded request, the URL form they call, the credential file reader and
// the JSON and expiration readers of their replies.
//
// Every network call is bounded by its own time-out, whatever the caller's
// context, so that a source that is absent (no metadata service on a laptop)
// costs about a second, not a minute. No error text carries a secret: tokens,
// keys and reply bodies that may hold them never reach an Error.
#pragma once
#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "http/proxy.hpp"
#include "http/url.hpp"
#include "storage/awaitable.hpp"
#include "storage/credentials.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

// The HTTP clients the credential sources call through.
struct CredsHTTP {
  // STS, the single sign-on portal and an https container endpoint: the CA
  // bundle and proxy settings of the storage client apply.
  std::shared_ptr<http::Client> web;
  // The metadata service and link-local or loopback container endpoints:
  // never through a proxy, with a short connect time-out.
  std::shared_ptr<http::Client> local;
  std::chrono::milliseconds webTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds localTimeout{std::chrono::seconds(2)};
};

// Builds the two clients for a CA bundle (empty: the system store) and the
// proxy settings (null: none), which apply to `web` only.
CredsHTTP makeCredsHTTP(const std::string& caBundle, std::shared_ptr<const http::ProxySettings> proxy = nullptr);

// An http(s) URL a credential source may call: a host, a valid port, no user
// information.
Result<http::RequestURL> parseHTTPURL(std::string_view url);

// The shape of a source that calls out with settings of its own (web
// identity, single sign-on, container, metadata service).
template <class Settings>
class HTTPSource : public CredentialsProvider {
 public:
  HTTPSource(Settings s, CredsHTTP h) : s_(std::move(s)), http_(std::move(h)) {}

 protected:
  Settings s_;
  CredsHTTP http_;
};

// A reply read whole (at most 1 MiB).
struct CredsReply {
  int status = 0;
  std::string body;
};
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// One request under its own time-out on top of the caller's context; the
// time-out's error names the method and URL.
awaitable<Result<CredsReply>> fetch(http::Client& client, const Context& parent, std::chrono::milliseconds timeout,
                                    std::string method, const http::RequestURL& u, std::string target, HeaderList headers,
                                    std::string body = {});

// A token or cache file of a source: "read <what> <path>: <reason>" when it
// cannot be read.
Result<std::string> readCredentialFile(const std::string& path, std::string_view what);

// Credentials from a JSON document: AccessKeyId, SecretAccessKey, Token or
// SessionToken, Expiration (RFC 3339). `what` names the source in errors.
Result<Credentials> credentialsFromJSON(std::string_view json, std::string_view what);
// RFC 3339 text to a point in time.
std::optional<std::chrono::system_clock::time_point> parseExpiration(std::string_view s);
// The string member `key` of a JSON object; empty when absent or not a string.
std::string jsonString(const boost::json::object& o, std::string_view key);

bool hasLineBreak(std::string_view s);
// The key id and the session token go into request headers (Authorization,
// x-amz-security-token): a line break in either would split the request.
Error checkHeaderSafe(const Credentials& c, std::string_view what);

}  // namespace bucketdesk::storage
