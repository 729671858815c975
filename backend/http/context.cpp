/*
 * Cancellation works as a tree of shared states: copies of a Context share one CtxState, and a
 * child hooks a callback into its parent's list. Cancelling, a timer running out and the parent's
 * end all lead to finish(), which records the error and runs the callbacks, so an end travels down
 * to children but not up to the parent. A Context without a state cannot end, and cancelling it
 * does nothing.
 */
#include "http/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bucketdesk {

struct CtxState : std::enable_shared_from_this<CtxState> {
  bool done = false;
  Error err;
  std::optional<Context::clock::time_point> deadline;
  std::unique_ptr<boost::asio::steady_timer> timer;
  std::list<std::function<void()>> callbacks;
  Context::Registration parentReg;

  static std::shared_ptr<CtxState> makeChild(const std::shared_ptr<CtxState>& parent);

  void finish(Error e) {
    // The first end wins: a cancel() after the deadline passed leaves the deadline error in place.
    if (done) return;
    done = true;
    err = std::move(e);
    if (timer) timer->cancel();
    // Unhooks from a parent that lives on, so ended children do not pile up in its list.
    parentReg.reset();
    auto cbs = std::move(callbacks);
    callbacks.clear();
    auto keep = shared_from_this();  // a callback may drop the last owner
    for (auto& cb : cbs) cb();
  }
};

Context::Registration::Registration(Registration&& o) noexcept
    : st_(std::move(o.st_)), it_(o.it_), active_(o.active_) {
  o.active_ = false;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    // The old callback must go first, or nothing could remove it from its list any more.
    st_ = std::move(o.st_);
    it_ = o.it_;
    active_ = o.active_;
    o.active_ = false;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!active_) return;
  active_ = false;
  // Once finish() has run, the node is no longer in `callbacks`, so erasing through it_ would be
  // invalid.
  if (auto st = st_.lock(); st && !st->done) st->callbacks.erase(it_);
  st_.reset();
}

std::shared_ptr<CtxState> CtxState::makeChild(const std::shared_ptr<CtxState>& parent) {
  auto st = std::make_shared<CtxState>();
  if (parent) {
    if (parent->done) {
      st->done = true;
      st->err = parent->err;
      return st;
    }
    st->deadline = parent->deadline;
    std::weak_ptr<CtxState> w = st;
    // The weak pointer keeps the parent from owning its child; the raw one holds because this runs
    // only inside the parent's finish(), which keeps the parent alive.
    parent->callbacks.push_back([w, p = parent.get()] {
      if (auto s = w.lock()) s->finish(p->err);
    });
    st->parentReg.st_ = parent;
    st->parentReg.it_ = std::prev(parent->callbacks.end());
    st->parentReg.active_ = true;
  }
  return st;
}

Context Context::child(const Context& parent, const Executor&) {
  Context c;
  c.st_ = CtxState::makeChild(parent.st_);
  return c;
}

Context Context::child(const Context& parent, const Executor& ex, clock::duration timeout) {
  Context c;
  c.st_ = CtxState::makeChild(parent.st_);
  if (c.st_->done) return c;
  auto when = clock::now() + timeout;
  // With 5 s left on the parent, a 10 s timeout adds no timer, while a 3 s one sets its own.
  if (c.st_->deadline && *c.st_->deadline <= when) return c;  // the parent ends first
  c.st_->deadline = when;
  c.st_->timer = std::make_unique<boost::asio::steady_timer>(ex, when);
  std::weak_ptr<CtxState> w = c.st_;
  c.st_->timer->async_wait([w](boost::system::error_code ec) {
    // Set when the wait was cancelled, by finish() or by the timer's destruction with its state.
    if (ec) return;
    if (auto s = w.lock()) s->finish(Error::deadlineExceeded());
  });
  return c;
}

void Context::cancel() const {
  if (st_) st_->finish(Error::canceled());
}

bool Context::done() const noexcept { return st_ && st_->done; }

Error Context::err() const { return st_ && st_->done ? st_->err : Error(); }

std::optional<Context::clock::time_point> Context::deadline() const noexcept {
  return st_ ? st_->deadline : std::nullopt;
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  if (!st_ || st_->done) return r;
  st_->callbacks.push_back(std::move(fn));
  r.st_ = st_;
  r.it_ = std::prev(st_->callbacks.end());
  r.active_ = true;
  return r;
}

boost::asio::awaitable<Error> Context::sleep(clock::duration d) const {
  if (done()) co_return err();
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  // Declared after `t`, so it is dropped before the timer its callback refers to.
  auto reg = onDone([&t] { t.cancel(); });
  // The wait's own result is ignored: err() is empty after a full sleep and holds the context's
  // error after an early wake.
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return err();
}

}  // namespace bucketdesk
