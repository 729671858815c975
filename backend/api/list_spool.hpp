// Where a listing keeps its entries until the reply can go out: a compact record
// per entry, in memory up to a small bound, beyond it in an anonymous temporary
// file whose bytes are charged to the process's spill budget (spillBudget()).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/list.hpp"
#include "api/memory_budget.hpp"
#include "api/temp_file.hpp"
#include "text/error.hpp"

namespace bucketdesk::api {

// Bytes a listing keeps in memory before it moves to its temporary file; also
// the size of the pieces in which it writes and reads that file.
constexpr size_t kListMemory = 64 * 1024;

// One entry as read back; `key` is valid until the next read.
struct SpooledEntry {
  std::string_view key;
  int64_t size = 0;
  storage::Timestamp lastModified;
};

class EntrySpool {
 public:
  explicit EntrySpool(std::string tempDir) : tempDir_(std::move(tempDir)) {}

  // Keeps one entry, in the order given. Fails when the temporary file cannot
  // get the room: spill budget spent, or the file cannot be made or written.
  // The error's text may name the file: it is for the log, not for a client.
  Error add(std::string_view key, int64_t size, const storage::Timestamp& t);
  // Writes out what is still buffered (reading does not need it).
  Error flush();
  // The last entry is in: writes out what is buffered and, once spilled, lets the
  // write buffer go, so that a reply waiting on its client holds only the file.
  Error finish();
  // As finish(), but the entries go to the file however few they are: for a
  // piece of a sort, which must not keep its memory while it waits.
  Error seal();
  // Forgets every entry and gives back memory, file and budget.
  void clear();

  size_t count() const noexcept { return count_; }
  bool spilled() const noexcept { return file_ != nullptr; }

  // Reads the entries back in order.
  class Reader {
   public:
    explicit Reader(const EntrySpool& s) : s_(s) {}
    // The next entry into `e`; false at the end.
    Result<bool> next(SpooledEntry& e);

   private:
    // Makes n bytes available at pos_; false at a clean end.
    Result<bool> need(size_t n);
    const EntrySpool& s_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;
    int64_t fileOff_ = 0;
    size_t memOff_ = 0;
  };

  // Every entry back as FileEntry values, in order.
  Error readAll(std::vector<FileEntry>& out) const;

  // Merges spools whose entries are each in key order into `out`, in key order;
  // with `timeErr`, the first time in that order that cannot be written goes there.
  // One read buffer (kListMemory) a spool.
  static Error merge(const std::vector<const EntrySpool*>& in, EntrySpool& out, Error* timeErr);

 private:
  Error spill();

  std::string tempDir_;
  std::string mem_;  // every record while not spilled, then the records not yet written
  std::shared_ptr<TempFile> file_;
  MemoryGrant charge_;  // of spillBudget(), for the file's bytes
  size_t count_ = 0;
};

}  // namespace bucketdesk::api
