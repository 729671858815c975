// A streaming ZIP writer: stored entries (no compression), each followed by a
// data descriptor with its CRC-32 and sizes, UTF-8 names, and ZIP64 records
// wherever a size, an offset or the entry count needs them. It never sees the
// archive whole: the caller sends what it appends to `out` and the entry bytes
// in between; only the central directory is kept, in CentralRecords.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/content_rules.hpp"
#include "api/mapped_bytes.hpp"
#include "api/memory_budget.hpp"
#include "api/temp_file.hpp"
#include "text/error.hpp"

namespace bucketdesk::api {

// The central directory while the entries stream: in memory (a mapping of its
// own, charged page by page to `memory`) up to `memoryLimit` bytes and while
// `memory` has room, then in a temporary file from `spillFile`, every byte of
// it charged to `spill` before it is written (a spent budget fails the append
// with errc::noSpace). Both charges go back when the records go.
class CentralRecords {
 public:
  using SpillFn = std::function<Result<std::shared_ptr<TempFile>>()>;
  CentralRecords(size_t memoryLimit, MemoryBudget& memory, MemoryBudget& spill, SpillFn spillFile)
      : memoryLimit_(memoryLimit), memory_(memory), spill_(spill), spillFile_(std::move(spillFile)) {}
  Error append(std::string_view record);
  uint64_t size() const noexcept { return size_; }
  bool spilled() const noexcept { return file_ != nullptr; }
  // Reads min(n, size() - off) bytes at `off` into dst; returns how many.
  Result<size_t> read(uint64_t off, char* dst, size_t n) const;

 private:
  bool chargeMemory(size_t total);
  Error chargeDisk(uint64_t total);

  size_t memoryLimit_;
  MemoryBudget& memory_;
  MemoryBudget& spill_;
  SpillFn spillFile_;
  MappedBytes mem_;
  MemoryGrant memCharge_, diskCharge_;
  std::shared_ptr<TempFile> file_;
  uint64_t size_ = 0;
};

class ZipWriter {
 public:
  explicit ZipWriter(CentralRecords& central) : central_(central) {}

  // Appends the local header of a file entry. `size`: the length the entry will
  // have, when known (an unknown or a 4 GiB one makes the entry ZIP64).
  void beginFile(std::string& out, std::string_view name, DosTime t, std::optional<uint64_t> size);
  // Counts entry bytes (and their CRC-32) that the caller sends after the header.
  void update(const char* data, size_t n);
  // Appends the data descriptor and records the entry. Fails when the bytes sent
  // differ from the size given to beginFile, or the central directory cannot grow.
  Error endFile(std::string& out);
  // A folder entry ("name/"), complete at once.
  Error addDirectory(std::string& out, std::string_view name, DosTime t);

  // The central directory starts here: the caller sends central().size() bytes
  // of central(), then what endArchive appends.
  uint64_t offset() const noexcept { return offset_; }
  uint64_t entries() const noexcept { return entries_; }
  const CentralRecords& central() const noexcept { return central_; }
  void endArchive(std::string& out, uint64_t centralOffset);

 private:
  void header(std::string& out, std::string_view name, DosTime t, bool zip64, bool dir);
  Error record(bool zip64, bool dir);

  CentralRecords& central_;
  uint64_t offset_ = 0;  // bytes of the archive so far
  uint64_t entries_ = 0;
  // The entry in progress.
  std::string name_;
  DosTime time_;
  uint64_t headerOffset_ = 0;
  std::optional<uint64_t> declared_;
  bool zip64_ = false;
  uint32_t crc_ = 0;
  uint64_t written_ = 0;
};

// The entry name of a key: "." and ".." segments and empty ones dropped (so no
// entry can reach outside the folder it is extracted into), "\" as "_" (a
// separator on Windows), the ":" of a drive letter opening the name ("C:") as
// "_", bidirectional controls (isBidiControl) as "_" (they make a name read as
// another), and bytes that are not UTF-8 as U+FFFD (the entry claims UTF-8).
// Empty when nothing is left.
std::string zipEntryName(std::string_view key);

}  // namespace bucketdesk::api
