/*
 * Answers at once from a stored member, without I/O: credentials as success, or an error as
 * failure.
 */
#include "storage/creds/static.hpp"

namespace bucketdesk::storage {

awaitable<Result<Credentials>> StaticProvider::retrieve(const Context&) {
  co_return Result<Credentials>{creds_, Error()};
}

awaitable<Result<Credentials>> FailingProvider::retrieve(const Context&) {
  co_return Result<Credentials>{{}, err_};
}

}  // namespace bucketdesk::storage
