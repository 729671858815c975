// The coroutine type of the storage layer's operations.
#pragma once
#include <boost/asio/awaitable.hpp>

namespace bucketdesk::storage {

template <class T>
using awaitable = boost::asio::awaitable<T>;

}  // namespace bucketdesk::storage
