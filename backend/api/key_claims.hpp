// Process-wide claims on stored keys: a move claims its target and source keys,
// from any of the server's threads, from the look-up of the target to the
// deletion of the source, and a second move of a claimed key does not wait (a request holds
// the claims of a whole page, so waiting could deadlock two requests) but is
// turned away. Other processes are not seen.
#pragma once
#include <mutex>
#include <string>
#include <unordered_set>

namespace bucketdesk::api {

class KeyClaims {
 public:
  // A key claimed; given back when released or destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : c_(o.c_), key_(std::move(o.key_)) { o.c_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { release(); }
    explicit operator bool() const noexcept { return c_ != nullptr; }
    void release() noexcept;

   private:
    friend class KeyClaims;
    Lease(KeyClaims* c, std::string key) : c_(c), key_(std::move(key)) {}
    KeyClaims* c_ = nullptr;
    std::string key_;
  };

  // The key, or an empty lease when another holds it.
  Lease claim(std::string key);
  size_t held() const;

 private:
  mutable std::mutex m_;
  std::unordered_set<std::string> held_;  // as large as the moves in flight
};

// The keys that moves are copying from and onto, across the process.
KeyClaims& moveKeyClaims();

}  // namespace bucketdesk::api
