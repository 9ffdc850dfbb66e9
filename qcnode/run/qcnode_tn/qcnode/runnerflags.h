// The runner's own flags on the process's flag table: those that act on
// start-up and those of the throughput test. Other packages (node, websock,
// mediaserver, test_common, the VM engine's RPC) register theirs themselves.
//
// Registered once by the first call of RunnerFlags(); the runner calls it
// (with every package's registration) before it parses the table.
#pragma once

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

// The value of "no-set" texts (`devbuild`, `chargeurl`) that means unset.
inline constexpr const char* FLAG_NO_SET = "no-set";

// What a program prints for a failed parse: the error line and the usage
// listing (only the listing for "-h"/"-help").
std::string ParseFailureText(const FlagTable& table, const Error& err);

}  // namespace qc::run::qcnode_tn::qcnode
