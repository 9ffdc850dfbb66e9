// Room node/txprocess/subscribe: the address subscriptions (this header),
// their records (subscribemsg.h) and their services over the node
// (subscribenet.h). Of node/txprocess it includes only nodeview (its node is
// INodeS); the node core owns one SubscribeNodeNet and one SubscribeContext.
//
// Address subscriptions: one member channel of the peer network per address
// (channel kind 7). Publishers, nodes whose local ledger holds the account,
// broadcast each second's changes of the account into the channel (552) and
// take in user messages protected by a memory proof of work (553);
// subscribers receive the changes. The context manages the channels once a
// minute: a publisher that finds no subscriber for eleven rounds leaves, a
// publisher beyond the number the subscribers need leaves and ignores joins
// for ten minutes, and a subscriber without a publisher rejoins.
//
// The context reaches the node and the network facade only through
// ISubscribeNet (SubscribeNodeNet is the node's one). Everything runs on the
// node's processing thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/channelstate.h"
#include "network/netfacade.h"
#include "network/protocol/joinchannelctx.h"
#include "node/txprocess/subscribe/subscribemsg.h"
#include "types/core/address.h"
#include "types/tx/eventproc.h"

namespace qc::node::txprocess::subscribe {

using network::ChMemberID;
using network::LocalTime;
using network::TicketID;

inline constexpr network::ChannelKind CHKIND_SUBSCRIBE = 7;
inline constexpr int64_t SUBSCRIBE_CHANNEL_LIFETIME = 7200LL * 1'000'000'000;
inline constexpr int64_t SUBSCRIBE_MANAGE_INTERVAL = 60LL * 1'000'000'000;
inline constexpr int64_t SUBSCRIBE_IGNORE_TIME = 600LL * 1'000'000'000;
inline constexpr int64_t SUBSCRIBE_JOIN_RETRY = 10LL * 1'000'000'000;
inline constexpr int64_t FIND_DUP_RETRY = 500'000'000;
inline constexpr int SUBSCRIBE_MAX_EMPTY_ROUNDS = 10;

class SubscribeContext;

// The node and facade services of the subscription context.
class ISubscribeNet {
 public:
  virtual ~ISubscribeNet() = default;
  // ---- node
  virtual std::optional<types::Address> GetHost() = 0;
  virtual types::ShardNum GetLocalShard() = 0;
  virtual types::RoundNum GetRound() = 0;
  virtual bool IsNodeStateReady() = 0;
  virtual types::IEventProc* GetEventProc() = 0;
  // The local ledger has the account alive in the current round.
  virtual bool CanPublishAddress(const types::Address& addr) = 0;
  // The local ledger has the account at the round.
  virtual bool HasAccountAtRound(const types::Address& addr, types::RoundNum round) = 0;
  virtual types::ShardNum CalculateHomeShard(const types::Address& addr) = 0;
  // The account's working shard, or none; exactly one call of onReturn.
  virtual Error RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round,
                                           std::function<void(std::optional<types::ShardNum>)> onReturn) = 0;
  // ---- facade and channels
  // The member proof bound to this node's DNA in the ticket by its network
  // key (the facade's BindChannelMemberProof).
  virtual Result<types::Bytes> BindChannelMemberProof(const types::Bytes& proof, const TicketID& ticket,
                                                      ChMemberID dna) = 0;
  // Registers the context's messages, channel kind and member texts.
  virtual void RegisterSubscribeMessages(SubscribeContext* ctx) = 0;
  virtual LocalTime GetLocalTime() = 0;
  // Joins the channel of the seed, sending the join request (550) to the
  // shards of region.
  virtual std::pair<TicketID, Error> JoinChannel(const types::Bytes& seed, const std::vector<types::ShardNum>& region,
                                                 bool forceRejoin, const types::Bytes& userData,
                                                 const types::Bytes& envProof,
                                                 network::protocol::FnMakeChannelMemberProof makeProof,
                                                 std::function<void(const TicketID&)> onExpire) = 0;
  virtual Error ReceiveJoinChannel(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView msg,
                                   const types::Bytes& envProof) = 0;
  virtual std::shared_ptr<const network::ExtChannelState> GetChannelState(const TicketID& ticket) = 0;
  virtual Error LeaveChannel(const TicketID& ticket) = 0;
  virtual Error BroadcastByTicketIM(const TicketID& ticket, network::MsgType id, const network::IMarshal* payload) = 0;
  virtual Error SendQueryByTicket(const TicketID& ticket, network::MsgType id, const network::IMarshal* payload,
                                  network::FnOnReturn onReturn, network::FnOnExpire onExpire) = 0;
  virtual Error SendAnswer(const network::ReplyKey& key, const network::IMarshal* payload) = 0;
  virtual Error SkipReply(const network::ReplyKey& key, Error err) = 0;
  virtual bool IsSelectedForTask(types::ByteView task, int divider, bool withExternalPeer) = 0;
  // A pending callback of the same id keeps the new one from being armed.
  virtual void AddSleepCallback(const std::string& id, int64_t sleepNs, std::function<void()> fn) = 0;
  virtual void FindMemProofOfWorkWithinTime(types::ByteView input, uint64_t threshold, int accessCount,
                                            int64_t limitNs, std::function<void(uint64_t, Error)> onResult,
                                            std::function<void()> onExpire) = 0;
};

