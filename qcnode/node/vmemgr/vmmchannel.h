// The channel of contract-runner nodes (the VMM channel): a ticket channel of
// kind 6 that joins the contract runners and, as proxy members, enough other
// nodes to reach every shard. Members learn which shards the channel covers
// from the member proofs and ask an uncovered shard for a proxy (message
// 501); message 500 is the channel's join survey.
//
// The join protocol, the facade's channels and the node are reached through
// IVmmChannelNet. Everything runs on the node's processing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "network/channelstate.h"
#include "network/msgids.h"
#include "network/netfacade.h"
#include "network/protocol/heldjoins.h"
#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmmchrecords.h"
#include "util/bitset/bitset.h"

namespace qc::node::vmemgr {

using network::ChMemberID;
using network::TicketID;
using types::Bytes;
using types::ByteView;

QC_MSGS_VMM_CHANNEL(QC_MSG_USING)  // the ids: network/msgids.h
inline constexpr int ErrCodeVmmNotSelectedByTNS = 50;
inline constexpr int ErrCodeVmmNotSupportedByObserver = 51;
inline constexpr int ErrCodeVmmPendingRequest = 58;
inline constexpr int ErrCodeVmmNoHost = 44;
// Waiting for the channel to open: re-checks and their spacing.
inline constexpr int64_t VmmChannelMaxConnectChecks = 6;
inline constexpr int64_t VmmChannelConnectCheckNs = 5'000'000'000;
// An ask for a proxy is acted on up to this many rounds after it was sent.
inline constexpr RoundNum VmmAskProxyMaxAgeRounds = 3;

using FnMakeVmmMemberProof = std::function<std::pair<Bytes, Error>(const TicketID& ticket, ChMemberID dna,
                                                                   const Bytes& envProof, const Bytes& oldProof)>;

// What the channel needs of the node, its join protocol and its facade.
class IVmmChannelNet {
 public:
  virtual ~IVmmChannelNet() = default;
  // ---- the node
  virtual std::optional<Address> GetHost() = 0;
  virtual std::optional<types::VSecretKey> GetHostValidateSecretKey() = 0;
  virtual types::ShardNum GetLocalShard() = 0;
  virtual RoundNum GetRound() = 0;
  // The latest native round the node has validated (keys are proven there).
  virtual RoundNum GetLatestValidatedRound() = 0;
  // The world's number of shards.
  virtual types::ShardNum GetShardCount() = 0;
  virtual bool IsContractRunnerNode(const Address& addr, RoundNum round) = 0;
  // Calls fn once: with the key, or with none when there is none or the
  // lookup expires.
  virtual Error RequestAccountValidateKey(const Address& addr, RoundNum round,
                                          std::function<void(const types::VPublicKey*)> fn) = 0;
  virtual void RequestInProgressVmeResults() = 0;

  // ---- the join protocol (seed, kind 6, join id 500, decoy id 0, no forced
  // rejoin, no user data)
  virtual std::pair<TicketID, Error> JoinChannel(const Bytes& seed, network::ChannelKind kind, network::MsgType joinId,
                                                 network::MsgType decoyId, const Bytes& envProof,
                                                 FnMakeVmmMemberProof maker,
                                                 std::function<void(const TicketID&)> onExpire) = 0;
  virtual Error ReceiveJoinChannel(const network::ReplyKey& key, const network::PeerRef& peer, ByteView msg,
                                   const Bytes& envProof) = 0;

  // ---- the facade
  virtual std::shared_ptr<const network::ExtChannelState> GetChannelState(const TicketID& ticket) = 0;
  virtual Error LeaveChannel(const TicketID& ticket) = 0;
  virtual Error BroadcastToShardSetIM(const util::bitset::Bitset& dest, network::MsgType id,
                                      const network::IMarshal* msg) = 0;
  virtual Error BroadcastByTicketIM(const TicketID& ticket, network::MsgType id, const network::IMarshal* msg) = 0;
  virtual bool IsSelectedForTask(ByteView task, int divider, bool withExternalPeer) = 0;
  virtual network::LocalTime GetLocalTime() = 0;
  virtual void AddSleepCallback(int64_t sleepNs, std::function<void()> fn) = 0;
};

class VmmChContext final : public IVmmChannel {
 public:
  VmmChContext() : life_(std::make_shared<VmmChContext*>(this)) {}
  ~VmmChContext() override { *life_ = nullptr; }
  VmmChContext(const VmmChContext&) = delete;
  VmmChContext& operator=(const VmmChContext&) = delete;

