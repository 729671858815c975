// Proxy URLs, NO_PROXY lists, S3 endpoints and the credential sources' URLs:
// each parses or fails cleanly; a proxy's credentials never reach its display
// form; a parsed endpoint names a host and an http(s) scheme.
#include <optional>
#include <string>

#include "fuzz_util.hpp"
#include "http/proxy.hpp"
#include "storage/creds/fetch.hpp"
#include "storage/endpoint.hpp"

using namespace bucketdesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Fields f(data, size);
  std::string_view proxy = f.next();
  std::string_view noProxy = f.next();
  std::string_view host = f.next();
  std::string_view url = f.rest();

  auto p = http::parseProxyURL(proxy);
  if (p.ok()) {
    std::string shown = p.value.display();
    FUZZ_CHECK(shown.find('@') == std::string::npos);
  }

  std::string proxyS(proxy), noProxyS(noProxy);
  auto settings = http::proxySettingsFromEnv([&](const char* name) -> std::optional<std::string> {
    std::string_view n(name);
    if (n == "HTTP_PROXY" || n == "HTTPS_PROXY") return proxyS;
    if (n == "NO_PROXY") return noProxyS;
    return std::nullopt;
  });
  if (settings.ok()) {
    const http::ProxyURL* chosen = settings.value.select("https", host, 443);
    if (chosen) FUZZ_CHECK(settings.value.https.has_value());
    (void)settings.value.select("http", host, 80);
  }

  auto ep = storage::parseEndpoint(url);
  if (ep.ok()) {
    FUZZ_CHECK(ep.value.scheme == "http" || ep.value.scheme == "https");
    FUZZ_CHECK(!ep.value.host.empty());
    auto t = storage::resolveTarget(ep.value, "bucket-name", "a/b c", false);
    FUZZ_CHECK(!t.hostHeader.empty() && t.canonicalURI.starts_with(ep.value.basePath));
  }
  auto h = storage::parseHTTPURL(url);
  if (h.ok()) FUZZ_CHECK(!h.value.host.empty() && !h.value.target().empty());
  return 0;
}
