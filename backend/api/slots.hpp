// A process-wide count of places for work that is costly to run many times at
// once (listings, archives): the work takes a place or waits its turn, first come first
// served, across all the server's threads.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "http/context.hpp"

namespace bucketdesk::api {

class Slots {
 public:
  // A place held; given back (to the next waiter, if any) when released or destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { release(); }
    explicit operator bool() const noexcept { return s_ != nullptr; }
    void release() noexcept;

   private:
    friend class Slots;
    explicit Lease(Slots* s) : s_(s) {}
    Slots* s_ = nullptr;
  };

  explicit Slots(int limit) : limit_(limit) {}
  // Applies to places taken from now on; at least 1.
  void setLimit(int limit);
  int limit() const;
  int inUse() const;
  int waiting() const;

  // Takes a place, waiting for one as long as `ctx` lasts. An empty lease when
  // ctx ended first.
  boost::asio::awaitable<Lease> acquire(const Context& ctx);

 private:
  struct Waiter;
  void giveBack() noexcept;

  mutable std::mutex m_;
  int limit_;
  int used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

constexpr int kDefaultListConcurrency = 8;
// Listings in progress across the process: kDefaultListConcurrency until
// newServer applies APIOptions::listConcurrency.
Slots& listingSlots();

constexpr int kDefaultArchiveConcurrency = 16;
// Archives being written across the process: kDefaultArchiveConcurrency until
// newServer applies APIOptions::archiveConcurrency.
Slots& archiveSlots();

}  // namespace bucketdesk::api
