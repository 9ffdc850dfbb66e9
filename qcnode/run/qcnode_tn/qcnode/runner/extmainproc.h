// The view of the game chain that the exported C interface reads: an
// extension proc of the runner (node/extmainproc.h) with a status snapshot
// and the calls the C interface makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/extmainproc.h"
#include "util/cerrors/error.h"

namespace qc::run::qcnode_tn::qcnode::runner {

// What the status exports read: one snapshot, replaced whole by the node
// thread (readers hold their copy; nothing is torn).
struct GameChainStatus {
  std::string HostAddressBase32;  // empty until the node has a host
  std::string NodeID;             // 64 hexadecimal digits
  int8_t NodeState = 0;
  int64_t NetworkTime = 0;  // nanoseconds
  bool HostAccountOpen = false;
};

// The game chain as the C interface sees it. Every operation may be called
// from any host thread while the node thread runs the chain's updates.
class IGameChain : public node::ExtMainProc {
 public:
  // The latest status snapshot (never null).
  virtual std::shared_ptr<const GameChainStatus> Status() const = 0;
  virtual int64_t UpdateCount() const = 0;
  // Asks the chain to answer false at its next update; `confirm` runs once
  // when the chain has closed (at once when it already has). Never blocks.
  virtual void TryCloseNode(std::function<void()> confirm) = 0;
  // The charger's remaining seconds of its last answer (0 without one).
  virtual int64_t GetRemainConfirmTime() const = 0;
  // The record stream of the default synthetic account after `*index`
  // (chat: the chat queue), below `limit` bytes; `*index` moves past every
  // record delivered.
  virtual std::string GetSynthData(bool chat, int64_t* index, size_t limit) = 0;
  // Queues bytes for the default synthetic account (chat: the chat queue).
  virtual void PushSend(bool chat, std::vector<uint8_t> data) = 0;
  // Has the node thread open the host account; waits at most `timeout` and
  // is released at the chain's close. The error's text, none on success;
  // "no command bridge" before the chain's first update.
  virtual Result<std::optional<std::string>> OpenAccount(std::chrono::milliseconds timeout) = 0;
  // The last posting error, taken under the chain's lock.
  virtual std::optional<std::string> LastError() = 0;
};
using GameChainPtr = std::shared_ptr<IGameChain>;

}  // namespace qc::run::qcnode_tn::qcnode::runner
