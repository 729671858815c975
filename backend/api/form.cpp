/*
 * Reads an upload request into a Form and looks things up in it. readForm() takes the query
 * values, checks the media type and boundary, then has MultipartReader fill the same Form from the
 * body.
 */
#include "api/form.hpp"

#include <new>

#include "api/byte_sources.hpp"
#include "api/multipart_reader.hpp"
#include "api/media_type.hpp"
#include "api/query.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

std::unique_ptr<storage::ByteSource> FilePart::open() const {
  if (file) return fileRangeSource(file, offset, size);
  // The source points into this part's buffer, so the part must outlive it.
  return memorySource(memory.data(), static_cast<int64_t>(memory.size()));
}

std::string_view Form::firstValue(std::string_view name) const {
  auto it = values.find(std::string(name));
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

const FilePart* Form::firstFile(std::string_view name) const {
  auto it = files.find(std::string(name));
  if (it == files.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

std::string lastPathElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  // An empty name ends here as well as "/", so the result is never empty.
  if (name.empty()) return "/";
  return std::string(text::baseName(name));
}

boost::asio::awaitable<Result<Form>> readForm(http::Request& r, FormLimits limits) {
  Result<Form> res;
  // Parsed before the body so that query values come first under a shared name, which is the one
  // firstValue() returns.
  Error queryErr = parseQuery(r.rawQuery, res.value.values, limits.maxQueryParams);

  std::string_view ct = r.header.get("Content-Type");
  MediaType mt = ct.empty() ? MediaType{} : parseMediaType(ct);
  if (!mt.ok || mt.type != "multipart/form-data") {
    res.err = Error::make("request Content-Type isn't multipart/form-data");
    co_return res;
  }
  auto b = mt.params.find("boundary");
  if (b == mt.params.end()) {
    res.err = Error::make("no multipart boundary param in Content-Type");
    co_return res;
  }

  Error err;
  try {
    MultipartReader reader(r, b->second, limits, res.value);
    err = co_await reader.run();
  } catch (const std::bad_alloc&) {
    // Running out of memory fails this one request as too large.
    err = tooLarge();
  }
  if (!err) err = queryErr;
  if (err) {
    res.value = Form{};  // drops the temporary file at once
    res.err = std::move(err);
  }
  co_return res;
}

}  // namespace bucketdesk::api