// The member proof of a subscribe channel: a flag byte (publisher 0x10,
// subscriber 0x01), then the address (25 bytes), then, in proofs made since
// members bind them, the binding to the member's DNA by the member node's
// network key (netsub::nodeid::BindMemberProof).
struct subscribeChMemberProof {
  types::Address sa{};
  bool publisher = false;
  bool subscriber = false;
  types::Bytes Encode() const;
  static std::optional<subscribeChMemberProof> Decode(types::ByteView b);
};

inline constexpr size_t SubscribeMemberProofSize = 25;
// The ticket of the address's subscribe channel.
TicketID SubscribeChannelTicket(const types::Address& sa);

types::Bytes encodeSubscribeChannelEnvProof(const types::Address& sa);
std::optional<types::Address> decodeSubscribeChannelEnvProof(types::ByteView b);
// "%x%s": the first byte of the environment proof and the member's role.
std::string subscribeChannelToString(const TicketID& ticket, ChMemberID dna, const types::Bytes& envProof,
                                     const types::Bytes& memberProof);

struct subscribeChlInfo {
  TicketID ticket{};
  bool subscriber = false;
  bool publisher = false;
  LocalTime nextManageTime = 0;
  int checkEmptyCount = 0;  // 0: in use
  // The channel was left (unsubscribed, redundant or long empty publisher,
  // account gone); the entry is only kept until the channel's expiry, and
  // no management round rejoins it.
  bool leaving = false;
};

struct SubscribeChannelStatistics {
  int publisherCount = 0;
  int subscriberCount = 0;
  int myPublisherIndex = -1;
};

class SubscribeContext {
 public:
  // Found (true) once, or not found (false) once, or an error once after the
  // request has been started; a request whose start fails calls nothing.
  using FnOnDupResult = std::function<void(bool found, Error err)>;

  // The owning node's tag; the tick is profiled when it is the profiled one.
  const int64_t* Tag = nullptr;

  void Init(ISubscribeNet* net);
  void OnTimer();

  Error SubscribeAddr(const types::Address& sa);
  Error UnsubscribeAddr(const types::Address& sa);
  bool IsSubscribingNow(const types::Address& sa) const;

  // Change registry (one record per account and flush).
  void RegisterAccountChangedEventRecv(const types::Address& receiver, const types::Address& sender,
                                       const types::TxData& tx) {
    changedAccounts.registerRecv(receiver, sender, tx);
  }
  void RegisterAccountChangedEventUnrecv(const types::Address& receiver, const types::Address& sender,
                                         types::TxHeight height, const types::Digest& hash) {
    changedAccounts.registerUnrecv(receiver, sender, height, hash);
  }
  void RegisterAccountChangedEventPush(const types::Address& addr, const types::TxData& tx) {
    changedAccounts.registerPush(addr, tx);
  }
  void RegisterAccountChangedEventRewind(const types::Address& addr, types::TxHeight h) {
    changedAccounts.registerRewind(addr, h);
  }
  void RegisterAccountChangedEventPrune(const types::Address& addr, types::TxHeight h) {
    changedAccounts.registerPrune(addr, h);
  }
  void RegisterAccountChangedEventSendMsg(const types::Address& addr, const types::SubscribeMsg& m) {
    changedAccounts.registerSendMsg(addr, m);
  }

