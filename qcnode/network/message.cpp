/*
 * Builds facade messages, moves them to and from their wire form, and turns message ids, regions,
 * events and channels into readable debug values. A message starts in MakeMessageChunk with
 * protocol 0, gets its protocol and region from one of the setters, and leaves through
 * encodeMessage. Incoming bytes pass through readHeader, which has to mirror write field by field,
 * and then readPayload. An Error tests true on failure, so each step returns early. The name
 * registry is shared by the whole process and is used only under its mutex.
 */
#include "network/message.h"

#include <array>
#include <cstdio>
#include <mutex>

#include "util/assert/assert.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::network {

namespace {

// A function-local static is built on first use, so names can be bound even while other globals
// are still being initialised.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::map<MsgType, std::string>& debugMsgType() {
  static std::map<MsgType, std::string> m;
  return m;
}

Error protocolOverflow(uint8_t p) {
  util::assert::Should(false, "protocol range overflow %d", p);
  return Error::Text("protocol range overflow");
}

const std::array<const char*, 9> kChannelKindNames = {"_______", "TEST___", "iNTGRTY", "RS__CMT", "KRS_CMT",
                                                      "WRS_CMT", "VME_MGR", "SUBSCRI", "USER___"};
// Indexed by protocol number. Protocol 7 has no entry, so users must check the size first.
const std::array<const char*, 7> kProtocolTags = {"(P)", "(B)", "(Q)", "(A)", "(R)", "(LP)", "(LB)"};

// Reads the payload's Count15 length and takes the bytes as a chunk of the
// reader's source buffer.
Error readPayload(types::BytesReader& r, const Chunk& src, Chunk& out) {
  uint64_t n = 0;
  if (Error e = types::ReadCount15(r, n)) return e;
  // This check must come before Sub and Next: n comes from the received bytes and may claim more
  // than is left. The reader must run over src itself, because its offset is used as a position in
  // src.
  if (n > static_cast<uint64_t>(r.Len())) return types::ErrReadOverflow(n, r.Len());
  out = src.Sub(r.Offset(), static_cast<size_t>(n));
  r.Next(static_cast<int64_t>(n));
  return {};
}

}  // namespace

uint32_t MinuteOfNetworkTime(NetworkTime t) {
  return static_cast<uint32_t>(t / types::TimeMinute.ns);
}

MessagePtr Message::Clone() const {
  auto c = std::make_shared<Message>();
  // The origin id is not copied, so a clone sent under protocol 2 or 4 writes 0 there unless the
  // caller sets it.
  c->idrec = idrec;
  c->ref = ref;
  c->Data = Data;
  c->createTimeInMin = createTimeInMin;
  c->traceTag = traceTag;
  return c;
}

Error Message::SetProtocolToLocal(uint8_t p) {
  if (p >= PROTOCOL_RANGE) return protocolOverflow(p);
  // The range check keeps p << 12 within bits 12-14. Id 600 (0x0258) with protocol 2 becomes
  // 0x2258. The mask also clears the destination flag, while ref keeps its old value and is still
  // written.
  idrec = static_cast<MsgType>((idrec & MSG_ID_MASK) | (p << 12));
  return {};
}

Error Message::SetProtocolTo(uint8_t p, const Bitset& dest) {
  if (p >= PROTOCOL_RANGE) return protocolOverflow(p);
  // Id 600 with protocol 1 gives 0x9258: flag 0x8000, protocol 0x1000, id 0x0258.
  idrec = static_cast<MsgType>((idrec & MSG_ID_MASK) | (p << 12) | MSG_DEST_FLAG);
  ref = dest;
  return {};
}

Error Message::SetProtocolToWorld(uint8_t p, ShardNum src) {
  if (p >= PROTOCOL_RANGE) return protocolOverflow(p);
  idrec = static_cast<MsgType>((idrec & MSG_ID_MASK) | (p << 12));
  // Here ref names the source shard. With the flag clear, HasDest stays false although the region
  // is not empty.
  ref = GetSingleRegion(src);
  return {};
}

