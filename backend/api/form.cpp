#include "api/form.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>

#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

const char* const kTooLarge = "multipart: message too large";
constexpr int64_t kMapEntryOverhead = 200;  // per form name kept
constexpr int64_t kHeaderOverhead = 400;    // per header block
constexpr int64_t kHeaderLineOverhead = 100;  // per header line kept (its strings and slots)
constexpr int64_t kFileHeaderOverhead = 100;  // per file part record
// Error texts show at most this much of an offending header line: the text is
// copied into the reply and the log line, and a line may be as long as the budget.
constexpr size_t kShownLine = 4096;

Error tooLarge() { return Error::make(kTooLarge); }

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

std::string sysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexVal(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Leading Unicode white space, decoding UTF-8; an invalid byte ends the trim.
std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    auto r = text::decodeRune(s);
    if (!r.valid || !text::isSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  return s;
}

// ---- media types (RFC 2045 / 2183 / 2231) ----

bool isTSpecial(unsigned char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

// {token, rest}
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string. On failure the value is empty and rest == v. Inside
// quotes a backslash escapes only a special character: browsers send Windows
// paths (C:\dir\f.txt) with bare backslashes, which must stay.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [t, rest] = consumeToken(v);
    return {std::string(t), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {std::move(out), v.substr(i + 1)};
    if (c == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return {"", v};
    out.push_back(c);
  }
  return {"", v};  // no closing quote
}

struct Param {
  std::string name, value;
  std::string_view rest;
};
// "; name=value" at the start of v; name empty when there is none.
Param consumeMediaParam(std::string_view v) {
  std::string_view rest = trimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return {"", "", v};
  rest = trimLeftSpace(rest.substr(1));
  auto [tok, r1] = consumeToken(rest);
  if (tok.empty()) return {"", "", v};
  std::string name = text::toLowerASCII(tok);
  rest = trimLeftSpace(r1);
  if (rest.empty() || rest[0] != '=') return {"", "", v};
  rest = trimLeftSpace(rest.substr(1));
  auto [value, r2] = consumeValue(rest);
  if (value.empty() && r2.data() == rest.data()) return {"", "", v};
  return {std::move(name), std::move(value), r2};
}

bool percentHexUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    out.push_back(char(hexVal(s[i + 1]) << 4 | hexVal(s[i + 2])));
    i += 2;
  }
  return true;
}

// charset'language'percent-encoded; only UTF-8 and US-ASCII are taken.
bool decode2231(std::string_view v, std::string& out) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return false;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  std::string charset = text::toLowerASCII(v.substr(0, a));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return percentHexUnescape(v.substr(b + 1), out);
}

bool checkMediaType(std::string_view s) {
  auto [typ, rest] = consumeToken(s);
  if (typ.empty()) return false;
  if (rest.empty()) return true;  // a disposition type has no subtype
  if (rest[0] != '/') return false;
  auto [sub, rest2] = consumeToken(rest.substr(1));
  return !sub.empty() && rest2.empty();
}

// ---- header lines ----

bool isFieldNameChar(unsigned char c) {
  return c < 0x80 && isTokenChar(c);  // RFC 7230 tchar is exactly the token set here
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

std::string_view trimBlanks(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view stripEOL(std::string_view s) {
  if (!s.empty() && s.back() == '\n') {
    s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  }
  return s;
}
std::string_view skipLWSP(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

// ---- content sources for the upload ----

class MemorySource final : public storage::ByteSource {
 public:
  MemorySource(const char* p, int64_t n) : p_(p), n_(n) {}
  int64_t size() const override { return n_; }
  Result<std::span<const char>> readAt(int64_t off, std::span<char> scratch) const override {
    if (off < 0 || off > n_) return {{}, Error::make("read at an offset outside the content")};
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(scratch.size()), n_ - off));
    return {std::span<const char>(p_ + off, n), {}};
  }

 private:
  const char* p_;
  int64_t n_;
};

class FileRangeSource final : public storage::ByteSource {
 public:
  FileRangeSource(std::shared_ptr<TempFile> f, int64_t off, int64_t n) : f_(std::move(f)), off_(off), n_(n) {}
  int64_t size() const override { return n_; }
  Result<std::span<const char>> readAt(int64_t off, std::span<char> scratch) const override {
    if (off < 0 || off > n_) return {{}, Error::make("read at an offset outside the content")};
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(scratch.size()), n_ - off));
    size_t got = 0;
    while (got < want) {
      ssize_t r = ::pread(f_->fd(), scratch.data() + got, want - got, off_ + off + static_cast<int64_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return {{}, Error::make("read " + f_->path() + ": " + sysText(errno))};
      }
      if (r == 0) return {{}, Error::make("unexpected EOF", ErrorKind::unexpectedEOF)};
      got += static_cast<size_t>(r);
    }
    return {std::span<const char>(scratch.data(), want), {}};
  }

 private:
  std::shared_ptr<TempFile> f_;
  int64_t off_, n_;
};

}  // namespace

