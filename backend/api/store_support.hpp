// What the store behind this process turned out to serve, learnt from its
// replies and remembered for the life of the process (one atomic each).
#pragma once
#include <string_view>

#include "text/error.hpp"

namespace bucketdesk::api {

enum class Support : unsigned char { unknown, supported, unsupported };

// "unknown", "supported" or "unsupported": how /api/capabilities writes it.
std::string_view supportName(Support s) noexcept;

// True for a store's answer that it does not have the operation at all
// (405 MethodNotAllowed, 501 NotImplemented), as opposed to a failed call.
bool lacksOperation(const Error& e) noexcept;

// Resumable uploads rest on ListParts: whether the store serves it.
Support resumableSupport() noexcept;
// Learns from a ListParts reply (`e` empty: it succeeded). Any reply of the
// operation itself (success, a 404 for an unknown upload) says the store serves
// it; a refusal of the operation says it does not; anything else (a denied
// request, a store out of reach) says nothing. The first answer stays. Returns
// what is known afterwards.
Support noteListPartsReply(const Error& e) noexcept;

}  // namespace bucketdesk::api
