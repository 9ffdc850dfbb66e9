/*
 * Registers the runner's flags on a flag table and turns raw flag values into what the runner acts
 * on. RegisterRunnerFlags works on whatever table it is given, while RunnerFlags binds it to the
 * process's table once. The cells hold the numbers as parsed; HolePunchModeOf, NodeShardOf,
 * ForcedShardPlanOf and NodeSeedOf keep no state and are applied to those numbers after the parse.
 */
#include "run/qcnode_tn/qcnode/runnerflags.h"

namespace qc::run::qcnode_tn::qcnode {

// The returned struct holds handles to cells in the table, so a copy taken before the parse shows
// the parsed values afterwards. A repeated name would yield a cell that already exists.
RunnerFlagCells RegisterRunnerFlags(flags::FlagTable& t) {
  RunnerFlagCells c;
  c.log = t.Uint("log", 9, "-log=1 for setting log level to 1");
  c.logfile = t.Text("logfile", "", "path of log file");
  c.logsize = t.Int("logsize", 0, "size of log file");
  c.bootaddr = t.Text("bootaddr", "", "bootstrap node address:port");
  c.awscheap = t.Bool("awscheap", false, "AWS cheap mode");
  // The default -1 stays "not known" in NodeShardOf, whereas 0 is a real shard, so leaving -shard
  // out does not claim shard 0.
  c.shard = t.Int("shard", -1, "set shard number");
  c.tshard = t.Int("tshard", 1, "set total shard");
  c.net = t.Int("net", 60030, "set network id");
  c.devbuild = t.Text("devbuild", FLAG_NO_SET, "build time for dev");
  c.genesis = t.Bool("genesis", false, "if true, this node creates genesis account");
  c.createhost = t.Bool("createhost", false, "if true, this node creates a host account automatically");
  c.hostkeypass = t.Text("hostkeypass", "",
                         "`file` whose first line is the password that seals the host key file hostAccount.keystore "
                         "(default: a secret made in hostAccount.secret beside it)");
  c.index = t.Int("index", -1, "set index of node");
  c.autoact = t.Bool("autoact", false, "if true, this node activate txs automatically");
  c.forcedshard = t.Int("forcedshard", 0, "forced splitting shard up to");
  c.minnodespershard = t.Int("minnodespershard", 4, "min nodes per a shard");
  c.minsplitinterval = t.Int("minsplitinterval", 5, "min shard split interval in round");
  c.noconsplit = t.Bool("noconsplit", false, "no condition for splitting shard");
  c.noevict = t.Bool("noevict", false, "not evicting nodes");
  c.initepoch = t.Int("initepoch", 5, "num of initial epoch");
  c.intwebsock = t.Int("intwebsock", 10, "interval of webscokinfo");
  c.addself = t.Bool("addself", false, "addSelfToNodeList");
  c.holepunch = t.Int("holepunch", 0, "UDP hole punching server , mode type : 1->Single , 2->Group");
  c.game = t.Bool("game", false, "if true, riruveruv mode");
  // The flags test searches the listing for phrases of this text, such as "missing folder stops",
  // so a line break inside one of them fails it.
  c.vmeimport = t.Bool("vmeimport", false,
                      "if true, vme import mode: VM engines and contracts from the folder InterContract in the\n"
                      "working directory (its files: docs/operating.md, \"The import folder\"); a missing folder stops the\n"
                      "start. Without it an engine is made by the RPC call quarn_createVme");
  c.chargeurl = t.Text("chargeurl", FLAG_NO_SET, "Auto-charge URL");
  c.subnodes = t.Int("subnodes", 0, "subnodes max count");
  // The text spells out WaitingTxsMin and WaitingTxsMax as digits, so a change to either constant
  // is needed here too.
  c.waitingtxs = t.Int("waitingtxs", WaitingTxsDefault,
                       "the most transactions from peers kept waiting for their parents (16 to 16777216); past it\n"
                       "the node lets go of those a peer sends again, counts and logs them");
  c.cpuprof = t.Bool("cpuprof", false, "cpu profile");
  c.sendtopeerprof = t.Bool("sendtopeerprof", false, "sendToPeer profile");
  c.tcpserver = t.Bool("tcpserver", false, "TCP server");
  c.tcpserveripport = t.Text("tcpserveripport", "0.0.0.0:11800", "ip:port of tcp server");
  c.cpuprofile = t.Text("cpuprofile", "cpu.prof", "write cpu profile to `file`");
  c.memprofile = t.Text("memprofile", "mem.prof", "write memory profile to `file`");
  c.devnet = t.Bool("devnet", false, "run a developer network on this machine (genesis node, folder qcnode-devnet)");

  c.tps = t.Bool("tps", false, "tps check");
  c.tpsnum = t.Float("tpsnum", 0, "Target TPS");
  c.tpsnodes = t.Int("tpsnodes", 0, "Number of nodes");
  c.tpsstartround = t.Int("tpsstartround", 0, "round to start the TPS test");
  c.tpsnodestabilityfirst = t.Bool("tpsnodestabilityfirst", true, "give priority to node stability");
  c.guest = t.Int("guest", 9, "num of guest per node");
  c.transfer = t.Int("transfer", 1, "num of transfer per 1/16 sec");
  c.divider = t.Int("divider", 1, "divider of tps transfers");
  c.eqinitbal = t.Bool("eqinitbal", false, "equal initial balance");
  c.forcedvcdist = t.Bool("forcedvcdist", false, "forced vc distribution");
  c.over1msec = t.Bool("over1msec", false, "print elapsed time of node process over 1msec");
  c.dbprof = t.Bool("dbprof", false, "key-value store profile");
  c.cputhreshold = t.Int("cputhreshold", 1000000000, "threshold of cpu profile");
  c.tpslogonly = t.Bool("tpslogonly", false, "tps log only");
  c.forcedresync = t.Int("forcedresync", 0, "forced resync recvList");
  c.webmemprof = t.Bool("webmemprof", false, "print memory prof by websockinfo");
  c.memprofeachround = t.Bool("memprofeachround", false, "print memory prof each round");
  return c;
}

const RunnerFlagCells& RunnerFlags() {
  // A function-local static is initialised once, even when threads race to the first call. That
  // call has to precede the parse, which refuses names that are not yet registered.
  static const RunnerFlagCells cells = RegisterRunnerFlags(flags::CommandLine());
  return cells;
}

HolePunchMode HolePunchModeOf(int64_t value) {
  if (value <= 0) return HolePunchMode::None;
  return value == 2 ? HolePunchMode::Group : HolePunchMode::Single;
}

int32_t NodeShardOf(int64_t value) {
  // The bound is checked before the cast: 2147483648 does not fit int32_t and becomes -1, while
  // 2147483647 passes unchanged.
  if (value < 0 || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}

ForcedShardPlan ForcedShardPlanOf(int64_t value) {
  ForcedShardPlan p;
  if (value == 1) {
    p.disableSplit = true;
  } else if (value >= 2) {
    // Capped at MAX_FORCED_SPLIT_SHARDS: 100 gives 64 and 2 stays 2. The value 1 leaves splitUpTo
    // at 0.
    p.splitUpTo = value < MAX_FORCED_SPLIT_SHARDS ? value : MAX_FORCED_SPLIT_SHARDS;
  }
  return p;
}

int64_t NodeSeedOf(int64_t index, uint32_t random31) {
  if (index >= 0) return index;
  // The mask clears the top bit, so 0xFFFFFFFF adds 2147483647 and gives 2148483647, a sum past
  // INT32_MAX that needs int64_t.
  return 1'000'000 + static_cast<int64_t>(random31 & 0x7FFFFFFFu);
}

std::string ParseFailureText(const flags::FlagTable& table, const Error& err) {
  if (!err) return {};
  // A help request also arrives as an error, so it is caught before the general case, which would
  // print its error text first.
  if (flags::IsHelp(err)) return table.Usage();
  return err.text() + "\n" + table.Usage();
}

}  // namespace qc::run::qcnode_tn::qcnode
