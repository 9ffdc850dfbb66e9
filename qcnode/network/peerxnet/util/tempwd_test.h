// Test helper: a fresh working folder of the node's files for each test
// (util/osfile's directory points at it, MOTHER_PATH is cleared), removed
// afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "network/peerxnet/pxenv/pxenv.h"
#include "util/osfile/osfile.h"

namespace qc::network::peerxnet::util::testing {

class TempWd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("pxwd-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    qc::util::osfile::SetWd(dir.string());
    pxenv::MOTHER_PATH.clear();
  }
  void TearDown() override {
    pxenv::MOTHER_PATH.clear();
    std::filesystem::remove_all(dir);
  }
  static std::string readRaw(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void writeRaw(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::filesystem::path dir;
};

}  // namespace qc::network::peerxnet::util::testing
