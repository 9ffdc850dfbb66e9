// Validated event lists and the new-account events of a round.
#include <algorithm>

#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/failedwrites.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/gutil/generic_util.h"

namespace qc::ledger::roundstate {

using account::AccountPtr;
using account::af_isAliveAtPos;
using account::AF_off;
using account::AF_splitting0;
using account::AF_splitting1;
using account::AliveFlagEvent;
using account::GenerateAddrProofAtSnapshot;
using store::AccountsStorage;
using types::TxPtr;

// Returns the record for addr and creates it on first use, so call it only once there is an event
// to store; otherwise an empty record enters List. Index holds raw pointers into List, which stay
// valid as List grows because only the owning unique_ptrs move, not the records.
ValidatedEvents& ValidatedEventList::Events(const Address& addr) {
  auto it = Index.find(addr);
  if (it != Index.end()) return *it->second;
  auto rec = std::make_unique<ValidatedEvents>();
  rec->Addr = addr;
  ValidatedEvents* p = rec.get();
  List.push_back(std::move(rec));
  Index.emplace(addr, p);
  return *p;
}

// Looks up without creating; null means no account record was made for addr, though contract,
// block or stake events may still exist for it.
const ValidatedEvents* ValidatedEventList::Find(const Address& addr) const {
  auto it = Index.find(addr);
  return it == Index.end() ? nullptr : it->second;
}

// Files the block under its engine, with engines in ascending address order. Callers walk a chain
// newest first, so the insert position is searched: blocks met at heights 1 then 0 end up as 0, 1.
void addVmeBlockEvent(ValidatedEventList& list, const Address& vmeId, const types::TxPtr& tx) {
  auto it = std::lower_bound(list.VmeBlock.begin(), list.VmeBlock.end(), vmeId,
                             [](const VmeBlockEvent& e, const Address& a) { return e.VmeId < a; });
  if (it == list.VmeBlock.end() || it->VmeId != vmeId) it = list.VmeBlock.insert(it, VmeBlockEvent{vmeId, {}});
  // Kept in ascending height, one transaction per height.
  auto at = std::lower_bound(it->TxList.begin(), it->TxList.end(), tx->Height,
                             [](const types::TxPtr& t, TxHeight h) { return t->Height < h; });
  // A second transaction of the same height is dropped; the one filed first stays.
  if (at != it->TxList.end() && (*at)->Height == tx->Height) return;
  it->TxList.insert(at, tx);
}

// Half-open range of rounds: baseRound counts, nextRound does not.
struct LedgerRoundStates::eventSpan {
  RoundNum baseRound;
  RoundNum nextRound;
};

// A blank state validates nothing and so has no list. For other states the span reaches back over
// blank ones: with states at 5, 7 (blank) and 9, the list for 9 covers rounds 5 to 8.
std::optional<ValidatedEventList> LedgerRoundStates::GetValidatedEventList(const RoundState& rs) {
  if (rs.IsBlank()) return std::nullopt;
  const RoundNum next = rs.Core.NextRound;
  return collectValidatedEventList(GetPrevValidatedRound(next), next);
}

ValidatedEventList LedgerRoundStates::collectValidatedEventList(RoundNum baseRound, RoundNum nextRound) {
  ValidatedEventList list;
  const eventSpan span{baseRound, nextRound};
  auto byAddr = [](const Address& a, const Address& b) { return a < b; };

  // A failed listing still hands back what it gathered; that set is used.
  auto [changed, err] = accounts->ListChangedAccounts(baseRound, nextRound);
  (void)err;
  // The map drops repeated addresses, and the enumeration in address order makes the order of
  // records independent of the listing's order.
  std::map<Address, bool> changedMap;
  for (const Address& a : changed) changedMap.emplace(a, true);
  util::gutil::MapEnum(changedMap, byAddr, [&](const Address& a, bool) {
    auto [account, ok] = accounts->getRawAccount(a);
    if (ok && account) collectAccountEvents(list, span, account);
    return false;
  });

  std::map<Address, bool> evicted;
  if (types::TF_USE_NEW_EVICT_CHECK) {
    for (const Address& a : core->EvictedNodeAddresses()) evicted.emplace(a, true);
  } else {
    for (const Address& a : accounts->evictRecord.getOrderedAddrList()) evicted.emplace(a, true);
  }
  util::gutil::MapEnum(evicted, byAddr, [&](const Address& a, bool) {
    AccountPtr account = accounts->getAccount(a);
    // An evicted address without a usable account here is passed over; returning false goes on to
    // the next one.
    if (!account) return false;
    const ShardNum destP1 = core->isAccountEvicted(*account, nextRound).first;
    // Zero means not evicted at nextRound. The test precedes Events(a), so a listed but unevicted
    // host gets no empty record.
    if (destP1 == 0) return false;
    EvictionEvent& ev = list.Events(a).Eviction;
    ev.DestP1 = destP1;
    for (const Address& g : accounts->GetAllGuestsAtRound(a, nextRound)) ev.Delegatee.push_back(g);
    return false;
  });
  return list;
}

// Gives the address's stake record and builds its proof the first time only, so a stake move and
// several engine changes share one proof. Without a snapshot for nextRound an empty proof is kept
// and not tried again.
AccountStakeEvents& LedgerRoundStates::stakeEventsWithProof(ValidatedEventList& list, const eventSpan& span,
                                                            const Address& addr) {
  AccountStakeEvents& se = list.StakeEvents[addr];
  if (!se.AddrProof) {
    types::MerkleProof proof;
    // From the address through the account's leaf (sibling 1: its chain
    // hash) to the trie's root, as the world checks it.
    if (auto snap = core->GetAccountsSnapshot(span.nextRound)) (void)GenerateAddrProofAtSnapshot(proof, addr, *snap);
    se.AddrProof = std::move(proof);
  }
  return se;
}

// Overwrites any earlier move of the same account. collectAccountEvents handles the arrival first,
// so a splitting1 event in the span replaces it.
void LedgerRoundStates::setStakeMove(ValidatedEventList& list, const eventSpan& span, const AccountPtr& account,
                                     const AliveFlagEvent& ev) {
  AccountStakeEvents& se = stakeEventsWithProof(list, span, account->addr);
  se.StakeMoveShardEvents = StakeMoveShardEvent{
      ev, account->summaryHash, account->calculateGuestsHash(span.nextRound, *accounts->accountStorage)};
}

// Gathers one changed account's events in three steps: arrival, split move, then transactions. The
// account may come from getRawAccount while off, so each transaction is tested for aliveness at
// its own round.
void LedgerRoundStates::collectAccountEvents(ValidatedEventList& list, const eventSpan& span,
                                             const AccountPtr& account) {
  // Arrival.
  ImmigrationEvent imm = isAccountImmigrated(account, span.baseRound, span.nextRound);
  // RoundP1 is the arrival round plus one, leaving 0 for no arrival: an arrival at round 12 is
  // stored as 13.
  if (imm.RoundP1 != 0) {
    util::assert::Should(imm.RoundP1 - 1 >= span.baseRound, "");
    list.Events(account->addr).Immigration = imm;
    setStakeMove(list, span, account, *account->aliveFlags.GetLatestEvent(true).second);
  }

  // Split move: the newest splitting1 event of the rounds.
  const auto& events = account->aliveFlags.Events();
  // Relies on events being in ascending position. With span 10 to 20, an event at 25 is skipped,
  // one at 13 is taken, and the first below 10 ends the search.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Pos >= span.nextRound) continue;
    if (it->Pos < span.baseRound) break;
    if (it->On == AF_splitting1) {
      setStakeMove(list, span, account, *it);
      break;
    }
  }

