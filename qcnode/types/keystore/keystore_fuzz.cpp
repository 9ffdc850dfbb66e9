// Outside bytes as a key file record and the password tried on it: the first
// byte is the password's length (at most 64), the password follows, the rest
// is the record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "types/keystore/keystore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pwLen = std::min<size_t>(data[0] % 65, size - 1);
  std::string_view pw(reinterpret_cast<const char*>(data + 1), pwLen);
  std::string_view rec(reinterpret_cast<const char*>(data + 1 + pwLen), size - 1 - pwLen);
  (void)qc::types::keystore::DecryptNormalKeystore(pw, rec);
  return 0;
}
