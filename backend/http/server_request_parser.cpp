/*
 * Supplies the callbacks Beast's parser runs as it consumes a request, and the error category for
 * the server's own limits. The request line and fields are copied out first; the end of the header
 * sets a flag that makes later fields, the trailers, be dropped. Body bytes, plain or chunked,
 * pass through one copy routine into the caller's buffer. The caller must set that buffer, and the
 * view of the bytes it passes, before a put().
 */
#include "http/server_request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "text/ascii.hpp"

namespace bucketdesk::http::internal {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bucketdesk.http.framing"; }
  std::string message(int ev) const override {
    return ev == int(FramingError::chunkLineTooLong) ? "chunk-size line too long"
           : ev == int(FramingError::trailersTooLarge) ? "trailer section too large"
                                                        : "header budget exhausted";
  }
};

}  // namespace

// One static object serves every code, because error codes compare their categories by identity.
const boost::system::error_category& framingCategory() {
  static const FramingCategory cat;
  return cat;
}

error_code makeErrorCode(FramingError e) { return {int(e), framingCategory()}; }

size_t chunkEnd(std::string_view pending) { return pending.starts_with("\r\n") ? 2 : 0; }

void RequestParser::on_request_impl(bhttp::verb, string_view m, string_view t, int v, error_code&) {
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = unsigned(v);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = bhttp::error::bad_version; }

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) {
  if (headerDone_) return;  // trailers are not kept
  if (f == bhttp::field::transfer_encoding) transferEncodings.emplace_back(value.data(), value.size());
  if (f == bhttp::field::content_length) hasContentLength = true;
  if (f == bhttp::field::host) ++hostFields;
  fields.emplace_back(std::string(name.data(), name.size()),
                      std::string(text::trimBlanks(std::string_view(value.data(), value.size()))));
}

void RequestParser::on_header_impl(error_code&) { headerDone_ = true; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

// Copies what fits and returns that count, so Beast treats the rest as unread. With 5 bytes
// offered and room for 3, it copies 3, leaves outSize at 0 and reports need_buffer; an exact fit
// is no error.
size_t RequestParser::take(string_view body, error_code& ec) {
  size_t n = std::min(body.size(), outSize);
  if (n) std::memcpy(out, body.data(), n);
  out += n;
  outSize -= n;
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return take(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view ext, error_code& ec) {
  // Skips the CRLF of the chunk before: a pending "\r\n5\r\n" then measures 3 bytes, the digit, an
  // empty extension and the 2 added for the line's own CRLF. The subtraction needs ext to point
  // into putting.
  const char* line = putting.data() + chunkEnd(putting);
  if (size_t(ext.data() + ext.size() + 2 - line) > kChunkLineLimit) ec = makeErrorCode(FramingError::chunkLineTooLong);
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) { return take(body, ec); }

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace bucketdesk::http::internal
