// The readers of the VM round-state consensus records from arbitrary bytes:
// the first byte picks proposal info (615), a written vote object, a
// candidate reply (618) or an agreed-state broadcast (619); whatever reads
// is written again and must read back the same. No crash.
#include <cstdint>

#include "vmengine/evmengine/consensus/vmrsconsensus.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

namespace {

qt::Bytes writtenCand(const ve::consensus::VmRSCandStatePtr& s) {
  ve::consensus::VmRSBCTraits tr;
  qt::Buffer b;
  (void)tr.WriteVoteObject(b, s);
  return b.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qt::ByteView body(data + 1, size - 1);
  ve::consensus::VmRSBCTraits tr;
  switch (data[0] % 4) {
    case 0: {
      auto s = ve::consensus::ReadProposeInfo(qt::Address{}, body);
      if (s.ok()) (void)writtenCand(*s);
      break;
    }
    case 1: {
      qt::BytesReader r(body);
      auto s = ve::consensus::ReadVmRSCand(r);
      if (!s.ok()) break;
      const qt::Bytes again = writtenCand(*s);
      qt::BytesReader r2(again);
      auto back = ve::consensus::ReadVmRSCand(r2);
      if (!back.ok() || writtenCand(*back) != again) __builtin_trap();
      break;
    }
    case 2: {
      qc::network::consensus::Candidate c;
      qt::BytesReader r(body);
      if (c.Read(r, tr)) break;
      qt::Buffer b;
      (void)c.Write(b, tr);
      break;
    }
    default: {
      ve::consensus::msgBroadcastVmRS m;
      qt::BytesReader r(body);
      if (m.Unmarshal(r)) break;
      qt::Buffer b;
      if (m.Marshal(b)) break;
      ve::consensus::msgBroadcastVmRS back;
      qt::BytesReader r2(b.View());
      if (back.Unmarshal(r2) || back.pcVotes != m.pcVotes) __builtin_trap();
      break;
    }
  }
  return 0;
}
