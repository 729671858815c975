// The endpoints the routes run. They all have one shape, so that the route table
// (newServer, api/server.cpp) is plain data.
#pragma once
#include <memory>
#include <string_view>

#include "api/handler.hpp"
#include "api/options.hpp"
#include "storage/store.hpp"

namespace bucketdesk::api {

// What the endpoints work with.
struct Services {
  std::shared_ptr<const storage::S3Store> store;
  APIOptions options;
};

// `key`: on an item route ("/api/files/..."), the key the path names (see
// keyBelow in api/router.hpp), empty when it names none; empty on other routes.
using Endpoint = awaitable<void> (*)(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);

awaitable<void> handleHealth(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleCapabilities(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleListFiles(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleUploadFile(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleDownloadFile(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleContent(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleArchiveFolder(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleArchiveSelection(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleDeleteFile(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
// Resumable uploads (api/resumable.hpp); on the item routes `key` is the upload id.
awaitable<void> handleCreateUpload(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleUploadOffset(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleAppendUpload(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleEndUpload(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleBrowse(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleCreateFolder(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleDeletions(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);
awaitable<void> handleMoves(const Services& svc, ResponseWriter& w, Request& r, std::string_view key);

}  // namespace bucketdesk::api
