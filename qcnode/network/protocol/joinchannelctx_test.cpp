// Channel joins on the in-memory bus, over a small channel model: a
// ticket's members are the nodes that prepared a join of it or were merged
// in by member data; member data is the list of member indexes.
#include <gtest/gtest.h>

#include <set>

#include "network/membus.h"
#include "network/netsub/nodeid/nodeid.h"
#include "network/protocol/joinchannelctx.h"
#include "network/protocol/protocol_test.h"
#include "network/protocol/testchannel.h"
#include "util/cerrors/cerrors.h"

namespace qc::network::protocol {
namespace {

using namespace testing;
namespace cerrors = util::cerrors;

// Runs join contexts and facades for several nodes in one process and checks channel joining,
// decoy handling and the test probe channel. JcCluster gives each node a JcNet, which passes
// transport calls to an in-memory bus endpoint but answers the channel calls from its own maps.
// Nothing moves by itself: a test calls Join or a context method, then Settle or Run to deliver
// messages and advance the bus clock, and at the end reads those maps, the recorded asks or the
// context's counters. Channel state is held per node, so two nodes agree on the members only after
// their messages have been exchanged.
constexpr MsgType kJoinId = network::MSG_USER + 71;
constexpr MsgType kDecoyId = network::MSG_USER + 72;

struct JcCluster;

class JcNet final : public network::INetwork {
 public:
  JcNet(JcCluster* c, network::MemBus::Endpoint* ep, int idx) : c_(c), ep_(ep), idx_(idx) {}
  Error InitNetwork(network::IFacadeNetworkReceiver* r) override { return ep_->InitNetwork(r); }
  network::LocalTime GetLocalTime() override { return ep_->GetLocalTime(); }
  uint32_t GetNetworkID() override { return ep_->GetNetworkID(); }
  network::IProber* GetProber() override { return nullptr; }
  Error EnterShard(ShardNum s, ShardNum m) override { return ep_->EnterShard(s, m); }
  Error Connect(ShardNum s, const network::NodeID& id, const Bytes& pk, const Bytes& sk, int16_t t) override {
    return ep_->Connect(s, id, pk, sk, t);
  }
  Error SendToPeer(const network::NodeID& t, bool imm, const std::vector<network::DataSlice>& m) override {
    return ep_->SendToPeer(t, imm, m);
  }
  Error CloseNetwork() override { return ep_->CloseNetwork(); }
  network::INetDebug* GetIDebug() override { return ep_->GetIDebug(); }
  int16_t GetTnsBaseClass() override { return ep_->GetTnsBaseClass(); }

  std::shared_ptr<const network::ExtChannelState> GetChannelState(const TicketID& t) override;
  // Enters this node's own index into the ticket's member set and returns the whole set as member
  // data. An empty proof is refused before the map is touched, so a failed join leaves no entry. A
  // repeated join reports CR_NOT_CHANGED and keeps the members merged so far.
  std::tuple<network::ChannelData, network::ChannelUpdateResult, Error> PrepareChannelJoin(
      const TicketID& t, ChMemberID dna, ChannelKind kind, types::TimeDuration, const Bytes& proof,
      const Bytes& env) override {
    (void)env;
    if (proof.empty()) return {{}, network::CR_NOT_CHANGED, Error::Text("no proof")};
    // Creates the entry if there is none, but also accepts one that a test has filled in
    // beforehand. Freshness is therefore taken from the member flag and not from the entry's
    // existence.
    auto& ch = chans[t];
    const bool fresh = !ch.member;
    ch.member = true;
    ch.kind = kind;
    ch.dna = dna;
    ch.members.insert(idx_);
    return {encode(ch.members), fresh ? network::CR_NEW : network::CR_NOT_CHANGED, Error()};
  }
  Error RegisterChannelDecoyProofs(const TicketID& t, const std::vector<Bytes>& proofs) override {
    decoyProofs[t] = proofs;
    return {};
  }
  // Each node accepts each join, so no test result depends on a selection among the members.
  bool IsSelectedForAcceptChannelJoin(const TicketID&, ChMemberID) override { return true; }
  // Merges the sender's members into this node's set and hands the callback what the sender lacks.
  // With {1} held here and {0} received, the set becomes {0, 1} and the callback gets {1}. The
  // callback runs before the method returns.
  Error UpdateChannelMember(const TicketID& t, const network::ChannelData& data, const Bytes&,
                            network::FnAsyncOnChannelUpdated cb) override {
    auto it = chans.find(t);
    if (it == chans.end() || !it->second.member) return Error::Text("channel does not exist");
    std::set<int> theirs = decode(data);
    // The surplus has to be worked out before the merge below.
    std::set<int> surplus;
    for (int m : it->second.members)
      if (!theirs.count(m)) surplus.insert(m);
    it->second.members.insert(theirs.begin(), theirs.end());
    if (cb) {
      const auto d = encode(surplus);
      cb(true, t, &d, Error());
    }
    return {};
  }
  // Only records the message under its ticket; no other node receives it. The probe test reads the
  // record back.
  Error SendByTicket(const TicketID& t, const network::DataSlice& m) override {
    sentByTicket[t].push_back(m.Bytes());
    return {};
  }
  Error LeaveChannel(const TicketID& t) override {
    ++leaves;
    chans.erase(t);
    return {};
  }

