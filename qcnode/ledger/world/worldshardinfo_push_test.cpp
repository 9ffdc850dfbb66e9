/*
 * Runs a WorldInfo on in-memory storage through pushes, pruning, restored histories, evictions and
 * pivot states, with a small committee that really signs its votes. PushWorld builds the world and
 * linked round states, and WorldRestoreFixture adds a local chain to it. Many tests call reopen
 * before their checks, which reads the world back from storage and so tests what was written and
 * not just what is in memory. States have to be built in order, because each link depends on the
 * predecessor's votes and each vote signs the finished core.
 */
#include <gtest/gtest.h>

#include <map>

#include "ledger/store/testsupport_test.h"
#include "ledger/world/worldinfo.h"
#include "util/cerrors/cerrors.h"
#include "util/testsupport/testsupport.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using roundstate::SerializeRSInfo;
using roundstate::SubProposer;
using roundstate::VoteInfo;
using store::EnableStorage;
using testing::Addr;
using types::Bytes;
using types::Digest;

namespace {

using namespace testing;

// A shard committee whose members Addr(1) .. Addr(n) sign round states.
class TestShardCommittee final : public IShardVoteChecker {
 public:
  explicit TestShardCommittee(int members) {
    for (int i = 1; i <= members; ++i) keys_[Addr(static_cast<uint8_t>(i))] = *types::GenerateValidationKey(nullptr);
  }
  // Signs the proposer and the core as they are now, so later changes to the core spoil the vote.
  // The weight is not signed. A number outside the committee gives a vote without a signature.
  VoteInfo Vote(const RoundState& rs, int member, uint16_t weight = 1) const {
    VoteInfo v;
    v.Voter = Addr(static_cast<uint8_t>(member));
    v.Weight = weight;
    Bytes msg;
    SerializeRSInfo(msg, rs.Proposer, rs.Core);
    auto it = keys_.find(v.Voter);
    if (it != keys_.end()) v.Sign = *types::SignByValidationKey(&it->second.sk, msg);
    return v;
  }
  // Rebuilds the message from the state passed in, so a vote made for another core fails even with
  // a member's key.
  bool CheckShardVote(ShardNum, const RoundState& rs, const VoteInfo& vote) const override {
    auto it = keys_.find(vote.Voter);
    if (it == keys_.end()) return false;
    Bytes msg;
    SerializeRSInfo(msg, rs.Proposer, rs.Core);
    return types::VerifyByValidationKey(&it->second.pk, msg, &vote.Sign);
  }
  bool CheckShardSubProposer(ShardNum, const RoundState&, const SubProposer& sp) const override {
    // Membership is enough here; sub-proposers carry no signature check in these tests.
    return keys_.contains(sp.Proposer);
  }

