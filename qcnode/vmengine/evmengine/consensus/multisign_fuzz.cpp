// The multi-signature records 620 to 624 from arbitrary bytes: the first
// byte picks the record (mod 5), the rest is its payload. A record that
// reads must write and read back the same; the payload then goes to the
// record's handler with the switch on. No crash, no allocation beyond what
// the bytes can hold.
#include <cstdint>
#include <memory>

#include "types/core/roundtrip_fuzz.h"
#include "types/core/switches.h"
#include "vmengine/evmengine/consensus/multisign.h"
#include "vmengine/evmengine/engine/csctraits.h"
#include "vmengine/evmengine/engine/enginefuzz.h"
#include "vmengine/evmengine/enginedefaults_test.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

namespace {

struct msfConsensus final : ve::consensus::IVmRSMultiSignConsensus {
  int32_t GetTotalCommitteeWeight(qt::RoundNum) override { return 300; }
  int32_t GetCommitteeWeight(const qt::Address&, qt::RoundNum) override { return 100; }
  qt::BlockHeight getLastRSHeight(qt::RoundNum) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ve::engine::Context* ct = ve::engine::MakeFuzzEngine("multisign", false);
  static msfConsensus csc;
  static ve::engine::cscTraits vc(ct);
  static std::unique_ptr<ve::consensus::VmRSMultiSign> ms = ct ? std::make_unique<ve::consensus::VmRSMultiSign>(&vc, &csc) : nullptr;
  if (!ms || size == 0) return 0;
  const qt::ByteView payload(data + 1, size - 1);
  qc::network::Message m;
  m.Data = qc::network::Chunk(qt::Bytes(payload.begin(), payload.end()));
  const bool was = qt::TF_USE_VMRS_MULTI_SIGN;
  qt::TF_USE_VMRS_MULTI_SIGN = true;
  constexpr auto fault = qt::FuzzWriteRefusal::Fault;
  switch (data[0] % 5) {
    case 0:
      (void)qt::FuzzRoundTripMarshal<ve::consensus::MsgSignerList4VmRSMultiSign>(payload, fault);
      (void)ms->onReceiveCosignerList4VmRSMultiSign(m);
      break;
    case 1:
      (void)qt::FuzzRoundTripMarshal<ve::consensus::MsgNonce4VmRSMultiSign>(payload, fault);
      (void)ms->onReceiveNonce4VmRSMultiSign(m);
      break;
    case 2:
      (void)qt::FuzzRoundTripMarshal<ve::consensus::MsgPartialSign4VmRSMultiSign>(payload, fault);
      (void)ms->onReceivePartialSign4VmRSMultiSign(m);
      break;
    case 3:
      (void)qt::FuzzRoundTripMarshal<ve::consensus::MsgVoteVmRSMultiSign>(payload, fault);
      (void)ms->onReceiveVoting4VmRSMultiSign(m);
      break;
    default:
      (void)qt::FuzzRoundTripMarshal<ve::consensus::MsgBroadcastVmRSMultiSign>(payload, fault);
      (void)ms->onReceiveVmRSMultiSign(m);
      break;
  }
  qt::TF_USE_VMRS_MULTI_SIGN = was;
  return 0;
}
