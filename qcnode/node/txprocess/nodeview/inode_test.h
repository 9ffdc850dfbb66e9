// A scripted node for the tests of the transaction propagation: every
// answer is a field the test sets; calls that the resolver makes are
// recorded by name in order. The sync-complete and shard-round-state lists
// keep the node's documented rules (an id registers once; a shard's later
// round state drops the lists of its earlier rounds unrun).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/txprocess/nodeview/inode.h"

namespace qc::node::txprocess::nodeview::tptest {

// Lets a test drive code written against INode without a real node. Getters read public fields at
// call time, so assigning a field between two calls changes what the code under test sees.
// Requests that answer do so inside the call, before it returns, whereas registered callbacks wait
// in private lists until the test fires CompleteSync or ReceiveShardRS. Outgoing messages are
// turned into bytes as they are sent and kept for the test to compare.
class FakeTxNode final : public INode {
 public:
  // ---- answers ----
  std::shared_ptr<ledger::Ledger> ledger;
  // Not owned, like world and hold: the test keeps the objects alive while the node is in use.
  network::NetFacade* net = nullptr;
  ledger::world::WorldInfo* world = nullptr;
  ledger::HoldTxChain* hold = nullptr;
  std::optional<types::Address> host;
  types::VSecretKey hostKey{};
  types::ShardNum shard = 0;
  // Also the round of each time stamp reading, and the base of the creation timeout round (round +
  // 1).
  types::RoundNum round = 1;
  bool hostKeyNormal = true;
  bool inSync = false;
  bool ready = true;
  bool committee = false;
  bool vmmMember = false;
  // Read only while heldAccounts is empty: (held, has a key bind).
  std::pair<bool, bool> holding{false, false};
  // When not empty, the accounts held (with a key bind) in place of holding.
  std::set<types::Address> heldAccounts;
  // One shared bit is enough: with 6 (binary 110), elements 2 and 4 are blocked and element 1 is
  // not.
  uint32_t blockedSync = 0;  // sync element bits that count as pending
  // Directory answers: a key look-up answers keyInfo when set (else it
  // expires); a working-shard look-up answers workingShard (none when unset).
  std::optional<ledger::directory::AccountDirKeyInfo> keyInfo;
  std::optional<network::protocol::ShardRoundPair> workingShard;
  // Answers by address, ahead of the two above.
  std::map<types::Address, ledger::directory::AccountDirKeyInfo> keyInfos;
  std::map<types::Address, network::protocol::ShardRoundPair> workingShards;
  // Counts ActivateTransferTx alone; ActivateVmeResultTx shows up only in calls.
  int activations = 0;
  // When set, an activation is handed on (as the node hands it to its
  // proposal context).
  std::function<Error(const types::Address& receiver, const types::Address& sender, const types::TxPtr& lead,
                      const ledger::TxProofInfo* proof)>
      onActivate;

  // ---- records ----
  std::vector<std::string> calls;
  // A null payload is recorded as an empty byte vector.
  std::vector<std::pair<MsgType, std::vector<uint8_t>>> committeeSent, worldSent;
  std::vector<std::pair<types::Address, types::TxPtr>> changedEvents, unconfirmedContractTxs;

  // Runs the sync-complete list once, in order.
  void CompleteSync() {
    // The list is moved out before it runs, because a callback may register again: growing the
    // vector being looped over would invalidate the loop. Such a new entry, even under the same
    // id, waits for the next CompleteSync.
    auto cbs = std::move(syncCbs_);
    syncCbs_.clear();
    for (auto& [id, cb] : cbs) cb();
  }
  // Delivers a shard's round state of a round.
  void ReceiveShardRS(types::ShardNum s, types::RoundNum r) {
    auto& perRound = shardCbs_[s];
    // The round map is ordered, so the loop can stop at the first round not below r. With lists
    // waiting for rounds 5, 7 and 9, receiving round 7 drops 5 unrun, runs 7 and leaves 9 waiting.
    for (auto it = perRound.begin(); it != perRound.end() && it->first < r;) it = perRound.erase(it);
    auto it = perRound.find(r);
    if (it == perRound.end()) return;
    auto cbs = std::move(it->second);
    // Erased before the callbacks run, so one that registers for this same shard and round starts
    // a fresh list, which needs another delivery of that round.
    perRound.erase(it);
    for (auto& [id, cb] : cbs) cb();
  }

