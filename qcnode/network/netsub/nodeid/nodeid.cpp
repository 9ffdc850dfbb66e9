/*
 * Derives node ids, tickets and channel member ids by hashing, and runs the signed and
 * post-quantum key exchanges that use them. A seed is hashed into an Ed25519 key pair, the public
 * key is hashed into the node id, and the node id with a ticket is hashed into the member's DNA. A
 * peer is therefore checked by recomputing the hash from the key it shows and then verifying a
 * signature made with that key. The same path serves key-exchange messages and member proofs.
 * Failures mostly come back as empty values, so callers test for emptiness before use.
 */
#include "network/netsub/nodeid/nodeid.h"

#include <algorithm>
#include <cstring>

#include "crypto/bigint.h"
#include "crypto/kyber512/kyber512.h"
#include "crypto/p256/p256.h"
#include "crypto/rand/rand.h"
#include "network/netsub/prober/utils/utils.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "util/assert/assert.h"
#include "crypto/grand/grand.h"

namespace qc::network::netsub::nodeid {

namespace {

namespace pxlog = qc::network::netsub::prober::utils;

// A reader that hands out exactly the bytes it was given.
class fixedReader final : public crypto::rand::IReader {
 public:
  // Keeps a view and copies nothing, so the digest or key behind b must outlive the reader.
  explicit fixedReader(ByteView b) : b_(b) {}
  size_t Read(std::span<uint8_t> buf, Error& err) override {
    // off_ grows only by what was copied and stays at or below b_.size(), so the subtraction
    // cannot wrap. With 32 bytes held, a read of 40 copies 32 and reports EOF.
    const size_t n = std::min(buf.size(), b_.size() - off_);
    std::memcpy(buf.data(), b_.data() + off_, n);
    off_ += n;
    if (n < buf.size()) err = Error::Text("EOF");
    return n;
  }

 private:
  ByteView b_;
  size_t off_ = 0;
};

// N must be a multiple of 8: w holds N / 8 words and the copy writes N bytes, for example 4 words
// for a 32-byte id. The memcpy avoids any alignment demand on the array.
template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  uint64_t w[N / 8];
  std::memcpy(w, a.data(), N);
  uint64_t acc = 0;
  for (uint64_t x : w) acc |= x;
  return acc == 0;
}

// The -1 for a character that is no hex digit is what HexToNodeID uses to refuse malformed text.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class T>
T fromRaw(std::string_view raw) {
  T t{};
  std::memcpy(t.data(), raw.data(), std::min(raw.size(), t.size()));
  return t;
}

// The raw text and the hex of an id of either kind: empty for an empty id.
template <class T>
std::string rawText(const T& id) {
  // Emptiness is the id type's own rule: a NodeID needs all bytes zero, a TicketID only byte 0. A
  // ticket with byte 0 clear and others set thus gives no text, and its remaining bytes do not
  // survive a round trip through text.
  if (id.IsEmpty()) return {};
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}
template <class T>
std::string hexText(const T& id, size_t n) {
  if (id.IsEmpty()) return {};
  return detail::hexOf(id.data(), std::min(n, id.size()));
}
template <class T>
std::string shortHex(const T* id) {
  if (!id) return "<nil>";
  if (id->IsEmpty()) return "<empty>";
  return id->toShortHex();
}

template <class T>
int compareBytes(const T& a, const T& b) {
  // memcmp promises only the sign of its result, so it is reduced to exactly -1, 0 or 1. It
  // compares unsigned bytes, so 0x80 orders after 0x7F.
  const int c = std::memcmp(a.data(), b.data(), a.size());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<std::array<uint8_t, 32>> random32() {
  std::array<uint8_t, 32> b{};
  if (Error err = crypto::rand::ReadFull(crypto::grand::GetReader(), b)) return err;
  return b;
}

}  // namespace

namespace detail {
std::string hexOf(const uint8_t* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}
}  // namespace detail

// ---- NodeID ----

bool NodeID::IsEmpty() const { return allZero(*this); }

std::string NodeID::AsBinStr() const { return rawText(*this); }
std::string NodeID::toHex(size_t n) const { return hexText(*this, n); }

NodeID NodeID::Xor(const NodeID& o) const {
  NodeID r;
  for (size_t i = 0; i < NodeIDLength; ++i) r[i] = (*this)[i] ^ o[i];
  return r;
}

int NodeID::CalcDistance(const NodeID& other) const {
  // Equality is settled first because a zero x below cannot tell equal ids from ids that differ
  // only after byte 0. First bytes 0x01 and 0x00 give x = 0x01 and position 7; equal first bytes
  // in different ids give 16, so 8 to 15 never occur.
  if (*this == other) return -1;
  const uint8_t x = (*this)[0] ^ other[0];
  for (int pos = 0; pos < 8; ++pos)
    if (x & (0x80 >> pos)) return pos;
  return 16;
}

// ---- TicketID ----

std::string TicketID::AsBinStr() const { return rawText(*this); }
std::string TicketID::toHex(size_t n) const { return hexText(*this, n); }

// Only a null pointer gives "nil"; a ticket that is present but empty gives the empty text.
std::string TicketToHex(const TicketID* t) { return t ? t->ToHex() : std::string("nil"); }

std::array<uint8_t, ChMemberIdSize> ChMemberIDBytes(ChMemberID id) {
  return {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id)};
}

