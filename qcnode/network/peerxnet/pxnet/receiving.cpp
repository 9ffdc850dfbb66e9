// Receiving: window frames, frame assembly and hand-over of messages.
#include "network/netsub/prober/utils/utils.h"
#include "network/netsub/pxstat/pxstat.h"
#include "network/peerxnet/pxnet/sessionmgr.h"
#include "network/peerxnet/pxnet/window.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace rlog = netsub::prober::utils;
namespace rflags = netsub::prober::utils::DEBUG_PRINT_FLAGS;
// How far from the window position a frame number may lie and still be accepted; it also bounds
// the window size.
constexpr uint8_t RECV_SPAN = 40;
// Longest time one missing frame may be asked for before the connection is reset, in the units of
// Now().
constexpr int64_t NAK_GIVE_UP = 120'000'000'000;
// Time from the start of a burst of NAKs after which a new burst may begin.
constexpr int64_t NAK_BURST = 1'000'000;
constexpr uint8_t NAK_BURST_MAX = 5;

// Maps the ticket variants to their plain types, so that later code branches on one set of types.
// Other values, unknown ones included, come back unchanged with ticket false.
uint8_t plainType(uint8_t t, bool& ticket) {
  ticket = true;
  switch (t) {
    case pxenv::PTYPE_DATA_TRS:
      return pxenv::PTYPE_DATA;
    case pxenv::PTYPE_ACK_TRS:
      return pxenv::PTYPE_ACK;
    case pxenv::PTYPE_NAK_TRS:
      return pxenv::PTYPE_NAK;
    default:
      ticket = false;
      return t;
  }
}
std::string connText(const ConnPtr& c) {
  if (!c) return "nil";
  auto id = c->GetPeerNodeId();
  return qc::util::strfmt::Sprintf("%s|%s", nodeid::IDToShortHex(id.get()), c->GetAddrStr());
}
}  // namespace

// Brings a session and its connection to life on an accepted frame. The atomic exchange lets only
// one caller put the session on readySessions_, even when frames arrive at once. The signal is
// sent only when something changed, so a steady stream does not wake the connection processing for
// each frame.
void SessionMgr::markAccepted(const ConnPtr& conn, const SessionPtr& s) {
  bool changed = false;
  if (!s->Ready.exchange(true)) {
    std::lock_guard<std::mutex> g(readySessionsMu_);
    readySessions_.push_back(s);
    changed = true;
  }
  if (conn->Status.load() != udpx::CS_ACTIVE) {
    rlog::Print(rflags::PF_TRACE, "", "%.4x|%s: conn(%p) goes to ACTIVE state for %s\n", ownId(), ownEndpoint(),
                static_cast<const void*>(conn.get()), connText(conn));
    conn->Status = udpx::CS_ACTIVE;
    changed = true;
  }
  if (!conn->IsHolePunched.load()) {
    conn->SetHolePunchedAddr(*conn->Addr.load());
    changed = true;
  }
  if (changed) signalProcessConns();
}

