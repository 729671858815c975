/*
 * Builds the headers, descriptors and closing records of a ZIP archive around entry bytes that the
 * caller sends itself. An entry goes through a header, update calls for its bytes and endFile,
 * which adds its record to the central directory; a directory does it all in one call. The entry's
 * state lives in shared members, so entries cannot overlap. CentralRecords gathers the records in
 * memory and moves to a file for good once memory runs out.
 */
#include "api/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "api/errors.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

// In a 32-bit field this value means "see the ZIP64 field", so a size or offset equal to it needs
// ZIP64 too, hence the >= tests.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kFlags = 0x0008 | 0x0800;  // data descriptor, UTF-8 names
constexpr uint16_t kVersion = 20, kVersion64 = 45;
constexpr uint16_t kMadeBy = (3 << 8) | 45;  // Unix, so the modes below count

// ZIP numbers are little-endian: 0x1234 goes out as 34 12.
void put16(std::string& out, uint16_t v) {
  char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out.append(b, 2);
}
void put32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}
void put64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

}  // namespace

// Charges are taken in steps of this much, so that an entry costs no atomic
// operation on the shared budget.
constexpr int64_t kChargeStep = 64 * 1024;

// Makes the charge cover `total` bytes, not `total` more. With nothing held and a small need it
// asks for 64 KiB, so the next records usually return early.
bool CentralRecords::chargeMemory(size_t total) {
  const auto need = static_cast<int64_t>(MappedBytes::footprint(total));
  const int64_t held = memCharge_.size();
  if (need <= held) return true;
  const int64_t most = static_cast<int64_t>(MappedBytes::footprint(memoryLimit_)) - held;
  // Never asks for more than the full limit's footprint. If the rounded-up step is refused, the
  // exact shortfall is tried before giving up.
  const int64_t step = std::min(std::max(need - held, kChargeStep), most);
  return memCharge_.grow(memory_, step) || memCharge_.grow(memory_, need - held);
}

// `total` is the whole file's length after the write, so only the part above what is already held
// is charged.
Error CentralRecords::chargeDisk(uint64_t total) {
  const auto need = static_cast<int64_t>(total);
  const int64_t held = diskCharge_.size();
  if (need <= held) return {};
  if (diskCharge_.grow(spill_, std::max(need - held, kChargeStep)) || diskCharge_.grow(spill_, need - held)) return {};
  return Error::make("central directory: no room left for temporary files", errc::noSpace);
}

Error CentralRecords::append(std::string_view record) {
  if (!file_) {
    const size_t total = mem_.size() + record.size();
    if (total <= memoryLimit_ && chargeMemory(total)) {
      // The mapping is made once at its full limit, while the budget is charged only as records
      // arrive.
      if (mem_.capacity() == 0) mem_ = MappedBytes(memoryLimit_);
      if (mem_.append(record) == record.size()) {
        size_ += record.size();
        return {};
      }
    }
    // Past its memory, or the process has none to spare: the rest goes to disk.
    if (Error e = chargeDisk(total)) return e;
    auto f = spillFile_();
    if (!f.ok()) return f.err;
    // From here on file_ is set, and later calls skip the memory branch.
    file_ = std::move(f.value);
    // The earlier records go first, so each keeps its offset and read() works the same from either
    // place.
    if (Error e = file_->append(mem_.view())) return e;
    mem_ = MappedBytes();
    memCharge_.release();
  } else if (Error e = chargeDisk(static_cast<uint64_t>(file_->size()) + record.size())) {
    return e;
  }
  // Reached both right after the move to disk and on each later append, with the room already
  // charged.
  if (Error e = file_->append(record)) return e;
  size_ += record.size();
  return {};
}

Result<size_t> CentralRecords::read(uint64_t off, char* dst, size_t n) const {
  if (off >= size_) return {0, {}};
  // With 100 bytes recorded, reading 64 at offset 90 gives 10; at or past the end the result is 0
  // and no error.
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - off));
  if (!file_) {
    std::memcpy(dst, mem_.data() + off, n);
    return {n, {}};
  }
  if (Error e = file_->readExact(dst, n, static_cast<int64_t>(off))) return {0, e};
  return {n, {}};
}

void ZipWriter::header(std::string& out, std::string_view name, DosTime t, bool zip64, bool dir) {
  name_.assign(name);
  time_ = t;
  // Taken before offset_ moves on, since the central record must point at the start of this
  // header.
  headerOffset_ = offset_;
  zip64_ = zip64;
  crc_ = 0;
  written_ = 0;
  size_t start = out.size();
  put32(out, 0x04034b50);
  put16(out, zip64 ? kVersion64 : kVersion);
  // A directory has no data descriptor, so its flags name only UTF-8 and its zero sizes are final.
  put16(out, dir ? 0x0800 : kFlags);
  put16(out, 0);  // stored
  put16(out, t.time);
  put16(out, t.date);
  put32(out, 0);  // CRC-32, sizes: in the data descriptor
  put32(out, zip64 ? kMax32 : 0);
  put32(out, zip64 ? kMax32 : 0);
  put16(out, static_cast<uint16_t>(name.size()));
  // The ZIP64 extra field is a 2-byte tag, a 2-byte length and two 8-byte sizes: 20 bytes.
  put16(out, zip64 ? 20 : 0);
  out.append(name);
  if (zip64) {
    put16(out, 0x0001);
    put16(out, 16);
    put64(out, 0);
    put64(out, 0);
  }
  // `out` may already hold bytes from before, so only what was added here counts.
  offset_ += out.size() - start;
}

