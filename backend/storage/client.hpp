// The S3Client on the pooled HTTP(S) client: addressing, SigV4, retries with
// back-off, the failure texts, CRC32 on writes and checksum checks on reads.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/client.hpp"
#include "http/proxy.hpp"
#include "storage/awaitable.hpp"
#include "storage/credentials.hpp"
#include "storage/options.hpp"
#include "storage/s3_client.hpp"

namespace bucketdesk::storage {

// What the S3 client sends requests through; tests put a scripted one in.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual awaitable<Result<std::unique_ptr<http::Response>>> send(const Context& ctx,
                                                                   const http::OutgoingRequest& req) = 0;
};

struct S3ClientOptions {
  std::string region;
  std::string endpoint;  // empty: the regional S3 endpoint
  bool usePathStyle = false;
  std::shared_ptr<CredentialsProvider> credentials;
  int maxAttempts = 3;
  std::string caBundle;  // empty: the system CA store
  std::shared_ptr<const http::ProxySettings> proxy;  // null: no proxy
  // false: PutObject carries no checksum unless asked (parts always carry CRC32).
  bool requestChecksumWhenSupported = true;
  // false: GetObject neither asks for nor checks the object's checksum.
  bool responseChecksumWhenSupported = true;
  std::shared_ptr<Transport> transport;  // null: the pooled HTTP(S) client
  // The wait after the n-th failed attempt; null: random below min(2^n s, 20 s).
  std::function<std::chrono::nanoseconds(int failedAttempts)> backoff;
  std::function<std::chrono::system_clock::time_point()> clock;  // null: the system clock
};

std::shared_ptr<S3Client> makeS3Client(const S3ClientOptions& opts);
// The client the storage options and the standard AWS settings give (newS3Store's;
// defined in store.cpp). Fails with "load aws config: " and the loader's text.
Result<std::shared_ptr<S3Client>> newS3Client(const StorageOptions& opts);

}  // namespace bucketdesk::storage
