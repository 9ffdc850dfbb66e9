// Received message bodies from outside bytes, on connections with and
// without a key; the first byte chooses the switches.
#include <cstddef>
#include <cstdint>

#include "network/peerxnet/msgx/msgx.h"

using namespace qc::network::peerxnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const krypto::Cipher key = krypto::AesNewCipher(qc::types::Bytes(32, 0x21));
  static const qc::network::netsub::nodeid::NodeID me{};
  if (size == 0) return 0;
  pxenv::ENCRYPT_MSG = (data[0] & 1) != 0;
  const qc::types::Bytes body(data + 1, data + size);
  for (const krypto::AesCipher* k : {key.get(), static_cast<const krypto::AesCipher*>(nullptr)}) {
    auto m = msgx::MsgIn(body, k, me);
    if (!m.ok()) continue;
    // Whatever was read goes out again and reads back the same.
    pxenv::COMPRESS_MSG = (data[0] & 2) != 0;
    auto pm = msgx::MsgOut(*m);
    if (!pm.ok()) continue;  // type 0
    auto wire = msgx::EncryptMsg(*pm, k);
    if (!wire.ok()) __builtin_trap();
    auto again = msgx::MsgIn(wire->Bytes(), k, me);
    if (!again.ok() || again->Type != m->Type || again->SenderID != m->SenderID ||
        again->Content.Bytes() != m->Content.Bytes() || again->Relay != m->Relay || again->Sids != m->Sids)
      __builtin_trap();
  }
  return 0;
}
