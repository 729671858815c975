// What the API layer is configured with. main builds it from the environment;
// nothing in api reads the environment itself.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bucketdesk::api {

struct APIOptions {
  // The one origin whose pages may call the API (CORS and the cross-origin check).
  std::string frontendOrigin;
  // Where upload parts that do not fit in memory go (the request's temporary file).
  std::string tempDir = "/tmp";
  // Bytes of uploaded file content that all forms in progress may keep in memory together.
  int64_t formMemory = int64_t(512) << 20;
  // Bytes that temporary files of all requests together may hold on disk.
  int64_t spillLimit = int64_t(10) << 30;
  // Of spillLimit, the bytes that uploads may not take: listings and archives
  // still get their replies out while uploads hold the rest.
  int64_t spillListingShare = (int64_t(10) << 30) / 4;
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

  // The folder routes (browse, new folder, deletions, moves).
  int64_t bulkBodyLimit = int64_t(8) << 20;  // bytes of a JSON request body
  size_t bulkMaxItems = 10000;               // keys + folders of a deletion, items of a move
  size_t deleteBatchesInFlight = 4;          // DeleteObjects requests at once (1,000 keys each)
  size_t copiesInFlight = 16;                // object copies of a move at once
  // Objects above this size are copied in parts (UploadPartCopy); the store's
  // limit for one CopyObject is 5 GiB. Part size: copyPartSize, or the switch
  // point when that is smaller, raised so that no copy needs over 10,000 parts.
  int64_t copySwitchPoint = int64_t(5) << 30;
  int64_t copyPartSize = int64_t(512) << 20;
  std::chrono::milliseconds copyDeadline = std::chrono::minutes(5);  // each copy request
  std::chrono::milliseconds progressInterval = std::chrono::milliseconds(250);
  // A whole archive (GET/POST /api/archive), listing and every object included.
  std::chrono::milliseconds archiveDeadline = std::chrono::minutes(60);
  // Archives written at once across the process; more wait their turn for up
  // to archiveWait, then get 503.
  int archiveConcurrency = 16;
  std::chrono::milliseconds archiveWait = std::chrono::seconds(30);
  // The client must take each 64 KiB piece of an archive within this, or the
  // reply is cut and its place freed.
  std::chrono::milliseconds archiveSendStall = std::chrono::seconds(30);
  // Bytes of an archive's central directory kept in memory; the rest goes to a
  // temporary file under the spill budget.
  int64_t archiveCentralMemory = int64_t(16) << 20;
};

}  // namespace bucketdesk::api