  // Transactions of the rounds, newest first.
  AccountsStorage& st = *accounts->accountStorage;
  // The newest-first order matters: collectTxEvent and addStakeChange both keep the first
  // transaction they see, which is thereby the newest of the span.
  for (TxPtr tx = account->getLatestTx(st); tx && tx->Round >= span.baseRound; tx = account->getPrevTx(tx, st)) {
    if (tx->Round >= span.nextRound || !af_isAliveAtPos(account->aliveFlags, tx->Round)) continue;
    collectTxEvent(list, span, account, tx);
    const types::LockBalanceInfo lock = types::GetLockBalanceFromTx(tx.get());
    if (lock.has && lock.vmeId) addStakeChange(list, span, account, tx, *lock.vmeId);
  }
}

void LedgerRoundStates::collectTxEvent(ValidatedEventList& list, const eventSpan& span, const AccountPtr& account,
                                       const TxPtr& tx) {
  const Address& self = account->addr;
  // Keeps the transaction already there. As older ones arrive later, of key changes at rounds 12
  // and 14 the one at 14 stays.
  auto setOnce = [&](TxPtr ValidatedEvents::*field) {
    ValidatedEvents& ev = list.Events(self);
    if (!(ev.*field)) ev.*field = tx;
  };
  // The target is tested only while no newer transaction has filled Emigration, and the account's
  // record is created even if the test then fails.
  auto emigration = [&](const Address& target) {
    ValidatedEvents& ev = list.Events(self);
    if (!ev.Emigration && emigrationTest(target, span.nextRound)) ev.Emigration = tx;
  };
  switch (tx->Type) {
    case types::TX_GENESIS_ACCOUNT:
    case types::TX_OPEN_ACCOUNT: {
      setOnce(&ValidatedEvents::BoundValidationKey);
      setOnce(&ValidatedEvents::PublicKey);
      setOnce(&ValidatedEvents::Representative);
      const Address* repr = types::GetRepresentativeFromTx(self, tx.get());
      // Without a representative the account itself is the target.
      emigration(repr ? *repr : self);
      break;
    }
    case types::TX_BECOME_HOST:
      setOnce(&ValidatedEvents::BoundValidationKey);
      setOnce(&ValidatedEvents::Representative);
      break;
    case types::TX_BECOME_GUEST: {
      if (const Address* repr = types::GetRepresentativeFromTx(self, tx.get())) emigration(*repr);
      setOnce(&ValidatedEvents::Representative);
      setOnce(&ValidatedEvents::BoundValidationKey);
      break;
    }
    case types::TX_CHANGE_KEYPAIR:
      setOnce(&ValidatedEvents::PublicKey);
      break;
    case types::TX_REVOKE: {
      const auto* rv = dynamic_cast<const types::TxRevoke*>(tx.get());
      if (!rv) break;
      // The revoke carries only a link, so the referenced transaction must be fetched to learn its
      // kind. A failed lookup is asserted, and the revoke adds nothing.
      auto ref = core->GetTimeoutRefTx(rv->RefLink.RefAddr, rv->RefLink.RefIndex, self, span.nextRound);
      util::assert::Should(ref.ok(), "");
      if (!ref.ok() || !*ref) break;
      const types::TxType k = (*ref)->Type;
      // The range test relies on the contract kinds having consecutive values from
      // TX_CREATE_CONTRACT to TX_CALL_CONTRACT_FEE; a revoked transfer falls outside it.
      if (k >= types::TX_CREATE_CONTRACT && k <= types::TX_CALL_CONTRACT_FEE)
        list.ContractEvents.Revoke[self].push_back(tx);
      break;
    }
    case types::TX_VME_BLOCK:
      addVmeBlockEvent(list, self, tx);
      break;
    case types::TX_CREATE_CONTRACT:
    case types::TX_CREATE_CONTRACT_FEE:
    case types::TX_CALL_CONTRACT:
    case types::TX_CALL_CONTRACT_FEE:
      // Stored newest first, as the walk delivers them, and without making an account record.
      list.ContractEvents.Execute[self].push_back(tx);
      break;
    case types::TX_ACTIVATE_OPEN_CONTRACT:
      if (const auto* ao = dynamic_cast<const types::TxActivateOpenContract*>(tx.get()))
        store::NoteFailedWrite("cadr", storage->contractAddressStorage.Write(ao->SysId, self));
      break;
    default:
      break;
  }
}

