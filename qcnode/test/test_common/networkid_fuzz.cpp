// Fuzzes the reader of the saved network id that decides at start-up whether
// a node's data belongs to another network: any text gives an id from 0 up
// or an error, and an accepted id is the one the configuration store holds
// and holds again after its file is written anew.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "node/state/nodeconfig.h"
#include "test/test_common/testcommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > qc::node::state::MAX_CONFIG_FILE_SIZE) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const qc::Result<int64_t> id = qc::test::test_common::NetworkIdOfConfigText(text);
  if (!id.ok()) {
    if (id.error().text().empty()) std::abort();
    return 0;
  }
  if (*id < 0) std::abort();
  qc::node::state::NodeConfig cfg;
  if (cfg.ReadText(text)) std::abort();
  if (cfg.GetInt(qc::node::state::CFG_NETWORK_ID) != *id) std::abort();
  const qc::Result<int64_t> again = qc::test::test_common::NetworkIdOfConfigText(cfg.Render());
  if (!again.ok() || *again != *id) std::abort();
  return 0;
}