// Checks a frame from the cheapest test to the frame hash, routes ticket frames, then applies the
// ack and dispatches by type. After the CRC, byte 0 is the type, 9 the ack, 10 the window-full
// flag, 11 the frame number and 12 to 15 the hash.
void SessionMgr::processWindowFrame(types::ByteView d, const UDPAddr& from) {
  if (d.size() < CRC_SIZE + FRAME_HEADER_SIZE) return;
  types::ByteView f = d.subspan(CRC_SIZE);
  const FrontData fd = readFrontData(f);
  auto [conn, s] = getConnAndSession(fd.sessionId);
  if (!conn || !s) {
    rlog::Print(rflags::PF_TRACE, "", "%.4x|%s: couldn't find a connection with session id: %d from %s\n", ownId(),
                ownEndpoint(), fd.sessionId, from.String());
    return;
  }
  if (conn->PeerConnId.load() != fd.connId) {
    rlog::Print(rflags::PF_TRACE, "", "%.4x|%s: conn.PeerConnId: %d != peerConnId: %d from %s\n", ownId(),
                ownEndpoint(), conn->PeerConnId.load(), fd.connId, from.String());
    return;
  }
  if (s->PeerSessionId.load() == 0) {
    reportUnproven(from, "%.4x|%s: session.PeerSessionId is 0 from %s\n", ownId(), ownEndpoint(), connText(conn));
    return;
  }
  if (s->Closed.load()) {
    rlog::Print(rflags::PF_TRACE, "", "%.4x|%s: session is closed from %s\n", ownId(), ownEndpoint(), connText(conn));
    return;
  }
  // Held in locals so that the null check and the hash below use the same key.
  krypto::Cipher fk = conn->FrameKey(), ek = conn->EncKey();
  if (!fk || !ek) {
    reportUnproven(from, "%.4x|%s: session.Conn.FrameKey or session.Conn.EncKey is nil from %s\n", ownId(),
                   ownEndpoint(), connText(conn));
    return;
  }
  if (pxenv::VERIFY_MSG_FRAME.load() && getU32(f.data() + 12) != frameHash(fk.get(), f)) {
    reportUnproven(from, "%.4x|%s: encrypted hash is wrong for %s\n", ownId(), ownEndpoint(), connText(conn));
    return;
  }
  // Reached only with a matching hash, or with VERIFY_MSG_FRAME off. Marking the session ready,
  // applying the ack and touching the window all happen below this point.
  clearEnvelopeFailures(from);
  bool ticketFrame = false;
  const uint8_t type = plainType(f[0], ticketFrame);
  // When set, the frame still goes through acks and the window but its message is not queued.
  // Skipping the window instead would leave a hole that is asked for again and again.
  bool dontProcess = false;
  if (ticketFrame) {
    if (!s->TicketId) {
      rlog::PrintErrorAndReport("%.4x|%s: ticketId is nil at fast track/channel packet: ptype: %d, from %s\n", ownId(),
                                ownEndpoint(), f[0], connText(conn));
      return;
    }
    const nodeid::TicketID tid = *s->TicketId;
    // Bit 0 is tested before bit 1, so a first byte of 3 takes the fast-track branch. With neither
    // bit set, as in 4, the frame continues like a plain one.
    if (tid[0] & 1) {
      IFastTrackTable* tracks = ic_ ? ic_->TicketTracks() : nullptr;
      std::optional<AirportTrack> ap = tracks ? tracks->GetAirport(tid) : std::nullopt;
      if (!ap) {
        // A late frame of an expired ticket: the frame goes, the
        // connection stays.
        rlog::Print(rflags::PF_TRACE, "", "%.4x:[FT] Expiered tid:%.4x\n", ownId(), tid);
        return;
      }
      const fast_track::TicketHop hop = fast_track::RouteTicketFrame(*tracks, tid, *ap, conn, ownId());
      if (hop.route == fast_track::TicketRoute::Refuse) {
        // Only the ticket's own guest, transit and host connections use it.
        rlog::Print(rflags::PF_TRACE, "", "%.4x:[FT] tid:%.4x refused from %s airport:%s\n", ownId(), tid,
                    connText(conn), ap->String());
        return;
      }
      if (hop.route == fast_track::TicketRoute::Local) {
        if (type == pxenv::PTYPE_DATA) CheckFastPacketInterval(tid);
      } else {
        // The frame is accepted (its session and connection come alive)
        // though it only passes through: the session back to this end must
        // be ready for the frames the other end sends this way.
        markAccepted(conn, s);
        if (hop.to && hop.to != conn) {
          // Queues a copy of the whole frame, CRC included, since d is only a view. The return
          // below skips processAck, so the ack of a passing frame is not applied to this session.
          saveForwardingPacket(hop.to, tid, types::Bytes(d.begin(), d.end()));
          signalSender();
        }
        return;
      }
    } else if (tid[0] & 2) {
      ITicketChannels* chs = ic_ ? ic_->TicketChannels() : nullptr;
      std::shared_ptr<ITicketChannel> ch = chs ? chs->Get(tid) : nullptr;
      if (!ch || ch->IsExiting()) {
        dontProcess = true;
      } else {
        // Leaves before the ack and the window are touched, so a later copy of this frame can
        // still be accepted once the channel is initialized.
        if (!ch->IsInitialized()) return;
        // Membership is tested for data only; ACK and NAK frames pass on to the ack handling.
        if (type == pxenv::PTYPE_DATA && !ch->AcceptsConn(conn)) {
          rlog::Print(rflags::PF_TRACE, "", "Not allowed : %s <- %s\n", ownEndpoint(), conn->GetAddrStr());
          return;  // refused: not a member of the channel
        }
      }
    }
  }
  markAccepted(conn, s);
  const uint8_t ack = f[9];
  processAck(s, ack, type == pxenv::PTYPE_NAK);
  const std::string fromText = from.String();
  if (type == pxenv::PTYPE_ACK) {
    netsub::pxstat::AddAnkRecvedPacketStat(fromText, 1);
  } else if (type == pxenv::PTYPE_NAK) {
    // A NAK carries the last number received in order, so the wanted frame is the next: ack 7 asks
    // for frame 8. A value outside the ring is replaced by 0 first.
    processNak(s, incFrameNum(ack < FRAME_RING ? ack : 0));
    netsub::pxstat::AddAnkRecvedPacketStat(fromText, 1);
  } else if (type == pxenv::PTYPE_DATA) {
    // The data header is read at offsets 16 to 27, beyond what the first length check covers.
    if (d.size() < CRC_SIZE + FRAME_HEADER_SIZE + DATA_HEADER_SIZE) return;
    processDataFrame(conn, s, d, from, dontProcess);
    netsub::pxstat::AddDataRecvedPacketStat(fromText, 1);
  } else {
    rlog::PrintError("%.4x|%s: received unknown frame from %s: %d\n", ownId(), ownEndpoint(), connText(conn), f[0]);
  }
}

