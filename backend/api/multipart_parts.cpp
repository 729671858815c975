// The part level of the multipart reader: header blocks charged as they arrive,
// each part's content kept as a value, in memory or in the temporary file under
// the form's budgets, and the loop over the parts.
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "api/media_type.hpp"
#include "api/multipart_reader.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

constexpr int64_t kMapEntryOverhead = 200;  // per form name kept
constexpr int64_t kHeaderOverhead = 400;    // per header block
constexpr int64_t kHeaderLineOverhead = 100;  // per header line kept (its strings and slots)
constexpr int64_t kFileHeaderOverhead = 100;  // per file part record
// A small form (a key, a few header lines) costs no more than the reader's own
// read buffer, which no budget counts either; so even a form memory of 0 lets
// small forms through, with their file parts on disk.
constexpr int64_t kUnchargedFormData = 16 << 10;
constexpr int64_t kReserveCheckEvery = int64_t(8) << 20;
constexpr int64_t kMaxSpillReserve = int64_t(256) << 20;
// Error texts show at most this much of an offending header line: the text is
// copied into the reply and the log line, and a line may be as long as the budget.
constexpr size_t kShownLine = 4096;

// `prefix` followed by the pieces of a line as they stand, cut to kShownLine
// bytes ("..." marks a cut; `cut` says that the line was longer than what was read of it).
Error malformed(std::string_view prefix, std::initializer_list<std::string_view> line, bool cut = false) {
  std::string t(prefix);
  size_t left = kShownLine;
  for (std::string_view piece : line) {
    cut = cut || piece.size() > left;
    piece = piece.substr(0, left);
    t.append(piece);
    left -= piece.size();
  }
  if (cut) t += "...";
  return Error::make(std::move(t));
}

bool isFieldNameChar(unsigned char c) {
  return c < 0x80 && isMIMETokenChar(c);  // a part header name is an RFC 2045 token (which admits { and })
}
bool isFieldValueByte(unsigned char c) { return c >= 0x80 || (c >= 0x20 && c != 0x7f) || c == '\t'; }

// The same as tables: every header byte is checked once.
struct ByteTable {
  bool ok[256];
  explicit constexpr ByteTable(bool (*pred)(unsigned char)) : ok() {
    for (int c = 0; c < 256; ++c) ok[c] = pred(static_cast<unsigned char>(c));
  }
  constexpr bool operator[](unsigned char c) const { return ok[c]; }
};
const ByteTable kFieldNameByte(isFieldNameChar);
const ByteTable kFieldValueByte(isFieldValueByte);

