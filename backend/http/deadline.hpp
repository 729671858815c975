// The deadline of one endpoint's work: a child of the request's Context that ends
// `timeout` from now, and is ended on every way out of the scope that holds it,
// so nothing waiting on it outlives the reply.
#pragma once
#include "http/context.hpp"

namespace bucketdesk {

class ScopedDeadline {
 public:
  ScopedDeadline(const Context& parent, const Context::Executor& ex, Context::clock::duration timeout)
      : ctx_(Context::child(parent, ex, timeout)) {}
  ~ScopedDeadline() { ctx_.cancel(); }
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

  const Context& context() const noexcept { return ctx_; }

 private:
  Context ctx_;
};

}  // namespace bucketdesk
