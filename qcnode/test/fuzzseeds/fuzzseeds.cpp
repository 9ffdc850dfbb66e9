#include "test/fuzzseeds/fuzzseeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace qc::test::fuzzseeds {

namespace fs = std::filesystem;

Result<int> RunSeedFolder(Entry entry, const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Error::Text("seed folder " + folder + " is missing");
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) return Error::Text("seed folder " + folder + ": " + ec.message());
  if (files.empty()) return Error::Text("seed folder " + folder + " holds no input");
  std::sort(files.begin(), files.end());

  if (int rc = entry(nullptr, 0); rc != 0) return Error::Text("the empty input returned " + std::to_string(rc));
  int ran = 1;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) return Error::Text("seed " + f.string() + " could not be read");
    // An empty seed is passed as a null pointer, as the fuzzing engine does.
    if (int rc = entry(data.empty() ? nullptr : data.data(), data.size()); rc != 0)
      return Error::Text("seed " + f.string() + " returned " + std::to_string(rc));
    ++ran;
  }
  return ran;
}

namespace {

class SeedTest : public testing::Test {
 public:
  SeedTest(Entry entry, std::string folder) : entry_(entry), folder_(std::move(folder)) {}
  void TestBody() override {
    Result<int> ran = RunSeedFolder(entry_, folder_);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
  }

 private:
  Entry entry_;
  std::string folder_;
};

}  // namespace

bool RegisterSeedTest(const char* name, Entry entry, const char* folder) {
  std::string dir = folder;
  testing::RegisterTest("FuzzSeeds", name, nullptr, nullptr, __FILE__, __LINE__,
                        [entry, dir]() -> testing::Test* { return new SeedTest(entry, dir); });
  return true;
}

}  // namespace qc::test::fuzzseeds
