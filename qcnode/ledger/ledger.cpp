// The ledger record: set-up, life cycle, storage wrappers, shard accessors,
// the event-processor choice, ClearLoadedData and the plumbing through which
// the holders reach the ledger.
#include "ledger/ledger.h"

#include <algorithm>
#include <cstdio>

#include "ledger/directory/splitapply.h"
#include "ledger/store/debuglog.h"
#include "ledger/store/failedwrites.h"
#include "ledger/push/txpush.h"
#include "ledger/world/cmtrounds.h"
#include "ledger/world/incentiveformula.h"
#include "ledger/world/worldshardpivotstate.h"
#include "types/core/switches.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger {

using account::Account;
using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::extmptArg;
using account::IAccountsHoldChain;
using account::IAccountsLedger;
using account::IAccountsRecvInfo;
using account::OnOffState;
using account::PivotState;
using account::PivotStatePtr;
using account::PivotSummaryInfo;
using account::PivotSummaryPtr;
using account::PivotTable;
using account::RetireAccountInfo;
using account::RSVoteHistory;
using directory::directoryArg;
using directory::IDirectoryLedger;
using directory::ISplitApplyLedger;
using recvinfo::RecvInfoHolder;
using recvinfo::RI_RECEIVE;
using recvinfo::RI_TIMEOUT;
using roundstate::EpochState;
using roundstate::EtcTxInfos;
using roundstate::IEpochWorldView;
using roundstate::IncentiveInfo;
using roundstate::IncentiveInfoPtr;
using roundstate::IRoundStateLedger;
using roundstate::proposedRSInfo;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using roundstate::VoteStepsOf;
using types::MerkleProof;
using types::TokenID;
using util::storage::StorageFactory;
using world::CalculateHomeShard;
using world::collectRSVoteHistory;
using world::ConvertPivotState;
using world::EvictAnswer;
using world::EvictedNodeInfo;
using world::EvictedNodeInfoPtr;
using world::EvictWorldRound;
using world::GetParentShardOf;
using world::GetPrevBaseFee;
using world::IEvictLedger;
using world::IPivotLedger;
using world::ISplitLedger;
using world::ISplitPivotState;
using world::IWorldView;
using world::NewShardResult;
using world::PivotStateSplitView;
using world::ShardInfo;
using world::ShardInfoPtr;
using world::SplitWorldShard;
using world::WorldInfo;
using world::WorldInfoShardRSView;
using world::WorldRoundStatePtr;
using world::WRSCorePtr;

namespace cerrors = qc::util::cerrors;

bool CheckValidationWhenRewind = true;

namespace {

// A pivot table in the form the world's shard pivot state is made from.
struct LdgPivotTableSource {
  std::vector<uint32_t> vctable;
  // The pivot table holds this index through a pointer that may be null. A null one becomes an
  // empty map here, so readers of this form see a plain map in both cases.
  std::map<Address, uint32_t> vcindex;
  std::vector<uint32_t> reliableHosts;
  explicit LdgPivotTableSource(const PivotTable& t)
      : vctable(t.vctable), vcindex(t.vcindex ? *t.vcindex : std::map<Address, uint32_t>{}),
        reliableHosts(t.reliableHosts) {}
};

// A pivot state in that form.
struct LdgPivotStateSource {
  RoundNum round = 0;
  // Taken from PrepareAddrs() on the pivot state rather than copied from a field, so the list is
  // built anew for each source object.
  std::vector<Address> addrs;
  ShardNum branchShard = 0;
  LdgPivotTableSource mainTable;
  std::optional<LdgPivotTableSource> branchTable;
  explicit LdgPivotStateSource(const PivotState& p)
      : round(p.round), addrs(p.PrepareAddrs()), branchShard(p.branchShard), mainTable(p.mainTable) {
    // branchTable stays empty unless the pivot state has a branch table of its own, so a reader
    // must test it before use, while mainTable is always filled.
    if (p.branchTable) branchTable.emplace(*p.branchTable);
  }
};

// An epoch pivot state as the split application reads it, kept alive with
// its view.
struct LdgSplitPivot {
  // The argument must not be null, since the view is made over *state at once. Members are
  // initialised in the order they are declared, so state has to stay above view: swapped, the view
  // would be made from a pointer not yet set.
  explicit LdgSplitPivot(PivotStatePtr p) : state(std::move(p)), view(*state) {}
  PivotStatePtr state;
  PivotStateSplitView view;
};

}  // namespace

