/*
 * Runs the sending side of a session's frame window, and the creation and removal of both kinds of
 * window. Frames enter through trySendDataFrame, which numbers them or queues them; sendDataFrame
 * checks them against their neighbours and sendFrame builds and writes the datagram. The peer's
 * answers come back through processAck and processNak, which move the window, resize it or resend.
 * processWindows is the periodic pass that resends overdue frames, admits queued ones and sends an
 * acknowledgement still owed. The manager's methods look a window up first and lock its mutex
 * afterwards, so the map's lock is not held during window work.
 */
#include "network/peerxnet/pxnet/window.h"

#include "network/netsub/prober/utils/utils.h"
#include "network/netsub/pxstat/pxstat.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::pxnet {

namespace {
namespace wlog = netsub::prober::utils;
constexpr int64_t MS = 1000000;

// "ticket|peer|address" of a session for log lines.
std::string windowFor(const udpx::UDPSession& s) {
  ConnPtr c = s.Conn.lock();
  auto peerId = c ? c->GetPeerNodeId() : nullptr;
  return qc::util::strfmt::Sprintf("%s|%s|%s", nodeid::IDToShortHex(s.TicketId ? &*s.TicketId : nullptr),
                                   nodeid::IDToShortHex(peerId.get()), udpx::GetAddrStr(c.get()));
}
// Refusals shared by both get operations (nullptr when the window may exist).
const char* refuseWindow(const udpx::UDPSession& s) {
  if (s.SessionId == 0) return "session id is 0";
  if (!s.Ready.load()) return "session is not ready";
  if (s.PeerSessionId.load() == 0) return "peer session id is 0";
  return nullptr;
}
}  // namespace

// The window may run over the end of the ring. With pos 78 and size 4, last is 81 % 80 = 1, which
// is below pos, so the window is 78, 79, 0 and 1, and the second return accepts both parts. Size 0
// is refused first, as it would put last one before pos and make the wrapped test match
// everything.
bool frameInWindow(uint8_t n, uint8_t pos, uint8_t size) {
  if (n >= FRAME_RING || size == 0) return false;
  const uint8_t last = confineFrameNum(unsigned(pos) + size - 1);
  if (last >= pos) return pos <= n && n <= last;
  return n >= pos || n <= last;
}

uint8_t ticketFrameType(uint8_t t) {
  switch (t) {
    case pxenv::PTYPE_DATA:
      return pxenv::PTYPE_DATA_TRS;
    case pxenv::PTYPE_ACK:
      return pxenv::PTYPE_ACK_TRS;
    case pxenv::PTYPE_NAK:
      return pxenv::PTYPE_NAK_TRS;
    default:
      return t;
  }
}

uint32_t frameHash(const krypto::AesCipher* key, types::ByteView frame) {
  if (!pxenv::VERIFY_MSG_FRAME.load() || key == nullptr) return 0;
  // Bytes 12 to 15 stay zero. They are where sendFrame stores the hash, so the same value comes
  // out before and after it is written into the frame. The frame must hold at least 12 bytes.
  uint8_t block[16] = {};
  std::copy_n(frame.begin(), 12, block);
  return krypto::AesCalculateHash(key, block);
}

// ---- manager operations ----

std::shared_ptr<SenderWindow> SessionMgr::getSenderWindow(const SessionPtr& s, bool create) {
  if (!s) return nullptr;
  // Exclusive even for a plain lookup, because the search and the insertion must be one step: two
  // threads asking for a new window get the same one.
  std::unique_lock<std::shared_mutex> g(senderWindowManager_.mutex);
  if (const char* why = refuseWindow(*s)) {
    wlog::PrintError("%.4x|%s: getSenderWindow(): %s for %s\n", ownId(), ownEndpoint(), why, windowFor(*s));
    return nullptr;
  }
  // Reached only after the refusal checks, so an existing window is also withheld once its session
  // stops being ready.
  auto it = senderWindowManager_.window.find(s->SessionId);
  if (it != senderWindowManager_.window.end()) return it->second;
  if (!create) return nullptr;
  auto w = std::make_shared<SenderWindow>(this, s);
  senderWindowManager_.window.emplace(s->SessionId, w);
  wlog::Print(wlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: SenderWindow created for %s\n", ownId(), ownEndpoint(),
              windowFor(*s));
  return w;
}

