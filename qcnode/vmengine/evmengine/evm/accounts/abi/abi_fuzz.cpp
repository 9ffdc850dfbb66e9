// Decoding untrusted return data and event data: for a fixed set of argument
// lists (static, dynamic, nested and fixed-array types) every input either
// decodes or gives an error, never a fault or an unbounded allocation; the
// first byte also picks a type text to parse and a JSON interface to read.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "vmengine/evmengine/evm/accounts/abi/abi.h"

using namespace qc::vmengine::evmengine::evm::accounts::abi;

namespace {

const std::vector<Arguments>& argumentLists() {
  static const std::vector<Arguments> lists = [] {
    const std::vector<std::vector<const char*>> texts = {
        {"uint256"},
        {"address", "uint256", "bool"},
        {"string", "bytes", "int8"},
        {"uint256[]", "bytes32", "function"},
        {"uint256[2][]", "uint64[3]", "string"},
        {"string[]", "bytes[2]"},
        {"uint8[][2][]", "int256"},
        {"uint8[4294967296][4294967296]", "bool"},
        {"bytes40", "address[]"},
    };
    std::vector<Arguments> out;
    for (const auto& t : texts) {
      Arguments a;
      for (const char* s : t) a.push_back(Argument{"x", *NewType(s), false});
      out.push_back(std::move(a));
    }
    return out;
  }();
  return lists;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& lists = argumentLists();
  const Arguments& args = lists[data[0] % lists.size()];
  std::span<const uint8_t> body(data + 1, size - 1);
  auto values = args.UnpackValues(body);
  if (values.ok()) (void)args.Pack(*values);
  ArgValue h0, h1, h2;
  Place p0 = Place::Holder(&h0), p1 = Place::Holder(&h1), p2 = Place::Holder(&h2);
  Place target = Place::List({&p0, &p1, &p2});
  (void)args.Unpack(&target, body);
  if (data[0] & 0x80) {
    const std::string text(reinterpret_cast<const char*>(body.data()), body.size());
    (void)NewType(text.substr(0, 64));
    std::istringstream in(text);
    (void)JSON(in);
  }
  return 0;
}
