// A fast channel as one node holds it: the verified member set and its
// proofs, decoys, the environment proof, the channel peers and external
// peers, the network colour, the members' health states and the channel's
// expiry timer.
//
// Locks of a channel: mtxMI (read/write) for the member trie and everything
// tied to membership (decoys, health states, peer lists, closed-connection
// records, colour, the external-peer limit, the health sequences); mtxECH
// for the environment proof, the verdict cache, the message history, the
// waiting member lists and the node's own claim; mtxPeer for the peers' send/receive balance. An
// operation whose name begins with mi_ expects its caller to hold mtxMI (for
// writing when it changes anything). Lock order: the node's channel map,
// then mtxMI, then mtxECH (or a refresh's result lock), then mtxPeer.
// mtxECH is never held while mtxMI is taken or while a callback runs.
//
// Every send and session close made here goes through the node's session
// manager; nothing here blocks on the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "network/channelstate.h"
#include "network/peerxnet/fast_channel/departures.h"
#include "network/peerxnet/fast_channel/fanout.h"
#include "network/peerxnet/fast_channel/hearing.h"
#include "network/peerxnet/fast_channel/members.h"
#include "network/peerxnet/msgx/msgx.h"
#include "network/peerxnet/protocolback/protocolback.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "types/core/digest.h"
#include "util/dupchk/dupchecker.h"

