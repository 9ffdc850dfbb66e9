// Test helper: a fresh working folder of the node's files for each test (a
// util/testsupport TempFolder; util/osfile's directory points at it,
// MOTHER_PATH is cleared), removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "network/peerxnet/pxenv/pxenv.h"
#include "util/osfile/osfile.h"
#include "util/testsupport/testsupport.h"

namespace qc::network::peerxnet::util::testing {

class TempWd : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace(std::string("pxwd-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir = folder_->path();
    qc::util::osfile::SetWd(dir.string());
    pxenv::MOTHER_PATH.clear();
  }
  void TearDown() override {
    pxenv::MOTHER_PATH.clear();
    folder_.reset();
  }
  static std::string readRaw(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeRaw(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::filesystem::path dir;

 private:
  std::optional<qc::util::testsupport::TempFolder> folder_;
};

}  // namespace qc::network::peerxnet::util::testing
