// AWS Signature Version 4 for S3 requests: pure functions, the clock is passed in.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/credentials.hpp"

namespace bucketdesk::storage::sigv4 {

struct Request {
  std::string method;
  // The path exactly as sent, already URI-encoded. S3 paths are not normalised:
  // "//" and "." segments are signed as they stand.
  std::string canonicalURI;
  // Decoded name/value pairs; encoded and sorted when signing.
  std::vector<std::pair<std::string, std::string>> query;
  // As sent; must include "host".
  std::vector<std::pair<std::string, std::string>> headers;
  // Hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
  std::string payloadHash;
};

// RFC 3986 unreserved characters kept, every other byte as %XX in upper case;
// "/" kept unless encodeSlash.
std::string uriEncode(std::string_view s, bool encodeSlash);
// Encoded name=value pairs sorted by name, then value, joined by "&".
std::string canonicalQuery(const Request& req);
// The canonical request; the signed header list (";"-joined) goes to
// *signedHeadersOut when that is non-null.
std::string canonicalRequest(const Request& req, std::string* signedHeadersOut);
std::string stringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest);
// The raw (binary) signing key.
std::string signingKey(std::string_view secret, std::string_view date8, std::string_view region,
                       std::string_view service);
std::string hexSHA256(std::string_view data);
// The raw (binary) HMAC-SHA256 of `data` under `key`.
std::string hmacSHA256(std::string_view key, std::string_view data);
std::string hexHMACSHA256(std::string_view key, std::string_view data);
// "YYYYMMDDTHHMMSSZ" of a point in time (UTC).
std::string amzDate(std::chrono::system_clock::time_point t);

// Adds x-amz-date, x-amz-content-sha256 (= payloadHash), x-amz-security-token
// (when the token is non-empty) and Authorization to req.headers, replacing any
// header of those names already there.
void sign(Request& req, const Credentials& creds, std::string_view region, std::string_view service,
          std::chrono::system_clock::time_point now);

}  // namespace bucketdesk::storage::sigv4
