#include "ledger/world/worldinfo.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "ledger/store/testsupport_test.h"
#include "ledger/world/worldinfo_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using roundstate::VoteInfo;
using store::EnableStorage;
using store::ShardsStorage;
using testing::Addr;
using types::Digest;

namespace {

using namespace testing;
namespace wrsres = rsresult;

// A WorldInfo on LevelDB folders, loaded as at start-up; reopen() closes it
// and loads a fresh one from the same folders.
struct WorldFixture {
  WorldFixture() {
    EnableStorage(true);
    open(true);
  }
  ~WorldFixture() {
    wi->CloseStorage();
    EnableStorage(false);
  }
  void open(bool reset) {
    wi = std::make_unique<WorldInfo>();
    wi->Tag = std::make_shared<const int64_t>(3);
    wi->Init();
    ASSERT_FALSE(wi->SetStorage(Ldb(), dir.Sub("world"), reset));
    wi->SetStorageWritable(true);
    ASSERT_FALSE(wi->ReadWorldInfoData());
    wi->SetVoteChecker(&committee);
  }
  void reopen() {
    wi->CloseStorage();
    open(false);
  }
  // A record for round r after prev (absent: the first), linked to prev's
  // present votes, voted by members 1 and 2.
  WorldRoundStatePtr next(RoundNum r, const WorldRoundStatePtr& prev, const Digest& root) {
    auto w = std::make_shared<WorldRoundState>(
        MakeTestWRS(prev ? prev->Core.Height + 1 : 1, r, prev ? prev->Core.NextRound : 0, root));
    if (prev) w->Core.PrevLink = CalculateWRSLinkHash(prev);
    w->SetSigInfo(committee.Votes(*w, {1, 2}));
    return w;
  }
  // Restores records for the given rounds, each after the one before.
  std::vector<WorldRoundStatePtr> chain(std::initializer_list<RoundNum> rounds) {
    std::vector<WorldRoundStatePtr> out;
    WorldRoundStatePtr prev = wi->GetLatestWorldRoundState();
    for (RoundNum r : rounds) {
      WorldRoundStatePtr w = next(r, prev, Dig(static_cast<uint8_t>(r)));
      WRSLinkResult res = wi->RestoreWorldRoundState(w, nullptr);
      EXPECT_FALSE(res.err) << r << ": " << res.err.text();
      out.push_back(w);
      prev = w;
    }
    if (!out.empty() && wi->GetRound() < out.back()->Core.NextRound) wi->SetRound(out.back()->Core.NextRound);
    return out;
  }
  // The raw rows of "wrs" and "wrsn" of a round.
  std::pair<std::string, std::string> rows(RoundNum r) {
    auto a = wi->storage.worldRoundStateStorage.Dump(r);
    auto b = wi->storage.wrsSignStorage.Dump(r);
    return {a.ok() ? Hex(*a) : "-", b.ok() ? Hex(*b) : "-"};
  }
  TempDir dir;
  TestWorldCommittee committee{4};
  std::unique_ptr<WorldInfo> wi;
};

RoundStatePtr makeShardRS(RoundNum r, RoundNum prev, bool validated) {
  auto s = std::make_shared<RoundState>();
  s->Core.NextRound = r;
  s->Core.PrevNextRound = prev;
  s->Core.TotalAddedTxCount = 10 * r;
  s->Core.TotalShardSupply = types::CurrencyFromI64(r);
  s->Core.TotalUnactivatedBalance = r;
  if (validated) s->Core.AcctHash = Dig(static_cast<uint8_t>(100 + r));
  s->Validators.push_back(VoteInfo{Addr(1), 1, {}});
  return s;
}

// ---------------------------------------------------------------------------
// Split tree and home shards

TEST(ShardNumbering, ParentsLevelsAndSides) {
  for (auto [s, p] :
       std::vector<std::pair<ShardNum, ShardNum>>{{0, 0}, {1, 0}, {2, 0}, {3, 1}, {6, 2}, {7, 3}, {8, 0}, {12, 4}})
    EXPECT_EQ(GetParentShardOf(s), p) << s;
  struct Levels {
    ShardNum count;
    std::vector<int> levels;
  };
  for (const Levels& c : {Levels{5, {3, 2, 2, 2, 3}}, Levels{4, {2, 2, 2, 2}}, Levels{1, {0}}, Levels{3, {2, 1, 2}}}) {
    for (ShardNum i = 0; i < c.count; ++i)
      EXPECT_EQ(GetShardLevel(i, c.count), c.levels[static_cast<size_t>(i)]) << c.count << "/" << i;
  }
  EXPECT_TRUE(IsLeftShard(0, 5));
  EXPECT_FALSE(IsLeftShard(4, 5));
  EXPECT_TRUE(IsLeftShard(0, 1));
  EXPECT_FALSE(IsLeftShard(1, 2));
}

TEST(ShardNumbering, HomeShards) {
  auto addr = [](uint8_t b0, uint8_t b1, uint8_t cls = 0) {
    Address a{};
    a[0] = b0;
    a[1] = b1;
    a[23] = cls;
    return a;
  };
  struct Case {
    Address a;
    ShardNum count;
    ShardNum home;
  };
  const std::vector<Case> cases = {
      {addr(0b11111000, 0), 5, 0}, {addr(0b11111100, 0), 5, 4}, {addr(0b11111101, 0), 5, 1},
      {addr(0b11111110, 0), 5, 2}, {addr(0b11111111, 0), 5, 3}, {addr(0x01, 0x02, 6), 5, 258},
      {addr(5, 2), 300, 5},        {addr(5, 3), 300, 261},      {addr(100, 7), 300, 100},
      {addr(0xFF, 0xFF), 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CalculateHomeShard(c.a, c.count), c.home) << int(c.a[0]) << "/" << c.count;
  // Every address has exactly one home among count shards.
  for (ShardNum count : {2, 3, 5, 7, 300}) {
    for (int b = 0; b < 256; b += 7) {
      const Address a = addr(static_cast<uint8_t>(b), static_cast<uint8_t>(b * 3));
      const ShardNum h = CalculateHomeShard(a, count);
      EXPECT_GE(h, 0);
      EXPECT_LT(h, count);
    }
  }
}

// ---------------------------------------------------------------------------
// Shard infos

TEST(ShardInfoChain, SearchPushAndDropRounds) {
  WorldFixture f;
  ShardInfo& s = *f.wi->GetShardInfo(0);
  ShardsStorage& st = f.wi->GetShardsStorage();
  // Rounds 5 to 15; 11 and 12 not validated.
  RoundNum prev = 0;
  for (RoundNum r = 5; r <= 15; ++r) {
    Error e = s.pushRS(makeShardRS(r, prev, r != 11 && r != 12), st);
    ASSERT_FALSE(e) << e.text();
    prev = r;
  }
  EXPECT_EQ(s.GetLatestValidatedRound(), 15u);
  EXPECT_EQ(s.searchVRS(12, st)->Core.NextRound, 10u);
  EXPECT_EQ(s.searchVRS(4, st), nullptr);
  EXPECT_EQ(s.GetValidatedRound(12, st), 10u);
  EXPECT_EQ(s.GetPrevValidatedRound(14, st), 13u);
  EXPECT_EQ(s.GetRecvHashConfirmedRound(14, st), 10u);
  EXPECT_EQ(s.GetRoundState(100, st)->Core.NextRound, 15u);
  EXPECT_EQ(s.GetLatestRoundState(st)->Core.NextRound, 15u);

  ASSERT_FALSE(s.deleteAfter(12, st));
  EXPECT_EQ(s.rsChunks.GetTopPos(), 12u);
  EXPECT_EQ(s.GetLatestValidatedRound(), 10u);
  // Every dropped round's state leaves "shrs", also those not in the cache.
  for (RoundNum r = 13; r <= 15; ++r) EXPECT_FALSE(st.shardRSStorage.Dump(0, r).ok()) << r;

  ASSERT_FALSE(s.deleteBefore(9, st));
  EXPECT_EQ(s.rsChunks.GetBottomPos(), 9u);
  for (RoundNum r = 5; r <= 8; ++r) EXPECT_FALSE(st.shardRSStorage.Dump(0, r).ok()) << r;
  for (RoundNum r = 9; r <= 12; ++r) EXPECT_TRUE(st.shardRSStorage.Dump(0, r).ok()) << r;
  EXPECT_EQ(s.GetLatestValidatedRound(), 10u);

  // Stored rounds 7, 8, 10.
  ShardInfo t;
  t.id = 1;
  for (RoundNum r : {7u, 8u, 10u}) ASSERT_FALSE(t.pushRS(makeShardRS(r, 0, true), st));
  EXPECT_EQ(t.SearchPrevRSRound(1), 10u);
  EXPECT_EQ(t.SearchPrevRSRound(3), 7u);
  EXPECT_EQ(t.SearchPrevRSRound(4), 0u);
  EXPECT_EQ(t.GetEpochStartRound(50), 1u);
  EXPECT_EQ(t.GetKnownOldestEpochStartRound(), 0u);
  IncentiveInfo a, b;
  a.Round = 40;
  a.NewEpochRound = 41;
  b.Round = 20;
  b.NewEpochRound = 21;
  t.incentives = {a, b};
  EXPECT_EQ(t.GetEpochStartRound(30), 21u);
  EXPECT_EQ(t.GetIncentiveInfoAtRound(40)->Round, 20u);
  EXPECT_EQ(t.GetIncentiveInfoByHash(a.CalculateHash())->Round, 40u);
  EXPECT_EQ(t.GetKnownOldestEpochStartRound(), 21u);
}

// ---------------------------------------------------------------------------
// The world chain

TEST(WorldChain, LinkCheckOutcomes) {
  WorldFixture f;
  // No stored record.
  EXPECT_EQ(f.wi->checkWRSLink(f.next(5, nullptr, Dig(1)), nullptr).code, wrsres::WRITE_RS_OK);
  auto stray = f.next(6, nullptr, Dig(1));
  stray->Core.PrevNextRound = 5;
  WRSLinkResult r1 = f.wi->checkWRSLink(stray, nullptr);
  EXPECT_EQ(r1.code, wrsres::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH);
  EXPECT_EQ(r1.err.text(), "invalid world prev round");

  auto c = f.chain({17, 18, 19});
  auto back = f.next(20, c[1], Dig(2));  // after 18, with 19 stored
  WRSLinkResult r2 = f.wi->checkWRSLink(back, nullptr);
  EXPECT_EQ(r2.code, wrsres::WRITE_RS_CRITICAL_ERROR_ROLLBACK);
  EXPECT_EQ(r2.err.text(), "wrs rollback critical error");
  auto ahead = f.next(22, c[2], Dig(2));
  ahead->Core.PrevNextRound = 21;
  EXPECT_EQ(f.wi->checkWRSLink(ahead, nullptr).code, wrsres::WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH);
  auto badLink = f.next(20, c[2], Dig(2));
  badLink->Core.PrevLink = Dig(77);
  WRSLinkResult r3 = f.wi->checkWRSLink(badLink, nullptr);
  EXPECT_EQ(r3.code, wrsres::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH);
  EXPECT_EQ(r3.err.text(), "invalid world prev link");

  // The same round again.
  EXPECT_EQ(ErrCode(f.wi->checkWRSLink(c[2], nullptr).err), util::cerrors::E_DuplicatedWRS);
  EXPECT_EQ(ErrCode(f.wi->checkWRSLink(c[1], nullptr).err), util::cerrors::E_OldWRS);
  auto conflict = f.next(19, c[1], Dig(99));
  WRSLinkResult r4 = f.wi->checkWRSLink(conflict, nullptr);
  EXPECT_EQ(r4.code, wrsres::WRITE_RS_ERROR);
  EXPECT_EQ(ErrCode(r4.err), util::cerrors::E_ConflictingWRS);
  // Duplicated and compatible records restore without error.
  EXPECT_FALSE(f.wi->RestoreWorldRoundState(c[2], nullptr).err);
}

TEST(WorldChain, PeerVotesAreMergedOnlyWhenSignedByTheCommittee) {
  WorldFixture f;
  auto c = f.chain({1, 2});
  const auto before = f.rows(2);
  const Digest linkBefore = CalculateWRSLinkHash(f.wi->GetWorldRoundState(2));

  // Refused: an unsigned vote, a vote of a non-member, a vote signed over
  // another record, and a second vote of a member who already voted.
  auto same = c[1]->DeepCopy();
  VoteInfo unsigned3 = f.committee.Vote(*same, 3);
  unsigned3.Sign = types::VSign{};
  VoteInfo stranger = f.committee.Vote(*same, 3);
  stranger.Voter = Addr(40);
  VoteInfo otherRecord = f.committee.Vote(*c[0], 4);
  VoteInfo again1 = f.committee.Vote(*same, 1);
  again1.Weight = 9;
  auto peer = std::make_shared<WRSSignInfo>();
  peer->Validators = {unsigned3, stranger, otherRecord, again1};
  same->SigInfo = peer;
  WRSLinkResult r = f.wi->RestoreWorldRoundState(same, nullptr);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(f.rows(2), before);
  EXPECT_EQ(CalculateWRSLinkHash(f.wi->GetWorldRoundState(2)), linkBefore);
  f.reopen();
  EXPECT_EQ(CalculateWRSLinkHash(f.wi->GetWorldRoundState(2)), linkBefore);

  // Accepted: the signed vote of member 3.
  auto good = f.wi->GetWorldRoundState(2)->DeepCopy();
  good->SigInfo = f.committee.Votes(*good, {3, 1});
  EXPECT_EQ(ErrCode(f.wi->checkWRSLink(good, nullptr).err), util::cerrors::E_CompatibleWRS);
  EXPECT_EQ(f.wi->GetWorldRoundState(2)->SigInfo->Validators.size(), 3u);
  f.reopen();
  ASSERT_TRUE(f.wi->GetWorldRoundState(2)->SigInfo);
  EXPECT_EQ(f.wi->GetWorldRoundState(2)->SigInfo->Validators.size(), 3u);

  // Without a vote checker no peer vote is taken.
  f.wi->SetVoteChecker(nullptr);
  auto more = f.wi->GetWorldRoundState(2)->DeepCopy();
  more->SigInfo = f.committee.Votes(*more, {4});
  f.wi->checkWRSLink(more, nullptr);
  EXPECT_EQ(f.wi->GetWorldRoundState(2)->SigInfo->Validators.size(), 3u);
}

TEST(WorldChain, ProposersVotesOfThePredecessor) {
  WorldFixture f;
  auto c = f.chain({1, 2});
  // The proposer of round 3 saw other votes of round 2 (members 3 and 4).
  auto seen = c[1]->DeepCopy();
  seen->SetSigInfo(f.committee.Votes(*seen, {3, 4}));
  auto w3 = f.next(3, seen, Dig(3));
  const auto before = f.rows(2);

  // Without the votes, with unsigned votes or with a voter twice: refused,
  // round 2 unchanged.
  auto unsignedVotes = MakeTestSignInfo({3, 4});
  auto twice = f.committee.Votes(*seen, {3, 4, 3});
  for (const auto& votes : {std::shared_ptr<WRSSignInfo>(), unsignedVotes, twice}) {
    WRSLinkResult r = f.wi->RestoreWorldRoundState(w3, votes);
    EXPECT_EQ(r.code, wrsres::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH);
    EXPECT_EQ(f.rows(2), before);
    EXPECT_EQ(f.wi->GetLatestWorldRoundState()->Core.NextRound, 2u);
  }
  // Signed votes that still do not give the link: refused, votes and SigHash kept.
  const Digest sh = f.wi->GetWorldRoundState(2)->SigHash;
  EXPECT_EQ(f.wi->RestoreWorldRoundState(w3, f.committee.Votes(*seen, {3})).code,
            wrsres::WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH);
  EXPECT_EQ(f.wi->GetWorldRoundState(2)->SigHash, sh);
  EXPECT_EQ(f.wi->GetWorldRoundState(2)->SigInfo->Validators.size(), 2u);

  // The right ones: round 2 takes them and round 3 is stored.
  WRSLinkResult ok = f.wi->RestoreWorldRoundState(w3, seen->SigInfo);
  EXPECT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(f.wi->GetLatestWorldRoundState()->Core.NextRound, 3u);
  f.reopen();
  EXPECT_EQ(CalculateWRSLinkHash(f.wi->GetWorldRoundState(2)), w3->Core.PrevLink);
}

TEST(WorldChain, UnlinkedRecordsMustAgreeWithTheShards) {
  WorldFixture f;
  f.wi->SetRound(40);
  // Shard 0 holds a validated round state at 29.
  ASSERT_FALSE(f.wi->GetShardInfo(0)->pushRS(makeShardRS(29, 0, true), f.wi->GetShardsStorage()));
  auto unlinked = f.next(30, nullptr, Dig(5));
  unlinked->Core.PrevNextRound = 28;
  unlinked->Core.Height = 12;
  WRSLinkResult r = f.wi->RestoreWorldRoundState(unlinked, nullptr);
  EXPECT_EQ(r.code, wrsres::WRITE_RS_ERROR_ROOT_HASH_MISMATCH);
  EXPECT_FALSE(f.wi->GetLatestWorldRoundState());
  EXPECT_EQ(f.rows(30), (std::pair<std::string, std::string>{"-", "-"}));

  // The same record with the root over shard 0's account hash at 29.
  WorldRootHashResult root = f.wi->CalculateWorldRootHash(30);
  EXPECT_EQ(root.roundDiffs.GetDiff(0), 1);
  EXPECT_EQ(root.totalTxCount, 290);
  EXPECT_TRUE(f.wi->VerifyWorldRootHash(30, root.roundDiffs, root.root));
  unlinked->Core.RootHash = root.root;
  unlinked->Core.GlobalInfoHash = Dig(8);
  EXPECT_EQ(f.wi->RestoreWorldRoundState(unlinked, nullptr).code, wrsres::WRITE_RS_ERROR_GLOBAL_INFO_HASH_MISMATCH);
  unlinked->Core.GlobalInfoHash = Digest{};
  unlinked->SetSigInfo(f.committee.Votes(*unlinked, {1}));
  WRSLinkResult ok = f.wi->RestoreWorldRoundState(unlinked, nullptr);
  EXPECT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(f.wi->GetLatestValidatedWorldRoundState(), unlinked);
  EXPECT_FALSE(f.wi->HasAllWRSInRange(1, 30));
  EXPECT_TRUE(f.wi->HasAllWRSInRange(30, 30));
}

// The lacking rounds are the rounds the held chain passes through without
// holding their record: below a held record's PrevNextRound, down to the
// held record before it. Rounds that a record skips have no record anywhere
// (no world round state was agreed for them) and are never lacking, neither
// while the records come in nor when the view is read back from its tables.
TEST(WorldChain, LackingRoundsAreTheUnheldRoundsOfTheChain) {
  WorldFixture f;
  f.wi->SetRound(40);
  // The chain: 2 starts it, 5 skips 4, 7 builds on 5 (skips 6), 9 on 7
  // (skips 8), 12 on 9 (skips 10 and 11). All but 7 are held first.
  std::map<RoundNum, WorldRoundStatePtr> chain;
  WorldRoundStatePtr prev;
  for (RoundNum r : {2u, 3u, 5u, 7u, 9u, 12u}) prev = chain[r] = f.next(r, prev, Dig(static_cast<uint8_t>(r)));
  auto hold = [&f](const WorldRoundStatePtr& w) {
    ASSERT_TRUE(f.wi->StoreWorldRoundState(*w));
    f.wi->installWorldRoundState(w);
  };
  for (RoundNum r : {2u, 3u, 5u, 9u, 12u}) hold(chain[r]);
  auto ranges = [&f] {
    std::vector<std::pair<RoundNum, RoundNum>> out;
    for (const auto& c : f.wi->GetLackingWRSHeights().Chunks()) out.emplace_back(c.Bottom, c.Top);
    return out;
  };
  using Ranges = std::vector<std::pair<RoundNum, RoundNum>>;
  EXPECT_EQ(ranges(), (Ranges{{6, 7}})) << "9 builds on 7, which is not held";
  EXPECT_TRUE(f.wi->HasAllWRSInRange(1, 5));
  EXPECT_TRUE(f.wi->HasAllWRSInRange(8, 12));
  f.reopen();
  EXPECT_EQ(ranges(), (Ranges{{6, 7}})) << "read back";
  EXPECT_EQ(f.wi->GetWorldRoundState(11)->Core.NextRound, 9u);
  EXPECT_EQ(f.wi->GetWorldRoundState(8)->Core.NextRound, 5u);

  // 7 comes: it builds on 5, so round 6 is skipped and nothing is lacking.
  hold(chain[7]);
  EXPECT_TRUE(ranges().empty());
  f.reopen();
  EXPECT_TRUE(ranges().empty()) << "read back";
  EXPECT_EQ(f.wi->GetWorldRoundState(6)->Core.NextRound, 5u);

  // A first record that builds on a round not held: the rounds up to that
  // one are lacking (the view starts later than the chain).
  WorldFixture g;
  g.wi->SetRound(40);
  auto w30 = g.next(30, nullptr, Dig(30));
  w30->Core.PrevNextRound = 28;
  ASSERT_TRUE(g.wi->StoreWorldRoundState(*w30));
  g.wi->installWorldRoundState(w30);
  EXPECT_EQ(g.wi->GetLackingWRSHeights().Chunks().size(), 1u);
  EXPECT_FALSE(g.wi->HasAllWRSInRange(28, 28));
  EXPECT_TRUE(g.wi->HasAllWRSInRange(29, 30));
  g.reopen();
  ASSERT_EQ(g.wi->GetLackingWRSHeights().Chunks().size(), 1u);
  EXPECT_EQ(g.wi->GetLackingWRSHeights().Chunks()[0].Bottom, 1u);
  EXPECT_EQ(g.wi->GetLackingWRSHeights().Chunks()[0].Top, 28u);
}

TEST(WorldChain, LookupsByRoundAndHeight) {
  WorldFixture f;
  auto c = f.chain({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(f.wi->GetWorldRoundStateByHeight(3)->Core.NextRound, 3u);
  EXPECT_EQ(f.wi->GetWorldRoundStateByHeight(7), nullptr);
  EXPECT_EQ(f.wi->GetNextWorldRoundStateAfter(3)->Core.NextRound, 4u);
  EXPECT_EQ(f.wi->GetNextWorldRoundStateAfter(6), nullptr);
  // Lookups below the latest record never answer above the current round.
  f.wi->SetRound(4);
  EXPECT_EQ(f.wi->GetWorldRoundState(5)->Core.NextRound, 4u);
  EXPECT_EQ(f.wi->GetWorldRoundState(9)->Core.NextRound, 6u);
  f.wi->SetRound(20);
  // 7 to 9 have no record: 10 builds on 6, so they have none anywhere and
  // none of them is lacking.
  auto w10 = f.next(10, c.back(), Dig(10));
  w10->Core.PrevNextRound = 6;
  ASSERT_FALSE(f.wi->RestoreWorldRoundState(w10, nullptr).err);
  EXPECT_EQ(f.wi->GetWorldRoundState(9)->Core.NextRound, 6u);
  EXPECT_EQ(f.wi->GetNextWorldRoundStateAfter(6), w10);
  EXPECT_TRUE(f.wi->HasAllWRSInRange(5, 10));
  EXPECT_TRUE(f.wi->HasAllWRSInRange(1, 6));
  EXPECT_EQ(f.wi->GetWorldRoundStateByHeight(7), w10);
  EXPECT_EQ(f.wi->GetWorldRoundStateByHeight(4)->Core.NextRound, 4u);

  // A blank latest record: the validated lookups skip it.
  auto blank = f.next(11, w10, Digest{});
  ASSERT_FALSE(f.wi->RestoreWorldRoundState(blank, nullptr).err);
  EXPECT_EQ(f.wi->GetLatestWorldRoundState(), blank);
  EXPECT_EQ(f.wi->GetLatestValidatedWorldRoundState(), w10);
  EXPECT_EQ(f.wi->GetValidatedWorldRoundState(11), w10);
  EXPECT_EQ(f.wi->MakePowIdentifier(true, 0)->Round, 10u);
  f.wi->DeleteLatestWorldRoundState();
  EXPECT_EQ(f.wi->GetLatestWorldRoundState(), w10);
  EXPECT_EQ(f.wi->GetWrsConsensusStartRound(), 10u);

  // Proofs along the chain.
  Result<std::optional<types::MerkleProof>> proof = f.wi->GenerateWRSProof(nullptr, {}, 1, 3);
  ASSERT_TRUE(proof.ok()) << proof.error().text();
  ASSERT_TRUE(proof->has_value());
  EXPECT_TRUE(f.wi->VerifyWRSProof(**proof, f.wi->GetWorldRoundStateByHeight(1), f.wi->GetWorldRoundStateByHeight(4)));
  EXPECT_FALSE(f.wi->VerifyWRSProof(**proof, f.wi->GetWorldRoundStateByHeight(2), f.wi->GetWorldRoundStateByHeight(4)));
}

TEST(WorldChain, SignInfoPruningKeepsTheLastRounds) {
  WorldFixture f;
  f.wi->wrsSignRound = 5;
  std::vector<WorldRoundStatePtr> c;
  WorldRoundStatePtr prev;
  for (RoundNum r = 1; r <= 20; ++r) {
    prev = f.next(r, prev, Dig(static_cast<uint8_t>(r)));
    ASSERT_FALSE(f.wi->RestoreWorldRoundState(prev, nullptr).err);
  }
  f.wi->SetRound(20);
  EXPECT_FALSE(f.wi->storage.wrsSignStorage.Dump(4).ok());
  EXPECT_TRUE(f.wi->storage.wrsSignStorage.Dump(5).ok());
  f.wi->PruneWRSSignInfo(8);
  EXPECT_EQ(f.wi->GetWRSSignRound(), 5u);
  f.wi->PruneWRSSignInfo(20);
  EXPECT_EQ(f.wi->GetWRSSignRound(), 12u);
  for (RoundNum r = 5; r <= 11; ++r) EXPECT_FALSE(f.wi->storage.wrsSignStorage.Dump(r).ok()) << r;
  EXPECT_TRUE(f.wi->storage.wrsSignStorage.Dump(12).ok());
  f.reopen();
  EXPECT_EQ(f.wi->GetWRSSignRound(), 12u);
  // A record below the sign round comes without votes and keeps its link hash.
  f.wi->SetRound(20);
  WorldRoundStatePtr w7 = f.wi->GetWorldRoundState(7);
  EXPECT_FALSE(w7->SigInfo);
  EXPECT_EQ(CalculateWRSLinkHash(w7), f.wi->GetWorldRoundState(8)->Core.PrevLink);
  EXPECT_TRUE(f.wi->GetWorldRoundState(12)->SigInfo);
}

TEST(WorldChain, ValuesLocksAndReload) {
  WorldFixture f;
  f.wi->SetLockedRound(1);
  EXPECT_FALSE(f.wi->IsLockedRound(1));
  f.wi->SetLockedRound(10);
  EXPECT_TRUE(f.wi->IsLockedRound(9));
  EXPECT_FALSE(f.wi->IsLockedRound(10));
  f.wi->ResetLockedRound();
  EXPECT_FALSE(f.wi->IsLockedRound(1));

  struct Token {
    uint8_t cls;
    std::optional<std::pair<uint8_t, uint8_t>> b19b23;
  };
  for (const Token& t : {Token{0, {{Addr(1)[19], 4}}}, Token{2, {{1, 5}}}, Token{6, std::nullopt}}) {
    f.wi->SetGenesisAddr(Addr(1, t.cls));
    auto id = f.wi->GetReliableNodeTokenId();
    ASSERT_EQ(id.has_value(), t.b19b23.has_value()) << int(t.cls);
    if (id) {
      EXPECT_EQ(std::make_pair((*id)[19], (*id)[23]), *t.b19b23);
    }
  }

  f.wi->SetGenesisAddr(Addr(9));
  f.wi->SetZerothRoundStartTime(-12345);
  f.wi->GetGlobalInfo().AddClosedAccount(Addr(4), 3, 30);
  ASSERT_FALSE(f.wi->GetShardInfo(0)->pushRS(makeShardRS(3, 0, true), f.wi->GetShardsStorage()));
  ASSERT_TRUE(f.wi->storeShardInfo(0));
  auto c = f.chain({1, 2, 3, 5});
  f.wi->SetWrsConsensusStartRound(4);
  f.reopen();
  EXPECT_EQ(f.wi->GetRound(), 5u);
  EXPECT_EQ(f.wi->GetZerothRoundStartTime(), -12345);
  EXPECT_EQ(*f.wi->GetGenesisAddr(), Addr(9));
  EXPECT_EQ(f.wi->GetShardInfoCount(), 1);
  EXPECT_EQ(f.wi->GetLatestValidatedRoundState(0)->Core.NextRound, 3u);
  EXPECT_EQ(f.wi->GetNextValidatedRound(0, 1), 3u);
  EXPECT_EQ(f.wi->GetNextValidatedRound(0, 3), 0u);
  EXPECT_EQ(CalculateWRSLinkHash(f.wi->GetLatestWorldRoundState()), CalculateWRSLinkHash(c.back()));
  EXPECT_EQ(f.wi->GetLatestValidatedWorldRoundState()->Core.NextRound, 5u);
  EXPECT_FALSE(f.wi->GetLackingWRSHeights().HasPos(4)) << "5 builds on 3: round 4 has no record anywhere";
  EXPECT_FALSE(f.wi->GetLackingWRSHeights().HasPos(3));
  EXPECT_EQ(f.wi->GetWrsConsensusStartRound(), 5u);
  EXPECT_TRUE(f.wi->GetGlobalInfo().IsClosedAccount(Addr(4)));
  EXPECT_EQ(f.wi->goalShardCount, 1);
  // Going on from the reloaded chain.
  auto w6 = f.next(6, f.wi->GetLatestWorldRoundState(), Dig(6));
  EXPECT_FALSE(f.wi->RestoreWorldRoundState(w6, nullptr).err);

  f.wi->ClearLoadedData();
  EXPECT_FALSE(f.wi->GetLatestWorldRoundState());
  EXPECT_EQ(f.wi->GetRound(), 0u);
  f.reopen();
  EXPECT_FALSE(f.wi->GetLatestWorldRoundState());
  EXPECT_EQ(f.wi->GetShardInfoCount(), 1);
}

}  // namespace
}  // namespace qc::ledger::world
