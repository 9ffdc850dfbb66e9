// Kill-and-reopen: each writer runs in a child killed with SIGKILL before
// each of its store writes; the reopened folder holds the state before or
// after the change, never a mix.
#include <gtest/gtest.h>

#include "ledger/store/hostkeyseal.h"
#include "ledger/store/storageset.h"
#include "ledger/store/testsupport_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {
namespace {

using namespace testing;

// Shared by the writer, the prepared state and the check. It has to stay within the transaction
// table's run bound of 5001, or that table would need more than one batch and the expected write
// count would no longer hold.
constexpr int kDelayedEntries = 40;

// Delayed deletions: entries of "tx", "txr" and "mis" are deleted (marks),
// one bounded run is carried out, and the close carries out the rest.
[[maybe_unused]] const bool regDelayed =
    RegisterCrashWriter("delayed", [](const std::string& folder, const util::storage::StorageFactory& f) {
      LedgerStorage l;
      // Ends the child at once without running destructors. Code 4 means the open failed; the
      // other writers use 5 for a failed write.
      if (l.SetStorage(f, folder, false)) std::_Exit(4);
      l.SetStorageWritable(true);
      // Marking makes no store write of its own, which is why the test expects 3 writes and not
      // 120.
      for (int i = 0; i < kDelayedEntries; ++i) {
        (void)l.accountsStorage.txStorage.Del(Addr(1), i);
        (void)l.recvInfoStorage.txRecvInfoStorage.Del(Addr(2), i);
        (void)l.montInfoStorage.Del(Addr(3), i);
      }
      l.DeleteTxDelayed();
      l.CloseStorage();
    });

// Token base replaced: old balances out, round and new balances in.
[[maybe_unused]] const bool regTokens =
    RegisterCrashWriter("tokenbase", [](const std::string& folder, const util::storage::StorageFactory& f) {
      LedgerStorageHold h;
      if (h.SetStorage(f, folder, false)) std::_Exit(4);
      h.SetStorageWritable(true);
      types::TokenValues tokens;
      // Four tokens with ids 10 to 13, against ids 1 to 3 in the prepared state. Count, first id
      // and round (9 against 5) all differ, so old and new cannot be confused.
      for (uint8_t t = 10; t < 14; ++t) {
        types::TokenValuePair p;
        p.TokenID[0] = t;
        p.TokenValue = types::CurrencyFromI64(t);
        tokens.push_back(p);
      }
      if (h.holdAccountStorage.WriteTokenBalances(Addr(1), 9, tokens)) std::_Exit(5);
      h.CloseStorage();
    });

// Puts the version into all three records. Version 0 has one alive event, summary height 0 and one
// guest; version 1 has two events, height 1 and two guests. A record left over from the other
// version then stands out.
TestAccount crashAccount(int version) {
  TestAccount a;
  a.addr = Addr(1);
  a.aliveFlags.SetAtPos(6, 10, false);
  if (version > 0) a.aliveFlags.SetAtPos(0, 20, false);
  a.summary = std::make_shared<TestSummary>(TestSummary{version, Dig(static_cast<uint8_t>(version)), Dig(9)});
  a.guestsHolder = std::make_shared<TestGuests>();
  a.guestsHolder->guests.resize(static_cast<size_t>(version + 1));
  // Without the flag the guests record would not be part of the batch, and the check would find
  // the old guest count.
  a.needWriteGuests = true;
  return a;
}

// Account record, guests and summary of one account.
[[maybe_unused]] const bool regAccount =
    RegisterCrashWriter("account", [](const std::string& folder, const util::storage::StorageFactory& f) {
      LedgerStorage l;
      if (l.SetStorage(f, folder, false)) std::_Exit(4);
      l.SetStorageWritable(true);
      TestAccount a = crashAccount(1);
      if (l.accountsStorage.accountStorage.Write(a.addr, a)) std::_Exit(5);
      l.CloseStorage();
    });

// Key binds of an open account and the host record.
[[maybe_unused]] const bool regKeyBinds =
    RegisterCrashWriter("keybinds", [](const std::string& folder, const util::storage::StorageFactory& f) {
      // The same key as the fixture sets, so that the writer and the check work with one sealing
      // key.
      SetHostKeySealingKey(SealingKey{3});
      LedgerStorageHold h;
      if (h.SetStorage(f, folder, false)) std::_Exit(4);
      h.SetStorageWritable(true);
      if (h.keyBindInfoStorage.Write(Addr(1), std::vector<types::KeyBindInfo>(3))) std::_Exit(5);
      // Has to come second. With the order swapped, a kill between the writes would leave one bind
      // beside a host record, which the check reports as Mixed.
      if (h.holdAccountStorage.WriteKeyBindInfo(Addr(1), types::KeyBindInfo{})) std::_Exit(5);
      h.CloseStorage();
    });

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableStorage(true);
    SetHostKeySealingKey(SealingKey{3});
  }
  // The key is set through a free function and not held by the fixture, so it is cleared to keep
  // it from reaching later tests.
  void TearDown() override { SetHostKeySealingKey(std::nullopt); }
};

