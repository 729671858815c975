// Error values: failures travel as values, each keeping the error it wraps, so a
// caller can find a kind of failure (a missing object, a canceled context) by kind.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace bucketdesk {

enum class ErrorKind : unsigned char {
  other,
  canceled,          // "context canceled"
  deadlineExceeded,  // "context deadline exceeded"
  eof,               // clean end of a stream
  unexpectedEOF,     // a stream ended in the middle of something
  apiError,          // the S3 service answered with an error document; code() holds its code
  checksumMismatch,
  formMemory,  // the process's memory for form data is spent: the request is refused, not held
  noSpace,     // no disk space for a temporary file (the spill budget, the reserve, or the device)
};

class Error {
 public:
  Error() = default;  // no error

  static Error make(std::string text, ErrorKind kind = ErrorKind::other);
  // A new error whose text is `text` and which keeps `cause` attached, so that
  // is() and hasCode() still find it.
  static Error wrap(std::string text, Error cause, ErrorKind kind = ErrorKind::other);
  // A service error carrying its code (matched by kind, never by text) and the
  // HTTP status it came with (0: none known).
  static Error api(std::string text, std::string code, int status = 0);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  const std::string& text() const noexcept;
  ErrorKind kind() const noexcept;
  const std::string& code() const noexcept;  // apiError only; empty otherwise
  Error cause() const noexcept;

  // True when this error or any error it wraps is of `kind`.
  bool is(ErrorKind kind) const noexcept;
  // True when this error or any error it wraps is a service error whose code
  // equals `code` without regard to letter case.
  bool hasCode(std::string_view code) const noexcept;
  // The HTTP status of the first service error in the chain; 0 when there is none.
  int httpStatus() const noexcept;

  static Error canceled();          // "context canceled"
  static Error deadlineExceeded();  // "context deadline exceeded"
  static Error eofError();          // "EOF"

 private:
  struct Node {
    ErrorKind kind;
    std::string text;
    std::string code;
    std::shared_ptr<const Node> cause;
    int status = 0;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value together with an error: when err is set, value is unspecified.
template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const noexcept { return !err; }
};

}  // namespace bucketdesk
