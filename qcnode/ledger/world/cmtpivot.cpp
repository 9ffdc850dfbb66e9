/*
 * Computes pivot states, and the incentive info that records their hashes, evictions and shard
 * split. MakeIncentiveInfo works from an account-trie snapshot and chooses the evictions and the
 * split; makePivotState replays the choices of a given info on the live accounts, and
 * CalculatePivotStatesHashFromIncentiveInfo replays them on a snapshot to get the hashes. The
 * three keep one order: compute the state, remove evicted nodes, apply the split, and only then
 * hash or hand out. splitPlan carries a chosen plan from the making to the replay, which clears
 * it. Init must come first, since the maker works through borrowed pointers.
 */
#include "ledger/world/cmtpivot.h"

#include <limits>

#include "ledger/world/cmtrounds.h"
#include "ledger/world/incentiveformula.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::world {

using account::Account;
using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::Accounts;
using account::CalculatePivotStateHash;
using account::calculatePivotSummaryInfo;
using account::computeVoteParameters;
using account::iLedger;
using account::iRef;
using account::PivotState;
using account::PivotStatePtr;
using account::PivotSummaryInfo;
using account::PivotSummaryPtr;
using account::PivotTable;
using account::RSVoteHistory;
using roundstate::EpochState;
using roundstate::IncentiveInfo;
using roundstate::IncentiveInfoEqual;
using roundstate::IncentiveInfoPtr;
using roundstate::LedgerRoundStates;
using roundstate::RoundStatePtr;
using roundstate::VoteStepsOf;
using types::Address;
using types::Digest;
using types::MerkleProof;
using types::RoundNum;

namespace {

using util::clog::CL_LedgerSync;

// The accounts of an account-trie snapshot; the snapshot's round decides.
class pivotSnapshotLedger final : public iLedger {
 public:
  explicit pivotSnapshotLedger(std::shared_ptr<AccountMPTSnapshot> s) : snapshot(std::move(s)) {}
  std::pair<AccountPtr, bool> getAccountAtRound(const Address& addr, RoundNum round) override {
    // A missing snapshot behaves like a ledger without accounts, here and in the enumeration.
    if (!snapshot) return {nullptr, false};
    AccountPtr a = snapshot->GetAccountAtRound(addr, round);
    return {a, a != nullptr};
  }
  Error enumAccountsAtRound(RoundNum, const std::function<Error(const AccountPtr&)>& cb) override {
    if (!snapshot) return {};
    return snapshot->EnumAccounts(cb);
  }

 private:
  std::shared_ptr<AccountMPTSnapshot> snapshot;
};

// The ledger's live accounts.
class pivotLiveLedger final : public iLedger {
 public:
  explicit pivotLiveLedger(Accounts* a) : accounts(a) {}
  std::pair<AccountPtr, bool> getAccountAtRound(const Address& addr, RoundNum round) override {
    AccountPtr a = accounts->getAccountAtRound(addr, round);
    return {a, a != nullptr};
  }
  Error enumAccountsAtRound(RoundNum round, const std::function<Error(const AccountPtr&)>& cb) override {
    return accounts->enumAccountsAtRound(round, cb);
  }

 private:
  Accounts* accounts;
};

// The settled test of the ledger and the evict list of the evicted nodes.
class pivotVoteCastCounting final : public IIncentiveLedger {
 public:
  pivotVoteCastCounting(IPivotLedger* l, EvictedNodes* e) : ledger(l), evicted(e) {}
  bool IsAccountSettledAtRound(const Address& addr, RoundNum round) override {
    return ledger->IsAccountSettledAtRound(addr, round);
  }
  bool IsAccountInEvictList(const Address& addr, RoundNum from, RoundNum to) override {
    // Without an evict list no account counts as evicted.
    return evicted && evicted->IsAccountInEvictList(addr, from, to);
  }