NodeID BinStrToNodeID(std::string_view raw) { return fromRaw<NodeID>(raw); }
TicketID BinStrToTicketID(std::string_view raw) { return fromRaw<TicketID>(raw); }

NodeID HexToNodeID(std::string_view hex) {
  NodeID id{};
  if (hex.empty() || hex.size() % 2 != 0) return id;
  // The whole text is checked before any byte is stored, digits beyond the 32nd byte included, so
  // a bad digit at the end cannot leave a half-filled id.
  for (char c : hex)
    if (hexVal(c) < 0) return id;
  const size_t n = std::min(hex.size() / 2, NodeIDLength);
  for (size_t i = 0; i < n; ++i) id[i] = static_cast<uint8_t>(hexVal(hex[2 * i]) << 4 | hexVal(hex[2 * i + 1]));
  return id;
}

bool NodeIDEqual(const NodeID* a, const NodeID* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

int NodeIDCompare(const NodeID* a, const NodeID* b) {
  // With an id absent, presence alone decides: both absent gives 0 - 0 = 0, only a present gives
  // 1, only b present gives -1.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return compareBytes(*a, *b);
}

bool NodeIDLess(const NodeID* a, const NodeID* b) { return NodeIDCompare(a, b) < 0; }
int TicketIDCompare(const TicketID& a, const TicketID& b) { return compareBytes(a, b); }
bool TicketIDLess(const TicketID& a, const TicketID& b) { return compareBytes(a, b) < 0; }

std::string IDToShortHex(const NodeID* id) { return shortHex(id); }
std::string IDToShortHex(const TicketID* id) { return shortHex(id); }

// ---- node keys ----

std::pair<Bytes, Bytes> MakeNodeKeyPair(ByteView seed) {
  // Hashing brings a seed of any length to the 32 bytes the key generator reads, and makes the
  // pair repeatable for the same seed. The digest must stay in scope while rd is read.
  const types::Digest d = types::GetDigest(seed);
  fixedReader rd(d);
  auto kp = types::GenerateKeyPair(types::KeyAlgorithm_Ed25519, &rd);
  util::assert::Should(kp.ok());
  if (!kp.ok()) return {};
  return {std::move(kp->p), std::move(kp->s)};
}

Result<NodeKeys> NewNodeID() {
  auto seed = random32();
  if (!seed.ok()) return seed.error();
  auto [pk, sk] = MakeNodeKeyPair(*seed);
  // Wiped before the failure check so that both outcomes clear the drawn seed. These bytes are not
  // the Ed25519 seed itself, since MakeNodeKeyPair hashes them first.
  crypto::Wipe(*seed);
  if (pk.empty()) return Error::Text("node key generation failed");
  NodeKeys k;
  k.id = MakeNodeId(pk);
  k.pk = std::move(pk);
  k.sk = std::move(sk);
  return k;
}

NodeID MakeNodeId(ByteView nodePk) {
  NodeID id;
  const types::Digest d = types::GetDigest(nodePk);
  std::copy(d.begin(), d.end(), id.begin());
  return id;
}

NodeKeysFit CheckNodeKeys(const NodeID& id, ByteView nodePk, ByteView nodeSk) {
  if (nodePk.size() != 32) return NodeKeysFit::BadPublicKey;
  if (nodeSk.size() != 64) return NodeKeysFit::BadSecretKey;
  // The length checks above keep this subspan in range. The pair is rebuilt from the seed half
  // alone, so the given keys can be compared with what that seed really makes.
  fixedReader rd(nodeSk.subspan(0, 32));
  auto kp = types::GenerateKeyPair(types::KeyAlgorithm_Ed25519, &rd);
  if (!kp.ok()) return NodeKeysFit::BadSecretKey;
  // Comparing all 64 secret bytes also covers the public key stored in the tail: a correct seed
  // followed by another key is NotAPair.
  const bool pair = std::equal(nodePk.begin(), nodePk.end(), kp->p.begin(), kp->p.end()) &&
                    std::equal(nodeSk.begin(), nodeSk.end(), kp->s.begin(), kp->s.end());
  crypto::Wipe(kp->s);
  if (!pair) return NodeKeysFit::NotAPair;
  return MakeNodeId(nodePk) == id ? NodeKeysFit::Fit : NodeKeysFit::IdNotOfKey;
}

bool VerifyByNodePk(const NodeID& nodeId, ByteView nodePk, ByteView data, ByteView sign) {
  // The hash check ties the key to the claimed id. Without it, a valid signature by any other key
  // would pass for this node.
  if (MakeNodeId(nodePk) != nodeId) return false;
  return types::Verify(types::KeyAlgorithm_Ed25519, nodePk, data, sign);
}

Bytes SignByNodeSk(ByteView nodeSk, ByteView data) {
  auto s = types::Sign(types::KeyAlgorithm_Ed25519, nodeSk, data);
  if (!s.ok()) return {};
  return std::move(*s);
}

// ---- key exchange ----

std::pair<Bytes, Bytes> DH_PrepareKeyExchangeMessage(ByteView nodeSk) {
  auto kp = crypto::p256::GenerateKey();
  if (!kp.ok()) return {};
  KeyExchangeMessage m;
  m.epk = types::BinData(kp->pk);
  m.sign = types::BinData(SignByNodeSk(nodeSk, kp->pk));
  types::Buffer b(140);
  if (m.Write(b)) {
    // On this path the ephemeral secret is not handed to the caller, so it is cleared here.
    crypto::Wipe(kp->sk);
    return {};
  }
  return {std::move(kp->sk), b.Take()};
}

namespace {
// The peer's message, read and checked against the peer's key and id.
std::optional<KeyExchangeMessage> readVerified(ByteView r_message, ByteView r_nodePk, const NodeID& r_nid) {
  // Both entry points below go through this function, so no shared point is computed from an epk
  // whose signature did not verify. Bytes left in the reader after the two fields are not looked
  // at.
  types::BytesReader r(r_message);
  KeyExchangeMessage m;
  if (m.Read(r)) return std::nullopt;
  if (!VerifyByNodePk(r_nid, r_nodePk, m.epk, m.sign)) return std::nullopt;
  return m;
}
}  // namespace

// Says nothing about epk being a point on the curve: a properly signed bad point passes here and
// is refused only when DH_ReceiveKeyExchangeMessage computes the shared point.
bool DH_VerifyKeyExchangeMessage(ByteView r_message, ByteView r_nodePk, const NodeID& r_nid) {
  return readVerified(r_message, r_nodePk, r_nid).has_value();
}

Bytes DH_ReceiveKeyExchangeMessage(ByteView esk, ByteView r_message, ByteView r_nodePk, const NodeID& r_nid) {
  auto m = readVerified(r_message, r_nodePk, r_nid);
  if (!m) return {};
  auto s = crypto::p256::SharedPoint(esk, m->epk);
  if (!s.ok()) return {};
  Bytes key(s->X.begin(), s->X.end());
  crypto::Wipe(s->X);
  crypto::Wipe(s->Y);
  return key;
}

// ---- tickets ----

Result<TicketID> NewTicketID(const std::optional<Bytes>& seed, bool fastchannel) {
  TicketID t;
  if (seed) {
    const types::Digest d = types::GetDigest(*seed);
    std::copy(d.begin(), d.end(), t.begin());
  } else {
    auto r = random32();
    if (!r.ok()) return r.error();
    std::copy(r->begin(), r->end(), t.begin());
  }
  // Must follow the fill, because it replaces the first digest or random byte. A fast track and a
  // channel ticket from one seed therefore differ only in byte 0, and neither counts as empty.
  t[0] = fastchannel ? TICKET_CHANNEL_PREFIX : TICKET_FASTTRACK_PREFIX;
  return t;
}

Result<TicketID> NewRandomID() {
  auto r = random32();
  if (!r.ok()) return r.error();
  TicketID t;
  std::copy(r->begin(), r->end(), t.begin());
  return t;
}

ChMemberID MakeDna(const NodeID& from, const TicketID& tid) {
  uint8_t buf[64];
  std::memcpy(buf, from.data(), 32);
  std::memcpy(buf + 32, tid.data(), 32);
  const types::Digest d = types::GetDigest(buf);
  // Each byte is widened to ChMemberID before shifting; a plain uint8_t would become a signed int
  // and a top byte of 0x80 or more would reach the sign bit. Digest bytes 1, 2, 3, 4 give
  // 0x01020304.
  return (ChMemberID{d[0]} << 24) | (ChMemberID{d[1]} << 16) | (ChMemberID{d[2]} << 8) | ChMemberID{d[3]};
}

bool VerifyDna(ChMemberID dna, const NodeID& from, const TicketID& tid) { return MakeDna(from, tid) == dna; }

std::pair<TicketID, ChMemberID> MakeChannelTicket(const NodeID& nid, const std::optional<Bytes>& seed) {
  if (!seed) return {TicketID{}, 0};
  TicketID t = *NewTicketID(seed, true);  // a seeded ticket draws nothing and cannot fail
  return {t, MakeDna(nid, t)};
}

TicketID ChannelTicketOfKind(const Bytes& seed, uint16_t kind) {
  Bytes s = seed;
  s.push_back(static_cast<uint8_t>(kind >> 8));
  s.push_back(static_cast<uint8_t>(kind & 0xFF));
  return *NewTicketID(s, true);  // a seeded ticket draws nothing and cannot fail
}

namespace {

// Opens the signed bytes and sets them apart from a key-exchange signature, which the same node
// key makes over a bare epk. Changing the text invalidates bindings already made.
constexpr std::string_view memberProofBindingDomain = "qc channel member proof";

// Signing and checking both build their bytes here, so a change to order or encoding affects both
// at once. The ticket and DNA have fixed widths and the proof carries its length, so no two inputs
// share an encoding.
Bytes memberProofBindingSigned(ByteView proof, const TicketID& tid, ChMemberID dna) {
  types::Buffer w;
  (void)w.Write(ByteView(reinterpret_cast<const uint8_t*>(memberProofBindingDomain.data()),
                         memberProofBindingDomain.size()));
  (void)w.Write(ByteView(tid.data(), tid.size()));
  (void)types::BinaryWrites(w, dna, types::BinData(proof));
  return w.Take();
}

}  // namespace

// The proof is written raw, without a length, so the checker must already know where it ends. The
// keys and dna are not compared with each other here; a mismatch shows as false in
// CheckMemberProofBinding.
Result<Bytes> BindMemberProof(ByteView proof, const TicketID& tid, ChMemberID dna, ByteView nodePk, ByteView nodeSk) {
  const Bytes sig = SignByNodeSk(nodeSk, memberProofBindingSigned(proof, tid, dna));
  if (sig.empty()) return Error::Text("sign failure");
  types::Buffer w;
  (void)w.Write(proof);
  if (Error err = types::BinaryWrites(w, types::BinData(nodePk), types::BinData(sig))) return err;
  return w.Take();
}

std::optional<bool> CheckMemberProofBinding(ByteView proof, size_t prefixLen, const TicketID& tid, ChMemberID dna) {
  // Comes before the subspan, which needs prefixLen within the proof. An engaged optional holding
  // false still tests as true in a plain condition, so callers must tell none from false
  // explicitly.
  if (proof.size() <= prefixLen) return std::nullopt;
  types::BytesReader r(proof.subspan(prefixLen));
  types::BinData pk, sig;
  if (types::BinaryReads(r, pk, sig) || r.Len() != 0) return false;
  const NodeID id = MakeNodeId(pk);
  // The id is computed from the key itself, so the id check inside VerifyByNodePk holds by
  // construction; VerifyDna is what ties the key to the member.
  return VerifyDna(dna, id, tid) &&
         VerifyByNodePk(id, pk, memberProofBindingSigned(proof.first(prefixLen), tid, dna), sig);
}

// ---- post-quantum exchange ----

std::pair<Bytes, Bytes> PostQuantumMakeKeyPair() {
  auto kp = crypto::kyber512::GenerateKeyPair(crypto::rand::Reader());
  util::assert::Should(kp.ok());
  if (!kp.ok()) return {};
  return {std::move(kp->pk), std::move(kp->sk)};
}

std::pair<Bytes, Bytes> PostQuantumPrepareKeyExchangeMessage(ByteView nodePk) {
  auto enc = crypto::kyber512::Encapsulate(nodePk, crypto::rand::Reader());
  util::assert::Should(enc.ok());
  if (!enc.ok()) return {};
  Bytes ss(enc->ss.begin(), enc->ss.end());
  // The caller gets its own copy, so the fixed buffer is cleared. The same is done after
  // decapsulation.
  crypto::Wipe(enc->ss);
  return {std::move(ss), std::move(enc->ct)};
}

Bytes PostQuantumReceiveKeyExchangeMessage(ByteView msg, ByteView sk) {
  util::assert::Should(sk.size() == crypto::kyber512::SecretKeySize);
  // Kyber rejects implicitly: an altered ciphertext of the right length yields a different 32-byte
  // key and no error. A non-empty result therefore does not prove that both sides agree.
  auto ss = crypto::kyber512::Decapsulate(msg, sk);
  if (!ss.ok()) {
    pxlog::PrintError("PostQuantumReceiveKeyExchangeMessage failed err=[%v]\n", ss.error());
    return {};
  }
  Bytes out(ss->begin(), ss->end());
  crypto::Wipe(*ss);
  return out;
}

}  // namespace qc::network::netsub::nodeid