  Error ActivateTransferTx(const types::Address& receiver, const types::Address& sender, const types::TxPtr& lead,
                           const ledger::TxProofInfo* proof) override {
    calls.push_back("ActivateTransferTx");
    ++activations;
    // The call is recorded and counted before the hand-over, so onActivate already sees itself
    // included. Without it the activation succeeds with an empty Error.
    return onActivate ? onActivate(receiver, sender, lead, proof) : Error{};
  }
  Error ActivateVmeResultTx(const types::Address&, const types::Address&, const types::VmTxState&,
                            types::RoundNum) override {
    calls.push_back("ActivateVmeResultTx");
    return {};
  }
  void AddRevokeHistory(const types::Address&, types::TxHeight, const types::TxPtr&) override {
    calls.push_back("AddRevokeHistory");
  }
  void AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) override {
    // The first callback of an id wins and later ones are discarded. Empty ids are exempt:
    // registering "a", "a", "", "" leaves three entries.
    if (!id.empty())
      for (const auto& [have, c] : syncCbs_)
        if (have == id) return;
    syncCbs_.emplace_back(id, std::move(cb));
  }
  Error BroadcastToRSCommitteeChannel(MsgType id, const network::IMarshal* payload) override {
    committeeSent.emplace_back(id, bytesOf(payload));
    return {};
  }
  Error BroadcastToWorld(MsgType id, const network::IMarshal* payload) override {
    worldSent.emplace_back(id, bytesOf(payload));
    return {};
  }
  std::pair<types::RoundNum, types::TimeStamp> CalculateTimeStampFromNetworkTime(types::NetworkTime t) override {
    // Only the position within the round comes from t; the round number is the field, whatever t
    // is. For t = 121'000'000'000 the remainder is 1'000'000'000, which divided by 2'000'000 gives
    // stamp 500.
    const int64_t inRound = t % 120'000'000'000;
    return {round, static_cast<types::TimeStamp>(std::min<int64_t>(inRound / 2'000'000, 60000))};
  }
  types::RoundNum GetCreationTimeoutRound(const types::Address&) override { return round + 1; }
  types::IEventProc* GetEventProc() override { return nullptr; }
  ledger::HoldTxChain* GetHoldTxChain() override { return hold; }
  std::optional<types::Address> GetHost() override { return host; }
  // Hands out the member's address, so a key the test assigns later is seen through a pointer
  // taken earlier.
  const types::VSecretKey* GetHostValidateSecretKey() override { return &hostKey; }
  std::shared_ptr<ledger::Ledger> GetLocalLedger() override { return ledger; }
  types::ShardNum GetLocalShard() override { return shard; }
  network::NetFacade* GetNetFacade() override { return net; }
  types::RoundNum GetRound() override { return round; }
  ledger::world::WorldGlobalInfo* GetWorldGlobalInfo() override { return nullptr; }
  ledger::world::WorldInfo* GetWorldInfo() override { return world; }
  bool HasConfirmingIncentiveInfo() override { return false; }
  bool IsBlockedSyncReply(network::protocol::SyncElements se) override { return (se.v & blockedSync) != 0; }
  bool IsCommittee(const types::Address&, types::RoundNum) override { return committee; }
  std::pair<bool, bool> IsHoldingAccount(const types::Address& a) override {
    // One entry in heldAccounts switches holding off altogether: an account outside the set is
    // then (false, false). An account held without a key bind can be scripted only through
    // holding.
    if (heldAccounts.empty()) return holding;
    const bool held = heldAccounts.count(a) > 0;
    return {held, held};
  }
  bool IsHostValidateKeyNormal() override { return hostKeyNormal; }
  bool IsInSync() override { return inSync; }
  bool IsNodeStateReady() override { return ready; }
  bool IsVmmChannelMember() override { return vmmMember; }
  std::pair<int, Error> Print(uint64_t, unsigned, std::string_view, util::clog::Args) override { return {0, {}}; }
  std::pair<int, Error> PrintTx(uint64_t, unsigned, const types::Address&, const types::TxData&, std::string_view,
                                util::clog::Args) override {
    return {0, {}};
  }
  void RegisterAccountChangedEventPush(const types::Address& a, const types::TxPtr& tx) override {
    changedEvents.emplace_back(a, tx);
  }
  void RegisterOnReceiveShardRSCallback(types::ShardNum s, types::RoundNum r, const std::string& id,
                                        std::function<void()> cb) override {
    // Ids are compared within one shard and round, so the same id may wait for rounds 5 and 6 at
    // once. Past deliveries are not remembered: a callback for a round already received waits
    // until that round is delivered again, or is dropped by a later one.
    auto& list = shardCbs_[s][r];
    if (!id.empty())
      for (const auto& [have, c] : list)
        if (have == id) return;
    list.emplace_back(id, std::move(cb));
  }
  void RegisterUnconfirmedContractTx(const types::Address& a, const types::TxPtr& tx) override {
    // Keeps types 41 to 44, both ends included; a null transaction or another type is ignored
    // without a record.
    if (tx && tx->Type >= 41 && tx->Type <= 44) unconfirmedContractTxs.emplace_back(a, tx);
  }
  Error RequestAccountKeyInfo(const types::Address& a, types::RoundNum, bool, FnOnTxKeyInfo onReturn,
                              FnOnTxKeyInfoExpire onExpire) override {
    calls.push_back("RequestAccountKeyInfo");
    // The callback gets a pointer into the map, not a copy, and its result becomes the result of
    // the request.
    if (auto it = keyInfos.find(a); it != keyInfos.end() && onReturn) return onReturn(&it->second, true, WaitEvent{});
    if (keyInfo && onReturn) return onReturn(&*keyInfo, true, WaitEvent{});
    // Reached when neither source has an answer, and also when the caller passed no onReturn.
    if (onExpire) onExpire(WaitEvent{});
    return {};
  }
  Error RequestAccountWorkingShard(const types::Address& a, types::RoundNum, bool, network::protocol::FnOnWorkingShard onReturn,
                                   network::protocol::FnOnWorkingShardExpire) override {
    calls.push_back("RequestAccountWorkingShard");
    if (auto it = workingShards.find(a); it != workingShards.end() && onReturn)
      return onReturn(&it->second, false, WaitEvent{});
    // This look-up does not expire: with no shard set, the caller gets a null pointer, meaning not
    // found.
    if (onReturn) return onReturn(workingShard ? &*workingShard : nullptr, false, WaitEvent{});
    return {};
  }
  Error RequestTxDataWithProof(const types::Address&, types::TxHeight, int, bool, FnOnTxWithProof,
                               FnOnTxRequestError) override {
    // Recorded only: neither callback runs, so the caller stays waiting for the proof.
    calls.push_back("RequestTxDataWithProof");
    return {};
  }

 private:
  static std::vector<uint8_t> bytesOf(const network::IMarshal* p) {
    types::Buffer b;
    // The marshalling result is dropped; the record holds what the buffer contains afterwards.
    if (p) (void)p->Marshal(b);
    return b.Take();
  }
  // A vector rather than a map: it keeps the order of registration and allows several entries with
  // an empty id.
  std::vector<std::pair<std::string, std::function<void()>>> syncCbs_;
  // Shard, then round, then callbacks in order of registration.
  std::map<types::ShardNum, std::map<types::RoundNum, std::vector<std::pair<std::string, std::function<void()>>>>>
      shardCbs_;
};

}  // namespace qc::node::txprocess::nodeview::tptest
