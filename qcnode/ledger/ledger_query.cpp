// Account and round queries of the shard ledger that answer its interfaces
// (the others are the part query::LedgerQueries, query/ledger_queries.h).
#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

#include "ledger/ledger.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger {

using account::Account;
using account::AccountPtr;
using account::AF_emigrating;
using account::AF_immigrating;
using account::AF_off;
using account::AF_on;
using account::AF_splitting0;
using account::AF_splitting1;
using account::AliveFlagEvent;
using account::Grant;
using account::LatestRound;
using account::OnOffState;
using account::onOffTraits;
using account::PivotStatePtr;
using account::PivotSummaryInfo;
using account::SummaryInfo;
using recvinfo::RI_RECEIVE;
using recvinfo::RI_TIMEOUT;
using recvinfo::TxiState;
using recvinfo::TxRecvInfoPtr;
using roundstate::IncentiveInfoPtr;
using roundstate::LedgerRoundStates;
using roundstate::RoundStatePtr;
using store::AccountsStorage;
using world::NewShardResult;
using world::ShardInfo;
using world::WorldRoundStatePtr;

namespace cerrors = qc::util::cerrors;

namespace {

const Error& lqInvalidAccount() { return cerrors::New(cerrors::E_InvalidAccount); }

// The event in effect at round - 1 (none before round 1 or when the list has
// no event at that position).
const AliveFlagEvent* lqEventBefore(const Account& a, RoundNum round) {
  // Round 0 has no round before it, so the subtraction is skipped and the callers take the null as
  // no event. For round 8 the position asked for is 7, so an event placed at 8 itself is not seen
  // yet.
  if (round == 0) return nullptr;
  return a.aliveFlags.GetEventAtPos(round - 1, false).second;
}

// True when this shard is the side of a split that loses the account: under AF_splitting0 that is
// the last shard, under AF_splitting1 the parent. With parent 1 and last 4, an AF_splitting1
// account is dropped by shard 1 and an AF_splitting0 account by shard 4. Any other state or shard
// gives false.
bool lqIsSplitDrop(OnOffState s, ShardNum shard, ShardNum last, ShardNum parent) {
  return (s == AF_splitting0 && shard == last) || (s == AF_splitting1 && shard == parent);
}

// For a contract address, the VM engine whose own contract it would be: the
// same address with the VM-engine class byte. None for other classes.
std::optional<Address> lqEngineOfOwnContract(const Address& addr) {
  if (addr.GetClass() != types::AccountClass_Contract) return std::nullopt;
  Address engine = addr;
  engine[types::AddressSize - 1] = types::AccountClass_VmEngine;
  return engine;
}

}  // namespace

// Folds the look-up's pair into one pointer, so callers need to test for null and nothing else.
AccountPtr Ledger::rawAccount(const Address& addr) {
  auto [a, ok] = accounts.getRawAccount(addr);
  return ok ? a : nullptr;
}

AccountPtr Ledger::aliveAccount(const Address& addr) { return accounts.getAccount(addr); }

std::pair<AccountPtr, bool> Ledger::getAccount(const Address& addr) {
  AccountPtr a = accounts.getAccount(addr);
  return {a, a != nullptr};
}

std::pair<AccountPtr, bool> Ledger::getAccountAtRound(const Address& addr, RoundNum round) {
  AccountPtr a = accounts.getAccountAtRound(addr, round);
  return {a, a != nullptr};
}

// Judged by the event in effect at round - 1. AF_on is settled in whichever shard asks; a
// splitting account is settled on the side its flag names. With last shard 3, AF_splitting1 is
// settled in shard 3 and AF_splitting0 in the others. An unknown account, no event, or a state
// such as AF_off or AF_immigrating gives false.
bool Ledger::IsAccountSettledAtRound(const Address& addr, RoundNum round) {
  AccountPtr a = rawAccount(addr);
  if (!a) return false;
  const AliveFlagEvent* ev = lqEventBefore(*a, round);
  if (!ev) return false;
  switch (ev->On) {
    case AF_on:
      return true;
    case AF_splitting0:
      return shard != lastShard();
    case AF_splitting1:
      return shard == lastShard();
    default:
      return false;
  }
}

