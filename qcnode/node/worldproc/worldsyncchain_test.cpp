/*
 * Runs the world round-state chain exchange between two world views that keep separate folders
 * under one temporary folder. The requester's view yields a request, the peer's view checks and
 * answers it, the answer passes through its byte form, and the requester's side checks and writes
 * it. A recorder stands behind the hooks, so a test can compare what was reported with what was
 * written. Full answers bridge gaps with proofs and leave ranges lacking, which a second kind of
 * request then fills from the top of each gap down.
 */
#include "node/worldproc/worldsyncchain.h"

#include <gtest/gtest.h>

#include "node/worldproc/worldsync_test.h"

namespace qc::node::worldproc {
namespace {

using namespace testing;

// The hooks capture this recorder by pointer, so it must outlive them. With signedConflict set,
// raise runs inside whenSignedByCommittee, which makes processWRSChainAnswer return 0 written
// states instead of an error.
struct WscRecorder {
  std::vector<uint32_t> flags;
  std::vector<RoundNum> confirmed;
  std::vector<std::string> critical;
  std::vector<std::string> syncErrors;
  bool signedConflict = false;
  wrsChainHooks hooks() {
    wrsChainHooks h;
    h.processShouldSync = [this](uint32_t f) { flags.push_back(f); };
    h.onConfirm = [this](const WorldRoundStatePtr& w, bool) { confirmed.push_back(w->Core.NextRound); };
    h.whenSignedByCommittee = [this](const WorldRoundStatePtr&, std::function<void()> raise) {
      if (signedConflict) raise();
    };
    h.onCriticalError = [this](const std::string& t) { critical.push_back(t); };
    h.onCriticalSyncError = [this](network::protocol::SyncElements, const Error& e) { syncErrors.push_back(e.text()); };
    return h;
  }
};

// Member order matters: storage is switched on and the folder and committee exist before the views
// open. Destruction runs in reverse, so both views close their storage before the folder is
// removed and storage is switched off.
struct WscFixture {
  WsStorageOn storage;
  WsTempDir tmp;
  TestWorldCommittee committee{4};
  WsWorld peer{&committee, tmp.path + "/peer"};
  WsWorld me{&committee, tmp.path + "/me"};
  WscRecorder rec;

