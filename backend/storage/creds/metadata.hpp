// The sources a host or a container offers: the container credentials
// endpoint and the instance metadata service.
#pragma once
#include <string>

#include "storage/creds/fetch.hpp"
#include "storage/credentials.hpp"

namespace bucketdesk::storage {

// Container credentials: a relative URI on 169.254.170.2 or a full URI, with
// an optional authorization token (the token file wins, read on each call).
struct ContainerSettings {
  std::string relativeURI;
  std::string fullURI;
  std::string authToken;
  std::string authTokenFile;
};
class ContainerProvider final : public HTTPSource<ContainerSettings> {
 public:
  using HTTPSource::HTTPSource;
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;
  // Whether a full URI may be used: https to any host; plain http only to a
  // loopback address, 169.254.170.2, 169.254.170.23 or fd00:ec2::23.
  static Error checkFullURI(const http::RequestURL& u);
};

// The instance metadata service, IMDSv2 with a fall-back to v1 when the token
// call answers 403, 404 or 405.
struct IMDSSettings {
  bool disabled = false;
  std::string endpoint;  // full URL, e.g. http://169.254.169.254
};
class IMDSProvider final : public HTTPSource<IMDSSettings> {
 public:
  using HTTPSource::HTTPSource;
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;
};

}  // namespace bucketdesk::storage
