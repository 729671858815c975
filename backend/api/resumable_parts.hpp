// The body of a resumable upload's PATCH (or creating POST), cut into parts of
// the upload's part size and sent to the store as each fills. Parts live in
// memory charged to the process's form memory budget; nothing goes to disk.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/handler.hpp"
#include "api/upload_id.hpp"
#include "storage/store.hpp"

namespace bucketdesk::api {

// Parts of one request held in memory at once: the one filling and those being sent.
constexpr int kUploadPartsHeld = 4;

struct PartRun {
  std::vector<storage::CompletedPart> sent;  // consecutive from the first part of the run
  int64_t offset = 0;                        // after the whole parts that are stored
  Error err;                                 // a part the store did not take
  bool busy = false;                         // no memory for a part: nothing more was read
};

// Reads r's body from `offset` (a part boundary) on. A body that ends inside a
// part, or a client that goes away, keeps the whole parts before it. Each part
// send has `partTimeout` and is not tied to the request, so a part whose bytes
// all arrived is stored even when the client has gone.
awaitable<PartRun> receiveParts(storage::MultipartUpload upload, const UploadToken& t,
                                Request& r, int64_t offset, std::chrono::milliseconds partTimeout);

}  // namespace bucketdesk::api
