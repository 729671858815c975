// What the API layer is configured with. main builds it from the environment;
// nothing in api reads the environment itself.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace bucketdesk::api {

struct ApiOptions {
  // The one origin whose pages may call the API (CORS and the cross-origin check).
  std::string frontendOrigin;
  // Where upload parts that do not fit in memory go (the request's temporary file).
  std::string tempDir = "/tmp";
  // Bytes of uploaded file content that all forms in progress may keep in memory together.
  int64_t formMemory = int64_t(512) << 20;
  // Bytes that temporary files of all requests together may hold on disk.
  int64_t spillLimit = int64_t(10) << 30;
  std::chrono::milliseconds listDeadline = std::chrono::seconds(30);
  // Listings building their reply at once across the process; more wait their
  // turn, within the listing deadline.
  int listConcurrency = 8;
  // A listing's reply goes out in pieces: the client must take each piece within
  // listSendStall and the whole reply within listSendDeadline, or the connection
  // closes.
  std::chrono::milliseconds listSendStall = std::chrono::seconds(30);
  std::chrono::milliseconds listSendDeadline = std::chrono::minutes(5);
  std::chrono::milliseconds deleteDeadline = std::chrono::seconds(30);
  std::chrono::milliseconds uploadDeadline = std::chrono::minutes(5);
  std::chrono::milliseconds downloadDeadline = std::chrono::minutes(5);
  // A whole archive (GET/POST /api/archive), listing and every object included.
  std::chrono::milliseconds archiveDeadline = std::chrono::minutes(60);
  // Bytes of an archive's central directory kept in memory; the rest goes to a
  // temporary file under the spill budget.
  int64_t archiveCentralMemory = int64_t(16) << 20;
};

}  // namespace bucketdesk::api
