// A scripted node for the world processing (INodeW): every operation
// records its call (name and, where it matters, its arguments) and answers
// from a public field a test sets. Callbacks the world processing hands over
// (sync-complete, per-shard-and-round, propose-unlock) are queued and run
// when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/world/worldinfo.h"
#include "network/netfacade.h"
#include "node/commonproc/committee.h"
#include "node/worldproc/worldnode.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::worldproc::wtest {

struct WorldPrintedLine {
  uint64_t category = 0;
  unsigned level = 0;
  std::string text;
};

// An event receiver that keeps the critical errors (their texts in a row
// and how many came) and the confirmed world rounds; everything else does
// nothing.
class RecordingEventProc final : public types::IEventProc {
 public:
  std::string critical;
  int criticalCount = 0;
  std::vector<RoundNum> confirmedWRS;
  void OnActivateIncentive(const Address&, const types::TxPtr&) override {}
  void OnActivateTx(const Address&, const types::TxPtr&, const Address&, const types::TxPtr&) override {}
  void OnAddTx(const Address&, const types::TxPtr&) override {}
  void OnCancelTxList(const Address&, const std::vector<types::TxPtr>&) override {}
  void OnConfirmTx(const Address&, const types::TxPtr&) override {}
  void OnConfirmWRS(RoundNum r) override { confirmedWRS.push_back(r); }
  void OnCriticalError(std::string_view d) override {
    critical += d;
    ++criticalCount;
  }
  void OnHolderAccountOpen(const Address&, types::TxHeight) override {}
  void OnHolderKeyChange(const Address&, const types::FlexPublicKey&, types::TxHeight) override {}
  void OnHolderValidationKeyChange(const Address&, const types::VPublicKey&) override {}
  void OnNotifySubscriber(const Address&, const types::SubscribeEvents&) override {}
  void OnPruneTx(const Address&, types::TxHeight) override {}
  void OnPushRS(ShardNum, RoundNum, bool) override {}
  void OnReceiveTx(const Address&, const Address&, const types::TxPtr&) override {}
  void OnReceiveVtx(const Address&, const types::VmTxState&) override {}
  void OnRejectTx(const Address&, const types::TxPtr&) override {}
  void OnRewindTx(const Address&, types::TxHeight) override {}
  void OnTimeoutTx(const Address&, const types::TxPtr&) override {}
  void OnUnreceiveTx(const Address&, const Address&, const types::TxPtr&) override {}
};

// A validation-key request the fake holds until the test answers it.
struct PendingKeyRequest {
  Address addr{};
  RoundNum round = 0;
  FnOnValidateKey onReturn;
  FnOnValidateKeyExpire onExpire;
};

class FakeNodeW : public INodeW {
 public:
  using CallbackQueue = std::vector<std::pair<std::string, std::function<void()>>>;

  // ---- scripted answers ----
  network::NetFacade* net = nullptr;
  ledger::world::WorldInfo* world = nullptr;
  commonproc::CommonCache* commonCache = nullptr;
  types::IEventProc* eventProc = types::DummyEventProc;
  IWorldDebug* debug = nullptr;
  std::shared_ptr<network::protocol::JoinChannelContext> joinChannel;
  LedgerPtr local;
  std::optional<Address> host;
  types::VPublicKey hostPublicKey{};
  const types::VSecretKey* hostSecretKey = nullptr;
  ShardNum shard = 0;
  NetworkTime roundStartTime = 0;
  bool inSync = false;
  bool inLastApply = false;
  bool nodeStateReady = true;
  SyncElements blockedSync{};  // IsBlockedSyncReply answers true for these bits
  std::map<std::pair<Address, RoundNum>, bool> committee;  // IsCommittee
  std::pair<bool, Error> integrityViolated{false, {}};
  Error onChangeRoundResult;
  Error onRoundConsensusStartResult;
  Error writeRoundStateResult;
  bool newVoterSignsResult = true;
  std::vector<Address> holdAccounts;
  // Validation keys by account; a request for one not listed gets null.
  std::map<Address, types::VPublicKey> keys;
  // When set, key requests wait in pendingKeys until the test answers.
  bool holdKeyRequests = false;
  // When set, key requests expire at once instead of answering.
  bool expireKeyRequests = false;

  // ---- what the world processing did ----
  std::vector<std::string> calls;  // operation names, in call order
  std::vector<WorldPrintedLine> printed;
  std::vector<SyncElements> syncs;  // StartSync arguments
  std::vector<RoundNum> changedRounds;
  std::vector<RoundNum> consensusStarts;
  std::vector<std::pair<ShardNum, RoundNum>> confirmedShardRS;
  std::vector<RoundNum> confirmedWRS;
  std::vector<std::pair<RoundNum, std::shared_ptr<const WRSCore>>> proposeLocks;
  std::vector<std::pair<RoundNum, WRSCore>> newLocalInfos;
  std::vector<bool> proposeLockResets;
  std::vector<PendingKeyRequest> pendingKeys;
  std::vector<std::string> keyAnswerErrors;  // what the answers' callbacks returned
  CallbackQueue syncCompleteCallbacks;
  CallbackQueue proposeUnlockCallbacks;
  std::map<std::pair<ShardNum, RoundNum>, CallbackQueue> shardRSCallbacks;

