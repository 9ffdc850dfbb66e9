// Outside bytes as a call's argument texts: the first byte picks the ABI
// function (its parameter type), the rest is the text. Conversion and
// packing either fail with an error or pack; the fixed-width integer readers
// agree with the arbitrary-length one on every text both accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "test/test_vme_importer/argpack.h"
#include "vmengine/evmengine/evm/accounts/abi/abi.h"

namespace {

namespace argfz = ::qc::test::test_vme_importer;
namespace argabi = ::qc::vmengine::evmengine::evm::accounts::abi;

const char* const kFuzzFns[] = {"u8", "i16", "u64", "i64", "u256", "i128", "flag", "addr", "name", "b32", "list"};

const argabi::ABI& fuzzAbi() {
  static const argabi::ABI a = [] {
    std::istringstream in(R"([
      {"type":"function","name":"u8","inputs":[{"name":"x","type":"uint8"}]},
      {"type":"function","name":"i16","inputs":[{"name":"x","type":"int16"}]},
      {"type":"function","name":"u64","inputs":[{"name":"x","type":"uint64"}]},
      {"type":"function","name":"i64","inputs":[{"name":"x","type":"int64"}]},
      {"type":"function","name":"u256","inputs":[{"name":"x","type":"uint256"}]},
      {"type":"function","name":"i128","inputs":[{"name":"x","type":"int128"}]},
      {"type":"function","name":"flag","inputs":[{"name":"x","type":"bool"}]},
      {"type":"function","name":"addr","inputs":[{"name":"x","type":"address"}]},
      {"type":"function","name":"name","inputs":[{"name":"x","type":"string"}]},
      {"type":"function","name":"b32","inputs":[{"name":"x","type":"bytes32"}]},
      {"type":"function","name":"list","inputs":[{"name":"x","type":"uint256[]"}]}
    ])");
    qc::Result<argabi::ABI> r = argabi::JSON(in);
    if (!r.ok()) std::abort();
    return *r;
  }();
  return a;
}

// The big-endian magnitude of a 64-bit value without leading zero bytes.
std::vector<uint8_t> magnitudeOf(uint64_t v) {
  std::vector<uint8_t> out;
  for (int i = 7; i >= 0; --i) {
    const auto b = static_cast<uint8_t>(v >> (8 * i));
    if (!out.empty() || b != 0) out.push_back(b);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* fn = kFuzzFns[data[0] % (sizeof kFuzzFns / sizeof kFuzzFns[0])];
  qc::Result<std::vector<uint8_t>> packed = argfz::abiFuncPack(fuzzAbi(), fn, {text});
  if (packed.ok() && packed->size() < 4 + 32) std::abort();

  qc::Result<argfz::BigIntText> big = argfz::ParseBigIntText(text);
  qc::Result<uint64_t> u = argfz::ParseUintText(text, 64);
  qc::Result<int64_t> s = argfz::ParseIntText(text, 64);
  if (u.ok() && (!big.ok() || big->negative || big->magnitude != magnitudeOf(*u))) std::abort();
  if (s.ok()) {
    const uint64_t mag = *s < 0 ? ~static_cast<uint64_t>(*s) + 1 : static_cast<uint64_t>(*s);
    if (!big.ok() || big->negative != (*s < 0) || big->magnitude != magnitudeOf(mag)) std::abort();
  }
  (void)argfz::ParseBoolText(text);
  (void)argfz::parseArgumentAddress(text);
  (void)argfz::parseContractAddress(text);
  return 0;
}
