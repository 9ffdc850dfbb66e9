// Fuzzes the text decoders: base32 address and key texts, checksummed
// base32 of any bytes, base64; accepted texts must re-encode consistently.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "types/core/address.h"
#include "types/core/addresscodec.h"
#include "types/core/digest.h"

using namespace qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  Address a;
  // An Error converts to true on failure, so this branch runs for accepted text. The check
  // compares addresses, not texts, because several texts can give one address: the last character
  // carries two unused bits that the decoder ignores.
  if (!DecodeAddress(s, a)) {
    Address again;
    if (DecodeAddress(EncodeAddress(a), again) || again != a) std::abort();
  }
  KeyAddress k;
  (void)DecodeKeyAddress(s, k);
  auto crc = DecodeCrcBase32ToBytes(s);
  if (crc.ok()) {
    auto again = DecodeCrcBase32ToBytes(EncodeBytesToCrcBase32(*crc));
    if (!again.ok() || *again != *crc) std::abort();
  }
  auto b64 = DecodeBase64Raw(s);
  if (b64.ok()) {
    auto again = DecodeBase64Raw(EncodeBase64(*b64));
    if (!again.ok() || *again != *b64) std::abort();
  }
  // Decoding skips line breaks, so the re-encoded text may differ from the input; only the bytes
  // of the two decodings must agree.
  auto b32 = DecodeBase32(s);
  if (b32.ok()) {
    auto again = DecodeBase32(EncodeBase32(*b32));
    if (!again.ok() || *again != *b32) std::abort();
  }
  (void)AddressFromHex(s.size() > 64 ? s.substr(0, 64) : s);
  return 0;
}
