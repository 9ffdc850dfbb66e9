/*
 * Replays a target's seed files through its entry function and wraps each replay in a GoogleTest
 * test. RegisterSeedTest stores the target and folder in a factory; when the test runs, SeedTest
 * calls RunSeedFolder and turns its error into a failure.
 */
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

Result<int> RunSeedFolder(const fuzzmain::Target& target, const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Error::Text("seed folder " + folder + " is missing");
  std::vector<fs::path> files;
  // Opening or advancing the walk reports through ec instead of throwing; such an error ends the
  // loop and is returned below it.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) return Error::Text("seed folder " + folder + ": " + ec.message());
  if (files.empty()) return Error::Text("seed folder " + folder + " holds no input");
  // Directory order is unspecified, so sorting makes the first failing seed the same on each run.
  std::sort(files.begin(), files.end());

  if (target.init) {
    std::string arg0 = target.name;
    char* args[] = {arg0.data(), nullptr};
    char** argv = args;
    int argc = 1;
    target.init(&argc, &argv);  // its result means nothing to the engine either
  }
  Entry entry = target.entry;
  if (int rc = entry(nullptr, 0); rc != 0) return Error::Text("the empty input returned " + std::to_string(rc));
  int ran = 1;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that did not open has its fail bit set and would otherwise pass for an empty seed.
    if (!in.eof() && in.fail()) return Error::Text("seed " + f.string() + " could not be read");
    // An empty seed is passed as a null pointer, as the fuzzing engine does.
    if (int rc = entry(data.empty() ? nullptr : data.data(), data.size()); rc != 0)
      return Error::Text("seed " + f.string() + " returned " + std::to_string(rc));
    ++ran;
  }
  // The count includes the empty input, so a folder of three files gives 4.
  return ran;
}

namespace {

class SeedTest : public testing::Test {
 public:
  SeedTest(fuzzmain::Target target, std::string folder) : target_(target), folder_(std::move(folder)) {}
  void TestBody() override {
    Result<int> ran = RunSeedFolder(target_, folder_);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
  }

 private:
  fuzzmain::Target target_;
  std::string folder_;
};

}  // namespace

bool RegisterSeedTest(const char* name, Entry entry, const char* folder, Init init) {
  // The factory below runs long after this call, so it keeps its own copy of the folder. The
  // target keeps the name as a bare pointer, which must stay valid until then.
  std::string dir = folder;
  fuzzmain::Target target{.name = name, .entry = entry, .init = init};
  testing::RegisterTest("FuzzSeeds", name, nullptr, nullptr, __FILE__, __LINE__,
                        [target, dir]() -> testing::Test* { return new SeedTest(target, dir); });
  return true;
}

}  // namespace qc::test::fuzzseeds
