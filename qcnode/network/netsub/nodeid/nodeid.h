// Identities of the peer network and the small exchanges bound to them.
//
// NodeID: the 32-byte identity of a node, BLAKE2b-256 of its Ed25519 public
// key (key algorithm 1 of types/core/flexkey); all zero means "no id". TicketID:
// the 32-byte identity of a fast track (kind byte 1) or fast channel (kind
// byte 2); kind byte 0 means empty. ChMemberID: the 32-bit identity (DNA) of
// a node inside a channel.
//
// The signed key exchange: each side sends a fresh P-256 public key signed
// with its node key (133 bytes); each side checks the other's signature and
// that the signing key hashes to the claimed node id, and both derive the
// same 32-byte connection key (the X coordinate of the ECDH point).
//
// The post-quantum exchange of the fast tracks: Kyber512 (round 3).
//
// Apart from the random sources (ids and tickets from the process random
// source crypto/grand, ephemeral and post-quantum keys from the secure reader
// of crypto/rand), every operation is a pure function of its arguments; none
// takes a lock and all may run on any thread. The identity operations give
// empty results (false, an empty key or message, the zero id) on failure;
// the ones that draw random bytes return the reader's failure as an error.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::network::netsub::nodeid {

using types::ByteView;
using types::Bytes;

inline constexpr size_t NodeIDLength = 32;
inline constexpr size_t TicketIDLength = 32;
inline constexpr uint8_t TICKET_FASTTRACK_PREFIX = 1;
inline constexpr uint8_t TICKET_CHANNEL_PREFIX = 2;
inline constexpr size_t ChMemberIdSize = 4;

namespace detail {
std::string hexOf(const uint8_t* p, size_t n);
}  // namespace detail

// A node's identity, held by value; written raw (32 bytes) by the codec.
struct NodeID : std::array<uint8_t, NodeIDLength> {
  // True when all 32 bytes are 0.
  bool IsEmpty() const;
  // The raw 32 bytes as a text; the empty text for the zero id.
  std::string AsBinStr() const;
  types::Bytes Bytes() const { return types::Bytes(begin(), end()); }
  // Lower-case hex of all 32 bytes / the first 4 / the first n (n <= 32); the
  // empty text for the zero id.
  std::string ToHex() const { return toHex(NodeIDLength); }
  std::string toShortHex() const { return toHex(4); }
  std::string toHex(size_t n) const;
  bool Less(const NodeID& o) const { return *this < o; }
  NodeID Xor(const NodeID& o) const;
  // The bucket distance to `other`: -1 for the same id; else the position
  // (0 = most significant) of the first differing bit of byte 0, or 16 when
  // byte 0 agrees.
  int CalcDistance(const NodeID& other) const;
};

// A ticket, held by value; an absent ticket is a null pointer or none.
struct TicketID : std::array<uint8_t, TicketIDLength> {
  bool IsEmpty() const { return (*this)[0] == 0; }
  bool IsFasttrack() const { return ((*this)[0] & 1) != 0; }
  bool IsChannel() const { return ((*this)[0] & 2) != 0; }
  // The raw 32 bytes as a text; empty when the ticket is empty.
  std::string AsBinStr() const;
  types::Bytes Bytes() const { return types::Bytes(begin(), end()); }
  // As for NodeID; the empty text for an empty ticket.
  std::string ToHex() const { return toHex(TicketIDLength); }
  std::string toShortHex() const { return toHex(4); }
  std::string toHex(size_t n) const;
  bool Less(const TicketID& o) const { return *this < o; }
};

// The hex of a ticket that may be absent: "nil" for none.
std::string TicketToHex(const TicketID* t);

// A node's DNA in one channel; written as 4 bytes big-endian.
using ChMemberID = uint32_t;
std::array<uint8_t, ChMemberIdSize> ChMemberIDBytes(ChMemberID id);

// Ids from raw texts (the first 32 bytes, missing bytes 0) and hex texts
// (the zero id for empty or malformed hex).
NodeID BinStrToNodeID(std::string_view raw);
TicketID BinStrToTicketID(std::string_view raw);
NodeID HexToNodeID(std::string_view hex);

// Both absent, or both present with equal bytes.
bool NodeIDEqual(const NodeID* a, const NodeID* b);
// -1, 0, 1 in byte-wise order (an absent id orders first).
int NodeIDCompare(const NodeID* a, const NodeID* b);
bool NodeIDLess(const NodeID* a, const NodeID* b);
int TicketIDCompare(const TicketID& a, const TicketID& b);
bool TicketIDLess(const TicketID& a, const TicketID& b);

// "<nil>" for an absent id, "<empty>" for an empty one, else 8 hex digits.
std::string IDToShortHex(const NodeID* id);
std::string IDToShortHex(const TicketID* id);

