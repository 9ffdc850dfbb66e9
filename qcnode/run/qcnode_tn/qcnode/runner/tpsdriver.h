// The throughput test driver (flag `tps`). Each node sends a steady stream
// of one-coin transfers from its own test accounts to the accounts of the
// other nodes, which the node manager hands out, and logs the rate at which
// its shard stores transactions.
//
// Two drivers behind TpsTest:
//   - by divider (`tpsnum` 0 or less): every node but the genesis node sends
//     `transfer` transfers on every `divider`-th step;
//   - by target rate (`tpsnum` above 0): the nodes aim together at a target
//     rate (`tpsnum`, shared by `tpsnodes` nodes) and split it evenly; the
//     manager's "change-tps" replaces the setting while the test runs.
// Settings that cannot be served are refused with a log line and give no
// load: a `divider` of 0 and a `tpsnodes` of 0 (both divide).
//
// The runner calls the driver on its thread under its main mutex: Init once
// before the node is made, ClearProf and PrintInfo around every node step,
// Prepare after the step, Process on every tick (at least 60 ms apart).
// `tpsnum` and `tpsnodes` are read and written under MtxTpsNum().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nodeext/websock/websock.h"
#include "types/core/address.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "util/flagtable/flagtable.h"

namespace qc::node {
class Node;
}

namespace qc::run::qcnode_tn::qcnode::runner {

namespace flags = util::flagtable;

class INodeManagerLink;
class ProfileReports;

// The lock of the rate setting (`tpsnum`, `tpsnodes`).
std::mutex& MtxTpsNum();

// ---- the rules of the two drivers, on their own

// The target rate of a `tpsnum` on a world of `shards` shards: `whole` is
// tpsnum without its fraction, `shardFactor` the first two decimal digits of
// the fraction (computed in binary64, so 1000.05 gives 4), and the target is
// shards x shardFactor when `whole` is above that product, else `whole`.
// A tpsnum without fraction therefore aims at 0 transfers.
struct TpsTarget {
  double whole = 0;
  double shardFactor = 0;
  double targetTps = 0;
};
TpsTarget TpsTargetOf(double tpsnum, int64_t shards);

// One once-a-second allocation of the target-rate driver after `diffSec`
// seconds with `numTotalSentTx` sent, at `cpu` percent processor use.
struct TpsAllocation {
  bool refused = false;  // `tpsnodes` 0: the rate cannot be shared, no load
  double transferPerSec = 0;
  int64_t goal = 0;
  int64_t curGoal = 0;  // the transfers to send now (none when not above 0)
  bool exceeded = false;
};
TpsAllocation TpsAllocationOf(const TpsTarget& target, int64_t tpsnodes, int64_t diffSec, int64_t numTotalSentTx,
                              double cpu);

// The divider rule: the `tpsCount`-th counted call sends when it is a
// multiple of `divider` (-1: every call); never for a divider of 0.
bool TpsDividerSends(int64_t tpsCount, int64_t divider);

// ---- settings and surroundings

// The flags the driver reads at Init; the rate cells are read live.
struct TpsSettings {
  bool genesis = false;
  int64_t shard = -1;
  bool equalInitBalance = false;  // eqinitbal
  int64_t transfer = 1;
  int64_t divider = 1;
  bool over1msec = false;
  bool memProfEachRound = false;  // memprofeachround
  bool webMemProf = false;
  int64_t cpuThreshold = 1'000'000'000;  // ms; 0 or less: no processing report
  bool dbProf = false;
  bool tpsLogOnly = false;
  int64_t forcedResync = 0;
  bool forcedVcDist = false;
  int64_t tpsStartRound = 0;  // 0 or less: round 2
  bool nodeStabilityFirst = true;
  flags::FloatFlag tpsnum;     // under MtxTpsNum()
  flags::IntFlag tpsnodes;     // under MtxTpsNum()
  flags::BoolFlag createhost;  // set to true by Init
};
// The settings of the process's flag table.
TpsSettings TpsSettingsFromFlags();

// What the driver reaches outside itself. Unset functions fall back to the
// process's own: the manager link's received addresses and rate setting,
// the machine's processor use, a random source.
struct TpsEnv {
  std::function<node::Node*()> node;                         // the runner's current node
  std::function<std::vector<types::Address>()> tpsAccounts;  // host and guests made for the test
  std::function<INodeManagerLink*()> link;                   // may give none
  ProfileReports* reports = nullptr;                         // none: the runner's reports
  std::function<std::vector<std::string>()> addrs;           // the other nodes' addresses (texts)
  std::function<std::optional<nodeext::websock::TpsConfig>()> tpsConfig;
  std::function<void(std::optional<nodeext::websock::TpsConfig>)> setTpsConfig;
  std::function<double()> cpuUsage;                 // percent since the previous call
  std::function<uint64_t(uint64_t n)> randomBelow;  // uniform in [0, n), n > 0
};

class TpsTest {
 public:
  virtual ~TpsTest() = default;
  // Clears the profile timers and starts the timing of a node step.
  virtual void ClearProf() = 0;
  // Switches, flags and logging of the test; before the node is made.
  virtual void Init() = 0;
  // The test's phases: addresses to and from the manager, the initial
  // distribution, opening the test accounts.
  virtual void Prepare() = 0;
  // Ends the timing of a node step; the per-round reports and the TPS line.
  virtual void PrintInfo() = 0;
  // The transfers of one tick.
  virtual void Process() = 0;

  // Figures of the test (for reports and tests).
  virtual int64_t SentSinceReport() const = 0;
  virtual int64_t Count() const = 0;
};

// The driver for the current rate: by target rate when `tpsnum` is above 0,
// else by divider. `tpsnum` is read under MtxTpsNum().
std::unique_ptr<TpsTest> NewTpsTest(TpsSettings settings, TpsEnv env);

// The one-coin transfer amount and the balance a sender needs.
inline constexpr int64_t TPS_TRANSFER_COINS = 1;
inline constexpr int64_t TPS_MIN_SENDER_COINS = 10;
inline constexpr int64_t TPS_INITIAL_COINS = 10'000;

}  // namespace qc::run::qcnode_tn::qcnode::runner