 private:
  std::map<Address, types::VKeyPair> keys_;
};

struct PushWorld {
  util::testsupport::TempFolder dir{"push-world"};  // the set's folder
  // Held by the fixture and not by the world, so that the stored data outlives a reopen.
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  std::unique_ptr<WorldInfo> w;
  TestShardCommittee committee{6};
  PushWorld() {
    EnableStorage(true);
    open();
  }
  ~PushWorld() { EnableStorage(false); }
  void open() {
    w = std::make_unique<WorldInfo>();
    w->Init();
    EXPECT_FALSE(w->SetStorage(space->Factory(), dir.str() + "/w", false));
    w->SetStorageWritable(true);
    EXPECT_FALSE(w->ReadWorldInfoData());
    // Each open creates a new WorldInfo, which has to be given the checker again; without one, no
    // peer vote would be accepted.
    w->SetShardVoteChecker(&committee);
  }
  void reopen() {
    w->CloseStorage();
    open();
  }
  // Looked up on each call, because reopen destroys the old world and with it the ShardInfo that
  // an earlier reference points to.
  ShardInfo& shard() { return *w->GetShardInfo(0); }
  RoundStatePtr at(RoundNum r) { return shard().GetRoundState(r, w->GetShardsStorage()); }
  // A state of round r after prev, signed by the given members.
  RoundState make(RoundNum r, const RoundState* prev, std::initializer_list<int> voters, uint8_t fork = 0,
                  uint16_t weight = 1) {
    RoundState rs;
    rs.Core.NextRound = r;
    // A non-zero account hash makes the state a validated one. The fork byte gives states of the
    // same round different cores.
    rs.Core.AcctHash[0] = static_cast<uint8_t>(r);
    rs.Core.AcctHash[1] = fork;
    if (prev) {
      rs.Core.PrevNextRound = prev->Core.NextRound;
      // Covers the votes that prev carries at this moment. Passing a copy with other votes yields
      // a state that links to that view.
      rs.Core.PrevLink = prev->CalculateLinkHash();
    }
    // Comes last, since the votes sign the round, hash and links set above.
    for (int v : voters) rs.Validators.push_back(committee.Vote(rs, v, weight));
    return rs;
  }
  std::pair<int, Error> push(const RoundState& rs) { return w->PushShardRS(0, rs, {}, {}); }
  // The shard's first stored state (a push needs a stored predecessor).
  void seed(const RoundState& rs) {
    ASSERT_FALSE(shard().pushRS(std::make_shared<RoundState>(rs), w->GetShardsStorage()));
  }
  std::vector<RoundNum> stored() {
    std::vector<RoundNum> out;
    for (const auto& c : shard().rsChunks.Chunks())
      for (RoundNum r = c.Bottom; r <= c.Top; ++r) out.push_back(r);
    return out;
  }
};

TEST(ShardRSPush, PeerVotesAreTakenOnlyWhenSigned) {
  PushWorld f;
  RoundState r1 = f.make(1, nullptr, {1});
  ASSERT_EQ(f.push(r1).first, 1);
  EXPECT_EQ(f.push(r1).first, 0);  // the same state again

  RoundState more = r1;
  more.Validators.push_back(f.committee.Vote(r1, 2));
  more.Validators.push_back(f.committee.Vote(r1, 3));
  RoundState forged = r1;
  VoteInfo bad = f.committee.Vote(r1, 4);
  // One flipped bit makes a member's signature invalid, while voter and weight still look right.
  bad.Sign[5] ^= 1;
  forged.Validators.push_back(bad);
  forged.Validators.push_back(f.committee.Vote(r1, 9));  // no committee member
  RoundState twice = r1;
  twice.Validators.push_back(f.committee.Vote(r1, 1));  // a voter already held, signed again
  // The signature stays valid, as it does not cover the weight; the vote is dropped because member
  // 1 is already held.
  twice.Validators.back().Weight = 7;
  for (const RoundState* rs : {&forged, &twice}) {
    const Digest before = f.at(1)->CalculateLinkHash();
    EXPECT_EQ(f.push(*rs).first, 0);
    f.reopen();
    // The link hash covers the votes, so an equal hash shows that none was added in storage
    // either.
    EXPECT_EQ(f.at(1)->CalculateLinkHash(), before);
  }
  EXPECT_EQ(f.push(more).first, 1);
  f.reopen();
  // The vote held from the start and the two newly accepted ones.
  EXPECT_EQ(f.at(1)->Validators.size(), 3u);

  // Same round, but another fork byte, so the cores differ and no merge is possible.
  RoundState conflicting = f.make(1, nullptr, {1}, 9);
  auto [code, err] = f.push(conflicting);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(ErrCode(err), util::cerrors::E_ConflictingRS);
}

TEST(ShardRSPush, PredecessorTakesTheSendersVotesOnlyWhenSigned) {
  PushWorld f;
  RoundState r29 = f.make(29, nullptr, {1});
  f.seed(r29);
  RoundState seen = r29;  // r29 as the proposer of r30 saw it
  seen.Validators = {f.committee.Vote(r29, 1), f.committee.Vote(r29, 2)};
  // Links to r29 with two votes, while the shard holds it with one. The push can succeed only by
  // replacing the stored predecessor.
  RoundState r30 = f.make(30, &seen, {1});
  const std::vector<VoteInfo> good = seen.Validators;
  std::vector<VoteInfo> forged = seen.Validators;
  forged[1].Sign[0] ^= 1;
  // The forged view would link only if its signature were taken as it is.
  seen.Validators = forged;
  // Its PrevLink is computed over the forged votes, so the hash comparison would pass and the
  // refusal must come from the vote check.
  RoundState r30forged = f.make(30, &seen, {1});
  auto [code, err] = f.w->PushShardRS(0, r30forged, {}, forged);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err.text(), "rs prevlink is invalid");
  // The refused push has left the predecessor with its single vote.
  EXPECT_EQ(f.at(29)->Validators.size(), 1u);
  EXPECT_EQ(f.w->PushShardRS(0, r30, {}, good).first, 1);
  f.reopen();
  EXPECT_EQ(f.at(29)->Validators.size(), 2u);
  EXPECT_EQ(f.at(30)->Core.PrevLink, f.at(29)->CalculateLinkHash());
}

