#include "test/testmain/testmain.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "util/testsupport/testsupport.h"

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

// The start time of a process (field 22 of its stat file, in clock ticks
// since boot). Only system calls: it runs in a child right after fork.
bool startTimeOf(const char* statPath, uint64_t* out) {
  const int fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  size_t len = 0;
  for (ssize_t n; len < sizeof buf - 1 && (n = ::read(fd, buf + len, sizeof buf - 1 - len)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  // The name in parentheses may hold anything: the fields follow its last ')'.
  size_t i = len;
  while (i > 0 && buf[i - 1] != ')') --i;
  if (i == 0) return false;
  // Field 3 (the state) is the first after it: fields 3 to 21 are passed.
  for (int field = 3; field < 22; ++field) {
    while (i < len && buf[i] == ' ') ++i;
    while (i < len && buf[i] != ' ') ++i;
  }
  while (i < len && buf[i] == ' ') ++i;
  uint64_t v = 0;
  bool any = false;
  for (; i < len && buf[i] >= '0' && buf[i] <= '9'; ++i, any = true) v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
  if (!any) return false;
  *out = v;
  return true;
}

// The forked children, in memory the program shares with them: a ring of
// slots, each fork taking the next (a program that forks more than the
// ring holds between two looks forgets the oldest).
constexpr uint32_t kChildSlots = 1u << 16;
struct childSlot {
  pid_t pid;
  uint64_t start;
};
struct childTable {
  uint32_t next;
  childSlot slots[kChildSlots];
};
childTable* g_children = nullptr;

void recordThisChild() {
  if (!g_children) return;
  uint64_t start = 0;
  if (!startTimeOf("/proc/self/stat", &start)) start = 0;
  const uint32_t i = __atomic_fetch_add(&g_children->next, 1, __ATOMIC_RELAXED) % kChildSlots;
  __atomic_store_n(&g_children->slots[i].start, start, __ATOMIC_RELAXED);
  __atomic_store_n(&g_children->slots[i].pid, ::getpid(), __ATOMIC_RELEASE);
}

}  // namespace

void RecordForkedChildren() {
  static const bool once = [] {
    void* m = ::mmap(nullptr, sizeof(childTable), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    g_children = static_cast<childTable*>(m);
    return ::pthread_atfork(nullptr, nullptr, recordThisChild) == 0;
  }();
  (void)once;
}

namespace {

// The children recorded so far, by process id, for lookups (a snapshot:
// children forked later are not in it).
class childIndex {
 public:
  childIndex() {
    if (!g_children) return;
    const uint32_t used = std::min(__atomic_load_n(&g_children->next, __ATOMIC_ACQUIRE), kChildSlots);
    for (uint32_t i = 0; i < used; ++i) {
      const pid_t pid = __atomic_load_n(&g_children->slots[i].pid, __ATOMIC_ACQUIRE);
      if (pid > 0) byPid_.emplace_back(pid, __atomic_load_n(&g_children->slots[i].start, __ATOMIC_RELAXED));
    }
    std::sort(byPid_.begin(), byPid_.end());
  }
  // Whether `pid` is one of them: recorded, and ended or still started at
  // the recorded time.
  bool Child(pid_t pid) const {
    auto [from, to] = std::equal_range(byPid_.begin(), byPid_.end(), std::make_pair(pid, uint64_t{0}),
                                       [](const auto& a, const auto& b) { return a.first < b.first; });
    if (from == to) return false;
    uint64_t now = 0;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!startTimeOf(stat.c_str(), &now)) return true;  // it has ended
    return std::any_of(from, to, [now](const auto& e) { return e.second == now; });
  }

 private:
  std::vector<std::pair<pid_t, uint64_t>> byPid_;
};

}  // namespace

bool OwnProcess(pid_t pid) { return pid == ::getpid() || (pid > 0 && childIndex().Child(pid)); }

// A watched folder as the kernel names it in its reports: its file
// system and its handle.
struct MadeWatch::watched {
  fs::path path;
  __kernel_fsid_t fsid{};
  int handleType = 0;
  std::vector<unsigned char> handle;
};

MadeWatch::MadeWatch(const std::vector<fs::path>& folders) {
  fd_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                        O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  const std::string initFailure = fd_ < 0 ? std::string("fanotify_init: ") + std::strerror(errno) : "";
  for (const fs::path& f : folders) {
    if (fd_ < 0) {
      unwatched_.emplace_back(f, initFailure);
      continue;
    }
    watched w;
    w.path = f;
    struct statfs st {};
    alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* h = reinterpret_cast<file_handle*>(buf);
    h->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (::statfs(f.c_str(), &st) != 0 || ::name_to_handle_at(AT_FDCWD, f.c_str(), h, &mountId, 0) != 0) {
      unwatched_.emplace_back(f, std::string("its handle: ") + std::strerror(errno));
      continue;
    }
    std::memcpy(&w.fsid, &st.f_fsid, sizeof w.fsid);
    w.handleType = h->handle_type;
    w.handle.assign(h->f_handle, h->f_handle + h->handle_bytes);
    if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD, f.c_str()) != 0) {
      unwatched_.emplace_back(f, std::string("fanotify_mark: ") + std::strerror(errno));
      continue;
    }
    watchedPaths_.push_back(f);
    watched_.push_back(std::move(w));
  }
  if (watched_.empty() && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

struct MadeWatch::looker {
  std::condition_variable wake;
  bool stop = false;
  pid_t owner = ::getpid();
  std::thread thread;
};

MadeWatch::~MadeWatch() {
  StopLooking();
  if (fd_ >= 0) ::close(fd_);
}

void MadeWatch::takeNewChildren() {
  if (!g_children) return;
  const uint32_t next = __atomic_load_n(&g_children->next, __ATOMIC_ACQUIRE);
  // Forks past what the ring holds since the last take: the oldest are gone.
  if (next - childrenTaken_ > kChildSlots) childrenTaken_ = next - kChildSlots;
  for (; childrenTaken_ != next; ++childrenTaken_) {
    const childSlot& slot = g_children->slots[childrenTaken_ % kChildSlots];
    const pid_t pid = __atomic_load_n(&slot.pid, __ATOMIC_ACQUIRE);
    if (pid > 0) children_.emplace_back(pid, __atomic_load_n(&slot.start, __ATOMIC_RELAXED));
  }
}

// A followed child with the id: running since its recorded start, or ended.
bool MadeWatch::followedChild(pid_t pid) {
  auto match = [this, pid] {
    uint64_t now = 0;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    const bool running = startTimeOf(stat.c_str(), &now);
    return std::any_of(children_.begin(), children_.end(),
                       [&](const auto& c) { return c.first == pid && (!running || c.second == now); });
  };
  if (match()) return true;
  // Forked since the last take.
  takeNewChildren();
  return match();
}

void MadeWatch::Look(const std::string& during) {
  std::lock_guard<std::mutex> hold(mu_);
  look(during);
}

size_t MadeWatch::Followed() {
  std::lock_guard<std::mutex> hold(mu_);
  takeNewChildren();
  return children_.size();
}

void MadeWatch::LookEvery(int everyMs, std::function<std::string()> during) {
  if (fd_ < 0 || looker_) return;
  looker_ = new looker;
  looker_->thread = std::thread([this, l = looker_, everyMs, during = std::move(during)] {
    std::unique_lock<std::mutex> hold(mu_);
    while (!l->stop) {
      l->wake.wait_for(hold, std::chrono::milliseconds(everyMs));
      if (!l->stop) look(during());
    }
  });
}

void MadeWatch::StopLooking() {
  // In a forked child the thread does not run: nothing to stop, and the
  // record stays (its wake-up may count the parent's thread as waiting).
  if (!looker_ || looker_->owner != ::getpid()) return;
  {
    std::lock_guard<std::mutex> hold(mu_);
    looker_->stop = true;
  }
  looker_->wake.notify_all();
  looker_->thread.join();
  delete looker_;
  looker_ = nullptr;
}

void MadeWatch::look(const std::string& during) {
  if (fd_ < 0) return;
  // The children ended before the reports are read: what the kernel
  // reported of them is in the queue now; later reports under their ids
  // are another process's.
  takeNewChildren();
  std::vector<std::pair<pid_t, uint64_t>> ended;
  for (const auto& c : children_) {
    uint64_t now = 0;
    const std::string stat = "/proc/" + std::to_string(c.first) + "/stat";
    if (!startTimeOf(stat.c_str(), &now) || now != c.second) ended.push_back(c);
  }
  drain(during);
  std::erase_if(children_, [&ended](const auto& c) { return std::find(ended.begin(), ended.end(), c) != ended.end(); });
}

void MadeWatch::drain(const std::string& during) {
  alignas(fanotify_event_metadata) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ssize_t left = n;
    for (auto* m = reinterpret_cast<const fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, left);
         m = FAN_EVENT_NEXT(m, left)) {
      if (m->mask & FAN_Q_OVERFLOW) {
        lost_ = true;
        continue;
      }
      if (m->pid != ::getpid() && (m->pid <= 0 || !followedChild(m->pid))) continue;
      // The folder's file system and handle, then the entry's name.
      const char* p = reinterpret_cast<const char*>(m) + m->metadata_len;
      const char* end = reinterpret_cast<const char*>(m) + m->event_len;
      while (p + sizeof(fanotify_event_info_header) <= end) {
        const auto* h = reinterpret_cast<const fanotify_event_info_header*>(p);
        if (h->len == 0 || p + h->len > end) break;
        if (h->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
          const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(p);
          const auto* handle = reinterpret_cast<const file_handle*>(info->handle);
          const unsigned char* bytes = handle->f_handle;
          const char* name = reinterpret_cast<const char*>(bytes + handle->handle_bytes);
          const std::string entry(name, strnlen(name, static_cast<size_t>(p + h->len - name)));
          auto in = std::find_if(watched_.begin(), watched_.end(), [&](const watched& w) {
            return std::memcmp(&w.fsid, &info->fsid, sizeof w.fsid) == 0 && w.handleType == handle->handle_type &&
                   w.handle.size() == handle->handle_bytes &&
                   std::equal(w.handle.begin(), w.handle.end(), bytes);
          });
          if (in != watched_.end() && !entry.empty() && entry != ".") {
            const std::string path = (in->path / entry).string();
            if (std::none_of(seen_.begin(), seen_.end(), [&path](const Left& l) { return l.entry == path; }))
              seen_.push_back({path, during});
          }
        }
        p += h->len;
      }
    }
  }
}

