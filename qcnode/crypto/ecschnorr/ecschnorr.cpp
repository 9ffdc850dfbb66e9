#include "crypto/ecschnorr/ecschnorr.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>

#include "crypto/ecschnorr/ecmultsum.h"
#include "crypto/hashes.h"
#include "crypto/secp256k1/secp256k1.h"

namespace qc::crypto::ecschnorr {

const ecurve::ECurve& curve() { return ecurve::Secp256k1(); }

void Init() {
  (void)curve();
  aggPkCache().Clear();
}

namespace {

rand::IReader& readerOr(rand::IReader* r) { return r ? *r : rand::Reader(); }

// (X, Y) = k·G for a nonzero k below n.
Result<std::pair<BigInt, BigInt>> baseMult(const BigInt& k) {
  ByteVec kb = BigBytes(k);
  auto r = secp256k1::ScalarMult(curve().Gx, curve().Gy, kb);
  Wipe(kb);
  return r;
}

// A nonce in [1, n-1] from a secret seed: HMAC-SHA-256 keyed by the seed over
// the parts and a counter, retried until the value falls in range.
BigInt deriveNonce(ByteView key, ByteView a, ByteView b) {
  const BigInt& n = curve().N;
  for (uint32_t ctr = 0;; ++ctr) {
    uint8_t cb[4] = {uint8_t(ctr >> 24), uint8_t(ctr >> 16), uint8_t(ctr >> 8), uint8_t(ctr)};
    Bytes32 h = HmacSha256(key, {a, b, ByteView(cb, 4)});
    BigInt k = BigFromBytes(h);
    Wipe(h);
    if (k != 0 && k < n) return k;
  }
}

}  // namespace

Result<KeyPair> GenerateKey(rand::IReader* reader) {
  Bytes32 buf{};
  if (Error err = rand::ReadFull(readerOr(reader), buf)) return err;
  BigInt x = BigMod(BigFromBytes(buf), curve().N);
  Wipe(buf);
  auto XY = baseMult(x);
  if (!XY.ok()) return XY.error();
  auto pk = ecurve::compressPublicKey(curve(), XY->first, XY->second);
  if (!pk.ok()) return pk.error();
  KeyPair kp{std::move(*pk), BigFixed(x, 32)};
  x = 0;
  return kp;
}

Result<ByteVec> Sign(ByteView sk, ByteView msg, rand::IReader* reader) {
  const BigInt& n = curve().N;
  BigInt x = BigFromBytes(sk);
  Bytes32 extra{};
  if (Error err = rand::ReadFull(readerOr(reader), extra)) return err;
  BigInt k = deriveNonce(sk, extra, msg);
  Wipe(extra);
  auto R = baseMult(k);
  if (!R.ok()) return R.error();
  BigInt e = hash(msg, R->first, R->second);
  BigInt s = BigMod(k - e * x, n);
  k = 0;
  x = 0;
  return bindSingleSign(e, s);
}

namespace {

// Decoded signature keys of this thread: the checks of one validator set's
// votes come with the same keys over and over, and a decoding (a square root)
// is a tenth of a check. Direct-mapped by the key's last bytes (the low bits
// of X); only keys that decoded are stored, and a hit compares all 33 bytes.
struct decodedKeySlot {
  std::array<uint8_t, 33> pk{};
  AffinePoint P;
  bool used = false;
};
constexpr size_t kDecodedKeySlots = 64;

}  // namespace

bool decodeSignatureKey(ByteView pk, AffinePoint* P) {
  if (pk.size() != 33 || (pk[0] != 0x02 && pk[0] != 0x03)) return false;
  thread_local std::array<decodedKeySlot, kDecodedKeySlots> slots;
  decodedKeySlot& slot = slots[(pk[32] ^ (size_t(pk[31]) << 3)) % kDecodedKeySlots];
  if (slot.used && std::memcmp(slot.pk.data(), pk.data(), 33) == 0) {
    *P = slot.P;
    return true;
  }
  const secp256k1_context* ctx = secp256k1::Context();
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(ctx, &key, pk.data(), pk.size()) != 1) return false;
  uint8_t enc[65];
  size_t encLen = sizeof enc;
  (void)secp256k1_ec_pubkey_serialize(ctx, enc, &encLen, &key, SECP256K1_EC_UNCOMPRESSED);
  std::memcpy(P->X.data(), enc + 1, 32);
  std::memcpy(P->Y.data(), enc + 33, 32);
  std::memcpy(slot.pk.data(), pk.data(), 33);
  slot.P = *P;
  slot.used = true;
  return true;
}

