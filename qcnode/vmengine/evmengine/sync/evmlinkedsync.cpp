/*
 * Encodes and decodes the linked-state request, answers it from the states this engine holds, and
 * hooks the contract-state step into the sync context. An incoming query has to parse, name two
 * held marks and find a node present, in that order. Only then is the reply handed to the fast
 * track, whose callback reads the link data. Refusals before that point go through SkipReply with
 * the caller's reply key.
 */
#include "vmengine/evmengine/sync/evmlinkedsync.h"

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/sync/contractsync.h"
#include "vmengine/evmengine/sync/vmsynccontext.h"

namespace qc::vmengine::evmengine::sync {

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
  // Other flag bytes are refused, so a record that parses writes back to the same bytes. By now
  // the other fields of the record have been overwritten.
  if (flag > 1) return Error::Text("invalid onlyDiff flag");
  onlyDiff = flag == 1;
  return {};
}

Error ContractStateSync::ServeLinkedState(const network::ReplyKey& key, const network::PeerRef& peer, ByteView m) {
  engine::Context* ct = &ct_;
  msgRequestContractLinkedState req;
  types::BytesReader r(m);
  auto [reqData, rerr] = qc::network::protocol::UnmarshalWithReqData(r, req);
  if (rerr) return ct->Net().SkipReply(key, rerr);
  // Both marks must be states this engine holds.
  auto held = [ct](const types::Address& a, const types::Digest& h) {
    // A hasState hook in Links() replaces the engine's own lookup; hasStateData runs only when
    // none is set.
    return ct->Links().hasState ? ct->Links().hasState(a, h) : ct->hasStateData(a, h);
  };
  // An unheld mark is an ordinary outcome, so it is skipped with an empty Error, unlike a parse
  // failure.
  if (!held(req.addrGoal, req.hStateGoal) || !held(req.addrFrom, req.hStateFrom))
    return ct->Net().SkipReply(key, Error{});
  ct->contractLog(
      types::Address{},
      util::strfmt::Sprintf("onReceiveReqContractLinkedState: Addr[%.4X~%.4X] Height(%d~%d) State[%.4X~%.4X] "
                            "OnlyDiff(%t)",
                            ByteView(req.addrFrom), ByteView(req.addrGoal), req.heightFrom, req.heightGoal,
                            ByteView(req.hStateFrom), ByteView(req.hStateGoal), req.onlyDiff));
  if (!ct->Node()) return ct->Net().SkipReply(key, Error::Text("no node"));
  // The fast-track callback captures a raw engine pointer, so it locks this token before touching
  // ct; req is copied into it for the same reason.
  std::weak_ptr<int> w = ct->LifeToken();
  return ct->Net().ReplyFasttrack(
      peer, reqData, ct->Node()->GetHostValidatePublicKey(), req.senderVKey, key,
      [ct, w, req](ByteView, network::WaitEvent, const vmprotocol::ResponsePtr& resp) -> Error {
        if (!w.lock()) return Error::Text("engine gone");
        auto data = ct->readLinkedStateData(req.addrFrom, req.addrGoal, req.hStateFrom, req.hStateGoal, req.heightFrom,
                                            req.heightGoal, req.onlyDiff);
        if (!data.ok()) {
          // The decline's error ends in the fast track; the trace keeps it.
          ct->contractLog(types::Address{},
                          util::strfmt::Sprintf("onReceiveReqContractLinkedState: declined: %v", data.error().text()));
          return resp->SendResponse(data.error(), nullptr, nullptr, nullptr);
        }
        msgReplyContractLinkedState reply;
        reply.data = std::move(*data);
        return resp->SendResponse(Error{}, &reply, nullptr, nullptr);
      });
}

// The installed steps keep a raw pointer to ct, so the engine must outlive their use by sc.
void bindContractStateSync(engine::Context& ct, VmEngineSyncContext& sc) {
  engine::Context* c = &ct;
  sc.Steps().contractStates = [c](std::function<void(bool)> done) { c->SyncContractStateData(std::move(done)); };
  sc.Steps().cancelContractStates = [c] { c->CancelContractStateSync(); };
}

}  // namespace qc::vmengine::evmengine::sync