std::shared_ptr<ReceiverWindow> SessionMgr::getReceiverWindow(const SessionPtr& s) {
  if (!s) return nullptr;
  std::unique_lock<std::shared_mutex> g(receiverWindowManager_.mutex);
  if (const char* why = refuseWindow(*s)) {
    if (s->SessionId == 0) {
      wlog::PrintErrorAndReport("%.4x|%s: getReceiverWindow(): %s for %s\n", ownId(), ownEndpoint(), why,
                                windowFor(*s));
    } else {
      wlog::PrintError("%.4x|%s: getReceiverWindow(): %s for %s\n", ownId(), ownEndpoint(), why, windowFor(*s));
    }
    return nullptr;
  }
  // operator[] inserts an empty pointer for a new id; it is filled below under the same lock, so
  // no other thread sees it empty.
  auto& w = receiverWindowManager_.window[s->SessionId];
  if (!w) {
    w = std::make_shared<ReceiverWindow>(this, s);
    wlog::Print(wlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: ReceiverWindow created for %s\n", ownId(),
                ownEndpoint(), windowFor(*s));
  }
  return w;
}

// Drops the map's reference only. A thread that already holds the window, such as a running
// processWindows pass, keeps it alive until it is done.
void SessionMgr::removeSenderWindow(const SessionPtr& s) {
  std::unique_lock<std::shared_mutex> g(senderWindowManager_.mutex);
  senderWindowManager_.window.erase(s->SessionId);
  wlog::Print(wlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: sender window removed for %s\n", ownId(),
              ownEndpoint(), windowFor(*s));
}

void SessionMgr::removeReceiverWindow(const SessionPtr& s) {
  std::unique_lock<std::shared_mutex> g(receiverWindowManager_.mutex);
  receiverWindowManager_.window.erase(s->SessionId);
  wlog::Print(wlog::DEBUG_PRINT_FLAGS::PF_TRACE, "", "%.4x|%s: receiver window removed for %s\n", ownId(),
              ownEndpoint(), windowFor(*s));
}

void SessionMgr::processWindows() {
  // Copies the pointers so that the map is unlocked while windows write to the network, and so
  // that a window removed meanwhile survives the pass.
  std::vector<std::shared_ptr<SenderWindow>> ws;
  {
    std::shared_lock<std::shared_mutex> g(senderWindowManager_.mutex);
    ws.reserve(senderWindowManager_.window.size());
    for (auto& [id, w] : senderWindowManager_.window) ws.push_back(w);
  }
  const types::LocalTime now = Now();
  for (auto& w : ws) w->process(now);
}

// An acknowledgement is cumulative: it takes off every frame from pos up to and including ack.
// With pos 78 and size 4, ack 0 removes 78, 79 and 0 and leaves pos 1, size 1. fromNak marks one
// that came inside a negative acknowledgement; it moves the window but does not grow it.
void SessionMgr::processAck(const SessionPtr& s, uint8_t ack, bool fromNak) {
  auto w = getSenderWindow(s, false);
  if (!w) return;
  {
    std::lock_guard<std::mutex> g(w->mutex);
    if (ack >= FRAME_RING) return;
    const types::LocalTime now = Now();
    if (w->size == 0 || !frameInWindow(ack, w->pos, w->size)) {
      // An acknowledgement behind the frames in flight: a late copy, or the
      // peer still waits for a frame that a held-back acknowledgement took
      // off the window (a negative acknowledgement asks through processNak).
      if (!fromNak) w->resendAcknowledged(incFrameNum(ack), now);
      return;
    }
    // Must run before the loop, since growth depends on how many frames were in flight. Ten in
    // flight with a limit of 10 gives 12; after the loop size would be 0 and nothing would grow.
    if (!fromNak) w->increaseSize();
    for (;;) {
      const uint8_t i = w->pos;
      if (auto& f = w->frames[i]) {
        const int64_t sample = now - f->sentTime;
        // The first sample replaces the -1 start value; later ones weigh 30%, so an average of 10
        // ms and a sample of 20 ms give 13 ms. A resent frame is measured from its last send.
        w->latencyAvg = w->latencyAvg < 0 ? sample : int64_t(0.7 * double(w->latencyAvg) + 0.3 * double(sample));
        w->acknowledged[i] = std::move(f);
      } else {
        wlog::PrintError("SessionMgr.processAck(): frame %d is nil\n", i);
      }
      w->pos = incFrameNum(w->pos);
      w->size--;
      // Only the 40 slots behind pos are ever resent from; the one that
      // just fell out of reach lets its frame go.
      w->acknowledged[confineFrameNum(unsigned(w->pos) + MAX_DESIRED_SIZE - 1)].reset();
      if (i == ack || w->size == 0) break;
    }
  }
  // Runs after the window's mutex is released. The loop above only frees slots; queued frames move
  // into them in trySendDataFrame.
  signalSender();
}

