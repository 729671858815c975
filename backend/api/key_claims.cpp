/*
 * Lets a key have one holder at a time: claim() enters it in a set under a mutex, and releasing
 * the returned Lease takes it out.
 */
#include "api/key_claims.hpp"

namespace bucketdesk::api {

KeyClaims::Lease& KeyClaims::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    c_ = o.c_;
    key_ = std::move(o.key_);
    o.c_ = nullptr;
  }
  return *this;
}

void KeyClaims::Lease::release() noexcept {
  if (!c_) return;
  {
    std::lock_guard lock(c_->m_);
    c_->held_.erase(key_);
  }
  c_ = nullptr;
}

KeyClaims::Lease KeyClaims::claim(std::string key) {
  std::lock_guard lock(m_);
  // Already held: the empty Lease has no owner to release, so the first claim stands.
  if (!held_.insert(key).second) return Lease();
  return Lease(this, std::move(key));
}

size_t KeyClaims::held() const {
  std::lock_guard lock(m_);
  return held_.size();
}

KeyClaims& moveKeyClaims() {
  static KeyClaims claims;
  return claims;
}

}  // namespace bucketdesk::api