TEST_F(CrashTest, DelayedDeletionsAreAllOrNothing) {
  auto prepare = [](const std::string& folder) {
    LedgerStorage l;
    ASSERT_FALSE(l.SetStorage(util::storage::leveldbstorage::Factory(), folder, true));
    l.SetStorageWritable(true);
    const auto tx = MakeTx(0, Digest{}, 1);
    // Each table gets its own owner and the same 40 heights that the writer deletes. The check
    // looks at key counts, so one transaction can serve for all entries.
    for (int i = 0; i < kDelayedEntries; ++i) {
      ASSERT_FALSE(l.accountsStorage.txStorage.Write(Addr(1), i, *tx));
      ASSERT_FALSE(l.recvInfoStorage.txRecvInfoStorage.Write(TestRecvInfo{Addr(2), i, {}, 0, false, {}}));
      ASSERT_FALSE(l.montInfoStorage.Write(Addr(3), i, tx.get(), nullptr, nullptr, 1, 2, {}));
    }
    l.CloseStorage();
  };
  auto check = [](const std::string& folder) {
    LedgerStorage l;
    EXPECT_FALSE(l.SetStorage(util::storage::leveldbstorage::Factory(), folder, false));
    // The sum is 120 at the start and falls to 80, 40 and 0 as each table's batch goes through.
    const int64_t n = l.accountsStorage.txStorage.GetDataStorage()->GetKeyCount() +
                      l.recvInfoStorage.txRecvInfoStorage.GetDataStorage()->GetKeyCount() +
                      l.montInfoStorage.GetDataStorage()->GetKeyCount();
    l.CloseStorage();
    // Each table's run is one batch: every count is either all or none.
    if (n == 3 * kDelayedEntries) return CrashState::Before;
    // Has to come before the remainder test, since 0 % 40 is also 0 and a finished run would be
    // taken for Before. A sum of 80, with one table done, counts as Before, while 85 is Mixed.
    if (n == 0) return CrashState::After;
    // A killed run between tables leaves whole tables done: not a mix of entries.
    return n % kDelayedEntries == 0 ? CrashState::Before : CrashState::Mixed;
  };
  // The name picks the writer, so it must match the one given to RegisterCrashWriter.
  KillPointReport r = ForEachKillPoint("delayed", prepare, check);
  EXPECT_EQ(r.writes, 3);  // one batch per table
}

TEST_F(CrashTest, TokenBaseWriteIsOneChange) {
  auto prepare = [](const std::string& folder) {
    LedgerStorageHold h;
    ASSERT_FALSE(h.SetStorage(util::storage::leveldbstorage::Factory(), folder, true));
    h.SetStorageWritable(true);
    types::TokenValues old;
    for (uint8_t t = 1; t < 4; ++t) {
      types::TokenValuePair p;
      p.TokenID[0] = t;
      p.TokenValue = types::CurrencyFromI64(t);
      old.push_back(p);
    }
    ASSERT_FALSE(h.holdAccountStorage.WriteTokenBalances(Addr(1), 5, old));
    h.CloseStorage();
  };
  auto check = [](const std::string& folder) {
    LedgerStorageHold h;
    EXPECT_FALSE(h.SetStorage(util::storage::leveldbstorage::Factory(), folder, false));
    Result<TokenBalances> tb = h.holdAccountStorage.ReadTokenBalances(Addr(1));
    h.CloseStorage();
    // The prepared folder already holds balances, so a readable record is due at each kill point
    // and a failed read cannot count as Before.
    if (!tb.ok()) return CrashState::Mixed;
    // The size is compared first, so Tokens[0] is not reached when the list is empty.
    if (tb->Round == 5 && tb->Tokens.size() == 3 && tb->Tokens[0].TokenID[0] == 1) return CrashState::Before;
    if (tb->Round == 9 && tb->Tokens.size() == 4 && tb->Tokens[0].TokenID[0] == 10) return CrashState::After;
    return CrashState::Mixed;
  };
  KillPointReport r = ForEachKillPoint("tokenbase", prepare, check);
  // Removing the old balances and storing the new ones must share one batch; a second write would
  // open a kill point between them.
  EXPECT_EQ(r.writes, 1);
}

