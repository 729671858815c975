/*
 * Turns S3 reply bodies into output structs and builds the request bodies that carry lists of
 * parts or keys. The parsers load the body through parseDocument, walk the child elements by name
 * and pass over names they do not know. They return the filled value or a decode error, except
 * parseErrorDocument, which answers a bad body with empty fields. Text is read through textOf or
 * textView, and error elements through errorFields. The builders append to one string and send the
 * caller's text through appendEscaped.
 */
#include "storage/s3xml.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <pugixml.hpp>

#include "storage/parts.hpp"

namespace bucketdesk::storage {

namespace {

// Whitespace-only text is kept when it is an element's only content, so a key
// of blanks survives; indentation between elements is dropped.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

// The element's text: all of its text and CDATA children, entity-decoded.
std::string textOf(pugi::xml_node n) {
  // A null node has no first child and gives an empty string, so callers may pass the result of
  // child() unchecked. The loop below joins text that CDATA sections or child elements have split;
  // the text inside child elements is not included.
  pugi::xml_node c = n.first_child();
  if (!c) return {};
  if (!c.next_sibling() && (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)) return c.value();
  std::string out;
  for (; c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// The same without a copy when the text is one node (the usual case); `buf`
// holds the joined text otherwise.
std::string_view textView(pugi::xml_node n, std::string& buf) {
  // The view points into the document or into buf, so it holds only while the document lives and
  // until buf is written again. A caller that shares one buf must be done with a view before it
  // asks for the next.
  pugi::xml_node c = n.first_child();
  if (!c) return {};
  if (!c.next_sibling() && (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)) return c.value();
  buf = textOf(n);
  return buf;
}

// Inline compare with a literal: the listing loop runs it for every element.
template <size_t N>
bool named(pugi::xml_node n, const char (&lit)[N]) {
  // N counts the literal's closing zero, so the end of the name is compared too: "Key" does not
  // match "KeyCount". A shorter name differs at its own zero, before anything past it is read.
  // Text nodes have an empty name and match no element name. Prefixes are not resolved, so a
  // prefixed element would not match.
  const char* a = n.name();
  for (size_t i = 0; i < N; ++i)
    if (a[i] != lit[i]) return false;
  return true;
}

Error decodeError(std::string_view what, std::string_view detail) {
  return Error::make(fmt::format("failed to decode response body, {}: {}", what, detail));
}

// A default Error means success, so a caller's "if (Error e = ...)" is entered on failure. The
// bytes are always read as UTF-8 instead of being detected, and doc keeps its own copy, so xml
// need not outlive the call.
Error parseDocument(pugi::xml_document& doc, std::string_view xml) {
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), kParseOptions, pugi::encoding_utf8);
  if (!r) return decodeError("invalid XML", r.description());
  if (!doc.document_element()) return decodeError("invalid XML", "no root element");
  return {};
}

// true/false in three spellings, 1/0 and t/f in either case: wider than the
// service's own "true" and "false", never narrower.
std::optional<bool> parseBool(std::string_view v) {
  // Other text, the empty string included, gives nullopt and not false, so callers can tell a
  // malformed flag from a real "no".
  if (v == "true" || v == "TRUE" || v == "True" || v == "1" || v == "t" || v == "T") return true;
  if (v == "false" || v == "FALSE" || v == "False" || v == "0" || v == "f" || v == "F") return false;
  return std::nullopt;
}

// Only direct children count, and a repeated element keeps its last value. An element that is
// present but empty sets an empty string, which is not the same as nullopt. A null node leaves all
// fields unset, which covers an ErrorResponse without an inner Error.
ErrorDocument errorFields(pugi::xml_node err) {
  ErrorDocument d;
  for (pugi::xml_node c = err.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (named(c, "Code")) d.code = textOf(c);
    else if (named(c, "Message")) d.message = textOf(c);
    else if (named(c, "RequestId")) d.requestId = textOf(c);
    else if (named(c, "HostId")) d.hostId = textOf(c);
  }
  return d;
}

// The input is read once, character by character, so the ampersands of the replacements are not
// escaped a second time.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // An XML reader turns a raw carriage return into a newline, so a key holding one would name
      // another object. As a character reference it arrives unchanged.
      case '\r': out += "&#xD;"; break;
      case '\n': out += "&#xA;"; break;
      case '\t': out += "&#x9;"; break;
      default: out += c;
    }
  }
}

}  // namespace

