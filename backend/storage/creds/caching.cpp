#include "storage/creds/caching.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace bucketdesk::storage {

namespace net = boost::asio;

struct CachingProvider::Flight {
  std::mutex mu;
  bool done = false;
  Result<Credentials> result;
  struct Waiter {
    net::any_io_executor ex;
    std::shared_ptr<net::steady_timer> timer;
  };
  std::vector<Waiter> waiters;
};

awaitable<Result<Credentials>> CachingProvider::retrieve(const Context& ctx) {
  using R = Result<Credentials>;
  auto now = std::chrono::system_clock::now();
  std::shared_ptr<Flight> f;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (cached_ && (!cached_->expires || *cached_->expires - window_ > now)) co_return R{*cached_, Error()};
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      start = true;
    }
    f = flight_;
  }
  auto ex = co_await net::this_coro::executor;
  if (start) {
    // Detached from the asking request: a request that goes away does not
    // fail the refresh for the others waiting on it.
    net::co_spawn(
        ex,
        [self = shared_from_this(), this, f]() -> net::awaitable<void> {
          auto r = co_await inner_->retrieve(Context());
          // Every source ends here, so every set is checked once, before any
          // signing; a bad set is a credential failure like any other.
          if (r.ok())
            if (Error e = checkCredentials(r.value)) r = R{{}, e};
          std::vector<Flight::Waiter> ws;
          {
            std::lock_guard lk(mu_);
            if (r.ok()) {
              cached_ = r.value;
            } else if (cached_ && (!cached_->expires || *cached_->expires > std::chrono::system_clock::now())) {
              r = R{*cached_, Error()};  // the old set is still good for a while
            }
            flight_.reset();
          }
          {
            std::lock_guard lk(f->mu);
            f->done = true;
            f->result = r;
            ws = std::move(f->waiters);
          }
          // Each waiter's timer is woken, and its last reference here dropped,
          // on the waiter's own thread: timers are not safe across threads.
          for (auto& w : ws) net::post(w.ex, [t = std::move(w.timer)] { t->cancel(); });
        },
        net::detached);
  }
  auto timer = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
  {
    std::lock_guard lk(f->mu);
    if (f->done) co_return f->result;
    f->waiters.push_back({ex, timer});
  }
  {
    auto reg = ctx.onDone([t = timer.get()] { t->cancel(); });
    if (!ctx.done()) co_await timer->async_wait(net::as_tuple(net::use_awaitable));
  }
  std::lock_guard lk(f->mu);
  if (f->done) co_return f->result;
  // Given up (the context ended): leave nothing behind for the refresher to touch.
  std::erase_if(f->waiters, [&](const Flight::Waiter& w) { return w.timer == timer; });
  co_return R{{}, ctx.err() ? ctx.err() : Error::make("credential refresh interrupted")};
}

}  // namespace bucketdesk::storage
