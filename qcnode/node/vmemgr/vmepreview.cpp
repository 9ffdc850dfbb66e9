// Preview results from the engines to the runners (508) and on to each
// runner's own shard, and the notice of a failed contract call (506).
#include <algorithm>

#include "node/vmemgr/vmemgr.h"

namespace qc::node::vmemgr {

// Null entries and accounts left without entries are dropped, and when nothing remains no message
// goes out. A failed broadcast is only logged, since the caller gets no result back.
void VmEngineManager::putPreviewResults(const Address& vmId, const vmengine::VmPreviewList& results) {
  msgNotifyVmePreviewResults msg;
  msg.vmId = vmId;
  std::vector<Address> accounts;
  for (const auto& [addr, list] : results)
    if (!list.empty()) accounts.push_back(addr);
  // Sorting by address makes the order in the message independent of how the map iterates.
  std::sort(accounts.begin(), accounts.end(), [](const Address& a, const Address& b) { return a.Compare(b) < 0; });
  for (const Address& addr : accounts) {
    auto p = std::make_shared<types::PreviewVtxList>();
    p->Addr = addr;
    for (const auto& s : results.at(addr))
      if (s) p->VtxList.push_back(s);
    if (!p->VtxList.empty()) msg.results.push_back(std::move(p));
  }
  if (msg.results.empty()) return;
  MarshalRef<msgNotifyVmePreviewResults> out(msg);
  if (Error err = BroadcastToContractRunners(MSG_NOTIFY_VME_PREVIEW_RESULTS, &out))
    logAt(3, "putPreviewResults: %s\n", err.text());
}

// A node without a local ledger, or one that no entry concerns, reports success. An error means an
// unreadable payload or a failed propagation.
Error VmEngineManager::onReceiveNotifyVmePreviewResults(types::ByteView payload) {
  msgNotifyVmePreviewResults msg;
  types::BytesReader r(payload);
  if (Error err = msg.Read(r)) return err;
  IVmLedger* l = node->GetLocalLedger();
  if (!l) return {};
  IVmWorld* world = node->GetWorldInfo();
  const types::ShardNum local = l->GetShard();
  std::vector<std::shared_ptr<types::PreviewVtxList>> copies;
  for (const auto& list : msg.results) {
    if (!list) continue;
    auto copy = std::make_shared<types::PreviewVtxList>();
    copy->Addr = list->Addr;
    // The home shard test also covers an account the ledger does not hold yet; without world info
    // it is skipped. When whole is false, entries are picked singly: of three, one whose RefAddr
    // is held here, one with a transfer to a held account and one with neither, the first two
    // stay. The list is new, but its entries are shared with msg.
    const bool whole = l->HasAccount(list->Addr) || (world && world->CalculateHomeShard(list->Addr) == local);
    for (const auto& s : list->VtxList) {
      if (!s) continue;
      bool keep = whole || l->HasAccount(s->RefLink.RefAddr);
      for (size_t i = 0; !keep && i < s->Transfers.size(); ++i) keep = l->HasAccount(s->Transfers[i].Target);
      if (keep) copy->VtxList.push_back(s);
    }
    if (!copy->VtxList.empty()) copies.push_back(std::move(copy));
  }
  if (copies.empty()) return {};
  return node->PropagateLocalPreviewVtxList(msg.vmId, copies);
}

void VmEngineManager::NotifyFail(const Address& contract, const Address& caller, types::TxHeight index,
                                 const types::Bytes& reason) {
  msgNotifyContractCallFailReason msg;
  msg.contract = contract;
  msg.caller = caller;
  msg.index = index;
  msg.reason = types::BinData(reason);
  // The shard arrives through a callback, which therefore owns a copy of msg and a weak pointer to
  // life_ instead of this. If that pointer has expired or been cleared, or no shard was found,
  // nothing is sent.
  Error err = node->RequestAccountWorkingShard(
      caller, node->GetRound(), true,
      [w = std::weak_ptr<VmEngineManager*>(life_), msg](std::optional<types::ShardNum> shard) {
        auto p = w.lock();
        if (!p || !*p || !shard) return;
        network::NetFacade* net = (*p)->node->GetNetFacade();
        if (!net) return;
        MarshalRef<msgNotifyContractCallFailReason> out(msg);
        (void)net->BroadcastToShardIM(*shard, MSG_NOTIFY_CONTRACT_CALL_FAIL_REASON, &out);
      });
  if (err) logAt(3, "NotifyFail: %s\n", err.text());
}

Error VmEngineManager::onReceiveNotifyContractCallFailReason(types::ByteView payload) {
  msgNotifyContractCallFailReason msg;
  types::BytesReader r(payload);
  return msg.Read(r);
}

}  // namespace qc::node::vmemgr
