// Error values: failures travel as values, each keeping the error it wraps and a
// code, so a caller can find a kind of failure (a missing object, a canceled
// context) by its code and never by its text.
//
// Codes are std::error_code values, one category per layer: this header's
// `errc` for the bottom layers (text and http: streams and contexts),
// storage::errc for the store, api::errc for what the API tells its clients.
// A layer reads the codes of the layers below it; api::statusOf turns the whole
// chain into one HTTP status.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace bucketdesk {

enum class errc {
  canceled = 1,      // "context canceled"
  deadlineExceeded,  // "context deadline exceeded"
  eof,               // clean end of a stream
  unexpectedEOF,     // a stream ended in the middle of something
  limitExceeded,     // input past a parser's limit on its count of elements
};

const std::error_category& bottomCategory() noexcept;
inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), bottomCategory()}; }

}  // namespace bucketdesk

template <>
struct std::is_error_code_enum<bucketdesk::errc> : std::true_type {};

namespace bucketdesk {

class Error {
 public:
  Error() = default;  // no error

  static Error make(std::string text, std::error_code code = {});
  // A new error whose text is `text` and which keeps `cause` attached, so that
  // is() and hasCode() still find it.
  static Error wrap(std::string text, Error cause, std::error_code code = {});
  // A remote service's error reply: the service's own code (matched by
  // hasCode, never by text) and the HTTP status it came with (0: none known).
  static Error service(std::string text, std::error_code code, std::string serviceCode, int status = 0);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  const std::string& text() const noexcept;
  std::error_code code() const noexcept;             // this error's own; empty when it has none
  const std::string& serviceCode() const noexcept;  // service errors only; empty otherwise
  Error cause() const noexcept;

  // True when this error or any error it wraps has `code`.
  bool is(std::error_code code) const noexcept;
  // The first code of `category` in the chain, outermost first; empty when none.
  std::error_code codeIn(const std::error_category& category) const noexcept;
  // True when this error or any error it wraps is a service error whose code
  // equals `serviceCode` without regard to letter case.
  bool hasCode(std::string_view serviceCode) const noexcept;
  // The HTTP status of the first service error in the chain; 0 when there is none.
  int httpStatus() const noexcept;

  static Error canceled();          // "context canceled"
  static Error deadlineExceeded();  // "context deadline exceeded"
  static Error eofError();          // "EOF"

 private:
  struct Node {
    std::error_code code;
    std::string text;
    std::string serviceCode;
    std::shared_ptr<const Node> cause;
    int status = 0;
    bool service = false;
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
