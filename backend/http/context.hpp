// A request context: a cancellation signal plus an optional deadline. It ends when
// its deadline passes ("context deadline exceeded"), when cancel() is called or
// the client goes away ("context canceled"), or when its parent ends.
//
// Threading: a context and everything registered on it belong to one thread's
// io_context (the server runs one io_context per thread, and a connection with all
// the work of its requests stays on it), so no locks are taken here.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "text/error.hpp"

namespace bucketdesk {

class Context {
 public:
  using clock = std::chrono::steady_clock;
  using Executor = boost::asio::any_io_executor;

  // The background context: never ends.
  Context() = default;

  // A child that ends with its parent or when cancel() is called.
  static Context child(const Context& parent, const Executor& ex);
  // A child that also ends `timeout` from now with "context deadline exceeded".
  static Context child(const Context& parent, const Executor& ex, clock::duration timeout);

  void cancel() const;
  bool done() const noexcept;
  // Error::canceled() or Error::deadlineExceeded() once done; no error before.
  Error err() const;
  std::optional<clock::time_point> deadline() const noexcept;

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class Context;
    friend struct CtxState;
    std::weak_ptr<struct CtxState> st_;
    std::list<std::function<void()>>::iterator it_;
    bool active_ = false;
  };

  // Calls `fn` once, on the context's thread, when the context ends, unless the
  // registration is dropped first. Nothing is registered (and `fn` never runs)
  // when the context has already ended or can never end: check done() first.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Waits `d`; returns the context's error if it ends first.
  boost::asio::awaitable<Error> sleep(clock::duration d) const;

 private:
  std::shared_ptr<struct CtxState> st_;
};

}  // namespace bucketdesk
