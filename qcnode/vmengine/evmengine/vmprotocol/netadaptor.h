// What code written for the node's network facade sees of a VM engine's
// message layer: the fast-track exchanges take INetFacadeFT, the node
// protocol's survey sync INetFacadeSV, and INetAdaptor holds both. Exchanges
// go through the engine's facade (as VM engine packets); time, peers,
// transits and trace tags go straight to the node's facade.
//
// VmSyncElements: the steps of a VM engine's catch-up sync as one bit set.
#pragma once

#include <cstdint>
#include <string>

#include "network/netfacade.h"
#include "network/protocol/surveysync.h"

namespace qc::vmengine::evmengine::vmprotocol {

using network::FnOnExpire;
using network::MsgType;
using types::ByteView;
using types::Bytes;
using types::Digest;
using network::FnOnQuery;
using network::FnOnReceiveByTicket;
using network::FnOnReturn;
using network::FnOnTicketExpireWev;
using network::IMarshal;
using network::LocalTime;
using network::NodeID;
using network::PeerRef;
using network::ReplyKey;
using network::SuspendType;
using network::TicketID;
using network::WaitEvent;
using types::TimeDuration;

// The network operations of the fast-track exchanges.
class INetFacadeFT {
 public:
  virtual ~INetFacadeFT() = default;
  virtual Error BindTransitAtDeparture(const TicketID& ticket, const network::EndpointData& transitData) = 0;
  virtual Error FtSendByTicketIM(const TicketID& ticket, const IMarshal* msg, TimeDuration expireDuration,
                                 TimeDuration extendTime, FnOnReceiveByTicket onReceive,
                                 FnOnTicketExpireWev onExpire) = 0;
  virtual Error FtSendNoReplyByTicket(const TicketID& ticket) = 0;
  virtual const NodeID& GetID() = 0;
  virtual LocalTime GetLocalTime() = 0;
  virtual PeerRef GetPID() = 0;
  virtual uint32_t GetTraceTagForNextQuery() = 0;
  virtual bool IsSelectedForTask(ByteView task, int divider, bool withExternalPeer) = 0;
  virtual Result<network::RequestData> MakeRequestDataAtDeparture() = 0;
  virtual uint32_t NewTraceTagForNextQuery() = 0;
  virtual std::tuple<TicketID, bool, Error> PrepareTransitAtArrival(const network::RequestData& depData,
                                                                    network::FnOnTransitReady onTransitReady) = 0;
  virtual Error SendAnswer(const ReplyKey& key, const IMarshal* msg) = 0;
  virtual Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) = 0;
  virtual Error SendQueryByTicket(const TicketID& ticket, MsgType id, const IMarshal* msg, FnOnReturn onReturn,
                                  FnOnExpire onExpire) = 0;
  virtual Error SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) = 0;
  virtual Error SetTicketHandler(const TicketID& ticket, TimeDuration expireDuration, TimeDuration extendTime,
                                 FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire) = 0;
  virtual Error SkipReply(const ReplyKey& key, Error err) = 0;
};

// Every method of both interfaces.
class INetAdaptor : public INetFacadeFT, public network::protocol::INetFacadeSV {
 public:
  // Keeps nothing: a VM engine's survey sync is told of no disconnection.
  virtual void AddPeerDisconnectHandler(network::FnOnPeer cb) = 0;
  virtual int GetPeerCount(bool all, bool includeTemporary) = 0;
  LocalTime GetLocalTime() override = 0;
  Error SendAnswer(const ReplyKey& key, const IMarshal* msg) override = 0;
  Error SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) override = 0;
  Error SkipReply(const ReplyKey& key, Error err) override = 0;
};

using VmSyncElements = uint32_t;
inline constexpr VmSyncElements vseApplySyncedData = 1;
inline constexpr VmSyncElements vseContractStates = 2;
inline constexpr VmSyncElements vseAccounts = 4;
inline constexpr VmSyncElements vseConsensusState = 8;
inline constexpr VmSyncElements vseRSChain = 16;
inline constexpr VmSyncElements vseLatestRS = 32;
inline constexpr VmSyncElements vseWaitForChannel = 64;
inline constexpr VmSyncElements vseWait5Sec = 128;

// The name of one bit, "(none)" for 0, else "%d - UnknownSyncElement".
std::string SyncElementString(VmSyncElements e);
inline bool IsWaitingForChannel(VmSyncElements e) { return e == vseWaitForChannel; }
// Every bit from the smaller to the larger of the two (by doubling).
VmSyncElements GetSyncElementsBetween(VmSyncElements e1, VmSyncElements e2);
// 1 to 64 without the contract states: 125.
inline constexpr VmSyncElements GetSyncFullElements() { return 125; }
// 1 to 64: 127.
inline constexpr VmSyncElements GetSyncElementsForResync() { return 127; }

}  // namespace qc::vmengine::evmengine::vmprotocol
