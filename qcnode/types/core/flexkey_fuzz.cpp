// Fuzzes the flexible key readers (byte, wire, text and JSON forms): no
// crash, bounded allocation, and a value that reads writes back to the bytes
// it was read from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/core/flexkey.h"

using namespace qc::types;

namespace {

template <class T>
void wireRoundTrip(ByteView in) {
  BytesReader r(in);
  T v;
  if (v.Read(r)) return;
  Buffer b;
  if (v.Write(b)) std::abort();
  if (b.Len() != r.Offset() || !std::equal(b.Data().begin(), b.Data().end(), in.begin())) std::abort();
  T again;
  if (again.DecodeFromString(v.EncodeToString()) || !again.Equal(v)) std::abort();
}

template <class T>
void fromBytes(qc::Result<T> (*fn)(ByteView), ByteView in) {
  auto v = fn(in);
  if (!v.ok()) return;
  if (static_cast<size_t>(v->Size()) > in.size() && v->alg != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  fromBytes(FlexPublicKeyFromBytes, in);
  fromBytes(FlexSecretKeyFromBytes, in);
  fromBytes(FlexSignatureFromBytes, in);
  wireRoundTrip<FlexPublicKey>(in);
  wireRoundTrip<FlexSecretKey>(in);
  wireRoundTrip<FlexSignature>(in);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  FlexPublicKey pk;
  (void)pk.UnmarshalJSON(text);
  FlexSecretKey sk;
  (void)sk.DecodeFromString(text);
  FlexSignature sig;
  (void)sig.UnmarshalJSON(text);

  return 0;
}
