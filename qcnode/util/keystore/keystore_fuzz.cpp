// Outside bytes as a key file record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/keystore/keystore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rec(reinterpret_cast<const char*>(data), size);
  (void)qc::util::keystore::DecryptNormalKeystore("pw", rec);
  return 0;
}
