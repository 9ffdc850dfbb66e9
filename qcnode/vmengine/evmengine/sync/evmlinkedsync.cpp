#include "vmengine/evmengine/sync/evmlinkedsync.h"

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/sync/vmsynccontext.h"

namespace qc::vmengine::evmengine {

Error msgRequestContractLinkedState::Marshal(types::Writer& w) const {
  if (Error err = w.Write(ByteView(senderVKey))) return err;
  const uint8_t flag = onlyDiff ? 1 : 0;
  return types::BinaryWrites(w, flag, addrGoal, heightGoal, hStateGoal, addrFrom, heightFrom, hStateFrom);
}

Error msgRequestContractLinkedState::Unmarshal(types::ByteReader& r) {
  if (Error err = types::ReadFull(r, senderVKey)) return err;
  uint8_t flag = 0;
  if (Error err = types::BinaryReads(r, flag, addrGoal, heightGoal, hStateGoal, addrFrom, heightFrom, hStateFrom))
    return err;
  if (flag > 1) return Error::Text("invalid onlyDiff flag");
  onlyDiff = flag == 1;
  return {};
}

Error Context::onReceiveReqContractLinkedState(const network::ReplyKey& key, const network::PeerRef& peer,
                                               ByteView m) {
  msgRequestContractLinkedState req;
  types::BytesReader r(m);
  auto [reqData, rerr] = qc::network::protocol::UnmarshalWithReqData(r, req);
  if (rerr) return net->SkipReply(key, rerr);
  // Both marks must be states this engine holds.
  auto held = [this](const types::Address& a, const types::Digest& h) {
    return linkSource.hasState ? linkSource.hasState(a, h) : hasStateData(a, h);
  };
  if (!held(req.addrGoal, req.hStateGoal) || !held(req.addrFrom, req.hStateFrom)) return net->SkipReply(key, Error{});
  contractLog(types::Address{},
              util::strfmt::Sprintf("onReceiveReqContractLinkedState: Addr[%.4X~%.4X] Height(%d~%d) State[%.4X~%.4X] "
                              "OnlyDiff(%t)",
                              ByteView(req.addrFrom), ByteView(req.addrGoal), req.heightFrom, req.heightGoal,
                              ByteView(req.hStateFrom), ByteView(req.hStateGoal), req.onlyDiff));
  if (!node) return net->SkipReply(key, Error::Text("no node"));
  std::weak_ptr<int> w = life_;
  return net->ReplyFasttrack(
      peer, reqData, node->GetHostValidatePublicKey(), req.senderVKey, key,
      [this, w, req](ByteView, network::WaitEvent, const vmprotocol::ResponsePtr& resp) -> Error {
        if (!w.lock()) return Error::Text("engine gone");
        auto data = readLinkedStateData(req.addrFrom, req.addrGoal, req.hStateFrom, req.hStateGoal, req.heightFrom,
                                        req.heightGoal, req.onlyDiff);
        if (!data.ok()) {
          // The decline's error ends in the fast track; the trace keeps it.
          contractLog(types::Address{}, util::strfmt::Sprintf("onReceiveReqContractLinkedState: declined: %v",
                                                              data.error().text()));
          return resp->SendResponse(data.error(), nullptr, nullptr, nullptr);
        }
        msgReplyContractLinkedState reply;
        reply.data = std::move(*data);
        return resp->SendResponse(Error{}, &reply, nullptr, nullptr);
      });
}

void Context::SyncContractStateData(std::function<void(bool)> done) {
  const RefTxInfo head = linkSource.head ? linkSource.head() : vmLedger->GetLatestExecutedTxLink();
  if (head.RefAddr == types::Address{}) return done(true);
  auto held = [this](const types::Address& a, const types::Digest& h) {
    return linkSource.hasState ? linkSource.hasState(a, h) : hasStateData(a, h);
  };
  const VmLedger::ContractStateSearch s = linkSource.search ? linkSource.search(head.RefAddr, head.RefIndex, held)
                                                            : vmLedger->SearchContractState(head.RefAddr, head.RefIndex, held);
  if (s.found) return done(true);
  if (!s.hash) return done(false);
  (void)requestContractStateSync(*s.hash, std::move(done));
}

Error Context::requestContractStateSync(const types::Digest& goal, std::function<void(bool)> done) {
  Error err = syncStateBlock ? syncStateBlock(goal, done) : SyncStateBlock(goal, done);
  if (err) {
    contractLog(types::Address{}, err.text());
    done(false);
  }
  return err;
}

void bindContractStateSync(Context& ct, VmEngineSyncContext& sc) {
  Context* c = &ct;
  sc.Steps().contractStates = [c](std::function<void(bool)> done) { c->SyncContractStateData(std::move(done)); };
  sc.Steps().cancelContractStates = [c] { c->CancelContractStateSync(); };
}

void Context::restoreExecutedTxList(const types::Address&, const std::vector<vmledger::VmTxPtr>& txs) {
  for (const vmledger::VmTxPtr& tx : txs) {
    if (!tx) continue;
    const types::VmTxState& core = tx->GetCore();
    executedTxList[core.RefLink] = core.RefTimeoutLimit;
  }
}

}  // namespace qc::vmengine::evmengine