Result<TxPtr> Ledger::GetAccountTx(const Address& addr, TxHeight height) {
  AccountPtr a = rawAccount(addr);
  if (!a) return lqInvalidAccount();
  return a->getTx(height, getAccountsStorage());
}

// Callers must tell three answers apart: an error (unknown account, or a round that cannot be
// looked up), a successful null (nothing to show before the round), and the transaction itself.
Result<TxPtr> Ledger::GetAccountTxBeforeRound(const Address& addr, RoundNum round) {
  AccountPtr a = rawAccount(addr);
  if (!a) return lqInvalidAccount();
  // Rounds older than the summary are refused before the height search.
  if (a->summary && round < a->summary->Round) return Error::Text("not found");
  auto [h, tx, err] = a->getRoundTxHeight(round, false, getAccountsStorage());
  (void)tx;
  if (err) return Error::Text("not found");
  // h counts the transactions below the round, so the wanted one sits at h - 1. A count of 0 is a
  // valid answer with no transaction, not a failure.
  if (h <= 0) return TxPtr{};
  // A height the summary covers may have no stored chunk. With a summary height of 20 and h = 20,
  // position 19 is looked up in heightChunks; if it is absent the answer is a successful null and
  // the read below is not tried.
  if (a->summary && h <= a->summary->Height && !a->heightChunks.HasPos(h - 1)) return TxPtr{};
  Result<TxPtr> r = a->getTx(h - 1, getAccountsStorage());
  if (!r.ok()) return Error::Text("not found");
  return *r;
}

Result<TxPtr> Ledger::GetAccountLatestTx(const Address& addr) {
  AccountPtr a = rawAccount(addr);
  if (!a) return lqInvalidAccount();
  return a->getLatestTx(getAccountsStorage());
}

TxPtr Ledger::SearchFollowTx(const Address& receiver, const Address& sender, TxHeight senderHeight,
                             const ShortDigest& txLink, RoundNum confirmedRound) {
  AccountPtr a = aliveAccount(receiver);
  if (!a) return nullptr;
  return a->searchFollowTx(sender, senderHeight, txLink, confirmedRound, getAccountsStorage());
}

// An unknown account is an error, while a missing or too recent summary is a successful null. With
// a summary of round 50, round 49 gets null and round 50 gets the summary.
Result<std::shared_ptr<SummaryInfo>> Ledger::GetAccountSummary(const Address& addr, RoundNum round) {
  AccountPtr a = rawAccount(addr);
  if (!a) return lqInvalidAccount();
  if (a->summary && round >= a->summary->Round) return a->summary;
  return std::shared_ptr<SummaryInfo>{};
}

// An empty optional means the account is unknown. A known account without an event before the
// round gets the initial event instead, so callers also look at Pos before they act on the flag.
std::optional<AliveFlagEvent> Ledger::GetAccountAliveFlag(const Address& addr, RoundNum round) {
  AccountPtr a = rawAccount(addr);
  if (!a) return std::nullopt;
  if (const AliveFlagEvent* ev = lqEventBefore(*a, round)) return *ev;
  return onOffTraits::InitialEvent();
}

// ---------------------------------------------------------------------------
// Round queries

RoundNum Ledger::GetLatestValidatedRound() {
  RoundStatePtr s = roundStates.GetValidatedRoundState(getLastRound());
  return s ? s->GetRound() : 0;
}

RoundNum Ledger::GetPrevValidatedRound(RoundNum round) {
  // Asking at round - 1 keeps the answer below the given round; 0 stands for none, both here and
  // when no validated state is found.
  if (round == 0) return 0;
  RoundStatePtr s = roundStates.GetValidatedRoundState(round - 1);
  return s ? s->GetRound() : 0;
}

