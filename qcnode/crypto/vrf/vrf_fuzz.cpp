// Outside bytes as an Ed25519 VRF public key, value, proof and message, and as
// point encodings for the lenient and strict decoders.
#include <cstddef>
#include <cstdint>

#include "crypto/internal/ed25519/edwards25519/edwards25519.h"
#include "crypto/vrf/vrf.h"

namespace ed = qc::crypto::internal::ed25519::edwards25519;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::crypto::vrf::ByteView in(data, size);
  auto piece = [&](size_t off, size_t len) {
    return off >= in.size() ? qc::crypto::vrf::ByteView() : in.subspan(off, std::min(len, in.size() - off));
  };
  (void)qc::crypto::vrf::Verify(piece(0, 32), piece(160, SIZE_MAX), piece(32, 32), piece(64, 96));
  if (size >= 32) {
    ed::ExtendedGroupElement p;
    if (ed::FromBytes(p, data)) {
      uint8_t out[32];
      ed::ToBytes(out, p);
    }
    (void)ed::FromBytesBaseGroup(p, data);
  }
  return 0;
}
