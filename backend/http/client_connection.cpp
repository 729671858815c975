// A client connection: the plain or TLS stream behind one interface.
#include <sys/socket.h>

#include <cerrno>

#include "http/client_internal.hpp"

namespace bucketdesk::http::internal {

tcp::socket& ClientConn::socket() {
  return visit([](auto& s) -> tcp::socket& {
    if constexpr (std::is_same_v<std::decay_t<decltype(s)>, tcp::socket>)
      return s;
    else
      return s.next_layer();
  });
}

ClientConn::TLSStream& ClientConn::startTLS(ssl::context& ctx) {
  // The socket leaves the variant before the stream that takes it is built there.
  tcp::socket s = std::move(std::get<tcp::socket>(stream_));
  return stream_.emplace<TLSStream>(std::move(s), ctx);
}

void ClientConn::cancel() {
  error_code ec;
  socket().cancel(ec);
  socket().shutdown(tcp::socket::shutdown_both, ec);
}

void ClientConn::close() {
  error_code ec;
  socket().close(ec);
}

bool ClientConn::looksAlive() {
  if (buf.size() != 0) return false;
  char b;
  ssize_t n = ::recv(socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string ioText(const error_code& ec) {
  if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == bhttp::error::end_of_stream) return "EOF";
  return ec.message();
}

}  // namespace bucketdesk::http::internal