namespace qc::network::peerxnet::fast_channel {

using network::ChannelKind;
using pxenv::ThreadRunMode;

inline constexpr uint16_t MIN_EXT_CHANNEL_PEER_LIMIT_SIZE = 4;
// How long a broadcast's hash is remembered: the same content sent again
// within it (under a new time stamp) is not taken again.
inline constexpr int64_t CHANNEL_PROPAGATE_MEMORIZE_TIME = 10'000'000'000;
inline constexpr int64_t CHANNEL_PROPAGATE_STEP_TIME = 2'000'000'000;
// How long a frame (its hash with its time stamp) is remembered, on the
// network clock: as long as a copy of it is young enough to be taken. A
// frame first seen at network time t carries a stamp of at most t + 2 s
// (the accepted lead), and a copy is taken until its stamp is 100 s old on
// a clock read in whole seconds, so before t + 103 s; an entry lives at
// least the memorize time less one step.
inline constexpr int64_t CHANNEL_FRAME_MEMORY_STEP = 25'000'000'000;
inline constexpr int64_t CHANNEL_FRAME_MEMORIZE_TIME =
    (CHANNEL_MESSAGE_DISPATCH_TIME_IN_SECONDS + CHANNEL_MESSAGE_TIMESTAMP_LEAD + 1) * 1'000'000'000 +
    CHANNEL_FRAME_MEMORY_STEP;
// Frames remembered per channel (some 600 new frames a second over the
// memorize time, at most a few MB); past that, new frames are refused (and
// counted) until old ones leave: forgetting one early would let its copies
// in again.
inline constexpr size_t MAX_CHANNEL_FRAME_MEMORY = 65536;
inline constexpr int64_t CHANNEL_CLOSED_CONN_BLOCK_TIME = 5'000'000'000;
inline constexpr int64_t CHANNEL_HEALTHSTATE_EXPIRE_TIME = 30'000'000'000;
inline constexpr int64_t CHANNEL_ASK_DISCONNECT_WAIT_TIME = 5'000'000'000;
// How far the time of a signed health report may lie from the local clock.
inline constexpr int64_t CHANNEL_HEALTH_REPORT_WINDOW = CHANNEL_PROPAGATE_MEMORIZE_TIME;
// Senders whose newest report time a channel keeps; past that, reports of
// new senders are refused until old entries leave the window (forgetting
// one early would let its old reports in again).
inline constexpr size_t MAX_HEALTH_REPORT_SENDERS = 4096;
// Verdicts kept per channel before the cache starts over.
inline constexpr size_t MAX_PROOFED_CACHE = 4096;
// Member lists kept waiting for another environment proof; the oldest goes.
inline constexpr size_t MAX_UNMATCHING_MESSAGES = 16;
// A channel peer on a live connection that sent no keep-health for this
// long (two health periods at most) holds no working link to this node.
inline constexpr int64_t CHANNEL_UNANSWERED_HEALTH_TIME = 20'000'000'000;
inline constexpr int64_t CHANNEL_KEEPHEALTH_ANSWER_INTERVAL = 30'000'000'000;

enum HealthState : uint8_t {
  HEALTH_NONE = 0,
  HEALTH_SILENT = 1,
  HEALTH_ALIVE = 2,
};

struct HealthInfo {
  HealthState health = HEALTH_NONE;
  types::LocalTime expireTime = 0;
};

struct closedConnInfo {
  ChMemberID dna = 0;
  Bytes memberProof;
  types::LocalTime closeTime = 0;
};

class TicketChannel;
class TripChannel;
using TicketChannelPtr = std::shared_ptr<TicketChannel>;

// (channel, environment proof, member list) of a list that waited.
using FnOnEnvProofSet = std::function<void(TicketChannel&, const Bytes&, const MemberInfos&)>;

struct unmatchingMessage {
  Bytes envProof;
  MemberInfos info;
  FnOnEnvProofSet onEnvProofSet;
};

// The verifier side of the facade receiver: runs the verifier registered for
// the ticket, else for the kind, else answers false. With inCallThread the
// verifier runs at once (and may answer at once or later); otherwise the
// check is queued and answered later. `answer` is called exactly once.
class IChannelReceiver {
 public:
  virtual ~IChannelReceiver() = default;
  virtual void OnVerifyChannelMember(bool inCallThread, ChannelKind kind, const TicketID& tid, ChMemberID dna,
                                     const Bytes& memberProof, std::function<void(bool)> answer,
                                     const Bytes& envProof) = 0;
};

// What a channel needs of its node.
class ICNode {
 public:
  virtual ~ICNode() = default;
  virtual nodeid::NodeID GetNodeID() const = 0;
  virtual udpx::ISessionMgr* GetISessionMgr() = 0;
  virtual IChannelReceiver* ChannelReceiver() = 0;
  virtual protocolback::Protocolback& ProtocolCB() = 0;
  // The node's channels.
  virtual TripChannel& ChannelMap() = 0;
  // The network time (nanoseconds) that stamps channel broadcasts.
  virtual types::LocalTime GetNetworkTime() const { return types::GetCurrentTime(); }
  // Hands a channel message to the node's relay towards `dest`; a node
  // without relay refuses.
  virtual Error SendFastChannelMessageThroughRelay(const nodeid::NodeID& dest, msgx::Msg& m, const FrameHash* chHash,
                                                   ThreadRunMode mode) {
    (void)dest, (void)m, (void)chHash, (void)mode;
    return Error::Text("no relay");
  }
};

// The contents of the direct channel commands.
struct ContentWarnDisconnectChannelPeer {
  ChMemberID Sender = 0;
  bool Ask = false;
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, Sender, Ask); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, Sender, Ask); }
  bool operator==(const ContentWarnDisconnectChannelPeer&) const = default;
};

// Keep-health content: the sender's DNA and colour, then, from senders
// that write it, the digest of the sender's member set (MemberDigest, 8
// bytes). A reader that knows only the first two fields stops after them;
// content without the digest reads with none.
struct FC_NetworkColor {
  ChMemberID Dna = 0;
  ChMemberID Color = 0;
  std::optional<uint64_t> Members;
  Error Write(types::Writer& w) const {
    if (Error e = types::BinaryWrites(w, Dna, Color)) return e;
    return Members ? types::BinaryWrites(w, *Members) : Error();
  }
  Error Read(types::ByteReader& r) {
    Members.reset();
    if (Error e = types::BinaryReads(r, Dna, Color)) return e;
    if (r.Len() < static_cast<int64_t>(sizeof(uint64_t))) return {};
    uint64_t d = 0;
    if (Error e = types::BinaryReads(r, d)) return e;
    Members = d;
    return {};
  }
  bool operator==(const FC_NetworkColor&) const = default;
};