void ZipWriter::beginFile(std::string& out, std::string_view name, DosTime t, std::optional<uint64_t> size) {
  declared_ = size;
  // The header is sent before the data, so the choice of ZIP64 cannot wait: an unknown size must
  // take the wide form.
  header(out, name, t, !size || *size >= kMax32, false);
}

void ZipWriter::update(const char* data, size_t n) {
  crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n));
  written_ += n;
  offset_ += n;
}

// Checks the announced length before writing anything. The descriptor is 16 bytes, or 24 with
// ZIP64 sizes, and its width must match the choice made in the header.
Error ZipWriter::endFile(std::string& out) {
  if (declared_ && *declared_ != written_)
    return Error::make("entry length " + std::to_string(written_) + " differs from the announced " +
                       std::to_string(*declared_));
  size_t start = out.size();
  put32(out, 0x08074b50);
  put32(out, crc_);
  if (zip64_) {
    put64(out, written_);
    put64(out, written_);
  } else {
    put32(out, static_cast<uint32_t>(written_));
    put32(out, static_cast<uint32_t>(written_));
  }
  offset_ += out.size() - start;
  return record(zip64_, false);
}

Error ZipWriter::addDirectory(std::string& out, std::string_view name, DosTime t) {
  header(out, name, t, false, true);
  // The CRC and size are still the zeros that header() set.
  return record(false, true);
}

Error ZipWriter::record(bool zip64, bool dir) {
  // Independent of the entry's size: a small file starting beyond 4 GiB carries only its offset in
  // the extra field, 4 + 8 = 12 bytes.
  bool bigOffset = headerOffset_ >= kMax32;
  std::string extra;
  if (zip64 || bigOffset) {
    std::string fields;
    if (zip64) {
      put64(fields, written_);
      put64(fields, written_);
    }
    // The order is fixed, sizes before offset, and only values whose 32-bit field holds the marker
    // may appear.
    if (bigOffset) put64(fields, headerOffset_);
    put16(extra, 0x0001);
    put16(extra, static_cast<uint16_t>(fields.size()));
    extra += fields;
  }
  std::string rec;
  rec.reserve(46 + name_.size() + extra.size());
  put32(rec, 0x02014b50);
  put16(rec, kMadeBy);
  put16(rec, zip64 || bigOffset ? kVersion64 : kVersion);
  put16(rec, dir ? 0x0800 : kFlags);
  put16(rec, 0);
  put16(rec, time_.time);
  put16(rec, time_.date);
  put32(rec, crc_);
  put32(rec, zip64 ? kMax32 : static_cast<uint32_t>(written_));
  put32(rec, zip64 ? kMax32 : static_cast<uint32_t>(written_));
  put16(rec, static_cast<uint16_t>(name_.size()));
  put16(rec, static_cast<uint16_t>(extra.size()));
  put16(rec, 0);  // comment
  put16(rec, 0);  // disk
  put16(rec, 0);  // internal attributes
  // The upper 16 bits are the Unix type and mode, the lower ones the MS-DOS attributes, where 0x10
  // marks a directory.
  put32(rec, dir ? (040755u << 16) | 0x10 : 0100644u << 16);
  put32(rec, bigOffset ? kMax32 : static_cast<uint32_t>(headerOffset_));
  rec += name_;
  rec += extra;
  if (Error e = central_.append(rec)) return e;
  // Counted only once the record is stored, so the count agrees with the directory.
  ++entries_;
  return {};
}

void ZipWriter::endArchive(std::string& out, uint64_t centralOffset) {
  uint64_t cdSize = central_.size();
  // The 16-bit count has its own marker, so 65535 entries already need ZIP64.
  bool zip64 = entries_ >= 0xFFFF || cdSize >= kMax32 || centralOffset >= kMax32;
  if (zip64) {
    // The ZIP64 end record follows the central directory directly; the locator below tells readers
    // where it is.
    uint64_t recordOffset = centralOffset + cdSize;
    put32(out, 0x06064b50);
    // Length of the rest of this record: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, kMadeBy);
    put16(out, kVersion64);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries_);
    put64(out, entries_);
    put64(out, cdSize);
    put64(out, centralOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, recordOffset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  uint16_t count = entries_ >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(entries_);
  put16(out, count);
  put16(out, count);
  put32(out, cdSize >= kMax32 ? kMax32 : static_cast<uint32_t>(cdSize));
  put32(out, centralOffset >= kMax32 ? kMax32 : static_cast<uint32_t>(centralOffset));
  put16(out, 0);
}

// Rebuilds the name segment by segment: "a//../b/" becomes "a/b". A ".." is dropped and does not
// remove the segment before it.
std::string zipEntryName(std::string_view key) {
  std::string out;
  size_t start = 0;
  while (start <= key.size()) {
    size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) slash = key.size();
    std::string_view seg = key.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == "." || seg == "..") continue;
    // Judged by what was kept, so in "../C:/x" the drive segment still counts as first and gives
    // "C_/x".
    const bool first = out.empty();
    if (!first) out.push_back('/');
    for (std::string_view rest = seg; !rest.empty();) {
      text::CodePoint r = text::decodeCodePoint(rest);
      if (!r.valid)
        out.append("\xEF\xBF\xBD");
      else if (rest[0] == '\\' || isBidiControl(r.cp))
        out.push_back('_');
      else
        out.append(rest.substr(0, r.len));
      rest.remove_prefix(r.len);
    }
    // "C:" first is a drive on Windows, where an extractor would leave its folder.
    const auto letter = static_cast<unsigned char>(out[0] | 0x20);
    if (first && out.size() >= 2 && letter >= 'a' && letter <= 'z' && out[1] == ':') out[1] = '_';
  }
  return out;
}

}  // namespace bucketdesk::api
