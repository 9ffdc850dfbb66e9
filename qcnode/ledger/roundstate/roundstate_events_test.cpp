/*
 * Runs event collection over accounts with hand-built transaction chains in an in-memory
 * environment and compares the resulting lists. Chains are pushed first and the accounts then
 * marked as changed, since collection visits changed accounts; evicted hosts come in by a separate
 * listing. Stub tables in the environment's core supply evictions, shard base rounds and revoked
 * transactions, and must be filled before collecting. The last test searches a single account's
 * chain directly for its opening and key change.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ledger/roundstate/roundstatechain.h"
#include "ledger/roundstate/roundstatechain_test.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::ledger::roundstate {

using account::Account;
using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::AF_immigrating;
using account::AF_off;
using account::AF_on;
using account::AF_splitting0;
using account::AF_splitting1;
using account::OnOffState;
using testing::Addr;
using types::TxPtr;

namespace {

using namespace testing;
using types::TxPtr;

// Accounts with chains over the round-state chain's environment; the span
// under test is rounds 10 to 19 (base 10, next 20).
struct EventsEnv {
  static constexpr RoundNum kBase = 10, kNext = 20;
  // The contract-address table must be open before Collect, which writes to it when it meets an
  // activated open contract.
  EventsEnv() { OpenTable(env.storage.contractAddressStorage, mem->Factory(), "mem/ca"); }
  AccountPtr Account(uint8_t n, RoundNum onAt = 1) { return env.acc.Stored(Addr(n), onAt); }
  ChainBuilder Chain(const AccountPtr& a) { return ChainBuilder{*a, env.acc.st}; }
  // Marks the account changed at the round (as the ledger's push does).
  void Touch(const AccountPtr& a, RoundNum round) { EXPECT_FALSE(env.acc.accounts->updateAccount(a, round)); }
  ValidatedEventList Collect() { return env.rsc.collectValidatedEventList(kBase, kNext); }

  // Declared before env, so it is destroyed after the environment whose table was opened on it.
  std::shared_ptr<util::storage::MemStorageSpace> mem = std::make_shared<util::storage::MemStorageSpace>();
  RSEnv env;
};

// Pushes a stake lock on the given engine. Amount and balance are the same in each call, so locks
// differ by engine, round and place in the chain.
TxPtr Lock(ChainBuilder& c, RoundNum round, const Address& vme) {
  auto t = std::make_shared<types::TxLockStakeForVme>();
  t->Type = types::TX_LOCK_STAKE_FOR_VME;
  t->Round = round;
  t->VmeId = vme;
  t->LockAmount = types::CurrencyFromI64(1);
  t->LockBalance = types::CurrencyFromI64(1);
  EXPECT_FALSE(c.Push(t));
  return t;
}

// Pushes a transaction of type T with the given kind. The fill callback runs before Push, so its
// fields are set by the time the chain takes the transaction.
template <class T>
TxPtr Simple(ChainBuilder& c, types::TxType kind, RoundNum round, const std::function<void(T&)>& fill = {}) {
  auto t = std::make_shared<T>();
  t->Type = kind;
  t->Round = round;
  if (fill) fill(*t);
  EXPECT_FALSE(c.Push(t));
  return t;
}

TEST(ValidatedEvents, BlankStateHasNoListAndValidatedStateStartsAtPreviousValidatedRound) {
  EventsEnv e;
  // States at 5, 7 and 9 with 7 blank: the list for 9 must start at 5 and not at 7.
  RoundState s5 = e.env.Make(5, nullptr);
  ASSERT_EQ(e.env.Push(s5).first, rsresult::WRITE_RS_OK);
  RoundState s7 = RSEnv::Blank(7, *e.env.rsc.GetRoundState(5));
  ASSERT_EQ(e.env.Push(s7).first, rsresult::WRITE_RS_OK);
  RoundState s9 = e.env.Make(9, e.env.rsc.GetRoundState(7).get());
  ASSERT_EQ(e.env.Push(s9).first, rsresult::WRITE_RS_OK);

  EXPECT_FALSE(e.env.rsc.GetValidatedEventList(s7).has_value());

  // Key changes at rounds 4 (before the base 5), 6 and 8 (inside), 9 (not before 9).
  AccountPtr a = e.Account(1);
  ChainBuilder c = e.Chain(a);
  c.ChangeKey(4, 1);
  TxPtr k6 = c.ChangeKey(6, 2);
  // Round 9 equals the state's next round and so lies outside the half-open span; the change at 6
  // must win although this one is newer.
  c.ChangeKey(9, 3);
  e.Touch(a, 6);
  AccountPtr b = e.Account(2);
  ChainBuilder cb = e.Chain(b);
  cb.ChangeKey(4, 4);
  // This account's only change precedes the base round 5, so it must leave no record at all.
  e.Touch(b, 4);

  auto list = e.env.rsc.GetValidatedEventList(s9);
  ASSERT_TRUE(list.has_value());
  const ValidatedEvents* ev = list->Find(a->addr);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->PublicKey, k6);
  EXPECT_EQ(list->Find(b->addr), nullptr) << "only transactions before the base round";
  ASSERT_EQ(list->List.size(), 1u);
  // Find and List must lead to the same object, not to two copies.
  EXPECT_EQ(list->List[0].get(), ev);
}

// Puts each transaction kind on chains of several accounts and collects once, so the checks also
// show that kinds and accounts do not mix.
TEST(ValidatedEvents, TransactionKindsInTheRounds) {
  EventsEnv e;
  AccountPtr rep = e.Account(3);  // alive here in AF_on
  AccountPtr a = e.Account(1);
  ChainBuilder c = e.Chain(a);
  c.Transfer(5, 10);                  // before the base: never counts
  TxPtr open = c.Open(11, Addr(50));  // representative not stored here
  c.ChangeKey(12, 1);
  // Two key changes lie in the span; the walk meets this one first and must not replace it with
  // the one at 12.
  TxPtr newerKey = c.ChangeKey(14, 2);
  c.ChangeKey(20, 3);  // at the next round: does not count
  e.Touch(a, 11);

  AccountPtr b = e.Account(2);
  ChainBuilder cb = e.Chain(b);
  TxPtr openB = cb.Open(12, rep->addr);
  e.Touch(b, 12);

  // Contracts and VM engine blocks.
  AccountPtr d = e.Account(9);
  ChainBuilder cd = e.Chain(d);
  TxPtr call = Simple<types::TxCallContract>(cd, types::TX_CALL_CONTRACT, 11);
  TxPtr transfer = cd.Transfer(12, 5);
  TxPtr blockD = Simple<types::TxVmEngineBlock>(cd, types::TX_VME_BLOCK, 13);
  // Registers ref in the core stub under (Addr(70), idx), the pair the revoke's link carries, so
  // that collection can fetch it. Each call needs its own idx, or it would replace the earlier
  // reference.
  auto revokeOf = [&](const TxPtr& ref, TxHeight idx, RoundNum round) {
    e.env.core.timeoutRefs[{Addr(70), idx}] = ref;
    return Simple<types::TxRevoke>(cd, types::TX_REVOKE, round, [&](types::TxRevoke& r) {
      r.RefLink.RefAddr = Addr(70);
      r.RefLink.RefIndex = idx;
    });
  };
  revokeOf(transfer, 1, 14);              // a transfer: adds nothing
  TxPtr revCall = revokeOf(call, 2, 15);  // a contract call: a revocation
  Simple<types::TxActivateOpenContract>(cd, types::TX_ACTIVATE_OPEN_CONTRACT, 16,
                                        [](types::TxActivateOpenContract& t) { t.SysId = Addr(77); });
  e.Touch(d, 11);
  AccountPtr v = e.Account(8);
  ChainBuilder cv = e.Chain(v);
  TxPtr blockV1 = Simple<types::TxVmEngineBlock>(cv, types::TX_VME_BLOCK, 11);
  TxPtr blockV2 = Simple<types::TxVmEngineBlock>(cv, types::TX_VME_BLOCK, 12);
  e.Touch(v, 11);

  // Created before Collect so that it catches the assertions raised during collection.
  AssertSpy spy;
  ValidatedEventList list = e.Collect();
  EXPECT_EQ(spy.messages.size(), 0u) << "every revoke's reference was found";

  const ValidatedEvents* ea = list.Find(a->addr);
  ASSERT_NE(ea, nullptr);
  EXPECT_EQ(ea->PublicKey, newerKey) << "the newer of two key changes";
  EXPECT_EQ(ea->BoundValidationKey, open);
  EXPECT_EQ(ea->Representative, open);
  EXPECT_EQ(ea->Emigration, open) << "representative not stored in this ledger";

  const ValidatedEvents* eb = list.Find(b->addr);
  ASSERT_NE(eb, nullptr);
  EXPECT_EQ(eb->Representative, openB);
  // The open did name a representative, so this checks the outcome of the emigration test and not
  // a skipped branch.
  EXPECT_EQ(eb->Emigration, nullptr) << "representative alive here in AF_on";
  EXPECT_EQ(list.Find(rep->addr), nullptr);

  ASSERT_EQ(list.ContractEvents.Execute.count(d->addr), 1u);
  EXPECT_EQ(list.ContractEvents.Execute.at(d->addr), (std::vector<TxPtr>{call}));
  ASSERT_EQ(list.ContractEvents.Revoke.count(d->addr), 1u);
  EXPECT_EQ(list.ContractEvents.Revoke.at(d->addr), (std::vector<TxPtr>{revCall}));
  EXPECT_EQ(list.Find(d->addr), nullptr) << "contract and block events make no account record";

  ASSERT_EQ(list.VmeBlock.size(), 2u);
  EXPECT_EQ(list.VmeBlock[0].VmeId, v->addr) << "engine-address order";
  // The walk reaches blockV2 before blockV1, so this order proves the sorted insertion.
  EXPECT_EQ(list.VmeBlock[0].TxList, (std::vector<TxPtr>{blockV1, blockV2}))
      << "ascending height, whatever the walk order";
  EXPECT_EQ(list.VmeBlock[1].VmeId, d->addr);
  EXPECT_EQ(list.VmeBlock[1].TxList, (std::vector<TxPtr>{blockD}));

  // Nothing in the test writes this entry itself; it comes from Collect handling the activation at
  // round 16.
  auto contracts = e.env.storage.contractAddressStorage.Read(Addr(77));
  ASSERT_TRUE(contracts.ok());
  EXPECT_EQ(*contracts, (std::vector<Address>{d->addr}));
}

// The link points to an address with no registered reference, so the lookup fails. The assertion
// is recorded once, and the branch ends before Revoke gets even an empty entry.
TEST(ValidatedEvents, MissingRevokedTransactionIsAssertedAndAddsNothing) {
  EventsEnv e;
  AccountPtr d = e.Account(9);
  ChainBuilder cd = e.Chain(d);
  Simple<types::TxRevoke>(cd, types::TX_REVOKE, 12, [](types::TxRevoke& r) { r.RefLink.RefAddr = Addr(70); });
  e.Touch(d, 12);
  AssertSpy spy;
  ValidatedEventList list = e.Collect();
  EXPECT_EQ(spy.messages.size(), 1u);
  EXPECT_TRUE(list.ContractEvents.Revoke.empty());
}

// Checks each outcome of the emigration test through a guest transaction at round 12. Targets take
// their state at round 8, and that state still holds at round 19, where the test reads it.
TEST(ValidatedEvents, EmigrationTestByTargetState) {
  // The split cases turn on base rounds strictly below 8. Of {0, 6, 9} the last such is 6 at index
  // 1, giving k = 2, while {8, 9} and {8} have none and give k = 0, this environment's shard.
  struct Case {
    const char* name;
    int target;        // -1: not stored here
    OnOffState state;  // the target's state from round 8 on
    ShardNum evictDestP1;
    std::vector<RoundNum> bases;  // the world's shard base rounds
    bool emigrates;
  } cases[] = {
      {"not stored", -1, AF_on, 0, {}, true},
      {"alive on", 3, AF_on, 0, {}, false},
      {"evicted", 3, AF_on, 2, {}, true},
      {"off", 3, AF_off, 0, {}, true},
      {"immigrating", 3, AF_immigrating, 0, {}, false},
      {"splitting0, k=2 not this shard", 3, AF_splitting0, 0, {0, 6, 9}, false},
      {"splitting0, k=0 this shard", 3, AF_splitting0, 0, {8, 9}, true},
      {"splitting1, k=2 not this shard", 3, AF_splitting1, 0, {0, 6, 9}, true},
      {"splitting1, k=0 this shard", 3, AF_splitting1, 0, {8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventsEnv e;
    Address target = Addr(50);
    if (c.target >= 0) {
      // A fresh account is on from round 1; the case's state then takes over from round 8.
      AccountPtr t = e.Account(static_cast<uint8_t>(c.target));
      t->aliveFlags.SetAtPos(c.state, 8, true);
      target = t->addr;
    }
    // An absent entry stands for not evicted, so zero is not stored.
    if (c.evictDestP1) e.env.core.evictDestP1[target] = c.evictDestP1;
    e.env.core.shardBaseRounds = c.bases;
    AccountPtr a = e.Account(1);
    ChainBuilder ca = e.Chain(a);
    TxPtr guest = ca.BecomeGuest(12, target);
    e.Touch(a, 12);
    ValidatedEventList list = e.Collect();
    const ValidatedEvents* ev = list.Find(a->addr);
    ASSERT_NE(ev, nullptr);
    // The representative change is recorded in every case; only Emigration depends on the target's
    // state.
    EXPECT_EQ(ev->Representative, guest);
    EXPECT_EQ(ev->Emigration, c.emigrates ? guest : nullptr);
  }
}

TEST(ValidatedEvents, StakeChangesAndMoves) {
  EventsEnv e;
  const Address vme = Addr(40);
  AccountPtr a = e.Account(1);
  ChainBuilder ca = e.Chain(a);
  Lock(ca, 11, vme);
  // Collection starts from this lock, so the one at round 11 adds neither a second event nor its
  // own transaction.
  TxPtr newer = Lock(ca, 14, vme);
  TxPtr after = ca.Transfer(15, 9);
  ca.Transfer(22, 9);  // after the rounds: not part of the reach-back
  e.Touch(a, 11);

  // A split move alone: stake events only.
  AccountPtr s = e.Account(2);
  ChainBuilder cs = e.Chain(s);
  // Lies before the base round, so only the alive flags can give this account an event.
  cs.Transfer(3, 1);
  s->aliveFlags.SetAtPos(AF_splitting1, 13, true);
  s->aliveFlags.SetAtPos(AF_splitting1, 25, true);  // at or after next: skipped
  e.Touch(s, 13);

  ValidatedEventList list = e.Collect();
  ASSERT_EQ(list.StakeEvents.count(a->addr), 1u);
  const AccountStakeEvents& sa = list.StakeEvents.at(a->addr);
  EXPECT_TRUE(sa.AddrProof.has_value());
  ASSERT_EQ(sa.ChangeStakeEvents.size(), 1u) << "one per engine";
  // The list runs newest first and stops at the newer lock: heights 2 and 1 are in, while the
  // older lock at 0 and the transfer at 3 are out.
  EXPECT_EQ(sa.ChangeStakeEvents.at(vme).Txs, (std::vector<TxPtr>{after, newer}));
  EXPECT_FALSE(sa.StakeMoveShardEvents.has_value());

  // Stake events live in their own map, so a split move makes no account record.
  EXPECT_EQ(list.Find(s->addr), nullptr);
  ASSERT_EQ(list.StakeEvents.count(s->addr), 1u);
  const AccountStakeEvents& ss = list.StakeEvents.at(s->addr);
  ASSERT_TRUE(ss.StakeMoveShardEvents.has_value());
  EXPECT_EQ(ss.StakeMoveShardEvents->AliveFlag.Pos, 13u);
  EXPECT_EQ(ss.StakeMoveShardEvents->AliveFlag.On, AF_splitting1);
  EXPECT_EQ(ss.StakeMoveShardEvents->SummaryHash, s->summaryHash);
  // Recomputed at the span's next round, as the guest hash must describe the guests at that round.
  EXPECT_EQ(ss.StakeMoveShardEvents->GuestHash, s->calculateGuestsHash(EventsEnv::kNext, e.env.acc.st));
  EXPECT_TRUE(ss.AddrProof.has_value());
}

// The stake events of a span verify against the account-trie root of its
// next round, as the world checks a shard's report: the address proof runs
// from the address through the account's leaf, whose chain hash the change
// event's newest transaction gives, to the root.
TEST(ValidatedEvents, StakeEventsVerifyAgainstTheAccountTrieRootOfTheNextRound) {
  EventsEnv e;
  const Address vme = Addr(40);
  AccountPtr a = e.Account(1);
  ChainBuilder ca = e.Chain(a);
  Lock(ca, 12, vme);
  e.Touch(a, 12);
  // Follows the lock, so the change event must reach back over two transactions and the proved
  // leaf is not the lock's own state.
  ca.Transfer(14, 9);
  e.Touch(a, 14);
  // A second account puts another leaf in the trie, so the root no longer depends on the proved
  // account alone.
  AccountPtr other = e.Account(2);
  ChainBuilder co = e.Chain(other);
  co.Transfer(13, 9);
  e.Touch(other, 13);

  ValidatedEventList list = e.Collect();
  ASSERT_EQ(list.StakeEvents.count(a->addr), 1u);
  // Taken for the same round that the proof was built for; the root of another round need not
  // match.
  std::shared_ptr<AccountMPTSnapshot> snap = e.env.acc.accounts->GetAccountsSnapshot(EventsEnv::kNext);
  ASSERT_NE(snap, nullptr);
  const Digest root = snap->GetRootHash();
  const Error checked = CheckStakeEvents(list.StakeEvents, root, EventsEnv::kBase);
  EXPECT_FALSE(checked) << checked.text();
  Digest otherRoot = root;
  // Flipping a single bit shows that the check really compares the proofs with the root it is
  // given.
  otherRoot[0] ^= 1;
  EXPECT_TRUE(CheckStakeEvents(list.StakeEvents, otherRoot, EventsEnv::kBase)) << "another root";
}

TEST(ValidatedEvents, ArrivalGivesImmigrationAndStakeMove) {
  EventsEnv e;
  AccountPtr rep = e.Account(3);
  AccountPtr a = e.Account(1);
  ChainBuilder ca = e.Chain(a);
  ca.Open(5, rep->addr);
  // The arrival round 12 lies in the span, while the open at 5 that names the representative does
  // not.
  a->aliveFlags.SetAtPos(AF_immigrating, 12, true);
  e.Touch(a, 12);
  ValidatedEventList list = e.Collect();
  const ValidatedEvents* ev = list.Find(a->addr);
  ASSERT_NE(ev, nullptr);
  // The round is stored plus one, hence 13; the representative comes from the open even though
  // that is older than the span.
  EXPECT_EQ(ev->Immigration, (ImmigrationEvent{13, rep->addr}));
  EXPECT_EQ(ev->Emigration, nullptr) << "the open lies before the rounds";
  ASSERT_EQ(list.StakeEvents.count(a->addr), 1u);
  ASSERT_TRUE(list.StakeEvents.at(a->addr).StakeMoveShardEvents.has_value());
  EXPECT_EQ(list.StakeEvents.at(a->addr).StakeMoveShardEvents->AliveFlag.On, AF_immigrating);
}

TEST(ValidatedEvents, EvictedHostsWithTheirGuests) {
  // Both sources of evicted addresses must give the same list, so the body runs once per setting
  // of the switch.
  for (bool newCheck : {true, false}) {
    SCOPED_TRACE(newCheck ? "world's evicted nodes" : "ledger's evict record");
    // The switch is global, so its value is kept and put back right after Collect, ahead of the
    // checks on the list, where a failed ASSERT would leave the test.
    const bool saved = types::TF_USE_NEW_EVICT_CHECK;
    types::TF_USE_NEW_EVICT_CHECK = newCheck;
    EventsEnv e;
    AccountPtr host = e.Account(30);
    AccountPtr other = e.Account(31);  // listed, not evicted at the round
    const Address guest = Addr(32), gone = Addr(33);
    ASSERT_FALSE(e.env.acc.accounts->insertGuestHistoryRecord(host, guest, 5, AF_on));
    ASSERT_FALSE(e.env.acc.accounts->insertGuestHistoryRecord(host, gone, 5, AF_on));
    // This guest left at 15, before the next round 20, and so must be missing from Delegatee.
    ASSERT_FALSE(e.env.acc.accounts->insertGuestHistoryRecord(host, gone, 15, AF_off));
    const std::vector<Address> listed{host->addr, other->addr, Addr(34) /* not held */};
    if (newCheck) {
      e.env.core.evictedNodes = listed;
    } else {
      for (const Address& x : listed) e.env.acc.accounts->evictRecord.setAccountEvictInfo(x, 1, 5, 0);
    }
    e.env.core.evictDestP1[host->addr] = 2;
    // Addr(34) counts as evicted but has no account here, whereas other has an account but no
    // eviction; each must be left out for its own reason.
    e.env.core.evictDestP1[Addr(34)] = 2;
    ValidatedEventList list = e.Collect();
    types::TF_USE_NEW_EVICT_CHECK = saved;
    ASSERT_EQ(list.List.size(), 1u);
    const ValidatedEvents* ev = list.Find(host->addr);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Eviction.DestP1, 2);
    EXPECT_EQ(ev->Eviction.Delegatee, (std::vector<Address>{guest}));
  }
}

