/*
 * Builds chains of errors and searches them. An Error is a shared pointer to a constant node,
 * which may point on to the node it wraps, so copies are cheap and chains can share a tail. Each
 * factory adds one node; the queries read the outermost node or walk the causes from there. A null
 * pointer means no error, and the queries accept it.
 */
#include "text/error.hpp"

#include "text/ascii.hpp"

namespace bucketdesk {

namespace {

// The accessors return references, so the no-error case needs a string that outlives the call.
const std::string& emptyString() {
  static const std::string s;
  return s;
}

class BottomCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "bucketdesk"; }
  std::string message(int v) const override {
    switch (static_cast<errc>(v)) {
      case errc::canceled: return "context canceled";
      case errc::deadlineExceeded: return "context deadline exceeded";
      case errc::eof: return "EOF";
      case errc::unexpectedEOF: return "unexpected EOF";
      case errc::limitExceeded: return "limit exceeded";
    }
    return "unknown error";
  }
};

}  // namespace

// Categories compare equal by address, so codes from make_error_code must all refer to this one
// object.
const std::error_category& bottomCategory() noexcept {
  static const BottomCategory c;
  return c;
}

Error Error::make(std::string text, std::error_code code) {
  return Error(std::make_shared<const Node>(Node{code, std::move(text), {}, nullptr, 0, false}));
}

// A cause that holds no error adds a null link, and the chain just ends here.
Error Error::wrap(std::string text, Error cause, std::error_code code) {
  return Error(std::make_shared<const Node>(Node{code, std::move(text), {}, std::move(cause.node_), 0, false}));
}

Error Error::service(std::string text, std::error_code code, std::string serviceCode, int status) {
  return Error(
      std::make_shared<const Node>(Node{code, std::move(text), std::move(serviceCode), nullptr, status, true}));
}

const std::string& Error::text() const noexcept { return node_ ? node_->text : emptyString(); }
std::error_code Error::code() const noexcept { return node_ ? node_->code : std::error_code(); }
const std::string& Error::serviceCode() const noexcept { return node_ ? node_->serviceCode : emptyString(); }
Error Error::cause() const noexcept { return node_ ? Error(node_->cause) : Error(); }

// Nodes without a code are skipped, so asking for an empty code gives false.
bool Error::is(std::error_code c) const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->code && n->code == c) return true;
  return false;
}

std::error_code Error::codeIn(const std::error_category& category) const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->code && n->code.category() == category) return n->code;
  return {};
}

// The service flag keeps an empty `c` from matching plain errors, whose serviceCode is also empty.
bool Error::hasCode(std::string_view c) const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->service && text::iequalsASCII(n->serviceCode, c)) return true;
  return false;
}

int Error::httpStatus() const noexcept {
  // service() gives its node no cause, so a service error is always the last link of its chain.
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->service) return n->status;
  return 0;
}

Error Error::canceled() {
  static const Error e = make("context canceled", errc::canceled);
  return e;
}
Error Error::deadlineExceeded() {
  static const Error e = make("context deadline exceeded", errc::deadlineExceeded);
  return e;
}
Error Error::eofError() {
  static const Error e = make("EOF", errc::eof);
  return e;
}

}  // namespace bucketdesk
