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

#include "lib/dispatcher.h"
#include "lib/shell.h"
#include "lib/task_pool.h"
#include "quarn_node/node_library.h"

namespace velt::quarn_node {

inline constexpr const char* kStatusEvent = "quarn-node-status";
inline constexpr std::chrono::milliseconds kCloseRepeat{1000};

struct NodeIdentity {
  std::string node_id, host_id;
  bool host_id_active = false;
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

  // Sleeps up to `d`; returns early once wake() was called.
  void sleep(std::chrono::milliseconds d);
  void wake();

 private:
  mutable std::mutex id_mu_;
  std::optional<NodeIdentity> identity_;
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
};

// "INSYNC" for 1, "STABLE" for 2 and 3, else "NOT READY".
const char* status_text(int32_t state);

// The event payload: state, status, nodeId, hostId, hostIdActive.
std::string quarn_node_status_snapshot(const NodeStatusState& status);

// The reply of `quarn_node_status`.
std::string quarn_node_status(const QuarnNode& node);

// The reply of `quarn_node_logs`: the node's new log lines, or the error
// "<library file> not loaded" ("libqcnode.so not loaded").
Res<std::string> quarn_node_logs(const QuarnNode& node);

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