// Places one data frame in the receive window, delivers the run that is now complete and chooses
// between NAK, immediate ACK and setAck. w->mutex is held while the window is read or changed and
// released before acks, reports and resetConn.
void SessionMgr::processDataFrame(const ConnPtr& conn, const SessionPtr& s, types::ByteView d, const UDPAddr& from,
                                  bool dontProcess) {
  auto w = getReceiverWindow(s);
  if (!w) return;
  const uint8_t* f = d.data() + CRC_SIZE;
  const uint8_t F = f[11];
  const bool windowFull = f[10] == 1;
  auto frame = std::make_unique<RecvedFrame>();
  frame->msgId = getU32(f + 16);
  frame->packetIdx = getU32(f + 20);
  frame->packetCount = getU32(f + 24);
  std::unique_lock<std::mutex> g(w->mutex);
  // F comes from the wire and indexes w->frames, so the ring bound is tested first.
  const bool inSpan = F < FRAME_RING && frameInWindow(F, w->pos, RECV_SPAN);
  // Frame numbers wrap round, so an old frame can fall in the span again; message id and packet
  // index tell it apart. With newest message 5, packet 2, packets 5/3 and 6/0 pass, while 5/2 and
  // 4/9 are replays.
  const bool replay = w->hasNewest && !(msgIdBefore(w->newestMsgId, frame->msgId) ||
                                        (frame->msgId == w->newestMsgId && frame->packetIdx > w->newestPacketIdx));
  if (!inSpan || replay) {
    // The number before pos is the last one passed in order, so a sender that missed the earlier
    // ack can learn it again.
    const uint8_t a = decFrameNum(w->pos);
    g.unlock();
    setAck(s, a);
    return;
  }
  // The frame hash covers the frame header only: a copy of a genuine frame
  // whose data-frame header was changed passes it. A frame that disagrees
  // with a held copy of its number or with its held neighbours is therefore
  // dropped and counted, and the frames held stay as they are.
  const uint8_t size = (w->size == 0 || !frameInWindow(F, w->pos, w->size))
                           ? uint8_t(confineFrameNum(unsigned(F) + FRAME_RING - w->pos) + 1)
                           : w->size;
  const char* disagrees = nullptr;
  const bool held = w->frames[F] != nullptr;  // an identical copy keeps the held one
  if (held) {
    const RecvedFrame& old = *w->frames[F];
    if (old.msgId != frame->msgId || old.packetIdx != frame->packetIdx || old.packetCount != frame->packetCount) {
      disagrees = "a held copy";
    }
  } else {
    // Neighbours must be consecutive packets of one message, or the next must start a later
    // message. After packet 2 of 4 in message 5, both 5/3 of 4 and 6/0 fit, but 5/4 does not. An
    // empty slot fits anything.
    auto fits = [](const RecvedFrame* prev, const RecvedFrame* next) {
      if (!prev || !next) return true;
      if (prev->msgId == next->msgId)
        return next->packetIdx == prev->packetIdx + 1 && next->packetCount == prev->packetCount;
      return msgIdBefore(prev->msgId, next->msgId) && next->packetIdx == 0;
    };
    const uint8_t before = decFrameNum(F), after = incFrameNum(F);
    // The range test limits the comparison to slots inside the window; when F is pos, the slot
    // before it has already been passed.
    if (frameInWindow(before, w->pos, size) && !fits(w->frames[before].get(), frame.get())) {
      disagrees = "the frame before it";
    } else if (frameInWindow(after, w->pos, size) && !fits(frame.get(), w->frames[after].get())) {
      disagrees = "the frame after it";
    }
  }
  if (disagrees != nullptr) {
    disagreeingFrames_++;
    const uint32_t msgId = frame->msgId, packetIdx = frame->packetIdx, packetCount = frame->packetCount;
    g.unlock();
    reportUnproven(
        from, "%.4x|%s: from %s: frameNum: %d, msgId: %d, packetIdx: %d, packetCount: %d disagrees with %s, dropped\n",
        ownId(), ownEndpoint(), connText(conn), F, msgId, packetIdx, packetCount, disagrees);
    return;
  }
  // An authenticated, newer data frame that fits the window: its sender's
  // address is the connection's address from now on.
  if (conn->GetAddrStr() != from.String()) conn->SetHolePunchedAddr(from);
  w->size = size;
  if (!held) {
    frame->data.assign(d.begin() + ptrdiff_t(CRC_SIZE + FRAME_HEADER_SIZE + DATA_HEADER_SIZE), d.end());
    w->frames[F] = std::move(frame);
  }
  const types::LocalTime now = Now();
  // One past the last window slot. The size is at least 1 here and at most RECV_SPAN.
  const uint8_t processEnd = confineFrameNum(unsigned(w->pos) + w->size);
  bool shouldSendNak = false;
  uint8_t end = w->pos;
  bool endFound = false;
  // Finds the first hole and whether there is one. With pos 10, size 5 and only 12 missing, end
  // becomes 12 and a NAK is due.
  for (uint8_t i = w->pos; i != processEnd; i = incFrameNum(i)) {
    if (!w->frames[i]) {
      shouldSendNak = true;
      if (!endFound) {
        end = i;
        endFound = true;
      }
    }
  }
  // Only the frame at pos can move the window. Any other arrival means pos is still empty, because
  // each earlier advance stopped at a hole or at the window's end.
  if (F == w->pos) {
    if (!endFound) end = processEnd;
  } else {
    end = w->pos;
  }
  if (end != w->pos) {
    // Must run before the slots are cleared and pos moves, since it walks from w.pos to end. In
    // the example above, 10 and 11 are delivered, the size becomes 3 and pos 12.
    processDataFrames(*w, end, dontProcess);
    for (uint8_t i = w->pos; i != end; i = incFrameNum(i)) w->frames[i].reset();
    w->size = confineFrameNum(unsigned(processEnd) + FRAME_RING - end);
    w->pos = end;
    if (!dontProcess) conn->SetLastDataRecvTime(now);
  }
  // Computed before the NAK fields change below: the sender reported a full window, or this frame
  // is the one last asked for.
  const bool immediateAck = windowFull || (w->firstNakTime != 0 && F == w->nak);
  bool sendNakNow = false;
  if (shouldSendNak) {
    // A first hole, or one at a new position, restarts both the give-up time and the burst.
    if (w->firstNakTime == 0 || w->nak != w->pos) {
      w->nak = w->pos;
      w->firstNakTime = w->lastNakTime = now;
      w->nakSentCount = 1;
      sendNakNow = true;
    } else if (now - w->firstNakTime > NAK_GIVE_UP) {
      rlog::PrintErrorAndReport("%.4x|%s: repeatedly sending a nak (%d) for too long to %s\n", ownId(), ownEndpoint(),
                                w->nak, connText(conn));
      w->firstNakTime = 0;
      w->logData();
      g.unlock();
      resetConn(conn, from, true);
      return;
    } else if (now - w->lastNakTime > NAK_BURST) {
      // lastNakTime marks the start of a burst, not each NAK. Within a burst, arriving frames
      // trigger up to five NAKs; further ones stay quiet until NAK_BURST has passed.
      w->lastNakTime = now;
      w->nakSentCount = 1;
      sendNakNow = true;
    } else if (w->nakSentCount < NAK_BURST_MAX) {
      w->nakSentCount++;
      sendNakNow = true;
    }
  } else {
    w->firstNakTime = 0;
  }
  // Read under the lock, since another frame may move pos once it is released. The NAK carries
  // this ack too, so no separate ACK is sent with it.
  const uint8_t ackToSend = decFrameNum(w->pos);
  g.unlock();
  if (sendNakNow) {
    sendNak(s, ackToSend);
  } else if (immediateAck) {
    sendAck(s, ackToSend);
  } else {
    setAck(s, ackToSend);
  }
}

// Joins the frames from w.pos up to end into messages and queues the finished ones. The caller
// holds w.mutex. A partial message stays in w.msgPack between calls, so it may span several
// deliveries.
void SessionMgr::processDataFrames(ReceiverWindow& w, uint8_t end, bool dontProcess) {
  const SessionPtr& s = w.session;
  ConnPtr conn = s->Conn.lock();
  for (uint8_t i = w.pos; i != end; i = incFrameNum(i)) {
    std::unique_ptr<RecvedFrame>& fr = w.frames[i];
    if (!fr) continue;
    // Recorded before the checks below, so a frame dropped by them still counts as passed and its
    // copy is a replay.
    w.hasNewest = true;
    w.newestMsgId = fr->msgId;
    w.newestPacketIdx = fr->packetIdx;
    // Precedes the resize, so the packet count from the wire cannot demand an unlimited buffer; it
    // also rules out 0, for which packetCount - 1 would wrap.
    if (fr->packetCount == 0 || fr->packetIdx >= fr->packetCount ||
        fr->packetCount > uint32_t(pxenv::HOW_MANY_PACKETS_CAN_MSG_HAVE)) {
      // A packet outside its message, or a message too long to hold: the
      // frame and any partial message are dropped.
      rlog::PrintError("%.4x|%s: frame %d from %s: frame.packetIdx: %d, frame.packetCount: %d out of range\n",
                       ownId(), ownEndpoint(), i, connText(conn), fr->packetIdx, fr->packetCount);
      w.msgPack.reset();
      continue;
    }
    auto& mp = w.msgPack;
    // The partial message is given up, but this frame can still start a new one if its index is 0.
    if (mp && (mp->MsgId != fr->msgId || mp->Buf.size() != fr->packetCount || mp->NextPacketIdx != fr->packetIdx)) {
      rlog::PrintError("%.4x|%s: frame %d from %s: msgPack.MsgId: %d != frame.msgId: %d\n", ownId(), ownEndpoint(), i,
                       connText(conn), mp->MsgId, fr->msgId);
      mp.reset();
    }
    if (!mp) {
      if (fr->packetIdx != 0) continue;  // the middle of a message whose start was lost
      mp = std::make_unique<udpx::RecvedMsgPack>();
      // Fixed by the first packet: if that one was not to be processed, the whole message is
      // discarded even when later frames are.
      mp->DontProcess = dontProcess;
      mp->MsgId = fr->msgId;
      mp->Buf.resize(fr->packetCount);
      // Runs once per message, on its first packet, and not for each frame.
      if (!dontProcess && s->TicketId && (*s->TicketId)[0] != 0 && ic_) {
        if (IFastTrackTable* t = ic_->TicketTracks()) t->DoCallbacksForReceiving(*s->TicketId);
      }
    }
    mp->Buf[fr->packetIdx] = std::move(fr->data);
    mp->NextPacketIdx++;
    // NextPacketIdx forces packets in sequence, so reaching the last index means every part of Buf
    // is filled.
    if (fr->packetIdx >= fr->packetCount - 1) {
      if (!dontProcess && s->TicketId && (*s->TicketId)[0] != 0) DropFastPacketInterval(*s->TicketId);
      if (dontProcess || mp->DontProcess) {
        mp.reset();
        continue;
      }
      size_t total = 0;
      for (auto& b : mp->Buf) total += b.size();
      AssembledMsg m;
      m.Total.reserve(total);
      for (auto& b : mp->Buf) m.Total.insert(m.Total.end(), b.begin(), b.end());
      m.Session = s;
      mp.reset();
      {
        // Taken while w.mutex is held, so code holding msgQueMu must not wait for a window mutex.
        // It is released before signalMsg, so a woken reader need not wait for it.
        std::lock_guard<std::mutex> g(msgQueMu);
        msgQue.push_back(std::move(m));
      }
      signalMsg();
    }
  }
}

}  // namespace qc::network::peerxnet::pxnet
