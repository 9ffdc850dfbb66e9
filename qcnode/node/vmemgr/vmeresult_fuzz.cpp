// Fuzzes the readers of the manager's records and message payloads (the
// first input byte picks the record). No crash and bounded allocation on any
// input; what reads back without error writes out and reads back alike.
#include <cstdint>
#include <cstdlib>

#include "node/vmemgr/vmemsgs.h"
#include "node/vmemgr/vmeresult.h"
#include "node/vmemgr/vmmchrecords.h"

using namespace qc::node::vmemgr;
using qc::types::Buffer;
using qc::types::ByteView;
using qc::types::BytesReader;

namespace {

template <class T>
void vmrFuzzRecord(ByteView in) {
  T rec;
  BytesReader r(in);
  if (rec.Read(r)) return;
  Buffer once;
  if (rec.Write(once)) return;
  T again;
  BytesReader r2(once.View());
  if (again.Read(r2) || r2.Len() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 13) {
    case 0: vmrFuzzRecord<vmeResultItem>(in); break;
    case 1: vmrFuzzRecord<qc::vmengine::msgCarryVmBroadcast>(in); break;
    case 2: vmrFuzzRecord<msgPropagateUnconfirmedContractTxs>(in); break;
    case 3: vmrFuzzRecord<msgNotifyContractExecTx>(in); break;
    case 4: vmrFuzzRecord<msgNotifyContractRevokeTx>(in); break;
    case 5: vmrFuzzRecord<msgPropagateVmeBlockWithVtx>(in); break;
    case 6: vmrFuzzRecord<msgReplyInProgressVmeResults>(in); break;
    case 7: vmrFuzzRecord<vmmChMemberProof>(in); break;
    case 8: vmrFuzzRecord<msgAskProxyUpdaterJoinVmmChannel>(in); break;
    case 9: vmrFuzzRecord<forwardBQ>(in); break;
    case 10: vmrFuzzRecord<msgNotifyContractCallFailReason>(in); break;
    case 11: vmrFuzzRecord<msgNotifyVmEngineBlockProof>(in); break;
    default: vmrFuzzRecord<msgNotifyVmePreviewResults>(in); break;
  }
  return 0;
}
