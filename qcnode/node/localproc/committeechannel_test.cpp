/*
 * Checks how a node joins, leaves and sends over the committee channels of its own shard and its
 * sibling shard. Apart from the last test, which drives a bare CommitteeTicketList, the tests
 * build a ccSetup, where a recording fake network and a stub proof service stand behind one
 * RSCommitteeChannel. A test sets the fake's host, shards, channel states or error, calls the
 * channel, then reads back what the fake recorded. Tickets are worked out from the shard number,
 * so the expected ticket can be written down without a real join.
 */
#include "node/localproc/committeechannel.h"

#include <gtest/gtest.h>

#include <map>

#include "util/cerrors/cerrors.h"

namespace qc::node::localproc {
namespace {

// ccTicket(5) has the bytes 2, 5 and then zeros. The fixed first byte keeps even ccTicket(0) apart
// from the blank ticket that a failed join returns.
TicketID ccTicket(uint8_t b) {
  TicketID t{};
  t[0] = 2;
  t[1] = b;
  return t;
}

// The join protocol and channels of one node: a join gives the ticket of the
// seed's shard (byte 1 = the shard) and calls the proof maker like the node
// protocol does.
class ccFakeNet final : public ICommitteeChannelNet {
 public:
  std::optional<Address> host = Address{};
  ShardNum local = 5;
  // The first part says whether there is a sibling at all; the default is a shard that is not
  // split.
  std::pair<bool, ShardNum> sibling{false, 0};
  struct join {
    ShardNum shard;
    network::MsgType decoy;
    RoundNum envRound;
  };
  std::vector<join> joins;
  std::vector<TicketID> left;
  // A ticket without an entry reads as CHSTATE_NONE, so a test lists just the channels it cares
  // about.
  std::map<TicketID, int8_t> states;
  // One error serves the join and both receive calls. Left unset, they succeed.
  Error joinError;
  // Sends to the whole shard are recorded with a blank ticket, and the vector keeps the order of
  // the calls.
  std::vector<std::pair<std::string, TicketID>> sends;  // kind, ticket

