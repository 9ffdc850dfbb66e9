// The VM engine channel: the member channel (kind 8) of the contract-runner
// nodes of one engine, whose ticket every runner derives from the engine id.
// ChContext keeps this node's membership: it joins, joins again when the
// ticket expires or grows old, answers other runners' join requests and
// gives the channel layer its three hooks: the environment proof (VM round,
// engine id), the member proof and the check of another node's proof.
//
// Environment proof (28 bytes): VM round (4, big-endian) ‖ engine id (24).
// Member proof: owner (24, the joiner's host account) ‖ node tag (2, only
// while TF_USE_MSG_TAG is on) ‖ the owner's validation public key (33) —
// the 57- or 59-byte body — followed by the owner's validation signature
// (64) over BLAKE2b-256 of the text "qcnode vme channel member" ‖ the
// engine id (24) ‖ the member id (DNA, 4, big-endian) ‖ the body. The check
// takes a proof only when the owner is a runner of the engine in the window
// R - 1 to R + 1 around the round R of the environment proof, the carried
// key is the one this node knows for the owner, and the signature verifies
// with it for the member id the proof is listed under: a node cannot pose
// as a runner it holds no key of, nor take another node's proof for its own
// member id. The signature leaves the round out: every member's channel
// changes its environment proof at each join it makes or accepts, and then
// checks every member again (their proofs, made at other rounds, must still
// pass, or each renewal would drop the channel's members).
//
// The channel layer reads a member check's verdict when the check returns.
// A joiner whose key this node must ask its directory for (a host of
// another shard, not yet in the engine's committee) cannot be answered at
// once: the check refuses it for now, the join request is held, and when
// the directory answers, the key (or its absence) is kept and the held
// request is taken again, so the joiner is let in with a known key and
// refused only when the directory has no matching key for it. A held
// request that gets no answer within the join's expiry (20 s of the
// facade's clock) ends with an error (LastHeldJoinError).
//
// Runs on the node's processing thread; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "network/protocol/heldjoins.h"
#include "network/protocol/joinchannelctx.h"
#include "types/core/address.h"
#include "types/keys/validationkey.h"
#include "vmengine/evmengine/vmledger/cstate.h"
#include "vmengine/evmengine/vmprotocol/netadaptor.h"

namespace qc::vmengine::evmengine::vmprotocol {

using network::ChMemberID;
using types::Address;
using types::RoundNum;
using types::VPublicKey;

inline constexpr network::ChannelKind VmeChannelKind = 8;
inline constexpr int64_t VmeChannelExpireTime = 180'000'000'000;
inline constexpr int64_t VmeJoinExpireTime = 20'000'000'000;
inline constexpr RoundNum VmeChannelRenewRounds = 15;
inline constexpr uint32_t VmeChannelRenewJitter = 5;  // 0 to 4 more
inline constexpr size_t VmeChannelEnvProofSize = 28;
inline constexpr size_t VmeMemberProofSignSize = 64;
inline const char* const VmeMemberProofContext = "qcnode vme channel member";

// The body size of a member proof under the current switches (57 or 59).
size_t VmeMemberProofBodySize();

// What the message layer needs of the engine.
class INodeChannel {
 public:
  virtual ~INodeChannel() = default;
  using FnKey = std::function<void(const VPublicKey* key)>;
  virtual Error CarryVmBroadcast(const Bytes& data) = 0;
  virtual std::optional<Address> GetHost() = 0;
  virtual VPublicKey GetHostValidatePublicKey() = 0;
  virtual types::VSecretKey GetHostValidateSecretKey() = 0;
  virtual network::protocol::JoinChannelContext* GetJoinChannelContext() = 0;
  virtual RoundNum GetRound() = 0;
  // The node's registry of VM runner hosts.
  virtual bool IsVMEngineRunnerNode(const Address& addr, RoundNum round, const Address& vmeId) = 0;
  // The validation key of an account as the node knows it at a VM round (the
  // engine asks its node at the native round the node has validated, so the
  // answer comes at once for a known runner): fn once, with none when it is
  // unknown.
  virtual Error ReqAccountValidateKey(const Address& addr, RoundNum round, FnKey fn) = 0;
};

class VmNetFacade;

Bytes encodeVmeChannelEnvProof(RoundNum round, const Address& vmeId);
std::tuple<RoundNum, Address, Error> decodeVmeChannelEnvProof(ByteView b);

struct VmeMemberProof {
  Address owner{};
  types::MsgTag tag;
  VPublicKey key{};
  types::VSign sign{};
};
// The digest the owner signs for member id `dna` of the channel of engine
// `vmeId`.
Digest vmeMemberProofDigest(const Address& vmeId, ChMemberID dna, ByteView body);
Result<VmeMemberProof> decodeVmeChannelMemberProof(ByteView b);
// The 57/59-byte body of a proof.
Bytes encodeVmeChannelMemberProofBody(const Address& owner, uint16_t tag, const VPublicKey& key);

// The join exchange over the engine's facade.
struct VmQueryDest final : network::protocol::protocoldef::ISendQRA {
  explicit VmQueryDest(VmNetFacade* net) : Net(net) {}
  Error SendAnswer(const ReplyKey& key, const IMarshal* msg) override;
  Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) override;
  Error SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) override;
  Error SkipReply(const ReplyKey& key, Error err) override;
  VmNetFacade* Net;
};

