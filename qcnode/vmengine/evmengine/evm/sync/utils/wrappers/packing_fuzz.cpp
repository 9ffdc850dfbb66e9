// The packer's readers over arbitrary bytes: every sequence of reads either
// yields values or records an error, never a fault or an allocation beyond
// the input.
#include <cstddef>
#include <cstdint>

#include "vmengine/evmengine/evm/sync/utils/wrappers/packing.h"

using qc::vmengine::evmengine::evm::sync::utils::wrappers::Packer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reads, three bits at a time.
  uint32_t ops = data[0];
  Packer p = Packer::Reader(std::span<const uint8_t>(data + 1, size - 1));
  for (int i = 0; i < 24 && !p.Errored(); ++i) {
    switch ((ops >> ((i % 3) * 3)) & 7) {
      case 0: (void)p.UnpackByte(); break;
      case 1: (void)p.UnpackBool(); break;
      case 2: (void)p.UnpackShort(); break;
      case 3: (void)p.UnpackInt(); break;
      case 4: (void)p.UnpackLong(); break;
      case 5: (void)p.UnpackBytes(); break;
      case 6: (void)p.UnpackStr(); break;
      default: (void)p.UnpackLimitedBytes(64); (void)p.UnpackLimitedStr(64); break;
    }
    ops = ops * 1103515245u + 12345u;
  }
  return 0;
}
