// Fuzz target: the argument decoders. The first byte picks the type; the
// rest is its JSON text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vmengine/evmengine/evxrpc/argtypes.h"

using namespace qc::vmengine::evmengine::evxrpc;

// The input is binary, so the JSON need not be text at all, and a decoder must return an error for
// it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and size - 1 would wrap round to a huge length.
  if (size < 1) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
  // Remainders 6 and 7 both reach default: a first byte of 14 gives 14 % 8 = 6 and decodes a byte
  // list.
  switch (data[0] % 8) {
    case 0: {
      BlockNumber n;
      (void)n.UnmarshalJSON(json);
      break;
    }
    case 1: {
      BlockNumberOrHash v;
      // An Error tests true on failure, so String sees only a value whose decoding succeeded.
      if (!v.UnmarshalJSON(json)) (void)v.String();
      break;
    }
    case 2: {
      FilterCriteria f;
      (void)f.UnmarshalJSON(json);
      break;
    }
    case 3: {
      TransactionArgs a;
      if (!a.UnmarshalJSON(json)) (void)a.ToTransaction();
      break;
    }
    case 4: {
      std::string s;
      (void)DecodeText(json, s);
      bool b = false;
      (void)DecodeBool(json, b);
      break;
    }
    case 5: {
      qc::types::Address a{};
      (void)DecodeNodeAddress(json, a);
      break;
    }
    default: {
      std::vector<uint8_t> bytes;
      (void)DecodeByteList(json, bytes);
      break;
    }
  }
  return 0;
}
