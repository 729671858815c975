/*
 * Reads the INI-like AWS config and credentials files into maps from section name to keys and
 * values. loadSharedFiles picks the two paths from the environment and passes each text to
 * parseSharedFile; SharedFiles::value then looks a key up across both results. loadConfigSections
 * uses the same parser with section names left whole, and parseConfigSections sorts out the kinds
 * it wants. A file that does not exist counts as empty, while one that cannot be read ends the
 * load with an error.
 */
#include "storage/shared_files.hpp"

#include <fmt/format.h>

#include "storage/aws_variables.hpp"
#include "storage/local_file.hpp"
#include "text/ascii.hpp"
#include "text/env_trimmed.hpp"
#include "text/text.hpp"

namespace bucketdesk::storage {

namespace {

// The shared files' own trim: blanks, tabs and carriage returns only, where a
// setting's trim (text::trimSpace) takes every Unicode space.
std::string trimSharedFileBlanks(std::string_view s) { return std::string(text::trimChars(s, " \t\r")); }

// The text of a shared file; nullopt when it does not exist.
Result<std::optional<std::string>> readSharedFile(const std::string& path) {
  using R = Result<std::optional<std::string>>;
  LocalFile f = readLocalFile(path);
  // Tested before ok(), so an absent file is a success without text and not a read error.
  if (f.missing) return R{std::nullopt, Error()};
  if (!f.ok()) return R{std::nullopt, Error::make(fmt::format("failed to read shared file {}: {}", path, f.err.text()))};
  return R{std::move(f.text), Error()};
}

}  // namespace

std::optional<std::string> SharedFiles::value(const std::string& profile, const std::string& key) const {
  // The fallback works per key, not per profile: a region set only in the config file is found
  // even if the profile is in both. Keys must be given in lower case, as the parser stores them.
  if (auto it = credentials.find(profile); it != credentials.end())
    if (auto v = it->second.find(key); v != it->second.end()) return v->second;
  if (auto it = config.find(profile); it != config.end())
    if (auto v = it->second.find(key); v != it->second.end()) return v->second;
  return std::nullopt;
}

std::map<std::string, ProfileValues> parseSharedFile(std::string_view textIn, bool configStyle) {
  std::map<std::string, ProfileValues> out;
  // The section being filled; null while lines are skipped, before the first header or after a
  // broken or unwanted one.
  ProfileValues* cur = nullptr;
  std::string nestedParent;
  size_t pos = 0;
  // The comparison includes the end so that a last line without a newline is still read. For the
  // text "a", pos becomes 2 after that line and the loop ends.
  while (pos <= textIn.size()) {
    size_t nl = textIn.find('\n', pos);
    std::string_view raw = textIn.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? textIn.size() + 1 : nl + 1;
    // Taken from the raw line, since trimming removes the indentation.
    bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    std::string line = trimSharedFileBlanks(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      nestedParent.clear();
      auto close = line.find(']');
      if (close == std::string::npos) {
        cur = nullptr;
        continue;
      }
      std::string name = trimSharedFileBlanks(std::string_view(line).substr(1, close - 1));
      if (configStyle) {
        // Both prefixes are 8 characters long, hence substr(8). "[profile default]" and
        // "[default]" end up in the same section.
        if (name.rfind("profile ", 0) == 0 || name.rfind("profile\t", 0) == 0) {
          name = trimSharedFileBlanks(std::string_view(name).substr(8));
        } else if (name != "default") {
          cur = nullptr;  // sso-session, services and other non-profile sections
          continue;
        }
      }
      // A repeated section goes on filling the same map, and later values replace earlier ones.
      cur = &out[name];
      continue;
    }
    if (!cur) continue;
    // The first "=" splits the line, so a value may contain more of them.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::toLowerASCII(trimSharedFileBlanks(std::string_view(line).substr(0, eq)));
    std::string val = trimSharedFileBlanks(std::string_view(line).substr(eq + 1));
    // After "s3 =", the line "  Endpoint_URL = x" is stored as "s3.endpoint_url". With no block
    // open, an indented line is an ordinary key.
    if (indented && !nestedParent.empty()) {
      (*cur)[nestedParent + "." + key] = val;
      continue;
    }
    // A key with an empty value opens a block and is not stored itself; a key with a value closes
    // the block.
    nestedParent = val.empty() ? key : std::string();
    if (!val.empty()) (*cur)[key] = val;
  }
  return out;
}

Result<SharedFiles> loadSharedFiles(const text::EnvLookup& env) {
  SharedFiles f;
  std::string home = text::envTrimmed(env, awsenv::kHome);
  f.configPath = text::envTrimmed(env, awsenv::kConfigFile);
  if (f.configPath.empty()) f.configPath = home + "/.aws/config";
  f.credentialsPath = text::envTrimmed(env, awsenv::kSharedCredentialsFile);
  if (f.credentialsPath.empty()) f.credentialsPath = home + "/.aws/credentials";
  auto c = readSharedFile(f.configPath);
  if (!c.ok()) return {{}, c.err};
  if (c.value) f.config = parseSharedFile(*c.value, true);
  auto k = readSharedFile(f.credentialsPath);
  if (!k.ok()) return {{}, k.err};
  if (k.value) f.credentials = parseSharedFile(*k.value, false);
  return {std::move(f), Error()};
}

ConfigSections parseConfigSections(std::string_view configText) {
  ConfigSections out;
  // configStyle is false here because true would drop the very sections wanted.
  for (auto& section : parseSharedFile(configText, false)) {
    // Named references, not a structured binding: clang 14 cannot capture those.
    const std::string& name = section.first;
    const ProfileValues& values = section.second;
    auto take = [&](std::string_view prefix, std::map<std::string, ProfileValues>& into) {
      // A blank must follow the prefix, so "services-x" and a bare "services" are left out, while
      // "sso-session corp" is stored as "corp".
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return;
      char sep = name[prefix.size()];
      if (sep != ' ' && sep != '\t') return;
      std::string key(text::trimSpace(std::string_view(name).substr(prefix.size() + 1)));
      if (!key.empty()) into[key] = values;
    };
    take("sso-session", out.ssoSessions);
    take("services", out.services);
  }
  return out;
}

Result<ConfigSections> loadConfigSections(const std::string& configPath) {
  auto file = readSharedFile(configPath);
  if (!file.ok()) return {{}, file.err};
  if (!file.value) return {{}, Error()};
  return {parseConfigSections(*file.value), Error()};
}

}  // namespace bucketdesk::storage
