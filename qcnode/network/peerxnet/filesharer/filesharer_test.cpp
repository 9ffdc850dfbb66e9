/*
 * Runs the folder maker in a temporary working folder, first with a usable base and then with a
 * blocked one.
 */
#include "network/peerxnet/filesharer/filesharer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "network/peerxnet/pxenv/pxenv.h"
#include "util/osfile/osfile.h"
#include "util/testsupport/testsupport.h"

namespace qc::network::peerxnet::filesharer {
namespace {

namespace fs = std::filesystem;

TEST(FileSharer, MakesTheEmptyFolder) {
  const qc::util::testsupport::TempFolder tmp("sharer");
  const fs::path dir = tmp.path();
  // Working folder and base name are process-wide, so they are set before the first call.
  qc::util::osfile::SetWd(dir.string());
  pxenv::MOTHER_PATH = "m";
  const std::string id(64, 'a');
  EXPECT_FALSE(NewSharer(id));
  EXPECT_TRUE(fs::is_directory(dir / "m" / "_pxsave" / id / "sharer"));
  EXPECT_TRUE(fs::is_empty(dir / "m" / "_pxsave" / id / "sharer"));
  EXPECT_FALSE(NewSharer(id));  // again: still no error
  // A base that cannot be made still answers no error.
  fs::remove_all(dir / "m");
  // A plain file named "m" makes creating folders below it fail.
  std::ofstream(dir / "m") << "a file in the way";
  EXPECT_FALSE(NewSharer(id));
  // Keeps later tests from inheriting the name.
  pxenv::MOTHER_PATH.clear();
}

}  // namespace
}  // namespace qc::network::peerxnet::filesharer