  // An empty view asks from round 0 with an all-zero hash, for which the peer skips the start hash
  // check. The peer must hold a state at toRound, since its lookup is dereferenced here.
  msgRequestWRSChainSync request(RoundNum toRound) {
    msgRequestWRSChainSync q;
    WorldRoundStatePtr l = me.wi->GetLatestWorldRoundState();
    q.fromRound = l ? l->Core.NextRound : 0;
    q.fromHash = l ? ledger::world::CalculateWRSHash(l->Core) : Digest{};
    q.toRound = toRound;
    q.toHash = ledger::world::CalculateWRSHash(peer.wi->GetWorldRoundState(toRound)->Core);
    return q;
  }
  // The peer's answer, through its written form as it travels.
  msgReplyWRSChainSync answer(const msgRequestWRSChainSync& q, bool lacking) {
    // The streamed text is evaluated only on failure, so line is dereferenced only when it holds a
    // value.
    auto line = checkWRSChainRequest(*peer.wi, q, lacking);
    EXPECT_FALSE(line.has_value()) << *line << q.fromRound << "-" << q.toRound;
    auto a = makeWRSChainAnswer(*peer.wi, q, lacking, 1);
    EXPECT_TRUE(a.ok());
    // Decoding from bytes gives the requester its own state objects, so a test can alter the
    // answer without touching the states held by the peer.
    types::Buffer b;
    EXPECT_FALSE(a->Marshal(b));
    msgReplyWRSChainSync back;
    types::BytesReader r(b.View());
    EXPECT_FALSE(back.Unmarshal(r));
    return back;
  }
  // Fills every lacking range of the requester from the peer.
  void fillLacking() {
    // The guard ends the loop when a fill makes no progress.
    for (int guard = 0; guard < 10 && me.wi->GetLackingWRSHeights().GetChunkCount() > 0; ++guard) {
      const auto c = *me.wi->GetLackingWRSHeights().GetChunkAt(0);
      msgRequestWRSChainSync q;
      // Heights serve as rounds here, because the test chains start at 1 and skip no round. For
      // the gap 102 to 115, the start is state 101 and the target is round 115.
      WorldRoundStatePtr f = me.wi->GetWorldRoundState(c.Bottom - 1);
      ASSERT_TRUE(f);
      q.fromRound = f->Core.NextRound;
      q.fromHash = ledger::world::CalculateWRSHash(f->Core);
      q.toRound = c.Top;
      WorldRoundStatePtr n = me.wi->GetNextWorldRoundStateAfter(c.Top);
      ASSERT_TRUE(n);
      // The requester lacks the target itself, but the held state after the gap commits to it:
      // PrevLink of 116 is the link hash of 115, which a lacking request must carry.
      q.toHash = n->Core.PrevLink;
      msgReplyWRSChainSync a = answer(q, true);
      auto got = processLackingWRSChainAnswer(*me.wi, f, q, a, rec.hooks());
      ASSERT_TRUE(got.ok()) << got.error().text();
    }
  }
  // linkAt gives all zero for an absent state, so the peer must hold the whole range for equality
  // to mean anything.
  void expectSameChain(RoundNum from, RoundNum to) {
    for (RoundNum r = from; r <= to; ++r) EXPECT_EQ(me.linkAt(r), peer.linkAt(r)) << r;
  }
};

// A node 30 rounds behind gets the last 15 states in full and the older
// part by a jump state and a proof, then fills the bridged range; its chain
// then equals the peer's and survives a restart.
TEST(WorldChainSync, BehindNodeCatchesUpThroughJumpsAndLackingRanges) {
  WscFixture f;
  f.peer.grow(1, 130);
  f.me.copyFrom(f.peer, 1, 100);
  f.me.wi->SetRound(131);
  auto q = f.request(130);
  msgReplyWRSChainSync a = f.answer(q, false);
  std::vector<RoundNum> listed;
  for (const auto& w : a.wrs) listed.push_back(w->Core.NextRound);
  // State 101 is the jump state between the held round 100 and the full list from 116. It links
  // directly to 100, so the step from 101 to 116 is the one gap needing a proof.
  std::vector<RoundNum> want = {101};
  for (RoundNum r = 116; r <= 130; ++r) want.push_back(r);
  EXPECT_EQ(listed, want);
  EXPECT_EQ(a.proof.size(), 1u);
  auto got = processWRSChainAnswer(*f.me.wi, f.me.wi->GetLatestWorldRoundState(), q, a, f.rec.hooks());
  ASSERT_TRUE(got.ok()) << got.error().text();
  // One jump state plus 15 listed in full; the local latest, 100, lies below the first listed
  // state, so none is skipped.
  EXPECT_EQ(*got, 16u);
  EXPECT_TRUE(f.rec.syncErrors.empty());
  EXPECT_TRUE(f.rec.critical.empty());
  EXPECT_EQ(f.me.linkAt(130), f.peer.linkAt(130));
  EXPECT_FALSE(f.me.wi->HasAllWRSInRange(102, 115));
  // The proof of the gap is kept under (101, 116).
  EXPECT_TRUE(f.me.wi->storage.wrsProofStorage.Read(101, 116).ok());

  f.fillLacking();
  EXPECT_TRUE(f.me.wi->HasAllWRSInRange(1, 130));
  f.expectSameChain(1, 130);
  // Filling the range down to state 101 deletes the proof stored for it.
  EXPECT_FALSE(f.me.wi->storage.wrsProofStorage.Read(101, 116).ok());
  // Loading again from the folder compares what was stored, not what was in memory. The new view
  // needs its round set again.
  f.me.reopen();
  f.me.wi->SetRound(131);
  f.expectSameChain(1, 130);
}

TEST(WorldChainSync, FreshNodeStartsFromTheFirstState) {
  WscFixture f;
  f.peer.grow(1, 130);
  f.me.wi->SetRound(131);
  auto q = f.request(130);
  msgReplyWRSChainSync a = f.answer(q, false);
  ASSERT_TRUE(a.firstWRS);
  EXPECT_EQ(a.firstWRS->Core.NextRound, 1u);
  EXPECT_EQ(a.proof.size(), 2u);  // 1 -> 101 and 101 -> 116
  auto got = processWRSChainAnswer(*f.me.wi, nullptr, q, a, f.rec.hooks());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(f.me.linkAt(1), f.peer.linkAt(1));
  EXPECT_EQ(f.me.linkAt(130), f.peer.linkAt(130));
  // Two ranges are lacking at this point, 2 to 100 and 102 to 115.
  f.fillLacking();
  f.expectSameChain(1, 130);
}

// Forged answers are refused whole: nothing is written, no critical error
// is raised and the local chain stays.
TEST(WorldChainSync, ForgedAnswersAreRefusedAndWriteNothing) {
  struct tc {
    const char* name;
    std::function<void(WscFixture&, msgReplyWRSChainSync&)> forge;
    std::string want;
  };
  // Each case reaches a different check. Index 5 is round 120: its changed core alters its link
  // hash, so 121 no longer links to it. The changed target fails earlier, at the hash comparison
  // that precedes the link walk.
  const tc cases[] = {
      {"a middle state changed",
       [](WscFixture&, msgReplyWRSChainSync& a) { a.wrs[5]->Core.TotalTxCount += 1; }, "syncing wrs do not link"},
      {"the target changed",
       [](WscFixture&, msgReplyWRSChainSync& a) { a.wrs.back()->Core.TotalTxCount += 1; }, "toHash mismatched"},
      {"a proof missing", [](WscFixture&, msgReplyWRSChainSync& a) { a.proof.clear(); }, "failed to verify wrs proof"},
      {"a proof of something else",
       [](WscFixture&, msgReplyWRSChainSync& a) { a.proof[0]->Siblings[0][0] ^= 1; }, "failed to verify wrs proof"},
      {"out of order", [](WscFixture&, msgReplyWRSChainSync& a) { std::swap(a.wrs[3], a.wrs[4]); },
       "syncing wrs are not in order"},
      {"empty", [](WscFixture&, msgReplyWRSChainSync& a) { a.wrs.clear(); }, "syncing wrs does not exist"},
  };
  for (const auto& c : cases) {
    WscFixture f;
    f.peer.grow(1, 130);
    f.me.copyFrom(f.peer, 1, 100);
    f.me.wi->SetRound(131);
    auto q = f.request(130);
    msgReplyWRSChainSync a = f.answer(q, false);
    c.forge(f, a);
    auto got = processWRSChainAnswer(*f.me.wi, f.me.wi->GetLatestWorldRoundState(), q, a, f.rec.hooks());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    EXPECT_EQ(f.me.wi->GetLatestWorldRoundState()->Core.NextRound, 100u) << c.name;
    EXPECT_TRUE(f.rec.critical.empty()) << c.name;
    // Flags are reported from the write loop alone, which a refused answer must not reach.
    EXPECT_TRUE(f.rec.flags.empty()) << c.name;
  }
}

// A peer whose chain holds another state of a round the node already holds:
// unsigned, the answer is refused quietly; signed by its committee, the
// node is told of the critical conflict. Neither writes anything.
TEST(WorldChainSync, ConflictingStateOfAHeldRound) {
  for (bool signedConflict : {false, true}) {
    WscFixture f;
    f.rec.signedConflict = signedConflict;
    f.peer.grow(1, 110);
    f.me.copyFrom(f.peer, 1, 100);
    // The node's own state of round 101 differs from the peer's.
    WorldRoundStatePtr mine = f.me.next(101, f.me.wi->GetLatestWorldRoundState());
    mine->Core.RootHash = WsDig(999);
    // The root hash changed after next() had signed the state, so the votes are made anew.
    mine->SetSigInfo(f.committee.Votes(*mine, {1, 2, 3}));
    ASSERT_FALSE(f.me.wi->RestoreWorldRoundState(mine, nullptr).err);
    f.me.wi->SetRound(111);
    auto q = f.request(110);
    ASSERT_EQ(q.fromRound, 101u);
    // An honest peer declines a start it does not hold; this one answers
    // from the round alone.
    EXPECT_TRUE(checkWRSChainRequest(*f.peer.wi, q, false));
    // An all-zero start hash turns off the peer's comparison with its own state 101.
    q.fromHash = Digest{};
    msgReplyWRSChainSync a = f.answer(q, false);
    ASSERT_EQ(a.wrs.front()->Core.NextRound, 101u);
    // The peer's list is consistent in itself, and the link walk passes over its first state
    // because it is not above the local start. The conflict shows when the start of writing is
    // chosen: same round 101, different hash.
    auto got = processWRSChainAnswer(*f.me.wi, mine, q, a, f.rec.hooks());
    EXPECT_EQ(f.me.linkAt(101), ledger::world::CalculateWRSLinkHash(mine)) << signedConflict;
    EXPECT_EQ(f.me.wi->GetLatestWorldRoundState()->Core.NextRound, 101u) << signedConflict;
    if (signedConflict) {
      EXPECT_TRUE(got.ok());
      ASSERT_EQ(f.rec.critical.size(), 1u);
      EXPECT_NE(f.rec.critical[0].find("node is ended"), std::string::npos);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "unsigned conflicting wrs");
      EXPECT_TRUE(f.rec.critical.empty());
    }
    EXPECT_TRUE(f.rec.syncErrors.empty());
  }
}

TEST(WorldChainSync, AnsweringSideChecks) {
  WscFixture f;
  f.peer.grow(1, 50);
  msgRequestWRSChainSync q;
  q.fromRound = 10;
  q.fromHash = ledger::world::CalculateWRSHash(f.peer.wi->GetWorldRoundState(10)->Core);
  q.toRound = 50;
  q.toHash = ledger::world::CalculateWRSHash(f.peer.wi->GetWorldRoundState(50)->Core);
  EXPECT_FALSE(checkWRSChainRequest(*f.peer.wi, q, false));
  // A passing request gives an empty string, in which no expected text is found.
  auto line = [&](msgRequestWRSChainSync r, bool lacking) {
    auto l = checkWRSChainRequest(*f.peer.wi, r, lacking);
    return l ? *l : std::string();
  };
  auto r1 = q;
  // The peer has grown to round 51, below 60, so the first check already declines.
  r1.toRound = 60;
  EXPECT_NE(line(r1, false).find("round error"), std::string::npos);
  auto r2 = q;
  r2.fromHash[0] ^= 1;
  EXPECT_NE(line(r2, false).find("invalid fromWRS hash"), std::string::npos);
  auto r3 = q;
  r3.toHash[0] ^= 1;
  EXPECT_NE(line(r3, false).find("invalid toWRS hash"), std::string::npos);
  // The same request fails as a lacking one, since toHash is then compared with the link hash
  // instead of the state hash.
  EXPECT_NE(line(q, true).find("invalid toWRS link hash"), std::string::npos);
  auto r4 = q;
  r4.toHash = f.peer.linkAt(50);
  EXPECT_FALSE(checkWRSChainRequest(*f.peer.wi, r4, true));
  // A lacking answer lists every state of its range, without proofs.
  auto a = makeWRSChainAnswer(*f.peer.wi, r4, true, 1);
  ASSERT_TRUE(a.ok());
  // Rounds 10 to 50 with both ends included; the requester skips the start state it already holds.
  EXPECT_EQ(a->wrs.size(), 41u);
  EXPECT_TRUE(a->proof.empty());
  // A request whose start is not below its end is declined.
  auto r5 = q;
  // checkWRSChainRequest does not itself compare the two rounds, so the builder is called directly
  // to show that it refuses.
  r5.fromRound = 50;
  EXPECT_FALSE(makeWRSChainAnswer(*f.peer.wi, r5, false, 1).ok());
}

}  // namespace
}  // namespace qc::node::worldproc