  // Sets up the record and, with a facade, registers messages 500 and 501,
  // the kind-6 traits and the debug text.
  void InitChannelProtocols(IVmmChannelNet* node, network::NetFacade* facade);
  void SetTag(int* tag) { Tag = tag; }

  // ---- IVmmChannel
  types::Bytes GetTicketId() override { return types::Bytes(vmmChannel.begin(), vmmChannel.end()); }
  int GetChannelState() override;
  bool IsProxyMember() override { return chJoinAsProxy; }
  Error JoinVmmChannel(RoundNum round) override;
  void WaitForVmmChannelOpen(std::function<void()> fn) override;
  void OnTimer(types::NetworkTime curTime, bool hasVme) override;
  Error CarryVmBroadcast(const Address& vmId, const types::Bytes& data) override;

  bool IsChannelMember() const { return vmmChannel[0] != 0; }
  const TicketID& GetChannelTicket() const { return vmmChannel; }

  // ---- proofs the channel layer calls
  Bytes makeVmmChannelEnvProof();
  std::pair<Bytes, Error> makeVmmChannelMemberProof(const TicketID& ticket, ChMemberID dna, const Bytes& envProof,
                                                    const Bytes& oldMemberProof);
  void verifyVmmChannelMemberProof(ChMemberID dna, const Bytes& proof, const Bytes& envProof,
                                   std::function<void(bool)> ret);

  // ---- handlers
  Error onReceiveAskProxyUpdaterJoinVmmChannel(ByteView payload);
  Error onReceiveJoinVmmChannel(const network::ReplyKey& key, const network::PeerRef& peer, ByteView msg);
  void onExpireVmmTicket(const TicketID& ticket);

  // ---- shard coverage
  bool isCoveringAllShards() const;
  void updateVmmChannelShardFlags();
  Error askProxyUpdaterJoinVmmChannel();
  void rejoinVmmChannel();

  const util::bitset::Bitset& MemberShards() const { return chMemberShards; }
  const util::bitset::Bitset& ProxyShards() const { return chProxyShards; }
  RoundNum JoinRound() const { return chJoinRound; }
  types::ShardNum JoinShard() const { return chJoinShard; }
  network::LocalTime ShardRecalcTime() const { return chShardRecalcTime; }
  // Join requests waiting for the directory's answer on a joiner's key (a
  // host of another shard), and why the last one ended without it.
  size_t HeldJoinCount() const { return held ? held->Count() : 0; }
  const Error& LastHeldJoinError() const { return held ? held->LastError() : noHeldJoinError; }

 private:
  int channelStateOf(const std::shared_ptr<const network::ExtChannelState>& s) const;
  void waitForOpen(std::function<void()> fn);
  void askInProgressWhenOpen();
  // Checks a decoded proof; the answer comes through ret (now or later).
  void checkMemberProof(ChMemberID dna, const vmmChMemberProof& p, const vmmChEnvProof& env,
                        std::function<void(bool)> ret);

  int* Tag = nullptr;
  IVmmChannelNet* node = nullptr;
  TicketID vmmChannel{};
  network::LocalTime nextProcessTime = 0;
  RoundNum chJoinRound = 0;
  types::ShardNum chJoinShard = -1;
  bool chJoinAsProxy = false;
  util::bitset::Bitset chMemberShards;
  util::bitset::Bitset chProxyShards;
  uint32_t chLastRmvCnt = 0;
  network::LocalTime chShardRecalcTime = 0;
  int64_t chConnectCount = 0;
  // The directory's answers and the join requests held for them.
  std::unique_ptr<network::protocol::HeldJoins> held;
  Error noHeldJoinError;
  Error receiveJoin(const network::ReplyKey& key, const network::PeerRef& peer, ByteView msg);
  std::shared_ptr<VmmChContext*> life_;
};

// The debug text of a kind-6 channel: the ticket's second byte in hex,
// then "x" for a proxy member.
std::string VmmChannelDebugText(const TicketID& ticket, const Bytes& memberProof);

}  // namespace qc::node::vmemgr
