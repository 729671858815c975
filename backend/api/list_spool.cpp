/*
 * Holds a listing's entries as packed records, in one string at first and then in a temporary file
 * with that string as its write buffer. Adding goes through the string alone, which spills or
 * flushes when it reaches its bound. A reader takes the file's bytes first and the string's after
 * them, so it sees the entries in the order added whether or not the string was flushed. Finishing
 * or sealing writes out the rest, and merging reads several spools, each already in key order,
 * into one.
 */
#include "api/list_spool.hpp"

#include <algorithm>
#include <cstring>

namespace bucketdesk::api {

namespace {

// A record: key length (uint32), size (int64), the time as it is held, the key.
constexpr size_t kHead = sizeof(uint32_t) + sizeof(int64_t) + sizeof(storage::Timestamp);

}  // namespace

Error EntrySpool::add(std::string_view key, int64_t size, const storage::Timestamp& t) {
  const auto len = static_cast<uint32_t>(key.size());  // keys come from a page reply, far below 4 GiB
  char head[kHead];
  std::memcpy(head, &len, sizeof len);
  std::memcpy(head + sizeof len, &size, sizeof size);
  std::memcpy(head + sizeof len + sizeof size, &t, sizeof t);
  mem_.append(head, kHead);
  mem_.append(key);
  ++count_;
  if (!file_) return mem_.size() > kListMemory ? spill() : Error();
  return mem_.size() >= kListMemory ? flush() : Error();
}

Error EntrySpool::spill() {
  auto made = TempFile::create(tempDir_);
  if (made.err) return made.err;
  // The file is set before flush(), which does nothing without one.
  file_ = std::move(made.value);
  Error err = flush();
  // From here on the buffer holds one piece at a time.
  std::string().swap(mem_);
  // A flush comes only after the record that reaches kListMemory, so the spare 1024 bytes take
  // that record's overhang without a reallocation while it is that short.
  mem_.reserve(kListMemory + 1024);
  return err;
}

Error EntrySpool::flush() {
  if (!file_ || mem_.empty()) return {};
  // Room is charged before the write, so a refusal leaves the records in mem_ and the file
  // unchanged.
  if (!charge_.grow(spillBudget(), static_cast<int64_t>(mem_.size())))
    return Error::make("spill budget of " + std::to_string(spillBudget().limit()) + " bytes spent");
  Error err = file_->append(mem_);
  mem_.clear();
  return err;
}

Error EntrySpool::finish() {
  Error err = flush();
  // Without a file mem_ is the only copy of the records and must stay. The swap frees its block,
  // which clearing the string would keep.
  if (file_) std::string().swap(mem_);
  return err;
}

Error EntrySpool::seal() {
  if (!file_ && count_ > 0)
    if (Error err = spill()) return err;
  return finish();
}

void EntrySpool::clear() {
  std::string().swap(mem_);
  file_.reset();
  charge_.release();
  count_ = 0;
}

Result<bool> EntrySpool::Reader::need(size_t n) {
  const std::string& mem = s_.mem_;
  if (!s_.file_) {
    // Not spilled: the records are read in place.
    if (memOff_ == mem.size()) return {false, {}};
    if (mem.size() - memOff_ < n) return {false, Error::make("listing spool: record cut short")};
    return {true, {}};
  }
  if (end_ - pos_ >= n) return {true, {}};
  // Never with an empty buffer: memmove of nothing still wants a real pointer.
  if (end_ > pos_ && pos_ > 0) std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
  // With 36 bytes left of a full 65536-byte buffer, those now sit at the front and the next read
  // asks for up to 65500.
  end_ -= pos_;
  pos_ = 0;
  if (buf_.size() < std::max(n, kListMemory)) buf_.resize(std::max(n, kListMemory));
  // The file first, then what is still buffered behind it.
  const int64_t inFile = s_.file_->size() - fileOff_;
  if (inFile > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(inFile, static_cast<int64_t>(buf_.size() - end_)));
    if (Error err = s_.file_->readExact(buf_.data() + end_, want, fileOff_)) return {false, err};
    fileOff_ += static_cast<int64_t>(want);
    end_ += want;
  }
  // The file leaves room here only once it is read to its end, so records from mem_ never overtake
  // earlier ones.
  if (end_ < buf_.size() && memOff_ < mem.size()) {
    const size_t want = std::min(buf_.size() - end_, mem.size() - memOff_);
    std::memcpy(buf_.data() + end_, mem.data() + memOff_, want);
    memOff_ += want;
    end_ += want;
  }
  if (end_ == 0) return {false, {}};
  if (end_ < n) return {false, Error::make("listing spool: record cut short")};
  return {true, {}};
}

Result<bool> EntrySpool::Reader::next(SpooledEntry& e) {
  Result<bool> more = need(kHead);
  if (!more.value) return more;
  const char* p = s_.file_ ? buf_.data() + pos_ : s_.mem_.data() + memOff_;
  uint32_t len;
  std::memcpy(&len, p, sizeof len);
  more = need(kHead + len);
  // The head was there, so an end at this point is a cut record, not a clean end.
  if (!more.value) return more.err ? more : Result<bool>{false, Error::make("listing spool: record cut short")};
  // The second need() may have moved or resized buf_, so the pointer is taken again.
  p = s_.file_ ? buf_.data() + pos_ : s_.mem_.data() + memOff_;
  std::memcpy(&e.size, p + sizeof len, sizeof e.size);
  std::memcpy(&e.lastModified, p + sizeof len + sizeof e.size, sizeof e.lastModified);
  e.key = std::string_view(p + kHead, len);
  if (s_.file_) pos_ += kHead + len;
  else memOff_ += kHead + len;
  return {true, {}};
}

Error EntrySpool::readAll(std::vector<FileEntry>& out) const {
  out.reserve(out.size() + count_);
  Reader rd(*this);
  SpooledEntry e;
  for (;;) {
    Result<bool> more = rd.next(e);
    if (more.err) return more.err;
    if (!more.value) return {};
    out.push_back(FileEntry{std::string(e.key), e.size, e.lastModified});
  }
}

Error EntrySpool::merge(const std::vector<const EntrySpool*>& in, EntrySpool& out, Error* timeErr) {
  std::vector<Reader> readers;
  readers.reserve(in.size());
  std::vector<SpooledEntry> heads(in.size());
  std::vector<size_t> heap;  // readers with an entry, least key on top
  // Standard heaps keep the greatest on top, so the comparison is reversed to bring the least key
  // there.
  const auto after = [&heads](size_t a, size_t b) { return heads[b].key < heads[a].key; };
  for (size_t i = 0; i < in.size(); ++i) {
    readers.emplace_back(*in[i]);
    Result<bool> more = readers[i].next(heads[i]);
    if (more.err) return more.err;
    if (more.value) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    // Reader i leaves the heap before its head changes; its index waits at the back to be pushed
    // again or dropped.
    std::pop_heap(heap.begin(), heap.end(), after);
    const size_t i = heap.back();
    const SpooledEntry& e = heads[i];
    if (timeErr && !*timeErr) *timeErr = rfc3339Error(e.lastModified);
    // The key stays valid until its reader reads on.
    if (Error err = out.add(e.key, e.size, e.lastModified)) return err;
    Result<bool> more = readers[i].next(heads[i]);
    if (more.err) return more.err;
    if (more.value) std::push_heap(heap.begin(), heap.end(), after);
    else heap.pop_back();
  }
  return {};
}

}  // namespace bucketdesk::api
