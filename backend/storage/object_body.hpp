// The body of a GetObject reply as the caller reads it.
#pragma once
#include <boost/asio/buffer.hpp>
#include <cstddef>

#include "storage/awaitable.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

// Read once from start to end under the context given to getObject. At the end
// of the body it checks the whole-object checksum the service reported and
// fails with "checksum did not match: ..." on a mismatch.
class ObjectBody {
 public:
  virtual ~ObjectBody() = default;
  // {n>0, no error}: data; {0, no error}: end of body (checksum passed);
  // {_, error}: failure (network, context, checksum).
  virtual awaitable<Result<size_t>> read(boost::asio::mutable_buffer buf) = 0;
  // Releases the connection (closing it when the body was not read to its end).
  virtual void close() = 0;
};

}  // namespace bucketdesk::storage