TEST(ValidatedEvents, NewAccountEventsAtRound) {
  EventsEnv e;
  AccountPtr a = e.Account(1);
  ChainBuilder c = e.Chain(a);
  c.Open(2, Addr(3));  // height 0
  c.ChangeKey(5, 1);   // height 1
  c.ChangeKey(8, 2);   // height 2
  c.Transfer(9, 1);    // height 3
  // The cases sit on the edges of round + 1 >= newRound. The open at round 2 counts for 3 but not
  // for 4, and the key change at 8 counts for 9 but not for 10, which leaves just the transfer.
  struct Case {
    RoundNum newRound;
    bool opened;
    bool keyChanged;
    TxHeight keyHeight;
    uint8_t keyFill;
  } cases[] = {{0, true, true, 2, 2},
               {3, true, true, 2, 2},
               {4, false, true, 2, 2},
               {9, false, true, 2, 2},
               {10, false, false, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.newRound);
    RoundEvents ev = e.env.rsc.SearchNewAccountEventsAtRound(a->addr, k.newRound);
    EXPECT_EQ(ev.AccountOpened.Valid, k.opened);
    if (k.opened) {
      EXPECT_EQ(ev.AccountOpened.Index, 0);
    }
    EXPECT_EQ(ev.KeyChanged.Valid, k.keyChanged);
    if (k.keyChanged) {
      // The newest key change is at height 2 although the walk starts at the transfer, so the
      // height must be lowered for skipped kinds too.
      EXPECT_EQ(ev.KeyChanged.Index, k.keyHeight);
      EXPECT_EQ(ev.KeyChanged.NewKey.v, types::Bytes(32, k.keyFill));
    }
  }
  RoundEvents none = e.env.rsc.SearchNewAccountEventsAtRound(Addr(50), 0);
  EXPECT_FALSE(none.AccountOpened.Valid);
  EXPECT_FALSE(none.KeyChanged.Valid);
  // With the account off from 50 and the world at 1000, the same search that found the open before
  // must now find nothing.
  a->aliveFlags.SetAtPos(AF_off, 50, true);
  e.env.core.worldRound = 1000;
  EXPECT_FALSE(e.env.rsc.SearchNewAccountEventsAtRound(a->addr, 0).AccountOpened.Valid) << "no alive account";
}

}  // namespace
}  // namespace qc::ledger::roundstate
