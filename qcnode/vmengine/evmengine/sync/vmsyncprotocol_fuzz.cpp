// The sync requests and replies 630 to 632 from arbitrary bytes: the first
// byte picks the record (mod 6), the rest is its bytes. A record that reads
// must write and read back the same; the bytes then go to the side that
// takes them (the answering side for questions and requests, the checks of
// the asking side for answers and replies). No crash, no allocation beyond
// what the bytes can hold, nothing applied that does not verify.
#include <cstdint>

#include "types/core/roundtrip_fuzz.h"
#include "vmengine/evmengine/engine/enginefuzz.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/sync/vmsyncprotocol.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ve::engine::Context* ct = ve::engine::MakeFuzzEngine("vmsyncprotocol");
  static ve::sync::VmSyncProtocol* proto = [] {
    auto* sync = ct ? dynamic_cast<ve::sync::VmEngineSyncContext*>(ct->SyncContext()) : nullptr;
    return sync ? sync->Protocol() : nullptr;
  }();
  if (!proto || size == 0) return 0;
  const qt::ByteView in(data + 1, size - 1);
  constexpr auto fault = qt::FuzzWriteRefusal::Fault;
  const qc::network::ReplyKey key;
  switch (data[0] % 6) {
    case 0:
      (void)qt::FuzzRoundTripMarshal<ve::sync::latestVmRSSyncArg>(in, fault);
      (void)proto->getLatestVmRSSyncData(in);
      break;
    case 1:
      (void)qt::FuzzRoundTripMarshal<ve::sync::latestVmRSSyncData>(in, fault);
      (void)proto->onLatestVmRSAnswer(in, nullptr);
      (void)proto->compareLatestVmRSSyncData(qt::Digest{}, qt::Digest{}, in, in);
      break;
    case 2:
      (void)qt::FuzzRoundTripMarshal<ve::sync::msgReqVmConsensusStateSync>(in, fault);
      (void)proto->onReceiveRequestVmConsensusStateSync(key, nullptr, in);
      break;
    case 3:
      (void)qt::FuzzRoundTripMarshal<ve::sync::msgReplyVmConsensusStateSync>(in, fault);
      (void)proto->onConsensusStateReply(proto->makeConsensusStateRequest(qt::Digest{}), in, nullptr);
      break;
    case 4:
      (void)qt::FuzzRoundTripMarshal<ve::sync::msgRequestRSChainSync>(in, fault);
      (void)proto->onReceiveRequestRSChainSync(key, nullptr, in);
      break;
    default:
      (void)qt::FuzzRoundTripMarshal<ve::sync::msgReplyRSChainSync>(in, fault);
      (void)proto->onRSChainReply(proto->makeRSChainRequest(qt::Digest{}, 9), in, nullptr);
      break;
  }
  return 0;
}