std::vector<Left> MadeWatch::LeftAtEnd(const std::string& during, const std::set<std::string>& except) {
  std::lock_guard<std::mutex> hold(mu_);
  look(during);
  std::vector<Left> out;
  for (const Left& l : seen_) {
    std::error_code ec;
    if (!except.count(l.entry) && fs::exists(fs::symlink_status(l.entry, ec))) out.push_back(l);
  }
  return out;
}

namespace {

constexpr const char* kKeepOwn =
    "a test keeps its files in a temporary folder of its own, util::testsupport::TempFolder";

// Fails the run at its end for what is left in the working folder; and
// the program at its end for what it left at the filesystem root and in
// the system's temporary folder.
class leftoverWatch final : public ::testing::Environment {
 public:
  leftoverWatch(fs::path here, const std::vector<fs::path>& madeIn)
      : watch_(std::move(here)), made_(madeIn), owner_(::getpid()) {
    for (const auto& [f, why] : made_.Unwatched()) {
      // Said only where the program could make something there.
      if (::access(f.c_str(), W_OK) == 0)
        std::fprintf(stderr, "note: what this run makes in %s is not watched (%s)\n", f.c_str(), why.c_str());
    }
    // Read as the run goes (a test may run for long while its children
    // come and go and their ids are given to other processes).
    made_.LookEvery(100, [this] {
      std::lock_guard<std::mutex> hold(nameMu_);
      return running_;
    });
  }
  void Look(const std::string& during) {
    watch_.Look(during);
    made_.Look(during);
  }
  void Running(std::string name) {
    std::lock_guard<std::mutex> hold(nameMu_);
    running_ = std::move(name);
  }
  void TearDown() override {
    for (const Left& l : watch_.LeftAtEnd("the last test"))
      ADD_FAILURE() << "the run left " << (watch_.Folder() / l.entry).string()
                    << " in its working folder (first seen after " << l.during << "; " << kKeepOwn << ")";
  }
  // At the program's end, after the objects made during the run are gone
  // (a work folder that a function's static object removes with itself is
  // no leftover): each entry left fails the program. Only in the process
  // that set the watch up (a forked child that exits leaves it alone).
  void AtProgramEnd() {
    if (::getpid() != owner_) return;
    made_.StopLooking();
    // The program's own folder in the temporary folder goes after this.
    std::set<std::string> own;
    if (const fs::path f = util::testsupport::OwnTestProgramFolder(); !f.empty()) own.insert(f.string());
    bool failed = false;
    for (const Left& l : made_.LeftAtEnd("the last test", own)) {
      std::fprintf(stderr, "[  FAILED  ] the run made %s and left it (made during %s; %s)\n", l.entry.c_str(),
                   l.during.c_str(), kKeepOwn);
      failed = true;
    }
    if (made_.LostReports())
      std::fprintf(stderr, "note: the kernel dropped reports of what this run made at the root and in the "
                           "temporary folder\n");
    if (!failed) return;
    std::fflush(nullptr);
    ::_exit(1);
  }

