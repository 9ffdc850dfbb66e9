// Outside bytes as a message from the node manager, read the way the link
// reads every message it receives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nodeext/websock/internal.h"
#include "nodeext/websock/websock.h"
#include "util/clog/clog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::nodeext::websock;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)ParseManagerMessage(text);
  (void)parseNewNetworkId(text);
  (void)parseAllowConnect(text);
  if (GetAddrs().size() > 4096) ClearAddrs();
  return 0;
}
