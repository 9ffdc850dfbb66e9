// The runner registration records (609, 610) from arbitrary bytes: the
// first byte picks the record, the rest is its payload. A record that reads
// must write and read back the same; every payload is then handed to the
// engine's handler, whose committee has one member. No crash.
#include <cstdint>

#include "types/core/roundtrip_fuzz.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/enginefuzz.h"
#include "vmengine/evmengine/engine/vmrunner.h"
#include "vmengine/evmengine/enginedefaults_test.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ve::engine::Context* ct = ve::engine::MakeFuzzEngine("vmrunner", false);
  if (!ct || size == 0) return 0;
  const qt::ByteView payload(data + 1, size - 1);
  qc::network::Message m;
  m.Data = qc::network::Chunk(qt::Bytes(payload.begin(), payload.end()));
  // One member (address 0x01..., weight by round) so that votes reach the
  // signature check; reset each run.
  auto& cs = ct->GetVmCState();
  cs.committee.clear();
  cs.candidates.clear();
  qt::Address member{};
  member[0] = 1;
  cs.committee[member] = {{member, {}, 0}, 0, 0};
  if (data[0] & 1) {
    (void)qt::FuzzRoundTripMarshal<ve::engine::msgAuthorizeVmRunner>(payload, qt::FuzzWriteRefusal::Fault);
    (void)ct->onReceiveAuthorizeVmRunner(m);
  } else {
    (void)qt::FuzzRoundTripMarshal<ve::engine::msgRegisterVmRunner>(payload, qt::FuzzWriteRefusal::Fault);
    (void)ct->onReceiveRegisterVmRunner(m);
  }
  return 0;
}
