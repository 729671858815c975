// A private folder for one test, removed with everything in it at the end.
//
//   TempDir d;                                  // d.path: a new, empty folder
//   std::string f = d.write("sub/config", "..."); // creates the parent folders
//   d.write("helper.sh", "#!/bin/sh\n...", true); // executable
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bucketdesk::testing {

class TempDir {
 public:
  std::filesystem::path path;

  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bd-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `content` to `rel` inside the folder and returns the file's full path.
  std::string write(const std::string& rel, const std::string& content, bool exec = false) const {
    std::filesystem::path p = path / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (exec) ::chmod(p.c_str(), 0755);
    return p.string();
  }
};

}  // namespace bucketdesk::testing
