#include "node/worldproc/integritychannel.h"

#include <gtest/gtest.h>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "network/membus.h"
#include "network/protocol/protocol_test.h"
#include "node/worldproc/integritychannel_node.h"
#include "node/worldproc/worldnodefake_test.h"
#include "node/worldproc/worldsync_test.h"

namespace qc::node::worldproc {
namespace {

using namespace testing;
using types::Bytes;

struct IctFixture {
  WsStorageOn storage;
  WsTempDir tmp;
  TestWorldCommittee committee{4};
  WsWorld world{&committee, tmp.path + "/w"};
  wtest::FakeNodeW node;
  int64_t tag = 4;
  WorldContext ctx;
  Address host{};
  std::shared_ptr<IntegrityChContext> ch = std::make_shared<IntegrityChContext>();

  IctFixture() {
    host.fill(0x21);
    node.world = world.wi.get();
    node.host = host;
    ctx.Tag = &tag;
    ctx.Init(&node);
    // The genesis host is a reliable node.
    world.wi->SetGenesisAddr(host);
    world.wi->SetRound(20);
    ch->node = nullptr;
  }
  // The context over the world node (without a facade).
  void initChannel() {
    ctx.checkAndProcessReliableNode(20);
    ch = ctx.integrityChContext;
  }
  bool verify(const Bytes& proof, RoundNum envRound) {
    int calls = 0;
    bool got = false;
    ch->verifyIntegrityChannelMemberProof(0, proof, makeIntegrityChannelEnvProof(envRound), [&](bool v) {
      ++calls;
      got = v;
    });
    EXPECT_EQ(calls, 1);
    return got;
  }
};

TEST(IntegrityChannel, MemberProofsOfTheCurrentRoundOnly) {
  IctFixture f;
  f.initChannel();
  ASSERT_TRUE(f.ch);
  const Bytes mine = encodeIntegrityChannelMemberProof(f.host);
  EXPECT_TRUE(f.verify(mine, 20));
  EXPECT_FALSE(f.verify(mine, 19));  // the previous round's environment
  Bytes cut = mine;
  cut.pop_back();
  EXPECT_FALSE(f.verify(cut, 20));
  Address stranger{};
  stranger.fill(0x33);
  EXPECT_FALSE(f.verify(encodeIntegrityChannelMemberProof(stranger), 20));

  auto [none, e3] = f.ch->makeIntegrityChannelMemberProof({}, 0, Bytes{1, 2}, {});
  EXPECT_EQ(e3.text(), "no qualification @makeIntegrityChannelMemberProof");
  f.node.host.reset();
  auto [nohost, e4] = f.ch->makeIntegrityChannelMemberProof({}, 0, makeIntegrityChannelEnvProof(20), {});
  EXPECT_EQ(e4.text(), "no host");
}

// The proofs a member makes are bound to its DNA by its network key: good
// for it, not for another DNA; proofs of members of an earlier build (the
// address alone) are still taken, and read by the rest of the node as ever.
TEST(IntegrityChannel, MemberProofsAreBoundToTheirMember) {
  IctFixture f;
  f.initChannel();
  ASSERT_TRUE(f.ch);
  network::MemBus bus{231'000'000'000'000'000};
  network::NetFacade facade;
  ASSERT_FALSE(facade.Init(bus.NewEndpoint()));
  auto keys = network::netsub::nodeid::NewNodeID();
  ASSERT_TRUE(keys.ok());
  const network::TicketID tk = IntegrityChannelTicket();
  const network::ChMemberID dna = network::netsub::nodeid::MakeDna(keys->id, tk);
  const Bytes env = makeIntegrityChannelEnvProof(20);
  auto verifyFor = [&](const Bytes& proof, network::ChMemberID d) {
    bool got = false;
    f.ch->verifyIntegrityChannelMemberProof(d, proof, env, [&](bool v) { got = v; });
    return got;
  };
  // Without the node's key there is nothing to bind with: the address alone.
  const Bytes unbound = encodeIntegrityChannelMemberProof(f.host);
  f.node.net = &facade;
  EXPECT_EQ(f.ch->makeIntegrityChannelMemberProof(tk, dna, env, {}).first, unbound);
  ASSERT_FALSE(facade.Connect(0, keys->id, keys->pk, keys->sk, 0));
  auto [made, err] = f.ch->makeIntegrityChannelMemberProof(tk, dna, env, unbound);
  ASSERT_FALSE(err) << err.text();
  ASSERT_GT(made.size(), unbound.size());
  EXPECT_EQ(Bytes(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(unbound.size())), unbound);
  EXPECT_EQ(*decodeIntegrityChannelMemberProof(made), f.host);
  EXPECT_TRUE(IntegrityChannelMemberProofBound(made, dna));
  Bytes tampered = made;
  tampered.back() ^= 1;
  const struct {
    const char* name;
    Bytes proof;
    network::ChMemberID dna;
    bool ok;
  } cases[] = {
      {"bound, for its member", made, dna, true},
      {"bound, for another DNA", made, dna ^ 1, false},
      {"bound, signature changed", tampered, dna, false},
      {"bound, binding cut short", Bytes(made.begin(), made.end() - 1), dna, false},
      {"unbound (an earlier build), for any DNA", unbound, dna ^ 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyFor(c.proof, c.dna), c.ok) << c.name;
  // The maker keeps its bound proof while it holds, and binds anew a proof
  // bound to another member.
  EXPECT_EQ(f.ch->makeIntegrityChannelMemberProof(tk, dna, env, made).first, made);
  auto [again, e2] = f.ch->makeIntegrityChannelMemberProof(tk, dna ^ 1, env, made);
  EXPECT_FALSE(e2);
  EXPECT_NE(again, made);
  (void)facade.CloseNetwork();
}

TEST(IntegrityChannel, UpkeepAndMeasurementsWithoutAChannel) {
  IctFixture f;
  // Rounds 1 and 2 start nothing.
  f.ctx.checkAndProcessReliableNode(2);
  EXPECT_FALSE(f.ctx.integrityChContext);
  // No integrity context: never violated.
  EXPECT_EQ(IsReliableNodeAndWorldNetworkIntegrityViolated(f.ctx, 20), (std::pair<bool, Error>{false, {}}));
  f.initChannel();
  ASSERT_TRUE(f.ch);
  // Joining failed (the scripted node has no channel-join state): the
  // ticket stays empty and the tests report no channel.
  EXPECT_EQ(f.ch->ticket[0], 0);
  EXPECT_EQ(f.ch->IsWorldNetworkIntegrityViolated(20).second.text(), "no channel");
  f.ch->ticket[0] = 2;
  EXPECT_EQ(f.ch->IsWorldNetworkIntegrityViolated(20).second.text(), "channel not ready");
}

TEST(IntegrityChannel, ShardLagAsTheWorldRoundStatesShowIt) {
  IctFixture f;
  WorldInfo& wi = *f.world.wi;
  std::vector<ledger::store::ShardBaseInfo> bases = {{0, 0}, {0, 0}, {0, 0}};
  ASSERT_FALSE(wi.InitShards(4, 4, &bases));
  auto w = std::make_shared<WorldRoundState>(ledger::testing::MakeTestWRS(1, 100, 0, WsDig(1)));
  w->Core.RoundDiffs = ledger::difflist::DiffList({0, 3, 0, 0});
  wi.SetRound(100);
  ASSERT_FALSE(wi.RestoreWorldRoundState(w, nullptr).err);
  f.initChannel();
  ASSERT_TRUE(f.ch);
  EXPECT_EQ(IsReliableNodeAndShardNetworkIntegrityViolated(f.ctx, 1, 100), (std::pair<bool, Error>{true, {}}));
  auto [v0, e0] = IsReliableNodeAndShardNetworkIntegrityViolated(f.ctx, 0, 100);
  EXPECT_FALSE(v0);
  EXPECT_EQ(e0.text(), "no channel");  // the channel's own answer stands
  // The world round states lag more than two rounds.
  EXPECT_TRUE(IsReliableNodeAndShardNetworkIntegrityViolated(f.ctx, 0, 103).first);
  // Round 1 is never judged by the world round states.
  EXPECT_FALSE(IsReliableNodeAndShardNetworkIntegrityViolated(f.ctx, 1, 1).first);
}

// A world view whose shard 0 holds round states 1 to last, the account
// hash of round 10 being the root of a proof of the moved host.
struct IctMoveFixture : IctFixture {
  types::MerkleProof proof;
  Address moved{};
  explicit IctMoveFixture(RoundNum last = 22) {
    moved.fill(0x5C);
    proof.AddHash(0, WsDig(77));
    const Digest root = proof.ComputeProof(completeMoveShardLeaf(moved), false);
    ledger::world::ShardRSSyncInfo info = WsShardHistory(last, [&](RoundNum r) { return r == 10 ? root : WsDig(r); });
    world.wi->SetRound(last + 1);
    Error re = world.wi->RestoreShardRS(0, info, true, nullptr);
    EXPECT_FALSE(re) << re.text();
  }
  std::shared_ptr<msgNotifyCompleteMoveShard> notice(RoundNum round, const Address& who) {
    auto m = std::make_shared<msgNotifyCompleteMoveShard>();
    m->host = who;
    m->shard = 0;
    m->round = round;
    m->addrProof = std::make_shared<types::MerkleProof>(proof);
    return m;
  }
};

TEST(IntegrityChannel, MoveCompletionNoticesAreCheckedAgainstTheShardsAccounts) {
  IctMoveFixture f;
  ASSERT_TRUE(f.world.wi->GetLatestValidatedRoundState(0));
  // Round 22 is the latest: a notice of round 10 is too old (more than 5
  // behind) and is ignored without a look at its proof.
  EXPECT_FALSE(processReceiveNotifyCompleteMoveShard(f.ctx, f.notice(10, Address{})));
  EXPECT_EQ(f.node.CallCount("RegisterOnReceiveShardRSCallback"), 0u);
  // Written and read back as it travels.
  auto m = f.notice(20, f.moved);
  types::Buffer b;
  ASSERT_FALSE(m->Marshal(b));
  msgNotifyCompleteMoveShard back;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(back.host, f.moved);
  EXPECT_TRUE(back.addrProof->Equal(f.proof));
  // A round whose state the view does not hold yet waits for it, once.
  EXPECT_FALSE(processReceiveNotifyCompleteMoveShard(f.ctx, f.notice(24, f.moved)));
  EXPECT_FALSE(processReceiveNotifyCompleteMoveShard(f.ctx, f.notice(24, f.moved)));
  EXPECT_EQ(f.node.CallCount("RegisterOnReceiveShardRSCallback"), 2u);
  EXPECT_EQ(f.node.shardRSCallbacks[std::make_pair(ShardNum{0}, RoundNum{24})].size(), 1u);
  auto noProof = f.notice(20, f.moved);
  noProof->addrProof.reset();
  EXPECT_EQ(processReceiveNotifyCompleteMoveShard(f.ctx, noProof).text(), "proof is nil");
}

TEST(IntegrityChannel, MoveCompletionProofOfAnotherHostIsRefused) {
  IctMoveFixture f(12);
  EXPECT_FALSE(processReceiveNotifyCompleteMoveShard(f.ctx, f.notice(10, f.moved)));
  Address other{};
  other.fill(0x5D);
  EXPECT_EQ(processReceiveNotifyCompleteMoveShard(f.ctx, f.notice(10, other)).text(), "addr does not match to shard RS");
  EXPECT_EQ(f.node.CallCount("RegisterOnReceiveShardRSCallback"), 0u);
}

// After a world round state, a committee member sends again the notices of
// its shard from the first round the world's diff leaves unconfirmed up to
// the latest round state of its real ledger (a LevelDB ledger whose chain
// ends at 23): N = 22 with d = 2 sends 21 to 23; rounds with a notice past
// the ledger's latest state stay unsent.
TEST(NewLocalInfoAfterWRS, ResendsFromTheWorldsDiffToTheLedgersLatestState) {
  WsStorageOn storage;
  WsTempDir tmp;
  TestWorldCommittee committee{4};
  WsWorld world(&committee, tmp.path + "/w");
  network::protocol::testing::PtCluster c;
  c.Add();
  c.Add();
  c.Settle();
  std::vector<RoundNum> sent;
  c.F(1).SetMessageHandler(MSG_NOTIFY_SHARD_RS, network::St_Stable, false, false, [&](const network::MessagePtr& m) {
    msgNotifyShardRS n;
    types::BytesReader r(m->Data.View());
    if (Error e = n.Read(r)) return e;
    sent.push_back(n.rs->Core.NextRound);
    return Error{};
  });

  ledger::HoldTxChain hold;
  hold.Tag = std::make_shared<const int64_t>(4);
  hold.Init(types::DummyEventProc);
  ASSERT_FALSE(hold.SetStorage(util::storage::leveldbstorage::Factory(), tmp.path + "/hold", true));
  hold.SetStorageWritable(true);
  hold.SetLocalShard(0);
  auto led = std::make_shared<ledger::Ledger>();
  led->Tag = hold.Tag;
  ASSERT_FALSE(led->SetStorage(util::storage::leveldbstorage::Factory(), tmp.path + "/l", true));
  led->Init(world.wi.get(), &hold);
  led->SetShard(0);
  led->SetStorageWritable(true);
  for (RoundNum r = 1; r <= 23; ++r) {
    ledger::roundstate::RoundState rs;
    rs.Core.NextRound = r;
    rs.Core.PrevNextRound = r - 1;
    rs.Core.AcctHash = WsDig(r);
    led->roundStates.rsChain.pushRoundState(&rs);
  }
  ASSERT_EQ(led->GetLatestRSRound(), 23u);

  Address host{};
  host.fill(0x33);
  wtest::FakeNodeW node;
  node.net = &c.F(0);
  node.world = world.wi.get();
  node.host = host;
  node.shard = 0;
  node.local = led;
  int64_t tag = 4;
  WorldContext ctx;
  ctx.Tag = &tag;
  ctx.Init(&node);
  struct Case {
    const char* what;
    RoundNum next;
    std::vector<uint16_t> diffs;  // of the shards, 0 first
    bool member;
    std::vector<RoundNum> want;
  } cases[] = {
      {"N 22, d 2", 22, {2, 7}, true, {21, 22, 23}},
      {"N 22, d 5", 22, {5}, true, {18, 19, 20, 21, 22, 23}},
      {"N 22, d 0", 22, {0}, true, {23}},
      {"no diff for the shard", 22, {}, true, {}},
      {"not in the committee", 22, {2}, false, {}},
      {"N past the ledger", 26, {1}, true, {}},
  };
  uint16_t serial = 0;
  for (const Case& k : cases) {
    // Fresh notices of rounds 16 to 25 (other contents each time: the
    // network sends one message once).
    ++serial;
    for (RoundNum r = 16; r <= 25; ++r) {
      auto m = std::make_shared<msgNotifyShardRS>();
      m->rs->Core.AcctHash[0] = static_cast<uint8_t>(serial);
      m->rs->Core.NextRound = r;
      m->rs->Core.PrevNextRound = r - 1;
      m->rs->Validators.push_back(ledger::roundstate::VoteInfo{host, 3, {}});
      ctx.shardRSMessages[0][r] = m;
    }
    node.committee.clear();
    if (k.member) node.committee[{host, k.next}] = true;
    WRSCore core;
    core.NextRound = k.next;
    core.RoundDiffs = ledger::difflist::DiffList(k.diffs);
    sent.clear();
    NotifyNewLocalInfoAfterWRS(ctx, k.next, core);
    c.Settle();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, k.want) << k.what;
  }
}

}  // namespace
}  // namespace qc::node::worldproc
