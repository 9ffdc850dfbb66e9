/*
 * Checks the VMM channel logic against a hand-driven fake of the node, its join protocol and its
 * facade. The fixture ties one channel context to one fake; a test sets the fake's public fields,
 * calls a handler or a timer pass, then reads what the fake recorded. Nothing runs by itself: time
 * moves when a test raises now, and sleep callbacks and deferred key answers wait in vectors until
 * a test runs them. State carries over within a test, so later expectations build on members,
 * tickets and shard bits left by earlier steps. An Error converts to true when it holds an error,
 * hence EXPECT_FALSE around calls that must succeed.
 */
#include "node/vmemgr/vmmchannel.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include "util/cerrors/cerrors.h"

namespace qc::node::vmemgr {
namespace {

// The byte at index 23 carries the account class, which is how JoinVmmChannel tells an observer
// host from others; vcAddr(1) and vcAddr(1, AccountClass_Observer) differ in that byte alone.
Address vcAddr(uint8_t b, uint8_t cls = 0) {
  Address a{};
  a[0] = b;
  a[23] = cls;
  return a;
}

// The first byte must not be 0, because IsChannelMember takes a ticket starting with 0 as no
// channel. The second byte tells tickets apart and is the one VmmChannelDebugText prints.
TicketID vcTicket(uint8_t b) {
  TicketID t{};
  t[0] = 6;
  t[1] = b;
  return t;
}

class vcMember final : public network::ChMemberInfo {
 public:
  explicit vcMember(Bytes p) : proof(std::move(p)) {}
  Bytes GetEndpoint() const override { return {}; }
  Bytes GetMemberProof() const override { return proof; }
  Bytes proof;
};

// The node, join protocol and facade of one node.
class vcFakeNet final : public IVmmChannelNet {
 public:
  // A fresh key pair for each fake. The secret half signs the host's own proofs; a test that needs
  // those proofs to verify must put the public half into pubKeys itself.
  vcFakeNet() {
    auto kp = types::GenerateValidationKey(nullptr);
    keys = *kp;
  }
  std::optional<Address> GetHost() override { return host; }
  std::optional<types::VSecretKey> GetHostValidateSecretKey() override { return keys.sk; }
  types::ShardNum GetLocalShard() override { return local; }
  RoundNum GetRound() override { return round; }
  RoundNum GetLatestValidatedRound() override { return validated; }
  types::ShardNum GetShardCount() override { return shards; }
  bool IsContractRunnerNode(const Address& a, RoundNum) override { return runners.count(a) > 0; }
  // As the node: a key is vouched for only at a validated round.
  Error RequestAccountValidateKey(const Address& a, RoundNum r, std::function<void(const types::VPublicKey*)> fn) override {
    // Recorded before the lookup, so an ask that finds no key or is deferred still shows the round
    // it was made for.
    keyRounds.push_back(r);
    auto it = pubKeys.find(a);
    std::optional<types::VPublicKey> key;
    // With validated at 49, an ask at round 49 finds a listed key and an ask at round 50 gets
    // none.
    if (it != pubKeys.end() && r <= validated) key = it->second;
    if (deferKeys) {  // the directory answers when the test says
      // The key is captured by value: the late answer is the one that held when the ask was made,
      // and the pointer passed to fn stays valid while fn runs.
      deferred.push_back([fn, key] { fn(key ? &*key : nullptr); });
      return {};
    }
    fn(key ? &*key : nullptr);
    return {};
  }
  void RequestInProgressVmeResults() override { inProgress++; }
  std::pair<TicketID, Error> JoinChannel(const Bytes& seed, network::ChannelKind kind, network::MsgType joinId,
                                         network::MsgType decoyId, const Bytes& envProof, FnMakeVmmMemberProof maker,
                                         std::function<void(const TicketID&)> onExpire) override {
    EXPECT_EQ(std::string(seed.begin(), seed.end()), std::string(VmmChannelSeed));
    EXPECT_EQ(kind, network::CHKIND_VMENGINE_MANAGER);
    EXPECT_EQ(joinId, MSG_JOIN_VMM_CHANNEL);
    EXPECT_EQ(decoyId, 0);
    EXPECT_EQ(envProof.size(), VmmEnvProofSize);
    joins++;
    lastMaker = maker;
    expire = onExpire;
    // The ticket goes back together with the error, because a pending join fails with code 58 and
    // still names the ticket to use. No state is stored on this path.
    if (joinError) return {joinTicket, joinError};
    states[joinTicket] = stateAfterJoin;
    return {joinTicket, {}};
  }
  Error ReceiveJoinChannel(const network::ReplyKey&, const network::PeerRef&, ByteView, const Bytes&) override {
    return onReceiveJoin ? onReceiveJoin() : receiveError;
  }
  std::shared_ptr<const network::ExtChannelState> GetChannelState(const TicketID& t) override {
    // Each call builds a new snapshot from the current fields, so a state fetched earlier does not
    // follow later changes to members or removeCount.
    auto s = std::make_shared<network::ExtChannelState>();
    auto it = states.find(t);
    s->State = it == states.end() ? network::CHSTATE_NONE : it->second;
    s->DNA = ownDna;
    s->MemberRemoveCount = removeCount;
    auto list = members;
    s->EnumMembers = [list](const network::FnChannelMemberVisitor& v) -> Error {
      for (const auto& [dna, proof] : list) {
        vcMember m(proof);
        // A visitor ends the walk early by returning true.
        if (v(dna, m, false)) break;
      }
      return {};
    };
    return s;
  }
  Error LeaveChannel(const TicketID& t) override {
    // Leaving is just recorded. The ticket keeps its entry in states, so a test checks left and
    // IsChannelMember instead of the channel state.
    left.push_back(t);
    return {};
  }
  Error BroadcastToShardSetIM(const util::bitset::Bitset& dest, network::MsgType id, const network::IMarshal*) override {
    EXPECT_EQ(id, MSG_ASK_PROXY_UPDATER_JOIN_VMM_CHANNEL);
    asked.push_back(dest);
    return {};
  }
  Error BroadcastByTicketIM(const TicketID&, network::MsgType id, const network::IMarshal*) override {
    ticketSends.push_back(id);
    return {};
  }
  bool IsSelectedForTask(ByteView, int divider, bool ext) override {
    EXPECT_EQ(divider, 16);
    EXPECT_FALSE(ext);
    return selected;
  }
  network::LocalTime GetLocalTime() override { return now; }
  // The delay is dropped: running a stored callback stands for its time having come, whatever now
  // says.
  void AddSleepCallback(int64_t, std::function<void()> fn) override { sleepers.push_back(std::move(fn)); }

