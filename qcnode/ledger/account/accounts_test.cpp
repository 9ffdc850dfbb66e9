/*
 * Drives the accounts container through a fixture that binds it to in-memory stores and to fakes
 * of the ledger, receive-info and hold-chain interfaces. A test stores accounts through the
 * fixture, sets fields of the fake ledger to choose rounds and locks, calls the container, then
 * checks the records and what the fakes noted down. Clearing the account cache between steps makes
 * the next look-up go to the stored record. An Error is true when it holds a failure, so
 * ASSERT_FALSE around a call means that the call succeeded.
 */
#include "ledger/account/accounts.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "ledger/account/accountsfixture_test.h"
#include "util/cerrors/cerrors.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::account {

using types::Address;
using types::KeyAddress;
using types::RoundNum;

namespace {

using namespace testing;

// Two addresses with the same 20-byte key address.
Address Twin(const Address& a, uint8_t cls) {
  Address b = a;
  // The first 20 bytes stay equal. XOR with a non-zero constant changes byte 20 whatever its
  // value, so the result differs from a even when byte 23 already equals cls.
  b[20] ^= 0x5A;
  b[23] = cls;
  return b;
}

// GoogleTest builds a new fixture object for each test, so stores, fakes and cache start empty and
// no state carries over from one test to the next.
class AccountsTest : public ::testing::Test {
 protected:
  // The default round 10 lies below the fake ledger's initial world round of 100, so the switch-on
  // already counts as past.
  AccountPtr Stored(const Address& addr, RoundNum onAt = 10) { return env.Stored(addr, onAt); }
  Accounts& acc() { return *env.accounts; }
  AccountsEnv env;
};

TEST_F(AccountsTest, TwinsNeverSeeEachOthersRecordCachedOrNot) {
  const Address a = Addr(1);
  const Address b = Twin(a, 0);
  AccountPtr stored = Stored(a);
  // Cached: the twin is not found and is reported as conflicting.
  auto [got, ok] = acc().getRawAccount(b);
  EXPECT_FALSE(ok);
  EXPECT_EQ(got, nullptr);
  // The conflict is with a's record, found under the same key part. Asked about a itself, the
  // container finds that very record and reports no conflict.
  EXPECT_TRUE(acc().isConflictingAddress(b));
  EXPECT_FALSE(acc().isConflictingAddress(a));
  // An address whose key part differs from a's in its last byte only does
  // not conflict with a.
  Address near = b;
  near[19] ^= 0x01;
  EXPECT_FALSE(acc().isConflictingAddress(near));
  // Not cached: the same answers.
  acc().accountCache.Clear();
  EXPECT_FALSE(acc().getRawAccount(b).second);
  EXPECT_TRUE(acc().getRawAccount(a).second);
  // Both stored: each finds its own record, in either cache state.
  AccountPtr twin = Stored(b, 12);
  for (int pass = 0; pass < 2; ++pass) {
    auto [ra, oka] = acc().getRawAccount(a);
    auto [rb, okb] = acc().getRawAccount(b);
    ASSERT_TRUE(oka && okb);
    EXPECT_EQ(ra->addr, a);
    EXPECT_EQ(rb->addr, b);
    // The twins were switched on at different rounds, 10 and 12, so this shows that the contents
    // belong to b and not just the address.
    EXPECT_EQ(rb->aliveFlags.GetLatestPos(), 12u);
    // Empties the cache for the second pass, which then has to read both records from the store.
    acc().accountCache.Clear();
  }
  // The trie's key-address look-up finds none when two leaves share it.
  env.ledger.worldRound = 20;
  (void)acc().GetAccountsSnapshot(20);
  // The snapshot just taken flushed both accounts into the trie, so the look-up fails because the
  // 20-byte prefix is ambiguous and not because the leaves are missing.
  KeyAddress k{};
  std::copy(a.begin(), a.begin() + 20, k.begin());
  EXPECT_FALSE(acc().lookupAccountByKeyAddr(k).second);
  KeyAddress none{};
  EXPECT_FALSE(acc().lookupAccountByKeyAddr(none).second);
}

// The switch-on at round 30 is invisible to getAccount while the world round is 30 and visible at
// 31: an event takes effect for that look-up one round after it was recorded.
TEST_F(AccountsTest, GetAccountFollowsAliveFlags) {
  env.ledger.worldRound = 30;
  AccountPtr a = Stored(Addr(2), 30);
  EXPECT_EQ(acc().getAccount(Addr(2)), nullptr) << "only event at the current round";
  env.ledger.worldRound = 31;
  EXPECT_NE(acc().getAccount(Addr(2)), nullptr);
  EXPECT_TRUE(acc().IsRawAccountExist(Addr(2)));
  // Asking about round 30 itself does count the event at 30, unlike getAccount at world round 30.
  EXPECT_TRUE(acc().IsAccountAwakeAt(Addr(2), 30));
}

// With the lock at 20, a change at 10 is dropped and one at 25 is accepted. Round 0 is accepted
// although it too is below the lock.
TEST_F(AccountsTest, AliveFlagChangesHonourTheConsensusLock) {
  AccountPtr a = Stored(Addr(3), 5);
  env.ledger.consensusLock = 20;
  acc().setAccountAliveFlagAtRound(a, AF_off, 10);
  EXPECT_EQ(a->aliveFlags.GetLatestV(), AF_on) << "below the lock: unchanged";
  EXPECT_TRUE(env.hold.calls.empty());
  acc().setAccountAliveFlagAtRound(a, AF_off, 0);
  EXPECT_EQ(a->aliveFlags.GetAtPos(0), AF_off);
  acc().setAccountAliveFlagAtRound(a, AF_off, 25);
  // Three changes were asked for, at 10, 0 and 25. The one at 10 was dropped before the hold chain
  // heard of it, which leaves two notifications.
  EXPECT_EQ(env.hold.calls.size(), 2u);
  EXPECT_EQ(env.recv.resets.size(), 2u);
}

TEST_F(AccountsTest, DisableTwiceKeepsFirstOffAndClearsReceiveData) {
  AccountPtr a = Stored(Addr(4), 5);
  ASSERT_FALSE(acc().disableAccount(a, 20));
  ASSERT_FALSE(acc().disableAccount(a, 20));
  // The two events are on at 5 and off at 20; the second disable adds no third one. The clean-up
  // calls counted below are nevertheless made on both disables.
  EXPECT_EQ(a->aliveFlags.GetEventCount(), 2);
  EXPECT_EQ(env.recv.cleared.size(), 2u);
  EXPECT_EQ(env.recv.montDeleted.size(), 2u);
  EXPECT_EQ(env.ledger.forgotConflicts.size(), 2u);
  // Stored as off.
  acc().accountCache.Clear();
  auto [b, ok] = acc().getRawAccount(Addr(4));
  ASSERT_TRUE(ok);
  EXPECT_EQ(b->aliveFlags.GetLatestV(), AF_off);
}

TEST_F(AccountsTest, RemoveAccount) {
  EXPECT_EQ(ErrCode(acc().removeAccount(Addr(5), true)), cerrors::E_NoAccount);
  AccountPtr a = Stored(Addr(5), 5);
  ChainBuilder c{*a, env.st};
  c.Transfer(6, 1);
  c.Transfer(7, 1);
  ASSERT_FALSE(acc().removeAccount(Addr(5), true));
  EXPECT_FALSE(acc().getRawAccount(Addr(5)).second);
  EXPECT_FALSE(env.st.txStorage.Read(Addr(5), 0).ok());
  util::chunklist::HeightChunks idx;
  EXPECT_TRUE(env.st.txStorage.ReadTxIndex(Addr(5), idx));
  EXPECT_EQ(env.recv.removed.size(), 1u);
  AccountPtr contract = Stored(Addr(6, 2), 5);
  ASSERT_FALSE(acc().removeAccount(Addr(6, 2), false));
  // One entry after two successful removals: the ledger is told about the contract account but not
  // about the plain account removed before it.
  EXPECT_EQ(env.ledger.removedContracts.size(), 1u);
}

TEST_F(AccountsTest, EnumerationAndSnapshotErrors) {
  Stored(Addr(8), 5);
  Stored(Addr(7), 5);
  std::vector<Address> seen;
  ASSERT_FALSE(acc()._enumAccounts(true, true, 0, [&](const AccountPtr& a) {
    seen.push_back(a->addr);
    return Error();
  }));
  // The accounts were stored as 8, then 7, and come back as 7, then 8, so with these arguments the
  // enumeration runs in address order and not in order of creation.
  EXPECT_EQ(seen, (std::vector<Address>{Addr(7), Addr(8)}));
  seen.clear();
  ASSERT_FALSE(acc().enumAccountsAtRound(10, [&](const AccountPtr& a) {
    seen.push_back(a->addr);
    return Error();
  }));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(acc().getAliveCount(10), 2u);
}

// The IBLT entries are the stored accounts, each with its raw hash: the
// trie's leaf where it has one, else the hash of the record (an account
// written but not yet in the trie, one switched off); a leaf whose record is
// gone is left out.
TEST_F(AccountsTest, IbltEntriesAreTheStoredAccountsWithTheirRawHashes) {
  env.ledger.worldRound = 20;
  Stored(Addr(1), 5);
  AccountPtr moved = Stored(Addr(2), 6);
  ChainBuilder c{*moved, env.st};
  c.Transfer(8, 1);
  ASSERT_FALSE(acc().updateAccount(moved, 8));
  AccountPtr off = Stored(Addr(3), 7);
  Stored(Addr(5), 7);
  // The snapshot flushes accounts 1, 2, 3 and 5 into the trie. The steps below must come after it,
  // since they create records and leaves that disagree with each other.
  ASSERT_TRUE(acc().GetAccountsSnapshot(20));
  ASSERT_FALSE(acc().disableAccount(off, 12));
  ASSERT_FALSE(acc().removeAccountRecords(Addr(5)));
  // writeAccount stores the record without marking the address for the trie, which updateAccount
  // would do. This gives a stored account that has no leaf.
  AccountPtr unmarked = acc().createAccount(Addr(4)).first;
  unmarked->aliveFlags.SetAtPos(AF_on, 9, false);
  ASSERT_FALSE(acc().writeAccount(unmarked));
  ASSERT_TRUE(acc().accountMPT.extmpt->GetHash(Addr(5))) << "the trie still has the removed account's leaf";
  ASSERT_FALSE(acc().accountMPT.extmpt->GetHash(Addr(4)));

  std::map<Address, Digest> got, want;
  // emplace fails on a repeated key, so the inner check also proves that no address is reported
  // twice.
  ASSERT_FALSE(
      acc().EnumAccountIBLT([&](const Address& a, const Digest& h) { EXPECT_TRUE(got.emplace(a, h).second); }));
  // Account 5 is left out on purpose: its records are gone and only its leaf remains. Comparing
  // whole maps makes an extra entry fail as well as a missing one.
  for (uint8_t i : {1, 2, 3, 4}) {
    std::optional<Digest> h = acc().GetRawAccountHash(Addr(i));
    ASSERT_TRUE(h) << int(i);
    want[Addr(i)] = *h;
  }
  EXPECT_EQ(got, want);
}

TEST_F(AccountsTest, RetireScanAndOrders) {
  env.ledger.worldRound = 50;
  AccountPtr closed = Stored(Addr(9), 5);
  ChainBuilder c{*closed, env.st};
  auto t = std::make_shared<types::TxCloseAccount>();
  t->Type = types::TX_CLOSE_ACCOUNT;
  t->Round = 49;
  ASSERT_FALSE(c.Push(t));
  ASSERT_FALSE(acc().updateAccount(closed, 49));
  // Serves as the control: this account has no closing transaction, so the list below must not
  // contain it.
  Stored(Addr(10), 5);
  types::RetireChecker none;  // nothing retireable for inactivity
  auto list = acc().collectRetireAccounts(none);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Owner, Addr(9));
  // Height is the number of transactions in the chain, one after the close, and not the height 0
  // of the closing transaction itself.
  EXPECT_EQ(list[0].Height, 1);

