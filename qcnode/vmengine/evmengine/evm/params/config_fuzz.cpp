// Fuzzes the chain configuration's JSON reader (genesis files and stored
// configurations are outside text). No crash; an accepted configuration
// writes out and reads back to the same JSON, and its checks (fork order,
// compatibility with the main network's configuration, rules, description)
// run on it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vmengine/evmengine/evm/params/config.h"

using namespace qc::vmengine::evmengine::evm::params;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ChainConfig c;
  if (c.UnmarshalJSON(in)) return 0;
  const std::string once = c.MarshalJSON();
  ChainConfig again;
  if (again.UnmarshalJSON(once) || again.MarshalJSON() != once) std::abort();
  (void)c.CheckConfigForkOrder();
  (void)c.Description();
  (void)MainnetChainConfig.CheckCompatible(c, 15000000, 1700000000);
  (void)c.CheckCompatible(MainnetChainConfig, 0, 0);
  (void)c.GetRules(BigInt(15000000), true, 1700000000);
  return 0;
}
