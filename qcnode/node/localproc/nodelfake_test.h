// A scripted node for the local context (INodeL): the round-state part is
// the consensus fake's in-memory chain (rstest::FakeRSNodeOf); every other
// operation records its call and answers from a public field a test sets.
// Ledgers made through MakeLedger live in sub-folders of `dbFolder` (a
// temporary folder the test owns) over LevelDB.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/consensus/rsfakes_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::localproc::lctest {

// A fresh folder under the system's temporary folder (util/testsupport's),
// removed at the end.
struct TempFolder {
 private:
  ::qc::util::testsupport::TempFolder folder_{"qc_localproc"};

 public:
  // folder_ is declared above path, so it is built first and its name can be read here; swapping
  // the two members would read a folder that does not exist yet. An empty name marks the test as
  // failed, but construction still goes on, because EXPECT does not leave the constructor.
  TempFolder() : path(folder_.str()) { EXPECT_FALSE(path.empty()) << "no temporary folder"; }
  // One holder per folder: a copy would name the same folder, and the first of the two to end
  // would remove it under the other.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string path;
};

// One recorded log line of the node.
struct PrintedLine {
  uint64_t category = 0;
  unsigned level = 0;
  // Holds the text after formatting, so a test can search for the values in a line as well as its
  // fixed words.
  std::string text;
};

// A test sets the answer fields, drives the context, then reads what was recorded. Round, shard,
// network facade and committee weights come from Base. Overrides that only read state mostly leave
// no entry in `calls`; those that change something or start work do.
class FakeNodeL final : public consensus::rstest::FakeRSNodeOf<INodeL> {
 public:
  using Base = consensus::rstest::FakeRSNodeOf<INodeL>;
  using Base::OnConfirmRoundState;
  using Base::ProceedConsensusLock;
  using Base::ResendProposedTx;
  using Base::RollbackConsensusLock;

  // Only the committee and the member number are needed here. The world, the held-account chain
  // and the local ledger start out null, so a test must set those its case depends on before the
  // context asks for them.
  FakeNodeL(const consensus::rstest::Committee& c, int member) : Base(c, member) {}

  // ---- scripted answers ----
  std::string dbFolder;  // MakeLedger's base folder
  // A plain pointer that the fake never deletes. MakeLedger hands it to each ledger's Init
  // together with `hold`, so both must be set before the first ledger is made.
  ledger::world::WorldInfo* world = nullptr;
  // Null means there is no held-account chain: AddGuest and RemoveGuest then change holdList
  // alone.
  ledger::HoldTxChain* hold = nullptr;
  LedgerPtr local;
  bool nodeStateReady = true;
  bool verbose = true;
  std::vector<Address> holdList;
  // Counts only for addresses that are also in holdList; an entry for any other address still
  // answers {false, false} in IsHoldingAccount.
  std::map<Address, bool> keyBound;  // held accounts with a key bind
  commonproc::CommonCache* commonCache = nullptr;
  types::IEventProc* eventProc = types::DummyEventProc;
  ILocalDebug* debug = nullptr;
  std::shared_ptr<network::protocol::JoinChannelContext> joinChannel;
  committee::ICommitteeChannelNet* channelNet = nullptr;
  committee::ICommitteeProofMakeEnv* channelProofs = nullptr;
  // Returned by both AddGuest and RemoveGuest before they change anything, though the call is
  // still recorded.
  Error guestError;
  Error moveShardError;
  std::vector<types::TxPtr> txDataAnswer;  // RequestTxDataWithProof
  Error txDataError;
  std::vector<ledger::roundstate::SubProposer> subProposers;
  // The node's own ledger operations, when a test gives them (the folders
  // as the node keeps them); otherwise the stand-ins below.
  std::function<Result<LedgerPtr>(const std::string& folder, bool reset)> makeLedgerOp;
  std::function<LedgerPtr(const LedgerPtr& next)> swapLedgerOp;
  std::function<Error(const LedgerPtr& l)> deleteLedgerOp;

