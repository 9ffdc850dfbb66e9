// Joining member channels: the join survey, the members' replies and the
// joiner's answers, decoy requests to random peers and the decoy channels
// this node holds for others.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "network/protocol/joinchannel.h"
#include "network/protocol/protocoldef/querydest.h"

namespace qc::network::protocol {

using network::ChannelData;
using network::ChannelKind;
using network::ChMemberID;
using network::FnVerifyChannelMember;
using network::LocalTime;
using network::NodeID;
using network::PeerRef;
using network::PrecheckInfo;
using network::ReplyKey;
using protocoldef::ISendQRA;
using types::ByteReader;
using types::Writer;

inline constexpr int64_t JOINCHANNEL_WAIT_LIMIT = 30'000'000'000;
inline constexpr int64_t JOIN_CHANNEL_EXPIRE_DURATION = 20'000'000'000;
// Bounds on what peers can make this node do as a decoy.
inline constexpr size_t MAX_DECOY_CHANNELS = 32;
inline constexpr int MAX_DECOY_ASKS_PER_PEER_ROUND = 2;

using FnMakeChannelMemberProof =
    std::function<std::pair<Bytes, Error>(const TicketID& ticket, ChMemberID dna, const Bytes& envProof,
                                          const Bytes& oldMemberProof)>;
using FnGetChannelEnvProof = std::function<std::optional<Bytes>()>;
using FnOnChannelTicketExpire = std::function<void(const TicketID& ticket, network::WaitEvent wev)>;
using ChannelRejoinType = bool;

struct msgJoinChannel final : IMarshal {
  Bytes userData;
  ShardNum shard = 0;
  uint16_t tag = 0;
  TicketID ticketId{};
  ChMemberID dna = 0;
  ChannelData joinReq;
  NodeID owner{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgAcceptChannel final : IMarshal {
  uint16_t tag = 0;  // not written
  ChannelData channelData;
  NodeID owner{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgAskDecoyJoin final : IMarshal {
  MsgType msgId = 0;
  TicketID ticketId{};
  Bytes userData;
  Bytes channelSeed;
  ChannelKind channelKind = 0;
  Bytes decoyMemberProof;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// (userData, shard, tag, error); (none, -1, -1, error) on failure.
std::tuple<std::optional<Bytes>, ShardNum, int, Error> ExtractUserData(ByteView message);

bool PrecheckMsgJoinChannel(const network::Message& m, int offset, const PrecheckInfo& info,
                            const std::function<bool(const Bytes&)>& precheckUserData);
bool DefPrecheckMsgJoinChannel(const network::Message& m, int offset, const PrecheckInfo& info);

// The text key of a (kind, seed) pair.
std::string MakeJoinChannelKey(const std::optional<Bytes>& seed, ChannelKind kind);

class JoinChannelContext : public std::enable_shared_from_this<JoinChannelContext> {
 public:
  struct tidTimePair {
    TicketID tid{};
    LocalTime addTime = 0;
  };
  struct decoyJoinParam {
    msgAskDecoyJoin askMsg;
    NodeID masterPeer{};
    FnGetChannelEnvProof fnGetEnvProof;
    FnVerifyChannelMember fnInstanceMemberVerify;
  };

  void Init();

  // dest is held by the survey's handlers; none sends to the whole network.
  std::pair<TicketID, Error> JoinChannel(const std::optional<Bytes>& seed, NetFacade* net,
                                         std::shared_ptr<ISendQRA> dest, MsgType id,
                                         MsgType idAd, ChannelKind chKind, ChannelRejoinType forceRejoin,
                                         const Bytes& userData, const Bytes& myEnvProof,
                                         FnMakeChannelMemberProof makeProof, FnOnChannelTicketExpire onChannelExpire,
                                         FnVerifyChannelMember instanceMemberVerifyFn);

  std::pair<int8_t, Error> ReceiveJoinChannel(const ReplyKey& key, NetFacade* net, const PeerRef& peer,
                                              const std::shared_ptr<ISendQRA>& dest, ByteView message,
                                              const std::optional<Bytes>& envProof);

  std::pair<TicketID, Error> ReceiveAskDecoyJoin(NetFacade* net, const PeerRef& peer, ByteView message,
                                                 FnGetChannelEnvProof getEnvProof,
                                                 FnVerifyChannelMember instanceMemberVerifyFn);

  void ProcessDecoyChannels(NetFacade* net, RoundNum round);

  // Read access for the node core and tests.
  bool IsJoinPending(const std::string& key) const { return joinRequestedList && joinRequestedList->count(key); }
  std::optional<int> DecoysRequested(const TicketID& t) const;
  bool HoldsDecoy(const TicketID& t) const { return decoyChannels && decoyChannels->count(t); }
  size_t DecoyChannelCount() const { return decoyChannels ? decoyChannels->size() : 0; }

 private:
  struct joinArgs;
  std::pair<TicketID, Error> joinChannel(const std::shared_ptr<joinArgs>& a);
  void askForDecoyIfNeeded(const joinArgs& a, const TicketID& ticket);
  std::vector<Bytes> askDecoyJoinToPeers(const joinArgs& a, int askCount, const TicketID& ticket);
  std::pair<TicketID, Error> joinDecoyChannel(NetFacade* net, const std::shared_ptr<ISendQRA>& dest,
                                              const msgAskDecoyJoin& msg, const FnGetChannelEnvProof& getEnvProof,
                                              const FnVerifyChannelMember& verify);
  void forgetTicket(const TicketID& t);

  std::unique_ptr<std::unordered_map<std::string, tidTimePair>> joinRequestedList;
  std::unique_ptr<std::map<TicketID, int>> decoyRequestedList;
  std::unique_ptr<std::map<TicketID, decoyJoinParam>> decoyChannels;
  // Decoy asks taken this round, per asking node.
  std::map<NodeID, int> asksThisRound;
  RoundNum askRound = -1;
};

}  // namespace qc::network::protocol
