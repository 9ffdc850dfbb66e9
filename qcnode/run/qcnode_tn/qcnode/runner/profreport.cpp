/*
 * Steers the process profiler so that at most one CPU profile started here runs at a time, and
 * builds each text report in one string that is then appended to its log. The reports draw on the
 * swatch stopwatches and group counters, on one snapshot of the database counters, and on the
 * peer-network globals, which are read under their mutexes. A ProfileReports keeps what must
 * outlive one report: the path of the running CPU profile, the number of tree reports, and the
 * last traffic figures, from which growth is worked out. The traffic report also clears the
 * receive-path counts and stopwatches it prints, while the tree and database reports leave their
 * sources untouched.
 */
#include "run/qcnode_tn/qcnode/runner/profreport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#ifdef QC_HAVE_CPU_PROFILER
#include <gperftools/profiler.h>
#endif

#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/pxnet/cnode.h"
#include "network/peerxnet/pxnet/msgentry.h"
#include "network/peerxnet/sendprofile.h"
#include "node/node.h"
#include "node/worldproc/world.h"
#include "nodeext/rpcquarn/rpclayer.h"
#include "util/clog/clog.h"
#include "util/osfile/osfile.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/strfmt/strfmt.h"
#include "util/swatch/swatch.h"

namespace qc::run::qcnode_tn::qcnode::runner {

namespace clog = util::clog;
namespace swatch = util::swatch;
using util::strfmt::Sprintf;

namespace {

// The CPU half depends on QC_HAVE_CPU_PROFILER, while heap profiles go to the rpcquarn profiler in
// either build. Without the macro each start fails, so ProfileReports records no running file and
// does not come to call the stop.
class gperftoolsProfiler final : public IProcessProfiler {
 public:
  Error StartCpuProfile(const std::string& path) override {
#ifdef QC_HAVE_CPU_PROFILER
    // ProfilerStart gives 0 on failure. gperftools has one CPU profiler per process, so a profile
    // started by other code in the process makes this call fail too.
    if (ProfilerStart(path.c_str()) == 0)
      return Error::Text("the CPU profiler refused to start (a profile already runs in this process?)");
    // An empty Error means success; callers test it as in `if (Error err = ...)`.
    return {};
#else
    (void)path;
    // The gperftools test looks for this text in the log to skip itself, so the two must change
    // together.
    return Error::Text("no CPU profiler in this build");
#endif
  }
  void StopCpuProfile() override {
#ifdef QC_HAVE_CPU_PROFILER
    ProfilerStop();
#endif
  }
  Result<std::string> HeapProfile() override { return heap_->HeapProfile(); }

