// The multipart/form-data reader behind readForm (internal to the form reader).
// multipart_scan.cpp holds the byte level: the read buffer, lines and the
// delimiter search; multipart_parts.cpp the header blocks, the parts with their
// budgets and the loop over the parts.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/errors.hpp"
#include "api/form.hpp"
#include "api/handler.hpp"

namespace bucketdesk::api {

inline Error tooLarge() { return Error::make("multipart: message too large"); }
// The process's memory for form data is spent: refused at once rather than held.
inline Error noFormMemory() {
  return Error::make("multipart: the service has no memory left for this form; try again later", errc::tooLarge);
}
// The temporary file cannot grow; the text names no path.
inline Error noSpillSpace() {
  return Error::make("multipart: no space left on device for this upload; try again later", errc::noSpace);
}

// Leading blanks and tabs.
inline std::string_view skipLWSP(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

class MultipartReader {
 public:
  MultipartReader(http::Request& r, std::string_view boundary, const FormLimits& lim, Form& form);

  awaitable<Error> run();

 private:
  enum class Line { ok, eof, tooLong, refused };  // refused: not charged (noFormMemory)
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
  Error cutShort() const { return readErr_ ? readErr_ : Error::make("unexpected EOF", bucketdesk::errc::unexpectedEOF); }

  awaitable<void> fill();
  // charged: the bytes kept are charged to the process's form data budget.
  awaitable<Line> readLine(std::string& out, size_t maxLen, bool charged = false);
  awaitable<Line> appendLine(std::string& out, size_t maxLen, bool charged = false);
  awaitable<void> skipLine();
  awaitable<int> peekByte();
  awaitable<Error> readHeader(RawHeader& h, int64_t memLimit, int64_t lineLimit, int64_t& size, int64_t& lines);
  awaitable<Error> readContent(const Sink& sink);
  ScanOut scan(const char* p, size_t len, bool atStart, bool atEnd) const;
  int matchAfterPrefix(const char* p, size_t len, size_t plen, bool atEnd) const;
  bool isDelimiterLine(std::string_view line);
  bool isFinalBoundary(std::string_view line) const;
  awaitable<Error> readPart(RawHeader& h, int64_t headerSize, int64_t headerLines);

  // n more bytes of form data, charged to the process-wide budget; false when they do not fit.
  bool charge(int64_t n);
  bool chargeTo(int64_t kept);
  // Room for `need` bytes in s, grown geometrically but not past `most` (nor
  // below need); with `charged` the new capacity is charged before it is taken.
  bool reserve(std::string& s, size_t need, size_t most, bool charged = true);
  // Brings the charge to what the form keeps: names, values and the header
  // blocks of file parts, with the capacity their strings hold beyond their
  // bytes, file names, and the slots of header_ (file content has grants of its own).
  bool settle();
  // The body is read: the form keeps its charge, less the slots it no longer needs.
  Error finished();
  // Room for n more bytes in the temporary file: the spill budget is charged,
  // and the file system must keep its reserve free.
  Error roomToSpill(int64_t n, bool partStarts);
  std::string tempDir() const { return lim_.tempDir.empty() ? std::string("/tmp") : lim_.tempDir; }

  http::Request& r_;
  const FormLimits& lim_;
  Form& form_;
  MemoryGrant ownMemory_;  // the read buffer and the delimiter strings (given back after them)
  bool noRoom_ = false;    // not even a small read buffer could be charged
  std::string dashB_, dashBDash_, nl_, nlDashB_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, beg_ = 0, end_ = 0, lineCap_ = 0;
  bool eof_ = false;
  Error readErr_;
  int partsRead_ = 0;
  int64_t fileLeft_, totalLeft_, headerLinesLeft_;
  int partsLeft_;
  int64_t dataKept_ = 0;          // form data in memory, as last charged
  // Kept beyond what the form's allowance counts: the room kept values and header
  // values grew to, and file names.
  int64_t keptExtra_ = 0;
  int64_t spilled_ = 0;           // bytes written to the temporary file
  int64_t nextReserveCheck_ = 0;  // spilled_ at which the file system is asked again
  RawHeader header_;  // the block being read
};

}  // namespace bucketdesk::api