  // A member proof of another node, made by the same rules.
  Bytes MemberProof(const Address& owner, types::ShardNum shard, bool proxy, ChMemberID dna,
                    const types::VSecretKey& sk) {
    vmmChMemberProof p;
    // The signature is over the member id, so a proof made for 77 fails when checked as 78. The
    // key sk need not belong to owner, which is how a test builds a proof with a wrong signature.
    p.vsign = *types::SignByValidationKey(&sk, MemberIdSignText(dna));
    p.proofOwner = owner;
    p.shard = shard;
    p.proxy = proxy;
    types::Buffer b;
    EXPECT_FALSE(p.Write(b));
    return b.Take();
  }

  std::optional<Address> host = vcAddr(1);
  types::VKeyPair keys;
  types::ShardNum local = 3;
  RoundNum round = 50;
  RoundNum validated = 49;  // the current round is still open
  std::vector<RoundNum> keyRounds;
  bool deferKeys = false;
  std::vector<std::function<void()>> deferred;
  // What the join protocol does with a join request (its member checks).
  std::function<Error()> onReceiveJoin;
  types::ShardNum shards = 16;
  // Empty by default, so the host is not a runner and joins as a proxy member unless a test adds
  // it.
  std::set<Address> runners;
  std::map<Address, types::VPublicKey> pubKeys;
  int inProgress = 0;
  int joins = 0;
  TicketID joinTicket = vcTicket(0x7A);
  Error joinError;
  Error receiveError;
  int8_t stateAfterJoin = network::CHSTATE_CONNECTED;
  std::map<TicketID, int8_t> states;
  // The member entry with this id is the node itself.
  ChMemberID ownDna = 1;
  uint32_t removeCount = 0;
  std::vector<std::pair<ChMemberID, Bytes>> members;
  std::vector<TicketID> left;
  std::vector<util::bitset::Bitset> asked;
  std::vector<network::MsgType> ticketSends;
  bool selected = true;
  // In nanoseconds. A value above 0 lets the first OnTimer pass run at once, as nextProcessTime
  // starts at 0, and keeps planned times apart from the 0 that means no rebuild is planned.
  network::LocalTime now = 1'000'000'000'000;
  std::vector<std::function<void()>> sleepers;
  FnMakeVmmMemberProof lastMaker;
  std::function<void(const TicketID&)> expire;
};

// net is declared before ch and therefore destroyed after it; ch holds a plain pointer to net, so
// the order of these members matters. The null facade means no messages are registered, and tests
// call the handlers directly.
struct VmmChannelTest : ::testing::Test {
  void SetUp() override { ch.InitChannelProtocols(&net, nullptr); }
  vcFakeNet net;
  VmmChContext ch;
};

TEST_F(VmmChannelTest, JoinRulesForHostsObserversAndPendingRequests) {
  net.host = std::nullopt;
  EXPECT_EQ(ErrCode(ch.JoinVmmChannel(50)), ErrCodeVmmNoHost);
  net.host = vcAddr(1, types::AccountClass_Observer);
  // An observer gets success without a join, so callers need not treat it as a failure; the
  // counters below show that nothing was sent.
  EXPECT_FALSE(ch.JoinVmmChannel(50));
  EXPECT_EQ(net.joins, 0);
  EXPECT_FALSE(ch.IsChannelMember());

  net.host = vcAddr(1);
  net.joinError = util::cerrors::Newf(ErrCodeVmmPendingRequest, "pending request");
  EXPECT_FALSE(ch.JoinVmmChannel(50));  // the pending join's ticket counts as joined
  EXPECT_TRUE(ch.IsChannelMember());
  EXPECT_TRUE(ch.IsProxyMember());  // the host is not a runner
  EXPECT_EQ(ch.JoinShard(), 3);

  // A second context is needed because ch already holds the pending join's ticket. An error with
  // another code must leave no ticket behind, even though the fake returns one with it.
  VmmChContext other;
  other.InitChannelProtocols(&net, nullptr);
  net.joinError = Error::Text("refused");
  EXPECT_TRUE(other.JoinVmmChannel(50));
  EXPECT_FALSE(other.IsChannelMember());
}

// A channel in state ALONE counts as still connecting. After the join in round 50, rounds 50 and
// 51 leave it time to connect, and round 52 is the first that joins again.
TEST_F(VmmChannelTest, ChannelStillConnectingIsRejoinedOnlyFromTheSecondRoundAfterTheJoin) {
  net.stateAfterJoin = network::CHSTATE_ALONE;
  ASSERT_FALSE(ch.JoinVmmChannel(50));
  const int base = net.joins;
  struct {
    RoundNum round;
    bool rejoin;
  } cases[] = {{50, false}, {51, false}, {52, true}};
  for (const auto& c : cases) {
    net.round = c.round;
    // Two seconds exceed the one-second spacing of timer passes, so each OnTimer call does a full
    // pass and the round alone decides the outcome.
    net.now += 2'000'000'000;
    const int before = net.joins;
    ch.OnTimer(0, true);
    EXPECT_EQ(net.joins > before, c.rejoin) << "round " << c.round;
  }
  EXPECT_GT(net.joins, base);
  // A shard change in the join round rejoins at once.
  net.round = 60;
  ASSERT_FALSE(ch.JoinVmmChannel(60));
  // The join round is 60 and so is the current round, so the waiting rule would hold the join
  // back; the changed shard (3 to 4) is what causes it.
  net.local = 4;
  net.now += 2'000'000'000;
  const int before = net.joins;
  ch.OnTimer(0, true);
  EXPECT_EQ(net.joins, before + 1);
  EXPECT_EQ(ch.JoinShard(), 4);
}

TEST_F(VmmChannelTest, TimerPassRunsAtMostOncePerSecondAndJoinsWhenRunningEngines) {
  // This pass does run, but without an engine it has no reason to join. It also uses up the
  // current second, which is why the next call, although it has an engine, does nothing.
  ch.OnTimer(0, false);
  EXPECT_EQ(net.joins, 0);
  ch.OnTimer(0, true);  // within the same second
  EXPECT_EQ(net.joins, 0);
  net.now += 1'000'000'000;
  ch.OnTimer(0, true);
  EXPECT_EQ(net.joins, 1);
  EXPECT_TRUE(ch.IsChannelMember());
}

TEST_F(VmmChannelTest, RebuildAsksOnlyTheUncoveredShards) {
  types::VKeyPair other = *types::GenerateValidationKey(nullptr);
  ASSERT_FALSE(ch.JoinVmmChannel(50));
  // The rebuild reads shard and proxy flag from the listed proofs, so these owners need no entries
  // in runners or pubKeys.
  for (int s = 0; s < 15; ++s)
    net.members.push_back({static_cast<ChMemberID>(100 + s), net.MemberProof(vcAddr(9), s, false, 100 + s, other.sk)});
  // The own entry counts with the current local shard, whatever its proof says.
  net.members.push_back({net.ownDna, net.MemberProof(vcAddr(1), 15, true, net.ownDna, net.keys.sk)});
  // The runners cover 0 to 14 and the own entry counts for shard 3, not for the 15 in its proof.
  // Shard 15 thus stays the one uncovered shard.
  net.local = 3;
  ch.updateVmmChannelShardFlags();
  ASSERT_EQ(net.asked.size(), 1u);
  EXPECT_EQ(net.asked[0].Size(), 16);
  EXPECT_EQ(net.asked[0].CountBits(), 1);
  EXPECT_TRUE(net.asked[0].IsSetAt(15));

  // 70 shards, runners in 0 to 63 but 20: the shards above 63 share bits
  // with covered ones and are still asked.
  net.shards = 70;
  // The members for 0 to 14 are still listed, so together with these every shard from 0 to 63
  // except 20 has a runner. The ask then names seven shards: 20 and 64 to 69.
  for (int s = 15; s < 64; ++s)
    if (s != 20) net.members.push_back({static_cast<ChMemberID>(200 + s), net.MemberProof(vcAddr(9), s, false, 200 + s, other.sk)});
  ch.updateVmmChannelShardFlags();
  ASSERT_EQ(net.asked.size(), 2u);
  EXPECT_EQ(net.asked[1].Size(), 70);
  for (int s = 0; s < 64; ++s) EXPECT_EQ(net.asked[1].IsSetAt(s), s == 20) << s;
  for (int s = 64; s < 70; ++s) EXPECT_TRUE(net.asked[1].IsSetAt(s)) << s;

  // All covered: nothing is asked.
  net.shards = 16;
  // Back at 16 shards, 0 to 15 are all covered, since the loop above added the missing runner for
  // 15.
  ch.updateVmmChannelShardFlags();
  EXPECT_EQ(net.asked.size(), 2u);
}

TEST_F(VmmChannelTest, ShardSetsAreRebuiltWhenUncoveredOrAfterAMemberLeft) {
  types::VKeyPair other = *types::GenerateValidationKey(nullptr);
  net.shards = 2;
  net.local = 0;
  ASSERT_FALSE(ch.JoinVmmChannel(50));
  // The host covers shard 0 as a proxy and the other node covers shard 1 as a runner, so with two
  // shards each one is covered, though by different sets.
  net.members.push_back({net.ownDna, net.MemberProof(vcAddr(1), 0, true, net.ownDna, net.keys.sk)});
  net.members.push_back({9, net.MemberProof(vcAddr(9), 1, false, 9, other.sk)});
  // The first rebuild comes 6 s after the join.
  net.now += 5'000'000'000;
  ch.OnTimer(0, false);
  EXPECT_FALSE(ch.ProxyShards().IsSetAt(0));
  net.now += 1'000'000'000;
  ch.OnTimer(0, false);
  EXPECT_TRUE(ch.ProxyShards().IsSetAt(0));
  EXPECT_TRUE(ch.MemberShards().IsSetAt(1));
  EXPECT_TRUE(net.asked.empty());
  // A finished rebuild that finds full coverage clears the plan; 0 stands for no rebuild planned.
  EXPECT_EQ(ch.ShardRecalcTime(), 0);
  // Covered and no member left: no rebuild is planned.
  net.now += 1'000'000'000;
  ch.OnTimer(0, false);
  EXPECT_EQ(ch.ShardRecalcTime(), 0);
  // A member left: a rebuild 3 s later finds shard 1 uncovered and asks it.
  net.removeCount = 1;
  net.members.pop_back();
  net.now += 1'000'000'000;
  // The pass sees the remove count go from 0 to 1 and only plans the rebuild. The shard sets stay
  // as they were until the planned time.
  ch.OnTimer(0, false);
  EXPECT_EQ(ch.ShardRecalcTime(), net.now + 3'000'000'000);
  net.now += 3'000'000'000;
  ch.OnTimer(0, false);
  ASSERT_EQ(net.asked.size(), 1u);
  // The host's own proxy entry still covers shard 0, so only the departed runner's shard is asked.
  EXPECT_TRUE(net.asked[0].IsSetAt(1));
  EXPECT_FALSE(net.asked[0].IsSetAt(0));
}

// In round 50, an ask sent in round 47 is 3 rounds old and still counts, while one from 46 is too
// old. One from 51 lies ahead of this node's round and is ignored too.
TEST_F(VmmChannelTest, ProxyAskIsActedOnOnlyWhileFresh) {
  struct {
    RoundNum sent;
    bool acted;
  } cases[] = {{46, false}, {47, true}, {50, true}, {51, false}};
  for (const auto& c : cases) {
    // A new context for each case, because a node that has joined ignores further asks and an
    // earlier case would hide the result of a later one.
    VmmChContext fresh;
    fresh.InitChannelProtocols(&net, nullptr);
    msgAskProxyUpdaterJoinVmmChannel msg;
    msg.round = c.sent;
    msg.coveredList = util::bitset::CreateBitset(VmmShardSetSize);
    types::Buffer b;
    ASSERT_FALSE(msg.Write(b));
    const int before = net.joins;
    EXPECT_FALSE(fresh.onReceiveAskProxyUpdaterJoinVmmChannel(b.Take()));
    EXPECT_EQ(net.joins > before, c.acted) << "sent in round " << c.sent;
  }
  // A covered local shard, an unselected node and a member ignore the ask.
  msgAskProxyUpdaterJoinVmmChannel msg;
  msg.round = 50;
  msg.coveredList = util::bitset::CreateBitset(VmmShardSetSize);
  // Shard 3 is the fake's local shard, so the sender already has it covered and no proxy is needed
  // here.
  msg.coveredList.SetAt(3);
  types::Buffer b;
  ASSERT_FALSE(msg.Write(b));
  const int before = net.joins;
  VmmChContext fresh;
  fresh.InitChannelProtocols(&net, nullptr);
  EXPECT_FALSE(fresh.onReceiveAskProxyUpdaterJoinVmmChannel(b.Take()));
  EXPECT_EQ(net.joins, before);
  EXPECT_TRUE(fresh.onReceiveAskProxyUpdaterJoinVmmChannel(Bytes{1, 2}));  // does not decode
}

TEST_F(VmmChannelTest, MemberProofOfNinetyThreeBytesVerifiesAndOtherEngineTypesFail) {
  const Address owner = vcAddr(8);
  types::VKeyPair kp = *types::GenerateValidationKey(nullptr);
  net.pubKeys[owner] = kp.pk;
  net.runners.insert(owner);
  const Bytes proof = net.MemberProof(owner, 5, false, 77, kp.sk);
  ASSERT_EQ(proof.size(), 93u);
  vmmChEnvProof env;
  env.round = 50;
  const Bytes good = env.Marshal();
  Bytes other = good;
  // Changes a byte of the engine type and keeps the length, so the check fails on the content and
  // not on the size.
  other[4] = 'x';

  struct {
    const char* name;
    Bytes proof;
    Bytes env;
    ChMemberID dna;
    bool want;
  } cases[] = {
      {"good", proof, good, 77, true},
      {"other engine type", proof, other, 77, false},
      {"signature over another member id", proof, good, 78, false},
      {"truncated proof", Bytes(proof.begin(), proof.end() - 1), good, 77, false},
      {"short env proof", proof, Bytes(good.begin(), good.begin() + 4), 77, false},
  };
  for (const auto& c : cases) {
    int answers = 0;
    // Starts as the opposite of the expected answer, so a callback that never runs cannot pass for
    // a right result.
    bool got = !c.want;
    ch.verifyVmmChannelMemberProof(c.dna, c.proof, c.env, [&](bool ok) {
      answers++;
      got = ok;
    });
    EXPECT_EQ(answers, 1) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A proof that verifies also marks its shard at once, with no rebuild in between.
  EXPECT_TRUE(ch.MemberShards().IsSetAt(5));
  // A runner proof of a non-runner fails; the same owner as proxy passes.
  net.runners.clear();
  bool got = true;
  ch.verifyVmmChannelMemberProof(77, proof, good, [&](bool ok) { got = ok; });
  EXPECT_FALSE(got);
  // The runner check applies to proofs that claim to be a runner's. As a proxy, the same owner
  // passes on its signature, and its shard goes into the proxy set.
  ch.verifyVmmChannelMemberProof(77, net.MemberProof(owner, 9, true, 77, kp.sk), good, [&](bool ok) { got = ok; });
  EXPECT_TRUE(got);
  EXPECT_TRUE(ch.ProxyShards().IsSetAt(9));
}

// The peer network wants the member check answered at once, and the node
// vouches for keys only at rounds it has validated: the key is asked for at
// the proof's round, capped at the latest validated round.
TEST_F(VmmChannelTest, MemberKeyIsAskedAtTheProofRoundCappedAtTheValidatedRound) {
  const Address owner = vcAddr(8);
  const types::VKeyPair kp = *types::GenerateValidationKey(nullptr);
  const types::VKeyPair other = *types::GenerateValidationKey(nullptr);
  net.runners.insert(owner);
  net.pubKeys[owner] = kp.pk;
  const Bytes proof = net.MemberProof(owner, 5, false, 77, kp.sk);
  const Bytes forged = net.MemberProof(owner, 5, false, 77, other.sk);
  // Marked as proxy so that the runner check does not refuse it first; the proof then reaches the
  // key lookup and fails there for want of a key.
  const Bytes unknown = net.MemberProof(vcAddr(9), 5, true, 77, kp.sk);
  struct {
    const char* name;
    RoundNum envRound;
    const Bytes* proof;
    RoundNum wantKeyRound;
    bool want;
  } cases[] = {
      {"proof of the open round", 50, &proof, 49, true},
      {"proof ahead of this node", 53, &proof, 49, true},
      {"proof of a validated round", 30, &proof, 30, true},
      {"signature of another key", 50, &forged, 49, false},
      {"owner without a key", 50, &unknown, 49, false},
  };
  for (const auto& c : cases) {
    net.keyRounds.clear();
    vmmChEnvProof env;
    env.round = c.envRound;
    int answers = 0;
    bool got = !c.want;
    ch.verifyVmmChannelMemberProof(77, *c.proof, env.Marshal(), [&](bool ok) {
      answers++;
      got = ok;
    });
    EXPECT_EQ(answers, 1) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    // Exactly one ask, also for proofs that fail. The wanted round is the smaller of the proof's
    // round and 49: 53 becomes 49, while 30 stays 30.
    ASSERT_EQ(net.keyRounds.size(), 1u) << c.name;
    EXPECT_EQ(net.keyRounds[0], c.wantKeyRound) << c.name;
  }
}

// A runner of another shard whose key the directory gives later: the check
// refuses it for now and the join request is held; the directory's answer
// takes the request again (let in with the matching key, refused without
// one), and a request whose answer never comes ends with an error when its
// wait runs out.
TEST_F(VmmChannelTest, JoinOfAnotherShardsRunnerWaitsForTheDirectory) {
  const types::VKeyPair kp = *types::GenerateValidationKey(nullptr);
  struct {
    const char* name;
    bool hasKey;
    bool answers;
    std::vector<bool> want;  // verdicts of the member checks, pass by pass
  } cases[] = {
      {"the directory gives its key", true, true, {false, true}},
      {"the directory has no key of it", false, true, {false, false}},
      {"the directory never answers", true, false, {false}},
  };
  net.deferKeys = true;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    // Each case takes its own owner and shard, because ch lives through all of them and would
    // carry over directory answers and shard bits.
    const Address owner = vcAddr(static_cast<uint8_t>(20 + k));
    const types::ShardNum shard = static_cast<types::ShardNum>(4 + k);
    net.runners.insert(owner);
    if (c.hasKey) net.pubKeys[owner] = kp.pk;
    const Bytes proof = net.MemberProof(owner, shard, false, 77, kp.sk);
    std::vector<bool> verdicts;
    // Stands in for the join protocol, which checks the joiner's proof while it handles the
    // request. It runs again when the held request is taken again, so verdicts gains one entry per
    // pass.
    net.onReceiveJoin = [&]() -> Error {
      ch.verifyVmmChannelMemberProof(77, proof, ch.makeVmmChannelEnvProof(), [&](bool ok) { verdicts.push_back(ok); });
      return {};
    };
    net.deferred.clear();
    net.sleepers.clear();
    EXPECT_FALSE(ch.onReceiveJoinVmmChannel(network::ReplyKey{}, nullptr, ByteView{}));
    EXPECT_EQ(ch.HeldJoinCount(), 1u);
    ASSERT_EQ(net.deferred.size(), 1u);
    ASSERT_EQ(net.sleepers.size(), 1u);
    if (c.answers) {
      // Runs the directory's answer, which takes the held request again within this call. The
      // second verdict comes without another deferred answer being run, so the check must use the
      // answer just received.
      net.deferred[0]();
    } else {
      net.sleepers[0]();
      ASSERT_TRUE(ch.LastHeldJoinError());
      EXPECT_NE(ch.LastHeldJoinError().text().find("no answer from the directory"), std::string::npos);
      net.deferred[0]();  // too late: nothing is taken again
    }
    EXPECT_EQ(ch.HeldJoinCount(), 0u);
    EXPECT_EQ(verdicts, c.want);
    // The shard is marked only if the last pass let the runner in; a refusal while waiting leaves
    // no trace in the set.
    EXPECT_EQ(ch.MemberShards().IsSetAt(shard), c.want.back());
    net.sleepers[0]();  // a spent wait does nothing
    EXPECT_EQ(verdicts, c.want);
  }
}

TEST_F(VmmChannelTest, MadeMemberProofVerifiesAndFollowsShardChanges) {
  net.runners.insert(*net.host);
  net.pubKeys[*net.host] = net.keys.pk;
  auto [proof, err] = ch.makeVmmChannelMemberProof(vcTicket(1), 42, ch.makeVmmChannelEnvProof(), {});
  ASSERT_FALSE(err);
  bool got = false;
  ch.verifyVmmChannelMemberProof(42, proof, ch.makeVmmChannelEnvProof(), [&](bool ok) { got = ok; });
  EXPECT_TRUE(got);
  // While the shard is unchanged, the old proof comes back byte for byte.
  auto [same, err2] = ch.makeVmmChannelMemberProof(vcTicket(1), 42, ch.makeVmmChannelEnvProof(), proof);
  ASSERT_FALSE(err2);
  EXPECT_EQ(same, proof);
  net.local = 7;
  auto [moved, err3] = ch.makeVmmChannelMemberProof(vcTicket(1), 42, ch.makeVmmChannelEnvProof(), proof);
  ASSERT_FALSE(err3);
  vmmChMemberProof p;
  types::BytesReader r(moved);
  ASSERT_FALSE(p.Read(r));
  EXPECT_EQ(p.shard, 7);
  // Member id 0 gives an empty proof, whereas an env proof of the wrong size, as on the next line,
  // is an error.
  EXPECT_TRUE(ch.makeVmmChannelMemberProof(vcTicket(1), 0, {}, {}).first.empty());
  EXPECT_EQ(ch.makeVmmChannelMemberProof(vcTicket(1), 1, Bytes{1}, {}).second.text(), "no qualification");
}

// A proxy is needed only while no runner covers its shard. Expiry therefore joins again at first,
// and once a runner for shard 3 is listed, the same rejoin step leaves the channel instead.
TEST_F(VmmChannelTest, ProxyLeavesWhenARunnerCoversItsShardAndExpiryRejoins) {
  types::VKeyPair other = *types::GenerateValidationKey(nullptr);
  ASSERT_FALSE(ch.JoinVmmChannel(50));
  ASSERT_TRUE(ch.IsProxyMember());
  net.expire(net.joinTicket);  // expiry with no runner in the shard: rejoin
  EXPECT_EQ(net.joins, 2);
  EXPECT_TRUE(ch.IsChannelMember());
  net.members.push_back({300, net.MemberProof(vcAddr(9), 3, false, 300, other.sk)});
  // The rebuild must come first: rejoinVmmChannel decides from the shard sets, which do not know
  // the new runner until then.
  ch.updateVmmChannelShardFlags();
  ch.rejoinVmmChannel();
  EXPECT_FALSE(ch.IsChannelMember());
  ASSERT_EQ(net.left.size(), 1u);
  EXPECT_EQ(net.left[0], net.joinTicket);
}

// The waiting callback runs after the sixth re-check even though the channel is still not open, so
// a caller must not take its run as proof of an open channel.
TEST_F(VmmChannelTest, WaitForOpenRechecksSixTimesThenRuns) {
  net.stateAfterJoin = network::CHSTATE_ALONE;
  ASSERT_FALSE(ch.JoinVmmChannel(50));
  int ran = 0;
  ch.WaitForVmmChannelOpen([&] { ran++; });
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(net.sleepers.size(), 1u) << i;
    EXPECT_EQ(ran, 0);
    // Copied out and the list cleared before the call, because the callback adds the next re-check
    // to the same vector.
    auto fn = net.sleepers.back();
    net.sleepers.clear();
    fn();
  }
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(net.sleepers.empty());
  // For a disconnected channel the wait is given up at once: the callback is dropped and no
  // re-check is planned.
  net.states[net.joinTicket] = network::CHSTATE_DISCONNECTED;
  ch.WaitForVmmChannelOpen([&] { ran++; });
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(net.sleepers.empty());
}

// Codes 50 and 51 mean that this node was not chosen or cannot take part, which is an ordinary
// outcome of a join request. Other codes, such as 29 here, still reach the caller.
TEST_F(VmmChannelTest, JoinAnswerErrorsOfSelectionBecomeSuccess) {
  struct {
    int code;
    bool fails;
  } cases[] = {{ErrCodeVmmNotSelectedByTNS, false}, {ErrCodeVmmNotSupportedByObserver, false}, {29, true}};
  for (const auto& c : cases) {
    net.receiveError = util::cerrors::Newf(c.code, "code %d", c.code);
    EXPECT_EQ(static_cast<bool>(ch.onReceiveJoinVmmChannel({}, nullptr, {})), c.fails) << c.code;
  }
}

// The hex text has no leading zero, so 0x0A gives "a", followed by "x" for the proxy. An empty
// proof adds no mark and leaves "3c".
TEST(VmmChannelDebug, TextNamesTheTicketByteAndProxy) {
  vmmChMemberProof p;
  p.proxy = true;
  types::Buffer b;
  ASSERT_FALSE(p.Write(b));
  EXPECT_EQ(VmmChannelDebugText(vcTicket(0x0A), b.Take()), "ax");
  EXPECT_EQ(VmmChannelDebugText(vcTicket(0x3C), {}), "3c");
}

}  // namespace
}  // namespace qc::node::vmemgr
