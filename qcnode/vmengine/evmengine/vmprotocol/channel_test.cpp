#include "vmengine/evmengine/vmprotocol/channel.h"

#include <gtest/gtest.h>

#include "types/core/switches.h"
#include "vmengine/evmengine/vmprotocol/vmnetfacade.h"
#include "vmengine/evmengine/vmprotocol/vmprotocol_test.h"

namespace qc::vmengine::evmengine::vmprotocol {
namespace {

// One runner's channel context without a network: enough for the proofs.
struct ProofNode {
  Address vmeId;
  ScriptedNodeChannel node;
  VmNetFacade f;
  explicit ProofNode(const Address& id, const Address& host) : vmeId(id), f(&vmeId, nullptr) {
    node.host = host;
    node.keys = TestVKeyPair();
    node.runners[host] = 0;
    f.Init(&node, VMSG_JOIN_CHANNEL, &vmeId, "VMSG_JOIN_CHANNEL");
  }
  // This node takes `o`'s host for a runner since round 0 and knows its key.
  void Knows(const ProofNode& o) {
    node.runners[*o.node.host] = 0;
    node.known[*o.node.host] = o.node.keys.pk;
  }
  // The check of a proof listed under member id `dna`.
  bool check(const Bytes& proof, const Bytes& env, ChMemberID dna) {
    std::optional<bool> got;
    f.Channel().verifyVmeChannelMemberProof(dna, proof, env, [&](bool ok) { got = ok; });
    EXPECT_TRUE(got.has_value());
    return got.value_or(false);
  }
};

struct MsgTagSwitch {
  bool old = types::TF_USE_MSG_TAG;
  explicit MsgTagSwitch(bool on) { types::TF_USE_MSG_TAG = on; }
  ~MsgTagSwitch() { types::TF_USE_MSG_TAG = old; }
};

TEST(VmeChannel, EnvironmentProof) {
  const Address e = TestVmeAddress(5);
  const Bytes env = encodeVmeChannelEnvProof(5, e);
  ASSERT_EQ(env.size(), 28u);
  EXPECT_EQ(Bytes(env.begin(), env.begin() + 4), (Bytes{0, 0, 0, 5}));
  EXPECT_EQ(Bytes(env.begin() + 4, env.end()), Bytes(e.begin(), e.end()));
  auto [r, id, err] = decodeVmeChannelEnvProof(env);
  EXPECT_FALSE(err);
  EXPECT_EQ(r, 5u);
  EXPECT_EQ(id, e);
  char hex[5];
  snprintf(hex, sizeof hex, "%02x%02x", e[0], e[1]);
  EXPECT_EQ(vmeChannelToString(TicketID{}, 0, env, {}), hex);
  EXPECT_EQ(vmeChannelToString(TicketID{}, 0, Bytes(env.begin(), env.begin() + 10), {}), "");
}

// The network's debug listings print a kind-8 channel through the text form
// that the channel's set-up registers; unregistered, they would fall back to
// the ticket's bytes.
TEST(VmeChannel, SetUpRegistersTextFormOfKind8) {
  network::DebugChannelToStringMap().erase(VmeChannelKind);
  const Address e = TestVmeAddress(5);
  network::DebugChannelState st;
  st.Kind = VmeChannelKind;
  st.Ticket[0] = 2;
  st.Ticket[1] = 0xab;
  st.Ticket[2] = 0xcd;
  st.EnvProof = encodeVmeChannelEnvProof(7, e);
  ASSERT_EQ(network::CallChannelToStringFn(st), "abcd");  // the fallback before set-up
  ProofNode a(e, TestVmeAddress(10));
  char hex[5];
  snprintf(hex, sizeof hex, "%02x%02x", e[0], e[1]);
  EXPECT_EQ(network::CallChannelToStringFn(st), hex);
  st.EnvProof.resize(10);  // an environment proof that does not decode
  EXPECT_EQ(network::CallChannelToStringFn(st), "");
}

TEST(VmeChannel, MemberProofSizeFollowsTagSwitch) {
  const Address e = TestVmeAddress(1);
  for (bool tagOn : {false, true}) {
    MsgTagSwitch sw(tagOn);
    ProofNode a(e, TestVmeAddress(10));
    ProofNode b(e, TestVmeAddress(11));
    b.Knows(a);
    const Bytes env = encodeVmeChannelEnvProof(10, e);
    auto [proof, err] = a.f.Channel().makeVmeChannelMemberProof(TicketID{}, 7, env, {});
    ASSERT_FALSE(err);
    EXPECT_EQ(VmeMemberProofBodySize(), tagOn ? 59u : 57u);
    EXPECT_EQ(proof.size(), VmeMemberProofBodySize() + 64);
    EXPECT_EQ(Bytes(proof.begin(), proof.begin() + 24), Bytes(a.node.host->begin(), a.node.host->end()));
    EXPECT_TRUE(b.check(proof, env, 7));
  }
}

TEST(VmeChannel, MakerRefusals) {
  const Address e = TestVmeAddress(1);
  ProofNode a(e, TestVmeAddress(10));
  auto [p0, e0] = a.f.Channel().makeVmeChannelMemberProof(TicketID{}, 0, encodeVmeChannelEnvProof(3, e), {});
  EXPECT_TRUE(p0.empty());
  EXPECT_FALSE(e0);
  auto [p1, e1] = a.f.Channel().makeVmeChannelMemberProof(TicketID{}, 1, encodeVmeChannelEnvProof(3, TestVmeAddress(2)), {});
  EXPECT_TRUE(p1.empty());
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.text(), "vme id does not match");
}

TEST(VmeChannel, CheckerWindowAroundProofRound) {
  const Address e = TestVmeAddress(1);
  ProofNode a(e, TestVmeAddress(10));
  ProofNode b(e, TestVmeAddress(11));
  b.node.known[*a.node.host] = a.node.keys.pk;
  struct Case {
    RoundNum enter;  // a becomes a runner in this round (at b)
    RoundNum proofRound;
    bool ok;
  };
  for (const Case& c : {Case{12, 10, false}, Case{12, 11, true}, Case{12, 12, true}, Case{12, 13, true},
                        Case{3, 1, false}, Case{2, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << c.enter << " " << c.proofRound);
    b.node.runners[*a.node.host] = c.enter;
    const Bytes env = encodeVmeChannelEnvProof(c.proofRound, e);
    auto [proof, err] = a.f.Channel().makeVmeChannelMemberProof(TicketID{}, 3, env, {});
    ASSERT_FALSE(err);
    EXPECT_EQ(b.check(proof, env, 3), c.ok);
  }
}

TEST(VmeChannel, ImpostorAndForgedProofsFail) {
  const Address e = TestVmeAddress(1);
  ProofNode a(e, TestVmeAddress(10));
  ProofNode b(e, TestVmeAddress(11));
  b.Knows(a);
  const Bytes env = encodeVmeChannelEnvProof(10, e);
  auto [good, err] = a.f.Channel().makeVmeChannelMemberProof(TicketID{}, 3, env, {});
  ASSERT_FALSE(err);
  ASSERT_TRUE(b.check(good, env, 3));

  // an impostor claims a's account with its own key
  ProofNode imp(e, *a.node.host);
  auto [fake, ferr] = imp.f.Channel().makeVmeChannelMemberProof(TicketID{}, 3, env, {});
  ASSERT_FALSE(ferr);
  EXPECT_FALSE(b.check(fake, env, 3));
  // ... or copies a's key into its proof without holding it
  Bytes copied = fake;
  std::copy(a.node.keys.pk.begin(), a.node.keys.pk.end(), copied.begin() + 24);
  EXPECT_FALSE(b.check(copied, env, 3));
  // a's proof taken by another node for its own member id
  EXPECT_FALSE(b.check(good, env, 4));
  // a flipped signature byte, a cut proof, another engine's environment
  Bytes flipped = good;
  flipped.back() ^= 1;
  EXPECT_FALSE(b.check(flipped, env, 3));
  EXPECT_FALSE(b.check(Bytes(good.begin(), good.begin() + 57), env, 3));
  EXPECT_FALSE(b.check(good, encodeVmeChannelEnvProof(10, TestVmeAddress(3)), 3));
  // a proof signed for another engine's channel
  ProofNode other(TestVmeAddress(3), *a.node.host);
  other.node.keys = a.node.keys;
  auto [foreign, oerr] =
      other.f.Channel().makeVmeChannelMemberProof(TicketID{}, 3, encodeVmeChannelEnvProof(10, TestVmeAddress(3)), {});
  ASSERT_FALSE(oerr);
  EXPECT_FALSE(b.check(foreign, env, 3));
  // an owner whose key the node does not know
  b.node.known.clear();
  EXPECT_FALSE(b.check(good, env, 3));
}

// Every member's channel takes a new environment proof (its VM round) at
// each join it makes or accepts, a renewal every 16 to 20 rounds among
// them, and checks every member again under it. A proof made at the
// member's own join must still pass then (before, the signature covered the
// environment proof, every other member failed the check after a renewal,
// and the channel dropped them all: the runners' packets then reached only
// part of the committee), and the maker hands the proof on unchanged.
TEST(VmeChannel, AProofOfAnEarlierRoundPassesAfterTheEnvironmentMovesOn) {
  const Address e = TestVmeAddress(1);
  ProofNode a(e, TestVmeAddress(10));
  ProofNode b(e, TestVmeAddress(11));
  b.Knows(a);
  auto [proof, err] = a.f.Channel().makeVmeChannelMemberProof(TicketID{}, 3, encodeVmeChannelEnvProof(24, e), {});
  ASSERT_FALSE(err);
  for (RoundNum r : {RoundNum{24}, RoundNum{25}, RoundNum{42}, RoundNum{61}}) {
    SCOPED_TRACE(r);
    const Bytes env = encodeVmeChannelEnvProof(r, e);
    EXPECT_TRUE(b.check(proof, env, 3));
    auto [again, aerr] = a.f.Channel().makeVmeChannelMemberProof(TicketID{}, 3, env, proof);
    ASSERT_FALSE(aerr);
    EXPECT_EQ(again, proof);
  }
}

TEST(VmeChannel, ObserverAndHostlessNodesDoNotJoin) {
  const Address e = TestVmeAddress(1);
  Address obs = TestVmeAddress(9);
  obs[23] = types::AccountClass_Observer;
  ProofNode o(e, obs);
  EXPECT_FALSE(o.f.Channel().JoinVmeChannel(4));
  EXPECT_TRUE(o.f.Channel().GetChannelTicket()->IsEmpty());
  ProofNode h(e, TestVmeAddress(8));
  h.node.host.reset();
  EXPECT_FALSE(h.f.Channel().JoinVmeChannel(4));
  EXPECT_TRUE(h.f.Channel().GetChannelTicket()->IsEmpty());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmprotocol
