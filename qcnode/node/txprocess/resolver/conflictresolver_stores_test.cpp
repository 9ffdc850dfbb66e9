#include "node/txprocess/resolver/conflictresolver_stores.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "node/txprocess/nodeview/txprocess_testtx_test.h"

namespace qc::node::txprocess::resolver {
namespace {

MsgProposeTx stProposal(const types::TxPtr& tx, uint8_t signByte) {
  MsgProposeTx m;
  m.TxOwner = types::testutil::A(1);
  m.Tx = tx;
  m.Sender = types::testutil::A(2);
  m.Sign.fill(signByte);
  return m;
}

TEST(ProposalStore, ForgedCopiesNeitherFailNorReplaceTheGenuine) {
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  const auto genuine = stProposal(tx, 0x10);
  const auto forged = stProposal(tx, 0x99);

  struct Case {
    const char* name;
    bool forgedFirst;
  };
  for (const Case c : {Case{"genuine first", false}, Case{"forged first", true}}) {
    SCOPED_TRACE(c.name);
    TxMsgHashStore s;
    if (c.forgedFirst) {
      ASSERT_FALSE(s.Add(forged, TxMsgSignFailed, 0));
    }
    EXPECT_FALSE(s.Has(genuine, TxMsgAccepted | TxMsgSignFailed)) << "the genuine proposal is not dropped";
    ASSERT_FALSE(s.Add(genuine, TxMsgAccepted, 0));
    if (!c.forgedFirst) {
      ASSERT_FALSE(s.Add(forged, TxMsgSignFailed, 0));
    }
    EXPECT_TRUE(s.Has(genuine, TxMsgAccepted));
    EXPECT_FALSE(s.Has(genuine, TxMsgSignFailed));
    EXPECT_TRUE(s.Has(forged, TxMsgSignFailed));
    EXPECT_FALSE(s.HasSignFailOfTx(genuine.TxOwner, *tx)) << "an accepted proposal of the transaction stands";
    EXPECT_FALSE(s.MayRewindOnFailure(forged));
  }
}

TEST(ProposalStore, RewindOnlyForAnUnverifiedLoneProposal) {
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  const auto m = stProposal(tx, 0x10);
  {
    TxMsgHashStore s;
    ASSERT_FALSE(s.Add(m, TxMsgAccepted, 0));
    EXPECT_TRUE(s.MayRewindOnFailure(m));
    ASSERT_FALSE(s.Add(m, TxMsgSignFailed, 0));
    EXPECT_TRUE(s.HasSignFailOfTx(m.TxOwner, *tx));
  }
  {
    TxMsgHashStore s;
    ASSERT_FALSE(s.Add(m, TxMsgAccepted | TxMsgVerified, 0));
    EXPECT_FALSE(s.MayRewindOnFailure(m));
  }
  {
    TxMsgHashStore s;  // never accepted here: nothing to undo
    EXPECT_FALSE(s.MayRewindOnFailure(m));
  }
}

TEST(ProposalStore, EntriesLiveTwentySecondsAfterTheLastMark) {
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  const auto m = stProposal(tx, 0x10);
  TxMsgHashStore s;
  ASSERT_FALSE(s.Add(m, TxMsgAccepted, 0));
  ASSERT_FALSE(s.Add(m, TxMsgAccepted, 15'000'000'000));
  s.RemoveTimeout(30'000'000'000);
  EXPECT_TRUE(s.Has(m, TxMsgAccepted));
  s.RemoveTimeout(35'000'000'001);
  EXPECT_FALSE(s.Has(m, TxMsgAccepted));
  EXPECT_EQ(s.KeyCount(), 0u);
}

TEST(ArrivalMemoryTest, RemembersForTheWindowPerBit) {
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  ArrivalMemory a;
  a.Init(0);
  auto [seen, key] = a.DidArriveRecently(0, *tx, 0);
  EXPECT_FALSE(seen);
  a.AddArrivalTx(key, 0);
  EXPECT_TRUE(a.DidArriveRecently(29'000'000'000, *tx, 0).first);
  EXPECT_FALSE(a.DidArriveRecently(29'000'000'000, *tx, 1).first);
  EXPECT_FALSE(a.DidArriveRecently(29'000'000'000, *tx, 8).first);
  EXPECT_FALSE(a.DidArriveRecently(70'000'000'000, *tx, 0).first);
  // The same transfer with another time stamp is another arrival.
  auto other = nodeview::tptest::FlexTx(3, types::testutil::D(1), 2);
  EXPECT_NE(ArrivalKeyOf(*other), key);
}

TEST(BoundedStores, PendingVotesAreCappedAndAged) {
  PendingVoteStore s;
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  for (size_t i = 0; i < PendingVoteStore::MaxKeys; ++i)
    ASSERT_TRUE(s.Add(types::TxKey{types::testutil::A(1), static_cast<types::TxHeight>(i)}, types::testutil::A(2), tx, 0, 0));
  EXPECT_FALSE(s.Add(types::TxKey{types::testutil::A(1), -1}, types::testutil::A(2), tx, 0, 1));
  EXPECT_EQ(s.Size(), PendingVoteStore::MaxKeys);
  // Once the old ones have aged out there is room again.
  EXPECT_TRUE(s.Add(types::TxKey{types::testutil::A(1), -1}, types::testutil::A(2), tx, 0, PendingVoteStore::MaxAge + 1));
  EXPECT_EQ(s.Size(), 1u);

  types::TxKey k{types::testutil::A(3), 1};
  for (size_t i = 0; i < PendingVoteStore::MaxVotersPerKey; ++i) {
    types::Address v{};
    v[0] = static_cast<uint8_t>(i);
    v[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(s.Add(k, v, tx, 0, 0));
  }
  types::Address extra{};
  extra.fill(0xEE);
  EXPECT_FALSE(s.Add(k, extra, tx, 0, 0));
  auto taken = s.Take(k);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Size(), PendingVoteStore::MaxVotersPerKey);
  EXPECT_EQ(s.Get(k), nullptr);
}

TEST(BoundedStores, WaitingTransactionsAreCappedAgedAndFound) {
  NonPushedTxStore s;
  auto parent = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  ASSERT_TRUE(s.Add(types::testutil::A(1), parent, nullptr, 0));
  EXPECT_FALSE(s.Add(types::testutil::A(1), parent, nullptr, 0)) << "held once";
  EXPECT_NE(s.Find(types::testutil::A(1), 3, nodeview::tptest::LinkOf(parent)), nullptr);
  for (uint8_t i = 0; i < NonPushedTxStore::MaxPerKey + 2; ++i)
    (void)s.Add(types::testutil::A(1), nodeview::tptest::FlexTx(3, types::testutil::D(1), static_cast<uint8_t>(10 + i)),
                nullptr, 0);
  EXPECT_EQ(s.Size(), NonPushedTxStore::MaxPerKey);
  s.RemoveOld(NonPushedTxStore::MaxAge + 1);
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_TRUE(s.All().empty());
}

// An account of its own for each i: a store of such entries holds no run
// it could let go of, so a full one refuses an offer of another account.
types::Address stSolo(size_t i) { return nodeview::tptest::SoloAddr(i); }

// A full store makes room exactly when its oldest entries age out, also
// after some were removed, others taken away by hand and the store cleared.
TEST(BoundedStores, AFullWaitingStoreMakesRoomWhenItsOldestAgeOut) {
  constexpr LocalTime kAge = NonPushedTxStore::MaxAge;
  constexpr LocalTime kLater = kAge / 2;
  // A small bound: the rule does not depend on its size.
  constexpr size_t kMax = 1024;
  NonPushedTxStore s(kMax);
  const size_t half = kMax / 2;
  auto txAt = [](size_t h, uint8_t salt = 1) {
    return nodeview::tptest::FlexTx(static_cast<types::TxHeight>(h), types::testutil::D(1), salt);
  };
  // The older half at 1, the younger at kLater.
  for (size_t h = 0; h < kMax; ++h) ASSERT_TRUE(s.Add(stSolo(h), txAt(h), nullptr, h < half ? 1 : kLater));
  size_t next = kMax;
  struct Step {
    LocalTime now;
    bool added;
    size_t size;
  };
  const Step steps[] = {
      {kAge, false, kMax},          // nothing is old yet
      {kAge + 1, false, kMax},      // the oldest are exactly MaxAge old
      {kAge + 2, true, kMax - half + 1},  // the older half goes
  };
  for (const Step& st : steps) {
    EXPECT_EQ(s.Add(stSolo(next), txAt(next), nullptr, st.now), st.added) << st.now;
    if (st.added) ++next;
    EXPECT_EQ(s.Size(), st.size) << st.now;
  }
  EXPECT_EQ(s.Counters().Refused, 2u) << "each refusal counted";
  EXPECT_EQ(s.Counters().Expired, half);
  // The store is not full now; fill it at kAge + 2, then the younger half is
  // the oldest: room comes once it is older than MaxAge, not before.
  while (s.Size() < kMax) {
    ASSERT_TRUE(s.Add(stSolo(next), txAt(next), nullptr, kAge + 2));
    ++next;
  }
  EXPECT_FALSE(s.Add(types::testutil::A(3), txAt(0), nullptr, kLater + kAge));
  EXPECT_TRUE(s.Add(types::testutil::A(3), txAt(0), nullptr, kLater + kAge + 1));
  EXPECT_EQ(s.Size(), kMax - (kMax - half) + 1);
  // An entry taken away by hand leaves the others' ages as they are.
  s.Remove(types::testutil::A(3), *txAt(0));
  s.RemoveOld(kAge + 2 + kAge);
  EXPECT_EQ(s.Size(), half);
  s.RemoveOld(kAge + 2 + kAge + 1);
  EXPECT_EQ(s.Size(), 0u);
  // After a clear the next entry's time is the oldest.
  ASSERT_TRUE(s.Add(types::testutil::A(1), txAt(1), nullptr, 5 * kAge));
  s.Clear();
  ASSERT_TRUE(s.Add(types::testutil::A(1), txAt(1), nullptr, 9 * kAge));
  s.RemoveOld(10 * kAge);
  EXPECT_EQ(s.Size(), 1u);
  s.RemoveOld(10 * kAge + 1);
  EXPECT_EQ(s.Size(), 0u);
}

// An account's chain of `n` transfers from height `from` (its parent at
// from - 1 is not among them), each linked to the one before.
std::vector<types::TxPtr> stChain(types::TxHeight from, size_t n, uint8_t salt) {
  std::vector<types::TxPtr> c;
  types::Digest prev = types::testutil::D(salt);
  for (size_t i = 0; i < n; ++i) {
    c.push_back(nodeview::tptest::FlexTx(from + static_cast<types::TxHeight>(i), prev, salt));
    prev = nodeview::tptest::LinkOf(c.back());
  }
  return c;
}

// A burst past the bound: the store lets go of the top of the run with the
// most waiting (what a peer sends again), never the entry that continues a
// run from below or a parent this node asked for, and counts each one.
TEST(BoundedStores, AFullWaitingStoreLetsGoOfTheFarthestEntryOfTheLongestRun) {
  constexpr size_t kMax = 64;
  const types::Address a = types::testutil::A(1), b = types::testutil::A(2), c = types::testutil::A(3);
  // a's run 10..99, its parent 9 (and 8 below it) not there yet.
  const std::vector<types::TxPtr> full = stChain(8, 92, 1);
  auto at = [&](types::TxHeight h) { return full[static_cast<size_t>(h - 8)]; };
  auto holds = [&](const NonPushedTxStore& s, types::TxHeight h) {
    return s.Find(a, h, nodeview::tptest::LinkOf(at(h))) != nullptr;
  };
  NonPushedTxStore s(kMax);
  for (types::TxHeight h = 10; h < 10 + static_cast<types::TxHeight>(kMax); ++h) ASSERT_TRUE(s.Add(a, at(h), nullptr, 0));
  ASSERT_EQ(s.Size(), kMax);
  const types::TxHeight top = 10 + kMax - 1;

  struct Case {
    const char* name;
    types::Address owner;
    types::TxPtr tx;
    bool needed;
    bool added;
    std::optional<types::TxHeight> letGo;  // a's entry that went for it
  };
  const types::TxPtr bTx = stChain(4, 1, 2)[0];
  const Case cases[] = {
      {"the next entry above the longest run: it is the farthest", a, at(top + 1), false, false, std::nullopt},
      {"the parent of the run's lowest entry", a, at(9), false, true, top},
      {"another account's entry", b, bTx, false, true, top - 1},
      {"a parent this node asked for", a, at(8), true, true, top - 2},
  };
  uint64_t refused = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(s.Add(cs.owner, cs.tx, nullptr, 1, cs.needed), cs.added);
    ++refused;
    EXPECT_EQ(s.Counters().Refused, refused) << "each entry let go is counted";
    EXPECT_EQ(s.Size(), kMax) << "the bound holds";
    if (cs.letGo) {
      EXPECT_FALSE(holds(s, *cs.letGo));
      EXPECT_TRUE(holds(s, *cs.letGo - 1)) << "one entry at a time";
    }
  }
  EXPECT_TRUE(holds(s, 8));
  EXPECT_TRUE(holds(s, 9));
  EXPECT_TRUE(holds(s, 10));

  // A store of lone entries (each the next of its account) holds no run to
  // let go of: a plain offer is refused, an asked-for parent passes the
  // bound by up to an eighth.
  NonPushedTxStore lone(kMax);
  for (size_t i = 0; i < kMax; ++i) ASSERT_TRUE(lone.Add(stSolo(i), stChain(3, 1, 3)[0], nullptr, 0));
  EXPECT_FALSE(lone.Add(c, stChain(5, 1, 4)[0], nullptr, 1));
  EXPECT_EQ(lone.Counters().Refused, 1u);
  size_t passed = 0;
  for (uint8_t i = 0; i < 2 * kMax / NonPushedTxStore::OverBoundShare; ++i)
    if (lone.Add(c, stChain(5 + i, 1, static_cast<uint8_t>(10 + i))[0], nullptr, 1, true)) ++passed;
  EXPECT_EQ(passed, kMax / NonPushedTxStore::OverBoundShare);
  EXPECT_EQ(lone.Size(), kMax + kMax / NonPushedTxStore::OverBoundShare);
}

// A pass reads each account's chain height once and tries only the entries
// at or below it; a run above it costs one ask for its parent, whatever its
// length. Entries let go for room are asked for again once the chain
// reaches them, at most every AskAgainTime.
TEST(BoundedStores, AWaitingStorePassTouchesOnlyWhatCanMove) {
  constexpr size_t kAccounts = 40, kPerAccount = 500;
  NonPushedTxStore s(kAccounts * kPerAccount);
  std::vector<std::vector<types::TxPtr>> chains;
  for (size_t i = 0; i < kAccounts; ++i) {
    // Each run starts at 11; the chains stand at 10 (their entry at 10 is
    // missing).
    chains.push_back(stChain(11, kPerAccount, static_cast<uint8_t>(i)));
    for (const types::TxPtr& tx : chains.back()) ASSERT_TRUE(s.Add(stSolo(i), tx, nullptr, 0));
  }
  std::map<types::Address, types::TxHeight> tops;
  for (size_t i = 0; i < kAccounts; ++i) tops[stSolo(i)] = 10;
  size_t reads = 0, tried = 0, asked = 0;
  std::vector<std::pair<types::TxHeight, types::Digest>> askedAgain;
  NonPushedTxStore::PassHooks hooks;
  hooks.ChainTop = [&](const types::Address& o) -> std::optional<types::TxHeight> {
    ++reads;
    return tops.at(o);
  };
  hooks.Stale = [](const NonPushedTxInfo&) { return false; };
  hooks.Try = [&](const types::Address& o, const NonPushedTxInfo& e) {
    ++tried;
    if (e.Tx->Height != tops.at(o)) return false;
    ++tops[o];  // pushed
    return true;
  };
  hooks.AskParent = [&](const types::Address&, const NonPushedTxInfo&) { ++asked; };
  hooks.AskAgain = [&](const types::Address&, types::TxHeight h, const types::Digest& l) { askedAgain.emplace_back(h, l); };

  NonPushedTxStore::PassCost cost = s.Work(hooks, 0);
  EXPECT_EQ(reads, kAccounts) << "one chain height a account";
  EXPECT_EQ(tried, 0u) << "nothing can move";
  EXPECT_EQ(asked, kAccounts) << "one parent a run";
  EXPECT_EQ(cost.Tried, tried);
  EXPECT_EQ(s.Size(), kAccounts * kPerAccount);

  // The first account's parent lands: its whole run goes in one pass, the
  // others stay untouched.
  tops[stSolo(0)] = 11;
  reads = tried = asked = 0;
  cost = s.Work(hooks, 1);
  EXPECT_EQ(tried, kPerAccount);
  EXPECT_EQ(asked, kAccounts - 1);
  EXPECT_EQ(reads, kAccounts + kPerAccount) << "one more read a push";
  EXPECT_EQ(s.Size(), (kAccounts - 1) * kPerAccount);
  EXPECT_EQ(s.AccountCount(), kAccounts - 1);

  // Past the bound: the farthest entries of the longest runs are let go and
  // marked; once a chain reaches its mark the pass asks for the highest
  // entry let go (its answer brings fifteen parents, and each lowest one
  // asks for its own), again after AskAgainTime only.
  NonPushedTxStore small(100);
  const std::vector<types::TxPtr> run = stChain(11, 150, 7);
  for (const types::TxPtr& tx : run) (void)small.Add(stSolo(0), tx, nullptr, 0);
  EXPECT_EQ(small.Size(), 100u);
  EXPECT_EQ(small.Counters().Refused, 50u);
  tops.clear();
  tops[stSolo(0)] = 11;
  askedAgain.clear();
  (void)small.Work(hooks, 10);
  EXPECT_EQ(small.Size(), 0u) << "the run below the mark went";
  ASSERT_EQ(askedAgain.size(), 1u);
  EXPECT_EQ(askedAgain[0].first, run.back()->Height);
  EXPECT_EQ(askedAgain[0].second, nodeview::tptest::LinkOf(run.back()));
  (void)small.Work(hooks, 10 + NonPushedTxStore::AskAgainTime - 1);
  EXPECT_EQ(askedAgain.size(), 1u) << "not again at once";
  (void)small.Work(hooks, 10 + NonPushedTxStore::AskAgainTime);
  EXPECT_EQ(askedAgain.size(), 2u);
  EXPECT_EQ(small.Counters().AskedAgain, 2u);
  tops[stSolo(0)] = run.back()->Height + 1;  // they came back and went in
  (void)small.Work(hooks, 20 * NonPushedTxStore::AskAgainTime);
  EXPECT_EQ(askedAgain.size(), 2u);
  EXPECT_EQ(small.AccountCount(), 0u) << "the mark goes once the chain passed it";
}

// A mark ages as an entry does. Its entries never come back: the pass asks
// for them every AskAgainTime while the mark lives, and not once it is
// MaxAge older than the last entry let go into it (counted); a mark an
// entry let go later renews lives on.
TEST(BoundedStores, AMarkWhoseEntriesNeverComeStopsBeingAskedForWhenItAgesOut) {
  constexpr LocalTime kAge = NonPushedTxStore::MaxAge;
  const std::vector<types::TxPtr> run = stChain(11, 20, 9);
  std::map<types::Address, types::TxHeight> tops;
  size_t askedAgain = 0;
  NonPushedTxStore::PassHooks hooks;
  hooks.ChainTop = [&](const types::Address& o) -> std::optional<types::TxHeight> { return tops.at(o); };
  hooks.Stale = [](const NonPushedTxInfo&) { return false; };
  hooks.Try = [](const types::Address&, const NonPushedTxInfo&) { return false; };
  hooks.AskAgain = [&](const types::Address&, types::TxHeight, const types::Digest&) { ++askedAgain; };
  struct Case {
    const char* name;
    LocalTime renewedAt;  // a later entry let go into the mark; 0: none
    bool byPass;          // aged out in a pass, else in RemoveOld
  };
  const Case cases[] = {{"aged out in a pass", 0, true},
                        {"aged out in RemoveOld", 0, false},
                        {"renewed by an entry let go later", kAge / 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NonPushedTxStore s(16);
    // Entries 11..26 wait, 27..30 are let go (marked at time 0); the chain
    // stands at 28, where nothing waits: the mark is asked for.
    for (size_t i = 0; i < 20; ++i) (void)s.Add(stSolo(0), run[i], nullptr, 0);
    ASSERT_EQ(s.Counters().Refused, 4u);
    if (c.renewedAt != 0) {
      s.Remove(stSolo(0), *run[15]);
      ASSERT_TRUE(s.Add(stSolo(1), stChain(3, 1, 1)[0], nullptr, c.renewedAt));
      ASSERT_FALSE(s.Add(stSolo(0), run[15], nullptr, c.renewedAt)) << "the top again, let go into the mark";
    }
    tops[stSolo(0)] = 28;
    tops[stSolo(1)] = 2;
    askedAgain = 0;
    for (LocalTime t = 0; t <= kAge; t += NonPushedTxStore::AskAgainTime) (void)s.Work(hooks, t);
    EXPECT_EQ(askedAgain, static_cast<size_t>(kAge / NonPushedTxStore::AskAgainTime) + 1);
    const LocalTime past = kAge + NonPushedTxStore::AskAgainTime;
    if (!c.byPass) s.RemoveOld(past);
    (void)s.Work(hooks, past);
    (void)s.Work(hooks, past + NonPushedTxStore::AskAgainTime);
    const bool lives = c.renewedAt != 0;
    EXPECT_EQ(askedAgain, static_cast<size_t>(kAge / NonPushedTxStore::AskAgainTime) + (lives ? 3 : 1));
    EXPECT_EQ(s.Counters().MarksExpired, lives ? 0u : 1u);
    if (!lives) continue;
    s.RemoveOld(c.renewedAt + kAge + 1);
    EXPECT_EQ(s.Counters().MarksExpired, 1u);
    (void)s.Work(hooks, c.renewedAt + kAge + 2 * NonPushedTxStore::AskAgainTime);
    EXPECT_EQ(askedAgain, static_cast<size_t>(kAge / NonPushedTxStore::AskAgainTime) + 3);
  }
}

// At a small bound the marks of accounts with nothing waiting are at most
// an eighth of it (2 at 16). Marks whose entries never came (stale) do not
// keep a later entry let go from its mark: those older than MaxAge go, and
// past the share the oldest goes (counted); the later entry is asked for
// again once its account's chain reaches it. (The share once full refused
// every later mark, uncounted, for good.)
TEST(BoundedStores, StaleMarksDoNotKeepALaterEntryLetGoFromBeingAskedForAgain) {
  constexpr LocalTime kAge = NonPushedTxStore::MaxAge;
  constexpr size_t kMax = 16;
  struct Case {
    const char* name;
    LocalTime staleAt;  // when the two first marks were made; the later one at kAge + 1
    uint64_t expired, letGo;
  };
  const Case cases[] = {{"the share's marks aged out", 0, 2, 0}, {"the share's marks still young", kAge, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NonPushedTxStore s(kMax);
    // Lone entries, each its account's next: nothing to let go for an offer.
    for (size_t i = 0; i < kMax; ++i) ASSERT_TRUE(s.Add(stSolo(i), stChain(3, 1, 3)[0], nullptr, c.staleAt));
    const types::Address stale1 = types::testutil::A(1), stale2 = types::testutil::A(2), later = types::testutil::A(3);
    const types::TxPtr laterTx = stChain(8, 1, 6)[0];
    ASSERT_FALSE(s.Add(stale1, stChain(5, 1, 4)[0], nullptr, c.staleAt));
    ASSERT_FALSE(s.Add(stale2, stChain(5, 1, 5)[0], nullptr, c.staleAt));
    // The lone entries are renewed (they went and came again) so that the
    // store is still full when the later entry comes.
    for (size_t i = 0; i < kMax; ++i) {
      s.Remove(stSolo(i), *stChain(3, 1, 3)[0]);
      ASSERT_TRUE(s.Add(stSolo(i), stChain(3, 1, 3)[0], nullptr, kAge + 1));
    }
    ASSERT_FALSE(s.Add(later, laterTx, nullptr, kAge + 1));
    EXPECT_EQ(s.Counters().MarksExpired, c.expired);
    EXPECT_EQ(s.Counters().MarksLetGo, c.letGo);
    std::vector<std::pair<types::Address, types::TxHeight>> askedAgain;
    NonPushedTxStore::PassHooks hooks;
    hooks.ChainTop = [&](const types::Address& o) -> std::optional<types::TxHeight> {
      return o == later ? 8 : o == stale1 || o == stale2 ? 5 : 3;
    };
    hooks.Stale = [](const NonPushedTxInfo&) { return false; };
    hooks.Try = [](const types::Address&, const NonPushedTxInfo&) { return false; };
    hooks.AskAgain = [&](const types::Address& o, types::TxHeight h, const types::Digest&) {
      askedAgain.emplace_back(o, h);
    };
    (void)s.Work(hooks, kAge + 2);
    EXPECT_NE(std::find(askedAgain.begin(), askedAgain.end(), std::make_pair(later, laterTx->Height)),
              askedAgain.end());
    EXPECT_LE(askedAgain.size(), 2u) << "the marks' share holds";
  }
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
