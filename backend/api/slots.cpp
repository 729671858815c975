#include "api/slots.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bucketdesk::api {

// A waiter sleeps on a timer of its own thread; whoever hands it a place sets
// `granted` under the lock and wakes it on that thread.
struct Slots::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer timer;
  bool granted = false;
};

Slots::Lease& Slots::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

void Slots::Lease::release() noexcept {
  if (s_) s_->giveBack();
  s_ = nullptr;
}

void Slots::setLimit(int limit) {
  std::lock_guard lock(m_);
  limit_ = std::max(limit, 1);
}

int Slots::limit() const {
  std::lock_guard lock(m_);
  return limit_;
}

int Slots::inUse() const {
  std::lock_guard lock(m_);
  return used_;
}

int Slots::waiting() const {
  std::lock_guard lock(m_);
  return static_cast<int>(waiters_.size());
}

boost::asio::awaitable<Slots::Lease> Slots::acquire(const Context& ctx) {
  if (ctx.done()) co_return Lease();
  auto w = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(m_);
    if (used_ < limit_ && waiters_.empty()) {
      ++used_;
      co_return Lease(this);
    }
    waiters_.push_back(w);
  }
  // The context's callbacks run on this thread, as does the hand-over's wake-up.
  auto reg = ctx.onDone([w] { w->timer.cancel(); });
  co_await w->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  reg.reset();
  bool granted;
  {
    std::lock_guard lock(m_);
    granted = w->granted;
    if (!granted) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  }
  Lease lease(granted ? this : nullptr);
  // A place handed over just as the context ended goes on to the next waiter.
  if (ctx.done()) lease.release();
  co_return lease;
}

void Slots::giveBack() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(m_);
    // Over the limit (it was lowered): the place is not handed on.
    if (waiters_.empty() || used_ > limit_) {
      --used_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  auto ex = next->timer.get_executor();
  boost::asio::post(ex, [next = std::move(next)] { next->timer.cancel(); });
}

Slots& listingSlots() {
  static Slots slots(kDefaultListConcurrency);
  return slots;
}

Slots& archiveSlots() {
  static Slots slots(kDefaultArchiveConcurrency);
  return slots;
}

}  // namespace bucketdesk::api
