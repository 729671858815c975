#include "storage/creds/chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "storage/aws_variables.hpp"
#include "storage/creds/environment.hpp"
#include "storage/creds/metadata.hpp"
#include "storage/creds/process.hpp"
#include "storage/creds/sso.hpp"
#include "storage/creds/static.hpp"
#include "storage/creds/sts.hpp"
#include "text/ascii.hpp"
#include "text/env_trimmed.hpp"

namespace bucketdesk::storage {

namespace {

std::optional<std::string> nonEmpty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

class Builder {
 public:
  explicit Builder(const ChainInputs& in) : in_(in) {}

  std::shared_ptr<CredentialsProvider> fail(std::string why) {
    return std::make_shared<FailingProvider>(Error::make(std::move(why)));
  }

  std::optional<std::string> get(const std::string& profile, const char* key) const {
    return nonEmpty(in_.files->value(profile, key));
  }

  std::shared_ptr<CredentialsProvider> staticKeys(const std::string& profile) {
    auto id = get(profile, "aws_access_key_id");
    auto secret = get(profile, "aws_secret_access_key");
    if (!id || !secret) return nullptr;
    Credentials c;
    c.accessKeyId = *id;
    c.secretAccessKey = *secret;
    c.sessionToken = get(profile, "aws_session_token").value_or("");
    c.source = "SharedConfigCredentials";
    return std::make_shared<StaticProvider>(std::move(c));
  }

  // `chain` holds the profiles being resolved, to catch source_profile loops.
  std::shared_ptr<CredentialsProvider> profile(const std::string& name, std::vector<std::string>& chain,
                                               bool asSource) {
    if (!in_.files->hasProfile(name))
      return fail(fmt::format("profile {} not found in {} or {}", name, in_.files->credentialsPath,
                              in_.files->configPath));
    // A source profile with keys of its own ends the walk, even when it also
    // names a role (the common "assume a role from my own keys" form).
    if (asSource)
      if (auto s = staticKeys(name)) return s;
    if (std::find(chain.begin(), chain.end(), name) != chain.end())
      return fail(fmt::format("profile {}: source_profile loop through {}", chain.front(), name));
    chain.push_back(name);
    auto p = resolve(name, chain);
    chain.pop_back();
    return p;
  }

  std::shared_ptr<CredentialsProvider> resolve(const std::string& name, std::vector<std::string>& chain) {
    if (auto role = get(name, "role_arn")) {
      auto source = get(name, "source_profile");
      auto credSource = get(name, "credential_source");
      auto tokenFile = get(name, "web_identity_token_file");
      if (get(name, "mfa_serial"))
        return fail(fmt::format("profile {}: mfa_serial is not supported (no terminal to ask for a code)", name));
      if (source && credSource)
        return fail(fmt::format("profile {}: source_profile and credential_source are mutually exclusive", name));
      auto sts = stsEndpoint(name);
      if (!sts.ok()) return fail(sts.err.text());
      if (!source && !credSource) {
        if (!tokenFile)
          return fail(fmt::format(
              "profile {}: role_arn needs source_profile, credential_source or web_identity_token_file", name));
        WebIdentitySettings w;
        w.tokenFile = *tokenFile;
        w.roleArn = *role;
        w.sessionName = get(name, "role_session_name").value_or("");
        w.stsEndpoint = sts.value;
        if (auto d = duration(name); d.err) return fail(d.err.text()); else w.durationSeconds = d.value;
        return std::make_shared<WebIdentityProvider>(std::move(w), in_.http);
      }
      std::shared_ptr<CredentialsProvider> src;
      if (source) {
        src = *source == name ? staticKeys(name) : profile(*source, chain, true);
        if (!src) return fail(fmt::format("profile {}: source_profile {} has no static credentials", name, *source));
      } else {
        src = credentialSource(name, *credSource);
      }
      AssumeRoleSettings a;
      a.roleArn = *role;
      a.sessionName = get(name, "role_session_name").value_or("");
      a.externalId = get(name, "external_id").value_or("");
      a.stsEndpoint = sts.value;
      a.region = stsRegion();
      if (auto d = duration(name); d.err) return fail(d.err.text()); else a.durationSeconds = d.value;
      return std::make_shared<AssumeRoleProvider>(std::move(a), std::move(src), in_.http);
    }
    if (get(name, "sso_session") || get(name, "sso_start_url")) return sso(name);
    if (auto cmd = get(name, "credential_process")) return std::make_shared<ProcessProvider>(*cmd);
    if (auto s = staticKeys(name)) return s;
    if (get(name, "aws_access_key_id") || get(name, "aws_secret_access_key"))
      return fail(fmt::format("profile {}: aws_access_key_id and aws_secret_access_key must both be set", name));
    return fail(fmt::format("profile {} has no credentials", name));
  }

