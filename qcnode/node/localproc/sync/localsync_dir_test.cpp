/*
 * Runs the directory sync between two nodes of a test shard, node 0 asking and node 1 answering,
 * and compares the requester's directory hash and entry count with the goal. A test fills the
 * directories, lets dsChain push round states made from the answerer's directory into both
 * ledgers, and then starts a run. That order matters, because dsChain takes the hashes at the
 * moment it is called. Other tests call the last step directly, install an answerer with a table
 * of a chosen size, or write and read back the message records.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ledger/directory/directory_test.h"
#include "ledger/ledger.h"
#include "node/localproc/sync/localsync_test.h"
#include "node/localproc/sync/localsyncelems.h"
#include "node/localproc/testshard_test.h"

namespace qc::node::localproc::sync {
namespace {

using lctest::TestShard;

// The second byte is fixed, so even dsAddr(0) is not the zero address, and two addresses differ in
// the first byte alone.
Address dsAddr(uint8_t b) {
  Address a{};
  a[0] = b;
  a[1] = 0x5A;
  return a;
}

// A directory entry with keys and working shard 0 from `round`.
void dsAddEntry(ledger::Ledger& l, const Address& a, RoundNum round, uint8_t pk) {
  ledger::directory::DirectoryInfo& di = l.GetDirectory();
  // The key info has to count as a change. An ASSERT that fails in this helper leaves the helper
  // and not the test that called it.
  auto [ch, err] = di.UpdateAccountDirKeyInfo(a, ledger::testing::KeyInfo(round, pk, 9), true, true);
  ASSERT_TRUE(ch);
  ASSERT_FALSE(err) << err.text();
  auto [ch2, err2] = di.UpdateAccountShard(a, round, 0, ledger::directory::UPDATESHARDREASON_IMMIGRATION);
  ASSERT_FALSE(err2) << err2.text();
}

// Round states 2 .. last over round 1, each with the directory hash `of`
// has at its round, pushed to every ledger given.
std::vector<ledger::roundstate::RoundState> dsChain(ledger::Ledger& of, RoundNum last,
                                                    std::vector<ledger::Ledger*> to) {
  std::vector<ledger::roundstate::RoundState> out;
  for (RoundNum r = 2; r <= last; ++r) {
    ledger::roundstate::RoundState rs;
    rs.Core.NextRound = r;
    rs.Core.PrevNextRound = r - 1;
    // A different account hash for each round keeps the round states apart even where the
    // directory hash stays the same.
    rs.Core.AcctHash[0] = static_cast<uint8_t>(r);
    rs.Core.DirHash = of.GetDirectory().CalculateDirectoryHash(r);
    out.push_back(rs);
  }
  for (ledger::Ledger* l : to)
    for (const ledger::roundstate::RoundState& rs : out) l->roundStates.rsChain.pushRoundState(&rs);
  return out;
}

// `done` is empty until syncDone runs, and after that the Error inside tells success from failure.
// Tests therefore look at has_value() first and at the Error second.
struct dsOutcome {
  std::optional<Error> done;
  int expired = 0;
  std::vector<std::string> states;
};

class DirectorySync : public ::testing::Test {
 protected:
  DirectorySync() : shard(2, true, true) {}
  ledger::Ledger& Requester() { return *shard.Node(0).local; }
  ledger::Ledger& Answerer() { return *shard.Node(1).local; }

  // Drives one run to its end. The callbacks write into the local `out`, so the shard is stepped
  // until one of them has reported or the RunFor limit is reached.
  dsOutcome Run(const ledger::roundstate::RoundState& goal) {
    dsOutcome out;
    LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
    Error err = RequestDirectorySync(
        *sc, th, &goal, [&out](const std::string& s) { out.states.push_back(s); },
        [&out](Error e) { out.done = e; }, [&out] { ++out.expired; });
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_FALSE(err) << err.text();
    shard.RunFor(200, [&] { return out.done.has_value() || out.expired > 0; });
    return out;
  }

  TestShard shard;
  network::protocol::SyncConnHolder th;
};

TEST_F(DirectorySync, AnEmptyDirectoryConvergesToTheGoalHash) {
  // Entries 1 to 3 start at round 2 and 4 to 6 at round 3, so the directory has to come out right
  // for more than one round.
  for (uint8_t i = 1; i <= 6; ++i) dsAddEntry(Answerer(), dsAddr(i), i <= 3 ? 2 : 3, i);
  std::vector<ledger::roundstate::RoundState> chain = dsChain(Answerer(), 4, {&Requester(), &Answerer()});
  const ledger::roundstate::RoundState& goal = chain.back();
  // Without these two checks the test could pass with nothing transferred.
  ASSERT_NE(goal.Core.DirHash, Digest{});
  ASSERT_NE(Requester().GetDirectory().CalculateDirectoryHash(4), goal.Core.DirHash);
  dsOutcome out = Run(goal);
  ASSERT_TRUE(out.done.has_value()) << "expired " << out.expired;
  EXPECT_FALSE(*out.done) << out.done->text();
  EXPECT_EQ(Requester().GetDirectory().CalculateDirectoryHash(4), goal.Core.DirHash);
  EXPECT_EQ(Requester().GetDirectory().GetCount(), 6);
  EXPECT_EQ(out.states.front(), ":initialize");
}

TEST_F(DirectorySync, ADirectoryBehindByAFewEntriesCatchesUp) {
  // The requester lacks 6, 7 and 8 from round 2 and 9 and 10 from round 4, five of ten entries.
  // The directories thus differ from round 2 on and not just near the goal.
  for (uint8_t i = 1; i <= 8; ++i) dsAddEntry(Answerer(), dsAddr(i), 2, i);
  for (uint8_t i = 1; i <= 5; ++i) dsAddEntry(Requester(), dsAddr(i), 2, i);
  for (uint8_t i = 9; i <= 10; ++i) dsAddEntry(Answerer(), dsAddr(i), 4, i);
  std::vector<ledger::roundstate::RoundState> chain = dsChain(Answerer(), 5, {&Requester(), &Answerer()});
  dsOutcome out = Run(chain.back());
  ASSERT_TRUE(out.done.has_value()) << "expired " << out.expired;
  EXPECT_FALSE(*out.done) << out.done->text();
  EXPECT_EQ(Requester().GetDirectory().CalculateDirectoryHash(5), chain.back().Core.DirHash);
}

TEST_F(DirectorySync, AtTheGoalSendsNothing) {
  for (uint8_t i = 1; i <= 3; ++i) {
    dsAddEntry(Answerer(), dsAddr(i), 2, i);
    dsAddEntry(Requester(), dsAddr(i), 2, i);
  }
  std::vector<ledger::roundstate::RoundState> chain = dsChain(Answerer(), 3, {&Requester(), &Answerer()});
  std::optional<Error> done;
  LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
  // The null state callback is replaced inside by one that does nothing. `done` is checked before
  // the shard is stepped, which shows that syncDone ran during the call.
  ASSERT_FALSE(RequestDirectorySync(*sc, th, &chain.back(), nullptr, [&](Error e) { done = e; }, [] {}));
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);
  // Gives a message sent after all the time to arrive; without this step the count below could be
  // 0 for the wrong reason.
  shard.Settle();
  EXPECT_EQ(shard.Node(1).PrintedCount("onReceiveRequestDirectorySync"), 0u);
}

// An answerer whose directory does not have the requested hash never
// answers; the request ends by its expiry and the requester is unchanged.
TEST_F(DirectorySync, AnAnswererWithAnotherDirectoryDeclines) {
  for (uint8_t i = 1; i <= 4; ++i) dsAddEntry(Answerer(), dsAddr(i), 2, i);
  std::vector<ledger::roundstate::RoundState> chain = dsChain(Answerer(), 3, {&Requester(), &Answerer()});
  ledger::roundstate::RoundState goal = chain.back();
  goal.Core.DirHash[0] ^= 1;  // a goal the answerer's directory does not have
  dsOutcome out = Run(goal);
  EXPECT_FALSE(out.done.has_value());
  EXPECT_EQ(out.expired, 1);
  EXPECT_EQ(Requester().GetDirectory().GetCount(), 0);
  // This is the text of the first check in onReceiveRequestDirectorySync; dsAnswerCheck writes
  // `hash changed` instead. The match shows that the request was turned down before a reply
  // channel was open.
  EXPECT_EQ(shard.Node(1).PrintedCount("failed to answer for onReceiveRequestDirectorySync, hash:"), 1u);
}

// A final answer that does not lead to the goal hash, or that cannot be
// applied (an index past the histogram), leaves the requester's directory
// as it was and reports the error.
TEST_F(DirectorySync, ARefusedAnswerLeavesTheDirectoryAsItWas) {
  // Both sides have entries 1 to 4, but with key values 1 to 4 here and 21 to 24 at the answerer,
  // and 5 and 6 exist at the answerer alone. The difference has changed and new entries, and a
  // rollback must undo both kinds.
  for (uint8_t i = 1; i <= 4; ++i) dsAddEntry(Requester(), dsAddr(i), 2, i);
  for (uint8_t i = 1; i <= 6; ++i) dsAddEntry(Answerer(), dsAddr(i), 2, static_cast<uint8_t>(i + 20));
  std::vector<ledger::roundstate::RoundState> chain = dsChain(Answerer(), 3, {&Requester(), &Answerer()});
  ledger::directory::DirectoryInfo& di = Requester().GetDirectory();
  const Digest before = di.CalculateDirectoryHash(3);
  const int64_t countBefore = di.GetCount();

  // The answerer's full difference against an empty histogram, turned into
  // one against the requester's entries.
  auto [full, ferr] = Answerer().GetDirectory().GenerateDirectoryDiff(true, 3, ledger::directory::DirHistogram{});
  ASSERT_FALSE(ferr) << ferr.text();
  auto [histo, diff, rerr] = di.RegenerateDirectoriesDiff(full);
  ASSERT_FALSE(rerr) << rerr.text();

  LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
  msgRequestDirectorySync q;
  q.shard = 0;
  q.round = 3;
  msgReqAccSyncBase base;
  struct dsCase {
    const char* name;
    Digest goal;
    bool breakIndex;
    std::string want;
  };
  Digest wrongGoal = chain.back().Core.DirHash;
  wrongGoal[5] ^= 1;
  // The first case applies and then fails at the hash check. The second has the right goal, so its
  // error must come from the apply. Together they reach both places that call Restore.
  const dsCase cases[] = {
      {"result without the goal hash", wrongGoal, false, "hash mismatched"},
      {"index past the histogram", chain.back().Core.DirHash, true, "index error"},
  };
  for (const dsCase& c : cases) {
    msgReplyDirectorySync a;
    a.shard = 0;
    a.round = 3;
    a.histoDiff = diff;
    if (c.breakIndex) {
      ASSERT_FALSE(a.histoDiff.diff.empty());
      // Past the end of the histogram: with 4 entries the valid indexes are 0 to 3 and this one is
      // 7.
      a.histoDiff.remove.push_back(static_cast<int16_t>(histo.diff.size() + 3));
    }
    msgRequestDirectorySyncDetail sent;
    sent.histo = histo;
    std::optional<Error> done;
    Error ret = recvDirectoryLastAnswer(*sc, a, q, base, sent, 3, 0, c.goal, false, false, {},
                                        [&](Error e) { done = e; });
    // The call returns no error even though the answer was refused; the reason arrives through
    // `done`.
    EXPECT_FALSE(ret) << c.name;
    ASSERT_TRUE(done.has_value()) << c.name;
    EXPECT_EQ(done->text(), c.want) << c.name;
    EXPECT_EQ(di.CalculateDirectoryHash(3), before) << c.name;
    EXPECT_EQ(di.GetCount(), countBefore) << c.name;
    // 5 and 6 are entries the answer adds. An undo that put back changed entries but forgot the
    // added ones would leave them here.
    for (uint8_t i = 5; i <= 6; ++i) EXPECT_FALSE(di.IsRawDirectoryExist(dsAddr(i))) << c.name;
  }
  // The same difference with the right goal applies.
  msgReplyDirectorySync good;
  // Made against the same histogram as before, so it also shows that the rollbacks left the
  // entries its indexes refer to in place.
  good.shard = 0;
  good.round = 3;
  good.histoDiff = diff;
  msgRequestDirectorySyncDetail sent;
  sent.histo = histo;
  std::optional<Error> done;
  ASSERT_FALSE(recvDirectoryLastAnswer(*sc, good, q, base, sent, 3, 0, chain.back().Core.DirHash, false, false, {},
                                       [&](Error e) { done = e; }));
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done) << done->text();
  EXPECT_EQ(di.CalculateDirectoryHash(3), chain.back().Core.DirHash);
}

TEST(DirectorySyncIblt, TableSizeFromExpectedDifferences) {
  // cells = 3 x n, and 9 below 4.
  EXPECT_EQ(ledger::IBLTCellCount(2, true), 9);
  EXPECT_EQ(ledger::IBLTCellCount(10, true), 30);
}

TEST(DirectorySyncRecords, RoundTripAndRefusals) {
  msgReplyDirectorySync a;
  a.shard = 2;
  a.round = 9;
  a.splitRound = 4;
  a.histoDiff.prunedRound = 3;
  a.histoDiff.newAddr = {dsAddr(1)};
  a.histoDiff.remove = {0, 2};
  types::Buffer b;
  ASSERT_FALSE(a.Marshal(b));
  msgReplyDirectorySync back;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(back.round, 9u);
  EXPECT_EQ(back.splitRound, 4u);
  EXPECT_EQ(back.histoDiff.remove, a.histoDiff.remove);
  // Cut short anywhere: refused.
  for (size_t n = 0; n < b.Len(); ++n) {
    types::Bytes cut(b.Data().begin(), b.Data().begin() + static_cast<std::ptrdiff_t>(n));
    msgReplyDirectorySync x;
    types::BytesReader rc(cut);
    EXPECT_TRUE(x.Unmarshal(rc)) << n;
  }
  // A writer refuses what the 16-bit indexes cannot hold.
  msgReplyDirectorySync big;
  // One entry above the limit, the smallest size that has to be refused.
  big.histoDiff.remove.assign(static_cast<size_t>(ledger::directory::MaxDirHistogramEntries) + 1, 0);
  types::Buffer bb;
  EXPECT_TRUE(big.Marshal(bb));

  msgRequestDirectorySyncDetail d;
  d.reqMore = true;
  d.histo.fromRound = 5;
  d.histo.less = {dsAddr(3)};
  types::Buffer bd;
  ASSERT_FALSE(d.Marshal(bd));
  msgRequestDirectorySyncDetail dback;
  types::BytesReader rd(bd.View());
  ASSERT_FALSE(dback.Unmarshal(rd));
  EXPECT_TRUE(dback.reqMore);
  EXPECT_EQ(dback.histo.less, d.histo.less);
}

// An answerer that replies with a table of its directory of the given cell
// count, whatever sizing its own rules would give, and then with the
// difference the requester's detail asks for. Counts the detail requests
// that ask for every entry.
struct dsTableAnswerer {
  // Must be set before a request arrives. `cells` is read again for each request, so a test can
  // change it between two runs without a new Install.
  ledger::Ledger* l = nullptr;
  int cells = 0;
  int details = 0;
  int reqMore = 0;

  void Install(network::NetFacade& net, lctest::FakeNodeL& node) {
    network::protocol::SetSyncQueryHandler(
        &net, MSG_SYNC_DIRECTORY, 30 * types::TimeSecond, 0, false, precheckMsgDirectorySync,
        [this, &net, &node](const ReplyKey& key, const PeerRef& peer, ByteView payload) -> Error {
          auto q = std::make_shared<msgRequestDirectorySync>();
          types::BytesReader r(payload);
          auto [reqData, err] = network::protocol::UnmarshalWithReqData(r, *q);
          if (err) return err;
          // Unlike SyncAnswerer, this handler compares neither shard nor hash and ignores the
          // requester's base, so the table size is the test's choice alone.
          return network::protocol::ReplyLongSyncRequest(
              0, &net, peer, nullptr, reqData, node.GetHostValidatePublicKey(), q->senderVKey, key,
              [this, q](int64_t, ByteView, WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
                msgReplyIbltSync first;
                first.useIblt = true;
                first.prunedRound = l->GetDirectory().GetPrunedRound();
                first.ibltInfo = std::make_shared<ledger::AddrIBLT>(cells);
                // An entry goes in as its address with a short digest, so one with the same
                // address but another digest counts as a difference too.
                l->GetDirectory().EnumDirectoryIBLT(
                    [&](const Address& a, const Digest& d) { first.ibltInfo->Insert(a, ledger::sync::ShortOfDigest(d)); });
                return resp->SendResponse(
                    Error{}, &first,
                    [this, q](int64_t, ByteView d, WaitEvent, const network::protocol::ResponsePtr& resp2) -> Error {
                      msgRequestDirectorySyncDetail det;
                      types::BytesReader r2(d);
                      if (Error e = det.Unmarshal(r2)) return e;
                      ++details;
                      if (det.reqMore) ++reqMore;
                      // syncAll has no part here, so a full listing is made just when the
                      // requester sets reqMore.
                      auto [diff, derr] = l->GetDirectory().GenerateDirectoryDiff(det.reqMore, q->round, det.histo);
                      if (derr) return derr;
                      msgReplyDirectorySync a;
                      a.shard = l->GetShard();
                      a.round = q->round;
                      a.splitRound = l->GetDirectory().GetSplitRound();
                      a.histoDiff = std::move(diff);
                      return resp2->SendResponse(Error{}, &a, nullptr, nullptr);
                    },
                    nullptr);
              });
        });
  }
};

// A table too small for the difference: when nothing of it decodes the
// requester asks for a full listing and reaches the goal at once; when part
// of it decodes the decoded part is applied, the step reports that it is
// incomplete, and the next attempt (an answerer that sizes its table
// properly) completes it.
TEST(DirectorySyncIblt, UndecodableTablesFallBackToAListingOrAnotherAttempt) {
  struct dsTableCase {
    const char* name;
    int lacking;  // entries the requester lacks of the answerer's 40
    int cells;
    bool listing;  // nothing decodes: full listing
  };
  // The requester starts with 10 of the 40 entries in the first case and 28 in the second: 30
  // differences in 3 cells decode to nothing, 12 in 12 cells decode in part.
  const dsTableCase cases[] = {
      {"nothing decodes", 30, 3, true},
      {"part decodes", 12, 12, false},
  };
  for (const dsTableCase& c : cases) {
    lstest::NoFasttrack plain;
    TestShard shard(2);
    ledger::Ledger& q = *shard.Node(0).local;
    ledger::Ledger& a = *shard.Node(1).local;
    for (uint8_t i = 1; i <= 40; ++i) {
      dsAddEntry(a, dsAddr(i), 2, i);
      if (i > c.lacking) dsAddEntry(q, dsAddr(i), 2, i);
    }
    std::vector<ledger::roundstate::RoundState> chain = dsChain(a, 4, {&q, &a});
    const ledger::roundstate::RoundState& goal = chain.back();
    auto table = std::make_shared<dsTableAnswerer>();
    table->l = &a;
    table->cells = c.cells;
    table->Install(shard.Facade(1), shard.Node(1));
    network::protocol::SyncConnHolder th;
    auto run = [&]() {
      dsOutcome out;
      LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
      Error err = RequestDirectorySync(
          *sc, th, &goal, nullptr, [&out](Error e) { out.done = e; }, [&out] { ++out.expired; });
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      shard.RunFor(200, [&] { return out.done.has_value() || out.expired > 0; });
      return out;
    };
    dsOutcome first = run();
    ASSERT_TRUE(first.done.has_value()) << c.name << ": expired " << first.expired;
    // One detail request is enough in both cases; the listing is asked for in the same exchange
    // and not by a second run.
    EXPECT_EQ(table->details, 1) << c.name;
    if (c.listing) {
      EXPECT_EQ(table->reqMore, 1) << c.name;
      EXPECT_FALSE(*first.done) << c.name << ": " << first.done->text();
      EXPECT_EQ(shard.Node(0).PrintedCount("fullsync: all directory is identical or iblt is not available"), 1u)
          << c.name;
      EXPECT_EQ(q.GetDirectory().CalculateDirectoryHash(4), goal.Core.DirHash) << c.name;
      continue;
    }
    // A table that decodes in part does not lead to a listing; the rest is left to the next run.
    EXPECT_EQ(table->reqMore, 0) << c.name;
    EXPECT_EQ(first.done->text(), "RequestDirectorySync by iblt is incomplete") << c.name;
    // Must lie strictly between 28 and 40: above 28 shows that the decoded entries stayed in spite
    // of the reported error, below 40 that some are still lacking.
    const int64_t partly = q.GetDirectory().GetCount();
    EXPECT_GT(partly, 40 - c.lacking) << c.name << ": the decoded part is applied";
    EXPECT_LT(partly, 40) << c.name;
    // 3 x 12 + 3 = 39 cells, enough for all 12 entries lacking at the start, although the first
    // run has already brought some of them.
    table->cells = 3 * c.lacking + 3;
    dsOutcome second = run();
    ASSERT_TRUE(second.done.has_value()) << c.name << ": expired " << second.expired;
    EXPECT_FALSE(*second.done) << c.name << ": " << second.done->text();
    EXPECT_EQ(q.GetDirectory().GetCount(), 40) << c.name;
    EXPECT_EQ(q.GetDirectory().CalculateDirectoryHash(4), goal.Core.DirHash) << c.name;
  }
}

}  // namespace
}  // namespace qc::node::localproc::sync