  // One ticket as this node sees it. An entry with member false counts as not joined:
  // GetChannelState reports it as blank and UpdateChannelMember refuses it.
  struct channel {
    bool member = false;
    ChannelKind kind = 0;
    ChMemberID dna = 0;
    std::set<int> members;
    // Negative means not forced, here and for forcedState; GetChannelState then derives the value
    // from the member set.
    int forcedCount = -1;  // a member count the test sets
    int8_t forcedState = -1;
  };
  std::map<TicketID, channel> chans;
  std::map<TicketID, std::vector<Bytes>> decoyProofs;
  std::map<TicketID, std::vector<Bytes>> sentByTicket;
  int leaves = 0;

 private:
  static network::ChannelData encode(const std::set<int>& s) { return network::ChannelData(s.begin(), s.end()); }
  static std::set<int> decode(const network::ChannelData& d) { return std::set<int>(d.begin(), d.end()); }
  JcCluster* c_;
  network::MemBus::Endpoint* ep_;
  int idx_;
};

// Builds a new snapshot on each call, so a state fetched earlier does not follow later joins.
// Forced values win; otherwise two or more members give CHSTATE_CONNECTED and a single one
// CHSTATE_ALONE.
std::shared_ptr<const network::ExtChannelState> JcNet::GetChannelState(const TicketID& t) {
  auto it = chans.find(t);
  if (it == chans.end() || !it->second.member) return network::BlankExtChannelState();
  auto s = std::make_shared<network::ExtChannelState>();
  const auto& ch = it->second;
  s->Kind = ch.kind;
  s->DNA = ch.dna;
  s->MemberProof = Bytes{1};
  s->EnvProof = Bytes{2};
  s->MemberCount = ch.forcedCount >= 0 ? ch.forcedCount : static_cast<int32_t>(ch.members.size());
  s->State = ch.forcedState >= 0 ? ch.forcedState
                                 : (s->MemberCount > 1 ? network::CHSTATE_CONNECTED : network::CHSTATE_ALONE);
  // The visitor is never called, so code under test learns the number of members but not who they
  // are.
  s->EnumMembers = [](const network::FnChannelMemberVisitor&) { return Error(); };
  return s;
}

// The order of the fields matters: they are destroyed in reverse, so the context goes before the
// facade, and the facade before the JcNet it was initialised with by raw pointer.
struct JcNode {
  std::unique_ptr<JcNet> net;
  std::unique_ptr<NetFacade> f;
  std::shared_ptr<JoinChannelContext> ctx;
  std::vector<msgAskDecoyJoin> asks;
};

struct JcCluster {
  PtGossip gossip;
  // Declared before nodes, so that the nodes, which hold raw endpoint pointers taken from the bus,
  // are destroyed first.
  network::MemBus bus{kStart};
  std::vector<std::unique_ptr<JcNode>> nodes;