  Result<std::optional<int>> duration(const std::string& name) {
    auto v = get(name, "duration_seconds");
    if (!v) return {std::nullopt, Error()};
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v->c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < 900 || n > 43200)
      return {std::nullopt, Error::make(fmt::format("profile {}: invalid duration_seconds {}, need 900 to 43200", name, *v))};
    return {static_cast<int>(n), Error()};
  }

  std::shared_ptr<CredentialsProvider> credentialSource(const std::string& name, const std::string& kind) {
    if (kind == "Environment") return std::make_shared<EnvProvider>(in_.env);
    if (kind == "Ec2InstanceMetadata") {
      auto s = imdsSettings();
      if (!s.ok()) return fail(s.err.text());
      return std::make_shared<IMDSProvider>(s.value, in_.http);
    }
    if (kind == "EcsContainer") return std::make_shared<ContainerProvider>(containerSettings(), in_.http);
    return fail(fmt::format("profile {}: credential_source {} is not one of Environment, Ec2InstanceMetadata, EcsContainer",
                            name, kind));
  }

  std::shared_ptr<CredentialsProvider> sso(const std::string& name) {
    std::string startURL, region, cacheKey;
    if (auto session = get(name, "sso_session")) {
      auto it = in_.sections->ssoSessions.find(*session);
      if (it == in_.sections->ssoSessions.end())
        return fail(fmt::format("profile {}: sso-session {} not found in {}", name, *session, in_.files->configPath));
      auto val = [&](const char* k) -> std::string {
        auto v = it->second.find(k);
        return v == it->second.end() ? std::string() : v->second;
      };
      startURL = val("sso_start_url");
      region = val("sso_region");
      cacheKey = *session;
    } else {
      startURL = get(name, "sso_start_url").value_or("");
      region = get(name, "sso_region").value_or("");
      cacheKey = startURL;
    }
    SSOSettings s;
    s.accountId = get(name, "sso_account_id").value_or("");
    s.roleName = get(name, "sso_role_name").value_or("");
    if (startURL.empty() || region.empty() || s.accountId.empty() || s.roleName.empty())
      return fail(fmt::format("profile {}: single sign-on needs sso_start_url, sso_region, sso_account_id and sso_role_name",
                              name));
    std::string home = text::envTrimmed(in_.env, awsenv::kHome);
    s.cacheFile = home + "/.aws/sso/cache/" + ssoCacheFileName(cacheKey);
    auto ep = serviceEndpoint(in_, name, awsenv::kEndpointURLSSO, "sso", fmt::format("https://portal.sso.{}.amazonaws.com", region));
    if (!ep.ok()) return fail(ep.err.text());
    s.portalEndpoint = ep.value;
    return std::make_shared<SSOProvider>(std::move(s), in_.http);
  }

  std::string stsRegion() const { return in_.region; }

  Result<std::string> stsEndpoint(const std::string& profile) {
    return serviceEndpoint(in_, profile, awsenv::kEndpointURLSTS, "sts", defaultSTSEndpoint(in_.region));
  }

