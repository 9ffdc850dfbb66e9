// The world view's check of the shard votes and sub-proposers that peers add
// to stored round states: committee weight, the voter's key from the local
// ledger or from those learned, the life of the checker and its use by the
// world view's push of a shard round state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/localproc/consensus/rsfakes_test.h"
#include "node/worldproc/world.h"
#include "node/worldproc/worldharness_test.h"
#include "node/worldproc/worldnodefake_test.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::worldproc {
namespace {

namespace rstest = localproc::consensus::rstest;

// Shard committee weights by shard, member and round; a member listed in
// `failing` gets an error.
class VcShardWeights final : public IWorldCommittee {
 public:
  // A key that is not listed means weight 0, not an error, so a test grants weight for exactly one
  // shard, member and round at a time.
  std::map<std::tuple<ShardNum, Address, RoundNum>, int64_t> weights;
  std::set<Address> failing;

  int64_t GetWorldCommitteeWeightFor(const Address&, RoundNum, bool) override { return 0; }
  int64_t GetTotalWorldCommitteeWeight(RoundNum) override { return 0; }
  Result<int64_t> GetShardCommitteeWeightFor(ShardNum s, const Address& a, RoundNum r, bool) override {
    // Tested before the weights, so a member can have a weight listed and still get the error.
    if (failing.count(a)) return Error::Text("no committee at the round");
    auto it = weights.find({s, a, r});
    return it == weights.end() ? int64_t{0} : it->second;
  }
  ShardNum GetWRSVoteShard(RoundNum) override { return 0; }
  std::pair<std::vector<Address>, RoundNum> GetNewWorldCommitteeListFor(const Address&, RoundNum round,
                                                                        Error&) override {
    return {{}, round};
  }
  void OnConfirmWRS(const WorldRoundState&) override {}
};

// The scripted node, whose shard qualifies the sub-proposers listed in
// `qualified` (those the own state lacks).
class VcNode final : public wtest::FakeNodeW {
 public:
  std::set<Address> qualified;
  // Mimics the node's answer: returns the qualified entries of `next` whose proposer `own` lacks.
  // An entry already in `own` is left out even if qualified, which is why the context must take it
  // out before asking.
  std::vector<SubProposer> VerifyRSSubProposerQualification(const RoundState* own, RoundState& next) override {
    // Logged so that a test can count the calls and show that the node was not asked.
    calls.emplace_back("VerifyRSSubProposerQualification");
    std::vector<SubProposer> added;
    for (const SubProposer& sp : next.SubProposers) {
      const bool inOwn = own && std::any_of(own->SubProposers.begin(), own->SubProposers.end(),
                                            [&](const SubProposer& o) { return o.Proposer == sp.Proposer; });
      if (!inOwn && qualified.count(sp.Proposer)) added.push_back(sp);
    }
    // The state passed in is rewritten as well, so a caller that still needs its list has to pass
    // a copy.
    next.SubProposers = added;
    return added;
  }
};

// A shard ledger on memory stores in which accounts are opened at round 1
// with a validation key.
struct VcLedger {
  // Builds world, hold chain and ledger for shard 0 over one memory space, kept apart by folder
  // name and sharing one tag. The ledger is initialised with pointers to the other two, so they
  // are set up first.
  VcLedger() {
    ledger::store::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(0);
    world.Init();
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_FALSE(world.SetStorage(space->Factory(), dir.str() + "/w", false));
    world.SetStorageWritable(true);
    EXPECT_FALSE(world.InitShards(1, 1, nullptr));
    world.SetRound(5);
    hold.Tag = world.Tag;
    hold.Init(types::DummyEventProc);
    EXPECT_FALSE(hold.SetStorage(space->Factory(), dir.str() + "/hold", false));
    hold.SetStorageWritable(true);
    hold.SetLocalShard(0);
    l = std::make_shared<ledger::Ledger>();
    l->Tag = world.Tag;
    EXPECT_FALSE(l->SetStorage(space->Factory(), dir.str() + "/l", false));
    l->Init(&world, &hold);
    l->SetShard(0);
    l->SetStorageWritable(true);
  }
  // Creates the account, gives it a summary of round 1 that carries the validation key, and stores
  // it at round 1. A failing ASSERT leaves only this function, so the calling test runs on and
  // should confirm the account itself.
  void Open(const Address& a, const types::VPublicKey& key) {
    auto [acc, existed] = l->accounts.createAccount(a);
    ASSERT_FALSE(existed);
    acc->aliveFlags.SetAtPos(ledger::account::AF_on, 0, false);  // alive from round 1
    auto s = std::make_shared<ledger::account::SummaryInfo>();
    s->Round = 1;
    s->UserInfo = std::make_shared<ledger::account::UserSummaryInfo>();
    s->UserInfo->Vpkey = key;
    ASSERT_FALSE(acc->restoreSummaryInfo(s));
    ASSERT_FALSE(l->accounts.updateAccount(acc, 1));
  }