 private:
  IPivotLedger* ledger;
  EvictedNodes* evicted;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string LedgerErrorInconsistentShardSplitPlan::Format(bool detailed) const {
  if (!detailed) return Error();
  std::string out = "\nLedgerErrorInconsistentShardSplitPlan\n  from incentive info";
  // A side without a plan prints as nil. With a held plan of pivot round 120 and no recomputed
  // one, the first side ends in "(120) >>" and the second in "-> nil".
  out += fromIncentiveInfo ? util::strfmt::Sprintf(" (%d) >>", fromIncentiveInfo->pivotRound) : " -> nil";
  out += "\n  from pivot table";
  out += fromPivotState ? util::strfmt::Sprintf(" (%d) >>", fromPivotState->pivotRound) : " -> nil";
  return out;
}

// The pointer is borrowed from the viewed state and is null for an address it does not list.
const PivotSummaryInfo* PivotStateSplitView::GetPivotInfo(const Address& addr) const {
  auto it = p.pivotInfos.find(addr);
  return it == p.pivotInfos.end() ? nullptr : it->second.get();
}

// Answers a copy of the index. A state without a branch table and a table without a built index
// both give an empty map, so empty does not tell the two apart.
std::map<Address, uint32_t> PivotStateSplitView::VcIndex(bool branch) const {
  const PivotTable* t = branch ? (p.branchTable ? &*p.branchTable : nullptr) : &p.mainTable;
  if (!t || !t->vcindex) return {};
  return *t->vcindex;
}

size_t PivotStateSplitView::VcTableSize(bool branch) const {
  const PivotTable* t = branch ? (p.branchTable ? &*p.branchTable : nullptr) : &p.mainTable;
  return t ? t->vctable.size() : 0;
}

// ---------------------------------------------------------------------------

class PivotMaker::piecesRef final : public iRef {
 public:
  // Stands in when Init is given no iRef. It keeps a reference to the maker and reads the maker's
  // pointers at each call, so it follows a later Init.
  explicit piecesRef(PivotMaker& m) : m(m) {}
  PivotSummaryPtr getAccountPivotSummary(const Address& addr, RoundNum round) override {
    return m.ledger->getAccountPivotSummary(addr, round);
  }
  Address getHostAddr() override { return m.ledger->getHostAddr(); }
  bool isReliableNodeHostAtPivotRound(const Address& addr, RoundNum pivotRound) override {
    return m.accounts->isReliableNodeHostAtPivotRound(addr, pivotRound);
  }
  PivotSummaryInfo calculatePivotSummaryInfo(const AccountPtr& account, RoundNum round, RoundNum prevPivotRound,
                                             uint32_t prevTotalVoteCredit, const RSVoteHistory* history,
                                             bool enableVoteCreditLog) override {
    LedgerRoundStates* c = m.chain;
    IPivotLedger* l = m.ledger;
    Accounts* a = m.accounts;
    // The leading :: is needed: inside this class the plain name would find this method and not
    // the free function. The lambdas capture the raw pointers copied above, which leaves the free
    // function independent of the maker's type.
    return ::qc::ledger::account::calculatePivotSummaryInfo(
        *account, round, prevPivotRound, prevTotalVoteCredit, history,
        [a](const Address& x, RoundNum r) { return a->isReliableNodeHostAtPivotRound(x, r); },
        VoteStepsOf([c](RoundNum r) { return c->GetRoundState(r); }),
        [l](const Account& x, RoundNum r) { return l->getAccountPivotSummary(x.addr, r); }, *a->accountStorage,
        enableVoteCreditLog);
  }