void SessionMgr::processNak(const SessionPtr& s, uint8_t nak) {
  auto w = getSenderWindow(s, false);
  if (!w) {
    wlog::PrintError("%.4x|%s: NAK %d for non-existent window for %s\n", ownId(), ownEndpoint(), nak, windowFor(*s));
    return;
  }
  std::lock_guard<std::mutex> g(w->mutex);
  if (nak >= FRAME_RING) return;
  if (w->size == 0 || !frameInWindow(nak, w->pos, w->size)) {
    // Outside the window the limit is left alone, so a late or repeated request does not shrink
    // it.
    w->resendAcknowledged(nak, Now());
    return;
  }
  // A frame in flight is resent at once, without waiting for the resend threshold.
  w->decreaseSize();
  w->sendDataFrame(nak, true);
}

// Only records the acknowledgement, creating the window if nothing was sent yet. A second call
// before the next frame replaces the first, so just the latest number goes out.
void SessionMgr::setAck(const SessionPtr& s, uint8_t ack) {
  auto w = getSenderWindow(s, true);
  if (!w) return;
  std::lock_guard<std::mutex> g(w->mutex);
  w->ack = ack;
  w->shouldSendAck = true;
}

void SessionMgr::sendAck(const SessionPtr& s, uint8_t ack) { sendControlFrame(s, ack, pxenv::PTYPE_ACK); }

void SessionMgr::sendNak(const SessionPtr& s, uint8_t ack) { sendControlFrame(s, ack, pxenv::PTYPE_NAK); }

void SessionMgr::sendControlFrame(const SessionPtr& s, uint8_t ack, uint8_t ptype) {
  auto w = getSenderWindow(s, true);
  if (!w) return;
  std::lock_guard<std::mutex> g(w->mutex);
  w->ack = ack;
  // Written immediately. sendFrame also clears shouldSendAck, so an acknowledgement left by setAck
  // is not sent again by the next pass.
  w->sendFrame(ptype, 0, nullptr, false);
}

// ---- sender window ----

void SenderWindow::increaseSize() {
  // Growth needs a well-used window: with 3 in flight and a limit of 10 the target is min(8, 12) =
  // 8, and the max below keeps 10. With 39 in flight and a limit of 39 the target 41 is cut to 40.
  const unsigned target = std::min<unsigned>(unsigned(size) + 5, unsigned(desiredSize) + 2);
  desiredSize = uint8_t(std::min<unsigned>(MAX_DESIRED_SIZE, std::max<unsigned>(desiredSize, target)));
}

void SenderWindow::decreaseSize() {
  // Shrinks by one per call, but not below five less than the frames in flight. With 20 in flight
  // and a limit of 20, ten calls stop at 15.
  const int minSize = size < MIN_DESIRED_SIZE ? MIN_DESIRED_SIZE : std::max<int>(MIN_DESIRED_SIZE, int(size) - 5);
  desiredSize = uint8_t(std::max<int>(int(desiredSize) - 1, minSize));
}

int64_t SenderWindow::resendThreshold() const {
  return latencyAvg < 0 ? 100 * MS : std::max<int64_t>(10 * MS, 3 * latencyAvg);
}

bool SenderWindow::resendAcknowledged(uint8_t n, types::LocalTime now) {
  // Distance from n forward to pos; adding the ring size first keeps the unsigned subtraction from
  // going below zero. With pos 6, slot 2 is 84 % 80 = 4 behind, while slot 45 is 41 behind and
  // refused.
  const unsigned behind = confineFrameNum(unsigned(pos) + FRAME_RING - n);
  if (behind == 0 || behind > MAX_DESIRED_SIZE) return false;
  SenderFrame* f = acknowledged[n].get();
  // sendFrame renews sentTime on each resend, which is what spaces out repeated requests.
  if (!f || now - f->sentTime <= resendThreshold()) return false;
  // Calls sendFrame directly, because sendDataFrame refuses numbers outside the window.
  sendFrame(pxenv::PTYPE_DATA, n, f, true);
  return true;
}