  ContainerSettings containerSettings() const {
    ContainerSettings c;
    c.relativeURI = text::envTrimmed(in_.env, awsenv::kContainerRelativeURI);
    c.fullURI = text::envTrimmed(in_.env, awsenv::kContainerFullURI);
    c.authToken = text::envTrimmed(in_.env, awsenv::kContainerAuthorizationToken);
    c.authTokenFile = text::envTrimmed(in_.env, awsenv::kContainerAuthorizationTokenFile);
    return c;
  }

  Result<IMDSSettings> imdsSettings() const {
    IMDSSettings s;
    std::string profile = activeProfile(in_.env);
    s.disabled = text::iequalsASCII(text::envTrimmed(in_.env, awsenv::kMetadataDisabled), "true");
    std::string mode = text::envTrimmed(in_.env, awsenv::kMetadataEndpointMode);
    if (mode.empty()) mode = get(profile, "ec2_metadata_service_endpoint_mode").value_or("");
    std::string fallback = "http://169.254.169.254";
    if (text::iequalsASCII(mode, "ipv6"))
      fallback = "http://[fd00:ec2::254]";
    else if (!mode.empty() && !text::iequalsASCII(mode, "ipv4"))
      return {{}, Error::make(fmt::format("invalid value for {}, {}, must be IPv4 or IPv6", awsenv::kMetadataEndpointMode, mode))};
    s.endpoint = text::envTrimmed(in_.env, awsenv::kMetadataEndpoint);
    if (s.endpoint.empty()) s.endpoint = get(profile, "ec2_metadata_service_endpoint").value_or("");
    if (s.endpoint.empty()) s.endpoint = fallback;
    auto u = parseHTTPURL(s.endpoint);
    if (!u.ok()) return {{}, Error::make(fmt::format("invalid value for {}: {}", awsenv::kMetadataEndpoint, u.err.text()))};
    return {std::move(s), Error()};
  }

 private:
  const ChainInputs& in_;
};

}  // namespace

awaitable<Result<Credentials>> ChainProvider::retrieve(const Context& ctx) {
  std::string tried;
  for (auto& s : sources_) {
    if (ctx.done()) co_return Result<Credentials>{{}, ctx.err()};
    auto r = co_await s.provider->retrieve(ctx);
    if (r.ok()) co_return r;
    if (ctx.done()) co_return Result<Credentials>{{}, ctx.err()};
    if (!tried.empty()) tried += "; ";
    tried += s.name + ": " + r.err.text();
  }
  co_return Result<Credentials>{{}, Error::make("no valid credential sources found, tried " + tried)};
}

std::string activeProfile(const text::EnvLookup& env) {
  std::string p = text::envTrimmed(env, awsenv::kProfile);
  return p.empty() ? "default" : p;
}

std::string defaultSTSEndpoint(const std::string& region) {
  if (region.empty()) return "https://sts.amazonaws.com";
  if (region.rfind("cn-", 0) == 0) return fmt::format("https://sts.{}.amazonaws.com.cn", region);
  return fmt::format("https://sts.{}.amazonaws.com", region);
}

Result<std::string> serviceEndpoint(const ChainInputs& in, const std::string& profile, const char* envName,
                                    std::string_view key, const std::string& fallback) {
  auto check = [&](std::string url, std::string_view from) -> Result<std::string> {
    auto u = parseHTTPURL(url);
    if (!u.ok()) return {{}, Error::make(fmt::format("invalid endpoint in {}: {}", from, u.err.text()))};
    return {std::move(url), Error()};
  };
  std::string ignore = text::envTrimmed(in.env, awsenv::kIgnoreConfiguredEndpointURLs);
  if (ignore.empty()) ignore = nonEmpty(in.files->value(profile, "ignore_configured_endpoint_urls")).value_or("");
  if (text::iequalsASCII(ignore, "true")) return {fallback, Error()};

  if (std::string v = text::envTrimmed(in.env, envName); !v.empty()) return check(v, envName);
  if (auto svc = nonEmpty(in.files->value(profile, "services"))) {
    auto it = in.sections->services.find(*svc);
    if (it != in.sections->services.end())
      if (auto v = it->second.find(std::string(key) + ".endpoint_url"); v != it->second.end() && !v->second.empty())
        return check(v->second, fmt::format("services {}", *svc));
  }
  // The global settings are taken as they stand: AWS_ENDPOINT_URL is also the
  // service's own setting, and a bad one shows on first use, not at start-up.
  if (!in.endpointURL.empty()) return {in.endpointURL, Error()};
  if (auto v = nonEmpty(in.files->value(profile, "endpoint_url"))) return {*v, Error()};
  return {fallback, Error()};
}