// The answers the account set, the directory, the round-state chain, the
// epoch bookkeeping and the eviction checks need of their ledger.
class Ledger::coreLink final : public IAccountsLedger,
                               public IAccountsRecvInfo,
                               public IAccountsHoldChain,
                               public IDirectoryLedger,
                               public IRoundStateLedger,
                               public IEpochWorldView,
                               public IEvictLedger,
                               public ILedgerForExpressTx,
                               public ISplitLedger,
                               public ISplitApplyLedger,
                               public IPivotLedger {
 public:
  // Stores the reference and nothing else. The Ledger creates this object in its own initialiser
  // list, while it is still being constructed, so no question may be asked of the ledger here.
  explicit coreLink(Ledger& l) : l(l) {}

  // ---- express transfers ----
  ShardNum GetShard() override { return l.shard; }
  RoundNum GetLatestValidatedRound() override { return l.GetLatestValidatedRound(); }
  std::pair<AccountPtr, bool> getAccount(const Address& addr) override { return l.getAccount(addr); }
  bool CanUpdateAccount(const Address& addr, RoundNum round) override { return l.CanUpdateAccount(addr, round); }
  Result<TxPtr> GetAccountTx(const Address& addr, TxHeight height) override { return l.GetAccountTx(addr, height); }
  // Looks the account up through rawAccount and answers an empty list for an unknown address, so
  // the caller cannot tell "no such account" from "no express transactions down to that round".
  std::vector<TxPtr> getExpressTxsDownToRound(const Address& addr, RoundNum round) override {
    AccountPtr a = l.rawAccount(addr);
    return a ? a->expressTxsDownToRound(round, l.getAccountsStorage()) : std::vector<TxPtr>{};
  }
  types::Currency GetPrevBaseFee(RoundNum round) override;
  RoundNum GetConsensusLockRound() override { return l.roundStates.consensusLock; }
  RoundNum GetWorldRound() override { return WorldRound(); }
  // A ledger that was lent no held-account chain answers false for every address.
  bool IsHeldAccount(const Address& addr) override { return l.holdTxChain && l.holdTxChain->Holds(addr); }

  // ---- shared ----
  int64_t Tag() const override { return l.Tag ? *l.Tag : 0; }
  ShardNum Shard() const override { return l.shard; }
  // A ledger without a world info reports round 0. The other answers below that depend on the
  // world follow the same habit: 0, null, an empty list or an error, but no crash on a null world.
  RoundNum WorldRound() const override { return l.worldInfo ? l.worldInfo->GetRound() : 0; }

  // ---- account set ----
  RoundNum PrunedRound() const override { return l.prunedRound; }
  void SetPrunedRound(RoundNum round) override { l.prunedRound = round; }
  RoundNum ConsensusLock() const override { return l.roundStates.consensusLock; }
  RoundNum LatestValidatedRound() const override { return l.GetLatestValidatedRound(); }
  // Null both when there is no world info and when the world has no genesis address. Otherwise the
  // pointer aims at the world's own value, not at a copy, so it must not be used once that value
  // is changed or gone.
  const Address* GenesisAddr() const override {
    if (!l.worldInfo || !l.worldInfo->GetGenesisAddr()) return nullptr;
    return &*l.worldInfo->GetGenesisAddr();
  }
  // An empty answer means that the world has no validated state for this round, or that there is
  // no world at all. It is different from an answer of round 0, which comes from a state that
  // exists.
  std::optional<RoundNum> ValidatedAddShardRound(RoundNum round) const override {
    if (!l.worldInfo) return std::nullopt;
    WorldRoundStatePtr w = l.worldInfo->GetValidatedWorldRoundState(round);
    if (!w) return std::nullopt;
    return w->Core.AddShardRound;
  }
  int SplitShardCount() const override { return l.worldInfo ? l.worldInfo->splitShardCount : 0; }
  int GoalShardCount() const override { return l.worldInfo ? l.worldInfo->GetGoalShardCount() : 0; }
  // The new-shard answer of the world is cut down to its parent, which is the shard that would be
  // split next. An error in that answer is passed on before the parent is looked at.
  Result<ShardNum> NextSplittingShard() const override {
    if (!l.worldInfo) return Error::Text("no shards");
    NewShardResult r = l.worldInfo->GetNewShard();
    if (r.err) return r.err;
    return r.parent;
  }
  ShardNum CalculateHomeShard(const Address& addr) const override {
    // Within this class the plain name finds the member functions, so the world's free function
    // has to be called by its qualified name; unqualified, the call would not reach it.
    return ledger::world::CalculateHomeShard(addr, l.GetTotalShardCount());
  }
  // An error from the eviction check counts as "not evicted". A caller that must tell a failed
  // check from a negative one has to ask the eviction checks directly.
  bool IsAccountEvicted(const Address& addr, RoundNum round) const override {
    auto [evicted, dest, err] = l.evicted.IsAccountEvicted(addr, round);
    (void)dest;
    return !err && evicted;
  }
  // Three answers are possible: true, false, and nothing known. The first pivot state of the asked
  // round settles it. For pivotRound 200, a state of round 200 whose summary for the address
  // carries Round 100 gives nothing, not false, because that summary was not made for this pivot.
  std::optional<bool> PivotSummaryReliable(const Address& addr, RoundNum pivotRound) const override {
    for (const PivotStatePtr& p : l.epochs.epstate.pivotStates) {
      if (!p || p->GetRound() != pivotRound) continue;
      auto it = p->pivotInfos.find(addr);
      if (it == p->pivotInfos.end() || !it->second || it->second->Round != pivotRound) return std::nullopt;
      return it->second->IsReliableNode;
    }
    return std::nullopt;
  }
  void AddRetireAccountInfo(const RetireAccountInfo& info, RoundNum round, ShardNum homeShard) override {
    l.directory.AddRetireAccountInfo(round, info.Addr, homeShard);
  }
  void ForgetConflictingTxs(const Address& addr) override { l.roundStates.etcTxInfos.conflictingTxs.erase(addr); }
  void RemoveContractEntry(const Account& account) override {
    // The contract-address table is keyed by (VM engine, contract): drop
    // every row of this contract.
    auto [keys, err] = util::storage::GetRawKeys(l.storage.contractAddressStorage);
    // When the keys cannot be listed, no row is removed and the caller is not told, as the
    // function returns nothing.
    if (err) return;
    for (const types::Bytes& k : keys) {
      // A key is two addresses back to back, so a key of another length is passed over. This test
      // must stay ahead of the copies below, which read exactly two addresses' worth of bytes.
      if (k.size() != 2 * sizeof(Address)) continue;
      Address vm{}, contract{};
      std::copy(k.begin(), k.begin() + sizeof(Address), vm.begin());
      std::copy(k.begin() + sizeof(Address), k.end(), contract.begin());
      // The contract is the second half of the key, so the rows of one contract are not neighbours
      // and the whole table is walked. A delete that the store refuses is noted under "cadr" and
      // the walk goes on with the next key.
      if (contract == account.Addr())
        store::NoteFailedWrite("cadr", l.storage.contractAddressStorage.Del(vm, contract));
    }
  }

  // ---- receive lists ----
  void removeAccount(const Address& addr, bool inMemory) override { l.recvInfos.removeAccount(addr, inMemory); }
  void ResetConfirmedRoundIfFromOffRound(const Address& addr, RoundNum round) override {
    l.recvInfos.ResetConfirmedRoundIfFromOffRound(addr, round);
  }
  void clearUnconfirmedLeadOfDisabledAccount(const Address& addr, RoundNum round) override {
    l.recvInfos.clearUnconfirmedLeadOfDisabledAccount(addr, round);
  }
  // One entry of any of the three kinds is enough: a receive entry, a timeout entry or an
  // incentive. The lookups run in that order and stop at the first one that finds something.
  bool HasPendingRecvInfo(const Address& addr) const override {
    auto& r = const_cast<RecvInfoHolder&>(l.recvInfos);
    return r.getTxInfo(RI_RECEIVE, addr).second || r.getTxInfo(RI_TIMEOUT, addr).second ||
           r.getIncentiveInfo(addr).second;
  }
  void deleteAccountMontInfos(const Address& addr) override { l.montInfos.deleteAccountMontInfos(addr, true); }

  // ---- held-account chain ----
  Error SetAccountAFHash(const Address& addr, OnOffState state, RoundNum round) override {
    // Having no held-account chain is not a failure: there is nothing to update, so an empty
    // error, meaning success, is returned.
    if (!l.holdTxChain) return {};
    return l.holdTxChain->SetAccountAFHash(addr, state, round);
  }

  // ---- directory ----
  RoundNum LatestNextRound() const override { return l.roundStates.GetLatestNextRound(); }
  ShardNum CalculateHomeShard(const Address& addr, int64_t count) const override {
    return ledger::world::CalculateHomeShard(addr, static_cast<ShardNum>(count));
  }

  // ---- round-state chain ----
  const Address* HostAddress() const override {
    if (!l.holdTxChain) return nullptr;
    // The host is copied into a member so that a pointer to it can be returned. The pointer stays
    // good as long as this object, but the next call overwrites the address it points to. An
    // all-zero address means no host is set and gives null.
    host = l.holdTxChain->Host();
    return host == Address{} ? nullptr : &host;
  }
  bool IsHoldChainShard() const override { return l.holdTxChain && l.holdTxChain->LocalShard() == l.shard; }
  void OnPushRS(ShardNum s, RoundNum round, bool syncNeeded) override {
    // The processor is chosen anew for each event by getEventProc, so a change of this ledger's
    // shard or of the node's local shard takes effect with the next round state pushed.
    l.getEventProc()->OnPushRS(s, round, syncNeeded);
  }
  void CriticalError(const std::string& text) override {
    // The callback is optional and MakeEmpty takes it away. Without one the text is dropped here,
    // with no log line and no stop.
    if (l.criticalErrorCallback) l.criticalErrorCallback(l, text);
  }
  std::shared_ptr<AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round) override {
    return l.GetAccountsSnapshot(round);
  }
  Digest RecvHashWithPolka(RoundNum confirmedRound, RoundNum confirmingRound) override {
    return l.recvInfos.CalculateHashWithPolka(confirmedRound, confirmingRound);
  }
  // Under the receive-hash test-log switch only (one flag test while off).
  void DebugPrintRecvHashMismatch(const RoundState& rs) override {
    if (types::TF_TEST_RECV_HASH_MISMATCH_LOG) l.DebugPrintRecvHashMismatch(rs);
  }
  Digest ExpressTxRefHash(RoundNum round) override { return l.expressTxRefInfos.GetHash(round); }
  Digest CalculateDirectoryHash(RoundNum round) override { return l.directory.CalculateDirectoryHash(round); }
  Result<Digest> VmPreviewHash(RoundNum round) override {
    // The ledger answers with a pair and the chain expects a Result, so the error is looked at
    // first and the hash is passed on only when there is none. GetAccountValidateKey below does
    // the same.
    auto [hash, err] = l.CalculateVmPreviewHash(round);
    if (err) return err;
    return hash;
  }
  std::optional<Digest> CombinedPivotSummaryHash(RoundNum startRound, RoundNum endRound) override {
    return l.CombinedPivotSummaryHash(startRound, endRound);
  }
  Result<types::VPublicKey> GetAccountValidateKey(const Address& addr, RoundNum round) override {
    auto [key, err] = l.GetAccountValidateKey(addr, round);
    if (err) return err;
    return key;
  }
  Result<bool> IsAccountStored(const Address& addr) override { return l.accounts.IsAccountStored(addr); }
  int64_t GetCommitteeWeight(const Address& addr, RoundNum round) override {
    // Without pivot data the weight of each address is 0, and so is the total below. Code that
    // divides by the total has to be ready for that.
    return l.pivotData ? l.pivotData->GetCommitteeWeight(addr, round) : 0;
  }
  int64_t GetTotalCommitteeWeight(RoundNum round) override {
    return l.pivotData ? l.pivotData->GetTotalCommitteeWeight(round) : 0;
  }
  void InsertIncentiveInfo(RoundNum startRound, RoundNum endRound, RoundNum earnRound, RoundNum addRound) override {
    l.recvInfos.InsertIncentiveInfo(&l, l.shard, startRound, endRound, earnRound, addRound);
  }
  std::optional<Address> LastLatestConfirmedReceiver() override { return std::nullopt; }
  void RemoveRecvAccount(const Address& addr) override { l.recvInfos.removeAccount(addr, true); }
  void RemoveTxFromRecvInfo(const Address& sender, const TxPtr& tx, RoundNum confirmedRound) override {
    l.recvInfos.RemoveTx(sender, tx, confirmedRound);
  }
  std::pair<ShardNum, Address> isAccountEvicted(const Account& account, RoundNum nextRound) override {
    // Only two parts of the eviction answer are handed to the round-state chain, in the order
    // destP1, then repr.
    EvictAnswer a = l.evicted.isAccountEvicted(account, nextRound);
    return {a.destP1, a.repr};
  }
  std::vector<Address> EvictedNodeAddresses() override {
    std::vector<Address> out;
    if (!l.worldInfo) return out;
    for (const auto& [addr, list] : l.worldInfo->GetGlobalInfo().evictedNodeInfos) {
      // An address can remain in the world's map with an empty list. Such an address is left out,
      // so the result names just those with at least one eviction record.
      if (!list.empty()) out.push_back(addr);
    }
    return out;
  }
  std::vector<RoundNum> ShardBaseRounds() override {
    std::vector<RoundNum> out;
    if (!l.worldInfo) return out;
    // A null shard still gets an entry, 0, so that a position in the result is the same position
    // in the world's shard list. Base rounds 0, null and 50 give {0, 0, 50}; leaving the null out
    // would move 50 to the wrong shard.
    for (const ShardInfoPtr& s : l.worldInfo->shards) out.push_back(s ? s->GetBaseRound() : 0);
    return out;
  }
  Result<TxPtr> GetTimeoutRefTx(const Address& sender, TxHeight index, const Address& receiver,
                                RoundNum) override {
    // The arguments change places here: the receive list is asked by receiver first, then sender
    // and index. The last parameter, the round, has no part in the lookup.
    return l.recvInfos.GetTimeoutTxForRevoke(receiver, sender, index);
  }

  // ---- epoch bookkeeping ----
  size_t ShardCount() const override { return static_cast<size_t>(l.GetTotalShardCount()); }
  RoundNum ShardBaseRound(ShardNum s) const override {
    ShardInfo* info = l.worldInfo ? l.worldInfo->GetShardInfo(s) : nullptr;
    return info ? info->GetBaseRound() : 0;
  }
  ShardNum GetShardAtRound(ShardNum s, RoundNum round) const override {
    // Answers 0 without a world info, unlike Ledger::GetShardAtRound, which then falls back to the
    // ledger's own shard. The two are not interchangeable for a ledger that has no world.
    return l.worldInfo ? l.worldInfo->GetShardAtRound(s, round) : 0;
  }

  // ---- eviction checks ----
  const std::vector<EvictedNodeInfo>* EvictedNodeInfos(const Address& hostAddr) const override {
    // Null means that there is no world or no entry for this host; an entry whose list is empty
    // gives a pointer to an empty vector instead.
    if (!l.worldInfo) return nullptr;
    const auto& all = l.worldInfo->GetGlobalInfo().evictedNodeInfos;
    auto it = all.find(hostAddr);
    if (it == all.end()) return nullptr;
    // Each host has its own vector in the map, and std::map does not move its elements, so a
    // pointer handed out for one host survives questions about others. Asking again for the same
    // host clears and refills that vector, which ends any iteration over the earlier answer.
    std::vector<EvictedNodeInfo>& copy = evictedCopies[hostAddr];
    copy.clear();
    for (const EvictedNodeInfoPtr& e : it->second) {
      if (e) copy.push_back(*e);
    }
    return &copy;
  }
  std::optional<EvictWorldRound> LatestWorldRoundState() const override {
    if (!l.worldInfo) return std::nullopt;
    return evictView(l.worldInfo->GetLatestWorldRoundState());
  }
  std::optional<EvictWorldRound> GetWorldRoundState(RoundNum round) const override {
    if (!l.worldInfo) return std::nullopt;
    return evictView(l.worldInfo->GetWorldRoundState(round));
  }
  bool isReliableNodeHostAtPivotRound(const Address& addr, RoundNum round) override {
    return l.accounts.isReliableNodeHostAtPivotRound(addr, round);
  }
  TxPtr isAccountEmigrating(const AccountPtr& account, RoundNum round) override {
    return l.roundStates.isAccountEmigrating(account, round);
  }
  std::vector<std::shared_ptr<const IncentiveInfo>> EpochIncentives() const override {
    std::vector<std::shared_ptr<const IncentiveInfo>> out;
    // The incentives themselves are shared, not copied. The returned list is a copy, so it does
    // not change when the epoch state later gains or drops an entry.
    for (const IncentiveInfoPtr& i : l.epochs.epstate.incentives) out.push_back(i);
    return out;
  }

  // ---- split planning ----
  std::vector<SplitWorldShard> WorldShards() const override {
    std::vector<SplitWorldShard> out;
    if (!l.worldInfo) return out;
    for (const ShardInfoPtr& s : l.worldInfo->shards) {
      // A null shard is answered with a default record instead of being skipped, so the index in
      // the result still matches the world's shard list.
      SplitWorldShard w;
      if (s) {
        w.baseRound = s->GetBaseRound();
        for (const IncentiveInfo& i : s->GetAllIncentiveInfo())  // newest first
          w.incentives.push_back(SplitWorldShard::Incentive{i.EndRound, i.PivotStake});
      }
      out.push_back(std::move(w));
    }
    return out;
  }
  Currency GetTotalPivotStake(RoundNum round) const override {
    // A default Currency stands for the stake when there is no world info.
    return l.worldInfo ? l.worldInfo->GetTotalPivotStake(round) : Currency();
  }

  // ---- split application ----
  std::vector<std::shared_ptr<const ISplitPivotState>> EpochPivotStates() const override {
    std::vector<std::shared_ptr<const ISplitPivotState>> out;
    for (const PivotStatePtr& p : l.epochs.epstate.pivotStates) {  // newest first
      if (!p) continue;
      auto held = std::make_shared<LdgSplitPivot>(p);
      // The pointer handed out aims at the view but shares ownership of the whole LdgSplitPivot.
      // As long as the caller keeps it, the pivot state under the view stays alive too, even if
      // the epoch state has dropped it meanwhile.
      out.emplace_back(held, &held->view);
    }
    return out;
  }
  void RemoveMontTx(const Address& addr, const TxPtr& tx) override { (void)l.montInfos.RemoveTx(addr, tx); }
  void RewindAccountsChain(const std::map<Address, TxHeight>& heights,
                           const std::function<void(const Address&, const TxPtr&)>& onCancelled,
                           const std::function<void(const Address&, const Error&)>& onError) override {
    l.RewindAccountsChain(heights, onCancelled, onError);
  }

  // ---- pivot making ----
  bool IsAccountSettledAtRound(const Address& addr, RoundNum round) override {
    return l.IsAccountSettledAtRound(addr, round);
  }
  const IWorldView& World() const override;
  PivotSummaryPtr getAccountPivotSummary(const Address& addr, RoundNum round) override {
    return l.getAccountPivotSummary(addr, round);
  }
  Address getHostAddr() override { return l.getHostAddr(); }
  const TokenID* getReliableNodeTokenId() override {
    std::optional<Address> id = l.worldInfo ? l.worldInfo->GetReliableNodeTokenId() : std::nullopt;
    if (!id) return nullptr;
    // The token is zeroed before the copy, and the copy takes the shorter of the two lengths, so
    // neither array is overrun and bytes that are not covered stay 0. As with the host address,
    // the pointer returned is to a member that the next successful call rewrites.
    reliableToken = TokenID{};
    std::copy_n(id->begin(), std::min(reliableToken.size(), id->size()), reliableToken.begin());
    return &reliableToken;
  }
  Digest ShardPivotStateHash(const PivotState& state, const Digest& prevLink) override {
    // The state is first copied into the source form above, then converted together with prevLink,
    // and the hash is taken of the converted state. Both the pivot state and the link before it
    // therefore go into the result.
    return ConvertPivotState(LdgPivotStateSource(state), prevLink).CalculateHash();
  }
  void ClearAccountSnapshotCache() override { l.accounts.accountMPT.dbg_snapshotCache.Clear(); }

 private:
  // A world round state as the eviction checks read it: the round each
  // shard's state had (the record's round less the shard's round diff).
  static std::optional<EvictWorldRound> evictView(const WorldRoundStatePtr& w) {
    // No world round state gives an empty answer, so callers can pass the result of a lookup
    // straight in without a null test.
    if (!w) return std::nullopt;
    EvictWorldRound v;
    v.NextRound = w->Core.NextRound;
    v.PrevNextRound = w->Core.PrevNextRound;
    v.baseRound = w->Core.NextRound;
    for (int i = 0; i < w->Core.RoundDiffs.GetCount(); ++i) {
      const int d = w->Core.RoundDiffs.GetDiff(i);
      // A negative difference is treated as 0, which gives that shard the record's own round. The
      // cast to RoundNum comes after this, so a negative number never reaches it.
      const auto diff = static_cast<RoundNum>(d < 0 ? 0 : d);
      // A difference larger than the round gives 0 rather than wrapping or going below zero. With
      // NextRound 100, the differences 0, 3, -1 and 120 give the shard rounds 100, 97, 100 and 0.
      v.shardRounds.push_back(diff > v.NextRound ? 0 : v.NextRound - diff);
    }
    return v;
  }

  Ledger& l;
  TokenID reliableToken{};
  // Mutable because const answers fill it in and return a pointer to it; evictedCopies below is
  // mutable for the same reason. These caches have no lock, in keeping with the ledger's use from
  // one thread.
  mutable Address host{};
  mutable std::map<Address, std::vector<EvictedNodeInfo>> evictedCopies;
};

