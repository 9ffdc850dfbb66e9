// Hex decoders on arbitrary text: no crash, and accepted data re-encodes to
// the same digits (lowercased).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"

namespace hexutil = qc::vmengine::evmengine::evm::common::hexutil;

// The input bytes serve as the text itself, so embedded zero bytes and non-ASCII characters reach
// the decoders too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  auto [b, err] = hexutil::Decode(s);
  if (!err) {
    std::string lower = s;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Encode writes lower case throughout, so the prefix is lowered with the digits: "0X01" must
    // come back as "0x01".
    if (hexutil::Encode(b) != lower) abort();
  }
  (void)hexutil::DecodeUint64(s);
  hexutil::Big big;
  // Empty text is accepted as zero but prints as "0x0", so it is left out of the comparison.
  if (!big.UnmarshalText(s) && !s.empty()) {
    if (big.String() != s && s.size() > 2 && s[1] == 'x') {
      std::string lower = s;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (big.String() != lower) abort();
    }
  }
  hexutil::Uint64 u;
  (void)u.UnmarshalJSON(s);
  hexutil::Bytes by;
  (void)by.UnmarshalJSON(s);
  uint8_t out[24];
  (void)hexutil::UnmarshalFixedJSON("common.Address", s, out);
  return 0;
}
