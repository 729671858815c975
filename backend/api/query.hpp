// The URL query of the upload request, parsed into the form's values.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "text/error.hpp"

namespace bucketdesk::api {

// Parses `query` into `values`; every pair that parses is kept. Returns the fault
// to report: a ";" separator if there is one, else the first bad escape. The form
// reader reports it only after the body was read without fault.
Error parseQuery(std::string_view query, std::map<std::string, std::vector<std::string>>& values,
                 int64_t maxParams = 10000);

}  // namespace bucketdesk::api
