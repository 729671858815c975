// Credentials and the providers that deliver them. A provider may be slow (a
// network call) and its credentials may expire; CachingProvider keeps the last
// good set and refreshes it shortly before it expires, once, however many
// requests ask at the same moment (creds/caching.hpp). The sources are in
// creds/, one file per family.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/context.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty: none is sent
  std::optional<std::chrono::system_clock::time_point> expires;
  std::string source;  // which provider gave them ("EnvConfigCredentials", ...); never secret
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) = 0;
};

// Refuses a set whose key id, secret or session token holds CR, LF or NUL:
// those bytes would end the header line they are signed into. The error names
// the source and the field, never the value.
Error checkCredentials(const Credentials& c);

}  // namespace bucketdesk::storage
