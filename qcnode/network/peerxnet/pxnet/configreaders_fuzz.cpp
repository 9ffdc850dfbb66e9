// The readers of the configuration file and the boot list over outside bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/peerxnet/pxconfig/pxconfig.h"
#include "network/peerxnet/util/util.h"

using namespace qc::network::peerxnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  pxconfig::CommonConfig c;
  // FromJSON yields an error that tests true on failure, so this branch is entered when the input
  // was accepted.
  if (!c.FromJSON(util::BomReaderToByte(raw))) {
    pxconfig::CommonConfig again;
    // Accepted input must survive a round trip: its serialized form has to parse again and compare
    // equal to the first result.
    if (again.FromJSON(c.ToJSON()) || !(again == c)) __builtin_trap();
    (void)util::LayoutJSON(c.ToJSON());
  }
  const util::BootNodes b = util::ParseBootNodes(raw);
  if (!b.err && b.ipv4.empty()) __builtin_trap();
  (void)util::LayoutJSON(raw);
  return 0;
}