TEST(ShardRSPush, HeavierBranchReplacesTheLocalOne) {
  PushWorld f;
  RoundState r28 = f.make(28, nullptr, {1});
  f.seed(r28);
  RoundState r29 = f.make(29, &r28, {1, 2});
  ASSERT_EQ(f.push(r29).first, 1);
  RoundState r30 = f.make(30, &r29, {1});
  ASSERT_EQ(f.push(r30).first, 1);
  // Round 31 after 28: its sibling is the stored 29, worth 2 + 1 votes.
  RoundState light = f.make(31, &r28, {3, 4});
  auto [code, err] = f.push(light);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err.text(), "prev round error");
  RoundState unsigned31 = light;
  // With these two the listed weight is 4, above the local 3, but the accepted weight is still 2.
  unsigned31.Validators.push_back(VoteInfo{Addr(5), 1, {}});
  unsigned31.Validators.push_back(VoteInfo{Addr(6), 1, {}});
  EXPECT_EQ(f.push(unsigned31).first, 2);  // unsigned votes weigh nothing
  EXPECT_EQ(f.stored(), (std::vector<RoundNum>{28, 29, 30}));
  RoundState gap = f.make(33, &r30, {1, 2, 3, 4, 5});
  // Round 32 lies above the local top of 30, so no sibling exists and the five votes do not
  // matter.
  gap.Core.PrevNextRound = 32;
  EXPECT_EQ(f.push(gap).second.text(), "prev round error");

  // Three accepted votes equal the local 2 + 1, which is enough; 29 and 30 are then cut and 31
  // follows 28.
  RoundState heavy = f.make(31, &r28, {3, 4, 5});
  EXPECT_EQ(f.push(heavy).first, 1);
  EXPECT_EQ(f.stored(), (std::vector<RoundNum>{28, 31}));
}

TEST(ShardRSPush, VoteTotalsDoNotWrap) {
  PushWorld f;
  RoundState r1 = f.make(1, nullptr, {1});
  ASSERT_EQ(f.push(r1).first, 1);
  RoundState r2 = f.make(2, &r1, {1, 2}, 0, 40000);  // 80000 in all, 14464 in 16 bits
  ASSERT_EQ(f.push(r2).first, 1);
  // 20000 is more than 14464 but less than 80000, so the push would pass if the local total were
  // kept in 16 bits.
  RoundState r3 = f.make(3, &r1, {3}, 1, 20000);
  EXPECT_EQ(f.push(r3).first, 2);
  EXPECT_EQ(f.stored(), (std::vector<RoundNum>{1, 2}));
}