Result<ListObjectsV2Output> parseListObjectsV2(std::string_view xml) {
  pugi::xml_document doc;
  if (Error e = parseDocument(doc, xml)) return {{}, e};
  ListObjectsV2Output out;
  std::string buf;
  const pugi::xml_node root = doc.document_element();
  // A first pass counts the entries so that the vector is allocated once; named gives 0 or 1 per
  // node.
  size_t entries = 0;
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) entries += named(n, "Contents");
  out.contents.reserve(entries);
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (named(n, "Contents")) {
      // The reference stays valid while the fields are filled, because nothing else is appended to
      // contents until the next entry.
      ObjectInfo& o = out.contents.emplace_back();
      for (pugi::xml_node f = n.first_child(); f; f = f.next_sibling()) {
        if (f.type() != pugi::node_element) continue;
        if (named(f, "Key")) {
          o.key = textOf(f);
        } else if (named(f, "Size")) {
          std::string_view v = textView(f, buf);
          int64_t size = 0;
          // from_chars skips no blanks and stops at the first character it cannot use. Checking
          // that it reached the end refuses "12x", and empty text or a number beyond 64 bits sets
          // ec.
          auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), size);
          if (ec != std::errc() || end != v.data() + v.size()) return {{}, decodeError("invalid Size", v)};
          o.size = size;
        } else if (named(f, "LastModified")) {
          std::string_view v = textView(f, buf);
          o.lastModified = parseTimestamp(v);
          if (!o.lastModified) return {{}, decodeError("invalid LastModified", v)};
        }
      }
    } else if (named(n, "IsTruncated")) {
      std::string_view v = textView(n, buf);
      // An absent IsTruncated leaves the field unset, while unreadable text fails the whole reply.
      out.isTruncated = parseBool(v);
      if (!out.isTruncated) return {{}, decodeError("invalid IsTruncated", v)};
    } else if (named(n, "NextContinuationToken")) {
      out.nextContinuationToken = textOf(n);
    } else if (named(n, "CommonPrefixes")) {
      // An entry without a Prefix is passed over, and only the first Prefix of an entry is taken.
      if (pugi::xml_node p = n.child("Prefix")) out.commonPrefixes.push_back(textOf(p));
    }
  }
  return {std::move(out), {}};
}

ErrorDocument parseErrorDocument(std::string_view xml) {
  pugi::xml_document doc;
  // The parse error is dropped here; the caller gets the same empty result as for a root element
  // of another name.
  if (parseDocument(doc, xml)) return {};
  pugi::xml_node root = doc.document_element();
  if (named(root, "Error")) return errorFields(root);
  if (named(root, "ErrorResponse")) {
    // <ErrorResponse><Error>...</Error><RequestId>...</RequestId></ErrorResponse>
    ErrorDocument d = errorFields(root.child("Error"));
    // From the wrapper only the request and host ids are used, and only where the inner element
    // had none. Code and message come from the inner element alone.
    ErrorDocument outer = errorFields(root);
    if (!d.requestId) d.requestId = outer.requestId;
    if (!d.hostId) d.hostId = outer.hostId;
    return d;
  }
  return {};
}

Result<std::string> parseInitiateMultipartUpload(std::string_view xml) {
  pugi::xml_document doc;
  if (Error e = parseDocument(doc, xml)) return {{}, e};
  // The root's name is not checked, so a body of another kind is reported as having no UploadId.
  pugi::xml_node id = doc.document_element().child("UploadId");
  if (!id) return {{}, decodeError("invalid InitiateMultipartUploadResult", "no UploadId")};
  std::string v = textOf(id);
  // Absent and empty ids both fail, so a successful result holds a non-empty id.
  if (v.empty()) return {{}, decodeError("invalid InitiateMultipartUploadResult", "empty UploadId")};
  return {std::move(v), {}};
}

namespace {

// A whole decimal number in [lo, hi], or nullopt.
std::optional<int64_t> boundedNumber(std::string_view v, int64_t lo, int64_t hi) {
  // The range is tested only after the full text has parsed, so blanks, a plus sign, trailing
  // characters and overflow all give nullopt. With hi at 5368709120, "5368709121" is refused as
  // well.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) return std::nullopt;
  return n;
}

}  // namespace

