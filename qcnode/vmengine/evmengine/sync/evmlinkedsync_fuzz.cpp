// The linked contract-state records (606) from arbitrary bytes: the first
// byte picks the record (request or reply), the rest is its payload. A
// record that reads must write and read back the same; every payload is
// then handed to the engine's 606 handler (no node, no state: declined). No
// crash, no allocation beyond what the bytes can hold.
#include <cstdint>

#include "types/core/roundtrip_fuzz.h"
#include "vmengine/evmengine/engine/enginefuzz.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/sync/evmlinkedsync.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ve::engine::Context* ct = ve::engine::MakeFuzzEngine("evmlinkedsync", false);
  if (!ct || size == 0) return 0;
  const qt::ByteView payload(data + 1, size - 1);
  if (data[0] & 1) {
    (void)qt::FuzzRoundTripMarshal<ve::sync::msgReplyContractLinkedState>(payload, qt::FuzzWriteRefusal::Fault);
  } else {
    (void)qt::FuzzRoundTripMarshal<ve::sync::msgRequestContractLinkedState>(payload, qt::FuzzWriteRefusal::Fault);
    qc::network::ReplyKey key;
    key.ID = ve::engine::VMSG_REQ_CONTRACT_LINKED_STATE;
    (void)ct->onReceiveReqContractLinkedState(key, nullptr, payload);
  }
  return 0;
}