// The world as the shard side reads it: the world info's own records.
class Ledger::worldLink final : public IWorldView {
 public:
  explicit worldLink(Ledger& l) : l(l) {}
  RoundNum CurrentRound() const override { return l.getLastRound(); }
  int ShardCount() const override { return static_cast<int>(l.GetTotalShardCount()); }
  // The caller gets the core of the validated state for this round, or null when there is no world
  // or no such state. GetWorldRoundState below does the same over states that need not be
  // validated.
  WRSCorePtr GetValidatedWorldRoundState(RoundNum round) const override {
    if (!l.worldInfo) return nullptr;
    return coreOf(l.worldInfo->GetValidatedWorldRoundState(round));
  }
  WRSCorePtr GetWorldRoundState(RoundNum round) const override {
    if (!l.worldInfo) return nullptr;
    return coreOf(l.worldInfo->GetWorldRoundState(round));
  }

 private:
  // The pointer aims at the core inside the world round state but shares ownership of the whole
  // state, so a core that a caller keeps cannot be left dangling. A null state gives a null core.
  static WRSCorePtr coreOf(const WorldRoundStatePtr& w) { return w ? WRSCorePtr(w, &w->Core) : nullptr; }
  Ledger& l;
};

// Defined down here because worldLink must be a complete type before it can be returned as the
// IWorldView it derives from.
const IWorldView& Ledger::coreLink::World() const { return *l.world; }

