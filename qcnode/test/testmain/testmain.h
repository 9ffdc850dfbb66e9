// The main of the test programs: GoogleTest's run, watched for what it
// leaves in its working folder.
//
// A run leaves nothing where it runs (ctest starts a program in its
// package's build folder, beside the build's own files): what a test keeps
// goes into a temporary folder of its own (util::testsupport::TempFolder).
// The watch lists the working folder as the program starts, again after
// each test, and at the end; an entry that appeared during the run and is
// still there at its end fails the run, named with the test after which it
// was first seen. An entry that comes and goes again within the run is no
// failure.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace qc::test::testmain {

// The entries of a folder (their names; none when it cannot be read).
std::set<std::string> FolderEntries(const std::filesystem::path& folder);

// What one folder gained: each entry new since the first look, with the
// test after which it was first seen.
class FolderWatch {
 public:
  explicit FolderWatch(std::filesystem::path folder);
  // Looks at the folder again; new entries are put down to `during`.
  void Look(const std::string& during);
  struct Left {
    std::string entry, during;
  };
  // The new entries that are still there (looked at once more first).
  std::vector<Left> LeftAtEnd(const std::string& during);
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::set<std::string> before_;
  std::vector<Left> seen_;
};

// Sets up GoogleTest's run with the watch of the working folder (called by
// main after InitGoogleTest).
void WatchWorkingFolder();

}  // namespace qc::test::testmain
