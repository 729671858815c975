// The shared config (~/.aws/config) and credentials (~/.aws/credentials)
// files: their profiles, and the config file's other sections.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "text/env.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

// One section of a shared file: lower-cased keys; a nested block ("s3 =" and
// indented lines under it) is stored as "s3.key".
using ProfileValues = std::map<std::string, std::string>;

// The config file ("[profile name]" sections, "[default]") and the
// credentials file ("[name]" sections).
struct SharedFiles {
  std::string configPath, credentialsPath;
  std::map<std::string, ProfileValues> config;       // by profile name
  std::map<std::string, ProfileValues> credentials;  // by profile name

  bool hasProfile(const std::string& name) const {
    return config.count(name) > 0 || credentials.count(name) > 0;
  }
  // A value of the profile: the credentials file first, then the config file.
  std::optional<std::string> value(const std::string& profile, const std::string& key) const;
};
// Parses INI text into sections; `configStyle` strips the "profile " prefix.
std::map<std::string, ProfileValues> parseSharedFile(std::string_view text, bool configStyle);
// Reads both files (a missing file is empty, an unreadable one an error:
// "failed to read shared file ...").
Result<SharedFiles> loadSharedFiles(const text::EnvLookup& env);

// The config file's non-profile sections: "[sso-session NAME]" and
// "[services NAME]" (with nested blocks stored as "s3.endpoint_url").
struct ConfigSections {
  std::map<std::string, ProfileValues> ssoSessions;
  std::map<std::string, ProfileValues> services;
};
ConfigSections parseConfigSections(std::string_view configText);
// Reads them from the config file (a missing file gives none).
Result<ConfigSections> loadConfigSections(const std::string& configPath);

}  // namespace bucketdesk::storage
