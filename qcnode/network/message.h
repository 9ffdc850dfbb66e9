// The facade message: the one record in which the network facade exchanges
// everything with other nodes, its byte-exact wire form, message ids and
// their names, regions (shard bit sets), wait events and debug decoders.
//
// MsgType is a 16-bit word: bits 0-11 the message id, bits 12-14 the
// protocol, bit 15 set when `ref` holds the destination shard set.
//
// Wire form (big-endian): message word (2), time word (4: creation minute
// << 1, bit 0 = a flags byte follows), flags (1: bit 0 PoW, bit 1 trace tag),
// trace tag (4), PoW nonce (8) and round (4), origin id (4, protocols 2 and 4
// only), region (bit count in 1 or 2 bytes, then the bitmap), payload (codec
// byte string).
//
// A decoded message's payload shares the received buffer; clones and
// re-encodings share payload and region. A message is changed only by its
// creator before it is handed to a send; afterwards it is read-only and may
// be read from any thread.
//
// Programming errors (an id above 4095, a protocol above 7, a second name for
// an id) are reported through Should and returned as errors; the library
// never ends its host process for them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "network/msgids.h"
#include "network/netsub/datatrain/datatrain.h"
#include "network/netsub/nodeid/nodeid.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "util/bitset/bitset.h"
#include "util/cerrors/error.h"

namespace qc::network {

using netsub::datatrain::Chunk;
using netsub::datatrain::DataSlice;
using netsub::datatrain::DataSliceReader;
using netsub::nodeid::ChMemberID;
using netsub::nodeid::NodeID;
using netsub::nodeid::TicketID;
using types::ByteView;
using types::Bytes;
using types::LocalTime;
using types::NetworkTime;
using types::RoundNum;
using types::ShardNum;
using util::bitset::Bitset;

inline constexpr MsgType MSG_ID_MASK = 0x0FFF;
inline constexpr MsgType MSG_PROTOCOL_MASK = 0x7000;
inline constexpr MsgType MSG_DEST_FLAG = 0x8000;
inline constexpr int PROTOCOL_RANGE = 8;

// The facade's own ids (the ids of every subsystem: network/msgids.h).
QC_MSGS_NET(QC_MSG_USING)

// Protocols.
inline constexpr uint8_t PROTOCOL_PEER_DIRECT = 0;
inline constexpr uint8_t PROTOCOL_BROADCAST = 1;
inline constexpr uint8_t PROTOCOL_QUERY = 2;
inline constexpr uint8_t PROTOCOL_ANSWER = 3;
inline constexpr uint8_t PROTOCOL_RETURNQUERY = 4;
inline constexpr uint8_t PROTOCOL_PULL_PMSG = 5;
inline constexpr uint8_t PROTOCOL_PULL_BMSG = 6;

// Flags byte of the wire form.
inline constexpr uint8_t EXM_EMPTY = 0;
inline constexpr uint8_t EXM_POW = 1;
inline constexpr uint8_t EXM_TRACETAG = 2;

// A payload that writes itself with the binary codec.
class IMarshal {
 public:
  virtual ~IMarshal() = default;
  virtual Error Marshal(types::Writer& w) const = 0;
};

// Forwards payload bytes that were already read: writes Body as it is.
struct MarshalWrapper final : IMarshal {
  Bytes Body;
  MarshalWrapper() = default;
  explicit MarshalWrapper(Bytes b) : Body(std::move(b)) {}
  Error Marshal(types::Writer& w) const override { return w.Write(Body); }
};

struct PowData {
  uint64_t nonce = 0;
  RoundNum round = 0;
};

class Message;
using MessagePtr = std::shared_ptr<Message>;

class Message {
 public:
  MsgType idrec = 0;
  Bitset ref;
  Chunk Data;  // the payload; shares its buffer
  uint32_t originId = 0;
  uint32_t createTimeInMin = 0;
  uint32_t traceTag = 0;
  std::shared_ptr<const PowData> pow;

  uint8_t GetProtocol() const { return static_cast<uint8_t>((idrec & MSG_PROTOCOL_MASK) >> 12); }
  MsgType GetID() const { return idrec & MSG_ID_MASK; }
  const Bitset& GetRef() const { return ref; }
  bool HasDest() const { return ref.Size() > 0 && (idrec & MSG_DEST_FLAG) != 0; }
  bool IsPulledMessage() const {
    const uint8_t p = GetProtocol();
    return p == PROTOCOL_PULL_PMSG || p == PROTOCOL_PULL_BMSG;
  }