types::Currency Ledger::coreLink::GetPrevBaseFee(RoundNum round) {
  return ledger::world::GetPrevBaseFee(*l.world, round);
}
types::Currency Ledger::GetPrevBaseFee(RoundNum round) { return ledger::world::GetPrevBaseFee(*world, round); }

// The holders are a virtual base, so accounts, storage, receive lists and the rest are already
// constructed when assetProcessor and txPush are given them. The ledger itself is not finished at
// that point, and worldInfo and holdTxChain are still null until Init sets them.
Ledger::Ledger()
    : assetProcessor(*this, accounts, storage.accountsStorage, recvInfos, holdTxChain),
      txPush(*this, accounts, recvInfos, storage, epochs, evicted, assetProcessor, shard, worldInfo, holdTxChain,
             expressTxs),
      link(std::make_unique<coreLink>(*this)),
      world(std::make_unique<worldLink>(*this)) {
  // These three holders were made with a null ledger, since the bundle is built before link
  // exists. They must get it here, before anything asks them a question that needs the ledger.
  evicted.ledger = link.get();
  splitter.ledger = link.get();
  splitApplier.ledger = link.get();
  pivotMaker.Init(&accounts, &roundStates, &epochs.epstate, &splitter, &evicted, link.get(), this);
  // An epoch change makes its pivot state with the ledger's own pivot maker,
  // over the vote history of this shard's round-state chain.
  epochs.makePivotState = [this](RoundNum checkRound, RoundNum pivotRound, const IncentiveInfo& info,
                                 const RSVoteHistory* history) {
    return pivotMaker.makePivotState(checkRound, pivotRound, info, history);
  };
  epochs.collectRSVoteHistory = [this](RoundNum startRound, RoundNum endRound) {
    // The history is collected from the round-state chain at each call and not cached, so it
    // reflects the chain as it is then, including any rewind since the last call.
    return std::make_shared<RSVoteHistory>(collectRSVoteHistory(roundStates, startRound, endRound));
  };
}