namespace {
// The oldest validated round state above round, walking back from start.
RoundStatePtr lqOldestValidatedAbove(LedgerRoundStates& chain, RoundStatePtr cur, RoundNum round) {
  // Keeps the last non-blank state met while stepping down. From 12 with round 9, where 11 is
  // blank and each state links to the one before: 12 is kept, 11 is passed over, 10 is kept, and 9
  // ends the loop, so 10 is returned.
  RoundStatePtr found = cur;
  while (cur && cur->GetRound() > round) {
    if (!cur->IsBlank()) found = cur;
    const RoundNum prev = cur->Core.PrevNextRound;
    // The link must lead strictly downwards; without this check a state that points at itself or
    // upwards would keep the loop running forever.
    if (prev >= cur->GetRound()) break;
    cur = chain.GetRoundState(prev);
    // A state of another round than the one linked to is not followed, so the walk ends with what
    // was found so far.
    if (cur && cur->GetRound() != prev) break;
  }
  return found;
}
}  // namespace

RoundStatePtr Ledger::getNextValidatedRoundStateAfter(RoundNum round) {
  return lqOldestValidatedAbove(roundStates, roundStates.GetValidatedRoundState(getLastRound()), round);
}

RoundStatePtr Ledger::getNextValidatedRoundStateAfterIncPolka(RoundNum round) {
  return lqOldestValidatedAbove(roundStates, roundStates.GetValidatedRoundStateIncPolka(getLastRound()), round);
}

RoundNum Ledger::GetRecvHashPrevValidatedRound(RoundNum round) {
  const RoundStatePtr& polka = roundStates.rsChain.polkaRS;
  // The polka state stands in for the previous validated round when it is newer than the latest
  // next round, lies below the asked round and carries an account hash. With latest next round 20
  // and such a polka at 21, round 22 gets 21, while round 21 falls back to GetPrevValidatedRound.
  if (polka && polka->GetRound() > roundStates.GetLatestNextRound() && polka->GetRound() < round &&
      polka->Core.AcctHash != types::BlankDigest) {
    return polka->GetRound();
  }
  return GetPrevValidatedRound(round);
}

RoundNum Ledger::GetRecvHashConfirmedRound(RoundNum round) {
  // Two steps back: with rounds 19 and 20 validated and no polka in use, round 21 gives 20 first
  // and then 19.
  return GetPrevValidatedRound(GetRecvHashPrevValidatedRound(round));
}

RoundStatePtr Ledger::getShardRS(ShardNum s, RoundNum round) {
  // The ledger's own shard is answered from its round states, another shard from the world info.
  // Null covers a missing world info, an unknown shard and an unknown round alike, so callers must
  // check it.
  if (s == shard) return roundStates.GetRoundState(round);
  if (!worldInfo) return nullptr;
  ShardInfo* info = worldInfo->GetShardInfo(s);
  if (!info) return nullptr;
  return info->GetRoundState(round, worldInfo->GetShardsStorage());
}

