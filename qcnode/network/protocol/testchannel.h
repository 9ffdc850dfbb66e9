// The test probe channel: a channel of the test kind inside the local shard
// that a node holding a test context rejoins every round, with member
// proofs only the nodes whose index qualifies for the round can make, and
// over which it sends a short probe text once connected. Nothing in the
// node installs a context, so the channel stays dormant outside tests.
#pragma once

#include <memory>

#include "network/protocol/joinchannelctx.h"

namespace qc::network::protocol {

inline constexpr int testProofMod = 20;
inline constexpr int testProofDur = 3;

// What the probe channel needs of the node.
class INodeTest {
 public:
  virtual ~INodeTest() = default;
  virtual ShardNum GetLocalShard() = 0;
  virtual NetFacade* GetNetFacade() = 0;
  virtual RoundNum GetRound() = 0;
};

struct msgTestChannel final : IMarshal {
  Bytes message;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

Bytes encodeTestChannelEnvProof(RoundNum round, ShardNum shard);
std::tuple<RoundNum, ShardNum, Error> decodeTestChannelEnvProof(ByteView b);
// Whether a node of index k (low 8 bits) may be a member in round r.
bool TestChannelQualifies(int index, RoundNum round);

class TestChannelContext : public std::enable_shared_from_this<TestChannelContext> {
 public:
  TestChannelContext(std::shared_ptr<const int> index, std::shared_ptr<INodeTest> node,
                     std::shared_ptr<JoinChannelContext> jct, MsgType msgJoin, MsgType msgAskDecoy, MsgType msgSend)
      : index_(std::move(index)), node_(std::move(node)), jct_(std::move(jct)), msgJoin_(msgJoin),
        msgAskDecoy_(msgAskDecoy), msgSend_(msgSend) {}

  Error JoinTestChannel(RoundNum round);
  Error SendTestChannel(RoundNum round);

  Bytes makeTestChannelEnvProof(RoundNum round);
  std::pair<Bytes, Error> makeTestChannelMemberProof(const TicketID& ticket, ChMemberID dna, const Bytes& envProof,
                                                     const Bytes& oldMemberProof);
  void verifyTestChannelMemberProof(ChMemberID dna, const Bytes& proof, const Bytes& envProof,
                                    const std::function<void(bool)>& ret);

  const TicketID& Ticket() const { return ticket_; }
  int Index() const { return index_ ? *index_ : 0; }

 private:
  std::shared_ptr<const int> index_;
  std::shared_ptr<INodeTest> node_;
  std::shared_ptr<JoinChannelContext> jct_;
  TicketID ticket_{};
  MsgType msgJoin_, msgAskDecoy_, msgSend_;
};

// The local shard's optional probe context: its hooks do nothing while no
// test has installed a context.
class TestChannelHook {
 public:
  void Install(std::shared_ptr<TestChannelContext> c) { ctx_ = std::move(c); }
  bool Active() const { return ctx_ != nullptr; }
  // The round-change hook; join failures are ignored.
  void OnRoundChange(RoundNum round) {
    if (ctx_) (void)ctx_->JoinTestChannel(round);
  }
  // Before the shard consensus of a round starts.
  Error OnStartRSConsensus(RoundNum round) { return ctx_ ? ctx_->SendTestChannel(round) : Error(); }

 private:
  std::shared_ptr<TestChannelContext> ctx_;
};

}  // namespace qc::network::protocol