  // Same word, region, payload, creation minute and trace tag; no origin id
  // and no proof of work.
  MessagePtr Clone() const;

  // Protocol setters; a protocol above 7 fails ("protocol range overflow")
  // and leaves the message unchanged.
  Error SetProtocolToLocal(uint8_t p);
  Error SetProtocolTo(uint8_t p, const Bitset& dest);
  Error SetProtocolToWorld(uint8_t p, ShardNum src);
  // Bits 12-14 only; the destination flag is kept. No range check.
  void ChangeProtocol(uint8_t p) {
    idrec = static_cast<MsgType>((idrec & ~MSG_PROTOCOL_MASK) | ((p & 7) << 12));
  }

  Error write(types::Writer& w) const;
  // Everything but the payload.
  Error readHeader(types::ByteReader& r);
};

// A minute of network time (ns since the time origin), truncated.
uint32_t MinuteOfNetworkTime(NetworkTime t);

// A new message (protocol 0, no destination) stamped with createTime.
// An id above 4095 fails with "message id range overflow".
Result<MessagePtr> MakeMessage(MsgType id, Bytes data, uint32_t originId, NetworkTime createTime);
Result<MessagePtr> MakeMessageChunk(MsgType id, Chunk data, uint32_t originId, NetworkTime createTime);
// The payload written into a fresh buffer; a payload that fails to write
// gives a null message (and no error).
Result<MessagePtr> MakeMessageIM(MsgType id, const IMarshal* payload, uint32_t originId, NetworkTime createTime);

// Regions: size = the largest listed shard + 1 (at least 1); negative
// shards are skipped.
Bitset GetRegion(const std::vector<ShardNum>& shards);
// Size shard + 1 with only that bit; empty for a negative shard.
Bitset GetSingleRegion(ShardNum shard);

// The written message as a one-chunk slice; an empty slice when writing fails.
DataSlice encodeMessage(const Message& m);
// A message read from contiguous received bytes (payload shared with them);
// null when any field fails to read. Bytes after the payload are ignored.
MessagePtr decodeMessage(const Chunk& data);
// The header only, read across the chunks of a slice; null on failure.
MessagePtr decodeMessageHeader(const DataSlice& d);

// Name registry. Names begin "MSG_" or "VMSG_".
std::string MsgTypeString(MsgType t);
// Binds a name to an id word. Another name for an id that already has one
// fails ("message conflict") after a Should report; the same name again is
// accepted.
Error DebugBindString(MsgType t, const std::string& name);

// (class, name, size): class 2 for protocols 0, 3-6; for 1, 2, 7: -1 without
// a destination, 0 when the region is exactly the local shard, else 1;
// (999, "invalid_data", size) for undecodable bytes.
std::tuple<int, std::string, int64_t> DebugDecodeMessage(const DataSlice& d, ShardNum localShard);

// Events handed to expiry, return and ticket callbacks: bit 0 = the local
// shard changed; bits 1-7 caller events 0-6.
struct WaitEvent {
  uint8_t v = 0;
  static constexpr uint8_t wev_ShardChanged = 1;
  WaitEvent Set(int n) const;
  bool IsSet(int n) const;
  bool IsShardChanged() const { return (v & wev_ShardChanged) != 0; }
};

// Channel kinds and their seven-letter names.
using ChannelKind = uint16_t;
std::string ChannelKindString(ChannelKind k);

struct DebugChannelState {
  ChannelKind Kind = 0;
  TicketID Ticket{};
  ChMemberID DNA = 0;
  Bytes EnvProof;
  Bytes MemberProof;
};
using FnDebugChannelToString =
    std::function<std::string(const TicketID& ticket, ChMemberID dna, const Bytes& envProof, const Bytes& memberProof)>;
// Filled while the process starts, read afterwards without a lock.
std::map<ChannelKind, FnDebugChannelToString>& DebugChannelToStringMap();
std::string CallChannelToStringFn(const DebugChannelState& state);

}  // namespace qc::network
