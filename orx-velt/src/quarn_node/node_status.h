// The node's status as the desktop program sees it: the status thread that
// polls the node and tells the UI about changes (event "quarn-node-status"),
// the two node commands (`quarn_node_status`, `quarn_node_logs`) and the
// close at exit.
//
// NodeStatusState is shared by the status thread, the commands and the exit
// handling; it is thread-safe. QuarnNode bundles what the node's threads
// share; it is copied into each thread, which keeps its parts alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "lib/shell.h"
#include "lib/task_pool.h"
#include "quarn_node/node_library.h"

namespace velt::quarn_node {

inline constexpr const char* kStatusEvent = "quarn-node-status";
inline constexpr std::chrono::milliseconds kCloseRepeat{1000};
inline constexpr size_t kLogTail = 40;
// The start of the last error of a node that stopped on its own.
inline constexpr const char* kStoppedPrefix = "The node stopped: ";

struct NodeIdentity {
  std::string node_id, host_id;
  bool host_id_active = false;
};

// What the node was started with, for the texts that name it: the boot
// node, the build time and network id, and where each of the two came from
// ("ORMIX_QUARN_BUILD_TIME", "the version record", "the default: ... is not set").
struct NodeStartSettings {
  std::string boot_node, build_time, network_id, build_time_from, network_id_from;
};

class NodeStatusState {
 public:
  // The node state number; replaced by every poll.
  std::atomic<int32_t> state{0};
  // The node's RPC port; 0 until the start stores it.
  std::atomic<uint16_t> rpc_port{0};

  // Stores a poll's identity; true when it differs from the cached one or
  // none was cached yet.
  bool store_identity(const NodeIdentity& id);
  // The cached identity (empty texts and false before the first poll).
  NodeIdentity identity() const;

  // The node thread's life: marked before it is started, unless `closed`
  // (asked under the same lock as wait_node_thread) says the node's close has
  // been issued, and marked again when SynthStartNode has returned.
  bool node_thread_starting(const std::function<bool()>& closed);
  void node_thread_ended();
  // Waits up to `d` for a started node thread to end; true when none runs.
  bool wait_node_thread(std::chrono::milliseconds d);

  // When the status thread last asked the node and when the node's RPC last
  // answered it (milliseconds since 1970; 0: never).
  std::atomic<int64_t> polled_at_ms{0};
  std::atomic<int64_t> rpc_answered_at_ms{0};
  // Since when the node syncs (state 1) while its RPC tells of no peer
  // (milliseconds since 1970; 0: it has a peer, does not sync, or never said).
  std::atomic<int64_t> peerless_since_ms{0};

  void set_start_settings(NodeStartSettings s);
  NodeStartSettings start_settings() const;

  // Keeps the node's log lines that anyone read (SynthGetLogs hands each line
  // out once): the last kLogTail of them.
  void keep_log(const std::string& text);
  // Why the node stopped, as its log says: the last kept line that tells of
  // an error or a refusal, else the last line; "" without any.
  std::string stop_reason() const;

  // Sleeps up to `d`; returns early once wake() was called.
  void sleep(std::chrono::milliseconds d);
  void wake();

 private:
  mutable std::mutex id_mu_;
  std::optional<NodeIdentity> identity_;
  NodeStartSettings settings_;  // guarded by id_mu_
  mutable std::mutex log_mu_;
  std::vector<std::string> log_tail_;
  std::mutex life_mu_;
  std::condition_variable life_cv_;
  bool node_running_ = false;
  bool woken_ = false;
};

// What the node's set-up, threads, commands and exit handling share.
struct QuarnNode {
  std::shared_ptr<lib::Shell> shell;
  std::shared_ptr<lib::TaskPool> pool;
  std::shared_ptr<NodeBridge> bridge;
  std::shared_ptr<NodeStatusState> status;
  // Called on the status thread the first time the node reports an id and
  // whenever the reported id changes (the media server's start).
  std::function<void(const std::string& node_id, uint16_t rpc_port)> on_node_id;
  std::chrono::milliseconds poll_interval{10000};
  // The node library's file name that the set-up looks up (tests point it
  // at a stand-in of their own name).
  std::string library_file = kNodeLibraryName;
  // How long the exit waits for the node to finish after the close.
  std::chrono::milliseconds exit_wait{120000};
  // A node that stops on its own is started again: after restart_delay, then
  // twice as long each time up to restart_max (back to restart_delay after a
  // run that lasted restart_max).
  std::chrono::milliseconds restart_delay{5000};
  std::chrono::milliseconds restart_max{60000};
  // How long the status thread waits for the node's RPC to answer.
  long rpc_probe_timeout_s = 2;
  // How long the node syncs without a peer before its status and the log
  // say what it waits for.
  std::chrono::milliseconds peer_wait_told{30000};
};

// "INSYNC" for 1, "STABLE" for 2 and 3, else "NOT READY".
const char* status_text(int32_t state);

// The event payload: state, status, nodeId, hostId, hostIdActive.
std::string quarn_node_status_snapshot(const NodeStatusState& status);

// The reply of `quarn_node_status`: the library's state and the snapshot's
// keys, "rpcPort", "lastError", the freshness of the status: "polledAt"
// (the status thread's last poll) and "rpcAnsweredAt" (the node's RPC last
// answered), milliseconds since 1970 or null, and "waitingFor" (what a node
// that syncs without a peer waits for, see waiting_for_peers; else null).
std::string quarn_node_status(const QuarnNode& node);

// The peer count the node's RPC on loopback `port` gives (its concise
// status: intra-shard and inter-shard peers); none when it does not answer
// in time or answers something else.
std::optional<int64_t> rpc_peer_count(uint16_t port, long timeout_s);

// What the node waits for once it has synced without a peer for at least
// `told_after` at `now_ms`: peers, how long none answered, and what it runs
// with (boot node, build time and network id, each with where it came
// from; peers of another build time or network drop its packets without a
// word, so the node cannot tell a refusal from silence). "" otherwise.
std::string waiting_for_peers(const NodeStatusState& status, int64_t now_ms, std::chrono::milliseconds told_after);

// The reply of `quarn_node_logs`: the node's new log lines, or the error
// "<library file> not loaded" ("libqcnode.so not loaded").
Res<std::string> quarn_node_logs(const QuarnNode& node);

// The node's new log lines under the call lock, kept for stop_reason() too
// ("" without a library); for the node thread, whose node is not running.
std::string read_node_logs(const QuarnNode& node);

// The text of GetNodeID or GetHostAccount ("" when the node has none).
std::string read_node_string(QuarnNodeLibrary::TextFn fn);

// The status thread's body: polls until the node is closed.
void node_status_poller(QuarnNode node, uint16_t rpc_port);

// Closes a started node once and waits (up to node.exit_wait) for the node
// thread to finish; further calls do nothing. The node library keeps no
// close that comes before the node's run has begun, so while the node thread
// lives the close is issued again every kCloseRepeat.
void shutdown_quarn_node(const QuarnNode& node);

// Names the calling thread (cut to the platform's length limit).
void name_this_thread(const char* name);

// Binds `quarn_node_status` and `quarn_node_logs` on the dispatcher.
void bind_node_commands(lib::Dispatcher& d, const QuarnNode& node);

}  // namespace velt::quarn_node
