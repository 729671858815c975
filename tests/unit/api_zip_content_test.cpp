// The archive writer and the content route's rules: Range headers, HTTP dates,
// Content-Disposition names, inline types, entry names and the ZIP records
// (read back here by a small reader of the central directory).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "api/content_rules.hpp"
#include "api/errors.hpp"
#include "api/media_type.hpp"
#include "api/zip_writer.hpp"
#include "support/temp_dir.hpp"

namespace bucketdesk::api {
namespace {

TEST(RangeHeader, OneRangeOfBytesOrNothing) {
  struct Case {
    const char* in;
    const char* want;  // header() of the result; nullptr: no range (whole object)
  };
  // Spaces and letter case are forgiven; several ranges, a reversed range, signs and numbers too
  // large for 64 bits are not. "bytes=-0" is well formed, so it is kept even though it asks for
  // the last zero bytes.
  const Case cases[] = {
      {"bytes=0-9", "bytes=0-9"},      {"bytes=5-", "bytes=5-"},     {"bytes=-3", "bytes=-3"},
      {" bytes = 7-7 ", "bytes=7-7"},  {"BYTES=1-2", "bytes=1-2"},   {"bytes=-0", "bytes=-0"},
      {"bytes=0-1,3-4", nullptr},      {"bytes=5-2", nullptr},       {"items=0-1", nullptr},
      {"bytes=x-", nullptr},           {"bytes=-", nullptr},         {"bytes=+1-2", nullptr},
      {"bytes=1--2", nullptr},         {"bytes=0-99999999999999999999", nullptr},
      {"bytes 0-1", nullptr},          {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseRangeHeader(c.in);
    if (!c.want) {
      EXPECT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      // header() writes the range anew from what was parsed, so " bytes = 7-7 " comes out as
      // "bytes=7-7".
      EXPECT_EQ(r->header(), c.want) << c.in;
    }
  }
  // The total is what follows the slash, and it must be digits up to the end. "*" means the length
  // is unknown and gives no value.
  EXPECT_EQ(totalOfContentRange("bytes 0-9/1000"), 1000);
  EXPECT_FALSE(totalOfContentRange("bytes */1000x"));
  EXPECT_FALSE(totalOfContentRange("bytes 0-9/*"));
}

TEST(HTTPDate, PreferredFormOnlyAndDOSTime) {
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // This and the next line write the same instant in the two older HTTP date forms, which are
  // refused rather than converted.
  EXPECT_FALSE(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"));
  EXPECT_FALSE(parseHTTPDate("Sun Nov  6 08:49:37 1994"));
  EXPECT_FALSE(parseHTTPDate("Sun, 06 Xyz 1994 08:49:37 GMT"));
  // An hour out of range is refused, not carried into the next day.
  EXPECT_FALSE(parseHTTPDate("Sun, 06 Nov 1994 25:49:37 GMT"));

  DosTime t = dosTimeOf(std::string_view("Tue, 15 Dec 2026 13:45:31 GMT"));
  // The year since 1980 sits above bit 9, the month above bit 5 and the day in the low five bits:
  // 46, 12 and 15 give 0x5D8F.
  EXPECT_EQ(t.date, ((2026 - 1980) << 9) | (12 << 5) | 15);
  // 31 seconds are stored as 15, so the time reads back as 30 seconds.
  EXPECT_EQ(t.time, (13 << 11) | (45 << 5) | 15);  // seconds in steps of two
  DosTime early = dosTimeOf(std::string_view("Thu, 01 Jan 1970 00:00:00 GMT"));
  EXPECT_EQ(early.date, (1 << 5) | 1);  // before 1980: the earliest DOS date
  // An object without a date still gets an entry, with the time at midnight.
  EXPECT_EQ(dosTimeOf(std::nullopt).time, 0);
}

TEST(ContentDisposition, ExactNameInBothForms) {
  struct Case {
    const char* name;
    const char* want;
  };
  // In filename* a "%" of the name becomes "%25", so "50%20off" decodes back to itself and not to
  // "50 off"; the quoted form leaves it alone and escapes quotes and backslashes instead. Literals
  // are split after some hex escapes because a following letter such as "f" or "b" would be read
  // as another hex digit.
  const Case cases[] = {
      {"a.txt", "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt"},
      {"50%20off.txt", "attachment; filename=\"50%20off.txt\"; filename*=UTF-8''50%2520off.txt"},
      {"r\xC3\xA9sum\xC3\xA9 1.pdf",
       "attachment; filename=\"r\xC3\xA9sum\xC3\xA9 1.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%201.pdf"},
      {"a\"b\\c.txt", "attachment; filename=\"a\\\"b\\\\c.txt\"; filename*=UTF-8''a%22b%5Cc.txt"},
      // U+202E and U+2066: "_" in the quoted form, exact in filename*.
      {"report\xE2\x80\xAE" "fdp.exe", "attachment; filename=\"report_fdp.exe\"; filename*=UTF-8''report%E2%80%AEfdp.exe"},
      {"\xE2\x81\xA6x", "attachment; filename=\"_x\"; filename*=UTF-8''%E2%81%A6x"},
      // U+200F and U+061C, marks rather than controls, likewise.
      {"a\xE2\x80\x8F" "b\xD8\x9C.txt", "attachment; filename=\"a_b_.txt\"; filename*=UTF-8''a%E2%80%8Fb%D8%9C.txt"},
      {"tab\there", "attachment; filename=\"tab\\there\"; filename*=UTF-8''tab%09here"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentDisposition("attachment", c.name), c.want) << c.name;
  EXPECT_EQ(contentDisposition("inline", "x.png"), "inline; filename=\"x.png\"; filename*=UTF-8''x.png");
}

TEST(HTTPMediaType, OneTypeWithParametersOrNothing) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // The result is the lower-cased type without its parameters, yet the parameters are still
  // checked to the end. Empty ones between semicolons pass; a missing "=", an empty value, an open
  // quote or a comma outside quotes refuses the whole header. Inside quotes a semicolon or an
  // escaped quote is plain text.
  const Case cases[] = {
      {"image/png", "image/png"},
      {" Text/Plain ", "text/plain"},
      {"text/plain;charset=utf-8", "text/plain"},
      {"text/plain ; charset=\"utf-8\" ; format=flowed", "text/plain"},
      {"text/plain;", "text/plain"},
      {"text/plain;;charset=utf-8; ", "text/plain"},
      {"text/plain; x=\"a\\\"b;c\"", "text/plain"},
      {"image/png, text/html", nullptr},
      {"image/png,text/html", nullptr},
      {"image/png text/html", nullptr},
      {"image/png; text/html", nullptr},
      {"image/png; charset=utf-8, text/html", nullptr},
      {"image/png;charset=\"unterminated", nullptr},
      {"image/png; charset=", nullptr},
      {"image/png; =x", nullptr},
      {"image/png; a=b c", nullptr},
      {"image", nullptr},
      {"image/", nullptr},
      {"/png", nullptr},
      {"image/png/x", nullptr},
      {"image/png\x01", nullptr},
      {"image/png; x=\"a\x7f\"", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseHTTPMediaType(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(InlineSafe, ShownTypesOnly) {
  for (const char* t : {"image/png", "IMAGE/JPEG", "audio/mpeg", "video/mp4", "application/pdf",
                        "text/plain; charset=utf-8", " text/plain "})
    EXPECT_TRUE(isInlineSafe(t)) << t;
  // SVG is refused although it is an image, since it can carry script. "text/plainx" shows that a
  // matching start is not enough, and a comma refuses the value even inside a quoted parameter.
  for (const char* t : {"image/svg+xml", "image/svg+xml; charset=utf-8", "text/html", "application/xhtml+xml",
                        "application/octet-stream", "text/javascript", "image/", "", "text/plainx",
                        // a list of types, or bytes after the one type: never shown
                        "image/png, text/html", "image/png,text/html", "text/plain, text/html",
                        "image/png text/html", "image/png;x=\"a,text/html\"", "image/png; text/html",
                        "image/png\x0btext/html"})
    EXPECT_FALSE(isInlineSafe(t)) << t;
}

TEST(ZipEntryName, NeverLeavesItsFolderNorReadsAsAnother) {
  struct Case {
    const char* key;
    const char* want;
  };
  // Empty, "." and ".." segments are dropped, which can leave nothing at all. A backslash becomes
  // "_" because Windows would take it for a separator. The drive letter is looked for after the
  // dropping, so "../D:/x" gives "D_/x", and only at the start of the name: "a/C:/x" stays.
  const Case cases[] = {
      {"a/b/c.txt", "a/b/c.txt"},
      {"../../etc/passwd", "etc/passwd"},
      {"/a//./b/", "a/b"},
      {"a\\..\\b", "a_.._b"},
      {"x\xFFy", "x\xEF\xBF\xBDy"},
      {"r\xC3\xA9sum\xC3\xA9/caf\xC3\xA9", "r\xC3\xA9sum\xC3\xA9/caf\xC3\xA9"},
      {"../..", ""},
      // bidirectional controls and marks, each as "_"
      {"report\xE2\x80\xAE" "fdp.exe", "report_fdp.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD/x", "____/x"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "____"},
      {"a\xE2\x80\x8E" "b\xE2\x80\x8F" "c\xD8\x9C" "d", "a_b_c_d"},
      {"r\xC3\xA9/\xE2\x80\xAE", "r\xC3\xA9/_"},
      // the neighbours of those ranges stay
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8D\xD8\x9B",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8D\xD8\x9B"},
      // a drive letter opening the name
      {"C:/Windows/win.ini", "C_/Windows/win.ini"},
      {"c:", "c_"},
      {"Z:evil.txt", "Z_evil.txt"},
      {"../D:/x", "D_/x"},
      {"./e:", "e_"},
      {"a/C:/x", "a/C:/x"},
      {"1:/x", "1:/x"},
      {"CC:/x", "CC:/x"},
      {":x", ":x"},
  };
  for (const auto& c : cases) EXPECT_EQ(zipEntryName(c.key), c.want) << c.key;
}

// ---- a small reader of what the writer produced ----

uint64_t le(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  // Little-endian, so it starts from the highest byte: 50 4b 05 06 reads as 0x06054b50. The cast
  // keeps bytes from 0x80 up from turning negative, and at() throws on a truncated archive instead
  // of reading past it.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

struct Entry {
  std::string name;
  uint32_t crc;
  // Wider than the 32-bit fields in the archive, because they hold the values after ZIP64
  // resolution. The offset is that of the entry's local header.
  uint64_t size, offset;
  uint16_t flags, version;
};

struct Archive {
  uint64_t count = 0;
  // Set when the plain end record holds a placeholder and the ZIP64 record had to be followed.
  bool zip64 = false;
  std::vector<Entry> entries;
};

// Reads the end records and the central directory, resolving ZIP64 fields.
Archive readArchive(const std::string& z) {
  Archive a;
  // The end record is 22 bytes when the archive has no comment, which this reader relies on.
  size_t eocd = z.size() - 22;
  EXPECT_EQ(le(z, eocd, 4), 0x06054b50u);
  uint64_t count = le(z, eocd + 10, 2), cdSize = le(z, eocd + 12, 4), cdOff = le(z, eocd + 16, 4);
  // All ones in any of these fields means that the real value is in the ZIP64 end record. Its
  // locator takes the 20 bytes just before the plain end record and holds the record's offset at
  // byte 8.
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOff == 0xFFFFFFFF) {
    a.zip64 = true;
    size_t loc = eocd - 20;
    EXPECT_EQ(le(z, loc, 4), 0x07064b50u);
    size_t rec = le(z, loc + 8, 8);
    EXPECT_EQ(le(z, rec, 4), 0x06064b50u);
    count = le(z, rec + 32, 8);
    cdSize = le(z, rec + 40, 8);
    cdOff = le(z, rec + 48, 8);
  }
  a.count = count;
  size_t p = cdOff;
  for (uint64_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(z, p, 4), 0x02014b50u);
    Entry e;
    e.version = static_cast<uint16_t>(le(z, p + 6, 2));
    e.flags = static_cast<uint16_t>(le(z, p + 8, 2));
    e.crc = static_cast<uint32_t>(le(z, p + 16, 4));
    e.size = le(z, p + 24, 4);
    size_t nameLen = le(z, p + 28, 2), extraLen = le(z, p + 30, 2);
    e.offset = le(z, p + 42, 4);
    e.name = z.substr(p + 46, nameLen);
    size_t x = p + 46 + nameLen;
    // Extra field 1 is the ZIP64 one. It lists just the values whose 32-bit fields are all ones,
    // in a fixed order: size, compressed size, offset. Hence the step of 16 over both sizes before
    // the offset is read.
    if (extraLen >= 4 && le(z, x, 2) == 1) {
      size_t f = x + 4;
      if (e.size == 0xFFFFFFFF) {
        e.size = le(z, f, 8);
        f += 16;
      }
      if (e.offset == 0xFFFFFFFF) e.offset = le(z, f, 8);
    }
    a.entries.push_back(e);
    // Counts no entry comment, so a record with one would throw off the next signature check.
    p += 46 + nameLen + extraLen;
  }
  // The walk must end exactly where the end record says; a wrong length in any record shows up
  // here.
  EXPECT_EQ(p, cdOff + cdSize);
  return a;
}

// The budgets a central directory is charged to; ample unless a test says otherwise.
struct Budgets {
  MemoryBudget memory{int64_t(1) << 30};
  MemoryBudget spill{int64_t(1) << 30};
};

// Writes files {name, content, announce size?} and a folder, as the endpoint does.
struct Built {
  std::string zip;
  bool spilled = false;
  int64_t memoryPeak = 0, spillPeak = 0;  // the most charged to each budget after an entry
};
// The budgets are bound by reference and not moved from, so a caller that keeps references to them
// can read the charges afterwards.
Built build(const std::vector<std::tuple<std::string, std::string, bool>>& files, size_t memoryLimit,
            Budgets&& budgets = Budgets()) {
  testing::TempDir dir;
  std::string tmp = dir.path.string();
  Built built;
  // The budgets and the directory outlive the records: locals are destroyed in reverse order, so
  // the spill file is let go before its folder is removed. The lambda makes that file only when
  // the records ask for it.
  CentralRecords cd(memoryLimit, budgets.memory, budgets.spill, [tmp] { return TempFile::create(tmp); });
  ZipWriter w(cd);
  std::string out;
  // The time comes first, then the date: noon on 16 December 2026.
  DosTime t{(12 << 11), (46 << 9) | (12 << 5) | 16};
  EXPECT_FALSE(w.addDirectory(out, "empty/", t));
  for (const auto& [name, content, announce] : files) {
    w.beginFile(out, name, t, announce ? std::optional<uint64_t>(content.size()) : std::nullopt);
    // The writer only checksums and counts the content; the caller appends it to the output,
    // between the header from beginFile and the descriptor from endFile. Contents are stored
    // uncompressed.
    w.update(content.data(), content.size());
    out += content;
    EXPECT_FALSE(w.endFile(out));
    // Sampled after each entry, because the charges are given back by the time build returns.
    built.memoryPeak = std::max(built.memoryPeak, budgets.memory.used());
    built.spillPeak = std::max(built.spillPeak, budgets.spill.used());
  }
  uint64_t cdOff = w.offset();
  // The writer keeps its own position from what it wrote and what update was told. If the two
  // drift apart, every later offset in the archive is wrong.
  EXPECT_EQ(cdOff, out.size());
  std::string central(cd.size(), '\0');
  auto n = cd.read(0, central.data(), central.size());
  EXPECT_FALSE(n.err);
  EXPECT_EQ(n.value, central.size());
  out += central;
  // Comes after the central directory, and takes the offset noted before it was appended.
  w.endArchive(out, cdOff);
  built.zip = std::move(out);
  built.spilled = cd.spilled();
  return built;
}

uint32_t crcOf(const std::string& s) {
  // Computed by zlib over the whole content at once, as a check independent of the writer's
  // piecewise sum.
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

TEST(ZipWriter, EntriesReadBackWithTheirBytesAndChecksums) {
  // The 70000-byte file needs more than 16 bits for its size; cut short it would read as 4464.
  std::vector<std::tuple<std::string, std::string, bool>> files = {
      {"a.txt", "hello\n", true},
      {"sub/r\xC3\xA9sum\xC3\xA9.txt", std::string(70000, 'x'), true},
      {"unknown-size.bin", "abc", false},  // ZIP64 local record, 8-byte descriptor
      {"zero", "", true},
  };
  Built b = build(files, 1 << 20);
  EXPECT_FALSE(b.spilled);
  Archive a = readArchive(b.zip);
  ASSERT_EQ(a.count, 5u);
  EXPECT_FALSE(a.zip64);
  EXPECT_EQ(a.entries[0].name, "empty/");
  for (size_t i = 0; i < files.size(); ++i) {
    // Shifted by one, since build puts the folder "empty/" first. That folder also makes the count
    // 5 for four files.
    const Entry& e = a.entries[i + 1];
    const auto& [name, content, announce] = files[i];
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.crc, crcOf(content));
    EXPECT_EQ(e.size, content.size());
    // Bit 3 says that checksum and sizes follow the data, bit 11 that the name is UTF-8.
    EXPECT_EQ(e.flags, 0x0808) << "data descriptor and UTF-8 names";
    // The local header names the same entry, and its data follows it.
    ASSERT_EQ(le(b.zip, e.offset, 4), 0x04034b50u);
    size_t nameLen = le(b.zip, e.offset + 26, 2), extraLen = le(b.zip, e.offset + 28, 2);
    EXPECT_EQ(b.zip.substr(e.offset + 30, nameLen), name);
    size_t data = e.offset + 30 + nameLen + extraLen;
    EXPECT_EQ(b.zip.substr(data, content.size()), content);
    // The descriptor follows the data: signature, checksum, then the two sizes, of four bytes each
    // when the length was announced and eight when it was not.
    size_t dd = data + content.size();
    EXPECT_EQ(le(b.zip, dd, 4), 0x08074b50u);
    EXPECT_EQ(le(b.zip, dd + 4, 4), crcOf(content));
    EXPECT_EQ(le(b.zip, dd + 8, announce ? 4 : 8), content.size());
    // Four bytes of field header and two 8-byte sizes make the 20.
    EXPECT_EQ(extraLen, announce ? 0u : 20u);
  }
}

TEST(ZipWriter, CentralDirectorySpillsPastItsMemoryAndReadsBackTheSame) {
  std::vector<std::tuple<std::string, std::string, bool>> files;
  for (int i = 0; i < 200; ++i) files.emplace_back("f" + std::to_string(i), std::to_string(i), true);
  Built inMemory = build(files, 1 << 20);
  // A central record takes at least 46 bytes plus the name, so "empty/" with f0 to f9 comes to 532
  // and no longer fits in 512.
  Built spilled = build(files, 512);
  EXPECT_FALSE(inMemory.spilled);
  EXPECT_TRUE(spilled.spilled);
  EXPECT_EQ(inMemory.zip, spilled.zip);
  EXPECT_EQ(readArchive(spilled.zip).count, 201u);
}

TEST(ZipWriter, Zip64EndRecordsPastSixtyFiveThousandEntries) {
  std::vector<std::tuple<std::string, std::string, bool>> files;
  // The plain end record counts entries in 16 bits, up to 65535. Sizes and offsets stay small
  // here, so the count alone calls for ZIP64.
  for (int i = 0; i < 70000; ++i) files.emplace_back(std::to_string(i), "", true);
  Built b = build(files, 64 << 20);
  Archive a = readArchive(b.zip);
  EXPECT_TRUE(a.zip64);
  EXPECT_EQ(a.count, 70001u);
  EXPECT_EQ(a.entries.back().name, "69999");
}

TEST(ZipWriter, CentralDirectoryKeepsToBothBudgetsAndGivesThemBack) {
  std::vector<std::tuple<std::string, std::string, bool>> files;
  // Each record takes at least 46 bytes and a name of over 100, hence the lower bound of 3000 *
  // 146 below.
  for (int i = 0; i < 3000; ++i) files.emplace_back(std::string(100, 'n') + std::to_string(i), "", true);
  const Built plain = build(files, 16 << 20);
  ASSERT_FALSE(plain.spilled);
  EXPECT_GE(plain.memoryPeak, 3000 * 146);  // every page it writes is charged
  // No memory to spare: on disk from the first entry; 128 KiB: in memory up to
  // that, then on disk. The same archive either way, and every byte on disk charged.
  for (int64_t memory : {int64_t(0), int64_t(128) << 10}) {
    // The records' own limit stays at 16 MiB, which was enough without spilling, so a spill in
    // this loop is due to the budget.
    Budgets budgets;
    budgets.memory.setLimit(memory);
    MemoryBudget& mem = budgets.memory;
    MemoryBudget& spill = budgets.spill;
    // std::move is only a cast here: build works on this very object, so mem and spill show its
    // charges after the call.
    Built b = build(files, 16 << 20, std::move(budgets));
    EXPECT_TRUE(b.spilled) << memory;
    EXPECT_EQ(b.zip, plain.zip) << memory;
    EXPECT_LE(b.memoryPeak, memory);
    EXPECT_GE(b.spillPeak, 3000 * 146) << memory;
    EXPECT_EQ(mem.used(), 0);
    EXPECT_EQ(spill.used(), 0);
  }
  // A spill budget that runs out fails the entry that needs more, folder entries
  // included, with the kind the endpoint answers 507; nothing past it is written.
  testing::TempDir dir;
  std::string tmp = dir.path.string();
  // A folder record takes at least 148 bytes, so at most 691 fit in 102400. With no memory budget,
  // the records go to disk from the start.
  MemoryBudget memory(0), spill(100 << 10);
  std::shared_ptr<TempFile> file;
  {
    CentralRecords cd(16 << 20, memory, spill, [&]() -> Result<std::shared_ptr<TempFile>> {
      auto f = TempFile::create(tmp);
      // Keeps a second owner of the spill file, so that its size can still be read after the
      // failure.
      file = f.value;
      return f;
    });
    ZipWriter w(cd);
    std::string out;
    Error failed;
    int n = 0;
    // Stops at the first failure, so n counts the folder that was refused as well.
    for (; n < 3000 && !failed; ++n) failed = w.addDirectory(out, std::string(100, 'd') + std::to_string(n) + "/", DosTime{});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed.code(), make_error_code(errc::noSpace));
    EXPECT_GT(n, 500);
    ASSERT_TRUE(file);
    EXPECT_LE(file->size(), 100 << 10);
    EXPECT_LE(spill.used(), 100 << 10);
  }
  // The records are gone with the block above, and a failed write must not leave its charge
  // behind.
  EXPECT_EQ(spill.used(), 0);
}

TEST(ZipWriter, AnEntryOfAnotherLengthThanAnnouncedFails) {
  Budgets budgets;
  // The spill factory fails, so the records can never grow past their 1024 bytes of memory.
  CentralRecords cd(1024, budgets.memory, budgets.spill,
                    [] { return Result<std::shared_ptr<TempFile>>{{}, Error::make("no spill")}; });
  ZipWriter w(cd);
  std::string out;
  // Ten bytes are announced and five arrive. endFile reports it and the entry is not counted.
  w.beginFile(out, "a", DosTime{}, 10);
  w.update("12345", 5);
  EXPECT_TRUE(w.endFile(out));
  EXPECT_EQ(w.entries(), 0u);
  // And a central directory that cannot spill fails the entry that needs it.
  bool failed = false;
  // A record takes at least 86 bytes, so by the twelfth entry at the latest 1024 is passed; the
  // bound of 40 only keeps a broken writer from looping on.
  for (int i = 0; i < 40 && !failed; ++i) {
    w.beginFile(out, std::string(40, 'n'), DosTime{}, 0);
    failed = static_cast<bool>(w.endFile(out));
  }
  EXPECT_TRUE(failed);
  // The record that did not fit is not added in part.
  EXPECT_LE(cd.size(), 1024u);
}

}  // namespace
}  // namespace bucketdesk::api
