// The runner's own flags on the process's flag table: those that act on
// start-up and those of the throughput test. Other packages (node, websock,
// mediaserver, test_common, the VM engine's RPC) register theirs themselves.
//
// Registered once by the first call of RunnerFlags(); the runner calls it
// (with every package's registration) before it parses the table.
#pragma once

#include <cstdint>

#include "util/flagtable/flagtable.h"

namespace qc::run::qcnode_tn::qcnode {

namespace flags = util::flagtable;

// -waitingtxs: its default (the node's own bound) and the values it takes.
inline constexpr int64_t WaitingTxsDefault = 131072;
inline constexpr int64_t WaitingTxsMin = 16;
inline constexpr int64_t WaitingTxsMax = 16777216;

struct RunnerFlagCells {
  // ---- start-up
  flags::UintFlag log;
  flags::TextFlag logfile;
  flags::IntFlag logsize;
  flags::TextFlag bootaddr;
  flags::BoolFlag awscheap;
  flags::IntFlag shard;
  flags::IntFlag tshard;
  flags::IntFlag net;
  flags::TextFlag devbuild;
  flags::BoolFlag genesis;
  flags::BoolFlag createhost;
  // A file whose first line is the password of the host key file (empty:
  // a secret the node makes in the database folder).
  flags::TextFlag hostkeypass;
  flags::IntFlag index;
  flags::BoolFlag autoact;
  flags::IntFlag forcedshard;
  flags::IntFlag minnodespershard;
  flags::IntFlag minsplitinterval;
  flags::BoolFlag noconsplit;
  flags::BoolFlag noevict;
  flags::IntFlag initepoch;
  flags::IntFlag intwebsock;
  flags::BoolFlag addself;
  flags::IntFlag holepunch;
  flags::BoolFlag game;
  flags::BoolFlag vmeimport;
  flags::TextFlag chargeurl;
  flags::IntFlag subnodes;
  // The most transactions the node keeps waiting for their parents.
  flags::IntFlag waitingtxs;
  flags::BoolFlag cpuprof;
  flags::BoolFlag sendtopeerprof;
  flags::BoolFlag tcpserver;
  flags::TextFlag tcpserveripport;
  flags::TextFlag cpuprofile;
  flags::TextFlag memprofile;
  // A developer network on this machine: a genesis node of shard 0 in a
  // folder of its own, admitted without a node manager, RPC on loopback.
  flags::BoolFlag devnet;
  // ---- throughput test
  flags::BoolFlag tps;
  flags::FloatFlag tpsnum;
  flags::IntFlag tpsnodes;
  flags::IntFlag tpsstartround;
  flags::BoolFlag tpsnodestabilityfirst;
  flags::IntFlag guest;
  flags::IntFlag transfer;
  flags::IntFlag divider;
  flags::BoolFlag eqinitbal;
  flags::BoolFlag forcedvcdist;
  flags::BoolFlag over1msec;
  flags::BoolFlag dbprof;
  flags::IntFlag cputhreshold;
  flags::BoolFlag tpslogonly;
  flags::IntFlag forcedresync;
  flags::BoolFlag webmemprof;
  flags::BoolFlag memprofeachround;
};

// Registers the runner's flags on `table` (again: the same cells).
RunnerFlagCells RegisterRunnerFlags(flags::FlagTable& table);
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
std::string ParseFailureText(const flags::FlagTable& table, const Error& err);

}  // namespace qc::run::qcnode_tn::qcnode
