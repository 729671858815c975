/*
 * Signs a request with AWS Signature Version 4 by adding date, payload hash, token and
 * Authorization headers. sign adds its own headers first, builds the canonical request, puts its
 * hash into the string to sign, and signs that with the key from signingKey. The server rebuilds
 * the same bytes from what it receives, so payloadHash must be set before the call, and the
 * method, path, query and signed headers must stay unchanged after it.
 */
#include "storage/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include "text/ascii.hpp"
#include "text/encoding.hpp"

namespace bucketdesk::storage::sigv4 {

namespace {

// Trimmed, with inner runs of blanks folded to one space.
void appendCanonicalValue(std::string& out, std::string_view v) {
  // Set once a run has produced its single space. Tabs count as blanks too, so "a \t b" becomes "a
  // b".
  bool inRun = false;
  for (char c : text::trimBlanks(v)) {
    if (c == ' ' || c == '\t') {
      if (!inRun) out += ' ';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
}

// Headers that intermediaries may add or change, so they are never signed.
bool unsignable(std::string_view lowerName) {
  return lowerName == "authorization" || lowerName == "user-agent" || lowerName == "x-amzn-trace-id" ||
         lowerName == "expect" || lowerName == "transfer-encoding" || lowerName == "connection";
}

}  // namespace

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Lengths are passed explicitly because key and data may hold zero bytes. The result is 32 raw
  // bytes, not hex, ready to be the key of a further HMAC.
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string uriEncode(std::string_view s, bool encodeSlash) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  text::appendPercentEncoded(out, s, [encodeSlash](unsigned char c) {
    // These characters stay as they are and all others are percent-encoded. A slash is kept only
    // when encodeSlash is false, as suits a path; canonicalQuery passes true.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || (c == '/' && !encodeSlash);
  });
  return out;
}

std::string canonicalQuery(const Request& req) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(req.query.size());
  for (const auto& [k, v] : req.query) enc.emplace_back(uriEncode(k, true), uriEncode(v, true));
  // Sorting follows the encoding because the order is that of the encoded text. Equal names are
  // ordered by value, and an empty value keeps its "=": b=2 and a without a value give "a=&b=2".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string canonicalRequest(const Request& req, std::string* signedHeadersOut) {
  // Lower-cased names, sorted (stable, so repeated headers keep their order).
  std::vector<std::pair<std::string, std::string_view>> hs;
  hs.reserve(req.headers.size());
  for (const auto& [k, v] : req.headers) {
    std::string name = text::toLowerASCII(k);
    // The name is a lower-cased copy, while the value is only a view into req.headers.
    if (!unsignable(name)) hs.emplace_back(std::move(name), v);
  }
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonicalHeaders, signedHeaders;
  for (size_t i = 0; i < hs.size(); ++i) {
    // Sorting has put equal names side by side. The value before ended in a newline, and
    // overwriting that with a comma continues its line: two x-a headers, 1 and 2, give "x-a:1,2".
    // The name is listed once in signedHeaders.
    if (i > 0 && hs[i].first == hs[i - 1].first) {
      // Repeated header: values joined by commas.
      canonicalHeaders.back() = ',';
    } else {
      if (!signedHeaders.empty()) signedHeaders += ';';
      signedHeaders += hs[i].first;
      canonicalHeaders += hs[i].first;
      canonicalHeaders += ':';
    }
    appendCanonicalValue(canonicalHeaders, hs[i].second);
    canonicalHeaders += '\n';
  }

  std::string out;
  out.reserve(256 + canonicalHeaders.size() + req.canonicalURI.size());
  out += req.method;
  out += '\n';
  // The path goes in unchanged, so the caller must have encoded it already.
  out += req.canonicalURI.empty() ? std::string_view("/") : std::string_view(req.canonicalURI);
  out += '\n';
  out += canonicalQuery(req);
  out += '\n';
  out += canonicalHeaders;
  // Each header line already ends in a newline, so this one makes the blank line that the format
  // requires before the list of names.
  out += '\n';
  out += signedHeaders;
  out += '\n';
  out += req.payloadHash;
  // Moving is fine here, since out already holds its own copy of the list.
  if (signedHeadersOut) *signedHeadersOut = std::move(signedHeaders);
  return out;
}

std::string stringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest) {
  std::string out = "AWS4-HMAC-SHA256\n";
  out += amzDate;
  out += '\n';
  out += scope;
  out += '\n';
  out += hexSHA256(canonicalRequest);
  return out;
}

std::string signingKey(std::string_view secret, std::string_view date8, std::string_view region,
                       std::string_view service) {
  // Each raw result is the key of the next step, which ties the final key to one day, region and
  // service. The order of the steps is fixed by the scheme.
  std::string k = hmacSHA256("AWS4" + std::string(secret), date8);
  k = hmacSHA256(k, region);
  k = hmacSHA256(k, service);
  return hmacSHA256(k, "aws4_request");
}

std::string hexSHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return text::hexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string hexHMACSHA256(std::string_view key, std::string_view data) {
  std::string raw = hmacSHA256(key, data);
  return text::hexEncode(raw);
}

std::string amzDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, as the "Z" in the format says; local time would give a wrong timestamp. The first eight
  // characters are the day, which sign cuts out for the scope and the key.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

void sign(Request& req, const Credentials& creds, std::string_view region, std::string_view service,
          std::chrono::system_clock::time_point now) {
  // Lets the same request be signed again, for instance on a retry. A date or token left from an
  // earlier signing would be joined to the new one as a repeated header.
  std::erase_if(req.headers, [](const auto& h) {
    std::string n = text::toLowerASCII(h.first);
    return n == "x-amz-date" || n == "x-amz-content-sha256" || n == "x-amz-security-token" || n == "authorization";
  });
  const std::string date = amzDate(now);
  const std::string_view date8 = std::string_view(date).substr(0, 8);
  // These headers must be in place before canonicalRequest runs, or the signature would not cover
  // them.
  req.headers.emplace_back("x-amz-date", date);
  req.headers.emplace_back("x-amz-content-sha256", req.payloadHash);
  if (!creds.sessionToken.empty()) req.headers.emplace_back("x-amz-security-token", creds.sessionToken);

  std::string signedHeaders;
  const std::string creq = canonicalRequest(req, &signedHeaders);
  std::string scope;
  scope.reserve(64);
  // Day, region and service must be the values given to signingKey, and the same scope goes into
  // both the string to sign and the Credential field.
  scope.append(date8).append("/").append(region).append("/").append(service).append("/aws4_request");
  const std::string sts = stringToSign(date, scope, creq);
  const std::string signature = hexHMACSHA256(signingKey(creds.secretAccessKey, date8, region, service), sts);

  std::string auth = "AWS4-HMAC-SHA256 Credential=";
  auth += creds.accessKeyId;
  auth += '/';
  auth += scope;
  auth += ", SignedHeaders=";
  auth += signedHeaders;
  auth += ", Signature=";
  auth += signature;
  // Added last, since the signature cannot cover the header that carries it.
  req.headers.emplace_back("Authorization", std::move(auth));
}

}  // namespace bucketdesk::storage::sigv4
