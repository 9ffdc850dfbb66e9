// Fuzz target: any bytes as a text, written by the direct JSON writer as a
// value and as a member name, must come out as the value writer gives them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/jsonrpc/jsonrpc.h"
#include "network/jsonrpc/jsontext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::network::jsonrpc;
  const std::string text(reinterpret_cast<const char*>(data), size);
  JsonTextWriter w;
  w.BeginArray().String(text).EndArray();
  if (w.text() != JsonText(RpcValue(RpcList{RpcValue(text)}))) std::abort();
  JsonTextWriter k;
  k.BeginObject().Key(text).HexBytes({data, size}).EndObject();
  RpcValue o{RpcObject{}};
  std::string hex = "0x";
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 15];
  }
  o.Set(text, RpcValue(hex));
  if (k.text() != JsonText(o)) std::abort();
  return 0;
}