// One link object implements all of these interfaces. The references given out here and in the
// next two functions are good for as long as the ledger lives.
ISplitLedger& Ledger::SplitLedger() { return *link; }
ISplitApplyLedger& Ledger::SplitApplyLedger() { return *link; }
IPivotLedger& Ledger::PivotLedger() { return *link; }

PivotSummaryInfo Ledger::calculatePivotSummaryInfo(const AccountPtr& account, RoundNum round,
                                                   RoundNum prevPivotRound, uint32_t prevTotalVoteCredit,
                                                   const RSVoteHistory* history, bool enableVoteCreditLog) {
  // The leading :: picks the free function of the account room; the plain name would find this
  // member and call itself. The account is dereferenced at once, so it must not be null. What the
  // calculation needs beyond its arguments, such as host reliability, vote steps and earlier
  // summaries, it gets through the callbacks, which read this ledger's state.
  return ::qc::ledger::account::calculatePivotSummaryInfo(
      *account, round, prevPivotRound, prevTotalVoteCredit, history,
      [this](const Address& a, RoundNum r) { return accounts.isReliableNodeHostAtPivotRound(a, r); },
      VoteStepsOf([this](RoundNum r) { return roundStates.GetRoundState(r); }),
      [this](const Account& a, RoundNum r) { return getAccountPivotSummary(a.addr, r); }, getAccountsStorage(),
      enableVoteCreditLog);
}