// Takes the mutex itself, so the caller must not hold it. A null frame just drains the queue.
void SenderWindow::trySendDataFrame(std::unique_ptr<SenderFrame> frame) {
  std::lock_guard<std::mutex> g(mutex);
  auto place = [&](std::unique_ptr<SenderFrame> f) {
    const uint8_t n = confineFrameNum(unsigned(pos) + size);
    // The number now belongs to a new frame; the old one must not be resent under it.
    acknowledged[n].reset();
    frames[n] = std::move(f);
    // Counted before sending: sendDataFrame checks that n lies in the window, and sendFrame
    // compares size with the limit.
    size++;
    sendDataFrame(n, false);
  };
  // Queued frames go first. If any remain, the window is full, so the new frame joins the queue
  // behind them and order is kept.
  while (!unprocessedFrames.empty() && size < desiredSize) {
    std::unique_ptr<SenderFrame> f = std::move(unprocessedFrames.front());
    unprocessedFrames.pop_front();
    place(std::move(f));
  }
  if (frame) {
    if (size < desiredSize) {
      place(std::move(frame));
    } else {
      unprocessedFrames.push_back(std::move(frame));
    }
  }
}

void SenderWindow::sendDataFrame(uint8_t n, bool resend) {
  const auto id = sessionMgr->ownId();
  const std::string ep = sessionMgr->ownEndpoint();
  ConnPtr c = session->Conn.lock();
  auto peerId = c ? c->GetPeerNodeId() : nullptr;
  const std::string to =
      qc::util::strfmt::Sprintf("%s|%s", nodeid::IDToShortHex(peerId.get()), udpx::GetAddrStr(c.get()));
  if (!frameInWindow(n, pos, size)) {
    wlog::PrintErrorAndReport("%.4x|%s: sending data frame to %s: frame %d is out of window, w.pos: %d, w.size: %d",
                              id, ep, to, n, pos, size);
    return;
  }
  if (!frames[n]) {
    wlog::PrintErrorAndReport("%.4x|%s: sending data frame to %s: frame %d is nil", id, ep, to, n);
    return;
  }
  // Neighbours must be consecutive packets of one message, or the second must be packet 0 of a
  // later message. A mismatch is only reported; the frame is still sent.
  auto check = [&](const SenderFrame* prev, const SenderFrame* next) {
    if (!prev || !next) return;
    if (prev->msgId == next->msgId) {
      if (next->packetIdx != prev->packetIdx + 1) {
        wlog::PrintErrorAndReport("%.4x|%s: sending data frame to %s: frameNum: %d, msgId: %d, prevPacketIdx: %d, packetIdx: %d",
                                  id, ep, to, n, next->msgId, prev->packetIdx, next->packetIdx);
      }
      if (next->packetCount != prev->packetCount) {
        wlog::PrintErrorAndReport("%.4x|%s: sending data frame to %s: frameNum: %d, msgId: %d, prevPacketCount: %d, packetCount: %d",
                                  id, ep, to, n, next->msgId, prev->packetCount, next->packetCount);
      }
    } else {
      if (!msgIdBefore(prev->msgId, next->msgId)) {
        wlog::PrintErrorAndReport("%.4x|%s: sending data frame to %s: frameNum: %d, prevMsgId: %d, msgId: %d", id, ep,
                                  to, n, prev->msgId, next->msgId);
      }
      if (next->packetIdx != 0) {
        wlog::PrintErrorAndReport("%.4x|%s: sending data frame to %s: frameNum: %d, msgId: %d, packetIdx: %d", id, ep,
                                  to, n, next->msgId, next->packetIdx);
      }
    }
  };
  if (frameInWindow(decFrameNum(n), pos, size)) check(frames[decFrameNum(n)].get(), frames[n].get());
  if (frameInWindow(incFrameNum(n), pos, size)) check(frames[n].get(), frames[incFrameNum(n)].get());
  sendFrame(pxenv::PTYPE_DATA, n, frames[n].get(), resend);
}