  // User messages.
  Error NotifySubscriberUserMsg(const types::Address& published, const types::Bytes& msg);

  // Duplicate-subscriber search.
  Error RequestFindDuplicateSubscriber(const types::Address& published, int retry, FnOnDupResult onReturn);

  // ---- message handlers and prechecks (bound by RegisterSubscribeMessages)
  Error OnReceiveJoinSubscribeChannel(const network::ReplyKey& key, const network::PeerRef& peer,
                                      types::ByteView data);
  Error OnReceiveFindDuplicateSubscriber(const network::ReplyKey& key, const network::PeerRef& peer,
                                         types::ByteView data);
  // ticket: the way the notice came, as the facade names it: a channel's
  // ticket, the empty ticket from a peer outside any channel, none for this
  // node's own broadcast.
  Error OnReceiveNotifySubscribers(types::ByteView payload, const TicketID* ticket);
  Error OnReceiveNotifySubscriberUserMsg(types::ByteView payload);
  static bool PrecheckMsgSubscribers(types::ByteView payload);
  static bool PrecheckMsgSubscriberUserMsg(types::ByteView payload);
  void VerifySubscribeChannelMemberProof(ChMemberID dna, const types::Bytes& proof, const types::Bytes& envProof,
                                         const std::function<void(bool)>& ret);

  // ---- services of the notice, message and search paths
  Error broadcastToSubscriber(const types::Address& sa, network::MsgType id, const network::IMarshal* payload);
  Error sendQueryToSubscriber(const types::Address& sa, network::MsgType id, const network::IMarshal* payload,
                              network::FnOnReturn onReturn, network::FnOnExpire onExpire);
  bool canPublishAddress(const types::Address& sa) { return net_->CanPublishAddress(sa); }
  static int getSufficientPublisherCount(int subscriberCount) { return subscriberCount; }
  Result<SubscribeChannelStatistics> getSubscribeChannelStatistics(const TicketID& ticket);

  // ---- read access for the node and tests
  const subscribeChlInfo* Entry(const types::Address& sa) const;
  std::optional<LocalTime> IgnoreUntil(const types::Address& sa) const;
  const ChangedAccountsInfo& ChangedAccounts() const { return changedAccounts; }

 private:
  Error joinSubscribeChannel(const types::Address& sa, const std::vector<types::ShardNum>* region, bool publisher,
                             bool subscriber, bool forceSend);
  Error sub_joinSubscribeChannel(const types::Address& sa, const std::vector<types::ShardNum>& region,
                                 bool publisher, bool subscriber, bool forceSend);
  std::pair<types::Bytes, Error> makeSubscribeChannelMemberProof(const TicketID& ticket, ChMemberID dna,
                                                                 const types::Bytes& envProof,
                                                                 const types::Bytes& oldProof, bool publisher,
                                                                 bool subscriber);
  void manageSubscribeChannels(LocalTime now);
  void onExpireTicket(const TicketID& ticket);
  void processSubscription();
  void notifySubscribers(const types::Address& sa, const accountChangedEvent& ev);
  const types::Address* findPublishedAddr(const TicketID& ticket) const;
  void leave(subscribeChlInfo& e);

  ISubscribeNet* net_ = nullptr;
  LocalTime nextProcessTime = 0;
  ChangedAccountsInfo changedAccounts;
  std::map<types::Address, subscribeChlInfo> tickets;
  std::map<types::Address, LocalTime> ignoreUntilList;
  uint64_t dupSerial_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::node::txprocess::subscribe
