// The one way the unit tests drive a coroutine: run it on an io_context to its
// end, bounded in time, and hand back what it returned or threw.
//
//   runTest(io, [&]() -> net::awaitable<void> { ... co_return; });
//   Error e = runOn<Error>(io, [&]() -> net::awaitable<Error> { co_return ...; });
//
// The io_context is stopped once the body ends, since a server or peer on it
// would otherwise keep it busy; it is restarted first, so one io_context can
// serve several calls in a row.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace bucketdesk::testing {

// Runs `body` on `io` to its end (or throws after `limit`), then stops `io`.
inline void runTest(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  bool done = false;
  std::exception_ptr failure;
  io.restart();
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();
  });
  io.run_for(limit);
  if (!done) throw std::runtime_error("test coroutine did not finish in time");
  if (failure) std::rethrow_exception(failure);
}

// The same for a body with a result.
template <class T>
T runOn(boost::asio::io_context& io, std::function<boost::asio::awaitable<T>()> body,
        std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  runTest(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await body()); }, limit);
  return std::move(*out);
}

}  // namespace bucketdesk::testing
