// The runner's profiling reports: a CPU profile per round (`cpuprof`), the
// per-round report of peer-network traffic and receive-path timings
// (`sendtopeerprof`), and, for the throughput test driver, a heap profile,
// the tree of processing times of one node step and the key-value store
// report (`dbprof`).
//
// Profiles are files of the process's profiler (gperftools): the CPU profile
// in its binary CPU-profile form, the heap profile in tcmalloc's text heap
// profile form; both are read with pprof. Reports are text files appended to
// in the report folder. A report or profile that cannot be written is logged
// and lost; the run goes on (the library never ends its host's process).
//
// Names of the files, with the round padded to at least three digits:
//   cpuprof_r007.prof            CPU profile from the first node step of round 7
//   tpsmemprof_r006.prof         heap profile (round - 1)
//   tpsmemprof_r006_042.prof     heap profile, 42 s into the round
//   tpscpuprof.log, tpsdbprof.log, sendtopeer_prof.log   appended reports
//
// A ProfileReports is used on the runner's thread only; the counters it reads
// are filled by other threads and read under their own locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "network/netsub/prober/prober.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::node {
class Node;
}

namespace qc::network::peerxnet {
class PeerxNetwork;
}

namespace qc::run::qcnode_tn::qcnode::runner {

// The process's CPU and heap profiler.
class IProcessProfiler {
 public:
  virtual ~IProcessProfiler() = default;
  // Starts the CPU profile into the file at `path` (created or truncated).
  virtual Error StartCpuProfile(const std::string& path) = 0;
  // Stops the running CPU profile: its file is then complete. Nothing when
  // none runs.
  virtual void StopCpuProfile() = 0;
  // A heap profile of the process with up-to-date allocation figures.
  virtual Result<std::string> HeapProfile() = 0;
};

// gperftools: the CPU profiler of libprofiler (when the build has it) and
// the heap profile of tcmalloc, found at run time when the host runs
// tcmalloc with its heap profiler started; otherwise the heap profile is an
// error ("no heap profiler in this process", "heap profiler not running").
std::shared_ptr<IProcessProfiler> NewGperftoolsProfiler();

// File names of the profiles ("%.3d": at least three digits).
std::string CpuProfileFileName(types::RoundNum round);
// `fileRound` is the round the profile is named after (printMemProfile gives
// round - 1); a negative `roundTime` leaves the time in the round out.
std::string MemProfileFileName(types::RoundNum fileRound, int64_t roundTime);

// The report file names.
inline constexpr const char* TPS_CPU_PROF_LOG = "tpscpuprof.log";
inline constexpr const char* TPS_DB_PROF_LOG = "tpsdbprof.log";
inline constexpr const char* SEND_TO_PEER_PROF_LOG = "sendtopeer_prof.log";
// The store's name in the database report's heading.
inline constexpr const char* DB_PROFILE_STORE_NAME = "LevelDB";

// Whole seconds since the start of the node's current round (network time of
// its facade minus the round start of its world clock); 0 without a node or
// world clock, and 0 when the clock stands before the round's start.
uint32_t getRoundTime(node::Node* n);

class ProfileReports {
 public:
  // `folder`: where files go (empty: the node's working directory, read at
  // each report); `profiler`: none means NewGperftoolsProfiler().
  explicit ProfileReports(std::string folder = {}, std::shared_ptr<IProcessProfiler> profiler = nullptr);
  ~ProfileReports();
  ProfileReports(const ProfileReports&) = delete;
  ProfileReports& operator=(const ProfileReports&) = delete;

  // The node whose round time the reports show (the runner's current node).
  void SetNode(node::Node* n) { node_ = n; }

  // Stops the running CPU profile and starts one into the file of `round`.
  void printCpuProfile(types::RoundNum round);
  // Writes a heap profile into the file of round - 1 (and the round time
  // when it is not negative).
  void printMemProfile(types::RoundNum round, int64_t roundTime);
  // Appends the tree of processing times of the last node step.
  void printTpsCpuProfile(types::RoundNum round);
  // Appends the key-value store report (cumulative counters).
  void printDbProfile(types::RoundNum round);
  // Appends the traffic since the previous report and the receive-path
  // timings, which it resets.
  void printSendToPeerProfile(types::RoundNum round);

  // Stops the running CPU profile (the end of a run).
  void StopCpuProfile();
  // The file of the running CPU profile; empty when none runs.
  const std::string& CpuProfileFile() const { return cpuProfFile_; }
  int64_t CountCpuProf() const { return countCpuProf_; }

 private:
  std::string path(const std::string& name) const;
  void appendReport(const std::string& name, const std::string& text) const;

  std::string folder_;
  std::shared_ptr<IProcessProfiler> profiler_;
  node::Node* node_ = nullptr;
  std::string cpuProfFile_;
  int64_t countCpuProf_ = 0;
  std::map<std::string, int64_t> prevCountSendToPeer_, prevSizeSendToPeer_;
  std::map<std::string, int64_t> prevCountOnRecvPeer_, prevSizeOnRecvPeer_;
};

// The peer-pool lines of a node: "pool total : " with every peer of its
// own-shard pools and then of its other-shard pools, and "pool inter : "
// with the other-shard pools alone; each peer as "%.2x(%d:%c%c) " (node id
// prefix, shard, A when alive, B when banned, else -).
std::pair<std::string, std::string> PXNPoolLines(const network::netsub::prober::PeerInTables& own,
                                                 const network::netsub::prober::PeerInTables& other);
// Logs the two lines (CL_Prober_Detail, level 7) for a peer network whose
// started node has a prober; nothing otherwise.
void printPXNPool(network::peerxnet::PeerxNetwork* net);

// The runner's reports (in the node's working directory).
ProfileReports& RunnerProfileReports();

}  // namespace qc::run::qcnode_tn::qcnode::runner
