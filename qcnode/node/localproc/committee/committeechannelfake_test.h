// Test doubles of the committee channel's services: the join protocol and
// channels of one node (ccFakeNet) and proof services that are never
// reached (ccNoProofs).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "node/localproc/committee/committeechannel.h"

namespace qc::node::localproc::committee::cctest {

// Byte 0 is fixed at 2 and byte 1 carries b, with the rest zero, so shard 5 gives a ticket that
// starts 2, 5, 0.
inline TicketID ccTicket(uint8_t b) {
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
  // Starts as an all-zero address that counts as a present host; a test resets it to act as a node
  // without one.
  std::optional<Address> host = Address{};
  ShardNum local = 5;
  std::pair<bool, ShardNum> sibling{false, 0};
  // What one JoinChannel call asked for; envRound is the round decoded from the environment proof,
  // so tests need not compare raw bytes.
  struct join {
    ShardNum shard;
    network::MsgType decoy;
    RoundNum envRound;
  };
  std::vector<join> joins;
  std::vector<TicketID> left;
  // Filled by the test alone; no method here changes it.
  std::map<TicketID, int8_t> states;
  // Empty means success. Once set, JoinChannel and both receive methods return it.
  Error joinError;
  // Kept in call order; sends that name no ticket are stored with a zero TicketID.
  std::vector<std::pair<std::string, TicketID>> sends;  // kind, ticket

  std::optional<Address> GetHost() override { return host; }
  ShardNum GetLocalShard() override { return local; }
  RoundNum GetRound() override { return 77; }
  std::pair<bool, ShardNum> GetLocalSiblingShard() override { return sibling; }
  Bytes LogNodeId() override { return {1, 2}; }
  // Checks the fixed arguments, records the call and derives the ticket from destShard. The member
  // proof maker and the ticket callback are not called here.
  std::pair<TicketID, Error> JoinChannel(const Bytes& seed, ShardNum destShard, network::MsgType joinId,
                                         network::MsgType decoyId, network::ChannelKind kind, const Bytes& envProof,
                                         FnMakeChannelMemberProof, std::function<void(const TicketID&)>) override {
    EXPECT_EQ(joinId, 154);
    EXPECT_EQ(kind, network::CHKIND_RS_COMMITTEE);
    // The seed must name the same shard as destShard, so a caller that mixes the local and the
    // sibling shard fails here.
    EXPECT_EQ(std::string(seed.begin(), seed.end()), CommitteeChannelSeed(destShard));
    // Recorded before joinError is looked at, so refused joins are counted too. The dereference
    // needs an environment proof that decodes.
    joins.push_back({destShard, decoyId, *ReadRoundEnvProof(envProof)});
    if (joinError) return {TicketID{}, joinError};
    return {ccTicket(static_cast<uint8_t>(destShard)), {}};
  }
  Error ReceiveJoinChannel(const network::ReplyKey&, const network::PeerRef&, ByteView, const Bytes&) override {
    return joinError;
  }
  Error ReceiveAskDecoyJoin(const network::PeerRef&, ByteView, std::function<Bytes()>) override { return joinError; }
  // Uses find and not operator[], so asking about an unknown ticket adds no entry to states.
  int8_t GetChannelState(const TicketID& t) override {
    auto it = states.find(t);
    return it == states.end() ? network::CHSTATE_NONE : it->second;
  }
  // Only notes the ticket. The entry in states stays, so GetChannelState gives the same answer
  // after a leave until the test changes it.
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
  // Neither the return nor the expire callback is run, so a query sent through this fake gets no
  // answer.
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
  // The same shard as the default of ccFakeNet::local, so the two fakes describe one node until a
  // test changes that field.
  ShardNum GetLocalShard() override { return 5; }
  std::pair<bool, ShardNum> GetLocalSiblingShard() override { return {false, 0}; }
  RoundNum GetCommitteeBottomRound(RoundNum) override { return 1; }
  bool IsShardCommittee(const Address&, RoundNum, ShardNum) override { return false; }
  Error FindVpkList(RoundNum, const std::vector<Address>&, std::vector<VPublicKey>&) override {
    return Error::Text("no keys");
  }
  std::optional<VPublicKey> ReqAccountValidateKey(const Address&, RoundNum) override { return std::nullopt; }
  Bytes LogNodeId() override { return {}; }
  // Without a host, MakeCommitteeChannelMemberProof stops with code 44 before it asks for
  // membership, keys or lists.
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

}  // namespace qc::node::localproc::committee::cctest
