/*
 * Builds one AWSConfig from the caller's options, the environment and the shared files, returning
 * at the first setting that is invalid. The files are read first and the profile is fixed next,
 * because the lookups that follow fall back to that profile. Region, CA bundle and proxy have to
 * be settled before the credentials chain is built, since they are among its inputs. The chosen
 * provider, static or chain, ends up behind a CachingProvider.
 */
#include "storage/awsconfig.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>

#include "storage/aws_variables.hpp"
#include "storage/creds/caching.hpp"
#include "storage/creds/chain.hpp"
#include "storage/creds/static.hpp"
#include "storage/local_file.hpp"
#include "storage/shared_files.hpp"
#include "text/ascii.hpp"
#include "text/env_trimmed.hpp"

namespace bucketdesk::storage {

namespace {

// Proves only that the file can be read and yields at least one certificate. Nothing parsed is
// kept: the config carries the path.
Error checkCABundle(const std::string& path) {
  LocalFile f = readLocalFile(path);
  if (f.missing)
    return Error::make(fmt::format("failed to load custom CA bundle PEM file: open {}: no such file or directory", path));
  if (!f.ok())
    return Error::make(
        fmt::format("failed to load custom CA bundle PEM file: failed to read shared file {}: {}", path, f.err.text()));
  // The memory BIO reads f.text in place, so f has to outlive it.
  BIO* bio = BIO_new_mem_buf(f.text.data(), static_cast<int>(f.text.size()));
  int certs = 0;
  // A null return is also how the end of the text shows, so it just ends the loop, and only a
  // count of zero is a failure.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++certs;
    X509_free(x);
  }
  BIO_free(bio);
  if (certs == 0)
    return Error::make(fmt::format("failed to load custom CA bundle PEM file: no certificates in {}", path));
  return Error();
}

// Case is ignored, so "WHEN_REQUIRED" gives required. `name` serves only the error text, and the
// value returned beside an error carries no meaning.
Result<ChecksumWhen> parseChecksumWhen(const char* name, const std::string& v) {
  if (text::iequalsASCII(v, "when_supported")) return {ChecksumWhen::supported, Error()};
  if (text::iequalsASCII(v, "when_required")) return {ChecksumWhen::required, Error()};
  return {ChecksumWhen::supported,
          Error::make(fmt::format("invalid value for {}, {}, must be when_supported or when_required", name, v))};
}

}  // namespace

Result<AWSConfig> loadAWSConfig(const LoadOptions& opts, const text::EnvLookup& env) {
  using R = Result<AWSConfig>;
  AWSConfig cfg;
  auto files = loadSharedFiles(env);
  if (!files.ok()) return R{{}, files.err};
  auto shared = std::make_shared<const SharedFiles>(std::move(files.value));
  auto sectionsRead = loadConfigSections(shared->configPath);
  if (!sectionsRead.ok()) return R{{}, sectionsRead.err};
  auto sections = std::make_shared<const ConfigSections>(std::move(sectionsRead.value));

  // Only a profile that was asked for by name must exist; the "default" fallback is not checked.
  std::string profile = text::envTrimmed(env, awsenv::kProfile);
  if (!profile.empty() && !shared->hasProfile(profile))
    return R{{}, Error::make(fmt::format("failed to get shared config profile, {}", profile))};
  cfg.profile = profile.empty() ? "default" : profile;
  // The environment wins over the profile. A variable that trims to nothing counts as unset and
  // falls through to the profile, and a setting found in neither gives "", which the code below
  // treats as not set.
  auto setting = [&](const char* envName, const char* key) -> std::string {
    std::string v = text::envTrimmed(env, envName);
    if (v.empty() && key) v = shared->value(cfg.profile, key).value_or("");
    return v;
  };

  cfg.region = opts.region;
  if (cfg.region.empty()) cfg.region = setting(awsenv::kRegion, "region");

  // The region must be final by now, as it is handed over here; in.http is filled in further down,
  // once the CA bundle and proxy are known.
  ChainInputs in{env, shared, sections, cfg.region, {}, opts.endpointURL};
  // AWS_ENDPOINT_URL_S3, the profile's services section, AWS_ENDPOINT_URL, endpoint_url.
  auto s3Endpoint = serviceEndpoint(in, cfg.profile, awsenv::kEndpointURLS3, "s3", "");
  if (!s3Endpoint.ok()) return R{{}, s3Endpoint.err};
  cfg.s3EndpointURL = s3Endpoint.value;

  if (std::string v = setting(awsenv::kRetryMode, "retry_mode"); !v.empty()) {
    // The lowered form is checked and stored, so "Adaptive" becomes "adaptive", while the error
    // quotes the value as it was written.
    std::string mode = text::toLowerASCII(v);
    if (mode != "standard" && mode != "adaptive" && mode != "legacy")
      return R{{}, Error::make(fmt::format("invalid value for retry_mode ({}), {}, must be standard, adaptive or legacy", awsenv::kRetryMode, v))};
    cfg.retryMode = mode;
  }

  auto proxy = http::proxySettingsFromEnv(env);
  if (!proxy.ok()) return R{{}, proxy.err};
  cfg.proxy = std::make_shared<const http::ProxySettings>(std::move(proxy.value));

  if (std::string v = setting(awsenv::kMaxAttempts, "max_attempts"); !v.empty()) {
    char* end = nullptr;
    // strtol reports overflow only through errno, so it is cleared first. The end check rejects
    // trailing text: "5x" stops at the x and fails, as do "0" and "101" by range.
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < 1 || n > 100)
      return R{{}, Error::make(fmt::format("invalid value for max_attempts ({}), {}, need an integer from 1 to 100", awsenv::kMaxAttempts, v))};
    cfg.maxAttempts = static_cast<int>(n);
  }

  cfg.caBundle = setting(awsenv::kCABundle, "ca_bundle");
  if (!cfg.caBundle.empty())
    if (Error e = checkCABundle(cfg.caBundle)) return R{{}, e};

  // When unset, this and the response setting below keep the defaults of AWSConfig.
  if (std::string v = setting(awsenv::kRequestChecksumCalculation, "request_checksum_calculation"); !v.empty()) {
    auto w = parseChecksumWhen("request_checksum_calculation", v);
    if (!w.ok()) return R{{}, w.err};
    cfg.requestChecksum = w.value;
  }
  if (std::string v = setting(awsenv::kResponseChecksumValidation, "response_checksum_validation"); !v.empty()) {
    auto w = parseChecksumWhen("response_checksum_validation", v);
    if (!w.ok()) return R{{}, w.err};
    cfg.responseChecksum = w.value;
  }

  // The chain is built (and its settings checked) even when static keys make it unused.
  in.http = makeCredsHTTP(cfg.caBundle, cfg.proxy);
  auto chain = buildStandardChain(in);
  if (!chain.ok()) return R{{}, chain.err};
  std::shared_ptr<CredentialsProvider> inner;
  if (opts.staticCredentials)
    inner = std::make_shared<StaticProvider>(*opts.staticCredentials);
  else
    inner = chain.value;
  cfg.credentials = std::make_shared<CachingProvider>(std::move(inner));
  return R{std::move(cfg), Error()};
}

}  // namespace bucketdesk::storage