 private:
  std::shared_ptr<nodeext::rpcquarn::IHeapProfiler> heap_ = nodeext::rpcquarn::NewTcmallocHeapProfiler();
};

// Copies the text out at once, since strerror may reuse its buffer on a later call.
std::string profErrno(int e) { return std::strerror(e); }

// Writes all of `data` to `fd`; the error text of the failing write.
Error profWriteAll(int fd, const std::string& data) {
  // Bytes already accepted by the kernel. A write may take fewer than asked: with 10 bytes of
  // which the first call takes 4, the next starts at offset 4 and asks for 6. Empty data makes no
  // call and succeeds.
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal came before any byte was written, so `done` still holds and the same range is
      // tried again.
      if (errno == EINTR) continue;
      // What was written before the failure stays in the file; removing it is up to the caller, as
      // printMemProfile does.
      return Error::Text(profErrno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// ---- the processing tree of one node step

enum class profGroup { None, PeerMsg, Msg, Alarm };

// One fixed line of the tree. `format` must take one %s for the time, and a further %d exactly
// when `counter` is set, because printTpsCpuProfile chooses its arguments by that pointer alone.
struct profTreeLine {
  const char* format;
  const char* watch;    // the stopwatch "pf_" + watch
  const char* counter;  // the profile counter shown, or none
  profGroup after;      // the group listed below the line
};

// The order here is the order of the output, and the depth of a line is only the indentation
// spelled out in its format. A new step therefore goes directly below its parent, with the spaces
// of that level.
constexpr profTreeLine PROF_TREE[] = {
    {"  ⎿ net.Process:                                           %s\n", "nodeNetProcess", nullptr, profGroup::None},
    {"    ⎿ timer.OnTimer:                                         %s\n", "netTimerOnTimer", nullptr, profGroup::None},
    {"    ⎿ processEvents:                                         %s\n", "netProcessEvents", nullptr, profGroup::None},
    {"      ⎿ fetchSuspendedState:                                   %s\n", "netFetchSuspendedState", nullptr,
     profGroup::None},
    {"      ⎿ pop suspended event:                                   %s\n", "netPrepareSusPop", nullptr,
     profGroup::None},
    {"      ⎿ pop event:                                             %s\n", "netPreparePop", nullptr, profGroup::None},
    {"      ⎿ refreshPID:                                            %s\n", "netPrepareRefreshPID", nullptr,
     profGroup::None},
    {"      ⎿ ev peer connect:                                       %s\n", "netCallPeerConnectHandlers", nullptr,
     profGroup::None},
    {"      ⎿ ev peer disconnect:                                    %s\n", "netCallPeerDisconnectHandlers", nullptr,
     profGroup::None},
    {"      ⎿ ev change arrange peers:                               %s\n", "netCallArrangePeersHandlers", nullptr,
     profGroup::None},
    {"      ⎿ ev peer message:                                       %s\n", "netCallPeerMessageHandler", nullptr,
     profGroup::None},
    {"        ⎿ callPeerMessageHandler:                                %s (%d)\n", "netCallPeerMessageHandler",
     "netRbCallPeerMsgHandler", profGroup::PeerMsg},
    {"      ⎿ ev broadcast:                                          %s\n", "netReceiveBroadcast", nullptr,
     profGroup::None},
    {"        ⎿ callMessageHandler:                                    %s (%d)\n", "netRbCallMsgHandler",
     "netRbCallMsgHandler", profGroup::Msg},
    {"        ⎿ broadcast:                                             %s (%d)\n", "netRbBroadcast", "netRbBroadcast",
     profGroup::None},
    {"      ⎿ ev query:                                              %s\n", "netReceiveQuery", nullptr,
     profGroup::None},
    {"      ⎿ ev answer:                                             %s\n", "netReceiveAnswer", nullptr,
     profGroup::None},
    {"      ⎿ ev return query:                                       %s\n", "netReceiveReturnQuery", nullptr,
     profGroup::None},
    {"      ⎿ LinkFront:                                             %s\n", "netLinkFront", nullptr, profGroup::None},
    {"    ⎿ processFasttrackEvents:                                %s\n", "netProcessFTEvents", nullptr,
     profGroup::None},
    {"      ⎿ pop ft event:                                          %s\n", "netFtPreparePop", nullptr,
     profGroup::None},
    {"      ⎿ call once:                                             %s\n", "netFtCallOnce", nullptr, profGroup::None},
    {"      ⎿ get ft handler:                                        %s\n", "netFtGetHandler", nullptr,
     profGroup::None},
    {"      ⎿ ftev incoming:                                         %s\n", "netFtIncoming", nullptr, profGroup::None},
    {"      ⎿ ftev receive:                                          %s\n", "netFtReceive", nullptr, profGroup::None},
    {"      ⎿ ftev expire:                                           %s\n", "netFtExpire", nullptr, profGroup::None},
    {"      ⎿ ftev close query:                                      %s\n", "netFtCloseQuery", nullptr,
     profGroup::None},
    {"    ⎿ callAlarmCallbacks:                                    %s\n", "netCallAlarmCallbacks", nullptr,
     profGroup::Alarm},
    {"    ⎿ flushSendQs:                                           %s\n", "netFlushSendQs", nullptr, profGroup::None},
    {"  ⎿ onTimer:                                               %s\n", "nodeOnTimer", nullptr, profGroup::None},
    {"    ⎿ wct.OnTimer:                                           %s\n", "impOnTimerWctOnTimer", nullptr,
     profGroup::None},
    {"    ⎿ verifyNodeState:                                       %s\n", "impOnTimerVerifyNodeState", nullptr,
     profGroup::None},
    {"    ⎿ vmct.OnTimer:                                          %s\n", "impOnTimerVmmOnTimer", nullptr,
     profGroup::None},
    {"    ⎿ ProcessPendingSyncElements:                            %s\n", "impOnTimerPendingSyncElements", nullptr,
     profGroup::None},
    {"    ⎿ processPresyncContext:                                 %s\n", "impOnTimerPresyncContext", nullptr,
     profGroup::None},
    {"    ⎿ deleteTxDelayed:                                       %s\n", "impDeleteTxDelayed", nullptr,
     profGroup::None},
};

// Adds a line for each key the group has at this moment; a group without keys adds nothing. The
// time comes from the key's own stopwatch and the number from the key's count within the group, so
// MSG_PING counted twice ends in "(2)".
void profGroupLines(std::string& out, const char* group) {
  for (const std::string& key : swatch::ProfGroupKeys(group)) {
    // The colon is joined to the key before padding, so the blanks follow the colon and the times
    // line up.
    out += Sprintf("          ⎿ %-53s%s (%d)\n", key + ":", swatch::ProfTime(key), swatch::ProfGroupCount(group, key));
  }
}

// The rows follow the keys of "addAlarmCallback"; the pair at the end is added/called. An alarm
// added twice and called once shows (2/1), so a gap between the numbers tells of callbacks that
// were set but not run within the counted time.
void profAlarmLines(std::string& out) {
  for (const std::string& key : swatch::ProfGroupKeys("addAlarmCallback")) {
    out += Sprintf("      ⎿ %-55s%s (%d/%d)\n", key + ":", swatch::ProfTime(key),
                   swatch::ProfGroupCount("addAlarmCallback", key), swatch::ProfGroupCount("callAlarmCallback", key));
  }
}

// ---- the database report

std::string profRatio(int64_t num, int64_t den) {
  // The text is 12 characters wide, the same as the %12.3f below, so the columns stay aligned.
  if (den == 0) return "zero-divided";
  // Both sides become double first: 1 read to 2 writes gives 0.500, where integer division would
  // give 0.
  return Sprintf("%12.3f", static_cast<double>(num) / static_cast<double>(den));
}

// Reads a missing key as 0 without inserting it. The count, error and size maps need not hold the
// same folders, so the reports look up through this.
int64_t profAt(const std::map<std::string, int64_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

// The rows follow `counts`; a folder found only in `errs` or `sizes` is not listed. `watchPrefix`
// plus the folder must spell the stopwatch name that the storage layer fills.
void profCountLines(std::string& out, const std::map<std::string, int64_t>& counts,
                    const std::map<std::string, int64_t>& errs, const std::map<std::string, int64_t>& sizes,
                    const char* watchPrefix) {
  for (const auto& [folder, count] : counts) {
    const int64_t size = profAt(sizes, folder);
    // The mean size is a whole number, rounded down: 12 bytes in 2 writes give 6, and 13 bytes
    // would also give 6. A count of 0 shows 0 instead of dividing.
    out += Sprintf("    ⎿ %-38s: error= %4d, count= %9d, size= %14d, size/count= %13d, time= %s\n", folder,
                   profAt(errs, folder), count, size, count == 0 ? 0 : size / count,
                   swatch::GetTimeU(watchPrefix + folder));
  }
}

// The shorter form for operations reported without errors or sizes.
void profQueryLines(std::string& out, const std::map<std::string, int64_t>& counts, const char* watchPrefix) {
  for (const auto& [folder, count] : counts) {
    out += Sprintf("    ⎿ %-38s: count= %9d, time= %s\n", folder, count, swatch::GetTimeU(watchPrefix + folder));
  }
}

// ---- the traffic report

// The keys whose count grew since `prevCount`, with the growth of count and
// bytes; the previous figures move on to the current ones.
void profTrafficLines(std::string& out, const std::map<std::string, int64_t>& count,
                      const std::map<std::string, int64_t>& size, std::map<std::string, int64_t>& prevCount,
                      std::map<std::string, int64_t>& prevSize) {
  // The totals add up the growth of the listed keys, not the cumulative figures.
  int64_t totalCount = 0, totalSize = 0;
  for (const auto& [key, c] : count) {
    const int64_t before = profAt(prevCount, key);
    // A key that has not grown gets no row, and its stored previous figures stay as they are.
    if (c <= before) continue;
    const int64_t s = profAt(size, key);
    // The growth must be taken before the previous figures are overwritten below. If the last
    // report saw 3 messages of 300 bytes and the map now holds 5 of 520, the row shows 2 and 220.
    // A key seen for the first time counts from 0.
    const int64_t dc = c - before, ds = s - profAt(prevSize, key);
    prevCount[key] = c;
    prevSize[key] = s;
    out += Sprintf("  ⎿ %-72s: count= %8d, size= %16d\n", key, dc, ds);
    totalCount += dc;
    totalSize += ds;
  }
  // Written even when no key grew, as a row of zeros, so each section ends with its total.
  out += Sprintf("  ⎿ %-72s: count= %8d, size= %16d\n", "<< total >>", totalCount, totalSize);
}

// Reads a stopwatch and clears it.
std::string profTakeWatch(const char* name) {
  // The text must be made before Clear, which sets the stopwatch back to zero.
  std::string t = swatch::GetTimeU(name);
  swatch::Clear(name);
  return t;
}

}  // namespace

std::shared_ptr<IProcessProfiler> NewGperftoolsProfiler() { return std::make_shared<gperftoolsProfiler>(); }

std::string CpuProfileFileName(types::RoundNum round) {
  // Large enough for any round: 9 characters, at most 10 digits of a 32-bit unsigned, 5 for the
  // extension and the closing zero make 25.
  char buf[48];
  std::snprintf(buf, sizeof buf, "cpuprof_r%.3u.prof", static_cast<unsigned>(round));
  return buf;
}

std::string MemProfileFileName(types::RoundNum fileRound, int64_t roundTime) {
  // The longest name has 12 characters, 10 digits, an underscore, 19 digits, the extension and the
  // closing zero, 48 in all.
  char buf[64];
  // Zero is a real time and is kept: round 6 at 0 seconds gives tpsmemprof_r006_000.prof.
  if (roundTime < 0) {
    std::snprintf(buf, sizeof buf, "tpsmemprof_r%.3u.prof", static_cast<unsigned>(fileRound));
  } else {
    std::snprintf(buf, sizeof buf, "tpsmemprof_r%.3u_%.3lld.prof", static_cast<unsigned>(fileRound),
                  static_cast<long long>(roundTime));
  }
  return buf;
}

uint32_t getRoundTime(node::Node* n) {
  if (!n) return 0;
  const node::worldproc::WorldContext* wc = n->DebugGetWorldContext();
  if (!wc) return 0;
  const int64_t elapsed = n->GetNetworkTime() - wc->GetRoundStartTime();
  // Checked while the value is still signed: a clock 2 seconds before the round start would
  // otherwise turn into 4294967294 in the unsigned result.
  if (elapsed <= 0) return 0;
  // Nanoseconds to seconds, with the fraction dropped: 42.9 s gives 42.
  return static_cast<uint32_t>(elapsed / 1'000'000'000);
}

// A null profiler is replaced here, so the methods use profiler_ without testing it.
ProfileReports::ProfileReports(std::string folder, std::shared_ptr<IProcessProfiler> profiler)
    : folder_(std::move(folder)), profiler_(profiler ? std::move(profiler) : NewGperftoolsProfiler()) {}

// The body runs before the members are destroyed, so profiler_ and cpuProfFile_ are still usable
// while the last profile is completed.
ProfileReports::~ProfileReports() { StopCpuProfile(); }

// With an empty folder_ the working directory is asked for on each call, so files follow a later
// change of it. A slash is added only where one is lacking: both "/a" and "/a/" give "/a/x". If
// there is no directory at all, the bare name is relative to the process's current directory.
std::string ProfileReports::path(const std::string& name) const {
  const std::string dir = folder_.empty() ? util::osfile::GetWd() : folder_;
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

void ProfileReports::appendReport(const std::string& name, const std::string& text) const {
  // O_APPEND places each write at the end of the file, so earlier reports, also those of earlier
  // runs, are kept. O_CLOEXEC keeps the descriptor out of programs the process starts.
  const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0755);
  if (fd < 0) return;  // the report is lost
  (void)profWriteAll(fd, text);
  ::close(fd);
}

void ProfileReports::StopCpuProfile() {
  // The file name doubles as the "running" flag. A second call does nothing, which lets the
  // destructor follow an explicit stop, and a CPU profile that other code started is not stopped
  // from here.
  if (cpuProfFile_.empty()) return;
  profiler_->StopCpuProfile();
  cpuProfFile_.clear();
}

void ProfileReports::printCpuProfile(types::RoundNum round) {
  // Comes first because the profiler takes one profile at a time and would refuse the new start.
  // It also empties cpuProfFile_, so on both failure returns below the object says that nothing
  // runs and the next round can try again.
  StopCpuProfile();
  const std::string file = path(CpuProfileFileName(round));
  // The profiler opens the file itself, by name. Creating it here first lets a bad path be logged
  // with the system's reason, and the profiler is then not asked at all.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    clog::Printf(clog::CL_Main, 1, false, "could not create CPU profile: %s: %s\n", file, profErrno(errno));
    return;
  }
  ::close(fd);
  if (Error err = profiler_->StartCpuProfile(file)) {
    clog::Printf(clog::CL_Main, 1, false, "could not start CPU profile: %s\n", err.text());
    return;
  }
  // Set only after a successful start, since StopCpuProfile takes a non-empty name to mean a
  // running profile.
  cpuProfFile_ = file;
}

void ProfileReports::printMemProfile(types::RoundNum round, int64_t roundTime) {
  // The profile is named after the round that has just ended: a call with round 8 writes
  // tpsmemprof_r007.prof.
  const std::string file = path(MemProfileFileName(round - 1, roundTime));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    clog::Printf(clog::CL_Main, 1, false, "could not create memory profile: %s: %s\n", file, profErrno(errno));
    return;
  }
  // Taken only once the file is open, so a folder that cannot take the file does not cost a heap
  // walk.
  Result<std::string> heap = profiler_->HeapProfile();
  // A refusal by the profiler and a failed write end in the same Error, so both pass through the
  // clean-up below.
  Error err = heap.ok() ? profWriteAll(fd, heap.value()) : heap.error();
  ::close(fd);
  if (err) {
    // No half-written or empty profile is left behind.
    (void)::unlink(file.c_str());
    clog::Printf(clog::CL_Main, 1, false, "could not write memory profile: %s\n", err.text());
  }
}

void ProfileReports::printTpsCpuProfile(types::RoundNum round) {
  std::string out =
      Sprintf("\n⎯ ProcessNode:                                           %s (round= %d, rtime= %d, count= %d)\n",
              swatch::GetTimeU("x-np-dur"), round, getRoundTime(node_), countCpuProf_);
  // Raised after the heading was formatted, so the first report shows count= 0 and the second
  // count= 1.
  ++countCpuProf_;
  for (const profTreeLine& l : PROF_TREE) {
    // The argument list must match the format: lines with a counter end in "(%d)", the others take
    // the time alone.
    if (l.counter) {
      out += Sprintf(l.format, swatch::ProfTime(l.watch), swatch::ProfCount(l.counter));
    } else {
      out += Sprintf(l.format, swatch::ProfTime(l.watch));
    }
    // The rows of a group are added right after the line they belong to, before the next table
    // entry, which is what makes them read as its children.
    switch (l.after) {
      case profGroup::None:
        break;
      case profGroup::PeerMsg:
        profGroupLines(out, "callPeerMsgHandler");
        break;
      case profGroup::Msg:
        profGroupLines(out, "callMsgHandler");
        break;
      case profGroup::Alarm:
        profAlarmLines(out);
        break;
    }
  }
  appendReport(TPS_CPU_PROF_LOG, out);
}

void ProfileReports::printDbProfile(types::RoundNum round) {
  // One copy serves all sections, so the Write, Read and Compare figures agree with each other
  // even if storage work goes on. The times are not part of it; they are read from the stopwatches
  // line by line.
  const util::storage::leveldbstorage::DbProfile p = util::storage::leveldbstorage::GetDbProfile();
  // The heading names the round before the one given: 5 prints R4.
  std::string out = Sprintf("\n⎯ %s Profile (R%d)\n", DB_PROFILE_STORE_NAME, round - 1);
  out += "  ⎿ Write:\n";
  profCountLines(out, p.G_writeCount, p.G_writeCountErr, p.G_writeSize, "dbProf_w_");
  out += "  ⎿ Read:\n";
  profCountLines(out, p.G_readCount, p.G_readCountErr, p.G_readSize, "dbProf_r_");
  out += "  ⎿ Compare(read/write : write/read):\n";
  // Joins the folders of both maps, sorted and without duplicates, so a folder that was only read
  // or only written still gets a row.
  std::set<std::string> folders;
  for (const auto& [f, c] : p.G_readCount) folders.insert(f);
  for (const auto& [f, c] : p.G_writeCount) folders.insert(f);
  for (const std::string& f : folders) {
    const int64_t reads = profAt(p.G_readCount, f), writes = profAt(p.G_writeCount, f);
    const int64_t readBytes = profAt(p.G_readSize, f), writeBytes = profAt(p.G_writeSize, f);
    // Each pair is read/write, then write/read. With 1 read and 2 writes it is 0.500 : 2.000; with
    // 1 read and no write it is zero-divided : 0.000.
    out += Sprintf("    ⎿ %-38s: count= %s : %s,    size= %s : %s\n", f, profRatio(reads, writes),
                   profRatio(writes, reads), profRatio(readBytes, writeBytes), profRatio(writeBytes, readBytes));
  }
  out += "  ⎿ Del:\n";
  // Deletions have an error count but no size, so neither helper fits their line.
  for (const auto& [folder, count] : p.G_delCount) {
    out += Sprintf("    ⎿ %-38s: error= %4d, count= %9d, time= %s\n", folder, profAt(p.G_delCountErr, folder), count,
                   swatch::GetTimeU("dbProf_d_" + folder));
  }
  out += "  ⎿ GetKeyCount:\n";
  profQueryLines(out, p.G_getKeyCountCount, "dbProf_gkc_");
  out += "  ⎿ GetKeys:\n";
  profQueryLines(out, p.G_getKeysCount, "dbProf_gk_");
  appendReport(TPS_DB_PROF_LOG, out);
}

void ProfileReports::printSendToPeerProfile(types::RoundNum round) {
  namespace px = network::peerxnet;
  namespace pxn = network::peerxnet::pxnet;
  std::string out = Sprintf("\n⎯ SendToPeer Profile (R%d)\n", round - 1);
  {
    // Held while the rows are formatted, so the count and size maps belong to the same moment;
    // threads that want this mutex wait meanwhile. The block ends the lock before the next mutex
    // is taken, so no two are held together.
    std::lock_guard lk(px::MtxSendToPeer);
    profTrafficLines(out, px::G_countSendToPeer, px::G_sizeSendToPeer, prevCountSendToPeer_, prevSizeSendToPeer_);
  }
  out += Sprintf("⎯ OnReceivePeerMessage Profile (R%d)\n", round - 1);
  {
    std::lock_guard lk(px::MtxOnRecvPeer);
    profTrafficLines(out, px::G_countOnRecvPeer, px::G_sizeOnRecvPeer, prevCountOnRecvPeer_, prevSizeOnRecvPeer_);
  }
  int64_t serverReceive = 0, first = 0, second = 0;
  // Keeps copies of the figures, so the text can be made after the lock is released.
  struct eventFigure {
    std::string key, time;
    int64_t count = 0;
  };
  std::vector<eventFigure> events;
  {
    std::lock_guard lk(pxn::MtxServerReceiveCallback);
    serverReceive = pxn::G_countServerReceiveCallback;
    first = pxn::G_countHandleMsgEvent1st;
    second = pxn::G_countHandleMsgEvent2nd;
    // Reading and zeroing happen under one hold of the mutex, so a count made under it lands
    // either in this report or in the next.
    pxn::G_countServerReceiveCallback = pxn::G_countHandleMsgEvent1st = pxn::G_countHandleMsgEvent2nd = 0;
    // The reference is needed for `count = 0` to reach the map. The key itself stays, so an event
    // seen once is listed in later reports too, with a count of 0 while it is quiet.
    for (auto& [key, count] : pxn::CNode::G_countHandleMsgEvent()) {
      events.push_back({key, swatch::GetTimeU(key), count});
      swatch::Clear(key);
      count = 0;
    }
  }
  // The stopwatches are read and cleared here, before any of their lines is built, and after the
  // lock on the counters has been released. From now on they measure the interval up to the next
  // report.
  const std::string tServer = profTakeWatch("ServerReceiveCallback");
  const std::string tFirst = profTakeWatch("handleMsgEvent1st");
  const std::string tSetIp = profTakeWatch("SetIpToId");
  const std::string tAlive = profTakeWatch("ResetAliveTime");
  const std::string tLog = profTakeWatch("LogPrint");
  const std::string tSecond = profTakeWatch("handleMsgEvent2nd");
  const std::string tSend = profTakeWatch("Send");
  const std::string tError = profTakeWatch("error");
  out += Sprintf("⎯ ServerReceiveCallback:                                 %s (%d)\n", tServer, serverReceive);
  out += Sprintf("  ⎿ handleMsgEvent1st:                                     %s (%d)\n", tFirst, first);
  out += Sprintf("  ⎿ SetIpToId:                                             %s\n", tSetIp);
  out += Sprintf("  ⎿ ResetAliveTime:                                        %s\n", tAlive);
  out += Sprintf("  ⎿ LogPrint:                                              %s\n", tLog);
  out += Sprintf("  ⎿ handleMsgEvent2nd:                                     %s (%d)\n", tSecond, second);
  // These rows are indented one step further to stand as the parts of handleMsgEvent2nd, so they
  // must stay between its line and "Send".
  for (const eventFigure& e : events) out += Sprintf("    ⎿ %-55s%s (%d)\n", e.key + ":", e.time, e.count);
  out += Sprintf("  ⎿ Send:                                                  %s\n", tSend);
  out += Sprintf("  ⎿ error:                                                 %s\n", tError);
  appendReport(SEND_TO_PEER_PROF_LOG, out);
}

std::pair<std::string, std::string> PXNPoolLines(const network::netsub::prober::PeerInTables& own,
                                                 const network::netsub::prober::PeerInTables& other) {
  // Takes the line so far by value and returns it with one entry added per peer, so calls can be
  // nested: the inner call adds `own` behind the heading and the outer one adds `other`. An alive
  // peer that is not banned ends in "A-", a banned one that is not alive in "-B".
  auto entries = [](std::string text, const network::netsub::prober::PeerInTables& peers) {
    for (const network::netsub::prober::PeerInTable& p : peers) {
      text = Sprintf("%s%.2x(%d:%c%c) ", text, types::ByteView(p.ID.data(), p.ID.size()), p.SID, p.Alive ? 'A' : '-',
                     p.Ban ? 'B' : '-');
    }
    return text;
  };
  return {entries(entries("pool total : ", own), other), entries("pool inter : ", other)};
}

void printPXNPool(network::peerxnet::PeerxNetwork* net) {
  if (!net) return;
  // This shared_ptr keeps the node alive while its pools are read.
  std::shared_ptr<network::peerxnet::pxnet::CNode> cn = net->Node();
  if (!cn || !cn->GetProber()) return;
  const auto pools = cn->Debug_GetPeersInTables();
  const auto lines = PXNPoolLines(pools.first, pools.second);
  // The line goes in as an argument, not as the format, so its text is not searched for % signs.
  clog::Printf(clog::CL_Prober_Detail, 7, false, "%s\n", lines.first);
  clog::Printf(clog::CL_Prober_Detail, 7, false, "%s\n", lines.second);
}

ProfileReports& RunnerProfileReports() {
  // Created on the first call and not deleted, so it stays usable during program shutdown. Its
  // destructor does not run, so the last CPU profile is completed only if StopCpuProfile is called
  // at the end of the run.
  static ProfileReports* r = new ProfileReports();
  return *r;
}

}  // namespace qc::run::qcnode_tn::qcnode::runner