// A channel message's 16-byte hash.
using MsgHash = std::array<uint8_t, 16>;
// A frame as the frame memory knows it: the hash, then the time stamp
// (least significant byte first).
using FrameKey = std::array<uint8_t, 18>;
FrameKey frameKeyOf(const channelMsgFrame& f);
// Hashes a byte array by its first bytes (a hash or a key that begins with one).
struct msgHashHasher {
  template <size_t N>
  size_t operator()(const std::array<uint8_t, N>& h) const noexcept {
    static_assert(N >= sizeof(size_t));
    size_t v = 0;
    for (size_t i = 0; i < sizeof(size_t); ++i) v = (v << 8) | h[i];
    return v;
  }
};

// What the channel makes of a frame about to be dispatched.
enum class FrameVerdict : uint8_t {
  New,      // taken (and remembered)
  Seen,     // a copy of a frame taken before, or its content sent again too soon
  Refused,  // the frame memory is full (counted)
};

// (surplus members, closed DNAs, environment-proof-changed, changed, mode).
using FnUpdateDone =
    std::function<void(const MemberInfos& surplus, const std::vector<ChMemberID>& closed, bool envChanged,
                       bool changed, ThreadRunMode mode)>;
// (environment-proof-changed, failed own members, passed received members, mode).
using FnRefreshDone = std::function<void(bool envChanged, const MemberInfos& failed, const MemberInfos& passed,
                                         ThreadRunMode mode)>;

class TicketChannel : public std::enable_shared_from_this<TicketChannel> {
 public:
  TicketChannel(ICNode* node, const nodeid::TicketID& tid, ChannelKind kind, ChMemberID dna);
  TicketChannel(const TicketChannel&) = delete;
  TicketChannel& operator=(const TicketChannel&) = delete;

  ICNode* const c;
  const nodeid::TicketID TicketID;
  const ChannelKind Kind;
  const ChMemberID Dna;
  Bytes DecSk;  // the join key pair, derived from the ticket id: every member has it
  Bytes EncPK;
  std::atomic<bool> IsExiting{false};

