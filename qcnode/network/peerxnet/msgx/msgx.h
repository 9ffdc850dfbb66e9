// The peer-network message and its envelope.
//
// MsgOut writes the header in front of the content (once, when the message
// is queued for a connection); EncryptMsg compresses (COMPRESS_MSG) and
// encrypts (ENCRYPT_MSG, with the connection's key) that body and puts the
// one-byte prefix in front (bit 0 encrypted, bit 1 compressed); MsgIn undoes
// both and reads the header back. CMD_FT_BLOCK is never encrypted here: the
// fast-track overlay seals its content with the ticket key.
//
// Header (binary codec): flag (bit 0 Sids, bit 1 CBIndex not 0, bit 2
// Relay, bit 3 Error not 0), Type (2 bytes), SenderID (Count15 text), then
// the parts whose bits are set, in the order of the fields below; the
// content follows to the end of the body.
//
// A connection with a key only takes encrypted bodies while ENCRYPT_MSG is
// on (CMD_FT_BLOCK excepted), so that nobody on the path can slip plain
// messages into an encrypted connection.
//
// All functions are reentrant; the switches are read at each call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/netsub/datatrain/datatrain.h"
#include "network/netsub/nodeid/nodeid.h"
#include "network/peerxnet/krypto/krypto.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "util/assert/assert.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::msgx {

using netsub::datatrain::DataSlice;
using pxenv::CMD_TYPE;

inline constexpr uint8_t mf_Sid = 1;
inline constexpr uint8_t mf_CBIndex = 2;
inline constexpr uint8_t mf_Relay = 4;
inline constexpr uint8_t mf_Error = 8;

inline constexpr uint8_t MSG_NON_PREFIX = 0;
inline constexpr uint8_t MSG_ENC_PREFIX = 1;
inline constexpr uint8_t MSG_CMP_PREFIX = 2;

struct SIDs {
  types::ShardNum SenderSID = 0;
  types::ShardNum ReceiverSID = 0;
  bool operator==(const SIDs&) const = default;
};

struct Relay {
  std::array<uint8_t, 16> DupHash{};
  netsub::nodeid::NodeID TargetID{};  // the final receiver
  types::ShardNum TargetSID = 0;
  std::string SenderID;  // raw id of the node that first sent the message
  types::ShardNum SenderSID = 0;
  int8_t Ctr = 0;  // hop counter
  bool operator==(const Relay&) const = default;
};

struct Msg {
  CMD_TYPE Type{};
  std::optional<SIDs> Sids;
  std::string SenderID;  // raw node id (32 bytes), or the ticket id for 200/201; empty for none
  int32_t CBIndex = 0;   // the sender's pending reply callback; 0 none
  DataSlice Content;
  std::optional<msgx::Relay> Relay;
  uint16_t Error = 0;  // the error number sent back; 0 none

  qc::Error marshalHeader(types::Writer& w) const;
  // Fills Type and SenderID and exactly the parts whose flag bits are set
  // (fresh values); the first read failure is returned.
  qc::Error unmarshalHeader(types::ByteReader& r);
};

// A report to the node monitor: the report number, the reporting node
// ("<shard>-<64 hex digits>") and the report's list. Written as one list of
// byte strings (Count7 count, each string behind its Count15 length): the
// number as 4 bytes big-endian, the sender, then each list entry; the
// monitor reads the same list as the parts of a received block.
struct WatchMsg {
  int32_t Type = 0;
  std::string SenderID;
  std::vector<std::string> PeerID;
  qc::Error Write(types::Writer& w) const;
  // "watch report too short" for fewer than two strings, "bad watch report
  // number" when the first is not 4 bytes; the codec's errors as they are.
  qc::Error Read(types::ByteReader& r);
  bool operator==(const WatchMsg&) const = default;
};

// A message with its header written, waiting to be sent.
struct PreEncryptMsg {
  CMD_TYPE Type{};
  std::string SenderID;
  DataSlice Content;  // header + content
  bool IsEncrypt() const { return Type != pxenv::CMD_FT_BLOCK; }
};

// "unknown message event" for type 0, or the header's write error.
Result<PreEncryptMsg> MsgOut(const Msg& m);
// The body on the wire; "fail to zip" or the encryption's error.
Result<DataSlice> EncryptMsg(const PreEncryptMsg& pm, const krypto::AesCipher* key);
// The message of a received body. Its content refers to the body (or to the
// decrypted or unpacked buffer) without a copy. Errors: "error in null
// msg", the decryption's error, "error in unzip msg", "unencrypted message
// on an encrypted connection", the header reader's error.
Result<Msg> MsgIn(const netsub::datatrain::Chunk& ib, const krypto::AesCipher* key, const netsub::nodeid::NodeID& myid);
inline Result<Msg> MsgIn(types::Bytes ib, const krypto::AesCipher* key, const netsub::nodeid::NodeID& myid) {
  return MsgIn(netsub::datatrain::Chunk(std::move(ib)), key, myid);
}

// The first 16 bytes of BLAKE2b-256(destid || Type || content): the same
// for any split of the content into chunks.
std::array<uint8_t, 16> CalculateRelayHashFromMsg(const Msg& m, const netsub::nodeid::NodeID& destid);

// A command's record as message content: one chunk of its written bytes
// (empty content when nothing was written; a write error is a programming
// error reported to the assertion function).
template <class T>
DataSlice EncodeContent(const T& record) {
  types::Buffer b;
  const qc::Error err = types::BinaryWrites(b, record);
  qc::util::assert::Should(!err, "EncodeContent: %v", err);
  if (b.Len() == 0) return DataSlice{};
  return DataSlice::FromBytes(b.Take());
}

// Reads the record from the content; an absent content leaves the record
// untouched and is no error.
template <class T>
qc::Error DecodeContent(const DataSlice& content, T& record) {
  if (content.IsEmpty()) return {};
  netsub::datatrain::DataSliceReader r = content.NewReader();
  return types::BinaryReads(r, record);
}

}  // namespace qc::network::peerxnet::msgx