  util::testsupport::TempFolder dir{"vote-check-ledger"};  // the sets' folders
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  ledger::world::WorldInfo world;
  ledger::HoldTxChain hold;
  std::shared_ptr<ledger::Ledger> l;
};

// Four members weighing 40 each in shard 0 at round 5 (member 3 also in
// shard 1), a node of shard 0 without a local ledger, and its context.
struct VcFixture {
  static constexpr RoundNum kRound = 5;

  VcFixture() {
    // Weight exists at round 5 only; a test that checks votes at another round above 1 has to add
    // its own entries.
    for (size_t i = 0; i < 4; ++i) weights.weights[{0, Member(i), kRound}] = 40;
    weights.weights[{1, Member(3), kRound}] = 40;
    node.shard = 0;
    ctx = std::make_unique<WorldContext>();
    // The context gets plain pointers to the fakes, which the fixture owns. Changes a test makes
    // to them later, such as a new shard or weight, take effect at the next check.
    ctx->node = &node;
    ctx->wcsc.Committee = &weights;
  }

  const Address& Member(size_t i) const { return members.addrs[i]; }
  const types::VKeyPair& Key(size_t i) const { return members.keys[i]; }
  // Members 4 and 5 are learned too, so when their votes are refused the cause is the missing
  // weight and not an unknown key.
  void LearnAll() {
    for (size_t i = 0; i < members.addrs.size(); ++i) ctx->learnVoterKey(Member(i), Key(i).pk);
  }
  // `tag` changes the core but not the round, giving two states of one round whose signed bytes
  // differ.
  static RoundState State(RoundNum r, uint8_t tag = 0) {
    RoundState rs;
    rs.Core.NextRound = r;
    rs.Core.PrevNextRound = r > 1 ? r - 1 : 0;
    rs.Core.AcctHash[0] = 0x5a;
    rs.Core.AcctHash[1] = tag;
    rs.Proposer = rstest::MemberAddr(9);
    return rs;
  }
  // The vote of `voter` on rs signed with `key`.
  static VoteInfo Vote(const RoundState& rs, const Address& voter, const types::VKeyPair& key, uint16_t weight) {
    types::Bytes msg;
    // Must serialize the same proposer and core as checkShardVote, or no signature made here would
    // verify.
    ledger::roundstate::SerializeRSInfo(msg, rs.Proposer, rs.Core);
    VoteInfo v;
    v.Voter = voter;
    v.Weight = weight;
    v.Sign = *types::SignByValidationKey(&key.sk, msg);
    return v;
  }
  // The matching case: the member's own address and key, with the weight the fixture grants by
  // default.
  VoteInfo Vote(const RoundState& rs, size_t member, uint16_t weight = 40) const {
    return Vote(rs, Member(member), Key(member), weight);
  }