  // ---- members and proofs ----
  void CloseSession();
  void LockVerifiedMembers(const std::function<void(MemberInfoTrie&)>& fn);
  void enumVerifiedMembers(bool modify, const std::function<bool(const MemberInfo&, bool isOwn)>& visit);
  std::vector<MemberInfo> GetVerifiedMembers(ChMemberID dna);
  uint64_t GetVerifiedMemberCount();
  int64_t GetDistinctMemberCount();
  bool HasAllMemberInfos(const MemberInfos& infos);
  bool IsOwnerVerified();
  bool AddVerifiedMembers(const MemberInfos& infos);
  void ResetVerifiedMembers();
  std::optional<Bytes> mi_findMemberProof(ChMemberID dna);
  std::optional<Bytes> mi_getOwnerMemberProof();
  std::shared_ptr<network::ExtChannelState> GetExtChannelState();
  void SetDecoyProofs(const std::vector<Bytes>& proofs);
  void ClearDecoyProofs();
  bool mi_isMyDecoy(const Bytes& proof) const;
  void mi_refreshDecoyCount();
  uint8_t DecoyCount();
  Bytes GetEnvProof();
  bool setEnvProof(const Bytes& proof);
  void AddUnmatchingMessageHandler(const Bytes& envProof, const MemberInfos& infos, FnOnEnvProofSet cb);
  void callUnmatchingMessageHandlers();
  size_t UnmatchingMessageCount();
  std::pair<bool, bool> checkProofedCache(ChMemberID dna, const Bytes& proof);
  void SetProofedCache(ChMemberID dna, const Bytes& proof, bool verdict);
  bool isDupMsg(const MsgHash& h);
  // The node's own claim in the channel (opaque bytes the node makes): the
  // one made at most `reuseFor` ago, else `make`'s. A claim made again for
  // every message would make every repeat of a message new to the history.
  Bytes OwnClaim(types::LocalTime now, int64_t reuseFor, const std::function<Bytes()>& make);
  void advanceMsgHistoryTime(types::LocalTime now);
  // A frame about to be dispatched at network time `now`: Seen when its
  // hash is in the message history or the frame (hash and time stamp) in
  // the frame memory; otherwise New, and the frame memory records it, or
  // Refused (counted, logged) when that holds MAX_CHANNEL_FRAME_MEMORY
  // frames. The history records the hash in every case.
  FrameVerdict takeFrame(const channelMsgFrame& f, types::LocalTime now);
  // Frames refused for a full frame memory since the channel began.
  uint64_t RefusedFrameCount();
  std::string DebugPrintVerifiedMembers(int columns);
  std::pair<uint32_t, uint32_t> MemberCounters();
  // A digest of the member set (every DNA with its proof, in DNA order):
  // two members with equal sets have equal digests.
  uint64_t MemberDigest();
  // The trie holds a member that the sorted list lacks.
  bool HasMembersBeyond(const MemberInfos& list);
  // ---- removed members (departures.h) ----
  // The list without the members this node keeps out (KeepsOut).
  MemberInfos WithoutDeparted(const MemberInfos& list);
  // The members to send to others: all but those that left or are being
  // removed (silent), which a receiver would take in again.
  MemberInfos MembersToSend();
  // Records the member's own signed leave report made at `leftAt`; false
  // when a newer one, or its own word after it, was known.
  bool NoteLeave(ChMemberID dna, int64_t leftAt, Bytes report);
  bool HasLeft(ChMemberID dna);
  // A removal of the member is remembered (it left or was evicted).
  bool IsDeparted(ChMemberID dna);
  // A member held here that is no peer of it sent a keep-health (a probe of
  // a member that evicted it): true when it is to be answered with one, at
  // most once every CHANNEL_KEEPHEALTH_ANSWER_INTERVAL per member.
  bool TakeKeepHealthAnswer(ChMemberID dna);
  // This node learnt that members evicted it (one probes it, or one it
  // evicted answers): true when it is to tell the channel it lives, at most
  // once every CHANNEL_KEEPHEALTH_ANSWER_INTERVAL.
  bool TakeOwnAliveTurn();
  // ---- hearing from members (hearing.h) ----
  // A verified health report of `sender` that `member` lives: the member's
  // own word (sender == member), or a member's word for it (a channel peer
  // of it here, or within MAX_MEMBERS_VOUCHED_PER_SENDER).
  void NoteHeard(ChMemberID sender, ChMemberID member);
  // A claim the member signed (its join, its announcement, its ask) arrived:
  // it counts as heard, also when it is taken in only later. IsHeard: it
  // was heard since it came.
  void NoteOwnClaim(ChMemberID dna);
  bool IsHeard(ChMemberID dna);
  // The members of the answer to this node's own join, from the member that
  // answered: heard.
  void NoteJoinAnswer(const MemberInfos& members);
  // One health pass of the hearing record: the members nobody heard from
  // within the bound are removed (an eviction record each), counted and
  // logged at the first and every 1,024th; they are returned.
  std::vector<ChMemberID> DropUnheardMembers();
  // The members unheard so long that they are to be asked to connect now
  // (MemberHearing::TakeDueAsks); those past the bound are counted and
  // logged as above.
  std::vector<ChMemberID> TakeUnheardAsks();
  uint64_t UnaskedCount() const { return unaskedMembers.load(); }
  uint64_t DroppedUnheardCount() const { return droppedUnheard.load(); }
  // Words for members refused past MAX_MEMBERS_VOUCHED_PER_SENDER (counted,
  // logged as above).
  uint64_t RefusedVouchCount() const { return refusedVouches.load(); }
  bool HasLeaveReport(const Bytes& report);
  std::vector<Bytes> LeaveReports();
  // Leave reports of a received list past MAX_LEAVE_REPORTS_IN_LIST, not
  // read: counted, logged at the first and every 1,024th.
  void IgnoreLeaveReports(uint64_t n);
  uint64_t IgnoredLeaveReportCount() const { return ignoredLeaveReports.load(); }
  // Health reports refused because MAX_HEALTH_REPORT_SENDERS senders were
  // held (counted, logged as above).
  uint64_t RefusedHealthSenderCount() const { return refusedHealthSenders.load(); }
  // The member's own word (on its own connection, or a claim it signed at
  // `claimedAt`), and a member's word that it reached `dna`: the record of
  // an eviction ends (`evicted` says whether there was one, held again or
  // not), and when the member is not held its record (DNA and proof) is
  // returned to take it in again.
  std::optional<MemberInfo> OwnWord(ChMemberID dna, std::optional<int64_t> claimedAt, bool* evicted = nullptr);
  std::optional<MemberInfo> Vouched(ChMemberID dna);
  // Evicted members whose probe is due, with their endpoints (a member held
  // again is not probed; its record stays until its own word).
  std::vector<std::pair<ChMemberID, peer::Endpoint2>> TakeDueProbes();
  size_t DepartedCount();
  // Splits a received list: members blocked by a closed-connection record of
  // the same DNA and proof while not in the trie go to `closed`, the rest to
  // `rest` (order kept).
  void takeClosedMembers(const MemberInfos& in, MemberInfos& rest, std::vector<ChMemberID>& closed);