namespace {

// The group order n and the field prime p, big-endian.
constexpr uint8_t kOrderBytes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                     0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr uint8_t kPrimeBytes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};

// The challenge over R's coordinates in their minimal big-endian form; R at
// infinity (none) hashes as two empty coordinates.
Bytes32 challengeOf(ByteView msg, const AffinePoint* R) {
  if (!R) return Sha256({msg});
  auto minimal = [](const std::array<uint8_t, 32>& v) {
    size_t i = 0;
    while (i < v.size() && v[i] == 0) ++i;
    return ByteView(v.data() + i, v.size() - i);
  };
  return Sha256({msg, minimal(R->X), minimal(R->Y)});
}

}  // namespace

// ECDSA key recovery computes Q = (r⁻¹·σ)·R' − (r⁻¹·m)·G, where R' is the
// point of x-coordinate r (+ n with recovery bit 2) and parity bit 1, in
// libsecp256k1's variable-time double multiplication with its precomputed
// generator tables. With R' = P (r = X mod n), σ = e·r and m = −s·r it is
// s·G + e·P. The key's 33 bytes are taken as they stand: the recovery decodes
// X and refuses what does not decode.
bool sumByKeyRecovery(ByteView pk, const uint8_t* e, const uint8_t* s, AffinePoint* R) {
  if (pk.size() != 33 || (pk[0] != 0x02 && pk[0] != 0x03)) return false;
  const uint8_t* x = pk.data() + 1;
  if (std::memcmp(x, kPrimeBytes, 32) >= 0) return false;
  int recid = pk[0] & 1;
  uint8_t sig[64];  // r ‖ σ
  std::memcpy(sig, x, 32);
  if (std::memcmp(x, kOrderBytes, 32) >= 0) {
    // x − n: below p − n, the recovery adds n back.
    unsigned borrow = 0;
    for (int i = 31; i >= 0; --i) {
      const unsigned d = unsigned(x[i]) - kOrderBytes[i] - borrow;
      sig[i] = uint8_t(d);
      borrow = (d >> 8) & 1;
    }
    recid |= 2;
  }
  const secp256k1_context* ctx = secp256k1::Context();
  uint8_t m[32];
  std::memcpy(sig + 32, e, 32);
  std::memcpy(m, s, 32);
  // Each product fails for a zero or out-of-range r; negation keeps m valid.
  if (!secp256k1_ec_seckey_tweak_mul(ctx, sig + 32, sig) || !secp256k1_ec_seckey_tweak_mul(ctx, m, sig) ||
      !secp256k1_ec_seckey_negate(ctx, m))
    return false;
  secp256k1_ecdsa_recoverable_signature rs;
  secp256k1_pubkey q;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, sig, recid) ||
      !secp256k1_ecdsa_recover(ctx, &q, &rs, m))
    return false;
  uint8_t enc[65];
  size_t encLen = sizeof enc;
  (void)secp256k1_ec_pubkey_serialize(ctx, enc, &encLen, &q, SECP256K1_EC_UNCOMPRESSED);
  std::memcpy(R->X.data(), enc + 1, 32);
  std::memcpy(R->Y.data(), enc + 33, 32);
  return true;
}