  std::optional<Address> GetHost() override { return host; }
  ShardNum GetLocalShard() override { return local; }
  RoundNum GetRound() override { return 77; }
  std::pair<bool, ShardNum> GetLocalSiblingShard() override { return sibling; }
  Bytes LogNodeId() override { return {1, 2}; }
  std::pair<TicketID, Error> JoinChannel(const Bytes& seed, ShardNum destShard, network::MsgType joinId,
                                         network::MsgType decoyId, network::ChannelKind kind, const Bytes& envProof,
                                         FnMakeChannelMemberProof, std::function<void(const TicketID&)>) override {
    EXPECT_EQ(joinId, 154);
    EXPECT_EQ(kind, network::CHKIND_RS_COMMITTEE);
    EXPECT_EQ(std::string(seed.begin(), seed.end()), CommitteeChannelSeed(destShard));
    // Recorded before the error is looked at, so a refused join is in the list too. The round is
    // unpacked from the proof, which must therefore decode.
    joins.push_back({destShard, decoyId, *ReadRoundEnvProof(envProof)});
    if (joinError) return {TicketID{}, joinError};
    // The ticket depends on the shard alone: joining one shard twice gives the same ticket.
    return {ccTicket(static_cast<uint8_t>(destShard)), {}};
  }
  Error ReceiveJoinChannel(const network::ReplyKey&, const network::PeerRef&, ByteView, const Bytes&) override {
    return joinError;
  }
  Error ReceiveAskDecoyJoin(const network::PeerRef&, ByteView, std::function<Bytes()>) override { return joinError; }
  int8_t GetChannelState(const TicketID& t) override {
    auto it = states.find(t);
    return it == states.end() ? network::CHSTATE_NONE : it->second;
  }
  Error LeaveChannel(const TicketID& t) override {
    left.push_back(t);
    return {};
  }
  Error BroadcastByTicketIM(const TicketID& t, network::MsgType, const network::IMarshal*) override {
    sends.push_back({"channel", t});
    return {};
  }
  Error BroadcastIM(network::MsgType, const network::IMarshal*) override {
    sends.push_back({"shard", TicketID{}});
    return {};
  }
  Error SendQuery(network::MsgType, const network::IMarshal*, network::FnOnReturn, network::FnOnExpire) override {
    sends.push_back({"query", TicketID{}});
    return {};
  }
  Error SendQueryByTicket(const TicketID& t, network::MsgType, const network::IMarshal*, network::FnOnReturn,
                          network::FnOnExpire) override {
    sends.push_back({"query-channel", t});
    return {};
  }
};

// Proof services that are never reached by the join tests.
class ccNoProofs final : public ICommitteeProofMakeEnv {
 public:
  ShardNum GetLocalShard() override { return 5; }
  std::pair<bool, ShardNum> GetLocalSiblingShard() override { return {false, 0}; }
  RoundNum GetCommitteeBottomRound(RoundNum) override { return 1; }
  bool IsShardCommittee(const Address&, RoundNum, ShardNum) override { return false; }
  Error FindVpkList(RoundNum, const std::vector<Address>&, std::vector<VPublicKey>&) override {
    return Error::Text("no keys");
  }
  std::optional<VPublicKey> ReqAccountValidateKey(const Address&, RoundNum) override { return std::nullopt; }
  Bytes LogNodeId() override { return {}; }
  std::optional<Address> GetHost() override { return std::nullopt; }
  bool IsCommittee(const Address&, RoundNum) override { return false; }
  bool HasAccountAtRound(const Address&, RoundNum) override { return false; }
  const types::VSecretKey* GetHostValidateSecretKey() override { return nullptr; }
  Error GetNewCommitteeListFor(const Address&, RoundNum, std::vector<Address>&, RoundNum&) override {
    return Error::Text("no committee");
  }
  Error FindVpkListWithIndex(RoundNum, const std::vector<Address>&, const Address&, std::vector<VPublicKey>&,
                             int&) override {
    return Error::Text("no keys");
  }
};

// The channel keeps working with the two fakes it is given, so they are declared before it:
// members are built in this order and destroyed in the reverse one.
struct ccSetup {
  ccFakeNet net;
  ccNoProofs proofs;
  RSCommitteeChannel ch{net, proofs};
};

TEST(CommitteeChannel, NodesWithoutAHostOrObserversJoinNothing) {
  ccSetup t;
  t.net.host.reset();
  EXPECT_FALSE(t.ch.joinCommitteeChannel(10));
  Address observer{};
  // This host exists, unlike the one above, but its class byte marks it as an observer. Both cases
  // end without an error: having nothing to join is no failure.
  observer[types::addressClassOffset] = types::AccountClass_Observer;
  t.net.host = observer;
  EXPECT_FALSE(t.ch.joinCommitteeChannel(10));
  EXPECT_TRUE(t.net.joins.empty());
}

TEST(CommitteeChannel, SiblingShardsOfASplit) {
  {
    ccSetup t;  // shard 5, sibling 4: both channels, none left
    t.net.sibling = {true, 4};
    EXPECT_FALSE(t.ch.joinCommitteeChannel(10));
    ASSERT_EQ(t.net.joins.size(), 2u);
    EXPECT_EQ(t.net.joins[0].shard, 5);
    EXPECT_EQ(t.net.joins[0].decoy, 155);
    // The proof carries the round handed to the join, 10, and not the 77 that the fake reports as
    // the node's round.
    EXPECT_EQ(t.net.joins[0].envRound, 10u);
    EXPECT_EQ(t.net.joins[1].shard, 4);
    EXPECT_EQ(t.net.joins[1].decoy, 0) << "no decoys for a sibling's channel";
    EXPECT_TRUE(t.net.left.empty());
    EXPECT_EQ(t.ch.committeeChannelTicket.GetTickets().size(), 2u);
  }
  {
    ccSetup t;  // shard 4, sibling 5: only its own channel; shard 5's is left
    t.net.local = 4;
    t.net.sibling = {true, 5};
    // Stands for a channel joined in round 9, before this node found itself in shard 4.
    t.ch.committeeChannelTicket.RegisterTicket(ccTicket(5), 5, 9);
    EXPECT_FALSE(t.ch.joinCommitteeChannel(10));
    ASSERT_EQ(t.net.joins.size(), 1u);
    EXPECT_EQ(t.net.joins[0].shard, 4);
    // Comparing the whole vector also shows that the node's own channel was not left.
    EXPECT_EQ(t.net.left, std::vector<TicketID>{ccTicket(5)});
    EXPECT_EQ(t.ch.committeeChannelTicket.GetTickets().size(), 2u) << "left channels stay until they expire";
    t.ch.onExpireCommitteeChannelTicket(ccTicket(5));
    ASSERT_EQ(t.ch.committeeChannelTicket.GetTickets().size(), 1u);
    EXPECT_EQ(t.ch.committeeChannelTicket.GetTickets()[0].OptInfo.Shard, 4);
  }
}

TEST(CommitteeChannel, JoinErrors) {
  ccSetup t;
  // A pending request counts as success for the caller but leaves no ticket behind, while any
  // other error, like the one below, comes back unchanged.
  t.net.joinError = util::cerrors::Newf(ErrCodePendingRequest, "pending request");
  EXPECT_FALSE(t.ch.joinCommitteeChannel(10));
  EXPECT_TRUE(t.ch.committeeChannelTicket.GetTickets().empty()) << "a pending join registers nothing";
  t.net.joinError = Error::Text("boom");
  EXPECT_EQ(t.ch.joinCommitteeChannel(10).text(), "boom");
  // Incoming join requests: not-selected and observer answers are swallowed.
  for (int code : {ErrCodeNotSelectedByTNS, ErrCodeNotSupportedByObserver}) {
    t.net.joinError = util::cerrors::Newf(code, "x");
    EXPECT_FALSE(t.ch.onReceiveJoinCommitteeChannel({}, nullptr, {}));
  }
  t.net.joinError = util::cerrors::Newf(ErrCodeNotSelectedByTNS, "x");
  // The decoy path does not swallow this code, although the join path above does.
  EXPECT_TRUE(t.ch.onReceiveAskDecoyJoinCommitteeChannel(nullptr, std::make_shared<network::Message>()));
}

TEST(CommitteeChannel, SendsGoOverUsableChannelsElseToTheShard) {
  ccSetup t;
  t.ch.committeeChannelTicket.RegisterTicket(ccTicket(5), 5, 10);
  t.ch.committeeChannelTicket.RegisterTicket(ccTicket(4), 4, 10);
  network::MarshalWrapper body(Bytes{1});
  // A missing channel and the states 1 and 3 are all unusable. In each pass the broadcast falls
  // back to the shard and the query to the plain query, in that order.
  for (int8_t s : {network::CHSTATE_NONE, int8_t{1}, int8_t{3}}) {
    t.net.states[ccTicket(5)] = s;
    t.net.states[ccTicket(4)] = s;
    t.net.sends.clear();
    EXPECT_FALSE(t.ch.broadcastToCommittee(150, &body));
    EXPECT_FALSE(t.ch.queryToCommittee(153, &body, nullptr, nullptr));
    ASSERT_EQ(t.net.sends.size(), 2u);
    EXPECT_EQ(t.net.sends[0].first, "shard");
    EXPECT_EQ(t.net.sends[1].first, "query");
  }
  // Ticket 4 still has state 3 from the last pass, so the exact matches below show that the
  // unusable channel is passed over.
  t.net.states[ccTicket(5)] = network::CHSTATE_CONNECTED;
  t.net.sends.clear();
  EXPECT_FALSE(t.ch.broadcastToCommittee(150, &body));
  EXPECT_FALSE(t.ch.queryToCommittee(153, &body, nullptr, nullptr));
  ASSERT_EQ(t.net.sends.size(), 2u);
  EXPECT_EQ(t.net.sends[0], std::make_pair(std::string("channel"), ccTicket(5)));
  EXPECT_EQ(t.net.sends[1], std::make_pair(std::string("query-channel"), ccTicket(5)));
}

// Registering ticket 9 again replaces its entry (shard 1 to 2, round 5 to 6) instead of adding a
// third. Ticket 3 comes first although it was registered later, so the order is that of the
// tickets.
TEST(CommitteeChannel, TicketListKeepsOneEntryPerTicketInOrder) {
  CommitteeTicketList l;
  l.RegisterTicket(ccTicket(9), 1, 5);
  l.RegisterTicket(ccTicket(3), 1, 5);
  l.RegisterTicket(ccTicket(9), 2, 6);
  ASSERT_EQ(l.GetTickets().size(), 2u);
  EXPECT_EQ(l.GetTickets()[0].Ticket, ccTicket(3));
  EXPECT_EQ(l.GetTickets()[1].OptInfo.Shard, 2);
  EXPECT_EQ(l.GetTickets()[1].OptInfo.Round, 6u);
  l.UnregisterTicket(ccTicket(3));
  EXPECT_EQ(l.GetTickets().size(), 1u);
}

}  // namespace
}  // namespace qc::node::localproc
