#include "util/osfile/osfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qc::util::osfile {
namespace {

TEST(Osfile, FillsFromCurrentDirectoryThenKeepsASetValue) {
  SetWd("");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_FALSE(FillWd());
  EXPECT_EQ(GetWd(), cwd);

  // A set directory is returned as it is, without consulting the process's
  // current directory (which need not even exist).
  SetWd("/no/such/dir/anywhere");
  EXPECT_FALSE(FillWd());
  EXPECT_EQ(GetWd(), "/no/such/dir/anywhere");
  SetWd("");
}

}  // namespace
}  // namespace qc::util::osfile
