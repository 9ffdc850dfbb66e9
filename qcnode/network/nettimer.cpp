/*
 * Runs the rounds that move offsetTime_. OnTimer starts a round and asks the peers,
 * OnReceivePeerMessage turns each matching reply into one sample in deltaTimes_, and
 * synchronizeTimeEndLocked folds the samples into one change, either once enough replies are in or
 * at the deadline. pending_ ties a reply to its request, and emptying it is what closes a round to
 * late replies. Calls to the receiver are made with mtx_ released, since they send messages and
 * reach into other objects with locks of their own.
 */
#include "network/nettimer.h"

#include <algorithm>
#include <mutex>

namespace qc::network {

// offsetTime_ is kept, so a repeated Init does not throw away the time already agreed. With
// lastSyncTime_ at 0, the first tick starts a round once the local clock reads at least
// TIME_SYNC_INTERVAL.
void NetTimer::Init() {
  std::unique_lock g(mtx_);
  deltaTimes_.clear();
  pending_.clear();
  lastSyncTime_ = 0;
  syncSequence_ = 0;
  syncEndTime_ = 0;
  syncReqCount_ = 0;
}

NetworkTime NetTimer::GetNetworkTimeFromLocalTime(LocalTime t) const {
  std::shared_lock g(mtx_);
  return t + offsetTime_;
}

LocalTime NetTimer::GetLocalTimeFromNetworkTime(NetworkTime t) const {
  std::shared_lock g(mtx_);
  return t - offsetTime_;
}

int64_t NetTimer::GetOffset() const {
  std::shared_lock g(mtx_);
  return offsetTime_;
}

uint32_t NetTimer::SyncSequence() const {
  std::shared_lock g(mtx_);
  return syncSequence_;
}

int64_t NetTimer::computeTimeDifference(std::vector<int64_t> samples) {
  const size_t c = samples.size();
  if (c == 0) return 0;
  std::sort(samples.begin(), samples.end());
  size_t drop = c / 4;
  if (c > 3 && drop == 0) drop = 1;
  // Samples may lie near the ends of the 64-bit range, so even two of them could overflow an
  // int64_t sum.
  __int128 sum = 0;
  for (size_t i = drop; i < c - drop; ++i) sum += samples[i];
  const int64_t used = static_cast<int64_t>(c - 2 * drop);
  const __int128 mean = sum / used;  // truncates toward zero
  return static_cast<int64_t>(std::clamp<__int128>(mean, -TIME_SYNC_MAX_CHANGE, TIME_SYNC_MAX_CHANGE));
}

int64_t NetTimer::OnTimer(NetTimerReceiver* rcv, const PeerRef& self) {
  const LocalTime now = rcv->GetLocalTime();
  LocalTime last, end;
  {
    std::shared_lock g(mtx_);
    last = lastSyncTime_;
    end = syncEndTime_;
  }
  if (now - last >= TIME_SYNC_INTERVAL) {
    synchronizeTimeStart(rcv, now, self);
    return 0;
  }
  // An end time of 0 means that no round is running.
  if (end != 0 && now >= end) {
    std::unique_lock g(mtx_);
    if (syncEndTime_ == 0) return 0;  // a reply ended it meanwhile
    return synchronizeTimeEndLocked(now);
  }
  return 0;
}

void NetTimer::synchronizeTimeStart(NetTimerReceiver* rcv, LocalTime now, const PeerRef& self) {
  uint32_t seq;
  {
    std::unique_lock g(mtx_);
    lastSyncTime_ = now;
    ++syncSequence_;
    // After wrapping around, the sequence skips 0, which stays the value for "no round yet".
    if (syncSequence_ == 0) syncSequence_ = 1;
    syncEndTime_ = now + TIME_SYNC_LIMIT;
    syncReqCount_ = 0;
    seq = syncSequence_;
  }
  const std::vector<PeerRef> peers = rcv->GetAllPeers();
  {
    // Counted before the first send, so that a quick reply is tested against the full number of
    // peers.
    std::unique_lock g(mtx_);
    syncReqCount_ += static_cast<int64_t>(peers.size());
  }
  for (const PeerRef& p : peers) synchronizeTimeReq(rcv, p, self, seq);
}

Error NetTimer::synchronizeTimeReq(NetTimerReceiver* rcv, const PeerRef& peer, const PeerRef& self, uint32_t seq) {
  if (!peer || peer == self) return {};
  msgSyncTime req;
  req.sequence = seq;
  req.curTimeReq = rcv->GetLocalTime();
  {
    // Stored before the send, since the reply may arrive on another thread at once. A second
    // request to the same peer replaces the first, whose reply then no longer matches.
    std::unique_lock g(mtx_);
    pending_[peer] = pendingReq{seq, req.curTimeReq};
  }
  auto m = rcv->MakeMessageIM(MSG_NET_SYNC_TIME, &req, 0);
  if (!m.ok()) return m.error();
  if (!*m) return Error::Text("message encoding error");
  return rcv->sendTimeSyncMsgToPeer(peer, *m);
}

// A peer that joins during a round takes part in it, but does not raise syncReqCount_. Between
// rounds its sample waits in deltaTimes_ for the next end.
void NetTimer::OnPeerConnect(NetTimerReceiver* rcv, const PeerRef& peer) {
  synchronizeTimeReq(rcv, peer, rcv->GetPID(), SyncSequence());
}

void NetTimer::OnPeerDisconnect(NetTimerReceiver*, const PeerRef& peer) {
  std::unique_lock g(mtx_);
  deltaTimes_.erase(peer);
  pending_.erase(peer);
}

std::pair<int64_t, Error> NetTimer::OnReceivePeerMessage(NetTimerReceiver* rcv, const PeerRef& sender,
                                                         const Message& m) {
  msgSyncTime st;
  types::BytesReader r(m.Data.View());
  if (Error e = st.Read(r)) return {0, e};
  if (st.curTimeAns == 0) {
    // A request: answer with our network time.
    const LocalTime now = rcv->GetLocalTime();
    // The sequence and request time go back unchanged, because the asker matches on both.
    st.curTimeAns = GetNetworkTimeFromLocalTime(now);
    if (st.curTimeAns == 0) st.curTimeAns = 1;  // 0 would read as a request
    auto ans = rcv->MakeMessageIM(MSG_NET_SYNC_TIME, &st, 0);
    if (!ans.ok()) return {0, ans.error()};
    if (!*ans) return {0, Error::Text("message encoding error")};
    return {0, rcv->sendTimeSyncMsgToPeer(sender, *ans)};
  }
  // A reply.
  const LocalTime now = rcv->GetLocalTime();
  std::unique_lock g(mtx_);
  if (st.sequence != syncSequence_) return {0, {}};
  auto it = pending_.find(sender);
  if (it == pending_.end() || it->second.sequence != st.sequence || it->second.sentAt != st.curTimeReq)
    return {0, {}};  // not an answer to a request of ours
  const LocalTime sentAt = it->second.sentAt;
  pending_.erase(it);
  // The local clock stepped back during the exchange, so no midpoint can be formed.
  if (now < sentAt) return {0, {}};
  // delta = answer - (midpoint of the exchange + offset), checked.
  const __int128 mid = static_cast<__int128>(sentAt) + (static_cast<__int128>(now) - sentAt) / 2;
  // Sent at 1000 ms and received at 1010 ms gives the midpoint 1005; with offset 0, an answer of
  // 1025 is a sample of +20 ms.
  const __int128 delta = static_cast<__int128>(st.curTimeAns) - (mid + offsetTime_);
  if (delta > INT64_MAX || delta < INT64_MIN) return {0, {}};
  deltaTimes_[sender] = static_cast<int64_t>(delta);
  const int64_t n = static_cast<int64_t>(deltaTimes_.size());
  // Of 8 peers asked, 6 replies end the round early; of 6 asked, three quarters is 4, so the
  // minimum of 5 decides. With fewer than 5 samples only the deadline ends it.
  if (n >= 5 && n >= syncReqCount_ * 3 / 4) return {synchronizeTimeEndLocked(now), {}};
  return {0, {}};
}

// The caller holds mtx_ exclusively. The sequence is not advanced here, so clearing pending_ is
// what makes late replies of this round fail to match. Without samples the change is 0, yet the
// next round still waits a full interval from now.
int64_t NetTimer::synchronizeTimeEndLocked(LocalTime now) {
  std::vector<int64_t> samples;
  samples.reserve(deltaTimes_.size());
  for (const auto& [p, d] : deltaTimes_) samples.push_back(d);
  const int64_t change = computeTimeDifference(std::move(samples));
  lastSyncTime_ = now;
  offsetTime_ += change;
  syncEndTime_ = 0;
  deltaTimes_.clear();
  pending_.clear();
  syncReqCount_ = 0;
  return change;
}

}  // namespace qc::network
