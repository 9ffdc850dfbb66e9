// Fuzzes the configuration reader: any accepted file renders to a text that
// reads back to the same values and renders the same again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "node/state/nodeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > qc::node::MAX_CONFIG_FILE_SIZE) return 0;
  qc::node::NodeConfig c;
  c.SetDefault(qc::node::CFG_NETWORK_ID, int64_t{60030});
  if (c.ReadText(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const std::string text = c.Render();
  qc::node::NodeConfig back;
  if (back.ReadText(text)) std::abort();
  if (back.Render() != text) std::abort();
  if (back.GetString(qc::node::CFG_NODE_ID) != c.GetString(qc::node::CFG_NODE_ID)) std::abort();
  if (back.GetInt(qc::node::CFG_NETWORK_ID) != c.GetInt(qc::node::CFG_NETWORK_ID)) std::abort();
  return 0;
}