// Defined in this file because coreLink and worldLink are complete types only here, and the unique
// pointers that own them need the complete types to delete them.
Ledger::~Ledger() = default;

// ---------------------------------------------------------------------------
// Set-up and life cycle

void Ledger::Init(WorldInfo* wi, ILedgerHoldTxChain* hold) {
  // The two lent pointers are set before anything else, since the holders set up below are given
  // link, and link reads both of them through the ledger.
  worldInfo = wi;
  holdTxChain = hold;
  // A heldAssets set before Init is kept; the ledger's own asset processor is the default. Tag on
  // the next line is handled in the same way, with 0 as its default.
  if (!heldAssets) heldAssets = &assetProcessor;
  if (!Tag) Tag = std::make_shared<const int64_t>(0);
  // The receive, express and monitoring lists are given a pointer to recvTag, not its value. A
  // later change of Tag does not reach them until recvTag is set again.
  recvTag = static_cast<int>(*Tag);

  (void)directory.Init(&storage.directoryStorage, &shard, link.get());

  accounts.evictRecord.infos.clear();
  evicted.becomeHostRecord.clear();

  // Reset ties the list to its table and to this ledger, and the lines after it empty what is held
  // in memory. A second Init on the same ledger therefore does not carry over entries from the
  // first.
  recvInfos.Reset(&storage.recvInfoStorage, this);
  recvInfos.accountInfos.clear();
  recvInfos.debugAccountInfos.clear();
  recvInfos.cachedRecvHashMerkleTree.clear();
  recvInfos.SetTag(&recvTag);

  expressTxRefInfos.Reset(&storage.expressTxRefStorage);
  vmPreviewResultList.Tag = Tag;
  vmPreviewResultList.storage = &storage.vmPreviewResultStorage;
  vmPreviewResultList.list.clear();
  expressTxRefInfos.SetTag(&recvTag);

  montInfos.Reset(&storage.montInfoStorage, this);
  montInfos.montInfoMap.clear();
  montInfos.SetTag(&recvTag);

  if (worldInfo) {
    // The view has to be made before expressTxs, which is given a bare pointer to it and does not
    // own it. Without a world info neither is made, so users of expressTxs must allow for null.
    shardRSView = std::make_unique<WorldInfoShardRSView>(*worldInfo);
    expressTxs = std::make_unique<LedgerExpressTxs>(link.get(), &recvInfos, &expressTxRefInfos, shardRSView.get());
  }

  prunedSentTx.clear();
  roundStates.etcTxInfos.proposedTxKeys.clear();
  roundStates.etcTxInfos.conflictingTxs.clear();
  accounts.revivedAddress.clear();
  restoredSyncTxs.clear();
  canceledSyncTxs.clear();

  storage.accountsStorage.Tag = Tag;
  (void)accounts.Init(&storage.accountsStorage, link.get(), link.get(), link.get());

  closeAccountTxProof.clear();

  // The link is passed to the round states and, just below, to the epochs as their view of the
  // world. Both then see whichever world info Init was given above.
  roundStates.Init(&storage, &accounts, link.get());
  epochs.etc = &storage.etcStorage;
  epochs.worldInfo = link.get();
  // The epochs hold their own copy of the shard number. SetShard writes both, so a shard change
  // has to go through it or the two will differ.
  epochs.shard = shard;
}