class ChContext {
 public:
  ChContext() : life_(std::make_shared<int>(0)) {}
  ChContext(const ChContext&) = delete;
  ChContext& operator=(const ChContext&) = delete;

  void InitChannelProtocols(INodeChannel* node, VmNetFacade* net, MsgType joinChannelMsg, const Address* vmeId,
                            const std::string& msgDesc, FnOnReceiveByTicket onReceive);
  Error JoinVmeChannel(RoundNum round);
  void RejoinVmeChannel();

  Bytes makeVmeChannelEnvProof();
  std::pair<Bytes, Error> makeVmeChannelMemberProof(const TicketID& ticket, ChMemberID dna, const Bytes& envProof,
                                                    const Bytes& oldMemberProof);
  void verifyVmeChannelMemberProof(ChMemberID dna, const Bytes& proof, const Bytes& envProof,
                                   std::function<void(bool)> ret);
  bool isVMEngineRunnerNode(const Address& addr, RoundNum round);
  // The validation key this node knows for a runner: its own, the consensus
  // state's, a kept directory answer, else the node's answer. fn once, in
  // the call: a key the node has to ask its directory for counts as none
  // now; the directory's answer is kept for the next check and takes the
  // join requests held for it again.
  Error getRunnerValidateKey(const Address& addr, RoundNum round, INodeChannel::FnKey fn);
  Error onReceiveJoinVmeChannel(const ReplyKey& key, const PeerRef& peer, ByteView message);
  void onExpireVmeChannelTicket(const TicketID& ticket, WaitEvent wev);

  const TicketID* GetChannelTicket() const { return &vmChannel; }
  RoundNum GetChannelRound() const { return vmChannelRound; }
  void SetVmCstate(vmledger::VmConsensusState* cs) { vmCstate = cs; }
  const NodeID& getNodeID();
  // Join requests waiting for a directory answer.
  size_t HeldJoinCount() const { return held ? held->Count() : 0; }
  // Why the last held join request ended without being taken again (none
  // while every held request got its answers).
  const Error& LastHeldJoinError() const { return held ? held->LastError() : noHeldJoinError; }

  int* Tag = nullptr;
  MsgType msgId = 0;

 private:
  friend class VmNetFacade;
  friend struct ChContextTestPeer;
  VmNetFacade* net = nullptr;
  INodeChannel* node = nullptr;
  const Address* vmeId = nullptr;
  TicketID vmChannel{};
  RoundNum vmChannelRound = 0;
  vmledger::VmConsensusState* vmCstate = nullptr;
  FnOnReceiveByTicket onReceiveByTicket;
  Error noHeldJoinError;

  // The directory's answers and the join requests held for them (made at
  // set-up).
  std::unique_ptr<network::protocol::HeldJoins> held;
  Error receiveJoin(const ReplyKey& key, const PeerRef& peer, ByteView message);

  std::shared_ptr<int> life_;
};

// Text form of a kind-8 channel for debug listings: the first two engine id
// bytes in hex, or empty when the environment proof does not decode.
std::string vmeChannelToString(const TicketID& ticket, ChMemberID dna, const Bytes& envProof,
                               const Bytes& memberProof);

}  // namespace qc::vmengine::evmengine::vmprotocol
