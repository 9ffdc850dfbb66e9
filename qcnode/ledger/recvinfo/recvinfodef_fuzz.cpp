// Receive-info records from peers and from the "txr", "tmo" and "inc"
// tables: the readers must refuse or accept any bytes without crashing; what
// they accept writes back, reads again and writes the same bytes, and its
// entry hashes are those of the record read back.
#include <cstddef>
#include <cstdint>

#include "ledger/recvinfo/recvinfodef.h"
#include "types/core/roundtrip_fuzz.h"

namespace {

using namespace qc::ledger;
using namespace qc::ledger::recvinfo;
namespace types = qc::types;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const types::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)qc::types::FuzzRoundTrip<txRecvInfo>(
          in, [](txRecvInfo& e, types::ByteReader& r) { return e.Read(r); },
          [](const txRecvInfo& e, types::Writer& w) { return e.Write(w); });
      {
        types::BytesReader r(in);
        txRecvInfo e;
        if (!e.Read(r)) {
          for (qc::types::RoundNum ra : {0u, 1u, 100u, 0xFFFFFFFFu}) {
            (void)e.calculateHash(0, ra, ra);
            (void)e.calculateHash(1, 0, ra);
            (void)e.isPrunable(0, ra);
            (void)e.cloneConfirmedInfo(ra);
            (void)e.cloneUnconfirmedInfo(ra);
          }
          (void)e.GetKey();
          (void)e.GetLeadTxLink();
        }
      }
      break;
    case 1:
      (void)qc::types::FuzzRoundTrip<incentiveRecvInfo>(
          in, [](incentiveRecvInfo& e, types::ByteReader& r) { return e.Read(r); },
          [](const incentiveRecvInfo& e, types::Writer& w) { return e.Write(w); });
      break;
    default:
      (void)qc::types::FuzzRoundTrip<accountRecvInfo>(
          in, [](accountRecvInfo& e, types::ByteReader& r) { return e.read(r); },
          [](const accountRecvInfo& e, types::Writer& w) { return e.write(w); });
      break;
  }
  return 0;
}