 private:
  PivotMaker& m;
};

// Only pointers are stored, so the pieces must outlive the maker. ev may be null, which turns
// evictions off; the accounts, chain, epoch state, splitter and ledger are used without a null
// test.
void PivotMaker::Init(Accounts* a, LedgerRoundStates* c, EpochState* e, ShardSplitter* s, EvictedNodes* ev,
                      IPivotLedger* l, iRef* r) {
  accounts = a;
  chain = c;
  epstate = e;
  splitter = s;
  evicted = ev;
  ledger = l;
  ref = r;
  // The own ref is bound to the address of this maker. It is made at most once and is used only
  // while no outside ref is set.
  if (!ref && !ownRef) ownRef = std::make_shared<piecesRef>(*this);
}

iRef& PivotMaker::Ref() { return ref ? *ref : *ownRef; }

// Finds the state that a pivot state at pivotRound builds on, with its round, vote credit and
// link. All the ways to a pivot state for an existing info go through here, so they start from the
// same base.
PivotMaker::PreviousPivot PivotMaker::previousPivotOf(RoundNum pivotRound) const {
  PreviousPivot out;
  // If a state for this round is already held, its link is reused and the base is looked up one
  // round earlier: for 200 that is round 199, since a lookup at 200 could give the held state
  // itself. If none is held, the state found at pivotRound is the base and its hash becomes the
  // link.
  if (const PivotState* same = epstate->GetPivotState(pivotRound)) {
    out.link = same->prevLink;
    // Round 0 has no earlier round to look at, so it has no base.
    out.state = pivotRound > 0 ? epstate->GetPivotStateAtRound(pivotRound - 1) : nullptr;
  } else {
    out.state = epstate->GetPivotStateAtRound(pivotRound);
    out.link = CalculatePivotStateHash(out.state);
  }
  if (out.state) {
    out.round = out.state->round;
    out.totalVoteCredit = out.state->getPivotTable().totalVoteCredit;
  }
  return out;
}

// Computes a state from the account snapshot of the pivot round, without a vote history. A missing
// or empty snapshot and a failed computation all answer null, so callers cannot tell these cases
// apart. Evictions, split, checkRound and transaction count are left to the caller.
PivotStatePtr PivotMaker::calculatePivotState(RoundNum pivotRound, RoundNum prevPivotRound,
                                              uint32_t prevTotalVoteCredit, const Digest& prevLink, bool createTable,
                                              bool enableVoteCreditLog) {
  std::shared_ptr<AccountMPTSnapshot> snapshot = ledger->GetAccountsSnapshot(pivotRound);
  if (!snapshot || snapshot->GetCount() == 0) return nullptr;
  pivotSnapshotLedger ls(snapshot);
  Result<PivotStatePtr> r = computeVoteParameters(ls, {}, pivotRound, prevPivotRound, prevTotalVoteCredit, Ref(),
                                                  nullptr, createTable, enableVoteCreditLog);
  if (!r.ok() || !*r) return nullptr;
  (*r)->prevLink = prevLink;
  return *r;
}

// Divides the state's table between the staying and the moving nodes. Both tables must be
// generated before AdjustByTable changes the state, or the second would be filtered from an
// already adjusted table. Evicted nodes are passed to both filters.
void PivotMaker::adjustBySplit(PivotState& state, const MadeSplitPlan& made, const std::vector<Address>& evictNodes) {
  auto isReliable = [this](const Address& a, RoundNum r) { return reliableHost(a, r); };
  const PivotTable staying =
      state.GenerateTableByFilter(MakeSplitShardTableFilter(made.newGroups, evictNodes), isReliable);
  const PivotTable moving =
      state.GenerateTableByFilter(MakeSplitShardTableFilter(made.oldGroups, evictNodes), isReliable);
  state.AdjustByTable(staying, &moving, static_cast<types::ShardNum>(ledger->World().ShardCount()));
}

// Replays an incentive info on the live accounts to get the pivot state itself. Each way out
// clears splitPlan, so a plan made by makeIncentiveInfo is compared with one replay at most.
Result<PivotStatePtr> PivotMaker::makePivotState(RoundNum checkRound, RoundNum pivotRound, const IncentiveInfo& info,
                                                 const RSVoteHistory* history) {
  util::clog::Printf(CL_LedgerSync, 5, false, "N#%02d MakePivotState >\n", ledger->Tag());
  // Reset first, so that afterwards it describes this call and not an earlier one.
  lastSplitPlanError.reset();
  const bool evictedAny = !info.EvictNodes.empty();
  const PreviousPivot prev = previousPivotOf(pivotRound);
  pivotLiveLedger live(accounts);
  // A table is asked for only if nobody is evicted; with evictions the entries still change below.
  Result<PivotStatePtr> made =
      computeVoteParameters(live, {}, pivotRound, prev.round, prev.totalVoteCredit, Ref(), history, !evictedAny, false);
  if (!made.ok() || !*made) {
    splitPlan.reset();
    // A computation that succeeds with a null state is turned into an error, so an ok result of
    // this method holds a state.
    return made.ok() ? Error::Text("no pivot state") : made.error();
  }
  PivotStatePtr state = *made;
  state->prevLink = prev.link;
  ledger->ClearAccountSnapshotCache();
  state->checkRound = checkRound;
  // makeIncentiveInfo subtracts this count when the state later serves as its base, so it sets
  // where the next count of processed transactions begins.
  if (RoundStatePtr rs = chain->GetRoundState(pivotRound)) state->totalAddedTxCount = rs->Core.TotalAddedTxCount;
  if (evictedAny) {
    if (Error e = state->RemoveEvictedNodes(info.EvictNodes,
                                            [this](const Address& a, RoundNum r) { return reliableHost(a, r); })) {
      splitPlan.reset();
      return e;
    }
  }
  Error err;
  if (info.SplitShard) {
    PivotStateSplitView view(*state);
    // The plane and trial recorded in the info are handed in, so the plan is derived from the
    // recorded choice; makeIncentiveInfo passes nullptr and 0 here instead.
    MadeSplitPlan plan = splitter->makeSplitPlan(pivotRound, info.EvictNodes, &view, info.PivotStake,
                                                 info.SplitPlane.get(), info.SplitTrial);
    // Two cases are inconsistent: the info announces a split but no plan results, or the held plan
    // belongs to this same info yet has another pivot round, such as 200 against 240. Without a
    // held plan there is nothing to compare and the derived plan stands.
    if (!plan.plan) {
      lastSplitPlanError = LedgerErrorInconsistentShardSplitPlan{splitPlan, nullptr};
    } else if (splitPlan && splitPlan->pivotRound != plan.plan->pivotRound &&
               IncentiveInfoEqual(splitPlan->incen.get(), &info, true)) {
      lastSplitPlanError = LedgerErrorInconsistentShardSplitPlan{splitPlan, plan.plan};
    }
    if (plan.plan) adjustBySplit(*state, plan, info.EvictNodes);
    // The state may be adjusted by now, but the caller gets only the error; the two plans stay
    // readable in lastSplitPlanError.
    if (lastSplitPlanError) err = Error::Text(LedgerErrorInconsistentShardSplitPlan::Text);
  }
  splitPlan.reset();
  if (err) return err;
  return state;
}

// Answers the hash of the whole pivot state and the shard's own hash. It leaves splitPlan and
// lastSplitPlanError alone, so it can run between the making of an info and its replay.
std::tuple<Digest, Digest, Error> PivotMaker::CalculatePivotStatesHashFromIncentiveInfo(const IncentiveInfo& info) {
  const RoundNum pivotRound = info.EndRound;
  const PreviousPivot prev = previousPivotOf(pivotRound);
  PivotStatePtr state = calculatePivotState(pivotRound, prev.round, prev.totalVoteCredit, prev.link, true, false);
  // No state gives two zero digests with an empty error, so a caller has to look at the digests as
  // well as at the error.
  if (!state) return {Digest{}, Digest{}, Error()};
  // Round, transaction count, evictions and split are applied as in makeIncentiveInfo before
  // anything is hashed; another order or a skipped step could give hashes that differ from those
  // in the info.
  state->checkRound = info.NewEpochRound;
  if (RoundStatePtr rs = chain->GetRoundState(pivotRound)) state->totalAddedTxCount = rs->Core.TotalAddedTxCount;
  if (!info.EvictNodes.empty()) {
    if (Error e = state->RemoveEvictedNodes(info.EvictNodes,
                                            [this](const Address& a, RoundNum r) { return reliableHost(a, r); })) {
      return {Digest{}, Digest{}, e};
    }
  }
  if (info.SplitShard) {
    PivotStateSplitView view(*state);
    MadeSplitPlan plan = splitter->makeSplitPlan(pivotRound, info.EvictNodes, &view, info.PivotStake,
                                                 info.SplitPlane.get(), info.SplitTrial);
    if (plan.plan) adjustBySplit(*state, plan, info.EvictNodes);
  }
  Digest shardPrev{};
  // Links to the newest held info older than this one, passing over the info itself and later
  // ones. With held rounds 30, 20 and 10 and an info of round 20, the hash of round 10 is used;
  // with none older the link stays zero.
  for (const IncentiveInfoPtr& held : epstate->incentives) {  // newest first
    if (held && held->Round < info.Round) {
      shardPrev = held->NewEpochShardPivotStateHash;
      break;
    }
  }
  return {state->CalculateHash(), ledger->ShardPivotStateHash(*state, shardPrev), Error()};
}

// ---------------------------------------------------------------------------

std::pair<std::vector<Digest>, int> PivotMaker::getExistingCombinedPivotSummaryData(RoundNum pivotRound,
                                                                                    const Address* owner) const {
  const PivotState* p = epstate->GetPivotState(pivotRound);
  // The index -1 goes with an empty list and tells that no state is held for the round.
  if (!p) return {{}, -1};
  return p->CollectCombinedPivotInfoData(owner);
}

// Collects the leaves of the combined summary hash and the owner's index among them. A held state
// is preferred; otherwise a temporary one is computed on the state found at the round, without a
// table, since only the per-account summaries are needed.
std::pair<std::vector<Digest>, int> PivotMaker::collectCombinedPivotSummaryData(RoundNum pivotRound,
                                                                                const Address* owner,
                                                                                bool enableVoteCreditLog) {
  if (epstate->GetPivotState(pivotRound)) return getExistingCombinedPivotSummaryData(pivotRound, owner);
  const PivotState* governing = epstate->GetPivotStateAtRound(pivotRound);
  PivotStatePtr state = calculatePivotState(pivotRound, governing ? governing->round : 0,
                                            governing ? governing->getPivotTable().totalVoteCredit : 0,
                                            CalculatePivotStateHash(governing), false, enableVoteCreditLog);
  if (!state) return {{}, -1};
  std::string who = "&";
  if (owner) who += util::strfmt::Sprintf("%.2x", std::vector<uint8_t>(owner->begin(), owner->end()));
  util::clog::Printf(CL_LedgerSync, 5, false, "N#%02d L%s : collectCombinedSummaryData >\n", ledger->Tag(), who);
  return state->CollectCombinedPivotInfoData(owner);
}

Digest PivotMaker::CalculateCombinedPivotSummaryHash(RoundNum pivotRound) {
  auto [leaves, index] = collectCombinedPivotSummaryData(pivotRound, nullptr, false);
  (void)index;
  if (leaves.empty()) return types::BlankDigest;
  // The proof below is built from leaves collected the same way and with the same last argument.
  // Both must change together, or proofs would no longer lead to this hash.
  return types::ReduceDigestArray(leaves, true);
}

std::optional<MerkleProof> PivotMaker::GenerateVoteCastCountProof(RoundNum pivotRound, const Address& owner) {
  auto [leaves, index] = collectCombinedPivotSummaryData(pivotRound, &owner, false);
  // An index outside the leaves, such as the -1 of a round without a state, gives no proof.
  if (index < 0 || static_cast<size_t>(index) >= leaves.size()) return std::nullopt;
  return types::GenerateProofFromDigestArray(nullptr, leaves, index, true).first;
}

// ---------------------------------------------------------------------------

uint32_t PivotMaker::calculateTotalVoteCastCount(RoundNum firstRound, RoundNum lastRound) {
  pivotVoteCastCounting counting(ledger, evicted);
  // The qualified name is needed, because the method hides the free function of the same name.
  return ::qc::ledger::world::calculateTotalVoteCastCount(*chain, counting, firstRound, lastRound);
}

// Computes the new pivot state on top of base and fills an info from it. The state is dropped
// afterwards; what remains is the info and, for a split, the plan in splitPlan. Null means that no
// state could be computed or that the become-host list was too long.
std::shared_ptr<IncentiveInfo> PivotMaker::MakeIncentiveInfo(const PivotState* base, RoundNum currentRound,
                                                             RoundNum newEpochRound, RoundNum pivotRound,
                                                             const types::RetireChecker* checker,
                                                             types::EpochNum newEpoch, RoundNum oldEpochStartRound,
                                                             bool splitWanted) {
  PivotStatePtr state =
      calculatePivotState(pivotRound, base ? base->round : 0, base ? base->getPivotTable().totalVoteCredit : 0,
                          CalculatePivotStateHash(base), true, false);
  if (!state) return nullptr;
  return makeIncentiveInfo(base, currentRound, newEpochRound, pivotRound, checker, newEpoch, oldEpochStartRound,
                           splitWanted, *state);
}

// Changes newPivot as it goes, so the order of the steps decides which fields describe the state
// before evictions and split and which describe it after.
std::shared_ptr<IncentiveInfo> PivotMaker::makeIncentiveInfo(const PivotState* base, RoundNum currentRound,
                                                             RoundNum newEpochRound, RoundNum pivotRound,
                                                             const types::RetireChecker* checker,
                                                             types::EpochNum newEpoch, RoundNum oldEpochStartRound,
                                                             bool splitWanted, PivotState& newPivot) {
  newPivot.checkRound = newEpochRound;
  RoundNum prevIncentiveRound = 0;
  // Stays 0 if no round state with an incentive is found.
  if (RoundStatePtr s = findRSWithIncentive(*chain, oldEpochStartRound)) prevIncentiveRound = s->Core.NextRound;
  // A missing base is expected only at round 1; counting then starts at round 1 with no
  // transactions.
  if (!base && currentRound != 1) util::assert::Should(false, "invalid base pivot state");
  const RoundNum startRound = base ? base->round : 1;
  const types::TotalTxHeight startCount = base ? base->totalAddedTxCount : 0;

  int64_t processedRounds = 0;
  types::TotalTxHeight processedCount = 0;
  if (RoundStatePtr rs = chain->GetRoundState(pivotRound)) {
    // Both rounds are made signed before the subtraction, so a next round below the start gives a
    // negative number and does not wrap. Example: a start at 100 and a next round of 200 give 100
    // rounds, and totals of 5000 against 4200 give 800 transactions.
    processedRounds = static_cast<int64_t>(rs->Core.NextRound) - static_cast<int64_t>(startRound);
    processedCount = rs->Core.TotalAddedTxCount - startCount;
    newPivot.totalAddedTxCount = rs->Core.TotalAddedTxCount;
  }
  if (processedCount < 0) {
    util::clog::Printf(util::clog::CL_Release, 0, false, "N%d#%02d processedTxCount is under zero\n", ledger->Shard(),
                       ledger->Tag());
    // A base that counts more transactions than the pivot round, say 1000 against 900, would give
    // -100; the incentive is then computed for none.
    processedCount = 0;
  }

  auto info = std::make_shared<IncentiveInfo>();
  info->Round = currentRound;
  info->TotalVoteCastCount = calculateTotalVoteCastCount(startRound, pivotRound);
  info->StartRound = startRound;
  info->EndRound = pivotRound;
  info->NewEpoch = newEpoch;
  info->NewEpochRound = newEpochRound;
  // Summary hash, stake and vote credit are taken before evictions and split, so they cover the
  // full state. A replay hands this same PivotStake to makeSplitPlan, so taking it later would
  // change the input of the plan.
  info->PivotSummaryHash = newPivot.CalculateCombinedPivotInfoHash();
  info->PivotStake = newPivot.GetTotalVoteStake(false);
  info->PivotVoteCredit = newPivot.getPivotTable().totalVoteCredit;
  info->PrevIncentiveRound = prevIncentiveRound;
  info->TotalIncentive = calculateTotalIncentive(ledger->World(), ledger->Tag(), ledger->Shard(), pivotRound,
                                                 processedCount, processedRounds);
  if (RoundStatePtr latest = chain->GetLatestRoundState()) info->PrevLink = latest->Core.IncentiveHash;

  if (newEpoch >= 2) {
    // Evictions and a split exclude each other here: if a split is wanted, EvictNodes stays empty.
    // A single shard evicts nobody either.
    if (!splitWanted && ledger->World().ShardCount() > 1 && evicted) {
      const std::vector<Address> becomeHost = evicted->collectBecomeHostNodes(newEpochRound);
      if (becomeHost.size() > static_cast<size_t>(std::numeric_limits<int16_t>::max())) {
        // The index is carried in 16 bits; a list it cannot count is refused.
        util::assert::Should(false, "too many become-host nodes: %d", becomeHost.size());
        return nullptr;
      }
      // The seed is taken two rounds before the new epoch: 500 gives 498 and 3 gives 1. Rounds up
      // to 2 are used as they are, so the subtraction cannot reach 0 or wrap.
      const RoundNum seedRound = newEpochRound > 2 ? newEpochRound - 2 : newEpochRound;
      PivotStateSplitView view(newPivot);
      // info is passed as filled so far, so the fields set above must be in place before this
      // call.
      const std::vector<Address> evictedNodes =
          evicted->collectEvictedNodes(view, pivotRound, GetShardConsensusSeedHash(*chain, seedRound), *info);
      // The index marks where the become-host nodes end in EvictNodes. With 3 of them and 2
      // evicted nodes it is 3: positions 0 to 2 are become-host nodes, 3 and 4 the evicted ones.
      info->EvictToUnstableIndex = static_cast<int16_t>(becomeHost.size());
      info->EvictNodes = appendUnique(becomeHost, evictedNodes);
    }
    if (checker) info->RetireAccounts = accounts->collectRetireAccounts(*checker);
  }
  if (!info->EvictNodes.empty()) {
    // Must come before the split and the hashes, which have to see the state without these nodes,
    // as a replay does.
    Error e = newPivot.RemoveEvictedNodes(info->EvictNodes,
                                          [this](const Address& a, RoundNum r) { return reliableHost(a, r); });
    util::assert::Should(!e, "failed to remove evicted nodes");
  }
  if (splitWanted) {
    PivotStateSplitView view(newPivot);
    MadeSplitPlan plan = splitter->makeSplitPlan(pivotRound, info->EvictNodes, &view, info->PivotStake, nullptr, 0);
    // Assigned even when no plan was found, so a plan from an earlier attempt cannot be matched
    // with this info.
    splitPlan = plan.plan;
    // Tells whether a plan was found, not whether a split was wanted; a replay splits only when
    // this is set.
    info->SplitShard = plan.plan != nullptr;
    if (plan.plan) {
      // Ties the plan to its info, which is how makePivotState recognizes a replay of the same
      // info. The info gets only a copy of the plane and the trial, not the plan, so the two do
      // not own each other.
      plan.plan->incen = info;
      info->SplitPlane = std::make_shared<util::bigmath::Point4>(plan.plane);
      info->SplitTrial = plan.trial;
      adjustBySplit(newPivot, plan, info->EvictNodes);
    }
  }
  {
    PivotStateSplitView view(newPivot);
    info->EvictedStake = getEvictedStakeFromPivotState(info->EvictNodes, view);
  }
  // Hashed last, after the evictions and the split have changed the state.
  info->NewEpochPivotStateHash = newPivot.CalculateHash();
  // The new info follows the latest held one, so that one's shard hash is the link; the first info
  // links to a zero digest.
  const IncentiveInfo* held = epstate->GetLatestIncentiveInfo();
  info->NewEpochShardPivotStateHash =
      ledger->ShardPivotStateHash(newPivot, held ? held->NewEpochShardPivotStateHash : Digest{});
  return info;
}

}  // namespace qc::ledger::world
