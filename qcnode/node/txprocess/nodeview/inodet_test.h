// A scripted node for the tests of the transaction proposal context: the
// ledger, facade and world are real objects the test hands in; every other
// answer is a field the test sets. Proposals, key binds and log lines are
// recorded. Requests answer at once, expire at once, or wait in `later`
// until the test runs them (Flush).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/world/worldglobalinfo.h"
#include "node/txprocess/nodeview/inodet.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::txprocess::nodeview::tptest {

// Scripts the node side of INodeT so that a test controls both what a request answers and when.
// Answer picks the moment for the requests that support it: inside the call, as an expiry, or
// queued in a list that Flush runs. Queued requests look up their data when they run, so a test
// can change the fields between the request and its answer. Sync-complete callbacks wait
// separately for CompleteSync. Proposals and formatted log lines are kept for the test to check
// afterwards.
enum class Answer { Now, Expire, Later };

// Queued answers capture this node by pointer, so it must outlive each Flush that runs them.
class FakeNodeT final : public INodeT {
 public:
  // ---- answers ----
  std::shared_ptr<ledger::Ledger> ledger;
  // Not owned, like world, global and holdChain; the test keeps them alive.
  network::NetFacade* net = nullptr;
  ledger::world::WorldInfo* world = nullptr;
  ledger::world::WorldGlobalInfo* global = nullptr;
  ledger::HoldTxChain* holdChain = nullptr;
  // Also given as the creator of a VM engine in RequestContractAccountInfo.
  types::Address host{};
  types::VKeyPair hostKey{};
  types::ShardNum shard = 0;
  types::RoundNum round = 40;
  types::TimeStamp stamp = 0;  // the time stamp of every network time
  // Runs before round and stamp are read, so a change it makes shows in that same reading: if it
  // moves round from 40 to 41, the caller gets 41.
  std::function<void()> onStamp;  // called before each reading of the round clock
  bool hostKeyNormal = true;
  bool inSync = false;
  Error blocked;
  // Two independent sets: an address put only in heldWithKeyBind reads as (false, true), so a test
  // that wants a held account with a key bind fills both, as SetKeyBindInfo does.
  std::set<types::Address> held, heldWithKeyBind;
  // Key information by address (absent: none comes back).
  std::map<types::Address, ledger::directory::AccountDirKeyInfo> keyInfos;
  Answer keyInfoAnswer = Answer::Now;
  // Working shards by address (absent: not found).
  std::map<types::Address, types::ShardNum> workingShards;
  Answer workingShardAnswer = Answer::Now;
  // The VM engine's system type (absent: the request expires).
  std::optional<std::string> vmSysType;
  // Only Later makes a difference here; an expiry is scripted by leaving vmSysType unset.
  Answer vmInfoAnswer = Answer::Now;
  // When false, the request is recorded and onReturn is not called.
  bool recvInfoProofArrives = true;
  // Also the result of ReproposeRevokeTx, which does not go through onPropose.
  Error proposeErr;
  // When set, the directory service answers look-ups of account entries
  // with their proofs; unset, they expire.
  std::function<Error(const types::Address&, types::RoundNum, FnOnAccountDirectory, FnOnAccountDirectoryExpire)>
      directoryService;
  // When set, a proposal is handed on (as the node hands it to its conflict
  // resolver) and its result returned in place of proposeErr.
  std::function<Error(const types::Address& owner, const types::TxPtr& tx, const types::HSMT::JumpLinkProof* jlp,
                      const ledger::TxProofInfo* refProof, types::RoundNum refRound)>
      onPropose;
  std::map<std::pair<types::Address, types::TxHeight>, ledger::recvinfo::TxTimeoutProof> timeoutProofs;

  // ---- records ----
  struct Proposal {
    types::Address owner{};
    types::TxPtr tx;
    // Only the presence of a proof is kept, not the proof itself.
    bool jumpLinkProof = false;
    bool refProof = false;
    types::RoundNum refRound = 0;
    bool timeoutProof = false;
  };
  std::vector<Proposal> proposals;
  std::vector<std::pair<types::Address, types::KeyBindInfo>> keyBinds;
  // Gets an entry for each drop, even when no proof was stored under that key.
  std::vector<std::pair<types::Address, types::TxHeight>> droppedTimeoutProofs;
  std::vector<std::string> logs;
  std::vector<std::string> requests;  // names of the requests made, in order
  // Shared by the request kinds that can wait, so Flush answers them in the order they were made.
  std::vector<std::function<void()>> later;

