#include "storage/store.hpp"

#include "storage/aws_variables.hpp"
#include "storage/awsconfig.hpp"
#include "storage/client.hpp"
#include "storage/endpoint.hpp"
#include "storage/s3errors.hpp"
#include "text/env_trimmed.hpp"

namespace bucketdesk::storage {

Result<S3Store> newS3Store(const StorageOptions& opts) {
  const text::EnvLookup& env = opts.env;
  LoadOptions lo;
  lo.region = opts.region;
  lo.endpointURL = opts.endpointURL;
  std::string id = text::envTrimmed(env, awsenv::kAccessKeyId);
  std::string secret = text::envTrimmed(env, awsenv::kSecretAccessKey);
  if (!id.empty() && !secret.empty()) {
    Credentials c;
    c.accessKeyId = std::move(id);
    c.secretAccessKey = std::move(secret);
    c.sessionToken = text::envTrimmed(env, awsenv::kSessionToken);
    c.source = "StaticCredentials";
    lo.staticCredentials = std::move(c);
  }
  auto loaded = loadAWSConfig(lo, env);
  if (!loaded.ok()) return {{}, Error::wrap("load aws config: " + loaded.err.text(), loaded.err)};
  AWSConfig& aws = loaded.value;

  S3ClientOptions co;
  co.region = aws.region;
  // The configured endpoint is applied last, so it wins over any other setting.
  co.endpoint = opts.endpointURL.empty() ? aws.s3EndpointURL : opts.endpointURL;
  co.usePathStyle = opts.usePathStyle;
  // A password in the endpoint would be quoted in every failure text that names
  // the URL (replies and logs): refused now, shown redacted.
  if (Error e = checkNoUserInfo(co.endpoint)) return {{}, Error::wrap("load aws config: " + e.text(), e)};
  co.credentials = aws.credentials;
  co.maxAttempts = aws.maxAttempts.value_or(kMaxAttempts);
  co.caBundle = aws.caBundle;
  co.proxy = aws.proxy;
  co.requestChecksumWhenSupported = aws.requestChecksum == ChecksumWhen::supported;
  co.responseChecksumWhenSupported = aws.responseChecksum == ChecksumWhen::supported;

  S3Store st;
  st.client = makeS3Client(co);
  st.uploader = std::make_shared<Uploader>(st.client);
  st.bucket = opts.bucket;
  st.prefix = opts.prefix;
  return {std::move(st), Error()};
}

}  // namespace bucketdesk::storage