// ---- ByteBuffer ----
//
// Small buffers live on the heap. From 2 MiB on a buffer is its own mapping,
// marked for huge pages and grown with mremap: a 64 MiB part then costs a few
// dozen page faults instead of sixteen thousand, and growing it moves no bytes.

namespace {
constexpr size_t kMapFrom = 2u << 20;
size_t roundUpToMap(size_t n) { return (n + kMapFrom - 1) & ~(kMapFrom - 1); }
}  // namespace

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    clear();
    p_ = o.p_, n_ = o.n_, cap_ = o.cap_;
    o.p_ = nullptr, o.n_ = o.cap_ = 0;
  }
  return *this;
}
ByteBuffer::~ByteBuffer() { clear(); }
size_t ByteBuffer::capacityFor(size_t len) const noexcept {
  if (cap_ - n_ >= len) return cap_;
  size_t want = std::max(n_ + len, std::max<size_t>(cap_ * 2, 4096));
  return want < kMapFrom ? want : roundUpToMap(want);
}
size_t ByteBuffer::footprintAfter(size_t len) const noexcept {
  size_t cap = capacityFor(len);
  return cap < kMapFrom ? cap : roundUpToMap(n_ + len);
}
void ByteBuffer::clear() noexcept {
  if (cap_ >= kMapFrom)
    ::munmap(p_, cap_);
  else
    std::free(p_);
  p_ = nullptr, n_ = cap_ = 0;
}
void ByteBuffer::append(const char* data, size_t len) {
  if (len == 0) return;
  if (cap_ - n_ < len) {
    size_t want = capacityFor(len);
    if (want < kMapFrom) {
      void* p = std::realloc(p_, want);
      if (!p) throw std::bad_alloc();
      p_ = static_cast<char*>(p);
    } else {
      void* p;
      if (cap_ >= kMapFrom) {
        p = ::mremap(p_, cap_, want, MREMAP_MAYMOVE);
      } else {
        p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && n_) std::memcpy(p, p_, n_);
        if (p != MAP_FAILED) std::free(p_);
      }
      if (p == MAP_FAILED) throw std::bad_alloc();
      ::madvise(p, want, MADV_HUGEPAGE);
      p_ = static_cast<char*>(p);
    }
    cap_ = want;
  }
  std::memcpy(p_ + n_, data, len);
  n_ += len;
}

// ---- TempFile ----

namespace {
std::string freshTempName(const std::string& dir, int attempt) {
  uint64_t rnd = 0;
  if (::getrandom(&rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
    rnd = static_cast<uint64_t>(::random()) << 32 ^ static_cast<uint64_t>(::getpid()) << 16 ^ attempt;
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "multipart-" + std::to_string(rnd % 10000000000ULL);
}
}  // namespace

Result<std::shared_ptr<TempFile>> TempFile::create(const std::string& dir, bool anonymous) {
  std::string path = freshTempName(dir, 0);
  if (anonymous) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return {std::shared_ptr<TempFile>(new TempFile(fd, path)), {}};
    // File systems without O_TMPFILE say EOPNOTSUPP; kernels without it EISDIR.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return {nullptr, Error::make("open " + path + ": " + sysText(errno))};
  }
  for (int attempt = 1; attempt <= 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::unlink(path.c_str()) != 0) {
        int err = errno;
        ::close(fd);
        return {nullptr, Error::make("remove " + path + ": " + sysText(err))};
      }
      return {std::shared_ptr<TempFile>(new TempFile(fd, path)), {}};
    }
    if (errno != EEXIST) return {nullptr, Error::make("open " + path + ": " + sysText(errno))};
    path = freshTempName(dir, attempt);
  }
  return {nullptr, Error::make("open " + path + ": " + sysText(EEXIST))};
}