TEST(ShardRSPush, ArgumentsAndIncentives) {
  PushWorld f;
  RoundState r1 = f.make(1, nullptr, {1});
  // The world has just shard 0, so shard 1 is unknown.
  EXPECT_EQ(ErrCode(f.w->PushShardRS(1, r1, {}, {}).second), util::cerrors::E_InvalidShard);
  RoundState r5 = f.make(5, nullptr, {1});
  // Nothing is stored yet, and a round above 1 needs a stored state at or below its predecessor
  // round.
  r5.Core.PrevNextRound = 4;
  EXPECT_EQ(f.push(r5).second.text(), "prev RS not found");
  ASSERT_EQ(f.push(r1).first, 1);
  const RoundState* prev = &r1;
  std::vector<RoundState> states;
  // Without the reserve, growing the vector would move the states and leave prev dangling.
  states.reserve(5);
  Digest incLink{};
  for (RoundNum r = 2; r <= 5; ++r) {
    // Built without voters, because the incentive fields set below are part of the core that the
    // vote signs.
    RoundState rs = f.make(r, prev, {});
    auto inc = std::make_shared<IncentiveInfo>();
    inc->Round = r;
    // Takes the hash of the previous record before incLink moves on to this one; the first record
    // links to the zero digest.
    inc->PrevLink = incLink;
    incLink = inc->CalculateHash();
    rs.Core.Incentive = inc;
    rs.Core.IncentiveHash = incLink;
    rs.Validators.push_back(f.committee.Vote(rs, 1));
    states.push_back(rs);
    ASSERT_EQ(f.push(states.back()).first, 1);
    prev = &states.back();
  }
  f.reopen();
  ASSERT_EQ(f.shard().incentives.size(), 3u);
  EXPECT_EQ(f.shard().incentives[0].Round, 5u);
  // Rounds 2 to 5 brought four records, and the oldest, of round 2, was dropped.
  EXPECT_EQ(f.shard().incentives[2].Round, 3u);
}

TEST(ShardRSPush, PruningKeepsTheNewestStates) {
  PushWorld f;
  const RoundState* prev = nullptr;
  std::vector<RoundState> states;
  states.reserve(20);
  for (RoundNum r = 1; r <= 20; ++r) {
    states.push_back(f.make(r, prev, {1}));
    ASSERT_EQ(f.push(states.back()).first, 1);
    prev = &states.back();
  }
  f.w->pruneShardRS(&f.shard(), 1000, 9);
  // The bound of 1000 is capped by the ninth highest stored round, and 12 to 20 are nine rounds.
  EXPECT_EQ(f.stored().front(), 12u);
  EXPECT_EQ(f.stored().size(), 9u);
  f.w->pruneShardRS(&f.shard(), 14, 3);
  // Of 12 to 20 the third highest is 18, so the lower bound of 14 decides.
  EXPECT_EQ(f.stored().front(), 14u);
  f.reopen();
  EXPECT_EQ(f.stored().front(), 14u);
  // A lookup may answer with another round's state, so the test accepts any result but round 13
  // itself.
  EXPECT_FALSE(f.at(13) && f.at(13)->Core.NextRound == 13);
}

// Restoring received histories.
struct WorldRestoreFixture : PushWorld {
  std::vector<RoundState> local;  // rounds 8 .. 14 as stored
  WorldRestoreFixture() {
    // Each new state links to local.back() by pointer, so the vector must not move while it fills.
    local.reserve(7);
    for (RoundNum r = 8; r <= 14; ++r) {
      local.push_back(make(r, local.empty() ? nullptr : &local.back(), {1}));
      if (r == 8) {
        // Round 8 has no stored predecessor, so a normal push would refuse it.
        seed(local.back());
      } else {
        EXPECT_EQ(push(local.back()).first, 1);
      }
    }
  }
  ShardRSSyncInfo history(RoundNum from, RoundNum to, uint8_t fork) {
    ShardRSSyncInfo info;
    // local starts at round 8, so index from - 9 is the round before from: 10 gives index 1, which
    // is round 9. from must be at least 9.
    const RoundState* prev = &local[from - 9];
    info.RoundStates.reserve(to - from + 1);
    for (RoundNum r = from; r <= to; ++r) {
      // Two voters where the local chain has one, so even with fork 0 the link hashes differ from
      // the stored ones.
      info.RoundStates.push_back(make(r, prev, {1, 2}, fork));
      prev = &info.RoundStates.back();
    }
    IncentiveInfo inc;
    inc.Round = 3;
    info.Incentives = {inc};
    ShardPivotState ps;
    ps.round = 2;
    info.PivotStates = {ps};
    return info;
  }
};

