#include <fmt/format.h>

#include "storage/awsconfig.hpp"
#include "storage/client.hpp"
#include "storage/endpoint.hpp"
#include "storage/s3.hpp"
#include "storage/s3errors.hpp"
#include "text/text.hpp"

namespace bucketdesk::storage {

Result<s3Store> newS3StoreFromEnv(const appConfig& cfg, const EnvLookup& env) {
  LoadOptions lo;
  lo.region = cfg.Region;
  auto trimmed = [&](const char* name) {
    auto v = env(name);
    return v ? std::string(text::trimSpace(*v)) : std::string();
  };
  std::string id = trimmed("AWS_ACCESS_KEY_ID");
  std::string secret = trimmed("AWS_SECRET_ACCESS_KEY");
  if (!id.empty() && !secret.empty()) {
    Credentials c;
    c.accessKeyId = std::move(id);
    c.secretAccessKey = std::move(secret);
    c.sessionToken = trimmed("AWS_SESSION_TOKEN");
    c.source = "StaticCredentials";
    lo.staticCredentials = std::move(c);
  }
  auto loaded = loadAWSConfig(lo, env);
  if (!loaded.ok()) return {{}, Error::wrap("load aws config: " + loaded.err.text(), loaded.err)};
  AWSConfig& aws = loaded.value;

  ClientOptions co;
  co.region = aws.region;
  // The configured endpoint is applied last, so it wins over any other setting.
  co.endpoint = cfg.EndpointURL.empty() ? aws.s3EndpointURL : cfg.EndpointURL;
  co.usePathStyle = cfg.UsePathStyle;
  // A password in the endpoint would be quoted in every failure text that names
  // the URL (replies and logs): refused now, shown redacted.
  if (Error e = checkNoUserInfo(co.endpoint)) return {{}, Error::wrap("load aws config: " + e.text(), e)};
  co.credentials = aws.credentials;
  co.maxAttempts = aws.maxAttempts.value_or(kMaxAttempts);
  co.caBundle = aws.caBundle;
  co.proxy = aws.proxy;
  co.requestChecksumWhenSupported = aws.requestChecksum == ChecksumWhen::supported;
  co.responseChecksumWhenSupported = aws.responseChecksum == ChecksumWhen::supported;

  s3Store st;
  st.client = makeS3Client(co);
  st.uploader = std::make_shared<Uploader>(st.client);
  st.bucket = cfg.Bucket;
  st.prefix = cfg.Prefix;
  return {std::move(st), Error()};
}

Result<s3Store> newS3Store(const appConfig& cfg) { return newS3StoreFromEnv(cfg, processEnv()); }

}  // namespace bucketdesk::storage
