/*
 * Runs a ConflictResolver on a fake node and checks its timeout proofs, timer upkeep, conflict
 * marks, arrival memory and handling of sign-fail notices. The tests build a fresh ResolverRig,
 * whose clock they move with Advance, so an entry's age is the plain sum of the advances since it
 * was added. Upkeep happens in OnTimer: a test moves the clock, calls OnTimer, and only then looks
 * at the stores or the log. The resolver's own add calls return an error, so ASSERT_FALSE means
 * success there, while Add of the vote and waiting stores returns true when the entry was taken.
 */
#include "node/txprocess/resolver/conflictresolver.h"

#include <gtest/gtest.h>

#include <optional>

#include "ledger/recvinfo/recvinfodef.h"
#include "network/membus.h"
#include "node/txprocess/nodeview/inode_test.h"
#include "node/txprocess/nodeview/txprocess_testtx_test.h"
#include "util/clog/logcapture_test.h"
#include "util/swatch/swatch_test.h"

namespace qc::node::txprocess::resolver {
namespace {

// One node: a facade on an in-memory bus whose clock the test moves.
struct ResolverRig {
  // The order of these members matters: they are destroyed from the bottom up, so the resolver
  // goes before the node, facade and bus it was built on.
  network::MemBus bus{1'000'000'000'000};
  network::NetFacade facade;
  nodeview::tptest::FakeTxNode node;
  // Marks minus unmarks: a missed unmark leaves it above zero, a doubled one takes it below.
  int marked = 0;
  std::unique_ptr<ConflictResolver> cr;
  // EXPECT and not ASSERT, since a fatal gtest check returns from the function and cannot be used
  // in a constructor.
  ResolverRig() {
    EXPECT_FALSE(facade.Init(bus.NewEndpoint()));
    node.net = &facade;
    // Both callbacks capture this, so a rig must stay where it was built and not be copied or
    // moved.
    cr = std::make_unique<ConflictResolver>(
        &node, [this](const types::Address&, const types::TxPtr&) { ++marked; },
        [this](const types::Address&, const types::TxPtr&) { --marked; });
  }
  ~ResolverRig() { (void)facade.CloseNetwork(); }
  void Advance(int64_t ns) { bus.Advance(ns); }
};

// The sender byte also goes into the lead transaction, so two proofs of one height differ in both
// sender and lead.
ledger::recvinfo::TxTimeoutProof rvTimeoutProof(types::TxHeight leadHeight, uint8_t sender) {
  ledger::recvinfo::TxTimeoutProof p;
  p.RecvInfo = std::make_shared<ledger::recvinfo::txRecvInfo>();
  p.RecvInfo->Sender = types::testutil::A(sender);
  p.RecvInfo->TxiLead = std::make_shared<ledger::recvinfo::TxiState>(
      nodeview::tptest::FlexTx(leadHeight, types::testutil::D(1), sender), 0);
  return p;
}

TEST(ResolverTimeoutProofs, KeyedByTheLeadHeight) {
  ResolverRig r;
  const auto owner = types::testutil::A(9);
  EXPECT_TRUE(r.cr->AddTimeoutProof(owner, ledger::recvinfo::TxTimeoutProof{})) << "a proof without its lead is refused";
  ASSERT_FALSE(r.cr->AddTimeoutProof(owner, rvTimeoutProof(6, 3)));
  ASSERT_FALSE(r.cr->AddTimeoutProof(owner, rvTimeoutProof(4, 2)));
  // Of the three proofs added for this owner, two have height 6, so two remain: height 4 from
  // sender 2 and height 6 from sender 1. The proof added for the other owner below must not show
  // up among them.
  ASSERT_FALSE(r.cr->AddTimeoutProof(owner, rvTimeoutProof(6, 1)));  // replaces the first
  ASSERT_FALSE(r.cr->AddTimeoutProof(types::testutil::A(8), rvTimeoutProof(1, 1)));
  auto p = r.cr->GetTimeoutProof(owner, 6);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->RecvInfo->Sender, types::testutil::A(1));
  auto all = r.cr->GetTimeoutProofs(owner);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LE(ledger::recvinfo::Compare(*all[0].RecvInfo, *all[1].RecvInfo), 0);
  r.cr->DelTimeoutProof(owner, 6);
  EXPECT_FALSE(r.cr->GetTimeoutProof(owner, 6));
  // Deleting a proof that is already gone must do no harm.
  r.cr->DelTimeoutProof(owner, 6);
}

TEST(ResolverUpkeep, TimerExpiresMessagesAndAgesBoundedStores) {
  ResolverRig r;
  MsgProposeTx m;
  m.TxOwner = types::testutil::A(1);
  m.Tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  ASSERT_FALSE(r.cr->AddTxMsgHash(m, false));
  ASSERT_TRUE(r.cr->PendingVotes().Add(types::TxKey{m.TxOwner, 3}, types::testutil::A(2), m.Tx, 0,
                                       r.facade.GetLocalTime()));
  ASSERT_TRUE(r.cr->NonPushed().Add(m.TxOwner, m.Tx, nullptr, r.facade.GetLocalTime()));
  r.cr->OnTimer();
  EXPECT_TRUE(r.cr->HasTxMsgHash(m));
  // One second past the 20 s a proposal's marks live; the waiting transaction is far younger than
  // its own limit.
  r.Advance(21'000'000'000);
  r.cr->OnTimer();
  EXPECT_FALSE(r.cr->HasTxMsgHash(m));
  EXPECT_EQ(r.cr->NonPushed().Size(), 1u);
  // Early votes live two rounds, waiting transactions their 300 s.
  static_assert(PendingVoteStore::MaxAge < NonPushedTxStore::MaxAge);
  // The votes are now MaxAge plus 21 s old, so the check does not hang on what happens at exactly
  // MaxAge.
  r.Advance(PendingVoteStore::MaxAge);
  r.cr->OnTimer();
  EXPECT_EQ(r.cr->PendingVotes().Size(), 0u);
  EXPECT_EQ(r.cr->NonPushed().Size(), 1u);
  // Together the advances make 21 s plus the waiting store's MaxAge, so the waiting transaction is
  // over age by those 21 s.
  r.Advance(NonPushedTxStore::MaxAge - PendingVoteStore::MaxAge);
  r.cr->OnTimer();
  EXPECT_EQ(r.cr->NonPushed().Size(), 0u);
}

// What the waiting store lets go for room or drops for its age (entries and
// marks of entries let go) and the proposals taken in unrelayed for their
// age are logged with the timer, one line at most every 10 s that counts
// what came since the line before.
TEST(ResolverUpkeep, RefusalsAndOldProposalsAreLoggedAtMostEveryTenSeconds) {
  ResolverRig r;
  util::clog::testing::LogLines log;
  // The logger lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would delete a local object.
  util::clog::SetLoggerRuntime(std::shared_ptr<util::clog::ILoggerRuntime>(&log, [](util::clog::ILoggerRuntime*) {}));
  NonPushedTxStore& store = r.cr->NonPushed();
  store.SetBound(2);
  types::Digest prev = types::testutil::D(1);
  // Each offer links to the one before, also when that one was let go, so the entries form a
  // single run of one account. With a bound of 2, heights 5 and 6 stay, and 7 and later 8 are let
  // go as the farthest.
  auto offer = [&](types::TxHeight h) {
    types::TxPtr tx = nodeview::tptest::FlexTx(h, prev, 1);
    prev = nodeview::tptest::LinkOf(tx);
    (void)store.Add(types::testutil::A(1), tx, nullptr, r.facade.GetLocalTime());
  };
  const auto old = nodeview::tptest::FlexTx(1, types::testutil::D(2), 2);
  for (types::TxHeight h = 5; h < 8; ++h) offer(h);  // the third is let go
  // One nanosecond over the 30 s limit.
  EXPECT_EQ(r.cr->PropagateProposeTx(nullptr, 30'000'000'001, *old, nullptr, 2), ConflictResolver::Relay::TooOld);
  struct Step {
    int64_t advance;
    bool refuse;
    const char* line;  // none: no line
    const char* tooOld;  // the line's end
  };
  // The ticks fall at 0, 1, 10 and 21 s, then at 21 s and 31 s past MaxAge. The refusal at 1 s
  // waits for the line at 10 s, which counts 1 new and 2 in all. That refusal also renews the
  // mark, which is still 20 s over age at the fifth tick and so expires together with the two
  // entries.
  const Step steps[] = {
      {0, false, "1 let go for room and 0 expired since the last line (1 and 0 in all",
       "proposals older than 30 s taken in unrelayed: 1 since the last line (1 in all)"},
      {1'000'000'000, true, nullptr, nullptr},  // within 10 s of the line
      {9'000'000'000, false, "1 let go for room and 0 expired since the last line (2 and 0 in all",
       "proposals older than 30 s taken in unrelayed: 0 since the last line (1 in all)"},
      {11'000'000'000, false, nullptr, nullptr},  // nothing new
      // The two entries and the mark of those let go age out at this tick's
      // end, and the next line says so.
      {NonPushedTxStore::MaxAge, false, nullptr, nullptr},
      {10'000'000'000, false,
       "0 let go for room and 2 expired since the last line (2 and 2 in all; 0 asked for again; marks of entries "
       "let go: 1 expired and 0 dropped for room since the last line, 1 and 0 in all)",
       "proposals older than 30 s taken in unrelayed: 0 since the last line (1 in all)"},
  };
  for (const Step& st : steps) {
    // The clock moves before the offer, so a refused entry is dated at the tick that follows it.
    r.Advance(st.advance);
    if (st.refuse) offer(8);
    // Drops the lines of earlier ticks, so that the count below is this tick's alone.
    log.lines.clear();
    r.cr->OnTimer();
    EXPECT_EQ(log.Count("waiting transactions: "), st.line ? 1u : 0u) << st.advance;
    if (st.line) {
      EXPECT_TRUE(log.Has(st.line)) << (log.lines.empty() ? "" : log.lines.back());
      EXPECT_TRUE(log.Has(st.tooOld)) << (log.lines.empty() ? "" : log.lines.back());
    }
  }
  EXPECT_EQ(r.cr->ProposalsTooOld(), 1u);
  // The global logger must be reset before log goes out of scope. The checks above are EXPECTs,
  // which do not return early, so this line is reached even when one fails.
  util::clog::SetLoggerRuntime(nullptr);
}

// The tick's steps run under the profiling stopwatches of the profiled node
// only; a resolver of another node, or without a tag, makes none.
TEST(ResolverUpkeep, TheTickIsProfiledOnlyForTheProfiledNode) {
  namespace sw = util::swatch;
  const char* steps[] = {"crOnTimerProcessTx", "crOnTimerCleanupMissingTx", "crOnTimerProcNonPushedTx"};
  struct Case {
    const char* name;
    std::optional<int64_t> tag;
    bool profiled;
  } cases[] = {{"profiled node", 7, true}, {"another node", 8, false}, {"no tag", std::nullopt, false}};
  for (const Case& c : cases) {
    // A new profile for each case, so a stopwatch run for the profiled node is not found again in
    // the cases after it.
    sw::ScopedCpuProfile prof(7);
    ResolverRig r;
    // Tag is a pointer into the cases array, which outlives the resolver; an empty optional
    // becomes a null Tag.
    r.cr->Tag = c.tag ? &*c.tag : nullptr;
    r.cr->OnTimer();
    for (const char* step : steps) EXPECT_EQ(sw::ProfWatchRan(step), c.profiled) << c.name << " " << step;
    // With no conflict record the removal step is not run, so not timed.
    EXPECT_FALSE(sw::ProfWatchRan("crOnTimerRemoveUConf")) << c.name;
  }
}

TEST(ResolverUpkeep, ShardChangeClearsConflictsAndTheirMarks) {
  ResolverRig r;
  // Two transactions of the same height and parent make the conflict. Each AddTx marks its
  // transaction through the rig's callback, and clearing has to unmark both.
  auto& rec = r.cr->Conflicts().Open(types::testutil::A(5), 2);
  ASSERT_TRUE(r.cr->Conflicts().AddTx(rec, nodeview::tptest::FlexTx(2, types::testutil::D(1), 1)));
  ASSERT_TRUE(r.cr->Conflicts().AddTx(rec, nodeview::tptest::FlexTx(2, types::testutil::D(1), 2)));
  EXPECT_EQ(r.marked, 2);
  r.cr->ClearConflictInfo();
  EXPECT_EQ(r.marked, 0);
  EXPECT_EQ(r.cr->Conflicts().Size(), 0u);
}

TEST(ResolverArrivals, ACopyWithinTheWindowIsKnown) {
  ResolverRig r;
  auto tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  auto [seen, key] = r.cr->DidArriveRecently(*tx, 0);
  EXPECT_FALSE(seen);
  r.cr->AddArrivalTx(key, 0);
  // The copy is still known at 30 s; the next advance brings its age to 61 s, past the window.
  r.Advance(30'000'000'000);
  EXPECT_TRUE(r.cr->DidArriveRecently(*tx, 0).first);
  r.Advance(31'000'000'000);
  EXPECT_FALSE(r.cr->DidArriveRecently(*tx, 0).first);
}

}  // namespace
}  // namespace qc::node::txprocess::resolver

namespace qc::node::txprocess::resolver {
namespace {

// A notice claims that a proposal's signature is bad. The resolver checks the claim itself with
// the sender's public key, and asks for a rewind only if the bad copy was accepted here unverified
// and no genuine one stands beside it.
TEST(ResolverSignFailNotices, ForgedCopiesNeverUndoAGenuineProposal) {
  auto keys = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(keys.ok());
  MsgProposeTx genuine;
  genuine.TxOwner = types::testutil::A(1);
  genuine.Tx = nodeview::tptest::FlexTx(3, types::testutil::D(1), 1);
  genuine.Sender = types::testutil::A(2);
  auto sig = types::SignByValidationKey(&keys->sk, *genuine.Serialize());
  ASSERT_TRUE(sig.ok());
  genuine.Sign = *sig;
  MsgProposeTx forged = genuine;
  // Only the signature differs, so owner, transaction and sender cannot tell the two copies apart.
  forged.Sign[5] ^= 0xFF;

  using V = ConflictResolver::SignFailVerdict;
  struct Case {
    const char* name;
    bool acceptGenuine, verifiedGenuine, acceptForged;
    const MsgProposeTx* notice;
    V want;
  };
  // The verdict follows from signature and history: a valid signature gives Ignored, a bad one
  // gives Recorded, and a bad one whose lone copy was accepted gives Rewind. In the last case
  // nothing was accepted, so there is nothing to undo.
  const Case cases[] = {
      {"a notice carrying the genuine proposal", true, false, false, &genuine, V::Ignored},
      {"a forged copy beside the accepted genuine one", true, false, false, &forged, V::Recorded},
      {"a forged copy accepted beside the genuine one", true, false, true, &forged, V::Recorded},
      {"a forged copy beside a genuine one verified here", true, true, true, &forged, V::Recorded},
      {"a lone forged copy taken unchecked", false, false, true, &forged, V::Rewind},
      {"a forged copy never accepted here", false, false, false, &forged, V::Recorded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolverRig r;
    if (c.acceptGenuine) {
      ASSERT_FALSE(r.cr->AddTxMsgHash(genuine, c.verifiedGenuine));
    }
    if (c.acceptForged) {
      ASSERT_FALSE(r.cr->AddTxMsgHash(forged, false));
    }
    auto v = r.cr->CheckSignFailNotice(*c.notice, keys->pk);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c.want);
    // Whatever the notice carried, the genuine proposal must stay accepted and its transaction
    // must not count as failed.
    if (c.acceptGenuine) {
      EXPECT_TRUE(r.cr->HasTxMsgHash(genuine));
      EXPECT_FALSE(r.cr->HasTxMsgSignFailMsgHash(genuine));
      EXPECT_FALSE(r.cr->HasTxMsgSignFailMsgHashOfTx(genuine.TxOwner, *genuine.Tx));
    }
    // The same notice again changes nothing.
    auto again = r.cr->CheckSignFailNotice(*c.notice, keys->pk);
    ASSERT_TRUE(again.ok());
    // This holds after Rewind too, so a repeated notice cannot cause a second undo.
    EXPECT_EQ(*again, V::Ignored);
  }
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
