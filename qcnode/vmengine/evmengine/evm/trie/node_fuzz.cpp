// Decoding of untrusted node encodings: any input either decodes into a node
// that re-encodes without fault or fails with an error.
#include <cstddef>
#include <cstdint>

#include "vmengine/evmengine/evm/trie/node.h"

using namespace qc::vmengine::evmengine::evm::trie;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto r = decodeNode({}, in);
  if (r.ok() && *r) {
    Bytes enc = nodeToBytes(*r);
    (void)nodeString(*r);
    (void)enc;
  }
  Bytes hex = compactToHex(in);
  Bytes back = hexToCompact(hex);
  (void)back;
  return 0;
}