  // ---- what the context did ----
  std::vector<std::string> calls;  // operation names, in call order
  std::vector<RoundNum> pruneRounds;  // the rounds of ProcessLedgerPruning, in call order
  std::vector<PrintedLine> printed;
  std::map<Address, std::vector<ledger::recvinfo::TxTimeoutProof>> timeoutProofs;
  // Keeps the last info set for each address. It is separate from keyBound, so SetKeyBindInfo does
  // not change what IsHoldingAccount answers.
  std::map<Address, types::KeyBindInfo> keyBinds;
  // A vector rather than a map, so that callbacks run in the order they were queued and several
  // with an empty id can stand side by side.
  std::vector<std::pair<std::string, std::function<void()>>> syncCompleteCallbacks;
  std::vector<std::pair<std::string, std::function<void()>>> splitDoneCallbacks;
  std::vector<LedgerPtr> madeLedgers;

  // Compares whole names and adds 1 for each match: after AddGuest, MakeLedger, AddGuest the count
  // for "AddGuest" is 2. Operations that record nothing, such as GetLocalLedger, give 0.
  size_t CallCount(std::string_view name) const {
    size_t n = 0;
    for (const std::string& c : calls) n += c == name;
    return n;
  }
  // The printed lines that contain the text.
  size_t PrintedCount(std::string_view text) const {
    // A line counts once however often the text occurs in it, and an empty text matches every
    // line.
    size_t n = 0;
    for (const PrintedLine& l : printed) n += l.text.find(text) != std::string::npos;
    return n;
  }
  // Runs the callbacks queued for the end of sync, once.
  void CompleteSync() {
    // The queue is emptied before the first callback runs. A callback may queue another one, even
    // under its own id: it lands in the emptied list and waits for the next CompleteSync, where
    // appending to the list being walked could invalidate the loop.
    auto cbs = std::move(syncCompleteCallbacks);
    syncCompleteCallbacks.clear();
    for (auto& [id, cb] : cbs) cb();
  }
  void CompleteSplit() {
    auto cbs = std::move(splitDoneCallbacks);
    splitDoneCallbacks.clear();
    for (auto& [id, cb] : cbs) cb();
  }