 private:
  FolderWatch watch_;
  MadeWatch made_;
  const pid_t owner_;
  std::mutex nameMu_;
  std::string running_ = "the run's start";
};

// The run's watch (owned by GoogleTest's run object, which is made before
// the check below is registered and so destroyed after it has run).
leftoverWatch* g_watch = nullptr;
void atProgramEnd() {
  if (g_watch) g_watch->AtProgramEnd();
}

// Looks at the folders after each test.
class afterEachTest final : public ::testing::EmptyTestEventListener {
 public:
  explicit afterEachTest(leftoverWatch& watch) : watch_(watch) {}
  void OnTestStart(const ::testing::TestInfo& t) override {
    watch_.Running(std::string(t.test_suite_name()) + "." + t.name());
  }
  void OnTestEnd(const ::testing::TestInfo& t) override {
    const std::string name = std::string(t.test_suite_name()) + "." + t.name();
    watch_.Look(name);
    watch_.Running("the test after " + name);
  }

 private:
  leftoverWatch& watch_;
};

}  // namespace

void WatchRun() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return;
  RecordForkedChildren();
  std::vector<fs::path> madeIn{"/"};
  std::error_code tmpEc;
  const fs::path tmp = fs::temp_directory_path(tmpEc);
  if (!tmpEc && !fs::equivalent(tmp, "/", tmpEc)) madeIn.push_back(tmp);
  // GoogleTest owns both.
  auto* env = new leftoverWatch(here, madeIn);
  ::testing::AddGlobalTestEnvironment(env);
  ::testing::UnitTest::GetInstance()->listeners().Append(new afterEachTest(*env));
  // Registered before the run: it runs after the static objects the run
  // makes are destroyed.
  g_watch = env;
  std::atexit(atProgramEnd);
}

}  // namespace qc::test::testmain

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qc::test::testmain::WatchRun();
  return RUN_ALL_TESTS();
}