TEST(ShardRSRestore, UnlinkedHistoryIsRefused) {
  WorldRestoreFixture f;
  ShardRSSyncInfo info = f.history(10, 12, 7);  // round 13 stored does not follow its 12
  std::vector<RoundNum> seen;
  // The callback records the rounds reported as restored; a refused history must report none.
  Error e = f.w->RestoreShardRS(0, info, false, [&seen](ShardNum, RoundNum r) { seen.push_back(r); });
  EXPECT_EQ(e.text(), "shard rs history does not link");
  EXPECT_TRUE(seen.empty());
  f.reopen();
  EXPECT_EQ(f.stored(), (std::vector<RoundNum>{8, 9, 10, 11, 12, 13, 14}));
  // Index 4 is round 12, the state that the refused history would have replaced.
  EXPECT_EQ(f.at(12)->CalculateLinkHash(), f.local[4].CalculateLinkHash());
  EXPECT_TRUE(f.shard().incentives.empty());

  ShardRSSyncInfo empty;
  EXPECT_EQ(f.w->RestoreShardRS(0, empty, false, nullptr).text(), "no shard rs to restore");
  ShardRSSyncInfo noPivots = f.history(10, 12, 0);
  noPivots.PivotStates.clear();
  EXPECT_EQ(f.w->RestoreShardRS(0, noPivots, false, nullptr).text(), "invalid pivot states");
  // The history lacks pivot states too, so this also shows that the shard number is checked first.
  EXPECT_EQ(ErrCode(f.w->RestoreShardRS(3, noPivots, false, nullptr)), util::cerrors::E_InvalidShard);
}

TEST(ShardRSRestore, LinkedHistoryKeepsTheRoundsAfterIt) {
  WorldRestoreFixture f;
  // The stored 13 follows the stored 12; a history ending at 12 with the same
  // core and the same votes links to it.
  ShardRSSyncInfo info;
  for (RoundNum r = 10; r <= 12; ++r) info.RoundStates.push_back(f.local[r - 8]);
  info.Incentives = {IncentiveInfo{}};
  info.PivotStates = {ShardPivotState{}};
  std::vector<RoundNum> seen;
  // With false, rounds 8 and 9 below the history stay; the same history restored with true further
  // down removes them.
  ASSERT_FALSE(f.w->RestoreShardRS(0, info, false, [&seen](ShardNum, RoundNum r) { seen.push_back(r); }));
  EXPECT_EQ(seen, (std::vector<RoundNum>{10, 11, 12}));
  EXPECT_EQ(f.stored(), (std::vector<RoundNum>{8, 9, 10, 11, 12, 13, 14}));
  ASSERT_FALSE(f.w->RestoreShardRS(0, info, true, nullptr));
  f.reopen();
  EXPECT_EQ(f.stored(), (std::vector<RoundNum>{10, 11, 12, 13, 14}));
  // The newest validated state is still the local 14, above the end of the restored history.
  EXPECT_EQ(f.shard().latestVRS->Core.NextRound, 14u);
  EXPECT_EQ(f.shard().incentives.size(), 1u);
}