  std::vector<Address> removedGuests;
  // With round 40, the order of round 45 is skipped and both orders of round 30 are carried out.
  // Addr(11) has no stored account: its order is still reported to the ledger, but the guest
  // callback runs for Addr(10) alone.
  acc().RetireAccounts(40,
                       {RetireAccountInfo{Addr(10), 0, 45, 0}, RetireAccountInfo{Addr(10), 0, 30, 0},
                        RetireAccountInfo{Addr(11), 0, 30, 3}},
                       [&](const Address& a) { removedGuests.push_back(a); });
  EXPECT_EQ(removedGuests, (std::vector<Address>{Addr(10)}));
  EXPECT_EQ(env.ledger.retired.size(), 2u) << "the order after the round is skipped";
  auto [r10, ok] = acc().getRawAccount(Addr(10));
  EXPECT_EQ(r10->aliveFlags.GetLatestV(), AF_off);
}

// Sets up one obstacle at a time and lifts it before the next, so that the error text shows which
// rule refused the revival. The last attempt runs with none left and succeeds.
TEST_F(AccountsTest, ReviveRulesAndRevivedAddresses) {
  env.ledger.consensusLock = 30;
  auto s = std::make_shared<SummaryInfo>();
  s->Round = 5;
  s->Height = 0;
  EXPECT_EQ(acc().ReviveAccount(Addr(12), 20, s).error().text(), "blocked to revive account by consensus lock");
  env.ledger.consensusLock = 0;
  // The account's switch-on at 40 is not older than the requested revival round 40, which is
  // enough to refuse it.
  AccountPtr a = Stored(Addr(13), 40);
  EXPECT_EQ(acc().ReviveAccount(Addr(13), 40, s).error().text(), "blocked to revive account by revive block round");
  s->UserInfo = std::make_shared<UserSummaryInfo>();
  s->UserInfo->TargetRepresentative = Addr(99);
  env.ledger.evicted.insert(Addr(99));
  EXPECT_EQ(acc().ReviveAccount(Addr(12), 20, s).error().text(),
            "blocked to revive account because representative was evict");
  env.ledger.evicted.clear();
  env.ledger.addShardRound = 10;
  env.ledger.goalShardCount = 2;
  env.ledger.nextSplitting = 0;
  EXPECT_EQ(acc().ReviveAccount(Addr(12), 20, s).error().text(), "blocked to revive account by shard split");
  // Withdrawing the add-shard round lifts the split rule by itself; the goal of two shards stays
  // set.
  env.ledger.addShardRound.reset();
  Result<AccountPtr> r = acc().ReviveAccount(Addr(12), 20, s);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)->aliveFlags.GetLatestV(), AF_reviving);
  EXPECT_EQ((*r)->summary->Round, 5u);
  std::vector<Address> listed;
  // The revival at 20 is listed up to round 25 and gone from 26, a window of five rounds.
  // ClearOldRevivedAddress uses the same boundary, so an address is not dropped while it can still
  // be listed.
  acc().EnumRevivedAddress(25, [&](const Address& x) { listed.push_back(x); });
  EXPECT_EQ(listed.size(), 1u);
  listed.clear();
  acc().EnumRevivedAddress(26, [&](const Address& x) { listed.push_back(x); });
  EXPECT_TRUE(listed.empty());
  acc().ClearOldRevivedAddress(25);
  EXPECT_EQ(acc().revivedAddress.size(), 1u);
  acc().ClearOldRevivedAddress(26);
  EXPECT_TRUE(acc().revivedAddress.empty());
}