  size_t CallCount(std::string_view name) const {
    size_t n = 0;
    for (const std::string& c : calls) n += c == name;
    return n;
  }
  size_t PrintedCount(std::string_view text) const {
    size_t n = 0;
    for (const WorldPrintedLine& l : printed) n += l.text.find(text) != std::string::npos;
    return n;
  }
  void CompleteSync() {
    CallbackQueue cbs = std::move(syncCompleteCallbacks);
    syncCompleteCallbacks.clear();
    for (auto& [id, cb] : cbs) cb();
  }
  // Answers every held key request (in order) from `keys`.
  void AnswerKeys() {
    std::vector<PendingKeyRequest> reqs = std::move(pendingKeys);
    pendingKeys.clear();
    for (PendingKeyRequest& r : reqs) answerKey(r);
  }

  // ---- INodeW ----
  void AddProposeWUnlockCallback(const std::string& id, std::function<void()> cb) override {
    calls.emplace_back("AddProposeWUnlockCallback");
    queueOnce(proposeUnlockCallbacks, id, std::move(cb));
  }
  void AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) override {
    calls.emplace_back("AddSyncCompleteCallback");
    queueOnce(syncCompleteCallbacks, id, std::move(cb));
  }
  Error BroadcastToWorld(MsgType id, const network::IMarshal* msg) override {
    calls.emplace_back("BroadcastToWorld");
    if (broadcastToWorld) return broadcastToWorld(id, msg);
    return net ? net->BroadcastToWorldIM(id, msg) : Error{};
  }
  void CheckEvictedNodes(const WRSCore&) override { calls.emplace_back("CheckEvictedNodes"); }
  void DoHostChangeShard(ShardNum newShard, RoundNum) override {
    calls.emplace_back("DoHostChangeShard");
    shard = newShard;
  }
  commonproc::CommonCache* GetCommonCache() override { return commonCache; }
  types::IEventProc* GetEventProc() override { return eventProc; }
  std::vector<Address> GetHoldAccountList() override { return holdAccounts; }
  std::optional<Address> GetHost() override { return host; }
  types::VPublicKey GetHostValidatePublicKey() override { return hostPublicKey; }
  const types::VSecretKey* GetHostValidateSecretKey() override { return hostSecretKey; }
  IWorldDebug* GetIDebug() override { return debug; }
  std::shared_ptr<network::protocol::JoinChannelContext> GetJoinChannelContext() override { return joinChannel; }
  LedgerPtr GetLocalLedger() override { return local; }
  ShardNum GetLocalShard() override { return shard; }
  network::NetFacade* GetNetFacade() override { return net; }
  RoundNum GetRound() override { return world ? world->GetRound() : 0; }
  NetworkTime GetRoundStartTime() override { return roundStartTimeFn ? roundStartTimeFn() : roundStartTime; }
  ledger::world::WorldInfo* GetWorldInfo() override { return world; }
  void InitShards(ShardNum count, ShardNum goal, const std::vector<ledger::store::ShardBaseInfo>* infos) override {
    calls.emplace_back("InitShards");
    if (world) (void)world->InitShards(count, goal, infos);
  }
  bool IsBlockedSyncReply(SyncElements se) override { return blockedSync.Has(se); }
  bool IsCommittee(const Address& addr, RoundNum round) override {
    auto it = committee.find({addr, round});
    return it != committee.end() && it->second;
  }
  bool IsInLastApplySyncedData() override { return inLastApply; }
  bool IsInSync() override { return inSync; }
  bool IsNodeStateReady() override { return nodeStateReady; }
  std::pair<bool, Error> IsReliableNodeAndWorldNetworkIntegrityViolated(RoundNum) override {
    return integrityViolated;
  }
  void NotifyNewLocalInfoAfterWRS(RoundNum nextRound, const WRSCore& core) override {
    calls.emplace_back("NotifyNewLocalInfoAfterWRS");
    newLocalInfos.emplace_back(nextRound, core);
  }
  Error OnChangeRound(RoundNum round) override {
    calls.emplace_back("OnChangeRound");
    changedRounds.push_back(round);
    return onChangeRoundResult;
  }
  void OnConfirmShardRS(ShardNum s, const RoundState& rs) override {
    calls.emplace_back("OnConfirmShardRS");
    confirmedShardRS.emplace_back(s, rs.Core.NextRound);
  }
  void OnConfirmWorldRoundState(const WorldRoundState& wrs, bool) override {
    calls.emplace_back("OnConfirmWorldRoundState");
    confirmedWRS.push_back(wrs.Core.NextRound);
  }
  void OnReceiveShardRSCallback(ShardNum s, RoundNum round) override {
    calls.emplace_back("OnReceiveShardRSCallback");
    fireShardRS(s, round);
  }
  Error OnRoundConsensusStart(RoundNum round) override {
    calls.emplace_back("OnRoundConsensusStart");
    consensusStarts.push_back(round);
    if (onRoundConsensusStart) onRoundConsensusStart(round);
    return onRoundConsensusStartResult;
  }
  std::pair<int, Error> Print(uint64_t category, unsigned level, std::string_view format,
                              util::clog::Args args) override {
    printed.push_back({category, level, util::strfmt::Format(format, args)});
    return {0, {}};
  }
  void ProcessPendingContractTasks() override { calls.emplace_back("ProcessPendingContractTasks"); }
  void ProcessUnconfirmedShardRefTxList() override { calls.emplace_back("ProcessUnconfirmedShardRefTxList"); }
  void RegisterOnReceiveShardRSCallback(ShardNum s, RoundNum round, const std::string& id,
                                        std::function<void()> cb) override {
    calls.emplace_back("RegisterOnReceiveShardRSCallback");
    queueOnce(shardRSCallbacks[{s, round}], id, std::move(cb));
  }
  Error RequestAccountValidateKey(const Address& addr, RoundNum round, FnOnValidateKey onReturn,
                                  FnOnValidateKeyExpire onExpire) override {
    calls.emplace_back("RequestAccountValidateKey");
    PendingKeyRequest r{addr, round, std::move(onReturn), std::move(onExpire)};
    if (holdKeyRequests) {
      pendingKeys.push_back(std::move(r));
      return {};
    }
    answerKey(r);
    return {};
  }
  Error RequestUnconfirmedLeadTxProof(const Address&, const std::shared_ptr<types::TxData>&, ShardNum,
                                      RoundNum) override {
    calls.emplace_back("RequestUnconfirmedLeadTxProof");
    return {};
  }
  void ResetProposeWLock(bool isProposer) override {
    calls.emplace_back("ResetProposeWLock");
    proposeLockResets.push_back(isProposer);
    if (world) world->ResetLockedRound();
    CallbackQueue cbs = std::move(proposeUnlockCallbacks);
    proposeUnlockCallbacks.clear();
    if (!isProposer)
      for (auto& [id, cb] : cbs) cb();
  }
  int RestoreRSChain(ledger::Ledger&, const std::vector<RoundStatePtr>& list) override {
    calls.emplace_back("RestoreRSChain");
    return static_cast<int>(list.size());
  }
  void SetProposeWLock(RoundNum round, const std::shared_ptr<const WRSCore>& core) override {
    calls.emplace_back("SetProposeWLock");
    proposeLocks.emplace_back(round, core);
    if (world) world->SetLockedRound(round);
    if (onSetProposeWLock) onSetProposeWLock(round, core);
  }
  void StartSync(SyncElements se) override {
    calls.emplace_back("StartSync");
    syncs.push_back(se);
  }
  void SyncDueToShardCountMismatch() override { calls.emplace_back("SyncDueToShardCountMismatch"); }
  Error VerifyRSNewVoterSigns(RoundNum, const RoundState*, const std::vector<VoteInfo>&,
                              std::function<void(bool)> result) override {
    calls.emplace_back("VerifyRSNewVoterSigns");
    result(newVoterSignsResult);
    return {};
  }
  std::vector<SubProposer> VerifyRSSubProposerQualification(const RoundState*, RoundState&) override {
    calls.emplace_back("VerifyRSSubProposerQualification");
    return {};
  }
  Error WriteRoundState(const RoundState& rs, const std::vector<SubProposer>&,
                        const std::vector<VoteInfo>&) override {
    calls.emplace_back("WriteRoundState");
    writtenRS.push_back(rs.Core.NextRound);
    return writeRoundStateResult;
  }

  // ---- hooks a test may set ----
  std::function<Error(MsgType, const network::IMarshal*)> broadcastToWorld;
  std::function<void(RoundNum, const std::shared_ptr<const WRSCore>&)> onSetProposeWLock;
  std::function<NetworkTime()> roundStartTimeFn;
  std::function<void(RoundNum)> onRoundConsensusStart;
  std::vector<RoundNum> writtenRS;

 private:
  static void queueOnce(CallbackQueue& q, const std::string& id, std::function<void()> cb) {
    if (!id.empty())
      for (const auto& [k, _] : q)
        if (k == id) return;
    q.emplace_back(id, std::move(cb));
  }
  void fireShardRS(ShardNum s, RoundNum round) {
    for (auto it = shardRSCallbacks.begin(); it != shardRSCallbacks.end();) {
      if (it->first.first != s || it->first.second > round) {
        ++it;
        continue;
      }
      CallbackQueue cbs = std::move(it->second);
      const bool fire = it->first.second == round;
      it = shardRSCallbacks.erase(it);
      if (fire)
        for (auto& [id, cb] : cbs) cb();
    }
  }
  void answerKey(PendingKeyRequest& r) {
    if (expireKeyRequests) {
      if (r.onExpire) r.onExpire(WaitEvent{});
      return;
    }
    auto it = keys.find(r.addr);
    if (r.onReturn) {
      Error err = r.onReturn(it == keys.end() ? nullptr : &it->second, WaitEvent{});
      if (err) keyAnswerErrors.push_back(err.text());
    }
  }
};

}  // namespace qc::node::worldproc::wtest