  // ---- channel peers and colour ----
  void mi_refreshChannelPeerList();
  void mi_limitExtChannelPeers();
  void AddExtChannelPeer(ChMemberID dna, const std::optional<peer::Endpoint2>& ep);
  // Gives every peer whose connection the session manager removed the
  // connection it now holds for that node, or a new one toward the peer's
  // endpoint; the number of peers that have a live one again.
  size_t RenewRemovedConns();
  // A channel peer that has no endpoint takes `ep` (naming the node whose
  // DNA it is) and a connection to it; true when it was such a peer.
  bool GivePeerEndpoint(ChMemberID dna, const peer::Endpoint2& ep);
  // The endpoints (with an address) of the channel and external peers, at
  // most `max`.
  std::vector<std::pair<ChMemberID, peer::Endpoint2>> PeerEndpoints(size_t max);
  // Endpoints of members kept for a channel left without a live channel
  // peer (a joiner whose answering member is gone): UseSpareEndpoints takes
  // up to `n` of them, each once.
  void KeepSpareEndpoints(std::vector<std::pair<ChMemberID, peer::Endpoint2>> eps);
  std::vector<std::pair<ChMemberID, peer::Endpoint2>> UseSpareEndpoints(size_t n);
  bool RemoveExtChannelPeer(ChMemberID dna);
  void mi_addClosedConn(ChMemberID dna);
  // Removes the member and its peer entries (their sessions closed) and
  // records it as evicted (departures.h), with its endpoint when known;
  // true when it was a channel peer.
  bool mi_removeMember(ChMemberID dna);
  bool mi_updateNetworkColor();
  ChMemberID GetColor();
  bool checkValidChannelPeerPair(ChMemberID dna1, ChMemberID dna2);
  bool IsMyPossibleChannelPeer(ChMemberID dna);
  size_t GetChannelPeerLen(bool includeExtChPeer);
  std::vector<ChannelPeer> GetChannelPeerList();
  std::vector<ChMemberID> FetchAskConnectChannelPeers(bool advTime);
  bool HasChannelPeerWithConn(const ConnPtr& conn);
  // The peers (DNA and connection) whose connection has become active since
  // the node last sent them its member list here; each is recorded as sent.
  std::vector<std::pair<ChMemberID, ConnPtr>> TakeNewlyReachedPeers();
  // A peer entry names the connection's node (HasChannelPeerWithConn), or
  // that node is a verified member other than this one: a member that
  // holds this node before this node holds its endpoint reaches it, so a
  // link is never one-way for want of an endpoint.
  bool AcceptsConn(const ConnPtr& conn);
  // (entry, partner) of the DNA; the entry is none when absent.
  std::pair<ChannelPeerPtr, bool> mi_findChannelPeer(ChMemberID dna);
  std::pair<ChannelPeerPtr, bool> FindChannelPeer(ChMemberID dna);
  ChannelPeerPtr mi_findChannelPeerByNodeId(const nodeid::NodeID& id);
  // Channel peers (partner true), then external peers; a true result ends
  // the walk of the current list only.
  void LockEnumChannelPeer(const std::function<bool(const ChannelPeerPtr&, bool partner)>& fn);
  size_t ClosedConnCount();
  uint16_t MaxExtChannelPeers();