TEST_F(AccountsTest, ReliableNodesAndKeys) {
  env.ledger.genesis = Addr(1);
  // The genesis address counts as reliable although no account is stored for it.
  EXPECT_TRUE(acc().isReliableNodeHostAtPivotRound(Addr(1), 10));
  EXPECT_FALSE(acc().isReliableNodeHostAtPivotRound(Addr(14), 10));
  AccountPtr a = Stored(Addr(14), 5);
  env.ledger.pivotReliable = true;
  EXPECT_TRUE(acc().isReliableNodeHostAtPivotRound(Addr(14), 10));
  // An empty optional means the ledger knows nothing about the pivot, and that is treated as not
  // reliable.
  env.ledger.pivotReliable.reset();
  EXPECT_FALSE(acc().isReliableNodeHostAtPivotRound(Addr(14), 10));
  EXPECT_EQ(ErrCode(acc().GetAccountValidateKey_WithSplitOff(Addr(14), 10).second), cerrors::E_InvalidAccount);
  AccountPtr host = Stored(Addr(15), 5);
  ChainBuilder c{*host, env.st};
  c.Open(5, Addr(15));
  // The list names the same address twice: both positions get a key, so keys line up with the
  // input, and the index returned is that of the first match.
  auto [keys, idx, err] = acc().FindVpkList(10, {Addr(15), Addr(15)}, &host->addr);
  ASSERT_FALSE(err);
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(keys.size(), 2u);
  // Addr(14) has no open transaction and therefore no validation key. One such address fails the
  // whole request, and no partial list comes back.
  auto [k2, i2, e2] = acc().FindVpkList(10, {Addr(15), Addr(14)}, nullptr);
  EXPECT_TRUE(e2);
  EXPECT_TRUE(k2.empty());
}

