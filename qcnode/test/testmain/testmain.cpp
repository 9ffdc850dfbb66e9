#include "test/testmain/testmain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace qc::test::testmain {

namespace fs = std::filesystem;

std::set<std::string> FolderEntries(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

FolderWatch::FolderWatch(fs::path folder) : folder_(std::move(folder)), before_(FolderEntries(folder_)) {}

void FolderWatch::Look(const std::string& during) {
  for (const std::string& e : FolderEntries(folder_)) {
    if (before_.count(e)) continue;
    if (std::none_of(seen_.begin(), seen_.end(), [&e](const Left& l) { return l.entry == e; }))
      seen_.push_back({e, during});
  }
}

std::vector<FolderWatch::Left> FolderWatch::LeftAtEnd(const std::string& during) {
  Look(during);
  const std::set<std::string> now = FolderEntries(folder_);
  std::vector<Left> out;
  for (const Left& l : seen_)
    if (now.count(l.entry)) out.push_back(l);
  return out;
}

namespace {

// Fails the run at its end for what is left in the working folder.
class workingFolderWatch final : public ::testing::Environment {
 public:
  explicit workingFolderWatch(fs::path folder) : watch_(std::move(folder)) {}
  FolderWatch& Watch() { return watch_; }
  void TearDown() override {
    for (const FolderWatch::Left& l : watch_.LeftAtEnd("the last test"))
      ADD_FAILURE() << "the run left " << (watch_.Folder() / l.entry).string()
                    << " in its working folder (first seen after " << l.during
                    << "; a test keeps its files in a temporary folder of its own, util::testsupport::TempFolder)";
  }

 private:
  FolderWatch watch_;
};

// Looks at the folder after each test.
class afterEachTest final : public ::testing::EmptyTestEventListener {
 public:
  explicit afterEachTest(FolderWatch& watch) : watch_(watch) {}
  void OnTestEnd(const ::testing::TestInfo& t) override {
    watch_.Look(std::string(t.test_suite_name()) + "." + t.name());
  }

 private:
  FolderWatch& watch_;
};

}  // namespace

void WatchWorkingFolder() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return;
  // GoogleTest owns both (and ends the listener's use before it deletes them).
  auto* env = new workingFolderWatch(here);
  ::testing::AddGlobalTestEnvironment(env);
  ::testing::UnitTest::GetInstance()->listeners().Append(new afterEachTest(env->Watch()));
}

}  // namespace qc::test::testmain

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qc::test::testmain::WatchWorkingFolder();
  return RUN_ALL_TESTS();
}
