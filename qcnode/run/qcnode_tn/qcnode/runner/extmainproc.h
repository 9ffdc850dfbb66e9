// The extension procs the runner drives beside the node, and the view of
// the game chain that the exported C interface reads.
//
// An extension proc is made and initialised on the runner's thread after the
// node is created, receives the host account once it exists, is updated once
// per main-loop pass under the main mutex (false asks the runner to end the
// node) and is closed at shutdown. Header only: an extension package
// implements it without linking the runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test/test_common/testcommon.h"
#include "util/cerrors/error.h"

namespace qc::node {
class Node;
}

namespace qc::run::qcnode_tn::qcnode::runner {

class ExtMainProc {
 public:
  virtual ~ExtMainProc() = default;
  virtual void Close() = 0;
  virtual Error Init(node::Node* node, bool genesis, std::mutex* mainMutex) = 0;
  virtual void SetAccountKeystore(const test::test_common::AccountInfo& info) = 0;
  virtual void SetBalanceCharger(const std::string& url) = 0;
  virtual bool Update() = 0;
};
using ExtMainProcPtr = std::shared_ptr<ExtMainProc>;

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
class IGameChain : public ExtMainProc {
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
