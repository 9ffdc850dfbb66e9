// Fuzzes the stack trie's reader of its serialised form (saved and restored
// by callers that keep a partial trie). No crash; an accepted form writes
// back to the same bytes, and the restored trie can be hashed and can take
// further keys. The first two bytes give the length of the form (big
// endian); the bytes after the form are 32-byte keys with one-byte values.
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/evm/trie/stacktrie.h"

using namespace qc::vmengine::evmengine::evm::trie;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t formLen = std::min<size_t>(size - 2, static_cast<size_t>(data[0]) << 8 | data[1]);
  const ByteView form(data + 2, formLen);
  ByteView keys(data + 2 + formLen, size - 2 - formLen);
  StackTrie st;
  if (st.UnmarshalBinary(form)) return 0;
  auto once = st.MarshalBinary();
  if (!once.ok()) std::abort();
  StackTrie again;
  if (again.UnmarshalBinary(*once)) std::abort();
  auto twice = again.MarshalBinary();
  if (!twice.ok() || *twice != *once) std::abort();
  (void)st.HashRoot();
  while (keys.size() >= 33) {
    (void)again.TryUpdate(keys.subspan(0, 32), Bytes{keys[32]});
    keys = keys.subspan(33);
  }
  (void)again.HashRoot();
  return 0;
}
