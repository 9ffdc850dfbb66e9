#include "ledger/account/accountsmpt.h"

#include <gtest/gtest.h>

#include "ledger/account/accounts.h"
#include "ledger/account/accountsfixture_test.h"
#include "util/cerrors/cerrors.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/strfmt/strfmt.h"

namespace cerrors = qc::util::cerrors;

namespace qc::ledger::account {

using store::AFPendingAddrStorage;
using store::EnableStorage;
using types::Address;
using types::RoundNum;

namespace {

using namespace testing;

TEST(AccountTrieTraits, KeysAndHashes) {
  Address k{};
  k[0] = 0xAB;
  k[23] = 0xCD;
  EXPECT_EQ(extMptAccountTraits::KeySegmentAt(k, 0), 0xA);
  EXPECT_EQ(extMptAccountTraits::KeySegmentAt(k, 1), 0xB);
  EXPECT_EQ(extMptAccountTraits::KeySegmentAt(k, 47), 0xD);
  EXPECT_EQ(extMptAccountTraits::KeySegmentAt(k, 48), 0);
  EXPECT_EQ(extMptAccountTraits::MarshalKey(k, 5).size(), 3u);
  EXPECT_EQ(extMptAccountTraits::MarshalKey(k, 48).size(), 24u);
  EXPECT_EQ(extMptAccountTraits::UnmarshalKey(types::Bytes(4, 0), 6).error().text(), "Address Size error");
  EXPECT_TRUE(extMptAccountTraits::UnmarshalKey(types::Bytes(3, 0), 6).ok());
  EXPECT_EQ(extMptAccountTraits::UnmarshalHash(types::Bytes(31, 0)).error().text(), "Hash Size error");
  const Digest h = Dig(1);
  EXPECT_EQ(extMptAccountTraits::HashCombine(Digest{}, h), h);
  EXPECT_EQ(extMptAccountTraits::HashCombine(h, Digest{}), h);
  EXPECT_EQ(extMptAccountTraits::HashCombine(Digest{}, Digest{}), Digest{});
  EXPECT_EQ(intMptAccountTraits::KeyBitAt(k, 0), 1);
  EXPECT_EQ(intMptAccountTraits::KeyBitAt(k, 1), 0);
  EXPECT_EQ(intMptAccountTraits::KeyBitLimit(k), 192);
}

class AccountTrieTest : public ::testing::Test {
 protected:
  Accounts& acc() { return *env.accounts; }
  AccountMPT& mpt() { return acc().accountMPT; }
  AccountPtr Stored(const Address& addr, RoundNum onAt) { return env.Stored(addr, onAt); }
  AccountsEnv env;
};

// The flush takes the account last written for each lazy address; one
// removed before the flush leaves the trie, and the flush empties
// "lazyaddr", addresses left there before the accounts were set up included.
TEST_F(AccountTrieTest, FlushTakesTheWrittenAccountsAndEmptiesTheLazyTable) {
  ASSERT_FALSE(env.st.lazyAddrStorage.Write(Addr(9)));  // left by an earlier run
  env.accounts = std::make_unique<Accounts>();
  ASSERT_FALSE(env.accounts->Init(&env.st, &env.ledger, &env.recv, &env.hold));
  AccountPtr a = Stored(Addr(1), 2);
  AccountPtr b = Stored(Addr(2), 2);
  acc().accountCache.Clear();
  ASSERT_FALSE(acc().removeAccount(Addr(2), true));
  auto snap = acc().GetAccountsSnapshot(3);
  ASSERT_TRUE(snap && snap->extmpt);
  ASSERT_FALSE(snap->flushError);
  EXPECT_EQ(snap->GetAccountHash(Addr(1)), a->calculateLinkHash(3, env.st));
  EXPECT_FALSE(snap->GetAccountHash(Addr(2))) << "removed before the flush";
  std::vector<Address> lazy;
  ASSERT_FALSE(env.st.lazyAddrStorage.GetKeys(lazy));
  EXPECT_TRUE(lazy.empty());
}

TEST_F(AccountTrieTest, ReconcileWindows) {
  // Trie round 10, pruned round 3, clean.
  ASSERT_FALSE(mpt().extmpt->SetCommitRound(10));
  mpt().InitLazyInfo();
  env.ledger.prunedRound = 3;
  ASSERT_FALSE(acc().reconcileMPT(7, 0, {Addr(1)}, nullptr));
  EXPECT_EQ(mpt().changedFrom, 7u);
  EXPECT_EQ(mpt().rollbackRound, 9u);
  EXPECT_EQ(mpt().changedTo, 10u);
  EXPECT_EQ(mpt().lazyAddresses.count(Addr(1)), 1u);
  // A later from leaves the lower end and the rollback alone.
  ASSERT_FALSE(acc().reconcileMPT(9, 0, {Addr(2)}, nullptr));
  EXPECT_EQ(mpt().changedFrom, 7u);
  EXPECT_EQ(mpt().rollbackRound, 9u);
  ASSERT_FALSE(acc().reconcileMPT(9, 14, {}, nullptr));
  EXPECT_EQ(mpt().changedTo, 14u);
  // The same from with to = 0: unchanged.
  ASSERT_FALSE(acc().reconcileMPT(7, 0, {}, nullptr));
  EXPECT_EQ(mpt().rollbackRound, 9u);
  // With to: rollback from + 1.
  mpt().InitLazyInfo();
  ASSERT_FALSE(acc().reconcileMPT(7, 10, {Addr(1)}, nullptr));
  EXPECT_EQ(mpt().rollbackRound, 8u);
  // At or before the pruned round: clamped.
  mpt().InitLazyInfo();
  env.ledger.prunedRound = 5;
  ASSERT_FALSE(acc().reconcileMPT(2, 0, {Addr(1)}, nullptr));
  EXPECT_EQ(mpt().changedFrom, 4u);
  EXPECT_EQ(mpt().rollbackRound, 6u);
  EXPECT_TRUE(mpt().startPrunedRound);
  // The window is stored.
  auto [from, e1] = env.st.accountMPTStorage.ReadUInt32(AccmptFromRoundKey);
  ASSERT_FALSE(e1);
  EXPECT_EQ(from, 4u);
  // The caller's own change runs last; a write error stops before it.
  bool ran = false;
  ASSERT_FALSE(acc().reconcileMPT(1, 0, {}, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(AccountTrieTest, FlushRollsBackAndRecomputes) {
  AccountPtr a = Stored(Addr(1), 3);
  AccountPtr b = Stored(Addr(2), 3);
  ChainBuilder cb{*b, env.st};
  cb.Transfer(8, 5);
  ASSERT_FALSE(acc().reconcileMPT(8, 0, {b->addr}, nullptr));
  auto s10 = acc().GetAccountsSnapshot(10);
  ASSERT_TRUE(s10->extmpt);
  const Digest root10 = s10->GetRootHash();
  EXPECT_EQ(s10->GetCount(), 2u);
  auto bHash9 = s10->GetAccountHash(b->addr);
  ASSERT_TRUE(bHash9);
  EXPECT_EQ(*bHash9, b->calculateLinkHash(9, env.st));
  EXPECT_EQ(mpt().GetCurrentRound(), 9u) << "the last round with a change";
  // A change at round 7 on A: rounds 9 and 10 are discarded and recomputed,
  // B (changed in round 9) included.
  ChainBuilder ca{*a, env.st};
  ca.Transfer(7, 1);
  ASSERT_FALSE(acc().reconcileMPT(7, 0, {a->addr}, nullptr));
  EXPECT_EQ(mpt().rollbackRound, 9u);
  auto again = acc().GetAccountsSnapshot(10);
  EXPECT_EQ(*again->GetAccountHash(b->addr), *bHash9);
  EXPECT_EQ(*again->GetAccountHash(a->addr), a->calculateLinkHash(8, env.st));
  EXPECT_NE(again->GetRootHash(), root10);
  EXPECT_TRUE(mpt().lazyAddresses.empty());
  std::vector<Address> lazy;
  ASSERT_FALSE(env.st.lazyAddrStorage.GetKeys(lazy));
  EXPECT_TRUE(lazy.empty());
  // An account without changes in a round keeps its leaf though lazy.
  ASSERT_FALSE(acc().reconcileMPT(11, 0, {a->addr}, nullptr));
  auto s13 = acc().GetAccountsSnapshot(13);
  EXPECT_EQ(*s13->GetAccountHash(a->addr), a->calculateLinkHash(8, env.st));
  // Changes, counts and proofs.
  auto [changed, err] = acc().ListChangedAccounts(5, LatestRound);
  ASSERT_FALSE(err);
  EXPECT_EQ(changed.size(), 2u);
  EXPECT_EQ(acc().CountChangedAccounts(8), 1u) << "only B changed after round 8";
  EXPECT_EQ(acc().CountChangedAccounts(7), 2u);
  MerkleProof p;
  ASSERT_FALSE(s13->GenerateProof(p, a->addr));
  EXPECT_TRUE(p.VerifyProof(*s13->GetAccountHash(a->addr), s13->GetRootHash(), false));
  EXPECT_EQ(s13->GetAccountAtRound(a->addr, 3), nullptr);
  EXPECT_NE(s13->GetAccountAtRound(a->addr, 4), nullptr);
  EXPECT_EQ(s13->GetTotalAddedTxCount(5, 100), 102);
}

TEST_F(AccountTrieTest, EmptyTrieAndRemovedAccounts) {
  auto s = acc().GetAccountsSnapshot(5);
  ASSERT_TRUE(s->extmpt);
  EXPECT_EQ(s->GetRootHash(), Digest{});
  EXPECT_EQ(acc().CountChangedAccounts(0), 0u);
  AccountPtr a = Stored(Addr(3), 6);
  auto s8 = acc().GetAccountsSnapshot(8);
  EXPECT_EQ(s8->GetCount(), 1u);
  ASSERT_FALSE(acc().disableAccount(a, 9));
  auto s11 = acc().GetAccountsSnapshot(11);
  EXPECT_EQ(s11->GetCount(), 0u);
  ASSERT_FALSE(acc().removeAccount(Addr(3), true));
  ASSERT_FALSE(acc().reconcileMPT(11, 0, {Addr(3)}, nullptr));
  EXPECT_EQ(acc().GetAccountsSnapshot(12)->GetCount(), 0u);
  // Round below the trie round: refused, state kept pending.
  AssertSpy spy;
  EXPECT_TRUE(mpt().UpdateAccount(a, 2));
  EXPECT_TRUE(spy.Saw("update round must be same or lager then commited round"));
}

TEST_F(AccountTrieTest, ReadOnlyTableIsNotWritten) {
  Stored(Addr(4), 2);
  env.st.accountMPTStorage.SetWritable(false);
  const uint64_t dropped = env.st.accountMPTStorage.DroppedWrites();
  (void)acc().GetAccountsSnapshot(5);
  EXPECT_GT(env.st.accountMPTStorage.DroppedWrites(), dropped);
  std::vector<types::Bytes> keys;
  auto [raw, e] = util::storage::GetRawKeys(env.st.accountMPTStorage);
  ASSERT_FALSE(e);
  for (const auto& k : raw) {
    const std::string s(k.begin(), k.end());
    EXPECT_TRUE(s == AccmptFromRoundKey || s == AccmptToRoundKey) << "only the window keys, written before";
  }
}

TEST_F(AccountTrieTest, LazyWriteAndFlushErrorsAreReported) {
  AccountPtr a = Stored(Addr(6), 2);
  (void)acc().GetAccountsSnapshot(4);
  ChainBuilder c{*a, env.st};
  c.Transfer(4, 3);  // round 5 changes A's leaf
  env.st.lazyAddrStorage.GetDataStorage()->Close();
  bool ran = false;
  Error e = acc().reconcileMPT(4, 0, {a->addr}, [&] { ran = true; });
  EXPECT_TRUE(e);
  EXPECT_FALSE(ran) << "the caller's change is not made after a failed record";
  EXPECT_EQ(mpt().lazyAddresses.count(a->addr), 1u) << "still covered by this process's next flush";
  // A trie store that refuses writes: the flush error reaches the snapshot
  // and the lazy state stays pending.
  env.st.accountMPTStorage.GetDataStorage()->Close();
  auto s = acc().GetAccountsSnapshot(6);
  EXPECT_TRUE(s->flushError);
  EXPECT_FALSE(mpt().lazyAddresses.empty());
  EXPECT_TRUE(acc().Prune(3, nullptr));
}

TEST_F(AccountTrieTest, PruneReportsAccountsOnce) {
  AccountPtr a = Stored(Addr(5), 2);
  ChainBuilder c{*a, env.st};
  for (RoundNum r = 3; r < 9; ++r) {
    c.Transfer(r, 10);
    ASSERT_FALSE(acc().reconcileMPT(r, 0, {a->addr}, nullptr));
    (void)acc().GetAccountsSnapshot(r + 1);
  }
  int reports = 0;
  ASSERT_FALSE(acc().Prune(7, [&](const Address& ad, const AccountPtr&) {
    EXPECT_EQ(ad, a->addr);
    ++reports;
  }));
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(acc().GetAccountsSnapshot(9)->extmpt);
}

TEST_F(AccountTrieTest, RebuildCompareAndChangedEnumerations) {
  AccountPtr a = Stored(Addr(7), 2);
  AccountPtr b = Stored(Addr(8), 3);
  ChainBuilder cb{*b, env.st};
  cb.Transfer(5, 3);
  ASSERT_FALSE(acc().reconcileMPT(5, 0, {b->addr}, nullptr));
  auto before = acc().GetAccountsSnapshot(8);
  const Digest root = before->GetRootHash();
  // Rebuilt from the account table: the same root.
  ASSERT_FALSE(acc().RebuildAccountMPT(0));
  auto rebuilt = acc().GetAccountsSnapshot(8);
  EXPECT_EQ(rebuilt->GetRootHash(), root);
  // Snapshots compared: B differs between rounds 5 and 8, A only in round 8's view.
  auto s3 = acc().GetAccountsSnapshot(3);
  auto cmp = rebuilt->Compare(*s3);
  ASSERT_EQ(cmp.more.size(), 1u);
  EXPECT_EQ(cmp.more[0]->addr, b->addr);
  EXPECT_TRUE(cmp.less.empty());
  EXPECT_EQ(cmp.diff.size(), 0u) << "A's leaf is the same in both";
  auto s5 = acc().GetAccountsSnapshot(5);
  auto cmp2 = rebuilt->Compare(*s5);
  ASSERT_EQ(cmp2.diff.size(), 1u);
  EXPECT_EQ(cmp2.diff[0].first->addr, b->addr);
  // Changed accounts between rounds, filtered to those alive now.
  env.ledger.worldRound = 20;
  std::vector<Address> changed;
  ASSERT_FALSE(acc().enumChangedAccounts(4, 8, [&](const AccountPtr& x) {
    changed.push_back(x->addr);
    return Error();
  }));
  EXPECT_EQ(changed, (std::vector<Address>{b->addr}));
  int iblt = 0;
  ASSERT_FALSE(acc().EnumAccountIBLT([&](const Address&, const Digest& h) {
    EXPECT_NE(h, Digest{});
    ++iblt;
  }));
  EXPECT_EQ(iblt, 2);
  EXPECT_EQ(acc().GetAliveAccountCount(), 2u);
  EXPECT_EQ(*acc().GetRawAccountHash(b->addr), *acc().GetAccountsSnapshot(20)->GetAccountHash(b->addr));
  // Alive-flag pending table: on or gone accounts leave it, the others are reported.
  AFPendingAddrStorage pending;
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  OpenTable(pending, space->Factory(), "afpnd");
  ASSERT_FALSE(pending.Write(a->addr));
  ASSERT_FALSE(pending.Write(b->addr));
  ASSERT_FALSE(pending.Write(Addr(9)));
  b->aliveFlags.SetAtPos(AF_splitting0, 15, false);
  std::vector<Address> reported;
  acc().EnumAFPendingAccounts(pending, [&](const Address& x, OnOffState s) {
    reported.push_back(x);
    EXPECT_EQ(s, AF_splitting0);
  });
  EXPECT_EQ(reported, (std::vector<Address>{b->addr}));
  std::vector<Address> left;
  ASSERT_FALSE(pending.GetKeys(left));
  EXPECT_EQ(left, (std::vector<Address>{b->addr}));
}

// ---------------------------------------------------------------------------
// Restart with pending lazy addresses.

// Accounts with chains over rounds 2..8, flushed to round 12, then changes
// at rounds 8 and 9 left pending (lazy addresses and window stored).
void PrepareState(const std::string& folder, bool flushBeforeStop) {
  EnableStorage(true);
  AccountsEnv env(util::storage::leveldbstorage::Factory(), folder);
  Accounts& acc = *env.accounts;
  std::vector<AccountPtr> all;
  for (uint8_t i = 0; i < 6; ++i) {
    auto [a, existed] = acc.createAccount(Addr(static_cast<uint8_t>(40 + i)));
    (void)existed;
    a->aliveFlags.SetAtPos(AF_on, 2 + i, false);
    ChainBuilder c{*a, env.st};
    c.Transfer(2 + i, 100 + i);
    if (i % 2 == 0) c.Transfer(4 + i, 90 + i);
    EXPECT_FALSE(acc.updateAccount(a, 2 + i));
    all.push_back(a);
  }
  (void)acc.GetAccountsSnapshot(12);
  ChainBuilder c1{*all[1], env.st};
  c1.Transfer(8, 7);
  EXPECT_FALSE(acc.reconcileMPT(8, 0, {all[1]->addr}, nullptr));
  auto [n, existed] = acc.createAccount(Addr(60));
  (void)existed;
  n->aliveFlags.SetAtPos(AF_on, 9, false);
  EXPECT_FALSE(acc.updateAccount(n, 9));
  all[2]->aliveFlags.SetAtPos(AF_off, 10, false);
  EXPECT_FALSE(acc.updateAccount(all[2], 10));
  if (flushBeforeStop) (void)acc.GetAccountsSnapshot(12);
  env.Close();
}

void PrepareLazy(const std::string& folder) { PrepareState(folder, false); }

std::vector<Digest> Roots(Accounts& acc) {
  std::vector<Digest> out;
  for (RoundNum r = 1; r <= 12; ++r) out.push_back(acc.GetAccountsSnapshot(r)->GetRootHash());
  return out;
}

std::vector<Digest> g_expected;

[[maybe_unused]] const bool regFlush =
    RegisterCrashWriter("accounttrie", [](const std::string& folder, const util::storage::StorageFactory& f) {
      AccountsEnv env(f, folder);
      EXPECT_FALSE(env.accounts->RepairMPT());
      env.Close();
    });

// An apply that changes more accounts than the account cache holds and
// marks them in the trie afterwards, in one reconcile: every leaf must
// come out of the stored account, evicted from the cache or not, and the
// root equal that of a trie built again from the stored accounts.
Address trieManyAddr(int i) {
  Address a{};
  a[0] = static_cast<uint8_t>(i >> 8);
  a[1] = static_cast<uint8_t>(i);
  a[2] = 0x5A;
  return a;
}

TEST(AccountTrieManyChanged, LeavesMatchStoredAccountsBeyondTheCache) {
  for (int n : {10, 3 * static_cast<int>(ACCOUNT_CACHE_LIMIT)}) {
    SCOPED_TRACE(n);
    AccountsEnv env;
    Accounts& acc = *env.accounts;
    std::vector<Address> addrs;
    for (int i = 0; i < n; ++i) {
      auto [a, existed] = acc.createAccount(trieManyAddr(i));
      ASSERT_FALSE(existed);
      a->aliveFlags.SetAtPos(AF_on, 2, false);
      ChainBuilder c{*a, env.st};
      c.Transfer(2, 1000 + i);
      ASSERT_FALSE(acc.writeAccount(a));
      addrs.push_back(a->addr);
    }
    ASSERT_FALSE(acc.reconcileMPT(2, 0, addrs, nullptr));
    ASSERT_FALSE(acc.flushLazyAccount());
    // Every account changes at round 6 as the accounts apply changes it:
    // first its record is written and marked (its state), then, looked up
    // again, it receives a transaction into its chain without a record write.
    for (int i = 0; i < n; ++i) {
      auto [a, ok] = acc.getRawAccount(addrs[i]);
      ASSERT_TRUE(ok);
      a->summaryHash = Dig(static_cast<uint8_t>(i));
      ASSERT_FALSE(acc.updateAccount(a, 6));
    }
    for (int i = 0; i < n; ++i) {
      auto [a, ok] = acc.getRawAccount(addrs[i]);
      ASSERT_TRUE(ok);
      TxPtr top = a->getLatestTx(env.st);
      ASSERT_TRUE(top);
      ChainBuilder c{*a, env.st, LinkHash(*top)};
      c.Transfer(6, 500 + i);
    }
    ASSERT_FALSE(acc.reconcileMPT(6, 0, addrs, nullptr));
    ASSERT_FALSE(acc.flushLazyAccount());
    auto snap = acc.GetAccountsSnapshot(8);
    ASSERT_TRUE(snap && snap->extmpt);
    ASSERT_FALSE(snap->flushError);
    EXPECT_EQ(snap->GetCount(), static_cast<uint64_t>(n));
    const Digest root = snap->GetRootHash();
    // The stored accounts, read back.
    acc.accountCache.Clear();
    acc.accountMPT.lazyHeld.clear();
    int stale = 0;
    for (const Address& addr : addrs) {
      auto [a, ok] = acc.getRawAccount(addr);
      ASSERT_TRUE(ok);
      EXPECT_EQ(a->getTxChainHeight(), 2u);
      if (snap->GetAccountHash(addr) != a->calculateLinkHash(7, env.st)) ++stale;
    }
    EXPECT_EQ(stale, 0) << "leaves unlike the stored account";
    // A trie built again from them.
    ASSERT_FALSE(acc.ResetMPT());
    ASSERT_FALSE(acc.reconcileMPT(1, 8, addrs, nullptr));
    auto fresh = acc.GetAccountsSnapshot(8);
    ASSERT_TRUE(fresh && fresh->extmpt);
    EXPECT_EQ(fresh->GetRootHash(), root);
  }
}

// The repair at start-up reads the trie's change window only when lazy
// addresses are pending: a window round that is not stored counts as 0, one
// whose stored value cannot be read stops the repair with the store's
// error, and nothing is marked or rebuilt from a made-up window.
TEST(AccountTrie, ARepairStopsOnAWindowRoundThatCannotBeRead) {
  TempDir dir;
  struct windowCase {
    const char* key;
    bool stored;  // false: the key is deleted; true: it holds one byte
  };
  const windowCase cases[] = {
      {AccmptFromRoundKey, false}, {AccmptToRoundKey, false}, {AccmptFromRoundKey, true}, {AccmptToRoundKey, true}};
  int n = 0;
  for (const windowCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.stored ? " unreadable" : " not stored"));
    const std::string folder = dir.Sub("w" + std::to_string(n++));
    PrepareLazy(folder);
    AccountsEnv env(util::storage::leveldbstorage::Factory(), folder);
    std::vector<Address> lazy;
    ASSERT_FALSE(env.st.lazyAddrStorage.GetKeys(lazy));
    ASSERT_FALSE(lazy.empty()) << "the repair reads the window";
    auto& store = *env.st.accountMPTStorage.GetDataStorage();
    const util::storage::ByteView key = util::storage::TextKey(c.key);
    ASSERT_TRUE(store.Read(key).ok()) << "the window is stored";
    if (c.stored) {
      ASSERT_FALSE(store.Write(key, types::Bytes{7}));
    } else {
      ASSERT_FALSE(store.Del(key));
    }
    const Error err = env.accounts->RepairMPT();
    if (c.stored) {
      EXPECT_TRUE(err) << "the repair went on";
      std::vector<Address> after;
      ASSERT_FALSE(env.st.lazyAddrStorage.GetKeys(after));
      EXPECT_EQ(after, lazy) << "the pending addresses stay";
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    env.Close();
  }
}

TEST(AccountTrieCrash, KillAtEachBatchWriteAndRepair) {
  TempDir dir;
  // A node that repairs at start-up, and one that flushed before stopping.
  PrepareLazy(dir.Sub("repaired"));
  std::vector<Digest> repaired;
  {
    AccountsEnv env(util::storage::leveldbstorage::Factory(), dir.Sub("repaired"));
    ASSERT_FALSE(env.accounts->RepairMPT());
    repaired = Roots(*env.accounts);
    env.Close();
  }
  {
    PrepareState(dir.Sub("flushed"), true);
    AccountsEnv env(util::storage::leveldbstorage::Factory(), dir.Sub("flushed"));
    std::vector<Address> lazy;
    ASSERT_FALSE(env.st.lazyAddrStorage.GetKeys(lazy));
    EXPECT_TRUE(lazy.empty());
    EXPECT_EQ(Roots(*env.accounts), repaired);
    env.Close();
  }
  ASSERT_NE(repaired[8], repaired[11]) << "the pending changes reach rounds 9 to 11";
  g_expected = repaired;
  KillPointReport rep = ForEachKillPoint("accounttrie", PrepareLazy, [](const std::string& folder) {
    AccountsEnv env(util::storage::leveldbstorage::Factory(), folder);
    std::vector<Address> lazy;
    EXPECT_FALSE(env.st.lazyAddrStorage.GetKeys(lazy));
    const CrashState s = lazy.empty() ? CrashState::After : CrashState::Before;
    EXPECT_FALSE(env.accounts->RepairMPT());
    EXPECT_EQ(Roots(*env.accounts), g_expected) << "roots after reopening and repair";
    env.Close();
    return s;
  });
  RecordProperty("kill_points", static_cast<int>(rep.writes));
  EXPECT_GT(rep.writes, 3);
  EXPECT_EQ(rep.killed, rep.writes);
}

}  // namespace
}  // namespace qc::ledger::account

namespace qc::ledger::account {
namespace {

using namespace testing;

// Records the text of every log call.
class trieLogRecorder final : public util::clog::ILoggerRuntime {
 public:
  void Print(util::clog::Bits, unsigned, std::string_view) override {}
  void Printf(util::clog::Bits, unsigned, std::string_view format, util::clog::Args args) override {
    lines.push_back(util::strfmt::Format(format, args));
  }
  void Printw(util::clog::Bits, unsigned, bool, std::string_view, util::clog::Args) override {}
  void RawPrint(std::string_view) override {}
  void RawPrintf(std::string_view, util::clog::Args) override {}
  size_t Count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

struct TrieDebugSwitches {
  TrieDebugSwitches() { set(true); }
  ~TrieDebugSwitches() { set(false); }
  static void set(bool on) {
    types::TF_COMPARE_INT_EXT_MPT_ON_ACCOUNT = on;
    types::TF_NODEHASH_LOG_ON_EXTMPT = on;
    types::TF_NODEHASH_LOG_ON_INTMPT = on;
    types::TF_DETAIL_LOG_ON_EXTMPT = on;
    types::TF_UPDATE_FULL_LOG_ON_EXTMPT = on;
  }
};

TEST(AccountTrieDebug, StaticSnapshotMatchesTrieAndSwitchesChangeNoResult) {
  // The same accounts with the switches off and on give the same roots.
  auto build = [](AccountsEnv& env) {
    env.Stored(Addr(1), 2);
    env.Stored(Addr(2), 3);
    env.Stored(Addr(3), 5);
  };
  AccountsEnv plain;
  build(plain);
  const Digest off7 = plain.accounts->GetAccountsSnapshot(7)->GetRootHash();

  AccountsEnv env;
  auto rec = std::make_shared<trieLogRecorder>();
  util::clog::SetLoggerRuntime(rec);
  AssertSpy spy;
  {
    TrieDebugSwitches on;
    build(env);
    auto s = env.accounts->GetLedgerAccountsSnapshot(7);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetRootHash(), off7);
    EXPECT_TRUE(spy.messages.empty()) << spy.messages.front();
    EXPECT_GT(rec->Count("nodehash(ext)"), 0u);
    EXPECT_GT(rec->Count("nodehash(int)"), 0u);
    EXPECT_GT(rec->Count("AddLazyAddress"), 0u);
    EXPECT_GT(rec->Count("flushLazyAccount"), 0u);
    AccountsSnapshot st = CreateAccountsSnapshot(*env.accounts, 7);
    EXPECT_EQ(st.GetCount(), 3u);
    EXPECT_EQ(st.GetRootHash(), off7);
    EXPECT_NE(st.String().find("round:7"), std::string::npos);
    EXPECT_EQ(CreateAccountsSnapshot(*env.accounts, 4).GetCount(), 2u) << "only the accounts alive at the round";
    EXPECT_TRUE(st.Compare(st).Empty());

    // An account changed behind the trie's back: the comparison reports it.
    AccountPtr a = env.accounts->getAccount(Addr(2));
    ASSERT_TRUE(a);
    a->aliveFlags.SetAtPos(AF_off, 5, false);
    env.accounts->accountMPT.dbg_snapshotCache.Clear();
    env.accounts->DebugCompareAccountMPT(*s, 7);
    EXPECT_TRUE(spy.Saw("Account unequal detected on int/extmpt"));
  }
  util::clog::SetLoggerRuntime(nullptr);
  // Below the pruned round there is no snapshot.
  env.ledger.prunedRound = 6;
  AssertSpy spy2;
  EXPECT_FALSE(env.accounts->GetLedgerAccountsSnapshot(5));
  EXPECT_FALSE(spy2.messages.empty());
}

}  // namespace
}  // namespace qc::ledger::account
