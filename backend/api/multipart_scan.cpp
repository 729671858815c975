// The byte level of the multipart reader: the read buffer, lines, and the search
// for the delimiter that ends a part's content.
#include <algorithm>
#include <cstring>

#include "api/multipart_reader.hpp"

namespace bucketdesk::api {

namespace {
// A form that cannot have its full read buffer from the budget is read through
// one this large; it and the delimiter strings of any boundary of up to some 800
// bytes are not charged.
constexpr size_t kSmallReadBuffer = 16 << 10;
constexpr size_t kUnchargedReader = kSmallReadBuffer + 4096;
}  // namespace

MultipartReader::MultipartReader(http::Request& r, std::string_view boundary, const FormLimits& lim, Form& form)
    : r_(r), lim_(lim), form_(form) {
  dashB_ = "--" + std::string(boundary);
  dashBDash_ = dashB_ + "--";
  nl_ = "\r\n";
  nlDashB_ = nl_ + dashB_;
  // The read buffer and the copies of the delimiter are charged to the process's
  // form data budget: a thousand stalled forms would otherwise hold a quarter of
  // a GiB that no budget counts. Without room for the full buffer the form is
  // read through a small one, uncharged like a small form's first bytes (only
  // spills go out in smaller blocks); a boundary too long for what is left
  // refuses the form.
  const size_t delimiters = 5 * boundary.size();  // dashB_, dashBDash_, nlDashB_, a delimiter line
  const size_t least = 2 * nlDashB_.size() + 64;
  auto take = [&](size_t cap) {
    const int64_t n = static_cast<int64_t>(cap + delimiters) - static_cast<int64_t>(kUnchargedReader);
    return n <= 0 || !lim.sharedFormData || ownMemory_.grow(*lim.sharedFormData, n);
  };
  cap_ = std::max(lim.bufferSize, least);
  if (!take(cap_)) {
    cap_ = std::max(std::min(lim.bufferSize, kSmallReadBuffer), least);
    noRoom_ = !take(cap_);
  }
  buf_.reset(new char[cap_]);
  lineCap_ = std::max<size_t>(4096, dashBDash_.size() + 1024);
  fileLeft_ = lim.maxMemory;
  totalLeft_ = lim.maxTotalMemory;
  partsLeft_ = lim.maxParts;
  headerLinesLeft_ = lim.maxFileHeaderLines;
}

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
    auto got = co_await r_.readBody(boost::asio::buffer(buf_.get() + end_, cap_ - end_));
    if (!got.ok())
      readErr_ = got.err;
    else if (got.value == 0)
      eof_ = true;
    else
      end_ += got.value;
  } while (end_ < cap_ / 2 && !ended());
}

bool MultipartReader::reserve(std::string& s, size_t need, size_t most, bool charged) {
  if (need <= s.capacity()) return true;
  const size_t cap = std::max(need, std::min(2 * s.capacity(), most));
  if (!charged) {
    s.reserve(cap);
    return true;
  }
  // While the bytes are copied over, the old buffer is resident too.
  const int64_t copy = static_cast<int64_t>(s.size());
  if (!charge(static_cast<int64_t>(cap - s.capacity()) + copy)) return false;
  s.reserve(cap);
  chargeTo(dataKept_ - copy);  // only gives back
  return true;
}

awaitable<MultipartReader::Line> MultipartReader::readLine(std::string& out, size_t maxLen, bool charged) {
  out.clear();
  co_return co_await appendLine(out, maxLen, charged);
}

// Appends the next line (with its line feed) to `out`, which may hold at most maxLen bytes.
awaitable<MultipartReader::Line> MultipartReader::appendLine(std::string& out, size_t maxLen, bool charged) {
  // Grows `out` geometrically but never past maxLen, so a line that arrives in
  // many reads costs no more memory than the budget it is read against.
  auto append = [&](const char* p, size_t n) {
    if (!reserve(out, out.size() + n, maxLen, charged)) return false;
    out.append(p, n);
    return true;
  };
  for (;;) {
    const char* s = buf_.get() + beg_;
    size_t avail = end_ - beg_;
    if (const void* nl = std::memchr(s, '\n', avail)) {
      size_t take = static_cast<size_t>(static_cast<const char*>(nl) - s) + 1;
      if (out.size() + take > maxLen) break;
      if (!append(s, take)) co_return Line::refused;
      beg_ += take;
      co_return Line::ok;
    }
    if (out.size() + avail > maxLen) break;
    if (!append(s, avail)) co_return Line::refused;
    beg_ = end_;
    if (ended()) co_return Line::eof;
    co_await fill();
  }
  // Too long: `out` keeps the first maxLen bytes, the rest stays unread.
  const size_t n = maxLen - std::min(maxLen, out.size());
  if (!append(buf_.get() + beg_, n)) co_return Line::refused;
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

}  // namespace bucketdesk::api