namespace {

// The form every check asks first: a 33-byte key of prefix 2 or 3, a
// 64-byte signature whose e and s lie in [1, n−1].
bool signatureForm(ByteView pk, ByteView sig) {
  if (pk.size() != 33 || (pk[0] != 0x02 && pk[0] != 0x03) || sig.size() != 64) return false;
  const secp256k1_context* ctx = secp256k1::Context();
  return secp256k1_ec_seckey_verify(ctx, sig.data() + 32) && secp256k1_ec_seckey_verify(ctx, sig.data());
}

// e against the challenge of s·G + e·P on the windowed sums.
bool checkBySums(const EcTerm& term, ByteView msg, ByteView sig) {
  const EcSum sum{sig.data() + 32, std::span<const EcTerm>(&term, 1)};
  AffinePoint R;
  const bool finite = ecMultSums(std::span<const EcSum>(&sum, 1), std::span<AffinePoint>(&R, 1));
  const Bytes32 h = challengeOf(msg, finite ? &R : nullptr);
  return std::memcmp(h.data(), sig.data(), 32) == 0;
}

// Keys of this thread's checks with the tables of their multiples (10 KiB a
// key): a key's tables are built when it comes a second time while still
// held (a validator set's keys come over and over; a key met once costs only
// its slot). Sets of two slots chosen by the low bytes of X, the one used
// less lately replaced; a hit compares all 33 bytes.
struct keyTablesSlot {
  std::array<uint8_t, 33> pk{};
  bool used = false;
  AffinePoint P;
  std::shared_ptr<const EcKeyTables> tables;
};
constexpr size_t kKeyTablesSets = 128;

const EcKeyTables* signatureKeyTables(ByteView pk, AffinePoint* P) {
  struct set {
    keyTablesSlot way[2];
    int recent = 0;  // the way used last
  };
  thread_local std::array<set, kKeyTablesSets> sets;
  set& st = sets[(pk[32] ^ (size_t(pk[30]) << 5)) % kKeyTablesSets];
  int w = 0;
  while (w < 2 && !(st.way[w].used && std::memcmp(st.way[w].pk.data(), pk.data(), 33) == 0)) ++w;
  if (w == 2) {
    keyTablesSlot& slot = st.way[1 - st.recent];
    std::memcpy(slot.pk.data(), pk.data(), 33);
    slot.used = true;
    slot.tables.reset();
    st.recent = 1 - st.recent;
    return nullptr;
  }
  st.recent = w;
  keyTablesSlot& slot = st.way[w];
  if (!slot.tables) {
    if (!decodeSignatureKey(pk, &slot.P)) return nullptr;
    slot.tables = ecKeyTables(slot.P);
  }
  *P = slot.P;
  return slot.tables.get();
}

}  // namespace

bool verifyWindowed(ByteView pk, ByteView msg, ByteView sig) {
  if (!signatureForm(pk, sig)) return false;
  EcTerm term{sig.data(), {}, false};
  if (!decodeSignatureKey(pk, &term.P)) return false;
  return checkBySums(term, msg, sig);
}

// R = s·G + e·P (public input, variable time): for a key met before on this
// thread by the split chain over its tables, else by key recovery; where
// that yields nothing (R at infinity, a key that does not decode) the
// windowed sums decide, so every path answers alike on every input.
bool Verify(ByteView pk, ByteView msg, ByteView sig) {
  if (!signatureForm(pk, sig)) return false;
  EcTerm term{sig.data(), {}, false};
  if ((term.tables = signatureKeyTables(pk, &term.P))) return checkBySums(term, msg, sig);
  AffinePoint R;
  if (!sumByKeyRecovery(pk, sig.data(), sig.data() + 32, &R)) return verifyWindowed(pk, msg, sig);
  const Bytes32 h = challengeOf(msg, &R);
  return std::memcmp(h.data(), sig.data(), 32) == 0;
}

