// The readers of a peer's key-exchange message over outside bytes.
#include <cstddef>
#include <cstdint>

#include "network/netsub/nodeid/nodeid.h"

using namespace qc::network::netsub::nodeid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto keys = MakeNodeKeyPair(Bytes{1});
  static const NodeID id = MakeNodeId(keys.first);
  static const auto own = DH_PrepareKeyExchangeMessage(MakeNodeKeyPair(Bytes{2}).second);
  ByteView in(data, size);
  (void)DH_VerifyKeyExchangeMessage(in, keys.first, id);
  const Bytes k = DH_ReceiveKeyExchangeMessage(own.first, in, keys.first, id);
  if (!k.empty() && k.size() != 32) __builtin_trap();
  // The same bytes as the peer's key and as the own secret.
  (void)DH_ReceiveKeyExchangeMessage(in.subspan(0, size < 32 ? size : 32), own.second, keys.first, id);
  return 0;
}
