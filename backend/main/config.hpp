// The service's configuration: the process environment, read once at start-up
// through one lookup, turned into one options record per layer.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "api/options.hpp"
#include "http/server.hpp"
#include "storage/options.hpp"
#include "text/env.hpp"
#include "text/error.hpp"

namespace bucketdesk {

struct AppConfig {
  // SERVER_ADDR, BUCKETDESK_HEADER_MEMORY, BUCKETDESK_DRAIN_SECONDS.
  http::ServerOptions server;
  // AWS_REGION, S3_BUCKET, S3_PREFIX, AWS_ENDPOINT_URL, AWS_USE_PATH_STYLE, and
  // the lookup through which the shared config and credential chain read the
  // other AWS_* settings.
  storage::StorageOptions storage;
  // FRONTEND_ORIGIN, TMPDIR, BUCKETDESK_FORM_MEMORY, BUCKETDESK_SPILL_LIMIT and the
  // test aid BUCKETDESK_TEST_UPLOAD_DEADLINE_MS; BUCKETDESK_LIST_CONCURRENCY and the
  // test aids BUCKETDESK_TEST_LIST_SEND_STALL_MS and BUCKETDESK_TEST_ARCHIVE_CENTRAL_MEMORY;
  // BUCKETDESK_ALLOWED_HOSTS; BUCKETDESK_UPLOAD_SECRET (random bytes when unset, so
  // that uploads resume only against this process; nothing is logged about it);
  // BUCKETDESK_ARCHIVE_CONCURRENCY and the test aids BUCKETDESK_TEST_ARCHIVE_WAIT_MS and
  // BUCKETDESK_TEST_ARCHIVE_SEND_STALL_MS.
  api::APIOptions api;
};

// The process environment as a lookup; the one place that reads it.
text::EnvLookup processEnv();

// A byte count: decimal digits, optionally followed by KiB, MiB or GiB (or K, M, G).
Result<int64_t> parseByteSize(std::string_view s);

// Trimmed value of the variable `name`, or `fallback` when that is empty.
std::string envOrDefault(const text::EnvLookup& env, const char* name, const std::string& fallback);

// BUCKETDESK_SPILL_LIMIT when unset: the smaller of 10 GiB and half the space
// free to the service in tempDir's file system now (10 GiB when it cannot be asked).
int64_t defaultSpillLimit(const std::string& tempDir);

// Reads all the variables, then checks AWS_REGION, S3_BUCKET,
// BUCKETDESK_FORM_MEMORY and BUCKETDESK_SPILL_LIMIT in that order, then
// BUCKETDESK_LIST_CONCURRENCY, BUCKETDESK_ARCHIVE_CONCURRENCY, BUCKETDESK_HEADER_MEMORY
// and BUCKETDESK_DRAIN_SECONDS. The record as read
// comes back with the error.
Result<AppConfig> loadConfig(const text::EnvLookup& env);

}  // namespace bucketdesk