TEST(WorldRoundStatePush, MakeEvictedInfosNeedsEveryShard) {
  PushWorld f;
  // Two diffs ask for two shards, but the world has one. The next check shows that no eviction was
  // recorded before the error.
  EXPECT_EQ(f.w->MakeEvictedInfos(10, DiffList({1, 1})).text(), "shardInfo is not created");
  EXPECT_TRUE(f.w->GetGlobalInfo().evictedNodeInfos.empty());
}

TEST(WorldRoundStatePush, RecordsEvictionsOfNewlyConfirmedRounds) {
  PushWorld f;
  RoundState r1 = f.make(1, nullptr, {1});
  ASSERT_EQ(f.push(r1).first, 1);
  RoundState r2 = f.make(2, &r1, {});
  auto inc = std::make_shared<IncentiveInfo>();
  inc->Round = 2;
  inc->EvictNodes = {Addr(40), Addr(41)};
  // Splits the evicted nodes by position: index 0 lies before it and index 1 does not, which
  // decides BecomeHost below.
  inc->EvictToUnstableIndex = 1;
  r2.Core.Incentive = inc;
  r2.Core.IncentiveHash = inc->CalculateHash();
  r2.Validators.push_back(f.committee.Vote(r2, 1));
  ASSERT_EQ(f.push(r2).first, 1);
  // World round 3 with a diff of 1 reaches shard round 2, the round of the incentive record.
  ASSERT_FALSE(f.w->MakeEvictedInfos(3, DiffList({1})));
  const auto& hosts = f.w->GetGlobalInfo().evictedNodeInfos;
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_TRUE(hosts.at(Addr(40)).front()->BecomeHost);
  EXPECT_FALSE(hosts.at(Addr(41)).front()->BecomeHost);
  EXPECT_EQ(hosts.at(Addr(41)).front()->EvictedRound, 2u);
}

TEST(WorldPivotStates, GenesisAndShardQuestions) {
  PushWorld f;
  auto [ok, err] = f.w->IsReliableNodeHostAtShard(0, Addr(1), 5);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ErrCode(err), util::cerrors::E_NoPivotState);
  EXPECT_EQ(ErrCode(f.w->IsReliableNodeHostAtShard(2, Addr(1), 5).second), util::cerrors::E_InvalidShard);
  // Addr(7) stands in no pivot table; it counts as reliable only once it is set as the genesis
  // address.
  EXPECT_FALSE(f.w->IsReliableNodeHost(Addr(7), 5));
  f.w->SetGenesisAddr(Addr(7));
  EXPECT_TRUE(f.w->IsReliableNodeHost(Addr(7), 5));

  ShardPivotState ps;
  ps.round = 1;
  ps.mainTable.vctable = {2, 3};
  ps.mainTable.vcindex = {{Addr(1), 0}, {Addr(2), 1}};
  // Holds positions in the table, not addresses: position 1 is Addr(2), so Addr(1) is listed but
  // not reliable.
  ps.mainTable.reliableHosts = {1};
  EXPECT_EQ(ErrCode(f.w->UpdateShardPivotState(1, &ps)), util::cerrors::E_InvalidShard);
  // A pivot state needs an incentive record to be checked against, and the shard has none yet.
  EXPECT_EQ(f.w->UpdateShardPivotState(0, &ps).text(), "empty incentive info");
  IncentiveInfo inc;
  inc.NewEpochRound = 1;
  inc.EndRound = 1;
  // Ties the record to exactly this table, so ps must not change after its hash is taken.
  inc.NewEpochShardPivotStateHash = ps.CalculateHash();
  f.shard().incentives = {inc};
  ASSERT_FALSE(f.w->UpdateShardPivotState(0, &ps));
  f.reopen();
  EXPECT_TRUE(f.w->IsReliableNodeHost(Addr(2), 5));
  EXPECT_FALSE(f.w->IsReliableNodeHostAtShard(0, Addr(1), 5).first);
  EXPECT_EQ(f.w->GetTotalReliableNodeCount(5), 1u);
}

}  // namespace
}  // namespace qc::ledger::world
