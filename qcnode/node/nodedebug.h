// The debug interface of the node and its package-wide debug values.
//
// The processing contexts report here what only the inspectors count (a
// completed move to another shard) and call the embedding program's hooks
// right before a round state or a world round state is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ledger/debug/ledger_debugregistry.h"
#include "node/localproc/localproc.h"
#include "node/state/nodecallbacks.h"
#include "node/worldproc/worldnode.h"
#include "types/core/flexkey.h"

namespace qc::node::txprocess::context {
class ProcessTxContext;
}

namespace qc::node {

class impNode;

class IDebugNode {
 public:
  virtual ~IDebugNode() = default;
  virtual void DebugIncEvictCount() = 0;
  virtual void DebugOnBeforePushRS(const ledger::roundstate::RoundState& rs) = 0;
  virtual void DebugOnBeforePushWRS(const ledger::world::WorldRoundState& wrs) = 0;
  virtual void DebugSetNormalKeyCallback(state::DebugKeysCallback cb) = 0;
  virtual void SetDebugBeforePushRSCallback(std::function<void(const ledger::roundstate::RoundState&)> cb) = 0;
  virtual void SetDebugBeforePushWRSCallback(std::function<void(const ledger::world::WorldRoundState&)> cb) = 0;
  virtual void SetDebugCallbackListenAlways(bool v) = 0;
};

// The internal node's debug part: the counters the inspectors read, the
// debug interface the contexts call, and the links of the test and debug
// operations to the node's contexts.
class impNodeDebug final : public IDebugNode, public worldproc::IWorldDebug, public localproc::ILocalDebug {
 public:
  explicit impNodeDebug(impNode& n) : n_(n) {}

  // ---- IDebugNode (also the world's and the local context's debug) ----
  void DebugIncEvictCount() override { ++debugEvictCount; }
  void DebugOnBeforePushRS(const ledger::roundstate::RoundState& rs) override;
  void DebugOnBeforePushWRS(const ledger::world::WorldRoundState& wrs) override;
  void DebugSetNormalKeyCallback(state::DebugKeysCallback cb) override;
  void SetDebugBeforePushRSCallback(std::function<void(const ledger::roundstate::RoundState&)> cb) override;
  void SetDebugBeforePushWRSCallback(std::function<void(const ledger::world::WorldRoundState&)> cb) override;
  void SetDebugCallbackListenAlways(bool v) override;

  // The node's completed moves to another shard.
  int64_t debugEvictCount = 0;

  // Contexts bound in place of the node's own transaction proposal context
  // and local (shard) context (a node that is not started has none); when
  // unset, the test operations and inspectors use the node's own once made.
  txprocess::context::ProcessTxContext* txContext = nullptr;
  localproc::LocalContext* localContext = nullptr;
  // The node's count of completed syncs (its sync statistics); none: 0.
  std::function<int64_t()> completedSyncCount;

  // ---- the ledger debug registry (only while it is on) ----
  // Records the host and node id, or the node's current ledger with the
  // poster through which other nodes' checks reach this node's thread.
  void RegisterDebugHost(const types::Address& host);
  void RegisterDebugLedger(const std::shared_ptr<ledger::Ledger>& l);
  // Runs the calls posted since the last tick, in their order, on the
  // node's thread (ProcessNode calls it first).
  void RunDebugCalls();

 private:
  // Calls handed over by other threads; the poster holds it weakly, so a
  // post after the node is gone is refused.
  struct DebugCallQueue {
    std::mutex mtx;
    std::vector<std::function<void()>> calls;
  };
  impNode& n_;
  std::shared_ptr<DebugCallQueue> debugCalls_ = std::make_shared<DebugCallQueue>();
};

// The name of the function two frames above the caller of this function,
// as "%s:%d %s" (file name after its last "/", line, function); "???" and 0
// when the frame's file and line cannot be found, an empty function name
// when no function is found.
std::string DebugCallerNameOf(int skipFrames);

}  // namespace qc::node
