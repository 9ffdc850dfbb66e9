// The runner's own flags on the process's flag table: those that act on
// start-up and those of the throughput test. Other packages (node, websock,
// mediaserver, test_common, the VM engine's RPC) register theirs themselves.
//
// Registered once by the first call of RunnerFlags(); the runner calls it
// (with every package's registration) before it parses the table.
#pragma once

#include <cstdint>

#include "run/qcnode_tn/qcnode/flagtable.h"

namespace qc::run::qcnode_tn::qcnode {

struct RunnerFlagCells {
  // ---- start-up
  UintFlag log;
  TextFlag logfile;
  IntFlag logsize;
  TextFlag bootaddr;
  BoolFlag awscheap;
  IntFlag shard;
  IntFlag tshard;
  IntFlag net;
  TextFlag devbuild;
  BoolFlag genesis;
  BoolFlag createhost;
  IntFlag index;
  BoolFlag autoact;
  IntFlag forcedshard;
  IntFlag minnodespershard;
  IntFlag minsplitinterval;
  BoolFlag noconsplit;
  BoolFlag noevict;
  IntFlag initepoch;
  IntFlag intwebsock;
  BoolFlag addself;
  IntFlag holepunch;
  BoolFlag game;
  BoolFlag vmeimport;
  TextFlag chargeurl;
  IntFlag subnodes;
  BoolFlag cpuprof;
  BoolFlag sendtopeerprof;
  BoolFlag tcpserver;
  TextFlag tcpserveripport;
  TextFlag cpuprofile;
  TextFlag memprofile;
  // A developer network on this machine: a genesis node of shard 0 in a
  // folder of its own, admitted without a node manager, RPC on loopback.
  BoolFlag devnet;
  // ---- throughput test
  BoolFlag tps;
  FloatFlag tpsnum;
  IntFlag tpsnodes;
  IntFlag tpsstartround;
  BoolFlag tpsnodestabilityfirst;
  IntFlag guest;
  IntFlag transfer;
  IntFlag divider;
  BoolFlag eqinitbal;
  BoolFlag forcedvcdist;
  BoolFlag over1msec;
  BoolFlag dbprof;
  IntFlag cputhreshold;
  BoolFlag tpslogonly;
  IntFlag forcedresync;
  BoolFlag webmemprof;
  BoolFlag memprofeachround;
};

// Registers the runner's flags on `table` (again: the same cells).
RunnerFlagCells RegisterRunnerFlags(FlagTable& table);
// The cells on the process's table, registered at the first call.
const RunnerFlagCells& RunnerFlags();

// What some flag values mean to the runner.
enum class HolePunchMode { None, Single, Group };
// `holepunch`: 2 the group server, any other positive value the single one.
HolePunchMode HolePunchModeOf(int64_t value);
// `shard`: the node's shard; a negative value (or one no shard number can
// hold) is -1, "not known".
int32_t NodeShardOf(int64_t value);
// `forcedshard`: 1 switches shard splitting off; 2 or more runs the forced
// split test up to that many shards, at most 64; anything else does nothing.
struct ForcedShardPlan {
  bool disableSplit = false;
  int64_t splitUpTo = 0;  // 0: no forced split test
};
ForcedShardPlan ForcedShardPlanOf(int64_t value);
inline constexpr int64_t MAX_FORCED_SPLIT_SHARDS = 64;
// `index`: the node's tag; a negative value takes 1,000,000 plus `random31`
// (a random number below 2^31).
int64_t NodeSeedOf(int64_t index, uint32_t random31);

// The value of "no-set" texts (`devbuild`, `chargeurl`) that means unset.
inline constexpr const char* FLAG_NO_SET = "no-set";

// What a program prints for a failed parse: the error line and the usage
// listing (only the listing for "-h"/"-help").
std::string ParseFailureText(const FlagTable& table, const Error& err);

}  // namespace qc::run::qcnode_tn::qcnode
