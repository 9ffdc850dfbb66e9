// Health states, keep-health, release requests, the expiry timer of a
// channel and the node's channel map.
#include "network/peerxnet/fast_channel/health.h"

#include <cstdlib>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/msgx/msgx.h"
#include "types/core/round.h"

namespace qc::network::peerxnet::fast_channel {

namespace hlog_ = netsub::prober::utils;

namespace {
// The task counter key of a channel's node.
struct healthTaskNode : taskstat::ICNode {
  explicit healthTaskNode(const nodeid::NodeID& id) : id(id) {}
  nodeid::NodeID GetNodeID() const override { return id; }
  nodeid::NodeID id;
};
}  // namespace

// ---- health states ----

HealthState TicketChannel::getHealthState(ChMemberID dna) {
  // A member without an entry, or whose entry the sweep has erased, gives HEALTH_NONE.
  std::shared_lock g(mtxMI);
  auto it = healthStates.find(dna);
  return it == healthStates.end() ? HEALTH_NONE : it->second.health;
}

// Entries move from silent to alive, not back: a silent report about a member held as alive is
// dropped until the sweep erases that entry. The exception is a member's report of its own leave,
// which overwrites whatever is there.
void TicketChannel::changeHealthState(ChMemberID sender, ChMemberID member, bool remove) {
  if (member == Dna) return;
  if (sender != member && !checkValidChannelPeerPair(sender, member)) return;
  std::unique_lock g(mtxMI);
  if (sender == member && remove) {
    // An expiry of 0 makes the entry due at the next sweep, so an announced leave does not wait
    // out the interval. If the member says it lives before that sweep, the entry turns alive and
    // is erased without removing the member.
    healthStates[member] = {HEALTH_SILENT, 0};
    return;
  }
  // The member's own word that it lives (its answer to a removal report)
  // renews its peer entry's liveness here: a peer reached through relay
  // sends no keep-health.
  if (sender == member) {
    if (ChannelPeerPtr p = mi_findChannelPeer(member).first; p && p->expire) {
      p->expire->checkpoint.store(types::GetCurrentTime());
    }
  }
  auto it = healthStates.find(member);
  // The first report fixes the expiry, so repeated silent reports cannot put off the removal. With
  // a 30 s interval, a member reported silent at 0 s and again at 10 s goes at the first sweep
  // from 30 s on.
  if (it == healthStates.end()) {
    healthStates[member] = {remove ? HEALTH_SILENT : HEALTH_ALIVE,
                            types::GetCurrentTime() + CHANNEL_HEALTHSTATE_EXPIRE_TIME};
    return;
  }
  if (it->second.health == HEALTH_SILENT && !remove) {
    it->second.health = HEALTH_ALIVE;
    if (ChannelPeerPtr p = mi_findChannelPeer(member).first) p->reviveCount.fetch_add(1);
  }
}

void TicketChannel::expireHealthStates(types::LocalTime curTime) {
  std::unique_lock g(mtxMI);
  std::vector<std::pair<ChMemberID, HealthState>> due;
  // Due entries are copied out first, since the second loop erases from healthStates and would
  // invalidate an iteration over it.
  for (const auto& [dna, info] : healthStates)
    if (info.expireTime <= curTime) due.emplace_back(dna, info.health);
  bool peerGone = false;
  for (const auto& [dna, health] : due) {
    // The call stands left of ||, so it runs for each silent member even once peerGone is true;
    // swapped, the removals after the first lost peer would be skipped.
    if (health == HEALTH_SILENT) peerGone = mi_removeMember(dna) || peerGone;
    healthStates.erase(dna);
  }
  if (peerGone) mi_refreshChannelPeerList();
}

// Accepts a report's sequence once per sender and records it. A time exactly one window away from
// now still passes. For a sender last recorded at 100, both 100 and 99 are refused and 101 is
// taken.
bool TicketChannel::acceptHealthSequence(ChMemberID sender, int64_t seq, types::LocalTime now) {
  if (seq - now > CHANNEL_HEALTH_REPORT_WINDOW || now - seq > CHANNEL_HEALTH_REPORT_WINDOW) return false;
  std::unique_lock g(mtxMI);
  // Entries older than the window can go: their reports are refused anyway.
  for (auto it = healthSeqs.begin(); it != healthSeqs.end();) {
    // Same strict bound as the refusal above: erasing an entry still inside the window would let
    // its report be accepted a second time.
    if (now - it->second > CHANNEL_HEALTH_REPORT_WINDOW) {
      it = healthSeqs.erase(it);
    } else {
      ++it;
    }
  }
  auto it = healthSeqs.find(sender);
  if (it != healthSeqs.end() && it->second >= seq) return false;
  // The bound stops new senders only; a known one replaces its own entry and goes on when the map
  // is full.
  if (it == healthSeqs.end() && healthSeqs.size() >= MAX_HEALTH_REPORT_SENDERS) {
    countRefusals(refusedHealthSenders, 1, "health reports past the bound of senders");
    return false;
  }
  // Recorded under the lock held since the comparison, so two tasks bringing the same report
  // cannot both get true.
  healthSeqs[sender] = seq;
  return true;
}

int64_t TicketChannel::nextOwnHealthSequence() {
  std::unique_lock g(mtxMI);
  // Increases even if the clock stands still or steps back, as receivers refuse a sequence not
  // above the last one. After 1000, a clock at 990 gives 1001 and a clock at 1005 gives 1005.
  lastOwnHealthSeq = std::max(types::GetCurrentTime(), lastOwnHealthSeq + 1);
  return lastOwnHealthSeq;
}

// ---- expiry timer ----

void TicketChannel::setExpireTime(int64_t interval) {
  std::lock_guard g(mtxTimer);
  // Arms the timer anew, also after it was dropped, with the interval counted from now.
  expireTimer = std::make_pair(types::GetCurrentTime(), interval);
}

void TicketChannel::CheckPoint() {
  std::lock_guard g(mtxTimer);
  // A dropped timer stays dropped: a refresh does not bring a timed-out channel back.
  if (expireTimer) expireTimer->first = types::GetCurrentTime();
}

bool TicketChannel::IsInitialized() {
  std::lock_guard g(mtxTimer);
  return expireTimer.has_value();
}

bool TicketChannel::expireIfDue(types::LocalTime now) {
  std::lock_guard g(mtxTimer);
  if (!expireTimer) return false;
  // An exiting channel is due whatever its age. Otherwise the end of the interval counts as
  // elapsed: started at 0 s with 60 s, the timer is kept at 59 s and dropped at 60 s.
  if (!IsExiting.load() && now - expireTimer->first < expireTimer->second) return false;
  // Dropped in the same locked step as the test, so only one caller gets true and a timeout is
  // reported once.
  expireTimer.reset();
  return true;
}

bool TicketChannel::dropExpireTimer() {
  std::lock_guard g(mtxTimer);
  const bool had = expireTimer.has_value();
  expireTimer.reset();
  return had;
}

std::optional<std::pair<types::LocalTime, int64_t>> TicketChannel::ExpireTimer() {
  std::lock_guard g(mtxTimer);
  return expireTimer;
}

// ---- periodic work ----

namespace {
// The digest comes from the caller, so a health check computes it once per channel; the colour is
// read at sending.
void sendKeepHealthWithDigest(TicketChannel& ch, const ConnPtr& conn, uint64_t members) {
  if (!conn) return;
  msgx::Msg m;
  m.Type = pxenv::CMD_FC_KEEP_HEALTH;
  m.SenderID = ticketSenderID(ch.TicketID);
  m.Content = msgx::EncodeContent(FC_NetworkColor{ch.Dna, ch.GetColor(), members});
  (void)conn->Send(m);
}
// Holds shared pointers, so the channel and the connection last until the message is sent after
// the enumeration.
struct keepHealthSend {
  TicketChannelPtr ch;
  ConnPtr udp;
  uint64_t members = 0;
};
}  // namespace

std::vector<RemoveRec> HealthCheckClosest(ICNode& node, std::vector<PeerConnRec>* unanswered) {
  std::vector<RemoveRec> removes;
  std::vector<keepHealthSend> sends;
  removes.reserve(20);
  sends.reserve(20);
  const types::LocalTime now = types::GetCurrentTime();
  node.ChannelMap().Enum([&](const nodeid::TicketID&, const TicketChannelPtr& ch) {
    if (!ch || ch->IsExiting.load() || !ch->IsInitialized()) return false;
    (void)ch->RenewRemovedConns();
    const uint64_t members = ch->MemberDigest();
    // Gathered here and asked after the walk, because asking may remove the peer from the list
    // being walked.
    std::vector<std::pair<ChMemberID, ConnPtr>> expiredExt;
    ch->LockEnumChannelPeer([&](const ChannelPeerPtr& p, bool partner) {
      // A peer reached through relay expires too: a dead member whose
      // reconnection failed counts as relayed, and would stay everywhere.
      // A live one answers the removal report, which keeps it (see
      // changeHealthState).
      const bool relayed = p->IsUsingRelay();
      if (p->expire && p->expire->Expired(now)) {
        if (partner) {
          removes.push_back({ch, p->dna});
        } else {
          expiredExt.emplace_back(p->dna, p->udp);
        }
        // An expired peer gets no keep-health and is not listed as unanswered.
        return false;
      }
      // A peer met without a timer starts a full interval here, so it cannot expire in this pass.
      if (!p->expire) p->expire = NewLivenessTimer();
      if (!relayed && p->HasLiveConn()) {
        sends.push_back({ch, p->udp, members});
        // External peers are left out because keepHealth does not refresh their checkpoint; they
        // would look unanswered however often they wrote.
        if (partner && unanswered && now - p->expire->checkpoint.load() >= CHANNEL_UNANSWERED_HEALTH_TIME) {
          unanswered->push_back({ch, p->dna, p->udp});
        }
      }
      return false;
    });
    for (const auto& [dna, udp] : expiredExt) {
      // The lists were unlocked after the walk: the peer may be gone by now or have become a
      // channel peer, which is not asked for release.
      const auto found = ch->FindChannelPeer(dna);
      const ChannelPeerPtr p = found.first;
      if (!p || found.second) continue;
      ConnPtr conn;
      // Called just for its lock: keepHealth may replace p->udp under mtxMI, so the pointer is
      // copied while that is held.
      ch->LockVerifiedMembers([&](MemberInfoTrie&) { conn = p->udp; });
      if (conn) askDisconnectExtChannelPeer(node, ch, dna, conn);
    }
    return false;
  });
  for (const keepHealthSend& s : sends) sendKeepHealthWithDigest(*s.ch, s.udp, s.members);
  return removes;
}

void SendKeepHealth(TicketChannel& ch, const ConnPtr& conn) { sendKeepHealthWithDigest(ch, conn, ch.MemberDigest()); }

std::vector<PeerConnRec> NewlyReachedChannelPeers(ICNode& node) {
  std::vector<PeerConnRec> out;
  node.ChannelMap().Enum([&](const nodeid::TicketID&, const TicketChannelPtr& ch) {
    if (!ch || ch->IsExiting.load() || !ch->IsInitialized()) return false;
    for (auto& [dna, conn] : ch->TakeNewlyReachedPeers()) out.push_back({ch, dna, std::move(conn)});
    return false;
  });
  return out;
}

void ExpireMemberHealthStates(ICNode& node) {
  const types::LocalTime now = types::GetCurrentTime();
  node.ChannelMap().Enum([&](const nodeid::TicketID&, const TicketChannelPtr& ch) {
    // Exiting and timed-out channels are swept too, unlike in the health check.
    if (ch) ch->expireHealthStates(now);
    return false;
  });
}

void AdvanceTimeChannelMessageHistory(ICNode& node) {
  const types::LocalTime now = types::GetCurrentTime();
  node.ChannelMap().Enum([&](const nodeid::TicketID&, const TicketChannelPtr& ch) {
    if (ch && !ch->IsExiting.load()) ch->advanceMsgHistoryTime(now);
    return false;
  });
}

bool TicketChannel::keepHealth(ChMemberID senderDna, const ConnPtr& conn, ChMemberID senderColor) {
  // The sender is the node at the other end of the connection: its
  // authenticated id must be the one whose DNA it claims, and the one the
  // peer entry knows.
  std::shared_ptr<const nodeid::NodeID> pid = conn ? conn->GetPeerNodeId() : nullptr;
  if (!pid || !nodeid::VerifyDna(senderDna, *pid, TicketID)) return false;
  std::unique_lock g(mtxMI);
  auto [p, partner] = mi_findChannelPeer(senderDna);
  if (!p) return false;
  // An entry learnt from a list may have no node id yet; the DNA check above is then what ties the
  // connection to it.
  if (p->ep.NodeID && *p->ep.NodeID != *pid) return false;
  // The peer's own connection: an entry whose connection is gone (the peer
  // started again and the session manager made a new one) takes it, else
  // the report would keep alive an entry that reaches nobody.
  // So does an entry that never had one (a member learnt from a list, whose
  // endpoint is not known here): the link the peer holds becomes two-way.
  if (!p->HasLiveConn() && !conn->Removed.load()) {
    p->udp = conn;
    if (!p->ep.NodeID) p->ep.NodeID = *pid;
  }
  p->isReceivedColorMsg.store(true);
  const bool colorChanged = p->color.load() != senderColor;
  if (colorChanged) p->color.store(senderColor);
  if (!p->expire) p->expire = NewLivenessTimer();
  // Only a channel peer's liveness is renewed. An external peer runs out even while it writes, and
  // HealthCheckClosest then asks it for release.
  if (partner && p->ep.NodeID) p->expire->checkpoint.store(types::GetCurrentTime());
  // On its own connection: it is heard (see hearing.h).
  hearing.Heard(senderDna, types::GetCurrentTime());
  if (colorChanged) mi_updateNetworkColor();
  auto it = healthStates.find(senderDna);
  // The state is only read here: further keep-health messages also return true until an alive
  // report passes through changeHealthState or the sweep erases the entry.
  return it != healthStates.end() && it->second.health == HEALTH_SILENT;
}

bool KeepHealthOfChannelPeer(const TicketChannelPtr& ch, ChMemberID senderDna, const ConnPtr& conn,
                             ChMemberID senderColor) {
  if (!ch || !ch->IsInitialized()) return false;
  return ch->keepHealth(senderDna, conn, senderColor);
}

void askDisconnectExtChannelPeer(ICNode& node, const TicketChannelPtr& ch, ChMemberID dna, const ConnPtr& conn) {
  udpx::ISessionMgr* mgr = node.GetISessionMgr();
  // Without a session no answer could arrive, so the peer is removed at once.
  if (!conn || !mgr || !mgr->HasSession(conn, &ch->TicketID, true)) {
    ch->RemoveExtChannelPeer(dna);
    return;
  }
  // A weak pointer, so a pending request does not keep a dropped channel alive.
  std::weak_ptr<TicketChannel> weak = ch;
  protocolback::Binding bind;
  bind.Conn = conn;
  if (auto pid = conn->GetPeerNodeId()) bind.Peer = *pid;
  // Registered before sending, so that the answer finds its handler; the index travels in the
  // message as CBIndex.
  const int32_t idx = node.ProtocolCB().AddTimedCallback(
      healthTaskNode(node.GetNodeID()), CHANNEL_ASK_DISCONNECT_WAIT_TIME,
      [weak, dna](const std::string&, const types::Bytes& content, const ConnPtr&, ThreadRunMode) {
        TicketChannelPtr c = weak.lock();
        if (!c) return;
        bool consent = false;
        types::BytesReader r(content);
        // BinaryReads gives a true value on error, so empty or unreadable content counts as a
        // refusal.
        if (types::BinaryReads(r, consent)) consent = false;
        if (consent) {
          c->RemoveExtChannelPeer(dna);
        } else {
          // The peer's own liveness timer stays expired, so the next health check asks again.
          c->CheckPoint();
        }
      },
      [weak, dna](int32_t, ThreadRunMode) {
        if (TicketChannelPtr c = weak.lock()) c->RemoveExtChannelPeer(dna);
      },
      bind);
  msgx::Msg m;
  m.Type = pxenv::CMD_FC_WARN_DISCONNECT;
  m.SenderID = ticketSenderID(ch->TicketID);
  m.CBIndex = idx;
  m.Content = msgx::EncodeContent(ContentWarnDisconnectChannelPeer{ch->Dna, true});
  (void)conn->Send(m);
}

// ---- the node's channel map ----

FnTicketTimeout TripChannel::timeoutCallback() {
  // Returns a copy, so the callback runs without m held and may itself set a new one.
  std::shared_lock g(m);
  return onTicketTimeout;
}

void TripChannel::SetCallbackForTimeoutTicket(FnTicketTimeout cb) {
  std::unique_lock g(m);
  onTicketTimeout = std::move(cb);
}

void TripChannel::CleanupTimeoutTicket(const nodeid::NodeID& own) {
  const FnTicketTimeout cb = timeoutCallback();
  const types::LocalTime now = types::GetCurrentTime();
  std::vector<nodeid::TicketID> timedOut;
  Enum([&](const nodeid::TicketID&, const TicketChannelPtr& ch) {
    // expireIfDue stands before cb, so timers are dropped even without a callback; one set later
    // does not hear of them.
    if (ch && ch->expireIfDue(now) && cb) timedOut.push_back(ch->TicketID);
    return false;
  });
  for (const nodeid::TicketID& tid : timedOut) {
    hlog_::Print(hlog_::DEBUG_PRINT_FLAGS::ON, "red", "%.4x : fast_track.CleanupTimeoutTicket: %.4x\n", own, tid);
    cb(tid);
  }
}

void TripChannel::ClearAllObjTrip() {
  const FnTicketTimeout cb = timeoutCallback();
  std::vector<nodeid::TicketID> cleared;
  Enum([&](const nodeid::TicketID&, const TicketChannelPtr& ch) {
    // Age does not matter here, but a channel whose timer is already gone is not reported again.
    if (ch && ch->dropExpireTimer()) cleared.push_back(ch->TicketID);
    return false;
  });
  if (!cb) return;
  for (const nodeid::TicketID& tid : cleared) cb(tid);
}

std::vector<nodeid::TicketID> TripChannel::GetAllTicketIds() {
  std::vector<nodeid::TicketID> out;
  Enum([&](const nodeid::TicketID&, const TicketChannelPtr& ch) {
    if (ch && ch->IsInitialized()) out.push_back(ch->TicketID);
    return false;
  });
  return out;
}

void TripChannel::CloseSession(const nodeid::TicketID& tid) {
  TicketChannelPtr ch = Get(tid);
  if (!ch || ch->IsExiting.load()) return;
  ch->CloseSession();
}

// ---- signed health reports ----

Result<Bytes> encodeContentInformFastChannelHealthChange(TicketChannel& ch, const nodeid::NodeID& ownId,
                                                         const Bytes& ownPk, const Bytes& ownSk, ChMemberID member,
                                                         bool remove) {
  HealthChangeReport rep;
  rep.Sender = ch.Dna;
  rep.SenderNodeId = ownId;
  rep.SenderPk = ownPk;
  rep.Member = member;
  rep.Remove = remove;
  // If a later step fails this number is lost, which does no harm: receivers want increasing
  // values, not consecutive ones.
  rep.Seq = ch.nextOwnHealthSequence();
  types::Buffer signedPart;
  if (Error e = rep.Write(signedPart)) return e;
  Bytes sig = nodeid::SignByNodeSk(ownSk, signedPart.View());
  if (sig.empty()) return Error::Text("sign failure");
  types::Buffer out;
  // The signed bytes travel as one string, so the receiver checks the signature over what it
  // received instead of encoding the fields again.
  if (Error e = types::BinaryWrites(out, types::BinData(signedPart.Take()), types::BinData(sig))) return e;
  return out.Take();
}

Result<HealthChangeReport> readContentInformFastChannelHealthChange(const nodeid::TicketID& tid,
                                                                    types::ByteView content) {
  types::BytesReader outer(content);
  types::BinData signedPart, sig;
  if (Error e = types::BinaryReads(outer, signedPart, sig)) return e;
  HealthChangeReport rep;
  types::BytesReader inner(signedPart);
  if (Error e = rep.Read(inner)) return e;
  if (inner.Len() != 0) return Error::Text("trailing bytes in health report");
  // The checks form a chain: the DNA must come from the node id in this ticket, and that id must
  // fit the key that signed. A DNA made for another ticket does not match.
  if (!nodeid::VerifyDna(rep.Sender, rep.SenderNodeId, tid)) return Error::Text("invalid sender dna");
  if (!nodeid::VerifyByNodePk(rep.SenderNodeId, rep.SenderPk, signedPart, sig))
    return Error::Text("sign verification failure");
  return rep;
}

Result<HealthChangeReport> decodeContentInformFastChannelHealthChange(TicketChannel& ch, types::ByteView content,
                                                                      types::LocalTime now) {
  auto rep = readContentInformFastChannelHealthChange(ch.TicketID, content);
  if (!rep.ok()) return rep;
  // Comes last because it records the sequence: done earlier, content with a bad signature could
  // use up a sequence and get the sender's real reports refused as stale.
  if (!ch.acceptHealthSequence(rep->Sender, rep->Seq, now)) return Error::Text("stale health report");
  return rep;
}

}  // namespace qc::network::peerxnet::fast_channel
