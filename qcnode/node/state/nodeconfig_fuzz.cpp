// Fuzzes the configuration reader: any accepted file renders to a text that
// reads back to the same values and renders the same again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "node/state/nodeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > qc::node::state::MAX_CONFIG_FILE_SIZE) return 0;
  qc::node::state::NodeConfig c;
  c.SetDefault(qc::node::state::CFG_NETWORK_ID, int64_t{60030});
  if (c.ReadText(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const std::string text = c.Render();
  qc::node::state::NodeConfig back;
  if (back.ReadText(text)) std::abort();
  if (back.Render() != text) std::abort();
  if (back.GetString(qc::node::state::CFG_NODE_ID) != c.GetString(qc::node::state::CFG_NODE_ID)) std::abort();
  if (back.GetInt(qc::node::state::CFG_NETWORK_ID) != c.GetInt(qc::node::state::CFG_NETWORK_ID)) std::abort();
  return 0;
}