  void Flush() {
    // Moved out first, since an answer may make a new request that is queued here. That one waits
    // for the next Flush, so a chain of two Later requests takes two calls.
    auto l = std::move(later);
    later.clear();
    for (auto& f : l) f();
  }
  void CompleteSync() {
    // Detached before running, so a callback can register again for the next completion without
    // disturbing this loop.
    auto cbs = std::move(syncCbs_);
    syncCbs_.clear();
    for (auto& [id, cb] : cbs) cb();
  }
  size_t SyncCallbackCount() const { return syncCbs_.size(); }
  bool Logged(std::string_view part) const {
    // Plain substring search over the formatted lines, so part must be text as printed, with the
    // arguments filled in.
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  // Adds no key bind: the account then reads as (true, false), unless it was already in
  // heldWithKeyBind. Adding it twice changes nothing.
  Error AddGuest(const types::Address& a) override { return held.insert(a), Error{}; }
  void AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) override {
    // A repeated non-empty id keeps the first callback; empty ids always add an entry.
    if (!id.empty())
      for (const auto& [have, c] : syncCbs_)
        if (have == id) return;
    syncCbs_.emplace_back(id, std::move(cb));
  }
  std::pair<types::RoundNum, types::TimeStamp> CalculateTimeStampFromNetworkTime(types::NetworkTime) override {
    if (onStamp) onStamp();
    return {round, stamp};
  }
  void DelTxTimeoutProof(const types::Address& a, types::TxHeight h) override {
    droppedTimeoutProofs.emplace_back(a, h);
    timeoutProofs.erase({a, h});
  }
  types::RoundNum GetCurRound() override { return round; }
  // Belongs to the ledger, so the pointer is good only as long as that ledger lives; null without
  // one.
  ledger::directory::DirectoryInfo* GetDirectory() override { return ledger ? &ledger->GetDirectory() : nullptr; }
  types::IEventProc* GetEventProc() override { return nullptr; }
  std::vector<types::Address> GetHoldAccountList() override {
    // Reverse order: the context must not rely on the list's order.
    return std::vector<types::Address>(held.rbegin(), held.rend());
  }
  ledger::HoldTxChain* GetHoldTxChain() override { return holdChain; }
  types::Address GetHost() override { return host; }
  types::VPublicKey GetHostValidatePublicKey() override { return hostKey.pk; }
  const types::VSecretKey* GetHostValidateSecretKey() override { return &hostKey.sk; }
  std::shared_ptr<ledger::Ledger> GetLocalLedger() override { return ledger; }
  types::ShardNum GetLocalShard() override { return shard; }
  network::NetFacade* GetNetFacade() override { return net; }
  types::ShardNum GetNetworkShard() override { return shard; }
  types::RoundNum GetRound() override { return round; }
  // Returns a copy, which stays usable after DelTxTimeoutProof erases the stored proof.
  std::optional<ledger::recvinfo::TxTimeoutProof> GetTxTimeoutProof(const types::Address& a, types::TxHeight h) override {
    auto it = timeoutProofs.find({a, h});
    if (it == timeoutProofs.end()) return std::nullopt;
    return it->second;
  }
  Error RequestContractAccountInfo(const types::Address& vmId, FnOnContractAccountInfo onResult,
                                   std::function<void()> onExpire) override {
    requests.push_back("RequestContractAccountInfo");
    // Captures copies of the arguments, because the caller's references may be gone by the time a
    // queued answer runs.
    auto run = [this, vmId, onResult, onExpire] {
      if (vmSysType) {
        // A local copy: the creator pointer is valid only during the callback, which must copy
        // what it keeps.
        const types::Address creator = host;
        onResult(&vmId, *vmSysType, &creator);
      } else if (onExpire) {
        onExpire();
      }
    };
    if (vmInfoAnswer == Answer::Later) return later.push_back(run), Error{};
    run();
    return {};
  }
  ledger::world::WorldGlobalInfo* GetWorldGlobalInfo() override { return global; }
  ledger::world::WorldInfo* GetWorldInfo() override { return world; }
  std::pair<bool, bool> IsHoldingAccount(const types::Address& a) override {
    return {held.count(a) > 0, heldWithKeyBind.count(a) > 0};
  }
  bool IsHostValidateKeyNormal() override { return hostKeyNormal; }
  bool IsInSync() override { return inSync; }
  Error IsNodeBlockedSendTx() override { return blocked; }
  std::pair<int, Error> Print(uint64_t, unsigned, std::string_view format, util::clog::Args args) override {
    // Flag and level are ignored, so lines of each level are recorded.
    logs.push_back(util::strfmt::Format(format, args));
    return {0, {}};
  }
  std::pair<int, Error> PrintTx(uint64_t, unsigned, const types::Address&, const types::TxData&,
                                std::string_view format, util::clog::Args args) override {
    logs.push_back(util::strfmt::Format(format, args));
    return {0, {}};
  }
  Error ProposeTx(const types::Address& owner, const types::TxPtr& tx, const types::HSMT::JumpLinkProof* jlp,
                  const ledger::TxProofInfo* refProof, types::RoundNum refRound) override {
    // Recorded before the hand-over, so a proposal that is then refused still counts, and
    // proposals made from within onPropose come after it.
    proposals.push_back({owner, tx, jlp != nullptr, refProof != nullptr, refRound, false});
    return onPropose ? onPropose(owner, tx, jlp, refProof, refRound) : proposeErr;
  }
  Error ReproposeRevokeTx(const types::Address& owner, const types::TxPtr& tx, const types::HSMT::JumpLinkProof* jlp,
                          const ledger::recvinfo::TxTimeoutProof&) override {
    // Marked by its last flag; the reference fields stay false and 0 because this call carries no
    // reference proof.
    proposals.push_back({owner, tx, jlp != nullptr, false, 0, true});
    return proposeErr;
  }
  Error RequestAccountDirectory(const types::Address& a, types::RoundNum r, FnOnAccountDirectory onReturn,
                                FnOnAccountDirectoryExpire onExpire) override {
    requests.push_back("RequestAccountDirectory");
    // The service decides itself when to answer; keyInfoAnswer and workingShardAnswer have no
    // effect here.
    if (directoryService) return directoryService(a, r, std::move(onReturn), std::move(onExpire));
    if (onExpire) onExpire(WaitEvent{});
    return {};
  }
  Error RequestAccountKeyInfo(const types::Address& a, types::RoundNum, bool, FnOnTxKeyInfo onReturn,
                              FnOnTxKeyInfoExpire onExpire) override {
    requests.push_back("RequestAccountKeyInfo");
    auto run = [this, a, onReturn] {
      auto it = keyInfos.find(a);
      // An unknown address is still an answer, with null key information, and not an expiry.
      return onReturn(it == keyInfos.end() ? nullptr : &it->second, true, WaitEvent{});
    };
    if (keyInfoAnswer == Answer::Expire) {
      if (onExpire) onExpire(WaitEvent{});
      return {};
    }
    // The request itself reports no error here, and the result of the late callback is dropped;
    // with Now the caller gets that result.
    if (keyInfoAnswer == Answer::Later) return later.push_back([run] { (void)run(); }), Error{};
    return run();  // answered at once: the answer's result
  }
  Error RequestAccountWorkingShard(const types::Address& a, types::RoundNum r, bool, network::protocol::FnOnWorkingShard onReturn,
                                   network::protocol::FnOnWorkingShardExpire onExpire) override {
    requests.push_back("RequestAccountWorkingShard");
    auto run = [this, a, r, onReturn] {
      auto it = workingShards.find(a);
      if (it == workingShards.end()) return onReturn(nullptr, false, WaitEvent{});
      // Reports the round that was asked for, not the node's own. The pair is local, so its
      // pointer must not be kept after the callback.
      network::protocol::ShardRoundPair p{it->second, r};
      return onReturn(&p, true, WaitEvent{});
    };
    if (workingShardAnswer == Answer::Expire) {
      if (onExpire) onExpire(WaitEvent{});
      return {};
    }
    if (workingShardAnswer == Answer::Later) return later.push_back([run] { (void)run(); }), Error{};
    return run();
  }
  Error RequestContractRecvInfoProof(const types::Address&, const types::RefTxInfo&, types::RoundNum,
                                     std::function<Error()> onReturn) override {
    requests.push_back("RequestContractRecvInfoProof");
    if (recvInfoProofArrives && onReturn) return onReturn();
    return {};
  }
  void SetKeyBindInfo(const types::Address& a, const types::KeyBindInfo& kb) override {
    keyBinds.emplace_back(a, kb);
    // A key bind implies holding, so the account joins both sets and IsHoldingAccount then gives
    // (true, true).
    held.insert(a);
    heldWithKeyBind.insert(a);
  }
  // Starting a sync changes nothing: inSync stays as the test set it, and completion comes only
  // from CompleteSync.
  void StartSync(network::protocol::SyncElements) override {}

 private:
  std::vector<std::pair<std::string, std::function<void()>>> syncCbs_;
};

}  // namespace qc::node::txprocess::nodeview::tptest