TempFile::~TempFile() { ::close(fd_); }

Error TempFile::append(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::make("write " + path_ + ": " + sysText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    size_ += n;
  }
  return {};
}

// ---- the process-wide memory budget ----

bool MemoryBudget::take(int64_t n) noexcept {
  int64_t cur = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit() - cur) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

MemoryBudget& formMemoryBudget() {
  static MemoryBudget budget(kDefaultFormMemory);
  return budget;
}

MemoryGrant& MemoryGrant::operator=(MemoryGrant&& o) noexcept {
  if (this != &o) {
    release();
    b_ = o.b_, n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

bool MemoryGrant::grow(MemoryBudget& b, int64_t n) noexcept {
  if (!b.take(n)) return false;
  b_ = &b;
  n_ += n;
  return true;
}

void MemoryGrant::release() noexcept {
  if (n_ && b_) b_->give(n_);
  n_ = 0;
}

// ---- PartHeader ----

void PartHeader::add(std::string_view name, std::string value) {
  std::string canonical = http::HeaderMap::canonicalName(name);
  auto it = index_.find(canonical);
  if (it == index_.end()) {
    Field& f = fields_.emplace_back(Field{std::move(canonical), {}});
    it = index_.emplace(f.name, &f).first;
  }
  it->second->values.push_back(std::move(value));
}

const std::vector<std::string>* PartHeader::values(std::string_view name) const {
  auto it = index_.find(http::HeaderMap::canonicalName(name));
  return it == index_.end() ? nullptr : &it->second->values;
}

std::string_view PartHeader::get(std::string_view name) const {
  auto* v = values(name);
  return v && !v->empty() ? std::string_view(v->front()) : std::string_view();
}

// ---- Form ----

std::unique_ptr<storage::ByteSource> FilePart::open() const {
  if (file) return std::make_unique<FileRangeSource>(file, offset, size);
  return std::make_unique<MemorySource>(memory.data(), static_cast<int64_t>(memory.size()));
}

std::string_view Form::firstValue(std::string_view name) const {
  auto it = values.find(std::string(name));
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

const FilePart* Form::firstFile(std::string_view name) const {
  auto it = files.find(std::string(name));
  if (it == files.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// ---- query ----

namespace {
// Query-component unescape: "+" is a blank, "%hh" a byte.
bool queryUnescape(std::string_view s, std::string& out, Error& err) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        err = Error::make("invalid URL escape " + text::quote(s.substr(i, 3)));
        return false;
      }
      out.push_back(char(hexVal(s[i + 1]) << 4 | hexVal(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}
}  // namespace

Error parseQuery(std::string_view query, std::map<std::string, std::vector<std::string>>& values,
                 int64_t maxParams) {
  if (query.empty()) return {};
  if (static_cast<int64_t>(std::count(query.begin(), query.end(), '&')) >= maxParams)
    return Error::make("number of URL query parameters exceeded limit");
  Error noted;
  std::string k, v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view seg = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (seg.find(';') != std::string_view::npos) {
      noted = Error::make("invalid semicolon separator in query");
      continue;
    }
    if (seg.empty()) continue;
    size_t eq = seg.find('=');
    std::string_view rk = seg.substr(0, eq);
    std::string_view rv = eq == std::string_view::npos ? std::string_view() : seg.substr(eq + 1);
    Error e;
    if (!queryUnescape(rk, k, e) || !queryUnescape(rv, v, e)) {
      if (!noted) noted = e;
      continue;
    }
    values[k].push_back(v);
  }
  return noted;
}

// ---- media type ----

MediaType parseMediaType(std::string_view v) {
  MediaType mt;
  std::string_view base = v.substr(0, v.find(';'));
  mt.type = std::string(text::trimSpace(text::toLowerASCII(base)));
  if (!checkMediaType(mt.type)) return {};

  // Extended ("name*") and continued ("name*0", "name*1*") parameters, by base name.
  std::map<std::string, std::map<std::string, std::string>> continued;
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = trimLeftSpace(v);
    if (v.empty()) break;
    Param p = consumeMediaParam(v);
    if (p.name.empty()) {
      if (text::trimSpace(p.rest) == ";") break;  // a trailing semicolon is no fault
      return {};
    }
    auto* pm = &mt.params;
    if (size_t star = p.name.find('*'); star != std::string::npos) pm = &continued[p.name.substr(0, star)];
    if (auto it = pm->find(p.name); it != pm->end() && it->second != p.value) return {};  // conflicting duplicate
    (*pm)[p.name] = std::move(p.value);
    v = p.rest;
  }

  std::string dec;
  for (auto& [key, pieces] : continued) {
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (decode2231(it->second, dec)) mt.params[key] = dec;
      continue;
    }
    std::string joined;
    bool valid = false;
    for (size_t n = 0; n <= pieces.size(); ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto s = pieces.find(simple); s != pieces.end()) {
        valid = true;
        joined += s->second;
        continue;
      }
      auto e = pieces.find(simple + "*");
      if (e == pieces.end()) break;
      valid = true;
      if (n == 0 ? decode2231(e->second, dec) : percentHexUnescape(e->second, dec)) joined += dec;
    }
    if (valid) mt.params[key] = std::move(joined);
  }
  mt.ok = true;
  return mt;
}

std::string lastPathElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// ---- the multipart reader ----

namespace {

using boost::asio::awaitable;

class MultipartReader {
 public:
  MultipartReader(http::Request& r, std::string_view boundary, const FormLimits& lim, Form& form)
      : r_(r), lim_(lim), form_(form) {
    dashB_ = "--" + std::string(boundary);
    dashBDash_ = dashB_ + "--";
    nl_ = "\r\n";
    nlDashB_ = nl_ + dashB_;
    cap_ = std::max(lim.bufferSize, 2 * nlDashB_.size() + 64);
    buf_.reset(new char[cap_]);
    lineCap_ = std::max<size_t>(4096, dashBDash_.size() + 1024);
    fileLeft_ = lim.maxMemory;
    totalLeft_ = lim.maxTotalMemory;
    partsLeft_ = lim.maxParts;
    headerLinesLeft_ = lim.maxFileHeaderLines;
  }

  awaitable<Error> run();

 private:
  enum class Line { ok, eof, tooLong };
  enum class Scan { more, data, found, eof };
  struct ScanOut {
    size_t n;
    Scan st;
  };
  using Sink = std::function<Error(std::string_view)>;
  // A header block as sent: (name, value) per field, continuation lines folded in.
  using RawHeader = std::vector<std::pair<std::string, std::string>>;

  bool ended() const noexcept { return eof_ || readErr_; }
  // The text for a body that ended in the middle of something.
  Error cutShort() const { return readErr_ ? readErr_ : Error::make("unexpected EOF", ErrorKind::unexpectedEOF); }

  awaitable<void> fill();
  awaitable<Line> readLine(std::string& out, size_t maxLen);
  awaitable<Line> appendLine(std::string& out, size_t maxLen);
  awaitable<void> skipLine();
  awaitable<int> peekByte();
  awaitable<Error> readHeader(RawHeader& h, int64_t memLimit, int64_t lineLimit, int64_t& size, int64_t& lines);
  awaitable<Error> readContent(const Sink& sink);
  ScanOut scan(const char* p, size_t len, bool atStart, bool atEnd) const;
  int matchAfterPrefix(const char* p, size_t len, size_t plen, bool atEnd) const;
  bool isDelimiterLine(std::string_view line);
  bool isFinalBoundary(std::string_view line) const;
  awaitable<Error> readPart(RawHeader& h, int64_t headerSize, int64_t headerLines);

  http::Request& r_;
  const FormLimits& lim_;
  Form& form_;
  std::string dashB_, dashBDash_, nl_, nlDashB_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, beg_ = 0, end_ = 0, lineCap_ = 0;
  bool eof_ = false;
  Error readErr_;
  int partsRead_ = 0;
  int64_t fileLeft_, totalLeft_, headerLinesLeft_;
  int partsLeft_;
  RawHeader header_;  // the block being read
};

awaitable<void> MultipartReader::fill() {
  if (beg_ > 0) {
    std::memmove(buf_.get(), buf_.get() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  if (end_ == cap_) {  // callers leave less than a delimiter behind; never expected
    std::unique_ptr<char[]> bigger(new char[cap_ * 2]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ *= 2;
  }
  // Gather at least half a buffer before handing on, so that content goes to
  // the temporary file in large blocks even when the socket delivers small reads.
  do {
    auto [n, err] = co_await r_.readBody(boost::asio::buffer(buf_.get() + end_, cap_ - end_));
    end_ += n;
    if (err)
      readErr_ = err;
    else if (n == 0)
      eof_ = true;
  } while (end_ < cap_ / 2 && !ended());
}

awaitable<MultipartReader::Line> MultipartReader::readLine(std::string& out, size_t maxLen) {
  out.clear();
  co_return co_await appendLine(out, maxLen);
}

// Appends the next line (with its line feed) to `out`, which may hold at most maxLen bytes.
awaitable<MultipartReader::Line> MultipartReader::appendLine(std::string& out, size_t maxLen) {
  // Grows `out` geometrically but never past maxLen, so a line that arrives in
  // many reads costs no more memory than the budget it is read against.
  auto append = [&](const char* p, size_t n) {
    if (out.size() + n > out.capacity()) out.reserve(std::min(std::max(out.size() + n, 2 * out.capacity()), maxLen));
    out.append(p, n);
  };
  for (;;) {
    const char* s = buf_.get() + beg_;
    size_t avail = end_ - beg_;
    if (const void* nl = std::memchr(s, '\n', avail)) {
      size_t take = static_cast<size_t>(static_cast<const char*>(nl) - s) + 1;
      if (out.size() + take > maxLen) break;
      append(s, take);
      beg_ += take;
      co_return Line::ok;
    }
    if (out.size() + avail > maxLen) break;
    append(s, avail);
    beg_ = end_;
    if (ended()) co_return Line::eof;
    co_await fill();
  }
  // Too long: `out` keeps the first maxLen bytes, the rest stays unread.
  const size_t n = maxLen - std::min(maxLen, out.size());
  append(buf_.get() + beg_, n);
  beg_ += n;
  co_return Line::tooLong;
}

awaitable<void> MultipartReader::skipLine() {
  for (;;) {
    const char* s = buf_.get() + beg_;
    if (const void* nl = std::memchr(s, '\n', end_ - beg_)) {
      beg_ += static_cast<size_t>(static_cast<const char*>(nl) - s) + 1;
      co_return;
    }
    beg_ = end_;
    if (ended()) co_return;
    co_await fill();
  }
}

awaitable<int> MultipartReader::peekByte() {
  while (beg_ == end_) {
    if (ended()) co_return -1;
    co_await fill();
  }
  co_return static_cast<unsigned char>(buf_[beg_]);
}

bool MultipartReader::isDelimiterLine(std::string_view line) {
  if (!line.starts_with(dashB_)) return false;
  std::string_view rest = skipLWSP(line.substr(dashB_.size()));
  // A body whose first delimiter line ends in a bare line feed uses bare line
  // feeds throughout; seen in practice.
  if (partsRead_ == 0 && rest == "\n") {
    nl_ = "\n";
    nlDashB_ = nl_ + dashB_;
  }
  return rest == nl_;
}

bool MultipartReader::isFinalBoundary(std::string_view line) const {
  if (!line.starts_with(dashBDash_)) return false;
  std::string_view rest = skipLWSP(line.substr(dashBDash_.size()));
  return rest.empty() || rest == nl_;
}

// +1: the delimiter at p ends the content; -1: it does not ("--foobar" is not
// "--foo"); 0: more input decides.
int MultipartReader::matchAfterPrefix(const char* p, size_t len, size_t plen, bool atEnd) const {
  if (len == plen) return atEnd ? +1 : 0;
  char c = p[plen];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    if (len == plen + 1) return atEnd ? -1 : 0;
    if (p[plen + 1] == '-') return +1;
  }
  return -1;
}

// How much of p[0, len) is content before the delimiter. The hot path is one
// memmem over the buffer. At the end of the body all that is left is content
// (eof with n = len): it reaches the sink before the EOF is reported, so the
// budgets see the same bytes whether or not the reads had already found the end.
MultipartReader::ScanOut MultipartReader::scan(const char* p, size_t len, bool atStart, bool atEnd) const {
  if (atStart) {  // an empty content may be followed by the delimiter without a line break
    const size_t d = dashB_.size();
    if (len >= d && std::memcmp(p, dashB_.data(), d) == 0) {
      switch (matchAfterPrefix(p, len, d, atEnd)) {
        case -1: return {d, Scan::data};
        case 0: return {0, Scan::more};
        default: return {0, Scan::found};
      }
    }
    if (len < d && std::memcmp(p, dashB_.data(), len) == 0)
      return atEnd ? ScanOut{len, Scan::eof} : ScanOut{0, Scan::more};
  }
  const size_t d = nlDashB_.size();
  if (const void* f = ::memmem(p, len, nlDashB_.data(), d)) {
    size_t i = static_cast<size_t>(static_cast<const char*>(f) - p);
    switch (matchAfterPrefix(p + i, len - i, d, atEnd)) {
      case -1: return {i + d, Scan::data};
      case 0: return {i, i ? Scan::data : Scan::more};
      default: return {i, Scan::found};
    }
  }
  if (atEnd) return {len, Scan::eof};
  // Hold back a tail that may be the start of a delimiter.
  size_t k = len > d - 1 ? len - (d - 1) : 0;
  while (k < len) {
    const void* c = std::memchr(p + k, nlDashB_[0], len - k);
    if (!c) break;
    k = static_cast<size_t>(static_cast<const char*>(c) - p);
    if (std::memcmp(p + k, nlDashB_.data(), len - k) == 0) break;
    ++k;
  }
  if (k >= len) return {len, len ? Scan::data : Scan::more};
  return {k, k ? Scan::data : Scan::more};
}

awaitable<Error> MultipartReader::readContent(const Sink& sink) {
  bool atStart = true;
  for (;;) {
    ScanOut so = scan(buf_.get() + beg_, end_ - beg_, atStart, ended());
    if (so.n > 0) {
      Error e = sink(std::string_view(buf_.get() + beg_, so.n));
      beg_ += so.n;
      atStart = false;
      if (e) co_return e;
    }
    switch (so.st) {
      case Scan::found: co_return Error();
      case Scan::eof: co_return cutShort();
      case Scan::data: break;
      case Scan::more:
        if (ended()) co_return cutShort();
        co_await fill();
        break;
    }
  }
}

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
    return {};
  };
  // The next whole line in the buffer (line feed included), or empty.
  auto bufferedLine = [&]() -> std::string_view {
    const char* p = buf_.get() + beg_;
    const void* nl = std::memchr(p, '\n', end_ - beg_);
    return nl ? std::string_view(p, static_cast<size_t>(static_cast<const char*>(nl) - p) + 1) : std::string_view();
  };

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
        beg_ += raw.size();
        value += ' ';
        value += trimBlanks(raw);
        continue;
      }
      Line st = co_await appendLine(value, room());
      if (st == Line::tooLong) co_return tooLarge();
      if (st == Line::eof) co_return cutShort();
      std::string_view t = trimBlanks(std::string_view(value).substr(at));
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
      beg_ += l.size();
      h.emplace_back();
    } else {
      h.emplace_back();
      Line st = co_await readLine(h.back().second, room());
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
    const std::string_view kv = trimBlanks(l);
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

awaitable<Error> MultipartReader::readPart(RawHeader& h, int64_t headerSize, int64_t headerLines) {
  if (partsLeft_ <= 0) co_return tooLarge();
  --partsLeft_;

  std::string_view disposition;
  for (const auto& [n, v] : h)
    if (text::equalFoldASCII(n, "Content-Disposition")) {
      disposition = v;
      break;
    }
  MediaType cd = parseMediaType(disposition);
  // Only a file part keeps its header; the others let go of its strings before their content.
  auto dropHeader = [&] { h.clear(); };
  std::string name, filename;
  if (cd.ok && cd.type == "form-data") {
    if (auto it = cd.params.find("name"); it != cd.params.end()) name = it->second;
    if (auto it = cd.params.find("filename"); it != cd.params.end() && !it->second.empty())
      filename = lastPathElement(it->second);
  }
  // Sinks are named objects: GCC 12 mishandles temporaries inside co_await expressions.
  if (name.empty()) {
    dropHeader();
    const Sink discard = [](std::string_view) { return Error(); };
    co_return co_await readContent(discard);
  }

  totalLeft_ -= static_cast<int64_t>(name.size()) + kMapEntryOverhead;
  if (totalLeft_ < 0) co_return tooLarge();

  if (filename.empty()) {  // a value
    dropHeader();
    std::string value;
    const int64_t left = totalLeft_;
    const Sink keep = [&](std::string_view chunk) {
      if (static_cast<int64_t>(value.size() + chunk.size()) > left) return tooLarge();
      value.append(chunk);
      return Error();
    };
    Error err = co_await readContent(keep);
    if (err) co_return err;
    totalLeft_ -= static_cast<int64_t>(value.size());
    form_.values[name].push_back(std::move(value));
    co_return Error();
  }

  totalLeft_ -= headerSize + kMapEntryOverhead + kFileHeaderOverhead;
  if (totalLeft_ < 0) co_return tooLarge();
  headerLinesLeft_ -= headerLines;

  FilePart part;
  part.filename = std::move(filename);
  for (auto& [n, v] : h) part.header.add(n, std::move(v));
  dropHeader();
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
      if (!form_.tempFile) {
        auto tf = TempFile::create(lim_.tempDir.empty() ? std::string("/tmp") : lim_.tempDir);
        if (tf.err) return tf.err;
        form_.tempFile = std::move(tf.value);
      }
      part.file = form_.tempFile;
      part.offset = form_.tempFile->size();
      if (Error e = form_.tempFile->append(part.memory.view())) return e;
      part.memory.clear();
      part.grant.release();
    }
    return form_.tempFile->append(chunk);
  };
  Error err = co_await readContent(store);
  if (err) co_return err;
  part.size = size;
  if (!spilled) {
    fileLeft_ -= size;
    totalLeft_ -= size;
  }
  form_.files[name].push_back(std::move(part));
  co_return Error();
}

awaitable<Error> MultipartReader::run() {
  if (dashB_ == "--") co_return Error::make("multipart: boundary is empty");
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
        if (!readErr_ && isFinalBoundary(line)) co_return Error();
        co_return Error::wrap("multipart: NextPart: " + (readErr_ ? readErr_.text() : std::string("EOF")),
                              readErr_ ? readErr_ : Error::eofError());
      }
      if (isDelimiterLine(line)) break;
      if (isFinalBoundary(line)) co_return Error();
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

}  // namespace

boost::asio::awaitable<Result<Form>> readForm(http::Request& r, FormLimits limits) {
  Result<Form> res;
  Error queryErr = parseQuery(r.rawQuery, res.value.values, limits.maxQueryParams);

  std::string_view ct = r.header.get("Content-Type");
  MediaType mt = ct.empty() ? MediaType{} : parseMediaType(ct);
  if (!mt.ok || mt.type != "multipart/form-data") {
    res.err = Error::make("request Content-Type isn't multipart/form-data");
    co_return res;
  }
  auto b = mt.params.find("boundary");
  if (b == mt.params.end()) {
    res.err = Error::make("no multipart boundary param in Content-Type");
    co_return res;
  }

  Error err;
  try {
    MultipartReader reader(r, b->second, limits, res.value);
    err = co_await reader.run();
  } catch (const std::bad_alloc&) {
    err = tooLarge();
  }
  if (!err) err = queryErr;
  if (err) {
    res.value = Form{};  // drops the temporary file at once
    res.err = std::move(err);
  }
  co_return res;
}

}  // namespace bucketdesk::api
