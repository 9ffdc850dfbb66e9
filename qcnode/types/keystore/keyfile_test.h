// Test support of key files: a temporary folder for them and a file's mode.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/testsupport/testsupport.h"

namespace qc::types::keystore::testing {

struct KeyFileFolder {
  util::testsupport::TempFolder tmp{"keyfile"};
  std::string path = tmp.str();
  // Writes `content` to the file `name` in the folder; its path.
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string p = path + "/" + name;
    std::ofstream(p, std::ios::trunc | std::ios::binary) << content;
    return p;
  }
};

// The permission bits of a file (0 when it cannot be looked at).
inline mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace qc::types::keystore::testing
