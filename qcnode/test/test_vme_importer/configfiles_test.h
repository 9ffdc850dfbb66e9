// Helpers of the configuration-file tests: a fresh folder, whole-file reads
// and writes, and modification times set explicitly.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "types/core/address.h"
#include "util/testsupport/testsupport.h"

namespace qc::test::test_vme_importer::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  util::testsupport::TempFolder tmp_;
  std::string path_;
};

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
// Sets the file's modification time to `sec` seconds after the epoch.
void SetMtime(const std::string& path, long sec);
mode_t FileMode(const std::string& path);

// Addresses of a given class, distinct by seed.
types::Address TestAddress(uint8_t seed, uint8_t cls);

}  // namespace qc::test::test_vme_importer::testing
