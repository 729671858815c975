// What the API layer is configured with. main builds it from the environment;
// nothing in api reads the environment itself.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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
  // The listening address (SERVER_ADDR): its host, and whether it is loopback,
  // shape the host allow-list (api/host_check.hpp).
  std::string listenAddr;
  // BUCKETDESK_ALLOWED_HOSTS: further host names that a browser may reach the
  // service by, as given (a port, if any, is ignored).
  std::vector<std::string> allowedHosts;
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
  // Key of the HMAC that seals resumable upload ids (BUCKETDESK_UPLOAD_SECRET,
  // or random bytes drawn at start-up). Never logged.
  std::string uploadSecret;
  // How long the bucket keeps an unfinished multipart upload before its
  // lifecycle rule aborts it (deploy/lifecycle.json): the Upload-Expires of a new upload.
  std::chrono::hours uploadExpiry = std::chrono::hours(24);
};

}  // namespace bucketdesk::api