  explicit JcCluster(int n) {
    for (int i = 0; i < n; ++i) add();
    Settle();
  }
  // Adds one node in shard 0 of a single-shard network. Its index is the number of nodes before it
  // and its node ID is PtNodeID(index + 1), so node 1 is PtNodeID(2).
  void add() {
    auto* ep = bus.NewEndpoint();
    auto n = std::make_unique<JcNode>();
    const int idx = static_cast<int>(nodes.size());
    n->net = std::make_unique<JcNet>(this, ep, idx);
    n->f = std::make_unique<NetFacade>();
    n->f->Tag = idx;
    (void)n->f->Init(n->net.get());
    n->f->GetPrecheckInfo([&](network::PrecheckInfo& p) { p.TotalShardCount = 1; });
    n->f->SetLocalShard(0, 0);
    (void)n->f->Connect(0, PtNodeID(idx + 1), {}, {}, 0);
    n->ctx = std::make_shared<JoinChannelContext>();
    n->ctx->Init();
    // The raw pointer stays valid when the vector grows, because the vector holds unique_ptrs and
    // the JcNode itself does not move.
    JcNode* raw = n.get();
    NetFacade* f = n->f.get();
    // The handler lives in the facade, so it holds the context weakly and does not prolong its
    // life; a survey that comes after the context is gone is ignored.
    std::weak_ptr<JoinChannelContext> w = n->ctx;
    f->SetPowSurveyHandler(kJoinId, types::TimeDuration(JOIN_CHANNEL_EXPIRE_DURATION), 0, false, nullptr, 0, 0,
                           types::TimeDuration(0), DefPrecheckMsgJoinChannel,
                           [f, w](const ReplyKey& key, const PeerRef& peer, ByteView payload) -> Error {
                             auto c = w.lock();
                             if (!c) return {};
                             return c->ReceiveJoinChannel(key, f, peer, nullptr, payload, std::nullopt).second;
                           });
    // Decoy asks are only recorded, never acted on, so tests can count them without a decoy
    // joining.
    f->SetPeerMessageHandler(kDecoyId, 0, false,
                             [raw](const PeerRef&, const network::MessagePtr& m, network::NetworkTime) -> Error {
                               msgAskDecoyJoin a;
                               types::BytesReader r(m->Data.View());
                               if (Error e = a.Unmarshal(r)) return e;
                               raw->asks.push_back(a);
                               return {};
                             });
    nodes.push_back(std::move(n));
  }
  // Each round delivers what is queued, lets each facade process it, then delivers what that
  // processing sent. An exchange that goes back and forth needs several rounds.
  void Settle(int rounds = 4) {
    for (int i = 0; i < rounds; ++i) {
      bus.Pump();
      for (auto& n : nodes) (void)n->f->Process();
      bus.Pump();
    }
  }
  // Advances the bus clock in steps and settles one round after each, so timeouts fall due between
  // deliveries. Run(25 * kSec, kSec) makes 25 steps.
  void Run(int64_t total, int64_t step) {
    for (int64_t t = 0; t < total; t += step) {
      bus.Advance(step);
      Settle(1);
    }
  }
  // Joins with a proof callback that always succeeds. Its proof is the byte 0x01 followed by the
  // low byte of dna, so it is never empty and PrepareChannelJoin accepts it.
  std::pair<TicketID, Error> Join(int i, const Bytes& seed, ChannelKind kind, MsgType idAd = kDecoyId) {
    auto& n = *nodes[static_cast<size_t>(i)];
    return n.ctx->JoinChannel(
        seed, n.f.get(), nullptr, kJoinId, idAd, kind, false, Bytes{0x55}, Bytes{0xE0},
        [](const TicketID&, ChMemberID dna, const Bytes&, const Bytes&) {
          return std::pair<Bytes, Error>{Bytes{0x01, static_cast<uint8_t>(dna)}, Error()};
        },
        nullptr, nullptr);
  }
  int AsksReceived() const {
    int n = 0;
    for (auto& x : nodes) n += static_cast<int>(x->asks.size());
    return n;
  }
};

// A member already in the channel gets the join survey and replies with
// what the joiner lacks; the joiner merges it and answers with the rest.
TEST(JoinChannelContextTest, JoinMergesMembersBothWays) {
  JcCluster c(3);
  const Bytes seed{0x10, 0x20};
  auto [t1, e1] = c.Join(1, seed, network::CHKIND_WRS_COMMITTEE, 0);
  ASSERT_FALSE(e1) << e1.text();
  // Lets node 1's own survey run out first, so that it is a settled member when node 0 joins.
  c.Run(25 * kSec, kSec);
  auto [t0, e0] = c.Join(0, seed, network::CHKIND_WRS_COMMITTEE, 0);
  ASSERT_FALSE(e0) << e0.text();
  EXPECT_EQ(t0, t1);
  // More rounds than the default, since the survey, the reply and the answer to that reply must
  // each be delivered and processed.
  c.Settle(8);
  EXPECT_EQ(c.nodes[0]->net->chans[t0].members, (std::set<int>{0, 1}));
  EXPECT_EQ(c.nodes[1]->net->chans[t0].members, (std::set<int>{0, 1}));
  EXPECT_EQ(c.nodes[0]->f->GetChannelState(t0)->State, network::CHSTATE_CONNECTED);
}

TEST(JoinChannelContextTest, SecondJoinWithin30sIsPending) {
  JcCluster c(2);
  const Bytes seed{0x31};
  auto [t1, e1] = c.Join(0, seed, network::CHKIND_INTEGRITY, 0);
  ASSERT_FALSE(e1);
  // The refused call still returns the channel's ticket next to the error.
  auto [t2, e2] = c.Join(0, seed, network::CHKIND_INTEGRITY, 0);
  EXPECT_EQ(t2, t1);
  EXPECT_EQ(ErrCode(e2), 58);
  // Once the survey has expired, the join goes ahead.
  c.Run(25 * kSec, kSec);
  auto [t3, e3] = c.Join(0, seed, network::CHKIND_INTEGRITY, 0);
  EXPECT_EQ(t3, t1);
  EXPECT_NE(ErrCode(e3), 58);
}

TEST(JoinChannelContextTest, InvalidSeedNoProofAndNoInit) {
  JcCluster c(1);
  // The callbacks can be null because a missing seed is refused before a proof is asked for.
  auto [t, e] = c.nodes[0]->ctx->JoinChannel(std::nullopt, c.nodes[0]->f.get(), nullptr, kJoinId, 0, 3, false, {}, {},
                                             nullptr, nullptr, nullptr);
  EXPECT_EQ(e.text(), "invalid channel seed");
  EXPECT_EQ(t, TicketID{});
  // A proof callback that fails is not an error of the join: the node simply does not take part,
  // which shows as an empty ticket without an error.
  auto [t2, e2] = c.nodes[0]->ctx->JoinChannel(
      Bytes{1}, c.nodes[0]->f.get(), nullptr, kJoinId, 0, 3, false, {}, {},
      [](const TicketID&, ChMemberID, const Bytes&, const Bytes&) {
        return std::pair<Bytes, Error>{Bytes{}, Error::Text("not a member")};
      },
      nullptr, nullptr);
  EXPECT_FALSE(e2);
  EXPECT_EQ(t2, TicketID{});
  // This context skips Init, which the cluster calls for its own nodes. Seed and proof are valid
  // here, so the error comes from the missing call alone.
  JoinChannelContext noInit;
  auto [t3, e3] = noInit.JoinChannel(Bytes{1}, c.nodes[0]->f.get(), nullptr, kJoinId, 0, 3, false, {}, {},
                                     [](const TicketID&, ChMemberID, const Bytes&, const Bytes&) {
                                       return std::pair<Bytes, Error>{Bytes{1}, Error()};
                                     },
                                     nullptr, nullptr);
  EXPECT_EQ(ErrCode(e3), 16);
}

// A node alone in a committee channel asks decoys while the channel is
// smaller than the decoy count plus three.
TEST(JoinChannelContextTest, DecoysAskedBySize) {
  struct row {
    int members;
    int asked;
  };
  // Two decoys plus three gives a bound of 5: a count of 4 is below it and two nodes are asked, a
  // count of 5 is not and nobody is.
  for (const row r : {row{4, 2}, row{5, 0}}) {
    JcCluster c(5);
    const Bytes seed{0x44, static_cast<uint8_t>(r.members)};
    // The ticket is computed ahead of the join so that the model's entry can be prepared under it.
    // The check after Join confirms that both arrive at the same ticket.
    const auto [ticket, dna] = c.nodes[0]->f->MakeChannelTicket(c.nodes[0]->f->GetID(), seed,
                                                                 network::CHKIND_RS_COMMITTEE);
    (void)dna;
    auto& ch = c.nodes[0]->net->chans[ticket];
    ch.forcedCount = r.members;
    // Needed because a forced count above 1 would otherwise be reported as CHSTATE_CONNECTED, and
    // the node would not pass as alone.
    ch.forcedState = network::CHSTATE_ALONE;
    auto [t, e] = c.Join(0, seed, network::CHKIND_RS_COMMITTEE);
    ASSERT_FALSE(e) << e.text();
    ASSERT_EQ(t, ticket);
    c.Run(25 * kSec, kSec);
    // In the second row this expects an optional that holds 0, not an empty one.
    EXPECT_EQ(c.nodes[0]->ctx->DecoysRequested(t), std::optional<int>(r.asked)) << r.members;
    EXPECT_EQ(c.AsksReceived(), r.asked) << r.members;
    EXPECT_EQ(c.nodes[0]->net->decoyProofs[t].size(), static_cast<size_t>(r.asked));
    for (auto& n : c.nodes)
      for (auto& a : n->asks) {
        EXPECT_EQ(a.ticketId, t);
        EXPECT_EQ(a.channelSeed, seed);
        EXPECT_EQ(a.msgId, kJoinId);
      }
  }
}

// A decoy asked by a peer joins; asks beyond the per-peer, per-round cap and
// beyond the held-channel cap are refused; a new round takes asks again.
TEST(JoinChannelContextTest, DecoyAsksAreCapped) {
  JcCluster c(2);
  auto& me = *c.nodes[0];
  // The asker must be a connected peer, which is why the cluster has a second node:
  // ProcessDecoyChannels drops decoys whose master is gone.
  const PeerRef asker = me.f->GetNodePID(PtNodeID(2));
  // Sends one ask for a channel of its own. The number n goes into two seed bytes, so each value
  // of n up to 65535 gives a different seed and no ask repeats an earlier channel.
  auto askFor = [&](int n) {
    msgAskDecoyJoin a;
    a.msgId = kJoinId;
    a.channelSeed = Bytes{0x90, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    a.channelKind = network::CHKIND_RS_COMMITTEE;
    a.ticketId = me.f->MakeChannelTicket(PtNodeID(2), a.channelSeed, a.channelKind).first;
    a.decoyMemberProof = Bytes{0x01};
    a.userData = Bytes{0x02};
    types::Buffer b;
    EXPECT_FALSE(a.Marshal(b));
    return me.ctx->ReceiveAskDecoyJoin(
        me.f.get(), asker, b.View(), [] { return std::optional<Bytes>(Bytes{0xE1}); }, nullptr);
  };
  me.ctx->ProcessDecoyChannels(me.f.get(), 1);
  int n = 0;
  for (int i = 0; i < MAX_DECOY_ASKS_PER_PEER_ROUND; ++i) EXPECT_FALSE(askFor(n++).second);
  // One ask more than the round allows: the refusal carries an empty ticket, and the count below
  // shows that no channel was added.
  auto [t, e] = askFor(n++);
  EXPECT_TRUE(e);
  EXPECT_EQ(t, TicketID{});
  EXPECT_EQ(me.ctx->DecoyChannelCount(), static_cast<size_t>(MAX_DECOY_ASKS_PER_PEER_ROUND));
  // Fills up to the held-channel cap over several rounds. The last batch may run past the cap, so
  // single results are ignored, and the limit of 200 rounds ends the loop if the count stops
  // growing.
  for (RoundNum round = 2; me.ctx->DecoyChannelCount() < MAX_DECOY_CHANNELS && round < 200; ++round) {
    me.ctx->ProcessDecoyChannels(me.f.get(), round);
    for (int i = 0; i < MAX_DECOY_ASKS_PER_PEER_ROUND; ++i) (void)askFor(n++);
  }
  ASSERT_EQ(me.ctx->DecoyChannelCount(), MAX_DECOY_CHANNELS);
  // A new round clears the per-peer count, so the refusal that follows can only come from the
  // held-channel cap.
  me.ctx->ProcessDecoyChannels(me.f.get(), 500);
  auto [t2, e2] = askFor(n++);
  EXPECT_TRUE(e2);
  EXPECT_EQ(me.ctx->DecoyChannelCount(), MAX_DECOY_CHANNELS);
}

// A decoy whose master peer is gone leaves the channel and its entry.
TEST(JoinChannelContextTest, DecoyLeavesWithoutMaster) {
  JcCluster c(1);
  auto& me = *c.nodes[0];
  msgAskDecoyJoin a;
  a.msgId = kJoinId;
  a.channelSeed = Bytes{0x91};
  a.channelKind = network::CHKIND_WRS_COMMITTEE;
  a.ticketId = me.f->MakeChannelTicket(PtNodeID(9), a.channelSeed, a.channelKind).first;
  a.decoyMemberProof = Bytes{0x01};
  types::Buffer b;
  ASSERT_FALSE(a.Marshal(b));
  // The ask is accepted with a null peer, and PtNodeID(9) is no node of this cluster, so the decoy
  // is held without a master until the next ProcessDecoyChannels.
  auto [t, e] = me.ctx->ReceiveAskDecoyJoin(
      me.f.get(), nullptr, b.View(), [] { return std::optional<Bytes>(Bytes{0xE1}); }, nullptr);
  ASSERT_FALSE(e) << e.text();
  EXPECT_TRUE(me.ctx->HoldsDecoy(t));
  me.ctx->ProcessDecoyChannels(me.f.get(), 3);
  EXPECT_FALSE(me.ctx->HoldsDecoy(t));
  EXPECT_EQ(me.net->leaves, 1);
}

TEST(JoinChannelRecordsTest, ExtractUserDataAndPrecheck) {
  auto [ud, shard, tag, e] = ExtractUserData(ByteView());
  EXPECT_TRUE(e);
  EXPECT_FALSE(ud);
  EXPECT_EQ(shard, -1);
  EXPECT_EQ(tag, -1);
  msgJoinChannel j;
  j.userData = Bytes{7, 8};
  j.shard = 3;
  j.dna = 0x01020304;
  j.joinReq = Bytes{9};
  types::Buffer b;
  ASSERT_FALSE(j.Marshal(b));
  auto [ud2, shard2, tag2, e2] = ExtractUserData(b.View());
  ASSERT_FALSE(e2);
  EXPECT_EQ(*ud2, (Bytes{7, 8}));
  EXPECT_EQ(shard2, 3);
  // Truncated at every length: no read succeeds.
  const Bytes all = b.Data();
  // The full length is left out, since the complete record is the one that parses above.
  for (size_t n = 0; n < all.size(); ++n) {
    msgJoinChannel k;
    types::BytesReader r(ByteView(all.data(), n));
    EXPECT_TRUE(k.Unmarshal(r)) << n;
  }
}


// ---- the test probe channel

TEST(TestChannelTest, Qualification) {
  struct row {
    int index;
    std::vector<RoundNum> yes, no;
  };
  // A node qualifies for three rounds in every 20, starting at its index: 5 gives 5 to 7 and 25 to
  // 27. Index 0 starts at 20, not at 0. The row for 277 fits the low byte being used: 277 - 256 =
  // 21, which falls on round 1 as index 1 does.
  const row rows[] = {
      {5, {5, 6, 7, 25, 26, 27}, {4, 8, 0, 24, 28}},
      {0, {20, 21, 22}, {0, 1, 2, 19, 23}},
      {1, {1, 2, 3, 21}, {0, 4}},
      {2, {2, 3, 4}, {0, 1, 5}},
      {277, {1, 21, 22, 23}, {0, 4, 20}},
  };
  for (const auto& r : rows) {
    for (RoundNum x : r.yes) EXPECT_TRUE(TestChannelQualifies(r.index, x)) << r.index << " @" << x;
    for (RoundNum x : r.no) EXPECT_FALSE(TestChannelQualifies(r.index, x)) << r.index << " @" << x;
  }
}

// A node whose shard and round are plain fields, so a test places it in a round by assignment.
struct TcNode final : INodeTest {
  NetFacade* f = nullptr;
  ShardNum shard = 0;
  RoundNum round = 0;
  ShardNum GetLocalShard() override { return shard; }
  NetFacade* GetNetFacade() override { return f; }
  RoundNum GetRound() override { return round; }
};

TEST(TestChannelTest, MemberProofs) {
  JcCluster c(1);
  auto node = std::make_shared<TcNode>();
  node->f = c.nodes[0]->f.get();
  node->round = 6;
  auto tc = std::make_shared<TestChannelContext>(std::make_shared<int>(5), node, c.nodes[0]->ctx, kJoinId, kDecoyId,
                                                 network::MSG_USER + 73);
  const Bytes env6 = tc->makeTestChannelEnvProof(6);
  auto [p, e] = tc->makeTestChannelMemberProof(TicketID{}, 0, env6, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(p, Bytes{5});
  // Index 5 qualifies for rounds 5 to 7, so round 8 yields no proof.
  auto [p2, e2] = tc->makeTestChannelMemberProof(TicketID{}, 0, tc->makeTestChannelEnvProof(8), {});
  EXPECT_EQ(e2.text(), "no qualification @makeTestChannelMemberProof");
  // An old proof that still verifies is reused, whatever this node's index.
  auto [p3, e3] = tc->makeTestChannelMemberProof(TicketID{}, 0, env6, Bytes{25});
  ASSERT_FALSE(e3);
  EXPECT_EQ(p3, Bytes{25});
  struct vrow {
    Bytes proof, env;
    bool ok;
  };
  // The node stands in round 6, shard 0. The fourth and fifth rows each change one of these in the
  // environment proof; index 5 would qualify for round 7, so that row fails on the round alone.
  const vrow vrows[] = {
      {Bytes{5}, env6, true},
      {Bytes{9}, env6, false},
      {Bytes{}, env6, false},
      {Bytes{5}, encodeTestChannelEnvProof(6, 1), false},
      {Bytes{5}, encodeTestChannelEnvProof(7, 0), false},
      {Bytes{5}, Bytes{1, 2, 3}, false},
  };
  for (const auto& v : vrows) {
    // An optional tells a callback that reported false from one that was never called.
    std::optional<bool> got;
    tc->verifyTestChannelMemberProof(0, v.proof, v.env, [&](bool b) { got = b; });
    EXPECT_EQ(got, std::optional<bool>(v.ok));
  }
}

// Dormant without a context; with one, qualifying nodes join at the round
// change and the connected channel carries the probe.
TEST(TestChannelTest, RunsOnlyWhenInstalled) {
  JcCluster c(2);
  const MsgType probeId = network::MSG_USER + 73;
  std::vector<std::shared_ptr<TcNode>> nodes;
  std::vector<TestChannelHook> hooks(2);
  // A hook without a context does nothing and reports no error; the check after the loop confirms
  // that no channel came into being.
  for (auto& h : hooks) {
    h.OnRoundChange(5);
    EXPECT_FALSE(h.OnStartRSConsensus(5));
  }
  for (auto& n : c.nodes) EXPECT_TRUE(n->net->chans.empty());
  std::vector<std::shared_ptr<TestChannelContext>> tcs;
  for (size_t i = 0; i < 2; ++i) {
    auto node = std::make_shared<TcNode>();
    node->f = c.nodes[i]->f.get();
    node->round = 5;
    nodes.push_back(node);
    // Indexes 5 and 25 both qualify for round 5, so both nodes join the same channel.
    auto tc = std::make_shared<TestChannelContext>(std::make_shared<int>(i == 0 ? 5 : 25), node, c.nodes[i]->ctx,
                                                   kJoinId, kDecoyId, probeId);
    EXPECT_EQ(ErrCode(tc->SendTestChannel(5)), 38);
    tcs.push_back(tc);
    hooks[i].Install(tc);
  }
  hooks[0].OnRoundChange(5);
  ASSERT_NE(tcs[0]->Ticket(), TicketID{});
  // Node 0 is still alone in its channel, so the probe is refused. Nothing may be recorded by this
  // attempt: exactly one message is expected per node further down.
  EXPECT_EQ(ErrCode(hooks[0].OnStartRSConsensus(5)), 4);
  c.Run(25 * kSec, kSec);
  hooks[1].OnRoundChange(5);
  c.Settle(8);
  // Each node derives the ticket on its own; without equal tickets they would sit in separate
  // channels.
  EXPECT_EQ(tcs[1]->Ticket(), tcs[0]->Ticket());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(hooks[i].OnStartRSConsensus(5)) << i;
    const auto& sent = c.nodes[i]->net->sentByTicket[tcs[i]->Ticket()];
    ASSERT_EQ(sent.size(), 1u);
    // Broadcast over the ticket: a whole facade message, dispatched on
    // receipt to the handler of the probe id.
    ASSERT_EQ(sent[0].at(0), network::FTM_DISPATCH);
    // The first byte is the dispatch mark checked above; the encoded message starts after it.
    const ByteView body = ByteView(sent[0]).subspan(1);
    network::MessagePtr msg = network::decodeMessage(network::Chunk(Bytes(body.begin(), body.end())));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->GetID(), probeId);
    EXPECT_EQ(msg->GetProtocol(), network::PROTOCOL_BROADCAST);
    EXPECT_FALSE(msg->HasDest());
    types::BytesReader r(msg->Data.View());
    msgTestChannel m;
    ASSERT_FALSE(m.Unmarshal(r));
    const std::string text(m.message.begin(), m.message.end());
    EXPECT_NE(text.find(",R:5,From:"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qc::network::protocol
