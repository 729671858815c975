// The resumable routes on a store that cannot resume uploads (it does not serve
// ListParts): they say so with 501, and the page sends the file as one form.
#pragma once
#include <string_view>

#include "api/endpoints.hpp"
#include "storage/store.hpp"

namespace bucketdesk::api {

// True once the store is known to lack what resumable uploads need.
bool storeCannotResume() noexcept;

// The 501 every resumable route answers from then on, before it reads anything
// or asks the store.
awaitable<void> refuseUnresumable(ResponseWriter& w, std::string_view op);

// The reply of the request that found it out, `cause` being the store's refusal:
// the upload it worked on can never be finished, so it is aborted where the
// store allows (on a context of its own, since the request's may have ended),
// and the reply says whether its parts are gone.
awaitable<void> endUnresumable(const Services& svc, ResponseWriter& w, const storage::MultipartUpload& upload,
                               std::string_view op, const Error& cause);

}  // namespace bucketdesk::api