// ---- node keys (key algorithm 1, Ed25519) ----

struct NodeKeys {
  NodeID id;
  Bytes pk;  // 32 bytes
  Bytes sk;  // 64 bytes: seed, then public key
};

// A new identity from 32 bytes of the process random source.
Result<NodeKeys> NewNodeID();
// The key pair whose Ed25519 seed is BLAKE2b-256 of `seed`.
std::pair<Bytes, Bytes> MakeNodeKeyPair(ByteView seed);
// BLAKE2b-256 of the public key.
NodeID MakeNodeId(ByteView nodePk);
// How a saved identity fits together: the public key 32 bytes, the secret
// key 64 bytes whose seed (its first 32) makes that public key and whose
// last 32 are it, and the id made from the public key (MakeNodeId). The
// checks run in this order; the first that fails is the answer.
enum class NodeKeysFit { Fit, BadPublicKey, BadSecretKey, NotAPair, IdNotOfKey };
NodeKeysFit CheckNodeKeys(const NodeID& id, ByteView nodePk, ByteView nodeSk);
// True when the key hashes to the id and the signature verifies.
bool VerifyByNodePk(const NodeID& nodeId, ByteView nodePk, ByteView data, ByteView sign);
// The 64-byte Ed25519 signature, or empty on failure.
Bytes SignByNodeSk(ByteView nodeSk, ByteView data);

// ---- the signed P-256 key exchange ----

struct KeyExchangeMessage {
  types::BinData epk;   // 65-byte uncompressed point
  types::BinData sign;  // 64-byte signature over epk; empty when signing failed
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, epk, sign); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, epk, sign); }
};

// (esk, message): the own ephemeral secret (32 bytes) and the message to
// send; both empty on failure.
std::pair<Bytes, Bytes> DH_PrepareKeyExchangeMessage(ByteView nodeSk);
// True when the message reads and its signature and key match the peer.
bool DH_VerifyKeyExchangeMessage(ByteView r_message, ByteView r_nodePk, const NodeID& r_nid);
// The 32-byte connection key, or empty on any failure.
Bytes DH_ReceiveKeyExchangeMessage(ByteView esk, ByteView r_message, ByteView r_nodePk, const NodeID& r_nid);

// ---- tickets and channel members ----

// BLAKE2b-256 of the seed (an empty seed counts as given) or, without a
// seed, 32 bytes of the process random source; byte 0 then set to 2 for a
// channel ticket, 1 otherwise.
Result<TicketID> NewTicketID(const std::optional<Bytes>& seed, bool fastchannel);
// 32 random bytes of the process random source; byte 0 as drawn.
Result<TicketID> NewRandomID();
// The first 4 bytes (big-endian) of BLAKE2b-256(from || tid).
ChMemberID MakeDna(const NodeID& from, const TicketID& tid);
bool VerifyDna(ChMemberID dna, const NodeID& from, const TicketID& tid);
// The channel ticket of the seed and the own DNA in it; the zero ticket and
// 0 without a seed.
std::pair<TicketID, ChMemberID> MakeChannelTicket(const NodeID& nid, const std::optional<Bytes>& seed);
// The ticket a join of the channel kind by its seed uses: NewTicketID of the
// seed followed by the kind's two bytes, big-endian.
TicketID ChannelTicketOfKind(const Bytes& seed, uint16_t kind);
// A member proof bound to its member: the proof, then the member node's
// network key and its signature over a domain text, the ticket, the DNA and
// the proof (each a byte string with the 15-bit length). Readers of the proof
// alone stop before the binding. "sign failure" when signing fails.
Result<Bytes> BindMemberProof(ByteView proof, const TicketID& tid, ChMemberID dna, ByteView nodePk, ByteView nodeSk);
// The binding after a proof's first `prefixLen` bytes: none when nothing
// follows them (a proof made unbound); true when it binds those bytes to the
// DNA in the ticket (the key's node id gives the DNA and the signature
// holds); false for anything else.
std::optional<bool> CheckMemberProofBinding(ByteView proof, size_t prefixLen, const TicketID& tid, ChMemberID dna);

// ---- the post-quantum exchange (Kyber512) ----

// (public key 800 bytes, secret key 1632 bytes); both empty on failure.
std::pair<Bytes, Bytes> PostQuantumMakeKeyPair();
// (shared key 32 bytes, ciphertext 768 bytes) for the peer's public key;
// both empty on failure.
std::pair<Bytes, Bytes> PostQuantumPrepareKeyExchangeMessage(ByteView nodePk);
// The shared key, or empty on failure.
Bytes PostQuantumReceiveKeyExchangeMessage(ByteView msg, ByteView sk);

}  // namespace qc::network::netsub::nodeid
