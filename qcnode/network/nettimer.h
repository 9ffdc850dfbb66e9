// Network time: an offset added to the local clock so that the nodes'
// clocks agree. About every 45 s the timer asks every connected peer for its
// network time (MSG_NET_SYNC_TIME), estimates from each reply how far its
// own network time lies from that peer's, and moves its offset by a robust
// mean of those estimates (the interquartile mean: a quarter of the samples,
// at least one when there are more than three, is dropped at each end),
// never by more than TIME_SYNC_MAX_CHANGE per round.
//
// Only replies to requests that this timer sent count: each request is
// remembered per peer with its sequence and send time; a reply must carry
// both back, is measured against the remembered send time (the echoed one is
// not trusted), counts once, and replies to a round that has ended are
// ignored. All arithmetic on received times is checked; a sample that does
// not fit is dropped.
//
// Thread-safe: every field is under one readers-writer lock; requests are
// sent outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "network/message.h"
#include "util/cerrors/error.h"

namespace qc::network {

struct nodeIdRec;
using PeerRef = std::shared_ptr<nodeIdRec>;

inline constexpr int64_t TIME_SYNC_INTERVAL = 45'000'000'000;
inline constexpr int64_t TIME_SYNC_LIMIT = 3'000'000'000;
inline constexpr int64_t TIMESYNC_LOG_THRESHOLD = 100'000'000;
// The largest change of the offset that one round may apply.
inline constexpr int64_t TIME_SYNC_MAX_CHANGE = 1'000'000'000;

// The payload of MSG_NET_SYNC_TIME (20 bytes).
struct msgSyncTime final : IMarshal {
  uint32_t sequence = 0;
  LocalTime curTimeReq = 0;
  NetworkTime curTimeAns = 0;
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, sequence, curTimeReq, curTimeAns); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, sequence, curTimeReq, curTimeAns); }
  Error Marshal(types::Writer& w) const override { return Write(w); }
};

// What the timer needs of the facade.
class NetTimerReceiver {
 public:
  virtual ~NetTimerReceiver() = default;
  virtual std::vector<PeerRef> GetAllPeers() = 0;
  virtual LocalTime GetLocalTime() = 0;
  virtual PeerRef GetPID() = 0;
  virtual Result<MessagePtr> MakeMessageIM(MsgType id, const IMarshal* payload, uint32_t originId) = 0;
  virtual Error sendTimeSyncMsgToPeer(const PeerRef& peer, const MessagePtr& m) = 0;
};

class NetTimer {
 public:
  void Init();
  NetworkTime GetNetworkTimeFromLocalTime(LocalTime t) const;
  LocalTime GetLocalTimeFromNetworkTime(NetworkTime t) const;
  int64_t GetOffset() const;

  // One tick: starts a round 45 s after the last start or end, ends a
  // running round at its deadline. Gives the change applied, or 0.
  int64_t OnTimer(NetTimerReceiver* rcv, const PeerRef& self);
  // A received MSG_NET_SYNC_TIME: answers a request, records a reply.
  // Gives the change applied (0 when none) and an error for a bad payload
  // or a failed answer.
  std::pair<int64_t, Error> OnReceivePeerMessage(NetTimerReceiver* rcv, const PeerRef& sender, const Message& m);
  void OnPeerConnect(NetTimerReceiver* rcv, const PeerRef& peer);
  void OnPeerDisconnect(NetTimerReceiver* rcv, const PeerRef& peer);

  // The change a set of samples gives (interquartile mean, bounded).
  static int64_t computeTimeDifference(std::vector<int64_t> samples);

  uint32_t SyncSequence() const;

 private:
  struct pendingReq {
    uint32_t sequence = 0;
    LocalTime sentAt = 0;
  };
  void synchronizeTimeStart(NetTimerReceiver* rcv, LocalTime now, const PeerRef& self);
  Error synchronizeTimeReq(NetTimerReceiver* rcv, const PeerRef& peer, const PeerRef& self, uint32_t seq);
  int64_t synchronizeTimeEndLocked(LocalTime now);

  mutable std::shared_mutex mtx_;
  int64_t offsetTime_ = 0;
  std::unordered_map<PeerRef, int64_t> deltaTimes_;
  std::unordered_map<PeerRef, pendingReq> pending_;
  LocalTime lastSyncTime_ = 0;
  uint32_t syncSequence_ = 0;
  LocalTime syncEndTime_ = 0;
  int64_t syncReqCount_ = 0;
};

}  // namespace qc::network