// What a string holds outside its object (nothing while it is short enough to
// live inside it), and of that what is beyond its bytes: the room left by growth.
int64_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? static_cast<int64_t>(s.capacity()) : 0;
}
int64_t heapSlack(const std::string& s) { return heapBytes(s) ? heapBytes(s) - static_cast<int64_t>(s.size()) : 0; }
std::string_view stripEOL(std::string_view s) {
  if (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Every physical line, continuation lines included, is counted against
// `lineLimit` and must fit in what is left of `memLimit` as it arrives, so a
// block never holds more than its budget. Each field is held once: a line that
// is whole in the read buffer is parsed there and its name and value copied
// out; a longer one is read into the string that becomes its value and parsed
// in place. Continuation lines are folded into the value as they come.
awaitable<Error> MultipartReader::readHeader(RawHeader& h, int64_t memLimit, int64_t lineLimit, int64_t& size,
                                             int64_t& lines) {
  int64_t held = kHeaderOverhead;  // what the block holds so far
  size = 0;
  lines = 0;
  h.clear();
  bool pending = false;  // h.back() is the field being read
  // How long the value string may grow while a line is read into it: what is
  // left of the budget, and room for the line break that is dropped after.
  auto room = [&]() {
    const int64_t name = pending ? static_cast<int64_t>(h.back().first.size()) : 0;
    return static_cast<size_t>(std::max<int64_t>(memLimit - held - name + 2, 0));
  };
  // Checks the pending field and charges it.
  auto commit = [&]() -> Error {
    pending = false;
    auto& [name, value] = h.back();
    bool ok = !name.empty();
    for (unsigned char ch : name) ok &= kFieldNameByte[ch];
    for (unsigned char ch : value) ok &= kFieldValueByte[ch];
    if (!ok) return malformed("malformed MIME header line: ", {name, ":", value});
    if (size_t blanks = value.size() - skipLWSP(value).size()) value.erase(0, blanks);
    held += kHeaderLineOverhead + static_cast<int64_t>(name.size() + value.size());
    if (held > memLimit) return tooLarge();
    if (!charge(kHeaderLineOverhead)) return noFormMemory();
    return {};
  };
  // The next whole line in the buffer (line feed included), or empty.
  auto bufferedLine = [&]() -> std::string_view {
    const char* p = buf_.get() + beg_;
    const void* nl = std::memchr(p, '\n', end_ - beg_);
    return nl ? std::string_view(p, static_cast<size_t>(static_cast<const char*>(nl) - p) + 1) : std::string_view();
  };

  // The bytes of the block are charged to the process as they are kept (a
  // little more than `held` counts: line ends and blanks); readPart settles it.
  if (!charge(kHeaderOverhead)) co_return noFormMemory();
  int c = co_await peekByte();
  if (c == ' ' || c == '\t') {
    std::string line;
    Line st = co_await readLine(line, kShownLine + 2);
    co_return malformed("malformed MIME header initial line: ", {stripEOL(line)}, st == Line::tooLong);
  }
  for (;;) {
    if (beg_ < end_)
      c = static_cast<unsigned char>(buf_[beg_]);
    else
      c = co_await peekByte();
    if (pending && (c == ' ' || c == '\t')) {  // a continuation line: " " and its trimmed text join the value
      if (++lines > lineLimit) co_return tooLarge();
      std::string& value = h.back().second;
      const size_t at = value.size();
      if (std::string_view raw = bufferedLine(); !raw.empty()) {
        if (at + raw.size() > room()) co_return tooLarge();
        if (!reserve(value, at + 1 + raw.size(), room())) co_return noFormMemory();
        beg_ += raw.size();
        value += ' ';
        value += text::trimHeaderLine(raw);
        continue;
      }
      Line st = co_await appendLine(value, room(), true);
      if (st == Line::refused) co_return noFormMemory();
      if (st == Line::tooLong) co_return tooLarge();
      if (st == Line::eof) co_return cutShort();
      std::string_view t = text::trimHeaderLine(std::string_view(value).substr(at));
      const size_t from = static_cast<size_t>(t.data() - value.data()), n = t.size();
      value[at] = ' ';
      std::memmove(value.data() + at + 1, value.data() + from, n);
      value.resize(at + 1 + n);
      continue;
    }
    if (pending)
      if (Error e = commit()) co_return e;

    // A new line: the field is the line without its surrounding blanks, the
    // name what stands before the colon, the value the rest.
    std::string_view l = bufferedLine();
    const bool inBuffer = !l.empty();
    if (inBuffer) {
      if (l.size() > room()) co_return tooLarge();
      if (!charge(static_cast<int64_t>(l.size()))) co_return noFormMemory();
      beg_ += l.size();
      h.emplace_back();
    } else {
      h.emplace_back();
      Line st = co_await readLine(h.back().second, room(), true);
      if (st == Line::refused) co_return noFormMemory();
      if (st == Line::tooLong) co_return tooLarge();
      if (st == Line::eof) co_return cutShort();
      l = h.back().second;
    }
    auto& [name, value] = h.back();
    l = stripEOL(l);
    if (l.empty()) {
      h.pop_back();
      break;
    }
    if (++lines > lineLimit) co_return tooLarge();
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) co_return malformed("malformed MIME header: missing colon: ", {l});
    const std::string_view kv = text::trimHeaderLine(l);
    const size_t from = static_cast<size_t>(kv.data() - l.data());
    name.assign(l.substr(from, colon - from));
    if (inBuffer) {
      value.assign(l.substr(colon + 1, from + kv.size() - colon - 1));
    } else {  // in place: the string read is the one value string
      value.resize(from + kv.size());
      value.erase(0, colon + 1);
    }
    pending = true;
  }
  if (pending)
    if (Error e = commit()) co_return e;
  size = held;
  co_return Error();
}

// The grant follows dataKept_ less the first kUnchargedFormData bytes.
bool MultipartReader::chargeTo(int64_t kept) {
  dataKept_ = kept;
  if (!lim_.sharedFormData) return true;
  const int64_t want = std::max<int64_t>(0, kept - kUnchargedFormData), have = form_.memory.size();
  if (want > have) return form_.memory.grow(*lim_.sharedFormData, want - have);
  form_.memory.shrink(have - want);
  return true;
}

bool MultipartReader::charge(int64_t n) { return chargeTo(dataKept_ + n); }

bool MultipartReader::settle() {
  // The slots of the last header block stay for the next one, and so does their charge.
  const int64_t slots = static_cast<int64_t>(header_.capacity() * sizeof(RawHeader::value_type));
  return chargeTo((lim_.maxTotalMemory - totalLeft_) - (lim_.maxMemory - fileLeft_) + keptExtra_ + slots);
}

// The reserve is asked of the file system before each part spills and again
// after every kReserveCheckEvery bytes, so other writers to the temporary
// directory (and the system) keep their room however uploads arrive.
Error MultipartReader::roomToSpill(int64_t n, bool partStarts) {
  if (lim_.spill && !form_.spilled.grow(*lim_.spill, n)) return noSpillSpace();
  spilled_ += n;
  if (!partStarts && spilled_ < nextReserveCheck_) return {};
  nextReserveCheck_ = spilled_ + kReserveCheckEvery;
  struct statvfs fs;
  if (::statvfs(tempDir().c_str(), &fs) != 0) return {};  // creating the file reports it
  const int64_t avail = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  const int64_t total = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
  const int64_t reserve = lim_.spillReserve >= 0 ? lim_.spillReserve : std::min(kMaxSpillReserve, total / 20);
  if (avail - n < reserve) return noSpillSpace();
  return {};
}

awaitable<Error> MultipartReader::readPart(RawHeader& h, int64_t headerSize, int64_t headerLines) {
  if (partsLeft_ <= 0) co_return tooLarge();
  --partsLeft_;

  // The parsed disposition is gone before the content is read, and while it
  // lives its copies of the parameters are charged (twice the header value:
  // decoding extended parameters makes one more).
  std::string name, filename;
  {
    std::string_view disposition;
    for (const auto& [n, v] : h)
      if (text::iequalsASCII(n, "Content-Disposition")) {
        disposition = v;
        break;
      }
    const int64_t parsing = 2 * static_cast<int64_t>(disposition.size());
    if (!charge(parsing)) co_return noFormMemory();
    MediaType cd = parseMediaType(disposition);
    if (cd.ok && cd.type == "form-data") {
      // A copy, not the parsed string: that one may have grown to twice its bytes.
      if (auto it = cd.params.find("name"); it != cd.params.end()) name = it->second;
      if (auto it = cd.params.find("filename"); it != cd.params.end() && !it->second.empty())
        filename = lastPathElement(it->second);
    }
    chargeTo(dataKept_ - parsing);  // only gives back
  }
  // Only a file part keeps its header; the others let go of its strings before their content.
  auto dropHeader = [&] { h.clear(); };
  // Sinks are named objects (see "Coroutines" in docs/architecture.md).
  if (name.empty()) {
    dropHeader();
    settle();  // only gives back
    const Sink discard = [](std::string_view) { return Error(); };
    co_return co_await readContent(discard);
  }

  totalLeft_ -= static_cast<int64_t>(name.size()) + kMapEntryOverhead;
  if (totalLeft_ < 0) co_return tooLarge();

  if (filename.empty()) {  // a value
    dropHeader();
    if (!settle()) co_return noFormMemory();
    std::string value;
    const int64_t left = totalLeft_;
    // Grown geometrically up to what is left of the form's allowance; each new
    // capacity is charged before it is taken.
    const Sink keep = [&](std::string_view chunk) {
      const size_t need = value.size() + chunk.size();
      if (static_cast<int64_t>(need) > left) return tooLarge();
      if (!reserve(value, need, static_cast<size_t>(left))) return noFormMemory();
      value.append(chunk);
      return Error();
    };
    Error err = co_await readContent(keep);
    if (err) co_return err;
    totalLeft_ -= static_cast<int64_t>(value.size());
    keptExtra_ += heapSlack(value);
    settle();  // already charged as it arrived
    form_.values[std::move(name)].push_back(std::move(value));
    co_return Error();
  }

  totalLeft_ -= headerSize + kMapEntryOverhead + kFileHeaderOverhead;
  if (totalLeft_ < 0) co_return tooLarge();
  // The header values are kept as they are, and the file name is one more copy.
  for (const auto& field : h) keptExtra_ += heapSlack(field.second);
  keptExtra_ += heapBytes(filename);
  if (!settle()) co_return noFormMemory();
  headerLinesLeft_ -= headerLines;

  FilePart part;
  part.filename = std::move(filename);
  // Building the map copies each name twice (its canonical form, and a key of
  // the index that groups them) before the block's own strings go: charged
  // while they live.
  int64_t names = 0;
  for (const auto& field : h) names += static_cast<int64_t>(field.first.size());
  if (!charge(2 * names)) co_return noFormMemory();
  part.header = http::HeaderMap::fromList(std::move(h));  // in time linear in the lines
  dropHeader();
  chargeTo(dataKept_ - 2 * names);  // only gives back
  // Content stays in memory while both budgets of the form and the process-wide
  // budget allow; a part that outgrows any of them goes whole to the temporary file.
  const int64_t memLimit = std::max<int64_t>(0, std::min(fileLeft_, totalLeft_));
  int64_t size = 0;
  bool spilled = false;
  // The process-wide budget is charged what the content keeps resident, so
  // that it bounds the memory, not only the bytes.
  auto fitsShared = [&](size_t len) {
    if (!lim_.sharedMemory) return true;
    const int64_t more = static_cast<int64_t>(part.memory.footprintAfter(len)) - part.grant.size();
    return more <= 0 || part.grant.grow(*lim_.sharedMemory, more);
  };
  const Sink store = [&](std::string_view chunk) -> Error {
    size += static_cast<int64_t>(chunk.size());
    if (!spilled && size <= memLimit && fitsShared(chunk.size())) {
      part.memory.append(chunk.data(), chunk.size());
      return {};
    }
    if (!spilled) {
      spilled = true;
      if (Error e = roomToSpill(static_cast<int64_t>(part.memory.size() + chunk.size()), true)) return e;
      if (!form_.tempFile) {
        auto tf = TempFile::create(tempDir());
        if (tf.err) return tf.err.is(errc::noSpace) ? noSpillSpace() : tf.err;
        form_.tempFile = std::move(tf.value);
      }
      part.file = form_.tempFile;
      part.offset = form_.tempFile->size();
      Error e = form_.tempFile->append(part.memory.view());
      if (!e) e = form_.tempFile->append(chunk);
      part.memory.clear();
      part.grant.release();
      return e.is(errc::noSpace) ? noSpillSpace() : e;
    }
    if (Error e = roomToSpill(static_cast<int64_t>(chunk.size()), false)) return e;
    Error e = form_.tempFile->append(chunk);
    return e.is(errc::noSpace) ? noSpillSpace() : e;
  };
  Error err = co_await readContent(store);
  if (err) co_return err;
  part.size = size;
  if (!spilled) {
    fileLeft_ -= size;
    totalLeft_ -= size;
  }
  form_.files[std::move(name)].push_back(std::move(part));
  co_return Error();
}

Error MultipartReader::finished() {
  RawHeader().swap(header_);
  settle();  // only gives back
  return Error();
}

awaitable<Error> MultipartReader::run() {
  if (dashB_ == "--") co_return Error::make("multipart: boundary is empty");
  if (noRoom_) co_return noFormMemory();
  std::string line;
  for (;;) {
    // Find the next delimiter line.
    bool expectNewPart = false;
    for (;;) {
      Line st = co_await readLine(line, lineCap_);
      if (st == Line::tooLong) {
        if (partsRead_ == 0) {  // a long preamble line: skip it
          co_await skipLine();
          continue;
        }
        co_return Error::make("multipart: unexpected line in Next(): " + text::quote(line));
      }
      if (st == Line::eof) {
        if (!readErr_ && isFinalBoundary(line)) co_return finished();
        co_return Error::wrap("multipart: NextPart: " + (readErr_ ? readErr_.text() : std::string("EOF")),
                              readErr_ ? readErr_ : Error::eofError());
      }
      if (isDelimiterLine(line)) break;
      if (isFinalBoundary(line)) co_return finished();
      if (expectNewPart)
        co_return Error::make("multipart: expecting a new Part; got line " + text::quote(line));
      if (partsRead_ == 0) continue;  // preamble
      if (line == nl_) {
        expectNewPart = true;
        continue;
      }
      co_return Error::make("multipart: unexpected line in Next(): " + text::quote(line));
    }
    ++partsRead_;

    // One list for every block: its slots (at most one per line of the
    // allowance) are reused, so many lines cost no reallocation per part.
    int64_t headerSize = 0, headerLines = 0;
    if (Error e = co_await readHeader(header_, totalLeft_, headerLinesLeft_, headerSize, headerLines)) co_return e;
    if (Error e = co_await readPart(header_, headerSize, headerLines)) co_return e;
  }
}

}  // namespace bucketdesk::api
