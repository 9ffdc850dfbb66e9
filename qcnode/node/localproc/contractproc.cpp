// Preview VM-transaction propagation (message 315): the node core hands the
// preview results that concern the local shard to PropagatePreviewVtxList,
// which broadcasts them to the shard; every node, the sender included, feeds
// each preview into its local ledger's preview pool.
#include "node/localproc/contractproc.h"

#include "ledger/ledger.h"
#include "node/localproc/localproc.h"

namespace qc::node::localproc {

namespace clog = util::clog;

Error msgPropagatePreviewVtxList::Marshal(types::Writer& w) const {
  for (const auto& e : results)
    if (!e) return types::ErrNilValue("PreviewVtxList");
  if (Error err = types::BinaryWrites(w, vmId)) return err;
  return types::BinaryWritePtrSlice(w, results);
}

Error msgPropagatePreviewVtxList::Unmarshal(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, vmId)) return err;
  return types::BinaryReadPtrSlice(r, results, PreviewVtxListWrittenMinSize);
}

Error LocalContext::PropagatePreviewVtxList(const Address& vmId,
                                            const std::vector<std::shared_ptr<types::PreviewVtxList>>& results) {
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!net) return Error::Text("no network facade");
  msgPropagatePreviewVtxList msg;
  msg.vmId = vmId;
  msg.results = results;
  return net->BroadcastIM(MSG_PROPAGATE_PREVIEW_VTX_LIST, &msg);
}

Error LocalContext::onReceivePropagatePreviewVtxList(const network::MessagePtr& m) {
  msgPropagatePreviewVtxList msg;
  types::BytesReader r(m->Data.View());
  if (Error err = msg.Unmarshal(r)) return err;
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return {};
  // The record names the VM engine whose runners made the previews; it is
  // what the ledger's runner check is asked about. A preview the ledger
  // refuses does not stop the ones after it.
  for (const auto& entry : msg.results) {
    if (!entry) continue;
    for (const auto& vtx : entry->VtxList) {
      if (Error err = l->OnReceivePreviewVtx(msg.vmId, entry->Addr, vtx))
        print(clog::CL_Shard, clog::L_MINOR_ERROR, "onReceivePropagatePreviewVtxList, contract:%.2x, err:%v\n",
              entry->Addr, err);
    }
  }
  return {};
}

}  // namespace qc::node::localproc
