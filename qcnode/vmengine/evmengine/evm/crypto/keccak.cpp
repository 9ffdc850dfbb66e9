/*
 * Hashes byte strings with Keccak-256 and derives contract addresses from the digests, next to
 * range checks and key recovery for secp256k1 signatures. Both address functions build their
 * preimage, hash it through the variadic template of the header and pass the digest to one shared
 * helper. That template reaches the sponge through absorb and squeeze, while HashData works on a
 * state owned by the caller.
 */
#include "vmengine/evmengine/evm/crypto/keccak.h"

#include "crypto/secp256k1/secp256k1.h"
#include "vmengine/evmengine/evm/rlp/encode.h"

namespace qc::vmengine::evmengine::evm::crypto {

KeccakState NewKeccakState() { return qc::crypto::sha3::NewKeccak256(); }

namespace detail {
void absorb(KeccakState& k, std::span<const uint8_t> b) { (void)k.Write(b); }
void squeeze(KeccakState& k, uint8_t* out32) { k.Read({out32, 32}); }
}  // namespace detail

common::Hash HashData(KeccakState& kh, std::span<const uint8_t> data) {
  // Lets a state be used again after an earlier Read, which leaves it squeezing.
  kh.Reset();
  (void)kh.Write(data);
  common::Hash h;
  kh.Read(h);
  return h;
}

std::vector<uint8_t> CreateAddressInput(const common::Address& b, uint64_t nonce) {
  rlp::EncoderBuffer w = rlp::NewEncoderBuffer(nullptr);
  // The list header depends on the payload length, so List hands back a position that ListEnd
  // needs to complete it.
  size_t l = w.List();
  w.WriteBytes(b);
  w.WriteUint64(nonce);
  w.ListEnd(l);
  std::vector<uint8_t> out = w.ToBytes();
  (void)w.Flush();
  return out;
}

namespace {
common::Address fromDigest(const common::Hash& h) {
  // Keeps digest bytes 12..31.
  return common::BytesToAddress(std::span<const uint8_t>(h.data() + 12, 20));
}
}  // namespace

common::Address CreateAddress(const common::Address& b, uint64_t nonce) {
  return fromDigest(Keccak256Hash(CreateAddressInput(b, nonce)));
}

// The preimage is 0xff, the 24-byte creator, the salt and inithash, joined without length
// prefixes. inithash is hashed as given, so the caller passes the digest of the init code, not the
// code.
common::Address CreateAddress2(const common::Address& b, const std::array<uint8_t, 32>& salt,
                               std::span<const uint8_t> inithash) {
  const uint8_t ff[1] = {0xff};
  return fromDigest(Keccak256Hash(std::span<const uint8_t>(ff), std::span<const uint8_t>(b), std::span<const uint8_t>(salt),
                                  inithash));
}

const common::BigInt& Secp256k1N() {
  static const common::BigInt n("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", 16);
  return n;
}
const common::BigInt& Secp256k1HalfN() {
  // The order is odd, so this rounds down to (N-1)/2, the largest s allowed under homestead.
  static const common::BigInt h(Secp256k1N() / 2);
  return h;
}

bool ValidateSignatureValues(uint8_t v, const common::BigInt& r, const common::BigInt& s, bool homestead) {
  if (r < 1 || s < 1) return false;
  if (homestead && s > Secp256k1HalfN()) return false;
  return r < Secp256k1N() && s < Secp256k1N() && (v == 0 || v == 1);
}

Result<std::vector<uint8_t>> Ecrecover(std::span<const uint8_t> hash, std::span<const uint8_t> sig) {
  auto r = ::qc::crypto::secp256k1::RecoverPubkey(hash, sig);
  if (!r.ok()) return r.error();
  return std::vector<uint8_t>(r->begin(), r->end());
}

}  // namespace qc::vmengine::evmengine::evm::crypto
