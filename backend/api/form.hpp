// The streamed multipart/form-data reader of the upload endpoint. It consumes the
// request body as it arrives, keeps small file parts in memory and spills larger
// ones into one temporary file per request, which has no name in the file system
// and goes when the Form (or a failed read) goes away, or the process ends.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/byte_buffer.hpp"
#include "api/memory_budget.hpp"
#include "api/temp_file.hpp"
#include "http/server.hpp"
#include "storage/store.hpp"
#include "text/error.hpp"

namespace bucketdesk::api {

// The budgets of one read. The defaults are the service's; tests inject small ones.
struct FormLimits {
  int64_t maxMemory = 67108864;                 // file content kept in memory
  int64_t maxTotalMemory = 67108864 + 10485760;  // everything kept in memory
  int maxParts = 1000;
  int64_t maxFileHeaderLines = 10000;  // header lines of all file parts together
  int64_t maxQueryParams = 10000;
  std::string tempDir;  // where the temporary file goes (APIOptions::tempDir); empty: /tmp
  size_t bufferSize = 256 * 1024;  // read buffer; large blocks go to the temp file
  MemoryBudget* sharedMemory = &formMemoryBudget();  // file content in memory, process-wide
  // Names, values and header blocks in memory, process-wide: the same budget as
  // sharedMemory in the service; separate so that tests can watch each.
  MemoryBudget* sharedFormData = &formMemoryBudget();
  MemoryBudget* spill = &spillBudget(SpillClass::upload);  // bytes in temporary files, process-wide
  // Bytes to leave free in tempDir's file system: a part spills, and goes on
  // spilling, only while more than this would stay free. Negative: the smaller
  // of 256 MiB and a twentieth of the file system.
  int64_t spillReserve = -1;
};

struct FilePart {
  std::string filename;  // last "/"-element of the sent name; never empty
  http::HeaderMap header;  // the part's own header, names in canonical form
  int64_t size = 0;
  // Content: in memory, or [offset, offset + size) of the temporary file.
  MemoryGrant grant;  // what `memory` holds of the process-wide budget (released after it)
  ByteBuffer memory;
  std::shared_ptr<TempFile> file;
  int64_t offset = 0;

  bool inFile() const noexcept { return file != nullptr; }
  // Random access to the content, for the upload (no copy of memory content;
  // file content is read with pread at the caller's offsets).
  std::unique_ptr<storage::ByteSource> open() const;
};

struct Form {
  // Given back last, after what they pay for.
  MemoryGrant memory;  // names, values and kept header blocks, of sharedFormData
  MemoryGrant spilled;  // bytes written to the temporary file, of the spill budget
  std::map<std::string, std::vector<std::string>> values;  // query values first, then body values
  std::map<std::string, std::vector<FilePart>> files;
  std::shared_ptr<TempFile> tempFile;  // removed when the last owner goes

  // The first value of `name`, or empty.
  std::string_view firstValue(std::string_view name) const;
  // The first file part of `name`, or nullptr.
  const FilePart* firstFile(std::string_view name) const;
};

// Reads the URL query and the whole multipart body of `r`. Faults of the query
// are reported only after the body was read without fault. The limits are taken
// by value: a temporary in the caller's co_await expression must not be relied on.
boost::asio::awaitable<Result<Form>> readForm(http::Request& r, FormLimits limits);

// The last "/"-element of a sent file name (trailing "/" dropped; "/" stays "/").
std::string lastPathElement(std::string_view name);

}  // namespace bucketdesk::api