void SenderWindow::sendFrame(uint8_t ptype, uint8_t n, SenderFrame* frame, bool resend) {
  ConnPtr c = session->Conn.lock();
  // Leaves before anything changes, so an owed acknowledgement stays owed.
  if (!c) return;
  const bool data = ptype == pxenv::PTYPE_DATA;
  types::Bytes f(FRAME_HEADER_SIZE + (data && frame ? frame->data.size() : 0));
  writeFrontData(f, FrontData{session->TicketId ? ticketFrameType(ptype) : ptype, c->ConnId,
                              session->PeerSessionId.load()});
  f[9] = ack;
  shouldSendAck = false;
  if (data && frame) {
    // 1 marks a first send that fills the window: with a limit of 10, the tenth frame in flight
    // carries it.
    f[10] = (resend || size < desiredSize) ? 0 : 1;
    // Set before the write, so a frame whose write fails also waits its full time before process
    // tries again.
    frame->sentTime = sessionMgr->Now();
    std::copy(frame->data.begin(), frame->data.end(), f.begin() + FRAME_HEADER_SIZE);
  }
  f[11] = n;
  krypto::Cipher fk = c->FrameKey();
  // The hash covers bytes 0 to 11, so all of them must be set by now; the checksum is added last,
  // over the finished frame.
  putU32(&f[12], frameHash(fk.get(), f));
  const auto addr = c->Addr.load();
  const types::Bytes d = AddCRC(f);
  Result<size_t> r = sessionMgr->WriteToUDP(d, *addr);
  const std::string a = addr->String();
  if (!r.ok()) {
    auto peerId = c->GetPeerNodeId();
    wlog::PrintError("%.4x|%s: sending a frame: frame: %d: err: %s to %s\n", sessionMgr->ownId(),
                     sessionMgr->ownEndpoint(), n, r.error().text(), windowFor(*session));
    return;
  }
  if (!data) {
    netsub::pxstat::AddAnkSentPacketStat(a, 1);
  } else if (resend && frame) {
    frame->resentCount++;
    netsub::pxstat::AddDataResentPacketStat(a, 1);
  } else {
    netsub::pxstat::AddDataSentPacketStat(a, 1);
  }
}

void SenderWindow::process(types::LocalTime now) {
  {
    std::lock_guard<std::mutex> g(mutex);
    uint8_t i = pos;
    for (unsigned k = 0; k < size && frameInWindow(i, pos, size); k++, i = incFrameNum(i)) {
      const int64_t T = resendThreshold();
      SenderFrame* f = frames[i].get();
      if (!f) {
        wlog::PrintError("%.4x|%s: frame %d is nil\n", sessionMgr->ownId(), sessionMgr->ownEndpoint(), i);
        continue;
      }
      // Never more than 5 s, the first wait too: a round trip measured while
      // a task was starved can make T longer than any wait for the message.
      const int64_t limit = std::min<int64_t>(5000 * MS, T * std::max<int64_t>(1, f->resentCount));
      // With T = 12 ms the waits are 12, 12, 24 and 36 ms, as resentCount goes 0, 1, 2, 3.
      if (now - f->sentTime > limit) sendDataFrame(i, true);
    }
  }
  // The block above has released the mutex, which this call locks again.
  trySendDataFrame(nullptr);
  std::lock_guard<std::mutex> g(mutex);
  // Comes last, so that a resent or newly admitted frame can carry the acknowledgement and spare a
  // separate one.
  if (shouldSendAck) sendFrame(pxenv::PTYPE_ACK, 0, nullptr, false);
}

// ---- receiver window ----

void ReceiverWindow::logData() const {
  std::string out = qc::util::strfmt::Sprintf("%.4x|%s: ReceiverWindow for %s: pos: %d, size: %d",
                                              sessionMgr->ownId(), sessionMgr->ownEndpoint(),
                                              udpx::SessionString(session.get()), pos, size);
  uint8_t i = pos;
  // k bounds the loop because i wraps: pos 78 and size 4 list 78, 79, 0 and 1.
  for (unsigned k = 0; k < size; k++, i = incFrameNum(i)) {
    if (frames[i]) {
      out += qc::util::strfmt::Sprintf("\n  frame %d: msgId: %d, packetIdx: %d", i, frames[i]->msgId,
                                       frames[i]->packetIdx);
    } else {
      out += qc::util::strfmt::Sprintf("\n  frame %d: nil", i);
    }
  }
  wlog::PrintError("%s\n", out);
}

}  // namespace qc::network::peerxnet::pxnet
