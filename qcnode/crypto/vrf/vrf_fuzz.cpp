// Fuzzes VRF verification and the point decoders. Mode byte:
//   0: outside bytes as public key, message, value and proof, and as point
//      encodings for the lenient and strict decoders;
//   1: a proof made here for a key from a 32-byte seed of the input and a
//      message of the input, then at most one bit flipped in the public key,
//      the message, the value or the proof as the input says: it must verify
//      when nothing was flipped and must not when something was.
// Mode 1 reaches past the value check into the point arithmetic and the hash
// to the curve.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/hashes.h"
#include "crypto/internal/ed25519/edwards25519/edwards25519.h"
#include "crypto/vrf/vrf.h"

namespace ed = qc::crypto::internal::ed25519::edwards25519;
using qc::crypto::vrf::ByteView;

namespace {

void raw(ByteView in) {
  auto piece = [&](size_t off, size_t len) {
    return off >= in.size() ? ByteView() : in.subspan(off, std::min(len, in.size() - off));
  };
  (void)qc::crypto::vrf::Verify(piece(0, 32), piece(160, SIZE_MAX), piece(32, 32), piece(64, 96));
  if (in.size() >= 32) {
    ed::ExtendedGroupElement p;
    if (ed::FromBytes(p, in.data())) {
      uint8_t out[32];
      ed::ToBytes(out, p);
    }
    (void)ed::FromBytesBaseGroup(p, in.data());
  }
}

// seed (32) ‖ flip target (1) ‖ bit position (2) ‖ message.
void proved(ByteView in) {
  if (in.size() < 35) return;
  std::vector<uint8_t> sk(in.begin(), in.begin() + 32);
  const uint8_t target = in[32] % 5;  // 0: none, 1: key, 2: message, 3: value, 4: proof
  const size_t bit = static_cast<size_t>(in[33]) << 8 | in[34];
  std::vector<uint8_t> msg(in.begin() + 35, in.end());

  // The public key of the seed, as an Ed25519 signer derives it.
  qc::crypto::Bytes64 d = qc::crypto::Sha512({ByteView(sk)});
  d[0] &= 0xF8;
  d[31] = static_cast<uint8_t>((d[31] & 0x7F) | 0x40);
  ed::ExtendedGroupElement A;
  ed::GeScalarMultBase(A, d.data());
  std::vector<uint8_t> pk(32);
  ed::ToBytes(pk.data(), A);
  sk.insert(sk.end(), pk.begin(), pk.end());

  auto p = qc::crypto::vrf::Prove(sk, msg);
  if (!p.ok()) return;  // the message does not hash to the curve
  std::vector<uint8_t> value(p->Value.begin(), p->Value.end()), proof(p->Proof.begin(), p->Proof.end());
  auto flip = [&](std::vector<uint8_t>& v) {
    if (v.empty()) return false;
    v[(bit / 8) % v.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
    return true;
  };
  bool changed = false;
  switch (target) {
    case 1: changed = flip(pk); break;
    case 2: changed = flip(msg); break;
    case 3: changed = flip(value); break;
    case 4: changed = flip(proof); break;
    default: break;
  }
  if (qc::crypto::vrf::Verify(pk, msg, value, proof) == changed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  if (data[0] & 1) proved(in);
  else raw(in);
  return 0;
}