Error Message::write(types::Writer& w) const {
  uint8_t flags = EXM_EMPTY;
  if (traceTag != 0) flags |= EXM_TRACETAG;
  if (pow) flags |= EXM_POW;
  // The shift leaves 31 bits for the minute. Minute 3 is written as 6 without a flags byte and as
  // 7 with one.
  const uint32_t timeWord = (createTimeInMin << 1) | (flags != 0 ? 1u : 0u);
  if (Error e = types::BinaryWrites(w, idrec, timeWord)) return e;
  if (flags != 0) {
    if (Error e = types::BinaryWrites(w, flags)) return e;
    if (traceTag != 0)
      if (Error e = types::BinaryWrites(w, traceTag)) return e;
    if (pow)
      if (Error e = types::BinaryWrites(w, pow->nonce, pow->round)) return e;
  }
  const uint8_t p = GetProtocol();
  // The protocol sits in the message word, which is written first, so the reader already knows
  // whether an origin id follows.
  if (p == PROTOCOL_QUERY || p == PROTOCOL_RETURNQUERY)
    if (Error e = types::BinaryWrites(w, originId)) return e;
  if (Error e = ref.Writev(w)) return e;
  return types::BinaryWriteByteSlice(w, Data.View());
}

Error Message::readHeader(types::ByteReader& r) {
  uint32_t timeWord = 0;
  if (Error e = types::BinaryReads(r, idrec, timeWord)) return e;
  // Optional fields are reset first, so a message object that is read into twice keeps nothing
  // from the earlier read. After a failure the fields may be half filled, and the decoders drop
  // the object.
  traceTag = 0;
  pow.reset();
  if (timeWord & 1) {
    uint8_t flags = 0;
    if (Error e = types::BinaryReads(r, flags)) return e;
    if (flags & EXM_TRACETAG)
      if (Error e = types::BinaryReads(r, traceTag)) return e;
    if (flags & EXM_POW) {
      auto pd = std::make_shared<PowData>();
      if (Error e = types::BinaryReads(r, pd->nonce, pd->round)) return e;
      pow = std::move(pd);
    }
  }
  createTimeInMin = timeWord >> 1;
  originId = 0;
  const uint8_t p = GetProtocol();
  if (p == PROTOCOL_QUERY || p == PROTOCOL_RETURNQUERY)
    if (Error e = types::BinaryReads(r, originId)) return e;
  return ref.Read(r);
}

Result<MessagePtr> MakeMessageChunk(MsgType id, Chunk data, uint32_t originId, NetworkTime createTime) {
  // An id past the range would spill into the protocol and flag bits of the word.
  if (id >= MSG_RANGE) {
    util::assert::Should(false, "message id range overflow %d", id);
    return Error::Text("message id range overflow");
  }
  auto m = std::make_shared<Message>();
  m->idrec = id;
  m->Data = std::move(data);
  m->originId = originId;
  m->createTimeInMin = MinuteOfNetworkTime(createTime);
  return m;
}

Result<MessagePtr> MakeMessage(MsgType id, Bytes data, uint32_t originId, NetworkTime createTime) {
  return MakeMessageChunk(id, Chunk(std::move(data)), originId, createTime);
}

Result<MessagePtr> MakeMessageIM(MsgType id, const IMarshal* payload, uint32_t originId, NetworkTime createTime) {
  // A null payload also gives a successful Result holding a null message, so callers must test the
  // pointer as well as the Result.
  if (!payload) return MessagePtr();
  types::Buffer buf;
  if (payload->Marshal(buf)) return MessagePtr();
  return MakeMessage(id, buf.Take(), originId, createTime);
}

Bitset GetRegion(const std::vector<ShardNum>& shards) {
  // Starting at 0 gives an empty or all-negative list one clear bit. {3, 9} gives ten bits.
  ShardNum maxShard = 0;
  for (ShardNum s : shards)
    if (s > maxShard) maxShard = s;
  Bitset b;
  b.Init(maxShard + 1);
  for (ShardNum s : shards)
    if (s >= 0) b.SetAt(s);
  return b;
}

Bitset GetSingleRegion(ShardNum shard) {
  Bitset b;
  if (shard < 0) return b;
  b.Init(shard + 1);
  b.SetAt(shard);
  return b;
}

DataSlice encodeMessage(const Message& m) {
  types::Buffer buf(16 + m.Data.size());
  if (m.write(buf)) return DataSlice();
  return DataSlice::FromBytes(buf.Take());
}

MessagePtr decodeMessage(const Chunk& data) {
  types::BytesReader r(data.View());
  auto m = std::make_shared<Message>();
  // The payload can only be read after the header, since the reader's offset then marks where its
  // length begins.
  if (m->readHeader(r)) return nullptr;
  if (readPayload(r, data, m->Data)) return nullptr;
  return m;
}