TEST_F(CrashTest, AccountAndSummaryAreOneChange) {
  auto prepare = [](const std::string& folder) {
    LedgerStorage l;
    ASSERT_FALSE(l.SetStorage(util::storage::leveldbstorage::Factory(), folder, true));
    l.SetStorageWritable(true);
    TestAccount a = crashAccount(0);
    ASSERT_FALSE(l.accountsStorage.accountStorage.Write(a.addr, a));
    l.CloseStorage();
  };
  auto check = [](const std::string& folder) {
    LedgerStorage l;
    EXPECT_FALSE(l.SetStorage(util::storage::leveldbstorage::Factory(), folder, false));
    AccountStorage& acc = l.accountsStorage.accountStorage;
    Result<TestAccount> a = acc.Read<TestAccount>(Addr(1));
    // Read separately, because the account read gives only an empty, unloaded guests holder.
    Result<TestGuests> g = acc.ReadGuests<TestGuests>(Addr(1));
    l.CloseStorage();
    // Both versions store a summary and guests, so a missing one is a failure at each kill point,
    // and the error texts are reported with it.
    if (!a.ok() || !g.ok() || !a->summary) {
      ADD_FAILURE() << (a.ok() ? "" : a.error().text()) << " / " << (g.ok() ? "" : g.error().text());
      return CrashState::Mixed;
    }
    const int flags = a->aliveFlags.GetEventCount();
    const int v = a->summary->Height;
    const size_t guests = g->guests.size();
    // The three values come from three different records. Two events with height 0, for example,
    // would mean a new account record beside an old summary, and falls through to Mixed.
    if (flags == 1 && v == 0 && guests == 1) return CrashState::Before;
    if (flags == 2 && v == 1 && guests == 2) return CrashState::After;
    return CrashState::Mixed;
  };
  KillPointReport r = ForEachKillPoint("account", prepare, check);
  // Three records but one write, because AccountStorage::Write collects them in a single batch.
  EXPECT_EQ(r.writes, 1);
}

TEST_F(CrashTest, KeyBindWritesAreWholeRecords) {
  auto prepare = [](const std::string& folder) {
    LedgerStorageHold h;
    ASSERT_FALSE(h.SetStorage(util::storage::leveldbstorage::Factory(), folder, true));
    h.SetStorageWritable(true);
    // One bind and no host record, so the writer's three binds and its host record can each be
    // recognised on their own.
    ASSERT_FALSE(h.keyBindInfoStorage.Write(Addr(1), std::vector<types::KeyBindInfo>(1)));
    h.CloseStorage();
  };
  auto check = [](const std::string& folder) {
    LedgerStorageHold h;
    EXPECT_FALSE(h.SetStorage(util::storage::leveldbstorage::Factory(), folder, false));
    auto [binds, err] = h.keyBindInfoStorage.Read(Addr(1));
    // Only the presence of the host record matters, since the prepared folder has none.
    const bool hasBind = h.holdAccountStorage.ReadKeyBindInfo(Addr(1)).ok();
    h.CloseStorage();
    if (err) return CrashState::Mixed;
    if (binds.size() == 1 && !hasBind) return CrashState::Before;
    if (binds.size() == 3 && hasBind) return CrashState::After;
    // Two tables, two writes: the first done, the second not yet, is the
    // state between two changes, each whole.
    return binds.size() == 3 ? CrashState::Before : CrashState::Mixed;
  };
  KillPointReport r = ForEachKillPoint("keybinds", prepare, check);
  // The kill before the first write leaves one bind and the kill before the second leaves three,
  // both without a host record; the check takes either as Before.
  EXPECT_EQ(r.writes, 2);
}

}  // namespace
}  // namespace qc::ledger::store