void Ledger::MakeEmpty() {
  // Done first, while the world and the held chain are still set: it takes from the two tries the
  // arguments they were given, before the state around them is cleared.
  FinalizeForGC();
  worldInfo = nullptr;
  holdTxChain = nullptr;
  accounts.accountCache.Clear();
  accounts.evictRecord.infos.clear();
  accounts.revivedAddress.clear();
  accounts.debugAccounts.clear();
  prunedSentTx.clear();
  montInfos.montInfoMap.clear();
  montInfos.debugMontInfoMap.clear();
  closeAccountTxProof.clear();
  // Released ahead of shardRSView, because it was given a bare pointer to that view; in the other
  // order it would for a moment point to a destroyed object.
  expressTxs.reset();
  shardRSView.reset();
  recvInfos.accountInfos.clear();
  recvInfos.debugAccountInfos.clear();
  recvInfos.cachedRecvHashMerkleTree.clear();
  prunedRound = 0;
  setRound = 0;
  firstSync = false;
  firstSyncEnding = false;
  roundStates.rsChain.clear();
  roundStates.lastProposedRS = proposedRSInfo{};
  roundStates.consensusLock = 0;
  roundStates.etcTxInfos = EtcTxInfos{};
  epochs.epstate = EpochState{};
  epochs.setUseSplitTableRound = 0;
  evicted.becomeHostRecord.clear();
  directory.Clear();
  splitPlan.reset();
  // The pivot maker has a split plan pointer of its own beside the ledger's. Both have to be
  // dropped, or the old plan would stay alive and in use through the pivot maker.
  pivotMaker.splitPlan.reset();
  pivotMaker.lastSplitPlanError.reset();
  vmPreviewResultList.list.clear();
  restoredSyncTxs.clear();
  canceledSyncTxs.clear();
  criticalErrorCallback = nullptr;
  verbose = false;
  pivotData = nullptr;
}

void Ledger::FinalizeForGC() {
  // A trie may not have been made yet, hence the null test. The default argument replaces the one
  // that was set, so the trie no longer refers to anything through it.
  if (directory.directoryMPT.extmpt) directory.directoryMPT.extmpt->SetArg(directoryArg{});
  if (accounts.accountMPT.extmpt) accounts.accountMPT.extmpt->SetArg(extmptArg{});
}

ShardNum Ledger::GetTotalShardCount() const { return worldInfo ? worldInfo->GetTotalShardCount() : 0; }

ShardNum Ledger::GetTotalShardCountBeforeRound(RoundNum round) const {
  return worldInfo ? worldInfo->GetTotalShardCountBeforeRound(round) : 0;
}

void Ledger::SetShard(ShardNum s) {
  util::clog::Printf(util::clog::CL_Ledger, 5, false, "SHARD-CHECK : [%.4s] ledger.SetShard %d\n",
                     DebugGetNodeId(), s);
  shard = s;
  // Kept equal to shard at all times; the epochs read this copy and not the ledger's field.
  epochs.shard = s;
  // While the set is not writable the record waits for SetStorageWritable.
  if (storage.IsStorageWritable()) storeShardNum();
}

void Ledger::storeShardNum() {
  types::Buffer b;
  // The number is stored as a 32-bit integer, whatever the width of ShardNum. If it cannot be
  // encoded, nothing is written and shardNumUnstored keeps its former value.
  if (types::BinaryWrites(b, static_cast<int32_t>(shard))) return;
  // Refused (a full disk): counted, and written again at the next push.
  const Error err = storage.etcStorage.Write("ShardNum", b.View());
  store::NoteFailedWrite("etc", err);
  // True after a refused write and false after one that succeeded, so a successful retry clears
  // the mark by itself.
  shardNumUnstored = static_cast<bool>(err);
}

ShardNum Ledger::GetShardAtRound(RoundNum round) const {
  // Without a world there is no split history to consult, so the present shard is the answer for
  // every round.
  return worldInfo ? worldInfo->GetShardAtRound(shard, round) : shard;
}

types::IEventProc* Ledger::getEventProc() {
  // Only the ledger of the node's own shard reports to the node's event processor. A ledger of
  // another shard, one without a held chain, and one whose held chain has no processor all get the
  // silent one, so callers need no case of their own.
  if (holdTxChain && shard == holdTxChain->LocalShard()) {
    if (types::IEventProc* p = holdTxChain->EventProc()) return p;
  }
  return silentEventProc();
}

Address Ledger::getHostAddr() { return holdTxChain ? holdTxChain->Host() : Address{}; }

// Shards are numbered from 0, so with four shards this is 3. It is meaningful only with a world
// info set, as the count is 0 without one.
ShardNum Ledger::lastShard() const { return GetTotalShardCount() - 1; }

ShardNum Ledger::parentOfLastShard() const { return GetParentShardOf(lastShard()); }

// ---------------------------------------------------------------------------
// Storage

Error Ledger::SetStorage(const StorageFactory& makeStorage, const std::string& dbFolder, bool resetDB) {
  return storage.SetStorage(makeStorage, dbFolder, resetDB);
}

Error Ledger::OpenStorage(const std::string& dbFolder, bool resetDB) { return storage.OpenStorage(dbFolder, resetDB); }

void Ledger::CloseStorage() { storage.CloseStorage(); }

void Ledger::FlushStorage() { storage.FlushStorage(); }