TEST_F(AccountsTest, GuestHistories) {
  AccountPtr host = Stored(Addr(20), 5);
  AccountPtr guest = Stored(Addr(21), 5);
  ChainBuilder c{*guest, env.st};
  c.Open(6, host->addr);
  ASSERT_FALSE(acc().UpdateGuestHistory(guest, 6, false, true));
  ASSERT_TRUE(host->guestsHolder);
  EXPECT_EQ(acc().GetAllGuestsAtRound(host->addr, 6), (std::vector<Address>{guest->addr}));
  EXPECT_TRUE(acc().GetAllGuestsAtRound(host->addr, 5).empty());
  // Recording on again from a later round changes nothing.
  const size_t lazy = acc().accountMPT.lazyAddresses.size();
  ASSERT_FALSE(acc().insertGuestHistoryRecord(host, guest->addr, 9, AF_on));
  EXPECT_EQ(host->guestsHolder->Lookup(guest->addr)->GetEventCount(), 1);
  EXPECT_EQ(acc().accountMPT.lazyAddresses.size(), lazy);
  // Off for a guest the host does not have: inserted, empty, removed again.
  ASSERT_FALSE(acc().insertGuestHistoryRecord(host, Addr(22), 9, AF_off));
  EXPECT_EQ(host->guestsHolder->Lookup(Addr(22)), nullptr);
  // The same representative at r and r + 1 with both flags: assertion, no change.
  {
    AssertSpy spy;
    ASSERT_FALSE(acc().UpdateGuestHistory(guest, 20, true, true));
    EXPECT_TRUE(spy.Saw("oldRepr == newRepr ?"));
  }
  // The stored holder reads back after a cache miss.
  acc().accountCache.Clear();
  auto [guests, found] = acc().GetGuestsOf(host->addr);
  ASSERT_TRUE(found);
  EXPECT_EQ(guests.size(), 1u);
  // Rewind of the open transaction removes the history and the holder.
  auto [h2, ok] = acc().getRawAccount(host->addr);
  ASSERT_TRUE(ok);
  ASSERT_FALSE(acc().RewindGuestHistory(guest, guest->getLatestTx(env.st)));
  EXPECT_FALSE(h2->guestsHolder);
  EXPECT_EQ(ErrCode(acc().GetGuestsHolder(Addr(99)).error()), cerrors::E_InvalidAccount);
}