bool verifyGeneral(ByteView pk, ByteView msg, ByteView sig) {
  auto XY = uncompressPublicKey(pk);
  if (!XY.ok()) return false;
  auto es = separateSingleSign(sig);
  if (!es.ok()) return false;
  auto& [e, s] = *es;
  auto P1 = scalarMultToECPoint(curve().Gx, curve().Gy, BigBytes(s));
  if (!P1.ok()) return false;
  auto P2 = scalarMultToECPoint(XY->first, XY->second, BigBytes(e));
  if (!P2.ok()) return false;
  ECPoint R = curve().Add(*P1, *P2);
  auto [rx, ry] = R.GetXY();
  return e == hash(msg, rx, ry);
}

Result<std::pair<BigInt, BigInt>> uncompressPublicKey(ByteView pk) { return ecurve::uncompressPublicKey(curve(), pk); }

Result<ECPoint> decodePoint(ByteView pk) {
  if (pk.size() != 33) return Error::Text("invalid public key length @changePublickeyToECPoint()");
  if (pk[0] != 0x02 && pk[0] != 0x03) return Error::Text("invalid tuple sign @changePublickeyToECPoint()");
  return changeTupleToECPoint(BigFromBytes(pk.subspan(1)), pk[0]);
}

Result<ECPoint> changePublicKeyToECPoint(ByteView pk) {
  auto p = decodePoint(pk);
  if (!p.ok()) return p;
  if (p->X >= curve().P || !curve().Touches(*p)) return Error::Text("point is not on the curve @changePublickeyToECPoint()");
  return p;
}

ECPoint changeTupleToECPoint(const BigInt& x, int prefix) {
  return ECPoint(&curve(), x, ecurve::getYcoord(curve(), x, prefix - 2), BigInt(1));
}

Result<ByteVec> changeECPointToPublicKey(const ECPoint& p) {
  auto [x, y] = p.GetXY();
  return ecurve::compressPublicKey(curve(), x, y);
}

Result<ECPoint> scalarMultToECPoint(const BigInt& Bx, const BigInt& By, ByteView scalar) {
  auto xy = secp256k1::ScalarMult(Bx, By, scalar);
  if (!xy.ok()) return xy.error();
  // The library's result lies on the curve, so its y is the root that a
  // recomputation from x with the same parity would give.
  return ECPoint(&curve(), std::move(xy->first), std::move(xy->second), BigInt(1));
}

BigInt hash(ByteView msg, const BigInt& Rx, const BigInt& Ry) {
  ByteVec x = BigBytes(Rx), y = BigBytes(Ry);
  return BigFromBytes(Sha256({msg, x, y}));
}

ByteVec hash_sig_bytes(ByteView Xt, ByteView R, ByteView msg) {
  Bytes32 h = Sha256({Xt, R, msg});
  return ByteVec(h.begin(), h.end());
}

ByteVec hash_agg_bytes(const std::vector<ByteVec>& L, ByteView Xi) {
  ByteVec all;
  for (const auto& k : L) all.insert(all.end(), k.begin(), k.end());
  Bytes32 h = Sha256({all, Xi});
  return ByteVec(h.begin(), h.end());
}

ByteVec hash_com_bytes(ByteView R) {
  Bytes32 h = Sha256({R});
  return ByteVec(h.begin(), h.end());
}

ByteVec bindSingleSign(const BigInt& e, const BigInt& s) {
  ByteVec out(64, 0);
  BigPutFixed(e, std::span<uint8_t>(out.data(), 32));
  BigPutFixed(s, std::span<uint8_t>(out.data() + 32, 32));
  return out;
}

Result<std::pair<BigInt, BigInt>> separateSingleSign(ByteView sig) {
  if (sig.size() != 64) return Error::Text("invalid signature length @separateSingleSign()");
  return std::make_pair(BigFromBytes(sig.subspan(0, 32)), BigFromBytes(sig.subspan(32, 32)));
}

}  // namespace qc::crypto::ecschnorr