// Makes one change event per engine. The first call comes from the newest lock, so calls for older
// locks on that engine return early.
void LedgerRoundStates::addStakeChange(ValidatedEventList& list, const eventSpan& span, const AccountPtr& account,
                                       const TxPtr& tx, const Address& vmeId) {
  {
    auto it = list.StakeEvents.find(account->addr);
    if (it != list.StakeEvents.end() && it->second.ChangeStakeEvents.count(vmeId)) return;
  }
  AccountStakeEvents& se = stakeEventsWithProof(list, span, account->addr);
  ChangeStakeEvent& ev = se.ChangeStakeEvents[vmeId];
  AccountsStorage& st = *accounts->accountStorage;
  auto [h, from, err] = account->getRoundTxHeight(span.nextRound, true, st);
  (void)h;
  (void)err;
  // Runs from the last transaction before nextRound down to the lock itself, both included. With
  // locks at heights 0 and 1 and a transfer at 2, the event holds 2 and 1.
  for (TxPtr t = from; t && t->Height >= tx->Height; t = account->getPrevTx(t, st)) ev.Txs.push_back(t);
}

// Tells whether an account represented by target leaves this shard by the end of the span; the
// target's state is read at nextRound − 1, the span's last round.
bool LedgerRoundStates::emigrationTest(const Address& target, RoundNum nextRound) {
  auto [acc, ok] = accounts->getRawAccount(target);
  if (!ok || !acc) return true;  // not stored here: no alive-flag event
  // The public eviction test: the account must be alive at nextRound − 1.
  if (af_isAliveAtPos(acc->aliveFlags, nextRound - 1) && core->isAccountEvicted(*acc, nextRound).first != 0)
    return true;
  const AliveFlagEvent& af = *acc->aliveFlags.GetEventAtPos(nextRound - 1, true).second;
  if (af.On == AF_off) return true;
  if (af.On != AF_splitting0 && af.On != AF_splitting1) return false;
  const std::vector<RoundNum> bases = core->ShardBaseRounds();
  ShardNum k = 0;
  // Finds the last base round strictly below the split position; k is its index plus one, or 0 if
  // there is none. For a split at 8, bases {0, 6, 9} give k = 2, while {8, 9} give 0.
  for (size_t i = bases.size(); i-- > 0;) {
    if (bases[i] < af.Pos) {
      k = static_cast<ShardNum>(i + 1);
      break;
    }
  }
  // The two halves of a split answer in opposite ways: splitting0 leaves if k is this shard,
  // splitting1 if it is not.
  return af.On == AF_splitting0 ? k == core->Shard() : k != core->Shard();
}

