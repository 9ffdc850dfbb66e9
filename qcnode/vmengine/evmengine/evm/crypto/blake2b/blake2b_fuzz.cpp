// Fuzzes the outside-facing decoders: the resumable state form and the
// compression arguments (the 213-byte precompile layout, rounds kept small),
// checking that every compression variant agrees with the portable one.
#include <cstring>

#include "vmengine/evmengine/evm/crypto/blake2b/blake2b.h"

namespace b2 = qc::vmengine::evmengine::evm::crypto::blake2b;

// Needs eight readable bytes at p. The highest byte is taken first, so p[0] ends up lowest: 01 02
// followed by six zeros gives 0x0201 on any host.
static uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto d = b2::New512().value();
  // An Error tests true on failure, so this branch runs only for an accepted state. The restored
  // state brings its own digest size, which is why the sum is compared with d.Size() and not with
  // 64.
  if (!d.UnmarshalBinary(in)) {
    (void)d.Write(in);
    auto sum = d.Sum();
    if (sum.size() != static_cast<size_t>(d.Size())) __builtin_trap();
  }
  if (size >= 213) {
    // The remainder keeps rounds between 0 and 63, enough to pass the ten-row schedule several
    // times while each input stays quick.
    const uint64_t rounds = (uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3]) % 64;
    uint64_t h[8], m[16];
    for (int i = 0; i < 8; ++i) h[i] = le64(data + 4 + 8 * i);
    for (int i = 0; i < 16; ++i) m[i] = le64(data + 68 + 8 * i);
    const uint64_t c0 = le64(data + 196), c1 = le64(data + 204);
    // Any non-zero byte counts as final here, so no input is wasted on a malformed flag.
    const uint64_t flag = data[212] ? ~uint64_t{0} : 0;
    uint64_t want[8];
    std::memcpy(want, h, sizeof h);
    b2::fGeneric(want, m, c0, c1, flag, rounds);
    const std::pair<b2::compressFn, bool> vs[] = {{b2::fSSE4, b2::useSSE4}, {b2::fAVX, b2::useAVX}, {b2::fAVX2, b2::useAVX2}};
    for (auto [fn, ok] : vs) {
      if (!ok) continue;
      uint64_t got[8];
      std::memcpy(got, h, sizeof h);
      fn(got, m, c0, c1, flag, rounds);
      if (std::memcmp(got, want, sizeof got) != 0) __builtin_trap();
    }
  }
  return 0;
}
