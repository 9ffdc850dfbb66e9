// The main of the test programs: GoogleTest's run, watched for what it
// leaves in its working folder, at the filesystem root and in the system's
// temporary folder.
//
// A run leaves nothing where it runs (ctest starts a program in its
// package's build folder, beside the build's own files): what a test keeps
// goes into a temporary folder of its own (util::testsupport::TempFolder).
// The watch lists the working folder as the program starts, again after
// each test, and at the end; an entry that appeared during the run and is
// still there at its end fails the run, named with the test after which it
// was first seen. An entry that comes and goes again within the run is no
// failure.
//
// Nor does a run leave anything at the filesystem root or directly in the
// system's temporary folder (beside the program's own folder there,
// util::testsupport::TestProgramFolder). Many programs run at once there, so
// listing those folders would blame a program for what another made: the
// watch asks the kernel instead (fanotify) for each entry made or moved
// into them, with the process that made it, and keeps those of this
// program's process and of the children it forked (each fork records the
// child in a table that the children share with the program), put down to
// the test after which they were read. An entry so made and still there
// when the program ends (after the static objects made during the run are
// destroyed: a work folder that such an object removes with itself is no
// leftover) fails the program: it names each and ends with exit code 1.
// Where the kernel grants no such watch (a kernel before 5.9, or fanotify
// refused) the run says so once, when it could write the folder, and goes
// on unwatched there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qc::test::testmain {

// The entries of a folder (their names; none when it cannot be read).
std::set<std::string> FolderEntries(const std::filesystem::path& folder);

// An entry a run made, with the test after which it was first seen.
struct Left {
  std::string entry, during;
};

// What one folder gained: each entry new since the first look.
class FolderWatch {
 public:
  explicit FolderWatch(std::filesystem::path folder);
  // Looks at the folder again; new entries are put down to `during`.
  void Look(const std::string& during);
  using Left = testmain::Left;
  // The new entries that are still there (looked at once more first).
  std::vector<Left> LeftAtEnd(const std::string& during);
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::set<std::string> before_;
  std::vector<Left> seen_;
};

// Records, from now on, the children this process and its children fork
// (their process ids and start times), for OwnProcess. Idempotent.
void RecordForkedChildren();

// Whether `pid` is this process, or a child it (or a child of it) forked
// after RecordForkedChildren: a child still running must have the start
// time recorded at its fork (so a later process given the same id is not
// taken for it); one that has ended counts as the child.
bool OwnProcess(pid_t pid);

// The entries that this program's processes (OwnProcess) make or move into
// some folders, through the kernel's notifications (one group for all of
// them: a user has few).
class MadeWatch {
 public:
  explicit MadeWatch(const std::vector<std::filesystem::path>& folders);
  ~MadeWatch();
  MadeWatch(const MadeWatch&) = delete;
  MadeWatch& operator=(const MadeWatch&) = delete;

  // The folders the kernel watches; each other one with the reason.
  const std::vector<std::filesystem::path>& Watched() const { return watchedPaths_; }
  const std::vector<std::pair<std::filesystem::path, std::string>>& Unwatched() const { return unwatched_; }
  // Reads what the kernel reported; entries made since are put down to
  // `during` (by their whole path). A forked child is followed from its
  // fork until a look finds it ended: what a process given its id later
  // makes is not the program's (an ended child counts only for what the
  // kernel reported before that look).
  void Look(const std::string& during);
  // Looks every `everyMs` on a thread of its own, entries put down to what
  // `during` then answers (called there), until StopLooking: a child that
  // ends is seen ended within a step, long before its id can be given to
  // another process.
  void LookEvery(int everyMs, std::function<std::string()> during);
  void StopLooking();
  // The forked children followed (recorded, not yet seen ended).
  size_t Followed();
  // The entries made that are still there (read once more first), but for
  // the paths in `except`.
  std::vector<Left> LeftAtEnd(const std::string& during, const std::set<std::string>& except = {});
  // Whether the kernel dropped reports (its queue overflowed between two
  // looks): what was made then is not known.
  bool LostReports() const { return lost_; }

 private:
  struct watched;
  void look(const std::string& during);  // mu_ held
  void drain(const std::string& during);  // mu_ held
  void takeNewChildren();
  bool followedChild(pid_t pid);
  std::mutex mu_;
  // The thread that looks (LookEvery), with what wakes it; made on the heap
  // and left alone in a forked child, where the thread does not run and
  // its wake-up cannot be destroyed.
  struct looker;
  looker* looker_ = nullptr;
  // Forked children as recorded (process id, start time), not yet seen
  // ended; and how many of the record's entries were taken.
  std::vector<std::pair<pid_t, uint64_t>> children_;
  uint32_t childrenTaken_ = 0;
  int fd_ = -1;
  std::vector<watched> watched_;
  std::vector<std::filesystem::path> watchedPaths_;
  std::vector<std::pair<std::filesystem::path, std::string>> unwatched_;
  bool lost_ = false;
  std::vector<Left> seen_;
};

// Sets up GoogleTest's run with the watches (called by main after
// InitGoogleTest).
void WatchRun();

}  // namespace qc::test::testmain
