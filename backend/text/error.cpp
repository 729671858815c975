#include "text/error.hpp"

#include "text/ascii.hpp"

namespace bucketdesk {

namespace {
const std::string& emptyString() {
  static const std::string s;
  return s;
}
}  // namespace

Error Error::make(std::string text, ErrorKind kind) {
  return Error(std::make_shared<const Node>(Node{kind, std::move(text), {}, nullptr, 0}));
}

Error Error::wrap(std::string text, Error cause, ErrorKind kind) {
  return Error(std::make_shared<const Node>(Node{kind, std::move(text), {}, std::move(cause.node_), 0}));
}

Error Error::api(std::string text, std::string code, int status) {
  return Error(
      std::make_shared<const Node>(Node{ErrorKind::apiError, std::move(text), std::move(code), nullptr, status}));
}

const std::string& Error::text() const noexcept { return node_ ? node_->text : emptyString(); }
ErrorKind Error::kind() const noexcept { return node_ ? node_->kind : ErrorKind::other; }
const std::string& Error::code() const noexcept { return node_ ? node_->code : emptyString(); }
Error Error::cause() const noexcept { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(ErrorKind k) const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == k) return true;
  return false;
}

bool Error::hasCode(std::string_view c) const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == ErrorKind::apiError && text::iequalsASCII(n->code, c)) return true;
  return false;
}

int Error::httpStatus() const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == ErrorKind::apiError) return n->status;
  return 0;
}

Error Error::canceled() {
  static const Error e = make("context canceled", ErrorKind::canceled);
  return e;
}
Error Error::deadlineExceeded() {
  static const Error e = make("context deadline exceeded", ErrorKind::deadlineExceeded);
  return e;
}
Error Error::eofError() {
  static const Error e = make("EOF", ErrorKind::eof);
  return e;
}

}  // namespace bucketdesk
