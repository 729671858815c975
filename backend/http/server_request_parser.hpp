// The server's request parser (internal to the server): Beast's basic_parser,
// keeping what it parses in plain strings, since Beast's own field container caps
// a field at 64 KiB and the header block may be a megabyte. Body bytes go straight
// into the reader's buffer. Beast counts neither chunk-size lines nor trailers
// against any limit, so the framing errors below are the server's own.
#pragma once
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bucketdesk::http::internal {

constexpr size_t kChunkLineLimit = 4096;  // a chunk-size line with its extensions and CRLF

// Chunked framing that Beast parses without counting it.
// headerEvicted: the connection was closed to keep the process's header budget.
enum class FramingError { chunkLineTooLong = 1, trailersTooLarge, headerEvicted };
const boost::system::error_category& framingCategory();
boost::system::error_code makeErrorCode(FramingError e);

// CRLF that ends a chunk's data; Beast parses it with the next chunk-size line.
size_t chunkEnd(std::string_view pending);

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string method, target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> transferEncodings;
  bool hasContentLength = false;
  unsigned hostFields = 0;
  // Where body bytes go; the read ends with need_buffer when it is full.
  char* out = nullptr;
  // The bytes handed to the current put(). The parser is not eager, so each
  // chunk-size line starts a put() of its own (after the CRLF of the chunk
  // before); the line's length is measured from here.
  std::string_view putting;
  size_t outSize = 0;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  bool headerDone_ = false;
  size_t take(string_view body, error_code& ec);

  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v, error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view ext, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override;
};

}  // namespace bucketdesk::http::internal
