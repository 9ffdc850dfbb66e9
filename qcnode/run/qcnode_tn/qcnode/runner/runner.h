// The node runner: turns the flag table into the process's settings, checks
// the network with the node manager, creates the node and its accounts,
// opens the JSON-RPC server and runs the 62.5 ms main loop on the calling
// thread until the node ends; then shuts the parts down in order.
//
// Only one run at a time: a start while a run is active is refused. The run
// never ends the process: bad flags, a failed start-up or a failure inside
// the loop come back as the run's error. Signals are the program's business:
// its handler calls RequestStop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/peerxnet/pxconfig/pxconfig.h"
#include "run/qcnode_tn/qcnode/runner/extmainproc.h"
#include "run/qcnode_tn/qcnode/runner/managerlink.h"
#include "util/cerrors/error.h"

namespace qc::node {
class Node;
}  // namespace qc::node

namespace qc::node::rpc::dispatch {
class NodeRpcInfo;
}  // namespace qc::node::rpc::dispatch

namespace qc::run::qcnode_tn::qcnode::runner {

// Values of a start export that the command line cannot replace.
struct StartOverrides {
  std::optional<std::string> addrManager;
  std::optional<std::string> memo;
  std::optional<int64_t> networkId;
  std::optional<std::string> buildtime;
  std::optional<std::string> chargeUrl;
};

struct RunOptions {
  // Flag arguments parsed at the start (the program's own; a library start
  // passes only what its caller gave).
  std::vector<std::string> args;
  StartOverrides overrides;
  // How often the main loop runs the node's step (its tick); the longest
  // duration: never (tests whose outcome no tick may reach).
  std::chrono::steady_clock::duration nodeStepEvery = std::chrono::seconds(1);
};

// The folder of a developer network (below the current directory).
inline constexpr const char* DEVNET_FOLDER = "qcnode-devnet";

// The host key file that -createhost writes in the node's database folder
// when it makes the host (the host's node key sealed under the -hostkeypass
// password, else under a secret made in HostKeySecretFile beside it; both
// mode 0600), for the operator's signing tool.
inline constexpr const char* HostKeyFile = "hostAccount.keystore";
inline constexpr const char* HostKeySecretFile = "hostAccount.secret";

// A developer network's genesis node boots from itself: without -bootaddr
// its boot address is 127.0.0.1 at the UDP port its peer network will take,
// the first one free from 30803 up (a second developer network on the same
// machine then boots from its own genesis node, not from the first one).
// Started again in its folder, it takes the port it held before
// (`preferred`, kept in DEVNET_PEER_PORT_FILE) while that is free: its
// joiners boot from that address, and a lower port freed meanwhile would
// leave it unreachable to them.
inline constexpr int DEVNET_FIRST_PEER_PORT = 30803;
inline constexpr int DEVNET_PEER_PORT_RANGE = 1000;
inline constexpr const char* DEVNET_PEER_PORT_FILE = "peerport";
std::string DevnetBootAddress(int preferred = 0);
// The port a developer network's folder keeps in DEVNET_PEER_PORT_FILE (0:
// none, or not a port of the search's range), and the writing of it.
int ReadDevnetPeerPort(const std::string& folder);
Error WriteDevnetPeerPort(const std::string& folder, int port);
// How long a start waits for the machine's peer-port lock, which another
// node program holds while it searches for its peer port and binds it,
// before it searches without it (runner.cpp says more).
inline constexpr std::chrono::seconds PEER_PORT_LOCK_WAIT{30};
// The boot address `picked` by DevnetBootAddress, looked at again once the
// peer-port lock is held, before the node is made: the same while its port
// is free, else (another program took the port since the pick) the first
// free one again.
std::string RecheckSelfBootAddress(const std::string& picked);

// The runner's words for why a run gave up.
inline constexpr const char* ERR_ALREADY_RUNNING = "a node is already running in this process";
inline constexpr const char* ERR_STOPPED_BEFORE_START = "stop requested before the node started";

inline constexpr const char* ERR_STOPPED_WAITING_FOR_SPACE =
    "stop requested while the start waited for space on a full disk";

// A start whose stores a full disk keeps from opening (LevelDB's open of a
// store writes a table and a manifest) waits: `create` is tried again every
// START_SPACE_RETRY (each try logged, with its number) until it succeeds or
// fails for another reason, which is returned, or `wait` (waits until the
// time point; false when a stop was asked) ends the wait
// (ERR_STOPPED_WAITING_FOR_SPACE). `beforeWait` runs before each wait.
inline constexpr std::chrono::seconds START_SPACE_RETRY{10};
Error CreateWaitingForSpace(const std::function<Error()>& create, const std::function<void()>& beforeWait,
                            const std::function<bool(std::chrono::steady_clock::time_point)>& wait);

// Runs a node on the calling thread; returns when it has ended (no error)
// or start-up gave up (the reason). A start on a disk still full waits for
// space (CreateWaitingForSpace).
Error QCmain(const RunOptions& opt);

// Ends the running node at the loop's next pass, as the runner command
// "kill" does; nothing when no run is active and no start is on its way
// (see PendingStart). Safe from any thread (not from a signal handler: the
// program forwards signals from a thread).
void RequestStop();
// A start call on its way into QCmain, for as long as the object lives: a
// stop requested meanwhile is kept, and the run that follows gives up at
// once (ERR_STOPPED_BEFORE_START) instead of running on unasked. When the
// last pending start ends without a run active, a kept stop is dropped.
class PendingStart {
 public:
  PendingStart();
  ~PendingStart();
  PendingStart(const PendingStart&) = delete;
  PendingStart& operator=(const PendingStart&) = delete;
};
// True from the start of a run until its shutdown has finished.
bool Running();
// Waits until no run is active or `timeout` passes; true when none is.
bool WaitNotRunning(std::chrono::milliseconds timeout);

// The extension procs of the current run (a copy of the list).
std::vector<node::ExtMainProcPtr> ExtProcs();
// The game chain: the first extension proc when it is one.
GameChainPtr GameChain();

// The current run's node and RPC state (none before they exist and after the
// run); for the parts the runner drives, on the runner's thread only.
node::Node* CurrentNode();
std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> CurrentRpcInfo();

// Makers of the parts that live in other packages; a program or library
// that links them installs them before the first start.
void SetGameChainFactory(std::function<GameChainPtr()> make);
// The VM-engine importer, made for a run with `vmeimport` on.
void SetVmeImporterFactory(std::function<node::ExtMainProcPtr()> make);
// What the account importer of a run with `subnodes` > 0 is made from: the
// run's node (made, not yet on line), its boot address, build time and
// network id, the flag's count, the forced split test of the run, and the
// node manager the run's own link uses (its children register there too).
struct ImporterSettings {
  node::Node* node = nullptr;
  std::string bootNodeAddr;
  std::string buildTime;
  int64_t networkId = 0;
  int64_t subNodeMax = 0;
  bool testSplitShard = false;
  int64_t testSplitShardMax = 0;
  // The manager's address as the start gave it (empty: the `addrman` flag).
  std::string managerAddress;
  // A developer network without a manager: the run is admitted by no one,
  // and neither are its children.
  bool withoutManager = false;
};
// The runner calls the maker once per run with `subnodes` > 0, after the
// node and the game chain; the proc it returns is initialised and appended
// to the extension procs (none: the run goes on without one).
void SetAccountImporterFactory(std::function<node::ExtMainProcPtr(const ImporterSettings&)> make);
struct MediaServerHooks {
  std::function<Error(const std::string& bootaddr, node::Node* node, int rpcPort)> run;
  std::function<void()> stop;
};
void SetMediaServerHooks(MediaServerHooks hooks);

// The messages the runner prints on standard output.
inline constexpr const char* MSG_VERSION =
    "\nThis application does not match the version currently in service.\nPlease, remove old data, download the "
    "new version from the Quarn Chain website, run it.\n";
inline constexpr const char* MSG_TEST_TIME =
    "\nIt may not be the test time now. Please check the test time on the Quarn Chain website.\n";

// What the main loop does in one pass at a time `now`: which of its timed
// steps are due. The runner keeps one between passes.
struct LoopClock {
  using time_point = std::chrono::steady_clock::time_point;
  time_point lastReport{}, lastGate{}, lastTps{}, lastRpc{};
  std::chrono::steady_clock::duration reportEvery = std::chrono::seconds(10);
  // The node's step (`gate`).
  std::chrono::steady_clock::duration gateEvery = std::chrono::seconds(1);
  struct Due {
    bool report = false, gate = false, tps = false, rpc = false;
  };
  // With `callQueued` (a call waits for the node thread) the RPC step is due
  // whatever its period.
  Due Step(time_point now, bool callQueued = false);
};

// The main loop's wait between its passes: until the ticker's next pass, a
// stop, or a call queued for the node thread, which the loop then serves at
// once instead of at its next RPC pass. `mu` also guards the run's stop
// state; `cv` wakes the waiter.
class LoopWake {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  std::mutex mu;
  std::condition_variable cv;
  // Any thread: a call waits for the node thread. Never blocks for long.
  void CallQueued();
  // Waits until `until`, until `stop()` holds (called under `mu`) or until a
  // call was queued since the last wait; true when a queued call was marked
  // (the mark is then cleared), whatever ended the wait.
  bool Wait(time_point until, const std::function<bool()>& stop);

 private:
  bool queued_ = false;  // under mu
};

// The peer network's common settings of a run from the flags (boot node,
// AWS mode), the database folder, the network id and the build time (its
// number is the minor id), with the peer tables' current closest-set sizes
// and replacement count, which applying the settings writes back. The
// port search starts at 30803, or, for a node that boots from itself (its
// boot address is `selfBoot`, the developer network's pick), at the port of
// that address.
network::peerxnet::pxconfig::CommonConfig PeerNetworkSettings(int64_t networkId, const std::string& buildtime,
                                                              const std::string& selfBoot = "");

// The forced split test after a node step: one more shard at a time up to
// `maxShards`; the split to three shards waits for a new epoch after two
// were first seen (`totalShard2Epoch`, 0 until then, kept by the caller),
// and every later split waits until the previous one completed.
void TestSplitShardStep(node::Node* n, int64_t maxShards, int64_t& totalShard2Epoch);

// The words of a runner command and what the loop does with it.
enum class RunnerCommand { None, Kill, Renode, Resync };
RunnerCommand RunnerCommandOf(const std::vector<std::string>& words);

}  // namespace qc::run::qcnode_tn::qcnode::runner