TEST_F(AccountsTest, PruneGuests) {
  AccountPtr host = Stored(Addr(30), 5);
  host->MakeGuestHolder();
  for (uint8_t g : {31, 32}) {
    ::qc::ledger::account::AliveFlags h;
    h.SetAtPos(AF_on, 5, false);
    h.SetAtPos(AF_off, 8, false);
    host->guestsHolder->Update(Addr(g), h);
  }
  ::qc::ledger::account::AliveFlags keep;
  keep.SetAtPos(AF_on, 5, false);
  keep.SetAtPos(AF_off, 8, false);
  keep.SetAtPos(AF_on, 12, false);
  // At round 10 the event in force is off at 8, but on at 12 still lies ahead. The guest therefore
  // stays and keeps just the event at 12.
  host->guestsHolder->Update(Addr(33), keep);
  auto [updated, err] = acc().PruneGuests(host, 10, true);
  ASSERT_FALSE(err);
  EXPECT_TRUE(updated);
  ASSERT_TRUE(host->guestsHolder);
  EXPECT_EQ(host->guestsHolder->GetCount(), 1) << "two consecutive guests removed in one pass";
  EXPECT_EQ(host->guestsHolder->Lookup(Addr(33))->GetEventCount(), 1);
  auto [u2, e2] = acc().PruneGuests(host, 20, true);
  ASSERT_FALSE(e2);
  // Repeating the prune at the same round finds nothing more to drop, and must say so through the
  // flag.
  auto [u3, e3] = acc().PruneGuests(host, 20, true);
  EXPECT_FALSE(u3);
  (void)u2;
  // The last guest's in-force event is off and is its last event: the
  // guest goes, and the host keeps no holder.
  AccountPtr lone = Stored(Addr(34), 5);
  lone->MakeGuestHolder();
  ::qc::ledger::account::AliveFlags h;
  h.SetAtPos(AF_on, 5, false);
  h.SetAtPos(AF_off, 8, false);
  lone->guestsHolder->Update(Addr(35), h);
  auto [u4, e4] = acc().PruneGuests(lone, 10, true);
  ASSERT_FALSE(e4);
  EXPECT_TRUE(u4);
  EXPECT_FALSE(lone->guestsHolder);
  // Makes the next look-up read the store, which shows that the prune wrote the host and did not
  // merely change the cached object.
  acc().accountCache.Clear();
  auto [reread, ok] = acc().getRawAccount(Addr(34));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(reread->HasGuests()) << "written without guests";
}

}  // namespace
}  // namespace qc::ledger::account