// An empty error means the account may create a transaction. The decision rests on the type of the
// account's latest transaction; an account without one, or with a type not listed in the switch,
// is not blocked.
Error Ledger::isAccountBlockedTxCreation(const Account& account, types::TxType txType, RoundNum round) {
  Account& a = const_cast<Account&>(account);
  AccountsStorage& st = getAccountsStorage();
  TxPtr top = a.getLatestTx(st);
  if (!top) return {};
  const RoundNum vr = GetLatestValidatedRound();
  switch (top->Type) {
    case types::TX_GENESIS_ACCOUNT:
    case types::TX_OPEN_ACCOUNT:
    case types::TX_BECOME_HOST: {
      // After these types the account waits until its representative is in this shard and the
      // transaction's round lies strictly below the latest validated one: a transaction of round
      // 30 still blocks at validated round 30 and clears at 31.
      const Address* repr = types::GetRepresentativeFromTx(a.Addr(), top.get());
      if (!repr || !HasAccount(*repr)) return Error::Text("repr does not exist in this shard");
      if (!(top->Round < vr)) return Error::Text("tx round is smaller than confirmed round state.");
      return {};
    }
    case types::TX_BECOME_GUEST: {
      if (!(top->Round < vr)) return Error::Text("confirmed round is smaller than top become guest tx round");
      if (worldInfo) {
        const WorldRoundStatePtr& w = worldInfo->GetLatestValidatedWorldRoundState();
        if (w && w->Core.AddShardRound > 1 && round >= w->Core.AddShardRound &&
            worldInfo->splitShardCount < worldInfo->GetGoalShardCount()) {
          // While the shard count is below its goal and this shard is the parent of the next
          // split, the account is held back, even if the representative test below would let it
          // through.
          NewShardResult next = worldInfo->GetNewShard();
          if (!next.err && next.parent == shard) return Error::Text("waiting shard split");
        }
      }
      const Address* repr = types::GetRepresentativeFromTx(a.Addr(), top.get());
      // The blank address is excluded so that a ledger without a host address does not match a
      // blank representative.
      if (repr && *repr == getHostAddr() && getHostAddr() != Address{}) return {};
      // The way out when this ledger's host is not the representative: another attempt to become
      // host or guest, more than 5 rounds later. With the top transaction at round 40, round 45 is
      // still refused and round 46 passes.
      if ((txType == types::TX_BECOME_HOST || txType == types::TX_BECOME_GUEST) && round > top->Round + 5) return {};
      return Error::Text("waiting 5 rounds after failed BECOME_GUEST attempt.");
    }
    case types::TX_CLOSE_ACCOUNT:
      return Error::Text("closed account");
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------
// Receiver and shard-membership checks

bool Ledger::CanUpdateAccount(const Address& receiver, RoundNum confirmingRound) {
  // The event at confirmingRound itself is consulted first. An event at position 0, or a state the
  // tests below do not settle such as AF_on, falls through to the membership checks.
  if (AccountPtr a = rawAccount(receiver)) {
    const AliveFlagEvent* ev = a->aliveFlags.GetEventAtPos(confirmingRound, false).second;
    if (ev && ev->Pos != 0) {
      const ShardNum last = lastShard(), parent = parentOfLastShard();
      if (ev->On == AF_off) return false;
      if (ev->On == AF_immigrating) return true;
      if (lqIsSplitDrop(ev->On, shard, last, parent)) return false;
      // The counterpart of lqIsSplitDrop: the parent keeps AF_splitting0 accounts and the last
      // shard takes AF_splitting1 ones, so either may update the account during the split.
      if ((ev->On == AF_splitting0 && shard == parent) || (ev->On == AF_splitting1 && shard == last)) return true;
    }
  }
  // An account that is not here can still be updated by being opened: its address must be usable,
  // have its home in this shard and not be opened yet.
  if (!HasAccountAtRound(receiver, confirmingRound)) {
    return IsUsableHomeAddress(receiver, confirmingRound) && IsHomeShardAndIsAccountNotOpened(receiver, confirmingRound);
  }
  bool emigrating = false, evictedOut = false;
  evicted.ExecuteCallbackWhenAccountIsOutgoing(
      receiver, confirmingRound, [&](const Address&) { emigrating = true; }, [&](ShardNum) { evictedOut = true; });
  // A present account that is on its way out is refused when emigrating; an evicted one is refused
  // only with the feature flag set.
  if (emigrating) return false;
  if (evictedOut && types::TF_PREVENT_CREATING_TX_FOR_EVICTED_ACCOUNT) return false;
  return true;
}

bool Ledger::isValidReceiverForRecvList(const Address& receiver, RoundNum confirmingRound, bool includeEmigrating) {
  // GetAccountAliveFlag looks at confirmingRound - 1, one position earlier than CanUpdateAccount
  // does. With an AF_off event at 12 and confirmingRound 12, this check still sees the state at
  // 11, so the two methods can differ for that round.
  if (std::optional<AliveFlagEvent> ev = GetAccountAliveFlag(receiver, confirmingRound); ev && ev->Pos != 0) {
    if (ev->On == AF_off) return false;
    if (ev->On == AF_emigrating && !includeEmigrating) return false;
  }
  if (HasAccountAtRound(receiver, confirmingRound)) return true;
  return IsUsableHomeAddress(receiver, confirmingRound) && IsHomeShardAndIsAccountNotOpened(receiver, confirmingRound);
}

bool Ledger::IsUsableHomeAddress(const Address& addr, RoundNum round) {
  // A VM engine's own contract (the engine's id with the contract class
  // byte: the engine's deposits and withdrawals run through it) shares its
  // key address with the engine's account by construction. That one twin
  // does not make it unusable; any other twin still does.
  const std::optional<Address> engine = lqEngineOfOwnContract(addr);
  const Address* besides = engine ? &*engine : nullptr;
  // The conflict test comes first, so neither the class shortcut nor a known receiver can make a
  // conflicting address usable.
  if (accounts.isConflictingAddress(addr, besides)) return false;
  if (addr[23] != 0 && !types::TF_CHECK_ATU_RANGE_FOR_NON_USER_ACCOUNT) return true;
  // A receiver already known is accepted without the hour test, and a rejected one is refused
  // without it; the rest are judged by the round's hour.
  auto [known, reject] = recvInfos.checkKnownReceiverAddress(addr, besides);
  if (known) return true;
  if (reject) return false;
  // A consensus predicate: the hour comes from the round, not from this
  // machine's clock; without a known hour the address is not usable.
  // A round past the ledger's current one (the receive list's "no limit")
  // is judged at the current round.
  const RoundNum at = std::min(round, getLastRound());
  std::optional<types::AgeTimeUnitNum> hour = roundClock ? roundClock->HourOfRound(at) : std::nullopt;
  return hour && addr.IsInUsableRangeAt(*hour);
}

bool Ledger::IsAccountMovedToSplitShard(const Address& addr, RoundNum confirmingRound) {
  AccountPtr a = rawAccount(addr);
  if (!a) return false;
  const AliveFlagEvent* ev = a->aliveFlags.GetEventAtPos(confirmingRound, false).second;
  if (!ev || ev->Pos == 0) return false;
  const ShardNum last = lastShard(), parent = parentOfLastShard();
  // Before the account is switched off, the split flag itself tells whether this shard loses it.
  if (ev->On != AF_off) return lqIsSplitDrop(ev->On, shard, last, parent);
  // An AF_off event hides the reason, so the state one round earlier is examined. With the split
  // flag at 20 and AF_off at 21, confirming round 21 finds the split and gives true; round 22
  // finds AF_off in both places and gives false.
  const AliveFlagEvent* before = lqEventBefore(*a, confirmingRound);
  if (!before || before->Pos == 0) return false;
  return lqIsSplitDrop(before->On, shard, last, parent);
}

RoundNum Ledger::GetAccountConfirmingHashRound(const Address& addr, RoundNum confirmingRound) {
  auto [a, ok] = getAccountAtRound(addr, confirmingRound);
  // Without the account at that round there is nothing to adjust, and the confirming round is
  // returned unchanged.
  if (!ok) return confirmingRound;
  return a->GetConfirmingHashRound(confirmingRound);
}

void Ledger::MarkEvictNode(const Address& nodeHost, RoundNum round, ShardNum destShard) {
  AccountPtr a = aliveAccount(nodeHost);
  if (!a) return;
  // The eviction is recorded just for an account that is its own representative at the round; one
  // represented by another is left alone.
  if (a->getTargetRepresentativeWithTx(round, getAccountsStorage()).first != nodeHost) return;
  accounts.evictRecord.setAccountEvictInfo(nodeHost, destShard, round, Tag ? *Tag : 0);
}

std::shared_ptr<PivotSummaryInfo> Ledger::getAccountPivotSummary(const Address& addr, RoundNum round) {
  const auto& pivots = epochs.epstate.pivotStates;
  // The front pivot state answers for rounds from its own onwards, and its entry counts only if
  // the account has been in this shard since before the pivot's round.
  if (!pivots.empty() && pivots.front() && round >= pivots.front()->GetRound()) {
    const PivotStatePtr& p = pivots.front();
    auto it = p->pivotInfos.find(addr);
    if (it != p->pivotInfos.end()) {
      std::optional<RoundNum> since = HasAccountAtRound(addr, round);
      if (since && *since < p->GetRound()) return it->second;
    }
  }
  // Round 1 can be answered without a pivot entry: the summary is built from the genesis
  // transaction at height 0, with its balance as the stake and the account as its own
  // representative. An account that starts with another type gets null.
  if (round == 1) {
    AccountPtr a = aliveAccount(addr);
    if (!a) return nullptr;
    Result<TxPtr> first = a->getTx(0, getAccountsStorage());
    if (!first.ok() || !*first || (*first)->Type != types::TX_GENESIS_ACCOUNT) return nullptr;
    auto [has, bal] = types::GetBalanceFromTx(first->get());
    if (!has) return nullptr;
    auto s = std::make_shared<PivotSummaryInfo>();
    s->Round = 1;
    s->VoteRepresentative = addr;
    s->VoteCredit = 1;
    s->VoteStake = bal;
    s->VoteCastCount = 0;
    s->IsReliableNode = shard == 0;
    return s;
  }
  return nullptr;
}

std::tuple<RoundNum, bool, bool> Ledger::FindConsistentRound(
    RoundNum confirmedRound, RoundNum prunedRound, uint64_t count,
    const std::function<std::optional<Digest>(RoundNum)>& getRSHash,
    const std::function<std::optional<Digest>(RoundNum)>& getMPTHash) {
  sync::ConsistentRoundChain chain;
  const auto& idx = roundStates.rsChain.index;
  // An empty index has no positions to ask for, so bottom and top keep the values the chain struct
  // starts with.
  if (idx.GetChunkCount() > 0) {
    chain.bottom = idx.GetBottomPos();
    chain.top = idx.GetTopPos();
  }
  chain.available = IsAvailable();
  chain.shard = shard;
  return sync::FindConsistentRound(chain, confirmedRound, prunedRound, count, getRSHash, getMPTHash);
}

// ---------------------------------------------------------------------------
// Lead look-ups

std::tuple<TxPtr, RoundNum, Error> Ledger::GetRefTx(const Address& sender, TxHeight index, const Address& receiver,
                                                    RoundNum round) {
  // Besides looking up the lead, this can change the receive list: a lead whose referenced
  // transactions were rejected is finalized on the way, so the call is not a pure read.
  TxRecvInfoPtr info = recvInfos.getTxRecvInfo(RI_RECEIVE, receiver, sender, index);
  if (!info || !info->TxiLead || !info->TxiLead->Tx) return {nullptr, 0, Error::Text("not found recv info")};
  const TxiState& lead = *info->TxiLead;
  // A confirmed round of 0 means not confirmed yet. A lead confirmed at 14 is refused for round 13
  // and accepted from 14 on.
  if (lead.ConfirmedRound == 0 || round < lead.ConfirmedRound)
    return {nullptr, 0, Error::Text("lead tx is not confirmed")};
  if (!info->VtxiLead && !canActivate(info->TxiLead.get(), round)) return {nullptr, 0, Error::Text("cannot activate")};
  if (lead.Tx->Type == types::TX_TRANSFER_COIN_EXPRESS) {
    const auto* x = dynamic_cast<const types::TxTransferCoinExpress*>(lead.Tx.get());
    if (!x) return {nullptr, 0, Error::Text("invalid tx type")};
    if (Error e = expressTxRefInfos.AreAllRefTxsConfirmed(x->Source)) {
      if (cerrors::ErrCode(e) == cerrors::E_RejectedRefTx) {
        // The host is told of the rejection while no follow transaction exists and the held chain
        // serves this shard. This runs before the entry is finalized, since both the follow test
        // and lead read from that entry.
        if (!info->TxiFollow && holdTxChain && holdTxChain->IsLocalShard(shard)) {
          if (types::IEventProc* ev = holdTxChain->EventProc()) ev->OnRejectTx(sender, lead.Tx);
        }
        const RoundNum vr = GetLatestValidatedRound();
        // The entry is changed first and then handed to the list with the same validated round, so
        // the list is updated with the finalized state. The caller still gets the rejection error.
        info->forceToFinalize(vr);
        recvInfos.updateTxRecvInfo(RI_RECEIVE, receiver, info, vr);
      }
      return {nullptr, 0, e};
    }
  }
  return {lead.Tx, lead.ConfirmedRound, Error()};
}

std::tuple<TxPtr, RoundNum, Error> Ledger::GetTimeoutRefTx(const Address& sender, TxHeight index,
                                                           const Address& receiver, RoundNum round) {
  // Same confirmation rule as GetRefTx, but on the timeout list, with no activation test and no
  // check of express sources.
  TxRecvInfoPtr info = recvInfos.getTxRecvInfo(RI_TIMEOUT, receiver, sender, index);
  if (!info || !info->TxiLead || !info->TxiLead->Tx) return {nullptr, 0, Error::Text("not found recv info")};
  const TxiState& lead = *info->TxiLead;
  if (lead.ConfirmedRound == 0 || round < lead.ConfirmedRound)
    return {nullptr, 0, Error::Text("lead tx is not confirmed")};
  return {lead.Tx, lead.ConfirmedRound, Error()};
}

std::tuple<std::shared_ptr<types::VmTxState>, RoundNum, Error> Ledger::GetRefVtx(const Address& receiver,
                                                                                 const types::RefTxInfo& refTxInfo,
                                                                                 RoundNum round) {
  TxRecvInfoPtr info = recvInfos.getTxRecvInfoOfVtx(RI_RECEIVE, receiver, refTxInfo);
  if (!info) return {nullptr, 0, Error::Text("not found recv info")};
  // A missing lead, a lead without its state, and one not confirmed by the round give the same
  // error, so callers cannot tell them apart.
  if (!info->VtxiLead || !info->VtxiLead->Vtx || info->VtxiLead->ConfirmedRound == 0 ||
      round < info->VtxiLead->ConfirmedRound)
    return {nullptr, 0, Error::Text("lead vtx is not confirmed")};
  return {info->VtxiLead->Vtx, info->VtxiLead->ConfirmedRound, Error()};
}

bool Ledger::IsExistingToken(const TokenID& tokenID) {
  Address creator{};
  // The creator's address is rebuilt from the token id: the bytes are copied and the class byte at
  // 23 is swapped for the creator's class. Contract tokens also have byte 19 cleared, so ids that
  // differ just in that byte lead to the same contract. An id of another class is no token.
  std::copy(tokenID.begin(), tokenID.end(), creator.begin());
  switch (tokenID[23]) {
    case types::AccountClass_UserToken:
      creator[23] = types::AccountClass_User;
      break;
    case types::AccountClass_ContractToken:
      creator[19] = 0;
      creator[23] = types::AccountClass_Contract;
      break;
    default:
      return false;
  }
  auto [account, found] = getAccount(creator);
  if (!found || !account) return false;
  // The rebuilt address proves nothing by itself; the creator's account must confirm that it made
  // this very id.
  return account->isCreatedToken(tokenID, getAccountsStorage());
}

}  // namespace qc::ledger
