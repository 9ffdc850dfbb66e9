/*
 * Sending starts in SendToPeerOrThroughRelay, which chooses the local handler, a direct connection
 * or SendThroughRelays; the last tries the memorized relay before other candidates. Arriving
 * messages pass RelayStep, which filters duplicates and then either feeds the message back into
 * the send path or rewrites it for local handling and answers with a delivery notice.
 * ReceiveNotifyRelaySuccess moves that notice one hop back along relayMsgHistory and fills
 * relayTargetHistory, which later sends read. A hash must be recorded by IsDupRelayMsg before
 * noteSentTo can add neighbours to it, and the previous hop must be read before a send replaces
 * SenderID.
 */
#include "network/peerxnet/pxnet/relay/relay.h"

#include <algorithm>
#include <cstring>

#include "network/netsub/datatrain/datatrain.h"
#include "network/netsub/prober/utils/utils.h"

namespace qc::network::peerxnet::pxnet::relay {

namespace putils = netsub::prober::utils;
using qc::util::dupchk::UpdateData;
using qc::util::dupchk::UpdateNone;

namespace {

// Channel ticket ids pass through here as well as node ids, so either can stand as the sender in a
// record or a hash.
NodeID relayIdOf(const std::string& raw) { return netsub::nodeid::BinStrToNodeID(raw); }

// Takes the peer from the connection, not from a message's SenderID. The pointer is loaded once,
// so the null test and the dereference see the same object; an empty id means no connection or no
// bound peer.
NodeID relayConnPeer(const ConnPtr& conn) {
  if (!conn) return NodeID{};
  std::shared_ptr<const NodeID> id = conn->PeerNodeId.load();
  return id ? *id : NodeID{};
}

const Error errDestNil = Error::Text("destination nil");
const Error errDestEmpty = Error::Text("destination id empty");
// Also the answer when the depth limit is reached on a direct connection.
const Error errReturnToSender = Error::Text("Cannot return to sender");
const Error errNotDialled = Error::Text("no connection: connection attempt has not been made yet");
const Error errDialing = Error::Text("no connection: connection attempt is in progress");
const Error errBootNoFromID = Error::Text("im Boot but no FromID");
const Error errMaxDepth = Error::Text("SendToPeer MaxRelay Depth");
const Error errNoRelay = Error::Text("Not SendTo Kademila Relay");
const Error errNoConnection = Error::Text("Not found connection");

}  // namespace

// Hashes computed here are cut from a BLAKE2b digest, so their leading bytes spread well enough
// without more mixing. The memcpy avoids alignment and aliasing trouble.
size_t DupHashHasher::operator()(const DupHash& h) const {
  size_t v = 0;
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}
size_t NodeIdHasher::operator()(const NodeID& id) const {
  size_t v = 0;
  std::memcpy(&v, id.data(), sizeof v);
  return v;
}

// ---- records ----

Error contentRelayDoneNotification::Write(types::Writer& w) const {
  // The field order is the wire form: hash at byte 0, target at 16, counter at 48. Read must keep
  // the same order.
  return types::BinaryWrites(w, relayMsgHash, target, ctr);
}
Error contentRelayDoneNotification::Read(types::ByteReader& r) {
  return types::BinaryReads(r, relayMsgHash, target, ctr);
}

void RelayStat::Increase(int index) {
  if (index < 0 || index >= static_cast<int>(values.size())) return;
  std::lock_guard<std::mutex> g(mutex);
  ++values[static_cast<size_t>(index)];
}

bool RelayStat::ReturnTrueAndResetIfElapsed(types::TimeDuration d, types::LocalTime now) {
  std::lock_guard<std::mutex> g(mutex);
  // The first call only sets the baseline, so it answers true even with all counters at zero.
  if (!last) {
    last = now;
    previousValues = values;
    return true;
  }
  // Exactly d is not enough: with d of 60 s and a last time of 0, a call at 60 s is refused and
  // one at 61 s goes on.
  if (now - *last <= d.ns) return false;
  // The wait restarts even when the counters turn out unchanged, so a quiet check at 200 s with d
  // of 60 s puts off the next true answer until after 260 s.
  last = now;
  if (values == previousValues) return false;
  previousValues = values;
  return true;
}

std::array<uint32_t, 3> RelayStat::GetRelayCounter() const {
  std::lock_guard<std::mutex> g(mutex);
  return values;
}

// The hop counter and the per-hop SenderID stay out of the hash, since both change on the way.
// That lets each hop recognise the message and lets verifiedAtTarget compute the same value again;
// a change of field order here must reach all nodes.
DupHash CalculateRelayHash(const msgx::Msg& m, const NodeID& target, const std::string& originator) {
  types::Buffer h(66);
  (void)types::BinaryWrites(h, target, m.Type, relayIdOf(originator));
  netsub::datatrain::DataSlice content = m.Content;
  const types::Digest d = content.PushFront(h.View()).Blake2bSum256();
  DupHash out{};
  std::copy(d.begin(), d.begin() + out.size(), out.begin());
  return out;
}

DupHash calcRelayHashFromFastChannelHash(const DupHash& chHash, const NodeID& target, const std::string& ticket) {
  // 16 bytes of channel hash, 32 of target and 32 of ticket make the 80. The message content is
  // not hashed; the channel hash takes its place.
  types::Buffer b(80);
  (void)types::BinaryWrites(b, chHash, target, relayIdOf(ticket));
  const types::Digest d = netsub::datatrain::DataSlice::Copy(b.View()).Blake2bSum256();
  DupHash out{};
  std::copy(d.begin(), d.begin() + out.size(), out.begin());
  return out;
}

// ---- the relay ----

void Relay::advanceLocked(types::LocalTime now) {
  // Less than one step after the last advance this returns at once, so calling it on every history
  // access is cheap. One timestamp serves both histories because they move together.
  if (now - lastAdvance_ < pxenv::RELAY_MSG_STEP_TIME.ns) return;
  relayMsgHistory.AdvanceTime(now);
  relayTargetHistory.AdvanceTime(now);
  lastAdvance_ = now;
}

// Keeps a reference, so the host must outlive the relay, and it must already be able to answer
// Now() while this runs.
Relay::Relay(RelayHost& host) : host_(host) {
  const types::LocalTime now = host_.Now();
  lastAdvance_ = now;
  relayMsgHistory.Init(now, pxenv::RELAY_MSG_MEMORIZE_TIME.ns, pxenv::RELAY_MSG_STEP_TIME.ns);
  relayTargetHistory.Init(now, pxenv::RELAY_MSG_MEMORIZE_TIME.ns, pxenv::RELAY_MSG_STEP_TIME.ns);
}

// Type and content must be final before this call, because the hash covers them and the target
// checks it.
msgx::Relay Relay::newRelayInfo(const msgx::Msg& m, const NodeID& target, types::ShardNum targetSid) const {
  msgx::Relay r;
  const std::string own = host_.OwnID().AsBinStr();
  r.DupHash = CalculateRelayHash(m, target, own);
  r.TargetID = target;
  r.TargetSID = targetSid;
  r.SenderID = own;
  r.SenderSID = host_.OwnShard();
  r.Ctr = 0;
  return r;
}

// The ticket takes the place of the originator's node id, both in the hash and in SenderID. The
// target's shard is not known here, hence -1.
msgx::Relay Relay::newFastChannelRelayInfo(const DupHash& chHash, const NodeID& target,
                                           const std::string& ticket) const {
  msgx::Relay r;
  r.DupHash = calcRelayHashFromFastChannelHash(chHash, target, ticket);
  r.TargetID = target;
  r.TargetSID = -1;
  r.SenderID = ticket;
  r.SenderSID = host_.OwnShard();
  r.Ctr = 0;
  return r;
}

// Overwrites the previous hop's id, so a caller that still needs it must copy it first. Without a
// receiver shard, Sids is left as it was.
void Relay::stampSender(msgx::Msg& m, std::optional<types::ShardNum> receiverSid) const {
  m.SenderID = host_.OwnID().AsBinStr();
  if (receiverSid) m.Sids = msgx::SIDs{host_.OwnShard(), *receiverSid};
}

bool Relay::IsDupRelayMsg(const msgx::Msg& m) {
  if (!m.Relay) return false;
  std::lock_guard<std::mutex> g(mtxRelayHistory);
  advanceLocked(host_.Now());
  auto [rec, found] = relayMsgHistory.CheckData(m.Relay->DupHash, UpdateNone, RelayRecord{});
  // A copy with a lower counter is still reported as a duplicate but takes over the record. If P
  // delivered it at counter 3 and Q does at 1, the answer is true and notices now go back through
  // Q. SentTo is kept, so notices from neighbours already served still count; an equal counter
  // changes nothing.
  if (!found || m.Relay->Ctr < rec.Ctr) {
    if (!found) rec = RelayRecord{};
    rec.Node = relayIdOf(m.SenderID);
    rec.Ctr = m.Relay->Ctr;
    rec.Target = m.Relay->TargetID;
    relayMsgHistory.Register(m.Relay->DupHash, UpdateData, std::move(rec));
  }
  return found;
}

void Relay::noteSentTo(const DupHash& hash, const NodeID& neighbour) {
  std::lock_guard<std::mutex> g(mtxRelayHistory);
  advanceLocked(host_.Now());
  auto [rec, found] = relayMsgHistory.CheckData(hash, UpdateNone, RelayRecord{});
  // A hash that was never recorded, or has aged out, is ignored; this method does not create
  // records.
  if (!found) return;
  if (std::find(rec.SentTo.begin(), rec.SentTo.end(), neighbour) != rec.SentTo.end()) return;
  // Past the cap the neighbour is not recorded, and a delivery notice from it will therefore not
  // be accepted.
  if (rec.SentTo.size() >= MAX_RELAY_NEXT_HOPS) return;
  rec.SentTo.push_back(neighbour);
  relayMsgHistory.Register(hash, UpdateData, std::move(rec));
}

void Relay::forgetMemorizedRelay(const NodeID& target) {
  std::lock_guard<std::mutex> g(mtxRelayHistory);
  advanceLocked(host_.Now());
  relayTargetHistory.Unregister(target);
}

std::optional<NodeCtrPair> Relay::MemorizedRelay(const NodeID& target) {
  std::lock_guard<std::mutex> g(mtxRelayHistory);
  advanceLocked(host_.Now());
  auto [pair, found] = relayTargetHistory.CheckData(target, UpdateNone, NodeCtrPair{});
  if (!found) return std::nullopt;
  return pair;
}

Error Relay::SendToPeerOrThroughRelay(const Peer* dest, msgx::Msg& m, ThreadRunMode mode) {
  if (dest == nullptr) {
    putils::PrintError("SendToPeerOrThroughRelay: dest nil\n");
    return errDestNil;
  }
  if (dest->ID.IsEmpty()) {
    putils::PrintError("dest id empty\n");
    return errDestEmpty;
  }
  const NodeID own = host_.OwnID();
  // A message to this node goes to its handler before any connection or relay part is considered.
  if (dest->ID == own) return host_.SendCmdEvenSelf(m, mode);
  // Forced relaying hides the connection, so even a connected peer goes on to the dial state
  // below, where success leads to the relay branch.
  ConnPtr conn = host_.ForceRelay() ? nullptr : host_.GetPeerConn(dest->ID);
  if (conn) {
    if (m.Relay) {
      ++m.Relay->Ctr;
      // The counter is raised before the test: a message arriving with 4 becomes 5 and is refused,
      // one arriving with 3 still goes out.
      const bool depth = m.Relay->Ctr >= MAX_RELAY_DEPTH;
      if (depth) putils::PrintError("relay depth reached toward %.4x\n", dest->ID);
      if (depth || dest->ID == relayIdOf(m.SenderID) || dest->ID.AsBinStr() == m.Relay->SenderID)
        return errReturnToSender;
    }
    // Must follow the comparison above, which needs SenderID as it was received.
    stampSender(m, dest->SID);
    Error err = host_.SendOn(conn, m);
    if (!err && m.Relay) noteSentTo(m.Relay->DupHash, dest->ID);
    return err;
  }
  // The two refusals leave the message without a new relay part, so the caller can send it again
  // later. Failed and successful dial states both fall to the relay branch.
  switch (host_.GetPingSent(dest->ID)) {
    case udpx::PeerHoleInit:
      putils::PrintError("%s: no connection: connection attempt has not been made yet des:%s\n",
                         host_.OwnID().toShortHex(), dest->ID.toShortHex());
      return errNotDialled;
    case udpx::PeerHoleTrying:
      putils::PrintError("no connection: connection attempt is in progress %.4x\n", dest->ID);
      return errDialing;
    default:
      return SendThroughRelays(*dest, m, mode);
  }
}

Error Relay::SendThroughRelays(Peer dest, msgx::Msg& m, ThreadRunMode mode) {
  (void)mode;
  const NodeID own = host_.OwnID();
  // A peer without FromID is attributed to the boot node. Only when this node is itself that boot
  // node does the send end here; an unknown boot id is zero and lets it go on.
  if (dest.FromID.IsEmpty()) {
    dest.FromID = host_.BootNodeID();
    if (own == dest.FromID) {
      putils::PrintError("im Boot but no FromID %.4x\n", own);
      return errBootNoFromID;
    }
  }
  // The previous hop as this node received the message (empty: originated here).
  const NodeID prevHop = relayIdOf(m.SenderID);
  if (m.Relay) {
    ++m.Relay->Ctr;
    // Same limit as on a direct connection: 4 after the increment passes, 5 does not.
    if (m.Relay->Ctr > 4) {
      putils::PrintError("SendToPeer MaxRelay Depth %.4x\n", dest.ID);
      return errMaxDepth;
    }
  } else {
    // Attached and recorded before any send. SenderID is still untouched here, so for a message of
    // this node the record's Node stays empty, which later marks the end of the notice's way back.
    // Without the record noteSentTo would do nothing and no notice would be accepted.
    m.Relay = newRelayInfo(m, dest.ID, dest.SID);
    (void)IsDupRelayMsg(m);
  }
  const std::string originator = m.Relay->SenderID;
  // prevHop and originator are handed over as values because a failed attempt may already have
  // stamped this node's id into the message.
  if (SendToMemorizedRelay(dest.ID, m, prevHop, originator)) return {};

  // Counters 0 and 1 give two copies, 2 to 4 give one, so the message fans out near its origin and
  // then follows a single line. The clamp keeps the index inside the table for a negative counter
  // too.
  const int limit = relayTransmissionTable[std::clamp<int>(m.Relay->Ctr, 0, 4)];
  int sent = 0;
  const bool forced = host_.ForceRelay();
  for (const Peer& c : host_.GetClosestRelayPeers(dest.ID)) {
    if (c.ID == own || c.ID == prevHop || c.ID.AsBinStr() == originator) continue;
    // With forced relaying the target may be connected and head the candidate list; sending to it
    // would be the direct delivery that is to be avoided.
    if (forced && c.ID == dest.ID) continue;
    ConnPtr conn = host_.GetPeerConn(c.ID);
    if (!conn) continue;
    stampSender(m, c.SID);
    // An error does not count toward the limit, so the next candidate gets the message instead.
    if (host_.SendOn(conn, m)) continue;
    noteSentTo(m.Relay->DupHash, c.ID);
    if (++sent >= limit) break;
  }
  if (sent > 0) return {};
  putils::Print(false, "", "SendToPeer Relay failed\n");
  return errNoRelay;
}

// Reads the previous hop from the message, so it must be called before SenderID is stamped.
bool Relay::SendToMemorizedRelay(const NodeID& target, msgx::Msg& m) {
  return SendToMemorizedRelay(target, m, relayIdOf(m.SenderID), m.Relay ? m.Relay->SenderID : std::string());
}

bool Relay::SendToMemorizedRelay(const NodeID& target, msgx::Msg& m, const NodeID& prevHop,
                                 const std::string& originator) {
  NodeCtrPair pair;
  {
    std::lock_guard<std::mutex> g(mtxRelayHistory);
  advanceLocked(host_.Now());
    auto [found, ok] = relayTargetHistory.CheckData(target, UpdateNone, NodeCtrPair{});
    if (!ok) return false;
    relayTargetHistory.Register(target, UpdateData, found);  // in use: keep it from ageing out
    // Copied out so that the lock is free before the peer lookup, the dial and the send.
    pair = found;
  }
  if (pair.Node.IsEmpty() || pair.Node == host_.OwnID()) return false;
  // The entry is kept: it would only send this message backwards and may still serve others.
  if (pair.Node == prevHop || pair.Node.AsBinStr() == originator) return false;
  std::optional<Peer> relayPeer = host_.FindPeer(pair.Node);
  if (!relayPeer) return false;
  ConnPtr conn = host_.GetConnOrDial(*relayPeer);
  // No connection yet means a dial was started. The memory stays, so a later message can use this
  // relay once it is connected.
  if (!conn) return false;
  stampSender(m, relayPeer->SID);
  if (host_.SendOn(conn, m)) {
    forgetMemorizedRelay(target);
    return false;
  }
  if (m.Relay) noteSentTo(m.Relay->DupHash, pair.Node);
  return true;
}

Error Relay::SendFastChannelMessageThroughRelay(const NodeID* dest, msgx::Msg& m, const DupHash* chHash,
                                                ThreadRunMode mode) {
  if (dest == nullptr || dest->IsEmpty()) {
    putils::PrintError("dest id empty\n");
    return errDestEmpty;
  }
  const NodeID own = host_.OwnID();
  if (*dest == own) return host_.SendCmdEvenSelf(m, mode);
  // Unlike SendToPeerOrThroughRelay, no dial state is consulted below, so a channel message can be
  // relayed to a peer that was never dialled.
  if (m.Relay) {
    ++m.Relay->Ctr;
    if (m.Relay->Ctr > 4) return errMaxDepth;
  }
  const NodeID prevHop = relayIdOf(m.SenderID);
  // The relay part goes on before any send: the sender id is replaced by
  // this hop's, and the target finds the channel's ticket in the relay part
  // (also when it is reached over a direct peer connection).
  if (!m.Relay) {
    // SenderID still holds the ticket at this point. A forwarded message already has its relay
    // part and skips this block, which is why its missing chHash does not matter.
    m.Relay = newFastChannelRelayInfo(chHash ? *chHash : DupHash{}, *dest, m.SenderID);
    (void)IsDupRelayMsg(m);
  }
  ConnPtr conn = host_.ForceRelay() ? nullptr : host_.GetPeerConn(*dest);
  if (conn) {
    m.SenderID = own.AsBinStr();
    Error err = host_.SendOn(conn, m);
    if (!err) noteSentTo(m.Relay->DupHash, *dest);
    return err;
  }
  m.SenderID = own.AsBinStr();
  // No originator is passed, because the relay part names a ticket here and not a neighbour to
  // avoid.
  if (SendToMemorizedRelay(*dest, m, prevHop, std::string())) return {};
  const int limit = relayTransmissionTable[std::clamp<int>(m.Relay->Ctr, 0, 4)];
  int sent = 0;
  for (const Peer& c : host_.GetClosestRelayPeers(*dest)) {
    if (c.ID == own) continue;
    // A candidate without a connection gets a dial started but is passed over for this message.
    ConnPtr cc = host_.GetConnOrDial(c);
    if (!cc) continue;
    stampSender(m, c.SID);
    if (host_.SendOn(cc, m)) continue;
    noteSentTo(m.Relay->DupHash, c.ID);
    if (++sent >= limit) break;
  }
  return sent > 0 ? Error{} : errNoConnection;
}

// Needs m.Relay to be set and must run before SenderID and Sids are rewritten. The hash is
// computed with this node's own id as target, so a message built for another target does not
// match.
bool Relay::verifiedAtTarget(const msgx::Msg& m) {
  const msgx::Relay& r = *m.Relay;
  if (r.SenderID.size() != netsub::nodeid::NodeIDLength) return false;
  const NodeID originator = relayIdOf(r.SenderID);
  if (originator.IsEmpty() || originator == host_.OwnID()) return false;
  if (r.DupHash != CalculateRelayHash(m, host_.OwnID(), r.SenderID)) return false;
  return host_.FindPeer(originator).has_value();
}

bool Relay::ResendRelayIfNotDeliveredToTarget(const ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode,
                                              bool returnToUpdateMySid) {
  if (!m.Relay) return false;
  const NodeID own = host_.OwnID();
  if (m.Relay->TargetID == own) {
    if (!verifiedAtTarget(m)) {
      putils::PrintError("relayed message with an unverified originator %.4x dropped\n",
                         relayIdOf(m.Relay->SenderID));
      // True although nothing was forwarded: the handler must not see the message.
      return true;
    }
    const NodeID originator = relayIdOf(m.Relay->SenderID);
    m.SenderID = m.Relay->SenderID;
    m.Sids = msgx::SIDs{m.Relay->SenderSID, m.Relay->TargetSID};
    std::optional<Peer> p = host_.FindPeer(originator);
    host_.ResetAliveTime(originator, p ? p->SID : -1);
    // Starts a dial if there is no connection, so that later traffic to the originator may go
    // directly.
    if (p) (void)host_.GetConnOrDial(*p);
    (void)NotifyRelaySuccessToCaller(conn, m.Relay->DupHash, own, 0);
    return false;
  }
  const NodeID prev = relayIdOf(m.SenderID);
  std::optional<Peer> prevPeer = host_.FindPeer(prev);
  host_.ResetAliveTime(prev, prevPeer ? prevPeer->SID : -1);
  if (m.Sids) {
    host_.ChangePeerShardIfDiff(prev, m.Sids->SenderSID);
    // The previous hop addressed this node under another shard, so it is told the current one on
    // the same connection.
    if (returnToUpdateMySid && m.Sids->ReceiverSID != host_.OwnShard() && conn) {
      msgx::Msg up;
      up.Type = pxenv::CMD_UPDATE_NODE;
      up.SenderID = own.AsBinStr();
      up.Sids = msgx::SIDs{host_.OwnShard(), m.Sids->SenderSID};
      (void)host_.SendOn(conn, up);
    }
  }
  // Without a peer entry the message is dropped, and the answer is still true because it was not
  // meant for this node.
  std::optional<Peer> target = host_.FindPeer(m.Relay->TargetID);
  if (target) {
    (void)SendToPeerOrThroughRelay(&*target, m, mode);
    AddRelayOccured(1);
  }
  return true;
}

bool Relay::ResendFastChannelRelayIfNotDeliveredToTarget(const ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode) {
  if (!m.Relay) return false;
  const NodeID own = host_.OwnID();
  if (m.Relay->TargetID == own) {
    // The sender becomes the ticket that the relay part carried, in place of the last hop's id.
    m.SenderID = m.Relay->SenderID;
    m.Sids = msgx::SIDs{m.Relay->SenderSID, -1};
    const NodeID sender = relayIdOf(m.SenderID);
    std::optional<Peer> p = host_.FindPeer(sender);
    host_.ResetAliveTime(sender, p ? p->SID : -1);
    (void)NotifyRelaySuccessToCaller(conn, m.Relay->DupHash, own, 0);
    return false;
  }
  if (m.Sids) host_.ChangePeerShardIfDiff(relayIdOf(m.SenderID), m.Sids->SenderSID);
  const NodeID target = m.Relay->TargetID;
  (void)SendFastChannelMessageThroughRelay(&target, m, nullptr, mode);
  AddRelayOccured(1);
  return true;
}

bool Relay::RelayStep(const ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode, bool returnToUpdateMySid) {
  if (!m.Relay) return false;
  // Has to come first: it records SenderID as the previous hop, which forwarding would overwrite.
  // A duplicate ends here without a second notice.
  if (IsDupRelayMsg(m)) return true;
  if (ResendRelayIfNotDeliveredToTarget(conn, m, mode, returnToUpdateMySid)) {
    AddRelayOccured(1);
    return true;
  }
  AddRelayOccured(2);
  return false;
}

bool Relay::FastChannelRelayStep(const ConnPtr& conn, msgx::Msg& m, ThreadRunMode mode) {
  if (!m.Relay) return false;
  if (IsDupRelayMsg(m)) return true;
  if (ResendFastChannelRelayIfNotDeliveredToTarget(conn, m, mode)) {
    AddRelayOccured(1);
    return true;
  }
  AddRelayOccured(2);
  return false;
}

// The notice has no relay part; it covers one hop, and each receiver builds a new one for the
// next.
Error Relay::NotifyRelaySuccessToCaller(const ConnPtr& conn, const DupHash& hash, const NodeID& target, int8_t ctr) {
  if (!conn) return pxenv::ErrUnknownNode;
  msgx::Msg n;
  n.Type = pxenv::CMD_RELAY_DONE;
  n.SenderID = host_.OwnID().AsBinStr();
  n.Content = msgx::EncodeContent(contentRelayDoneNotification{hash, target, ctr});
  return host_.SendOn(conn, n);
}

Error Relay::ReceiveNotifyRelaySuccess(const ConnPtr& conn, const msgx::Msg& m) {
  contentRelayDoneNotification n;
  if (m.Content.IsEmpty() || msgx::DecodeContent(m.Content, n)) return pxenv::ErrContent;
  const NodeID from = relayConnPeer(conn);
  RelayRecord caller;
  bool accepted = false;
  {
    std::lock_guard<std::mutex> g(mtxRelayHistory);
  advanceLocked(host_.Now());
    auto [rec, found] = relayMsgHistory.CheckData(n.relayMsgHash, UpdateNone, RelayRecord{});
    // Only a neighbour this node handed the message to, for its own target.
    if (found && !from.IsEmpty() && rec.Target == n.target &&
        std::find(rec.SentTo.begin(), rec.SentTo.end(), from) != rec.SentTo.end()) {
      auto [mem, known] = relayTargetHistory.CheckData(n.target, UpdateNone, NodeCtrPair{});
      // A known relay is replaced only by a strictly lower counter, so on a tie the first one
      // stays.
      if (!known || n.ctr < mem.Ctr) relayTargetHistory.Register(n.target, UpdateData, NodeCtrPair{from, n.ctr});
      caller = std::move(rec);
      accepted = true;
    }
  }
  // A notice that is not accepted is no error. An empty Node means the message started here, so
  // the notice has arrived.
  if (!accepted || caller.Node.IsEmpty()) return {};
  ConnPtr back = host_.GetPeerConn(caller.Node);
  if (!back) return pxenv::ErrUnknownNode;
  // Each hop back adds one, so the stored counter tells how far the target is; it stops at 127
  // instead of overflowing.
  const int8_t next = n.ctr < INT8_MAX ? static_cast<int8_t>(n.ctr + 1) : INT8_MAX;
  return NotifyRelaySuccessToCaller(back, n.relayMsgHash, n.target, next);
}

// Advances without waiting for a step to pass and resets lastAdvance_, so the next automatic
// advance is a full step away.
void Relay::AdvanceTimeRelayMsgHistory() {
  const types::LocalTime now = host_.Now();
  std::lock_guard<std::mutex> g(mtxRelayHistory);
  relayMsgHistory.AdvanceTime(now);
  relayTargetHistory.AdvanceTime(now);
  lastAdvance_ = now;
}

void Relay::PrintRelayStat() {
  if (!stat_.ReturnTrueAndResetIfElapsed(60 * types::TimeSecond, host_.Now())) return;
  const auto c = stat_.GetRelayCounter();
  putils::Print(putils::DEBUG_PRINT_FLAGS::PF_DETAIL, "", "relay: forwarded %d delivered %d\n", c[1], c[2]);
}

}  // namespace qc::network::peerxnet::pxnet::relay