  // ---- health and expiry ----
  HealthState getHealthState(ChMemberID dna);
  void changeHealthState(ChMemberID sender, ChMemberID member, bool remove);
  void expireHealthStates(types::LocalTime curTime);
  // A signed health report of `sender` carries `seq`, its time on the
  // sender's clock. True when it is newer than every earlier report of that
  // sender and within CHANNEL_HEALTH_REPORT_WINDOW of `now`; the sequence is
  // then recorded. Reports that fail are replays or stale.
  bool acceptHealthSequence(ChMemberID sender, int64_t seq, types::LocalTime now);
  // The sequence of the node's next own report: now, or one more than the
  // last one when the clock has not moved on.
  int64_t nextOwnHealthSequence();
  // The keep-health step of KeepHealthOfChannelPeer (health.h).
  bool keepHealth(ChMemberID senderDna, const ConnPtr& conn, ChMemberID senderColor);
  void setExpireTime(int64_t interval);
  void CheckPoint();
  bool IsInitialized();
  // Drops the expiry timer when it is set and the channel is exiting or its
  // interval has elapsed; true when it dropped it.
  bool expireIfDue(types::LocalTime now);
  // Drops the expiry timer; true when there was one.
  bool dropExpireTimer();
  std::optional<std::pair<types::LocalTime, int64_t>> ExpireTimer();

  std::string String() const;

  // ---- broadcasts (fanout.h) ----
  // Makes a frame of the content (hash from the hash block when given) and
  // dispatches it from this node; "channel frame memory full" when the
  // frame memory refuses it (nothing is sent).
  Error SendBroadcast(CMD_TYPE cmd, bool useAllRelayPeer, const DataSlice& content,
                      const std::optional<types::ByteView>& hashBlock, ThreadRunMode mode);
  // The same frame sent on one connection only (the receiver passes it on
  // as its handler directs); it enters the frame memory and its hash the
  // history here, so copies that come back are dropped.
  Error SendFrameTo(const ConnPtr& conn, CMD_TYPE cmd, const DataSlice& content,
                    const std::optional<types::ByteView>& hashBlock);
  // Takes a received frame: drops short, old and already seen ones, updates
  // the sender's colour (CMD_FC_BLOCK) and passes it on as `cb` directs.
  Error ReceiveBroadcast(const ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode, const FnChannelReceive& cb);
  Error dispatchMsg(const ConnPtr& conn, const msgx::Msg& m, const channelMsgFrame& frame, bool balancingMsgSendRecv,
                    ThreadRunMode mode, bool useAllRelayPeer, const FnChannelReceive* cb);
  PeerConnLists getChannelPeerConnList(const ConnPtr& exclude, bool countMsgBalance);
  std::pair<PeerConnLists, Error> getChannelPeerConnListAwayFrom(ChMemberID src, const ConnPtr& exclude,
                                                                 bool countMsgBalance);
  std::pair<PeerConnLists, Error> getLimitedChannelPeerConnListToward(const std::vector<ChMemberID>& goals,
                                                                      int limitPerGoal,
                                                                      const std::optional<ChMemberID>& src,
                                                                      const ConnPtr& exclude, bool allowDetour,
                                                                      bool countMsgBalance);

 private:
  // The channel or external peer with the endpoint id, with or without a
  // connection (the colour test of relay targets).
  ChannelPeerPtr mi_findRelayTargetByNodeId(const nodeid::NodeID& id);
  friend TicketChannelPtr NewTicketChannel(ICNode* node, const nodeid::TicketID& tid, ChannelKind kind,
                                           int64_t expireInterval, ChMemberID dna);
  void mi_disconnect(const ConnPtr& udp);
  msgx::Msg frameMsg(CMD_TYPE cmd, const DataSlice& content, const std::optional<types::ByteView>& hashBlock,
                     channelMsgFrame& f);
  void onConnectFailed(ChMemberID dna);
  void mi_connectPeer(ChannelPeer& p, const peer::Endpoint2& ep);