void Ledger::SetStorageWritable(bool writable) {
  // Read before the switch is changed, so that the work below runs only on the step from not
  // writable to writable. Calling with true a second time does nothing more.
  const bool was = storage.IsStorageWritable();
  storage.SetStorageWritable(writable);
  // The owner sets the shard before the set is writable; its record is
  // written once the set takes writes.
  if (writable && !was) {
    // Needs the set to be writable already, which is why it comes after the switch. It also covers
    // a SetShard made earlier, whose record was held back.
    storeShardNum();
    // Split marks that a stop cut off are carried out before anything else
    // writes, so the shard's accounts are marked all or not at all.
    if (Error e = splitApplier.FinishPendingSplitMarks())
      util::clog::Printf(util::clog::CL_Ledger, util::clog::L_NORMAL_ERROR, true, "FinishPendingSplitMarks failed: %v\n", e);
    // So is the held-chain part of an immigration.
    if (Error e = FinishPendingHeldImmigration())
      util::clog::Printf(util::clog::CL_Ledger, util::clog::L_NORMAL_ERROR, true,
                         "FinishPendingHeldImmigration failed: %v\n", e);
  }
}

void Ledger::ClearLoadedData() {
  // The owner clears a ledger whose load failed before it makes the set
  // writable, while the trie resets below empty their tables whatever the
  // writable switch says: the clear runs with the set writable, so that the
  // round states and account records go with the tries rather than staying
  // behind tries that no longer hold them.
  const bool wasWritable = storage.IsStorageWritable();
  // The switch is set on the storage itself and not through Ledger::SetStorageWritable, which
  // would also store the shard number and carry out pending split marks and immigrations on data
  // that is about to be removed.
  if (!wasWritable) storage.SetStorageWritable(true);
  roundStates.rsChain.clear();

  std::vector<RoundNum> rounds;
  // GetKeys returns an error, so the block runs when there is none. The keys are gathered first
  // and deleted afterwards, so the table is not changed while it is being listed. If the listing
  // fails, the round states stay and the clear goes on.
  if (!storage.roundStateStorage.GetKeys(rounds)) {
    for (RoundNum r : rounds) store::NoteFailedWrite("rs", storage.roundStateStorage.Del(r));
  }

  std::vector<Address> addrs;
  if (!storage.accountsStorage.accountStorage.GetKeys(addrs)) {
    for (const Address& a : addrs) {
      // One account that cannot be removed is reported with the first three bytes of its address,
      // and the loop goes on, so a single failure does not keep the others in place.
      if (Error e = accounts.removeAccount(a, true)) {
        util::assert::Should(false, "remove failed - addr:%v", types::Bytes(a.begin(), a.begin() + 3));
      }
    }
  }

  store::NoteFailedWrite("accmpt", accounts.ResetMPT());
  directory.Reset();
  storage.DeleteTxDelayed();
  // Puts the switch back as it was found, so a caller that had not yet made the set writable still
  // gets the full start-up work when it does so.
  if (!wasWritable) storage.SetStorageWritable(false);
  if (types::TF_DETAIL_LOG_ON_EXTMPT) DebugPrintAccount();
}

// ---------------------------------------------------------------------------
// Receive-info hooks

void Ledger::AddCanceledSyncTx(const Address& addr, const TxPtr& tx) { canceledSyncTxs[addr].push_back(tx); }

std::shared_ptr<types::MerkleProof> Ledger::CreateIncentiveProof(const Address& addr, RoundNum earnRound,
                                                                 const PivotSummaryInfo& summary) {
  // The incentive is read from the round state of earnRound. If that state is missing or has no
  // incentive, there is nothing to prove and null is returned.
  RoundStatePtr rs = GetRoundState(earnRound);
  const IncentiveInfo* inc = rs ? rs->GetIncentive() : nullptr;
  if (!inc) return nullptr;
  // The proof is made for the incentive's EndRound, not for earnRound, and is then checked against
  // the summary hash recorded in the incentive. A proof that does not match the given summary is
  // dropped, so the caller gets either one that verifies or null.
  std::optional<MerkleProof> mp = pivotMaker.GenerateVoteCastCountProof(inc->EndRound, addr);
  if (!mp || !push::VerifyActivateIncentiveAmount(addr, summary.VoteCastCount, summary.CalculateHash(),
                                            inc->PivotSummaryHash, *mp))
    return nullptr;
  return std::make_shared<MerkleProof>(std::move(*mp));
}

std::shared_ptr<PivotSummaryInfo> Ledger::getPivotSummaryInfoFromPivotState(RoundNum pivotRound, const Address& owner) {
  for (const PivotStatePtr& p : epochs.epstate.pivotStates) {
    // The first pivot state of the asked round decides: if the owner is not in it, the answer is
    // null and later states are not searched.
    if (!p || p->GetRound() != pivotRound) continue;
    auto it = p->pivotInfos.find(owner);
    return it == p->pivotInfos.end() ? nullptr : it->second;
  }
  return nullptr;
}

RoundNum Ledger::getLastRound() { return worldInfo ? worldInfo->GetRound() : 0; }

std::pair<int, Error> Ledger::logLine(const std::string& text) {
  // The head carries the start of the host address in hex, so that lines from several nodes
  // writing to one output can be told apart.
  const std::string head = util::strfmt::Sprintf("L%.2x : ", getHostAddr());
  std::fputs(head.c_str(), stdout);
  const int n = std::fputs(text.c_str(), stdout);
  if (n < 0) return {0, Error::Text("write to standard output failed")};
  // The count is that of the caller's text alone, without the head: a text of 12 characters gives
  // 12.
  return {static_cast<int>(text.size()), Error()};
}

void Ledger::SetVerbose(bool v) {
  verbose = v;
  // The storage has a verbose switch of its own, so both are set here to keep them equal.
  // MakeEmpty resets only the ledger's.
  storage.SetStorageVerbose(v);
}

}  // namespace qc::ledger