// Finds the newest account opening and the newest key change from round newRound − 1 on, each with
// its height in the chain. An unknown or dead account gives two invalid events.
RoundEvents LedgerRoundStates::SearchNewAccountEventsAtRound(const Address& receiver, RoundNum newRound) {
  RoundEvents out;
  AccountPtr account = accounts->getAccount(receiver);
  if (!account) return out;
  AccountsStorage& st = *accounts->accountStorage;
  // Heights count from 0, so the newest of four transactions has height 3; the loop lowers this in
  // step with each move back.
  TxHeight height = account->getTxChainHeight() - 1;
  // Adding one to the widened round, rather than taking one from newRound, lets newRound 0 admit
  // the whole chain.
  for (TxPtr tx = account->getLatestTx(st); tx && static_cast<uint64_t>(tx->Round) + 1 >= newRound;
       tx = account->getPrevTx(tx, st), --height) {
    if (tx->Type == types::TX_OPEN_ACCOUNT && !out.AccountOpened.Valid) {
      out.AccountOpened = {true, height};
    } else if (tx->Type == types::TX_CHANGE_KEYPAIR && !out.KeyChanged.Valid) {
      const types::FlexPublicKey* key = types::GetKeyFromTx(tx.get()).first;
      if (key) out.KeyChanged = {true, *key, height};
    }
    if (out.AccountOpened.Valid && out.KeyChanged.Valid) break;
  }
  return out;
}

}  // namespace qc::ledger::roundstate
