/*
 * Runs RunSeedFolder over temporary folders and compares the run count, the error text and the
 * inputs that reached the entry function. The recording functions append to one global list, which
 * outlives the fixture object, so SetUp clears it before each test and creates an empty "sub"
 * folder beside the test's own files.
 */
#include "test/fuzzseeds/fuzzseeds.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/testsupport/testsupport.h"

namespace qc::test::fuzzseeds {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> g_seen;

int recordInput(const uint8_t* data, size_t size) {
  // The null check keeps a null pointer out of the string constructor and leaves a visible mark in
  // the list.
  g_seen.emplace_back(data ? std::string(reinterpret_cast<const char*>(data), size) : std::string("<null>"));
  return 0;
}

int initRecording(int* argc, char*** argv) {
  g_seen.push_back("init " + std::to_string(*argc) + " " + (*argv)[0]);
  return 0;
}

int refuseBad(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size) == "bad" ? 1 : 0;
}

class SeedFolder : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sub");
    g_seen.clear();
  }
  // The temporary stream closes at the end of the statement, so the bytes are written before the
  // folder is run.
  void put(const fs::path& rel, const std::string& bytes) { std::ofstream(dir_ / rel, std::ios::binary) << bytes; }
  // Declared before dir_, whose initialiser reads tmp_.path().
  util::testsupport::TempFolder tmp_{"fuzzseeds"};
  fs::path dir_ = tmp_.path();
};

TEST_F(SeedFolder, RunsTheEmptyInputThenEveryFileInPathOrder) {
  put("b", "two");
  put("a", "one");
  put("sub/c", "three");
  put("empty", "");
  Result<int> ran = RunSeedFolder({"record", recordInput}, dir_.string());
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_EQ(*ran, 5);
  // The first "<null>" is the run without a file; the second is the file "empty", which sorts
  // between "b" and "sub/c".
  EXPECT_EQ(g_seen, (std::vector<std::string>{"<null>", "one", "two", "<null>", "three"}));
}

TEST_F(SeedFolder, RunsTheTargetsOwnInitialisationOnceBeforeTheFirstInput) {
  put("a", "one");
  Result<int> ran =
      RunSeedFolder({.name = "qc_pkg_a_fuzz", .entry = recordInput, .init = initRecording}, dir_.string());
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  // The empty input and "a" make two; the initialisation is not counted.
  EXPECT_EQ(*ran, 2);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"init 1 qc_pkg_a_fuzz", "<null>", "one"}));
}

TEST_F(SeedFolder, NamesTheInputAnEntryRefuses) {
  put("fine", "ok");
  put("worse", "bad");
  Result<int> ran = RunSeedFolder({"refuse", refuseBad}, dir_.string());
  ASSERT_FALSE(ran.ok());
  EXPECT_NE(ran.error().text().find("worse"), std::string::npos) << ran.error().text();
  EXPECT_NE(ran.error().text().find("returned 1"), std::string::npos) << ran.error().text();
}

TEST_F(SeedFolder, AMissingOrEmptyFolderIsAnError) {
  Result<int> missing = RunSeedFolder({"record", recordInput}, (dir_ / "nothere").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("missing"), std::string::npos);
  Result<int> empty = RunSeedFolder({"record", recordInput}, (dir_ / "sub").string());
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().text().find("holds no input"), std::string::npos);
  // Neither failing call may reach the entry, not even with the empty input.
  EXPECT_TRUE(g_seen.empty());
}

}  // namespace
}  // namespace qc::test::fuzzseeds