  std::shared_mutex mtxMI;
  uint8_t decoyCount = 0;
  std::optional<std::set<types::Digest>> decoyProofs;
  MemberInfoTrie verifiedMembers;
  std::map<ChMemberID, HealthInfo> healthStates;
  std::map<ChMemberID, int64_t> healthSeqs;  // the newest report time of each sender
  ChannelPeers chPeers;
  ChannelPeers extChPeers;
  uint16_t maxExtChPeer = MIN_EXT_CHANNEL_PEER_LIMIT_SIZE;
  std::vector<closedConnInfo> closedConns;
  MemberDepartures departures;
  // The connection each peer was last sent the member list on.
  std::map<ChMemberID, std::weak_ptr<udpx::UDPConn>> listSentOn;
  std::vector<std::pair<ChMemberID, peer::Endpoint2>> spareEndpoints;
  std::map<ChMemberID, types::LocalTime> keepHealthAnswered;
  types::LocalTime ownAliveAt = 0;
  MemberHearing hearing;
  ChMemberID color = 0;
  int64_t lastOwnHealthSeq = 0;

  std::mutex mtxECH;
  std::optional<Bytes> envProof;
  std::map<std::pair<ChMemberID, Bytes>, bool> proofedCache;
  qc::util::dupchk::DuplicationChecker<MsgHash, uint8_t, msgHashHasher> msgHistory;
  qc::util::dupchk::DuplicationChecker<FrameKey, uint8_t, msgHashHasher> frameMemory;  // on the network clock
  uint64_t refusedFrames = 0;
  std::atomic<uint64_t> ignoredLeaveReports{0};
  std::atomic<uint64_t> refusedHealthSenders{0};
  std::atomic<uint64_t> droppedUnheard{0};
  std::atomic<uint64_t> refusedVouches{0};
  std::atomic<uint64_t> unaskedMembers{0};
  // Counts `n` refusals of a bound, logging at the first and every 1,024th.
  void countRefusals(std::atomic<uint64_t>& count, uint64_t n, const char* what);
  std::vector<unmatchingMessage> unmatchMsgs;
  types::LocalTime ownClaimAt = 0;
  Bytes ownClaim;

 public:
  std::mutex mtxPeer;

 private:
  std::mutex mtxTimer;
  std::optional<std::pair<types::LocalTime, int64_t>> expireTimer;  // (checkpoint, interval)
};

TicketChannelPtr NewTicketChannel(ICNode* node, const nodeid::TicketID& tid, ChannelKind kind, int64_t expireInterval,
                                  ChMemberID dna);

void UpdateTicketChannel(ICNode* node, const TicketChannelPtr& ch, const MemberInfos& received,
                         const std::optional<Bytes>& newEnvProof, ThreadRunMode mode, FnUpdateDone done);
void refreshTicketChannelMembers(ICNode* node, const TicketChannelPtr& ch, const MemberInfos& received,
                                 const std::optional<Bytes>& newEnvProof, ThreadRunMode mode, FnRefreshDone done);
void checkMemberProof(ICNode* node, const TicketChannelPtr& ch, ChMemberID dna, const Bytes& proof,
                      ThreadRunMode mode, std::function<void(bool)> result);
std::string printChannelMember(const MemberInfo& m, ChMemberID ownDna, const ChannelPeers& chPeers,
                               const ChannelPeers& extPeers);

// Sends CMD_FC_WARN_DISCONNECT (Ask false) and closes the channel's session
// on the connection when a ready session exists; nothing otherwise.
void disconnectChannelPeer(TicketChannel& ch, const ConnPtr& udp);
// The message's sender id: the ticket's 32 bytes, empty for an empty ticket.
std::string ticketSenderID(const nodeid::TicketID& tid);

}  // namespace qc::network::peerxnet::fast_channel
