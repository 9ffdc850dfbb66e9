// The world round-state chain exchange (ids 353 and 354) over the world
// view: the answering node's checks and answer, and the requester's
// processing of an answer.
//
// A requester checks an answer whole before it writes any of it: the last
// listed state must be the one asked for (its hash for 353, its link hash
// for 354), every listed state must link to the one before it (by PrevLink,
// or across a gap by the answer's proof), and the first must link to the
// state the chain starts from. An answer that fails is refused and changes
// nothing. The chain is thus anchored at the requested target; a state of a
// held round with another hash is a conflict with the local chain, which is
// raised to the node as a critical error only when the conflicting state is
// signed by its world committee (the check may answer later); the answer
// itself is refused unless the error was raised at once.
//
// On the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ledger/world/worldinfo.h"
#include "network/protocol/syncelements.h"
#include "node/worldproc/worldsyncmsg.h"

namespace qc::node::worldproc {

// The most states a lacking-chain answer lists, newest first from its top;
// a longer range is filled by further requests for what stays lacking.
inline constexpr size_t MaxLackingWRSAnswerStates = 1024;

// What the chain exchange needs of the world consensus and of the node.
struct wrsChainHooks {
  // The world consensus's reaction to restore flags.
  std::function<void(uint32_t flags)> processShouldSync;
  // The world consensus's confirmation of a written state.
  std::function<void(const ledger::world::WorldRoundStatePtr& wrs, bool checkEvictedInfo)> onConfirm;
  // Checks the votes of a state that conflicts with a held one, at once or
  // later; calls raise (once) only when they are valid votes of its world
  // committee above the threshold. Absent: never.
  std::function<void(const ledger::world::WorldRoundStatePtr& wrs, std::function<void()> raise)> whenSignedByCommittee;
  // The node's critical-error receiver.
  std::function<void(const std::string& text)> onCriticalError;
  std::function<void(network::protocol::SyncElements e, const Error& err)> onCriticalSyncError;
  // A log line of the world sync (category ledger sync) at a level.
  std::function<void(unsigned level, const std::string& line)> log;
  int64_t tag = 0;
};

// The line of the first check a chain request fails (the answering side
// declines with it), or none when it can be answered.
std::optional<std::string> checkWRSChainRequest(ledger::world::WorldInfo& wi, const msgRequestWRSChainSync& req,
                                                bool lacking);

// The answer to a request that passed its checks, or the line that makes
// the answering node decline.
Result<msgReplyWRSChainSync> makeWRSChainAnswer(ledger::world::WorldInfo& wi, const msgRequestWRSChainSync& req,
                                                bool lacking, int64_t tag);

// The requester's processing of a 353 answer; latest: the world view's
// latest state when the request was made. Returns the number of written
// states.
Result<uint32_t> processWRSChainAnswer(ledger::world::WorldInfo& wi, const ledger::world::WorldRoundStatePtr& latest,
                                       const msgRequestWRSChainSync& req, msgReplyWRSChainSync& ans,
                                       const wrsChainHooks& h);

// The requester's processing of a 354 answer; from: the state in force at
// the request's fromRound when it was made (none with fromRound 0).
Result<uint32_t> processLackingWRSChainAnswer(ledger::world::WorldInfo& wi,
                                              const ledger::world::WorldRoundStatePtr& from,
                                              const msgRequestWRSChainSync& req, msgReplyWRSChainSync& ans,
                                              const wrsChainHooks& h);

}  // namespace qc::node::worldproc