Result<ListPartsOutput> parseListParts(std::string_view xml) {
  constexpr int64_t kMaxPartNumber = kMaxParts;
  // 5 GiB, or 5,368,709,120 bytes. The shift is done in 64 bits because the result does not fit a
  // 32-bit int.
  constexpr int64_t kMaxPartSize = int64_t(5) << 30;
  pugi::xml_document doc;
  if (Error e = parseDocument(doc, xml)) return {{}, e};
  ListPartsOutput out;
  std::string buf;
  for (pugi::xml_node n = doc.document_element().first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (named(n, "Part")) {
      PartInfo p;
      // Presence needs its own flags: a size of 0 is valid, so the value cannot show that the
      // element was missing.
      bool hasNumber = false, hasSize = false;
      for (pugi::xml_node f = n.first_child(); f; f = f.next_sibling()) {
        if (f.type() != pugi::node_element) continue;
        if (named(f, "PartNumber")) {
          auto v = boundedNumber(textView(f, buf), 1, kMaxPartNumber);
          if (!v) return {{}, decodeError("invalid PartNumber", textView(f, buf))};
          p.partNumber = static_cast<int32_t>(*v);
          hasNumber = true;
        } else if (named(f, "Size")) {
          auto v = boundedNumber(textView(f, buf), 0, kMaxPartSize);
          if (!v) return {{}, decodeError("invalid Size", textView(f, buf))};
          p.size = *v;
          hasSize = true;
        } else if (named(f, "ETag")) {
          p.etag = textOf(f);
        } else if (named(f, "ChecksumCRC32")) {
          p.checksumCRC32 = textOf(f);
        }
      }
      if (!hasNumber || !hasSize) return {{}, decodeError("invalid ListPartsResult", "a part without PartNumber or Size")};
      // Checked before the push, so the list never grows past kMaxPartNumber entries.
      if (out.parts.size() >= static_cast<size_t>(kMaxPartNumber))
        return {{}, decodeError("invalid ListPartsResult", "too many parts")};
      out.parts.push_back(std::move(p));
    } else if (named(n, "IsTruncated")) {
      auto v = parseBool(textView(n, buf));
      if (!v) return {{}, decodeError("invalid IsTruncated", textView(n, buf))};
      out.isTruncated = *v;
    } else if (named(n, "NextPartNumberMarker")) {
      // Zero is allowed for the marker, whereas a part's own number starts at 1.
      auto v = boundedNumber(textView(n, buf), 0, kMaxPartNumber);
      if (!v) return {{}, decodeError("invalid NextPartNumberMarker", textView(n, buf))};
      out.nextPartNumberMarker = static_cast<int32_t>(*v);
    }
  }
  return {std::move(out), {}};
}

Result<CompleteMultipartUploadReply> parseCompleteMultipartUploadReply(std::string_view xml) {
  // The service may send 200 at once and only then fail the assembly, so an
  // unreadable or empty body cannot be taken as success.
  pugi::xml_document doc;
  if (Error e = parseDocument(doc, xml)) return {{}, e};
  CompleteMultipartUploadReply r;
  // An Error root without any fields still sets the optional, so callers should test error itself
  // and not its code.
  if (named(doc.document_element(), "Error")) r.error = errorFields(doc.document_element());
  return {std::move(r), {}};
}

std::string completeMultipartUploadBody(const std::vector<CompletedPart>& parts) {
  std::string out;
  out.reserve(128 + parts.size() * 128);
  out += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  out += R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  // Nothing is sorted here. S3 expects ascending part numbers, so the caller has to pass the parts
  // in that order.
  for (const CompletedPart& p : parts) {
    out += "<Part>";
    if (!p.checksumCRC32.empty()) {
      out += "<ChecksumCRC32>";
      appendEscaped(out, p.checksumCRC32);
      out += "</ChecksumCRC32>";
    }
    out += "<ETag>";
    appendEscaped(out, p.etag);
    out += "</ETag><PartNumber>";
    out += std::to_string(p.partNumber);
    out += "</PartNumber></Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

std::string deleteObjectsBody(const std::vector<std::string>& keys) {
  std::string out;
  size_t want = 128;
  // The fixed text fits in the 128 and the 28 tag characters around a key in the 32, so only
  // escaping can outgrow the reserve: "a&b" takes 7 characters in place of 3.
  for (const std::string& k : keys) want += k.size() + 32;
  out.reserve(want);
  out += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  out += R"(<Delete xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Quiet>true</Quiet>)";
  for (const std::string& k : keys) {
    out += "<Object><Key>";
    appendEscaped(out, k);
    out += "</Key></Object>";
  }
  out += "</Delete>";
  return out;
}

Result<DeleteObjectsOutput> parseDeleteObjectsResult(std::string_view xml) {
  pugi::xml_document doc;
  if (Error e = parseDocument(doc, xml)) return {{}, e};
  DeleteObjectsOutput out;
  for (pugi::xml_node n = doc.document_element().first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element || !named(n, "Error")) continue;
    DeleteObjectsFailure f;
    // A missing child becomes an empty string, because textOf accepts the null node that child
    // returns.
    f.key = textOf(n.child("Key"));
    f.code = textOf(n.child("Code"));
    f.message = textOf(n.child("Message"));
    out.errors.push_back(std::move(f));
  }
  return {std::move(out), {}};
}

Result<CopyReply> parseCopyReply(std::string_view xml) {
  pugi::xml_document doc;
  if (Error e = parseDocument(doc, xml)) return {{}, e};
  CopyReply r;
  pugi::xml_node root = doc.document_element();
  // One of error and etag is filled, never both. A result without an ETag element gives an empty
  // etag and no decode error.
  if (named(root, "Error")) {
    r.error = errorFields(root);
  } else {
    r.etag = textOf(root.child("ETag"));
  }
  return {std::move(r), {}};
}

}  // namespace bucketdesk::storage