  // ---- IRSNode operations the context sees differently ----
  void AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) override {
    // Recorded even when queueOnce drops the callback: adding id "a" twice gives a count of 2 but
    // one queued callback.
    calls.emplace_back("AddSyncCompleteCallback");
    queueOnce(syncCompleteCallbacks, id, std::move(cb));
  }
  std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format,
                              util::clog::Args args) override {
    // Every line is kept whatever `verbose` says, since that flag is only an answer for callers
    // that ask first.
    printed.push_back({flag, level, util::strfmt::Format(format, args)});
    return {0, {}};
  }

  // ---- INodeL ----
  void AbortPresync(std::function<void()> cb) override {
    calls.emplace_back("AbortPresync");
    // Runs before AbortPresync returns, so the caller must already be in a state that allows its
    // callback.
    if (cb) cb();
  }
  // With a held-account chain the guest is added to it too, its
  // transactions copied from the local ledger, as the node does.
  Error AddGuest(const Address& addr) override {
    calls.emplace_back("AddGuest");
    if (guestError) return guestError;
    holdList.push_back(addr);
    // An account the chain already has is neither added nor copied again. Without a local ledger
    // it is added, but no transactions are copied.
    if (hold && !hold->HasAccount(addr).first) {
      if (Error err = hold->AddAccount(addr, round)) return err;
      if (local) return hold->CopyAccountTxListFromLedger(addr, local.get());
    }
    return {};
  }
  void AddSplitShardDoneCallback(const std::string& id, std::function<void()> cb) override {
    calls.emplace_back("AddSplitShardDoneCallback");
    queueOnce(splitDoneCallbacks, id, std::move(cb));
  }
  void AddTxTimeoutProofs(const Address& addr, const std::vector<ledger::recvinfo::TxTimeoutProof>& proofs) override {
    calls.emplace_back("AddTxTimeoutProofs");
    // Proofs from repeated calls are appended in call order, and duplicates stay.
    auto& v = timeoutProofs[addr];
    v.insert(v.end(), proofs.begin(), proofs.end());
  }
  Error BroadcastToWorld(MsgType id, const network::IMarshal* msg) override {
    calls.emplace_back("BroadcastToWorld");
    // Without a network facade the broadcast counts as a success, so a test can check the recorded
    // call alone.
    return net ? net->BroadcastToWorldIM(id, msg) : Error{};
  }
  void ClearConflictInfo() override { calls.emplace_back("ClearConflictInfo"); }
  void ClearNonPushedTx() override { calls.emplace_back("ClearNonPushedTx"); }
  void ClearOpenRequestedAccountsBecauseOfChangeShard() override {
    calls.emplace_back("ClearOpenRequestedAccountsBecauseOfChangeShard");
  }
  void ClearSortitionFailRound() override { calls.emplace_back("ClearSortitionFailRound"); }
  void ClearTxMsgHash() override { calls.emplace_back("ClearTxMsgHash"); }
  Error DeleteLedger(const LedgerPtr& l) override {
    calls.emplace_back("DeleteLedger");
    if (deleteLedgerOp) return deleteLedgerOp(l);
    // The ledger in use is refused, because the steps below close its storage and delete its
    // folder.
    if (!l || l == local) return Error::Text("cannot delete local ledger!");
    const std::string folder = l->GetDBFolder();
    // Storage is closed before the folder is removed, since an open LevelDB database still holds
    // files there.
    l->CloseStorage();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::erase(madeLedgers, l);
    if (ec) return Error::Text(ec.message());
    return {};
  }
  commonproc::CommonCache* GetCommonCache() override { return commonCache; }
  types::IEventProc* GetEventProc() override { return eventProc; }
  std::vector<Address> GetHoldAccountList() override { return holdList; }
  ledger::HoldTxChain* GetHoldTxChain() override { return hold; }
  ILocalDebug* GetIDebug() override { return debug; }
  std::shared_ptr<network::protocol::JoinChannelContext> GetJoinChannelContext() override {
    calls.emplace_back("GetJoinChannelContext");
    return joinChannel;
  }
  LedgerPtr GetLocalLedger() override { return local; }
  network::NetFacade* GetNetFacade() override { return net; }
  // One age unit is one round here, so unit 5 is round 5; MakeRetireChecker relies on the same
  // mapping.
  RoundNum GetRoundFromATU(types::AgeTimeUnitNum atu) override { return static_cast<RoundNum>(atu); }
  std::vector<ledger::recvinfo::TxTimeoutProof> GetTxTimeoutProofs(const Address& addr) override {
    auto it = timeoutProofs.find(addr);
    return it == timeoutProofs.end() ? std::vector<ledger::recvinfo::TxTimeoutProof>{} : it->second;
  }
  ledger::world::WorldInfo* GetWorldInfo() override { return world; }
  // True when at least one of the asked bits is blocked: with blockedSync 6, asking for 3 gives
  // true (bit 2 is shared) and asking for 8 gives false.
  bool HasSyncElements(network::protocol::SyncElements se) override { return (blockedSync & se.v) != 0; }
  bool IsCommittee(const Address& addr, RoundNum) override {
    auto it = committee.weights.find(addr);
    // A listed member with weight 0 does not count, and the round plays no part in the answer.
    return it != committee.weights.end() && it->second > 0;
  }
  std::pair<bool, bool> IsHoldingAccount(const Address& addr) override {
    const bool held = std::find(holdList.begin(), holdList.end(), addr) != holdList.end();
    auto it = keyBound.find(addr);
    return {held, held && it != keyBound.end() && it->second};
  }
  bool IsNodeStateReady() override { return nodeStateReady; }
  bool IsShardCommittee(const Address& addr, RoundNum round, ShardNum s) override {
    return s == shard && IsCommittee(addr, round);
  }
  bool IsVerbose() override { return verbose; }
  Result<LedgerPtr> MakeLedger(const std::string& folder, bool reset) override {
    calls.emplace_back("MakeLedger");
    if (makeLedgerOp) return makeLedgerOp(folder, reset);
    if (dbFolder.empty()) return Error::Text("no database folder");
    ledger::store::EnableStorage(true);  // as the node does once it has a store factory
    auto l = std::make_shared<ledger::Ledger>();
    l->Tag = std::make_shared<const int64_t>(member);
    // The two names are joined as they stand: "/t/db" with "/next" gives "/t/db/next", so the
    // folder argument must bring its own separator. A failure returns before the ledger enters
    // madeLedgers.
    if (Error err = l->SetStorage(util::storage::leveldbstorage::Factory(), dbFolder + folder, reset)) return err;
    l->Init(world, hold);
    l->SetShard(shard);
    l->SetStorageWritable(true);
    madeLedgers.push_back(l);
    return l;
  }
  types::RetireChecker MakeRetireChecker() override {
    // The lambda keeps a pointer to this fake, so the checker must not be used after the fake is
    // gone.
    return types::MakeRetireChecker(round, [this](types::AgeTimeUnitNum atu) { return GetRoundFromATU(atu); });
  }
  Error NotifyCompleteMoveShard(const Address&, ShardNum, RoundNum) override {
    calls.emplace_back("NotifyCompleteMoveShard");
    return moveShardError;
  }
  void NotifyTxsCanceledToShard(const std::map<Address, std::vector<types::TxPtr>>&) override {
    calls.emplace_back("NotifyTxsCanceledToShard");
  }
  void OnConfirmRoundState(RoundNum r, const ledger::roundstate::ValidatedEventList* events, bool) override {
    calls.emplace_back("OnConfirmRoundState");
    Base::OnConfirmRoundState(r, events);
  }
  void OnTxCanceled(const Address&, const types::TxPtr&) override { calls.emplace_back("OnTxCanceled"); }
  void PrintReceiveInfoDetail(const std::string&, RoundNum) override { calls.emplace_back("PrintReceiveInfoDetail"); }
  // This form only records. The using declarations at the top keep Base's overloads of the same
  // name callable, which this override would otherwise hide.
  void ProceedConsensusLock(const LedgerPtr&, RoundNum) override { calls.emplace_back("ProceedConsensusLock"); }
  void ProcessLedgerPruning(const LedgerPtr&, RoundNum round) override {
    calls.emplace_back("ProcessLedgerPruning");
    pruneRounds.push_back(round);
  }
  // Removes the account from the held-account chain too, when there is one.
  Error RemoveGuest(const Address& addr) override {
    calls.emplace_back("RemoveGuest");
    if (guestError) return guestError;
    std::erase(holdList, addr);
    if (hold && hold->HasAccount(addr).first) return hold->RemoveAccount(addr);
    return {};
  }
  void RequestTxDataWithProof(const Address&, types::TxHeight, int, bool, FnOnTxWithProof onTx,
                              FnOnTxRequestDone onDone) override {
    calls.emplace_back("RequestTxDataWithProof");
    // Everything happens before the call returns. A preset txDataError delivers no transaction.
    // Otherwise the first error from onTx stops the loop: if the second of three fails, the third
    // is not delivered and onDone gets that error. The proof argument is null.
    Error err = txDataError;
    for (const types::TxPtr& tx : txDataAnswer) {
      if (err) break;
      if (onTx) err = onTx(tx, nullptr);
    }
    if (onDone) onDone(err);
  }
  void ResendProposedTx(const LedgerPtr&, RoundNum) override { calls.emplace_back("ResendProposedTx"); }
  void RollbackConsensusLock(const LedgerPtr&, RoundNum) override { calls.emplace_back("RollbackConsensusLock"); }
  void SetKeyBindInfo(const Address& addr, const types::KeyBindInfo& info) override {
    calls.emplace_back("SetKeyBindInfo");
    keyBinds[addr] = info;
  }
  void StartPresyncShard(const LedgerPtr&) override { calls.emplace_back("StartPresyncShard"); }
  void StartSyncLocalShard() override {
    calls.emplace_back("StartSyncLocalShard");
    startedSyncs.push_back(0x7FF);
  }
  LedgerPtr SwapLedgerWith(const LedgerPtr& l) override {
    calls.emplace_back("SwapLedgerWith");
    if (swapLedgerOp) return swapLedgerOp(l);
    // The old ledger goes to the caller still open, or as null when none was set; closing or
    // deleting it is the caller's task.
    LedgerPtr old = std::move(local);
    local = l;
    std::erase(madeLedgers, l);
    return old;
  }
  std::vector<ledger::roundstate::SubProposer> VerifyRSSubProposerQualification(const RoundState&,
                                                                                const RoundState&) override {
    return subProposers;
  }
  committee::ICommitteeChannelNet* GetCommitteeChannelNet() override { return channelNet; }
  committee::ICommitteeProofMakeEnv* GetCommitteeProofMakeEnv() override { return channelProofs; }

 private:
  // A non-empty id already queued is ignored; an empty id always adds.
  static void queueOnce(std::vector<std::pair<std::string, std::function<void()>>>& q, const std::string& id,
                        std::function<void()> cb) {
    // The first callback under an id wins: adding "a", "a", "" and "" leaves three entries.
    if (!id.empty())
      for (const auto& [k, _] : q)
        if (k == id) return;
    q.emplace_back(id, std::move(cb));
  }
};

}  // namespace qc::node::localproc::lctest