  rstest::Committee members{6};  // members 4 and 5 sit in no shard committee
  VcShardWeights weights;
  VcNode node;
  // Declared last so that it is destroyed first, while the node and the weights it points to still
  // exist.
  std::unique_ptr<WorldContext> ctx;
};

TEST(WorldVoteCheck, WeightAndSignatureOfLearnedKeys) {
  VcFixture f;
  f.LearnAll();
  // Member 2 keeps its listed weight of 40, so its refusal can only come from the committee's
  // error.
  f.weights.failing.insert(f.Member(2));
  const RoundState rs = f.State(VcFixture::kRound);
  const RoundState r1 = f.State(1);
  const RoundState r4 = f.State(4);
  const RoundState other = f.State(VcFixture::kRound, 1);  // another core of the round
  RoundState otherProposer = rs;
  otherProposer.Proposer = rstest::MemberAddr(8);
  VoteInfo flipped = f.Vote(rs, 1);
  // One flipped bit is enough to spoil the signature; voter and weight stay right.
  flipped.Sign[7] ^= 1;

  struct Case {
    const char* name;
    ShardNum shard;
    const RoundState* rs;
    VoteInfo vote;
    bool counts;
  };
  // Each refused case breaks one thing and keeps the rest right, so a failure points at a single
  // check. At round 4 nobody has a weight, and member 0 has none in shard 1. The last case puts a
  // signature made over round 5 on the round 1 state.
  const Case cases[] = {
      {"committee weight and signature", 0, &rs, f.Vote(rs, 0), true},
      {"another member of the committee", 0, &rs, f.Vote(rs, 3), true},
      {"member of the other shard there", 1, &rs, f.Vote(rs, 3), true},
      {"weight below the committee's", 0, &rs, f.Vote(rs, 0, 39), false},
      {"weight above the committee's", 0, &rs, f.Vote(rs, 0, 41), false},
      {"no committee weight, zero stated", 0, &rs, f.Vote(rs, 4, 0), false},
      {"no committee weight, some stated", 0, &rs, f.Vote(rs, 4, 40), false},
      {"member of another shard only", 1, &rs, f.Vote(rs, 0), false},
      {"committee gives an error", 0, &rs, f.Vote(rs, 2), false},
      {"committee weight at another round", 0, &r4, f.Vote(r4, 0), false},
      {"flipped signature", 0, &rs, flipped, false},
      {"signed by another member's key", 0, &rs, VcFixture::Vote(rs, f.Member(0), f.Key(1), 40), false},
      {"signed over another core", 0, &rs, f.Vote(other, 0), false},
      {"signed over another proposer", 0, &rs, f.Vote(otherProposer, 0), false},
      {"round 1 takes any weight", 0, &r1, f.Vote(r1, 4, 7), true},
      {"round 1 takes zero weight", 0, &r1, f.Vote(r1, 5, 0), true},
      {"round 1 still needs the signature", 0, &r1, f.Vote(rs, 4, 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.ctx->checkShardVote(c.shard, *c.rs, c.vote), c.counts);
  }
}

TEST(WorldVoteCheck, VoterKeysMustBeKnown) {
  VcFixture f;
  const RoundState rs = f.State(VcFixture::kRound);
  const VoteInfo vote = f.Vote(rs, 0);
  EXPECT_FALSE(f.ctx->checkShardVote(0, rs, vote));  // no ledger, nothing learned

  // The wrong key stays in the list. The right key learned further down fits beside it, as two are
  // held per voter, and one match is enough.
  f.ctx->learnVoterKey(f.Member(0), f.Key(1).pk);  // a wrong key
  EXPECT_FALSE(f.ctx->checkShardVote(0, rs, vote));
  // Keys are looked up by the vote's voter, so a key held under member 1 does not help member 0.
  f.ctx->learnVoterKey(f.Member(1), f.Key(0).pk);  // the right key under another voter
  EXPECT_FALSE(f.ctx->checkShardVote(0, rs, vote));

  f.ctx->learnVoterKey(f.Member(0), f.Key(0).pk);
  EXPECT_TRUE(f.ctx->checkShardVote(0, rs, vote));
  EXPECT_FALSE(f.ctx->checkShardVote(0, rs, f.Vote(rs, 1)));  // member 1's key is not known
}

TEST(WorldVoteCheck, LearnedKeysAreBounded) {
  VcFixture f;
  const RoundState rs = f.State(VcFixture::kRound);
  // Member 0 signs with keys 0, 1 and 2 in turn (keys it changed to).
  const VoteInfo byKey[] = {VcFixture::Vote(rs, f.Member(0), f.Key(0), 40),
                            VcFixture::Vote(rs, f.Member(0), f.Key(1), 40),
                            VcFixture::Vote(rs, f.Member(0), f.Key(2), 40)};
  // The same state and voter each time; only the signing key differs, so the result tells whether
  // that key is still held.
  auto counts = [&](size_t k) { return f.ctx->checkShardVote(0, rs, byKey[k]); };

  f.ctx->learnVoterKey(f.Member(0), f.Key(0).pk);
  f.ctx->learnVoterKey(f.Member(0), f.Key(1).pk);
  f.ctx->learnVoterKey(f.Member(0), f.Key(1).pk);  // again: no room taken
  // Had the repeated key 1 taken a slot, key 0 would have been pushed out by now.
  EXPECT_TRUE(counts(0));
  EXPECT_TRUE(counts(1));
  EXPECT_FALSE(counts(2));
  f.ctx->learnVoterKey(f.Member(0), f.Key(2).pk);  // the oldest goes
  EXPECT_FALSE(counts(0));
  EXPECT_TRUE(counts(1));
  EXPECT_TRUE(counts(2));

  // Keys of many other voters: the first voter's are forgotten, the latest
  // voter's kept.
  f.ctx->learnVoterKey(f.Member(1), f.Key(1).pk);
  const VoteInfo first = f.Vote(rs, 1);
  ASSERT_TRUE(f.ctx->checkShardVote(0, rs, first));
  Address last{};
  // The counter goes into two address bytes, which makes 10000 distinct voters. That is more than
  // twice the 4096 the map holds, so it is emptied on the way and member 1 is lost with it.
  for (int i = 0; i < 10000; ++i) {
    last = rstest::MemberAddr(200);
    last[2] = static_cast<uint8_t>(i);
    last[3] = static_cast<uint8_t>(i >> 8);
    f.ctx->learnVoterKey(last, f.Key(3).pk);
  }
  EXPECT_FALSE(f.ctx->checkShardVote(0, rs, first));
  const RoundState r1 = f.State(1);
  // The last voter sits in no committee, so a round 1 state is used, where the weight is not
  // compared and only the key counts.
  EXPECT_TRUE(f.ctx->checkShardVote(0, r1, VcFixture::Vote(r1, last, f.Key(3), 1)));
}

TEST(WorldVoteCheck, KeysFromTheLocalLedger) {
  VcFixture f;
  VcLedger ml;
  ml.Open(f.Member(0), f.Key(0).pk);
  ml.Open(f.Member(1), f.Key(1).pk);
  // Open's ASSERTs do not stop this test, so the account is confirmed here.
  ASSERT_TRUE(ml.l->HasAccount(f.Member(0)));
  {
    // Nothing validated yet: keys are read at round 1.
    ASSERT_EQ(ml.l->GetPrevValidatedRound(VcFixture::kRound), 0u);
    auto [k, e] = ml.l->GetAccountValidateKey(f.Member(0), 1);
    ASSERT_FALSE(e) << e.text();
    ASSERT_TRUE(k == f.Key(0).pk);
  }
  // No key has been learned so far, so the votes accepted next can only rest on the ledger's keys.
  f.node.local = ml.l;
  const RoundState rs = f.State(VcFixture::kRound);
  const RoundState r1 = f.State(1);
  VoteInfo flipped = f.Vote(rs, 0);
  flipped.Sign[3] ^= 1;

  EXPECT_TRUE(f.ctx->checkShardVote(0, rs, f.Vote(rs, 0)));
  EXPECT_TRUE(f.ctx->checkShardVote(0, rs, f.Vote(rs, 1)));
  // Weight 3 is not what the committee grants, but at round 1 it is not compared.
  EXPECT_TRUE(f.ctx->checkShardVote(0, r1, f.Vote(r1, 1, 3)));
  EXPECT_FALSE(f.ctx->checkShardVote(0, rs, flipped));
  // The ledger gives member 0's own key, which does not fit a signature made with member 1's.
  EXPECT_FALSE(f.ctx->checkShardVote(0, rs, VcFixture::Vote(rs, f.Member(0), f.Key(1), 40)));
  EXPECT_FALSE(f.ctx->checkShardVote(0, rs, f.Vote(rs, 0, 39)));
  // A voter the ledger lacks still needs a learned key.
  EXPECT_FALSE(f.ctx->checkShardVote(0, rs, f.Vote(rs, 2)));
  f.ctx->learnVoterKey(f.Member(2), f.Key(2).pk);
  EXPECT_TRUE(f.ctx->checkShardVote(0, rs, f.Vote(rs, 2)));
}

TEST(WorldVoteCheck, SubProposersOnlyOfTheLocalShard) {
  VcFixture f;
  f.node.shard = 1;
  // Member 1 is qualified and also held in the state below; member 2 is neither.
  f.node.qualified = {f.Member(0), f.Member(1)};
  RoundState rs = f.State(VcFixture::kRound);
  SubProposer held{f.Member(1), types::BinData{1, 2, 3}};
  rs.SubProposers.push_back(held);
  const SubProposer fresh{f.Member(0), types::BinData{4, 5}};
  const SubProposer unqualified{f.Member(2), types::BinData{6}};

  EXPECT_TRUE(f.ctx->checkShardSubProposer(1, rs, fresh));
  EXPECT_TRUE(f.ctx->checkShardSubProposer(1, rs, held));  // judged as if the state lacked it
  EXPECT_FALSE(f.ctx->checkShardSubProposer(1, rs, unqualified));
  // Counted after the three checks of the own shard, so that the two for other shards can be shown
  // to add no call.
  const size_t asked = f.node.CallCount("VerifyRSSubProposerQualification");
  EXPECT_FALSE(f.ctx->checkShardSubProposer(0, rs, fresh));
  EXPECT_FALSE(f.ctx->checkShardSubProposer(2, rs, fresh));
  EXPECT_EQ(f.node.CallCount("VerifyRSSubProposerQualification"), asked);  // another shard's: not asked
  EXPECT_EQ(rs.SubProposers, std::vector<SubProposer>{held});              // the state is left as it was
}

TEST(WorldVoteCheck, CheckerRefusesOnceTheContextIsGone) {
  VcFixture f;
  f.LearnAll();
  f.node.qualified = {f.Member(0)};
  std::shared_ptr<const ledger::world::IShardVoteChecker> checker = f.ctx->MakeShardVoteChecker();
  const RoundState rs = f.State(VcFixture::kRound);
  const VoteInfo vote = f.Vote(rs, 0);
  const SubProposer sp{f.Member(0), types::BinData{9}};
  // Accepted and refused answers are both seen while the context lives, so the refusals after the
  // reset are due to its end alone.
  EXPECT_TRUE(checker->CheckShardVote(0, rs, vote));
  EXPECT_FALSE(checker->CheckShardVote(0, rs, f.Vote(rs, 0, 39)));
  EXPECT_TRUE(checker->CheckShardSubProposer(0, rs, sp));

  // The node, the weights and the signed vote all outlive the context; only the checker's token
  // has lost its target.
  f.ctx.reset();
  EXPECT_FALSE(checker->CheckShardVote(0, rs, vote));
  EXPECT_FALSE(checker->CheckShardSubProposer(0, rs, sp));
}

TEST(WorldVoteCheck, WorldViewTakesOnlyCheckedVotes) {
  VcFixture f;
  f.LearnAll();
  f.node.qualified = {f.Member(3)};
  wtest::MemWorld mem(1, 1);
  mem.world.SetShardVoteChecker(f.ctx->MakeShardVoteChecker());
  // Gives an empty state when nothing is stored, so a failed push shows up as a wrong value and
  // not as a null access.
  auto stored = [&] {
    RoundStatePtr s = mem.world.GetShardInfo(0)->GetLatestRoundState(mem.world.GetShardsStorage());
    return s ? *s : RoundState{};
  };

  RoundState r1 = f.State(1);
  r1.Validators.push_back(f.Vote(r1, 0));
  {
    auto [code, err] = mem.world.PushShardRS(0, r1, {}, {});
    ASSERT_EQ(code, 1) << err.text();
    ASSERT_FALSE(err) << err.text();
  }
  RoundState r2 = f.State(2);
  // Set before the vote is made, because the vote signs the core and a later change would break
  // the signature.
  r2.Core.PrevLink = r1.CalculateLinkHash();
  // The fixture grants weight at round 5 only, and from round 2 on votes are weighed.
  for (size_t i = 0; i < 4; ++i) f.weights.weights[{0, f.Member(i), 2}] = 40;
  r2.Validators.push_back(f.Vote(r2, 0));
  {
    auto [code, err] = mem.world.PushShardRS(0, r2, {}, {});
    ASSERT_EQ(code, 1) << err.text();
  }
  ASSERT_EQ(stored().Validators.size(), 1u);

  VoteInfo forged = f.Vote(r2, 1);
  forged.Sign[4] ^= 1;
  const SubProposer notQualified{f.Member(2), types::BinData{1}};
  struct Case {
    const char* name;
    std::vector<VoteInfo> votes;
    std::vector<SubProposer> subs;
  };
  // Each push repeats the stored state and its good vote and adds one bad item. With nothing valid
  // to add, the push must return 0 and leave the stored state's link hash unchanged.
  const Case refused[] = {
      {"forged signature", {f.Vote(r2, 0), forged}, {}},
      {"wrong weight", {f.Vote(r2, 0), f.Vote(r2, 1, 20)}, {}},
      {"no committee member", {f.Vote(r2, 0), f.Vote(r2, 4)}, {}},
      {"unqualified sub-proposer", {f.Vote(r2, 0)}, {notQualified}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    RoundState more = r2;
    more.Validators = c.votes;
    more.SubProposers = c.subs;
    const Digest before = stored().CalculateLinkHash();
    EXPECT_EQ(mem.world.PushShardRS(0, more, {}, {}).first, 0);
    EXPECT_EQ(stored().CalculateLinkHash(), before);
  }

  RoundState more = r2;
  // One good new vote among bad ones: the push is taken, member 1's vote is added and the bad one
  // is dropped without failing the rest.
  more.Validators = {f.Vote(r2, 0), f.Vote(r2, 1), forged};
  more.Validators.back().Voter = f.Member(2);  // member 2's vote with member 1's broken signature
  more.SubProposers = {SubProposer{f.Member(3), types::BinData{2}}};
  EXPECT_EQ(mem.world.PushShardRS(0, more, {}, {}).first, 1);
  const RoundState now = stored();
  std::set<Address> voters;
  for (const VoteInfo& v : now.Validators) voters.insert(v.Voter);
  EXPECT_EQ(voters, (std::set<Address>{f.Member(0), f.Member(1)}));
  // The set of voters would hide a vote stored twice, so the number of votes is checked as well.
  EXPECT_EQ(now.Validators.size(), 2u);
  ASSERT_EQ(now.SubProposers.size(), 1u);
  EXPECT_EQ(now.SubProposers[0].Proposer, f.Member(3));
}

}  // namespace
}  // namespace qc::node::worldproc
