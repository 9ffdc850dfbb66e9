#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "test/test_vme_importer/configfiles_test.h"
#include "util/testsupport/testsupport.h"

namespace qc::test::test_vme_importer::testing {

TempFolder::TempFolder() : tmp_("vmeimport"), path_(tmp_.str()) { EXPECT_FALSE(path_.empty()); }

TempFolder::~TempFolder() = default;

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  EXPECT_TRUE(out.good()) << path;
}

void SetMtime(const std::string& path, long sec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = sec;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

types::Address TestAddress(uint8_t seed, uint8_t cls) {
  types::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed * 7 + i + 1);
  a[a.size() - 1] = cls;
  return a;
}

}  // namespace qc::test::test_vme_importer::testing
