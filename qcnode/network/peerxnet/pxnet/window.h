// Sender and receiver windows of a session.
//
// Frame numbers run in a ring of 80. The sender window keeps the frames in
// flight in slots pos..pos+size-1, admits new frames while size is below
// desiredSize (10 at first, kept between 5 and 40: acknowledgements grow it,
// negative acknowledgements shrink it), resends a frame when its
// acknowledgement is overdue (3 x the smoothed round-trip time, 100 ms
// without a sample, longer for each resend; never more than 5 s, the first
// wait too), and carries the
// acknowledgement owed to the peer in every frame it writes.
//
// Acknowledgements carry only a frame number of the ring, so one that the
// network held back while the sender went round the ring more than 40
// frames can acknowledge frames of the current round that the peer never
// got. The sender therefore keeps the last acknowledged frame of each of
// the 40 slots behind pos (until the slot is used again), and resends it
// when the peer's acknowledgement or negative acknowledgement shows that
// the peer still waits for it (at most once per resend threshold).
//
// Every field of a window is guarded by its mutex; the manager's window
// maps by the window managers' mutexes, taken before a window's own.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "network/peerxnet/pxnet/sessionmgr.h"

namespace qc::network::peerxnet::pxnet {

inline constexpr uint8_t FRAME_RING = 80;
inline constexpr uint8_t MAX_DESIRED_SIZE = 40;
inline constexpr uint8_t MIN_DESIRED_SIZE = 5;
inline constexpr uint8_t INITIAL_DESIRED_SIZE = 10;

inline uint8_t confineFrameNum(unsigned n) { return uint8_t(n % FRAME_RING); }
inline uint8_t incFrameNum(uint8_t n) { return uint8_t((n + 1) % FRAME_RING); }
inline uint8_t decFrameNum(uint8_t n) { return n == 0 ? FRAME_RING - 1 : uint8_t(n - 1); }
bool frameInWindow(uint8_t n, uint8_t pos, uint8_t size);
// Serial-number order of message ids (RFC 1982): true when a comes before b,
// also across the wrap from 2^32-1 to 0.
inline bool msgIdBefore(uint32_t a, uint32_t b) { return int32_t(b - a) > 0; }

struct SenderFrame {
  uint32_t msgId = 0, packetIdx = 0, packetCount = 0;
  types::Bytes data;  // the data-frame header and the payload
  types::LocalTime sentTime = 0;
  uint16_t resentCount = 0;
  uint16_t debug = 0;
};

struct RecvedFrame {
  uint32_t msgId = 0, packetIdx = 0, packetCount = 0;
  types::Bytes data;
};

class SenderWindow {
 public:
  SenderWindow(SessionMgr* mgr, SessionPtr session) : sessionMgr(mgr), session(std::move(session)) {}

  void trySendDataFrame(std::unique_ptr<SenderFrame> frame);
  void process(types::LocalTime now);

  // Under mutex (callers hold it).
  void sendDataFrame(uint8_t frameNum, bool resend);
  void sendFrame(uint8_t ptype, uint8_t frameNum, SenderFrame* frame, bool resend);
  void increaseSize();
  void decreaseSize();
  // The resend threshold: 3 x the smoothed round-trip time, at least 10 ms,
  // 100 ms without a sample.
  int64_t resendThreshold() const;
  // The peer waits for frame n although it lies behind pos: resends the
  // frame last acknowledged in slot n (within 40 slots behind pos, once per
  // resend threshold). True when it was sent.
  bool resendAcknowledged(uint8_t n, types::LocalTime now);

  SessionMgr* const sessionMgr;
  const SessionPtr session;
  std::deque<std::unique_ptr<SenderFrame>> unprocessedFrames;
  std::array<std::unique_ptr<SenderFrame>, FRAME_RING> frames;
  // The frame last acknowledged in each slot, kept while the slot lies
  // within 40 behind pos and is not reused.
  std::array<std::unique_ptr<SenderFrame>, FRAME_RING> acknowledged;
  uint8_t pos = 0;
  uint8_t size = 0;
  uint8_t desiredSize = INITIAL_DESIRED_SIZE;
  uint8_t ack = FRAME_RING - 1;
  bool shouldSendAck = false;
  int64_t latencyAvg = -1;
  std::mutex mutex;
};

class ReceiverWindow {
 public:
  ReceiverWindow(SessionMgr* mgr, SessionPtr session) : sessionMgr(mgr), session(std::move(session)) {}
  // The error dump of the window (the caller holds mutex).
  void logData() const;

  SessionMgr* const sessionMgr;
  const SessionPtr session;
  std::array<std::unique_ptr<RecvedFrame>, FRAME_RING> frames;
  uint8_t pos = 0;
  uint8_t size = 0;
  uint8_t nak = 0;
  types::LocalTime firstNakTime = 0, lastNakTime = 0;
  uint8_t nakSentCount = 0;
  std::unique_ptr<udpx::RecvedMsgPack> msgPack;
  // The newest packet taken into the window: a frame not after it is a
  // replay (or a late copy) and is not taken again.
  bool hasNewest = false;
  uint32_t newestMsgId = 0, newestPacketIdx = 0;
  std::mutex mutex;
};

// The ticket-session form of a frame type ('d' 'f' 'h' become 'e' 'g' 'i').
uint8_t ticketFrameType(uint8_t ptype);
// The frame hash of a frame's first 12 bytes with the connection's frame key
// (0 while VERIFY_MSG_FRAME is off or there is no key).
uint32_t frameHash(const krypto::AesCipher* frameKey, types::ByteView frame);
// Rewrites a forwarded frame (from its type byte) for the next hop: its
// connection id, the next hop's session id and the frame hash.
void modifyPacketHeaderInPlace(std::span<uint8_t> frame, uint32_t connId, uint32_t peerSessionId,
                               const krypto::AesCipher* frameKey);

}  // namespace qc::network::peerxnet::pxnet
