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

// One options record per layer; which settings fill which record is the
// table in main/settings.cpp.
struct AppConfig {
  http::ServerOptions server;
  // With the lookup through which the shared config and credential chain read
  // the other AWS_* settings.
  storage::StorageOptions storage;
  api::APIOptions api;
};

// The process environment as a lookup; the one place that reads it.
text::EnvLookup processEnv();

// A byte count: decimal digits, optionally followed by KiB, MiB or GiB (or K, M, G).
Result<int64_t> parseByteSize(std::string_view s);

// Trimmed value of the variable `name`, or `fallback` when that is empty.
std::string envOrDefault(const text::EnvLookup& env, const char* name, const std::string& fallback);

// BUCKETDESK_SPILL_LIMIT when unset: the smaller of APIOptions' spill limit
// (10 GiB) and half the space free to the service in tempDir's file system now
// (the former when it cannot be asked).
int64_t defaultSpillLimit(const std::string& tempDir);

// Reads every setting of the table (main/settings.hpp) in its order; the first
// that fails its check (AWS_REGION, S3_BUCKET, then the BUCKETDESK_* values)
// gives the error. The record as read comes back with the error.
Result<AppConfig> loadConfig(const text::EnvLookup& env);

}  // namespace bucketdesk
