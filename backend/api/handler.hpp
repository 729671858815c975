// The names of the HTTP layer that every part of the api layer works with.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "http/server.hpp"

namespace bucketdesk::api {

using http::Handler;
using http::Request;
using http::ResponseWriter;
template <class T>
using awaitable = boost::asio::awaitable<T>;

}  // namespace bucketdesk::api