MessagePtr decodeMessageHeader(const DataSlice& d) {
  DataSliceReader r(d);
  auto m = std::make_shared<Message>();
  if (m->readHeader(r)) return nullptr;
  return m;
}

std::string MsgTypeString(MsgType t) {
  {
    // The lock ends with this block. A bound name wins over the listed one, and an id with neither
    // is shown as a decimal number.
    std::lock_guard<std::mutex> g(registryMutex());
    auto it = debugMsgType().find(t);
    if (it != debugMsgType().end()) return it->second;
  }
  if (const char* listed = ListedMsgName(t); *listed) return listed;
  return std::to_string(t);
}

Error DebugBindString(MsgType t, const std::string& name) {
  std::string old;
  // The listed name counts as already bound: another name conflicts without looking at the
  // registry, while the same name goes on to be stored.
  if (const char* listed = ListedMsgName(t); *listed && name != listed) old = listed;
  if (old.empty()) {
    std::lock_guard<std::mutex> g(registryMutex());
    auto& reg = debugMsgType();
    auto it = reg.find(t);
    if (it == reg.end() || it->second == name) {
      reg[t] = name;
      return {};
    }
    old = it->second;
  }
  // The mutex is released by now. It is not recursive, so a log or assert handler calling
  // MsgTypeString would otherwise deadlock.
  const std::string line = util::strfmt::Sprintf("message id(%d) in conflict : '%v' & '%v'", t, old, name);
  util::clog::Printf(util::clog::CL_Network, util::clog::L_CRITICAL_ERROR, false, "%s\n", line);
  util::assert::Should(false, "%s", line);
  return Error::Text("message conflict");
}

std::tuple<int, std::string, int64_t> DebugDecodeMessage(const DataSlice& d, ShardNum localShard) {
  const int64_t size = d.Len();
  MessagePtr m = decodeMessageHeader(d);
  if (!m) return {999, "invalid_data", size};
  const uint8_t p = m->GetProtocol();
  int cls = 2;
  if (p == PROTOCOL_BROADCAST || p == PROTOCOL_QUERY || p == 7) {
    if (!m->HasDest()) {
      cls = -1;
    } else {
      const int single = m->ref.GetSingleSetIndex();
      // The test for single >= 0 keeps a region without a single shard from matching a negative
      // localShard. With local shard 2, {2} gives 0 and {2, 3} gives 1.
      cls = (single >= 0 && single == localShard) ? 0 : 1;
    }
  }
  std::string name = MsgTypeString(m->GetID());
  if (p < kProtocolTags.size()) name += kProtocolTags[p];
  else name += util::strfmt::Sprintf("(%d)", p);
  return {cls, name, size};
}

WaitEvent WaitEvent::Set(int n) const {
  if (n < 0 || n > 6) {
    util::assert::Should(false, "WaitEvent.Set : invalid event %d", n);
    return *this;
  }
  // Event n uses bit n + 1 because bit 0 means a shard change. Event 6 fills bit 7, the last one
  // in the byte. The result is a new value and this object is unchanged.
  return WaitEvent{static_cast<uint8_t>(v | (1u << (n + 1)))};
}

bool WaitEvent::IsSet(int n) const {
  if (n < 0 || n > 6) {
    util::assert::Should(false, "WaitEvent.IsSet : invalid event %d", n);
    return false;
  }
  return (v & (1u << (n + 1))) != 0;
}

std::string ChannelKindString(ChannelKind k) {
  if (k < kChannelKindNames.size()) return kChannelKindNames[k];
  return "_";
}

std::map<ChannelKind, FnDebugChannelToString>& DebugChannelToStringMap() {
  static std::map<ChannelKind, FnDebugChannelToString> m;
  return m;
}

std::string CallChannelToStringFn(const DebugChannelState& state) {
  auto& m = DebugChannelToStringMap();
  auto it = m.find(state.Kind);
  // An entry may hold an empty function, and calling that would throw, so it falls through to the
  // default form.
  if (it != m.end() && it->second) return it->second(state.Ticket, state.DNA, state.EnvProof, state.MemberProof);
  // Kinds 7 and 8 show two ticket bytes and the others one. Ticket[0] is left out in both forms.
  if (state.Kind == 7 || state.Kind == 8) {
    const uint8_t b[2] = {state.Ticket[1], state.Ticket[2]};
    return util::strfmt::Sprintf("%x", ByteView(b, 2));
  }
  const uint8_t b[1] = {state.Ticket[1]};
  return util::strfmt::Sprintf("%x", ByteView(b, 1));
}

}  // namespace qc::network