std::shared_ptr<CredentialsProvider> profileProvider(const ChainInputs& in, const std::string& profile) {
  Builder b(in);
  std::vector<std::string> chain;
  return b.profile(profile, chain, false);
}

Result<std::shared_ptr<ChainProvider>> buildStandardChain(const ChainInputs& in) {
  using Rc = Result<std::shared_ptr<ChainProvider>>;
  Builder b(in);
  // Endpoint settings are checked now, whichever source ends up using them.
  for (auto [id, key] : {std::pair<const char*, const char*>{awsenv::kEndpointURLSTS, "sts"}, {awsenv::kEndpointURLSSO, "sso"}}) {
    auto ep = serviceEndpoint(in, activeProfile(in.env), id, key, "https://unused.invalid");
    if (!ep.ok()) return Rc{nullptr, ep.err};
  }
  std::vector<ChainProvider::Source> srcs;
  std::string named = text::envTrimmed(in.env, awsenv::kProfile);
  if (!named.empty()) srcs.push_back({fmt::format("SharedConfigProfile({})", named), profileProvider(in, named)});
  srcs.push_back({"EnvConfigCredentials", std::make_shared<EnvProvider>(in.env)});

  std::string tokenFile = text::envTrimmed(in.env, awsenv::kWebIdentityTokenFile);
  std::string roleArn = text::envTrimmed(in.env, awsenv::kRoleARN);
  std::shared_ptr<CredentialsProvider> web;
  if (tokenFile.empty() && roleArn.empty()) {
    web = std::make_shared<FailingProvider>(Error::make(fmt::format("{} and {} not set", awsenv::kWebIdentityTokenFile, awsenv::kRoleARN)));
  } else if (tokenFile.empty() || roleArn.empty()) {
    web = std::make_shared<FailingProvider>(
        Error::make(fmt::format("{} and {} must both be set", awsenv::kWebIdentityTokenFile, awsenv::kRoleARN)));
  } else {
    auto sts = serviceEndpoint(in, activeProfile(in.env), awsenv::kEndpointURLSTS, "sts", defaultSTSEndpoint(in.region));
    if (!sts.ok()) return Rc{nullptr, sts.err};
    WebIdentitySettings w;
    w.tokenFile = tokenFile;
    w.roleArn = roleArn;
    w.sessionName = text::envTrimmed(in.env, awsenv::kRoleSessionName);
    w.stsEndpoint = sts.value;
    web = std::make_shared<WebIdentityProvider>(std::move(w), in.http);
  }
  srcs.push_back({"WebIdentityCredentials", web});

  if (named.empty()) srcs.push_back({"SharedConfigProfile(default)", profileProvider(in, "default")});
  srcs.push_back({"ContainerCredentials", std::make_shared<ContainerProvider>(b.containerSettings(), in.http)});
  auto imds = b.imdsSettings();
  if (!imds.ok()) return Rc{nullptr, imds.err};
  srcs.push_back({"EC2InstanceMetadata", std::make_shared<IMDSProvider>(imds.value, in.http)});
  return Rc{std::make_shared<ChainProvider>(std::move(srcs)), Error()};
}

}  // namespace bucketdesk::storage
