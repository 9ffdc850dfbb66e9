// VM results to the shards of their receivers, contract receive-info proofs,
// and the lead VM result that an activation references.
#include "ledger/vmpreview/contract_preview.h"
#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "node/txprocess/shardtx/recvproofledger.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::txprocess::shardtx {

using types::Address;
using types::ShardNum;
using types::TxPtr;

namespace {

// Moves VM results and receive proofs between shards, with the ledger's receive list as the common
// store. NotifyVtxToReceiverShard sends a result out, and HandleNotifyVtxToReceiverShard files it
// as a lead once the contract's home shard has the needed round state.
// RequestContractRecvInfoProof builds a proof locally or queries the contract's home shard, and
// both paths end in ProcessRecvInfoProof. RequestLeadVtx asks the local shard for a missing lead
// result, which FileLeadVtxAnswer checks and files. Work that arrives ahead of its round state is
// registered as a callback and resumed later.
std::string vtHex(types::ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Falls back to 1 when there is no world info or its count is zero, so the home shard calculation
// gets a count of at least one.
ShardNum vtShardCount(INode* node) {
  ledger::world::WorldInfo* wi = node->GetWorldInfo();
  return wi && wi->GetShardInfoCount() > 0 ? wi->GetShardInfoCount() : 1;
}

}  // namespace

// The contract is appended last even when the result has no receivers: two receivers give three
// addresses, none gives one.
std::vector<Address> VtxReceivers(const types::VmTxState& vtx, const Address& contract) {
  std::vector<Address> out = vtx.GetReceivers();
  out.push_back(contract);
  return out;
}

Error InterShardTx::NotifyVtxToReceiverShard(const types::VtxRec& rec, const Address& vmId, types::RoundNum confirmed,
                                             bool equalToPreview, const types::MerkleProof* previewProof,
                                             const Address& contract) {
  if (!rec.Vtx) return {};
  for (const Address& receiver : VtxReceivers(*rec.Vtx, contract)) {
    // Each receiver gets its own message, as Receiver differs. It is shared because both lookup
    // callbacks below need it after the loop has moved on.
    auto msg = std::make_shared<MsgNotifyVtxToReceiverShard>();
    msg->Receiver = receiver;
    msg->Contract = contract;
    msg->VmId = vmId;
    msg->Vtx = rec;
    msg->ConfirmedRound = confirmed;
    msg->EqualToPreview = equalToPreview;
    // The proof is copied because the pointer belongs to the caller, and the message may be sent
    // after this call returns.
    if (previewProof) msg->PreviewProof = std::make_shared<types::MerkleProof>(*previewProof);
    (void)node_->RequestAccountWorkingShard(
        receiver, node_->GetRound(), true,
        [this, msg](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
          // The shard the account currently works in is preferred; its home shard stands in when
          // the lookup yields none.
          const ShardNum dest = ws ? ws->Shard : ledger::world::CalculateHomeShard(msg->Receiver, vtShardCount(node_));
          PayloadOf<MsgNotifyVtxToReceiverShard> p(*msg);
          return BroadcastTo(dest, MSG_NOTIFY_VTX_TO_RECEIVER_SHARD, &p);
        },
        [this, msg](WaitEvent) {
          // This path has no lookup result at all, so the message goes straight to the home shard.
          PayloadOf<MsgNotifyVtxToReceiverShard> p(*msg);
          (void)BroadcastTo(ledger::world::CalculateHomeShard(msg->Receiver, vtShardCount(node_)),
                            MSG_NOTIFY_VTX_TO_RECEIVER_SHARD, &p);
        });
  }
  return {};
}

Error InterShardTx::HandleNotifyVtxToReceiverShard(const MsgNotifyVtxToReceiverShard& msg,
                                                   const network::MessagePtr& raw) {
  if (!msg.Vtx.Vtx) return {};
  auto l = ledger();
  if (!l) return {};
  const ShardNum count = vtShardCount(node_);
  // A receiver is accepted if the ledger holds it at the current round or if this is its home
  // shard. The second case lets in a receiver that has no account here yet.
  if (!l->HasAccountAtRound(msg.Receiver, node_->GetRound()) &&
      ledger::world::CalculateHomeShard(msg.Receiver, count) != node_->GetLocalShard())
    return util::cerrors::New(util::cerrors::E_AddrNotExist);
  network::NetFacade* f = facade();
  (void)ExecuteCallbackWhenAccountIsOutgoing(msg.Receiver, node_->GetRound(), [f, raw](ShardNum s) {
    // The original message is passed on unchanged to the shard the account is leaving for, and
    // local handling still continues.
    if (f && raw) (void)f->BroadcastToShard(s, raw);
  });
  // The home shard is that of the contract, not of the receiver, because the preview hash checked
  // below is taken from the contract shard's round state.
  const ShardNum home = ledger::world::CalculateHomeShard(msg.Contract, count);
  const types::RoundNum c = msg.ConfirmedRound;
  ledger::world::IShardRSView* v = view();
  std::shared_ptr<ledger::roundstate::RoundState> rs = v ? ledger::world::FindProofRoundState(*v, home, c) : nullptr;
  // Ledger, view and round state are fetched afresh inside, since the step may run long after this
  // call, from the round state callback. It holds its own copy of the message for the same reason.
  auto step = [this, msg, home, c]() {
    auto lg = ledger();
    if (!lg) return;
    ledger::world::IShardRSView* vv = view();
    std::shared_ptr<ledger::roundstate::RoundState> state =
        vv ? ledger::world::FindProofRoundState(*vv, home, c) : nullptr;
    // The round state must be the one that leads into the confirmed round: for c = 50, its
    // NextRound has to be 50.
    if (!state || state->Core.NextRound != c) return;
    // A result that claims to be the previewed one is filed only when its
    // preview proof holds under the round state: a forged copy that came
    // first would otherwise take the genuine result's place.
    bool previewHolds = false;
    if (msg.EqualToPreview) {
      previewHolds = msg.PreviewProof &&
                     ledger::VerifyVmPreviewProof(*msg.Vtx.Vtx, *msg.PreviewProof, state->Core.VmPreviewHash);
      if (!previewHolds) return;
    }
    auto [entry, ok] = lg->GetReceiveList().AddVtxLead(msg.Receiver, msg.Contract, *msg.Vtx.Vtx, msg.VmId, c);
    // Every receiver's result is filed above, but only an account this node holds goes on to
    // activation.
    if (!ok || !entry || !node_->IsHoldingAccount(msg.Receiver).first) return;
    // A result that makes no preview claim is filed without a proof check and stops here, so only
    // a proven preview result is activated. The activation reads the lead from the entry, not from
    // the message.
    if (!previewHolds || !entry->VtxiLead || !entry->VtxiLead->Vtx) return;
    (void)node_->ActivateVmeResultTx(msg.Receiver, msg.Contract, *entry->VtxiLead->Vtx, entry->VtxiLead->ConfirmedRound);
  };
  if (rs && rs->Core.NextRound == c) {
    step();
    return {};
  }
  // The id combines shard, round, receiver, contract and height, so results waiting on the same
  // round state for different receivers keep separate ids.
  node_->RegisterOnReceiveShardRSCallback(
      home, c,
      util::strfmt::Sprintf("onReceiveNotifyVtxToReceiverShard>shard:%d,round:%d,receiver:%s,contract:%s,height:%d",
                            home, c, vtHex(msg.Receiver), vtHex(msg.Contract), msg.Vtx.Vtx->Height),
      step);
  return {};
}

// There are three outcomes: an error, an entry with its proof, or an empty pair when there is no
// ledger or entry. Callers must test both halves before using them, since success alone does not
// promise a proof.
Result<std::pair<ledger::recvinfo::TxRecvInfoPtr, std::optional<ledger::recvinfo::RecvInfoProof>>> InterShardTx::GenerateRecvInfoProof(
    const Address& receiver, const types::RefTxInfo& ref) {
  auto l = ledger();
  if (!l) return std::pair<ledger::recvinfo::TxRecvInfoPtr, std::optional<ledger::recvinfo::RecvInfoProof>>{};
  ledger::recvinfo::TxRecvInfoPtr entry = l->GetReceiveList().GetRecvInfoFromRefLink(receiver, ref).first;
  if (!entry) return std::pair<ledger::recvinfo::TxRecvInfoPtr, std::optional<ledger::recvinfo::RecvInfoProof>>{};
  LedgerRecvProofView pl(*l);
  // The prover is given plain pointers to the ledger and to the view, so both locals must outlive
  // it.
  ledger::recvinfo::RecvInfoProver prover(l.get(), &pl, &l->GetReceiveList());
  auto [proof, err] = prover.GenerateRecvInfoProof(receiver, *entry);
  if (err) return err;
  return std::pair<ledger::recvinfo::TxRecvInfoPtr, std::optional<ledger::recvinfo::RecvInfoProof>>{entry, proof};
}

Error InterShardTx::RequestContractRecvInfoProof(const Address& contract, const types::RefTxInfo& ref,
                                                 types::RoundNum confirmed, FnProofHolds onReturn) {
  const std::string waitId = util::strfmt::Sprintf("RequestContractRecvInfoProof>receiver:%s,sender:%s,senderHeight:%d",
                                                   vtHex(contract), vtHex(ref.RefAddr), ref.RefIndex);
  ledger::world::WorldInfo* wi = node_->GetWorldInfo();
  if (!wi) return {};
  const types::RoundNum now = node_->GetRound();
  ShardNum n = wi->GetShardInfoCount();
  // Trailing shards whose base round has not yet passed are left out of the count. At round 100
  // with four shards, where shard 3 starts at 120, shard 2 at 100 and shard 1 at 40, n drops from
  // 4 to 2 and stops, because 40 is below 100.
  while (n > 1) {
    const ledger::world::ShardInfo* si = wi->GetShardInfo(n - 1);
    if (!si || si->GetBaseRound() < now) break;
    --n;
  }
  if (n < 1) n = 1;
  const ShardNum home = ledger::world::CalculateHomeShard(contract, n);
  ledger::world::IShardRSView* v = view();
  // Without a validated round after the confirmed one, the whole request is repeated when the home
  // shard's round state for confirmed + 1 arrives. For confirmed = 50 it waits for 51, and the
  // shard count is worked out again then.
  if (!v || v->GetNextValidatedRound(home, confirmed) == 0) {
    node_->RegisterOnReceiveShardRSCallback(home, confirmed + 1, waitId, [this, contract, ref, confirmed, onReturn]() {
      (void)RequestContractRecvInfoProof(contract, ref, confirmed, onReturn);
    });
    return {};
  }
  if (home != node_->GetLocalShard()) {
    MsgRequestContractRecvInfoProof req{contract, ref};
    PayloadOf<MsgRequestContractRecvInfoProof> p(req);
    return SendQueryToShard(
        home, MSG_REQUEST_CONTRACT_RECV_INFO_PROOF, &p,
        [this, ref, waitId, onReturn](const network::ReplyKey&, const network::PeerRef&,
                                                 types::ByteView payload, WaitEvent) -> Error {
          ledger::recvinfo::MsgRecvInfoProof ans;
          types::BytesReader r(payload);
          if (Error err = ans.Unmarshal(r)) return err;
          // The proof must be of the asked contract's entry for the asked caller.
          if (!ans.RecvInfo || ans.RecvInfo->Sender != ref.RefAddr) return Error::Text("VerifyRecvInfoProof failed");
          return ProcessRecvInfoProof(ans.Shard, ans.RecvInfo, ans.RecvInfoProof, waitId, onReturn);
        },
        [](int, int, WaitEvent) {});
  }
  // This shard is the contract's home, so the proof is made here. It still passes through the same
  // ProcessRecvInfoProof as a remote answer.
  auto made = GenerateRecvInfoProof(contract, ref);
  if (!made.ok()) return made.error();
  // With no entry or proof the request ends without an error, and onReturn is not called.
  if (!made->first || !made->second) return {};
  return ProcessRecvInfoProof(home, made->first, *made->second, waitId, onReturn);
}

Error InterShardTx::OnReceiveRequestContractRecvInfoProof(const network::ReplyKey& key, const network::PeerRef&,
                                                          types::ByteView payload) {
  network::NetFacade* f = facade();
  if (!f) return {};
  MsgRequestContractRecvInfoProof req;
  types::BytesReader r(payload);
  if (Error err = req.Unmarshal(r)) return f->SkipReply(key, err);
  // While account replies are blocked for syncing, the node declines without an error rather than
  // prove from its ledger.
  if (node_->IsBlockedSyncReply(network::protocol::SeAccounts)) return f->SkipReply(key, {});
  auto made = GenerateRecvInfoProof(req.Receiver, req.Ref);
  if (!made.ok()) return f->SkipReply(key, made.error());
  if (!made->first || !made->second) return f->SkipReply(key, {});
  ledger::recvinfo::MsgRecvInfoProof ans;
  // The asker hands this shard number to ProcessRecvInfoProof together with the proof.
  ans.Shard = node_->GetLocalShard();
  ans.RecvInfo = made->first;
  ans.RecvInfoProof = *made->second;
  PayloadOf<ledger::recvinfo::MsgRecvInfoProof> p(ans);
  return f->SendAnswer(key, &p);
}

Error InterShardTx::RequestLeadVtx(const Address& receiver, const types::RefTxInfo& ref) {
  MsgRequestLeadVtx req{receiver, ref};
  PayloadOf<MsgRequestLeadVtx> p(req);
  return SendQueryToShard(
      node_->GetLocalShard(), MSG_REQUEST_LEAD_VTX, &p,
      [this, receiver, ref](const network::ReplyKey&, const network::PeerRef&, types::ByteView payload,
                            WaitEvent) -> Error {
        MsgReplyLeadVtx ans;
        types::BytesReader r(payload);
        if (Error err = ans.Unmarshal(r)) return err;
        return FileLeadVtxAnswer(receiver, ref, ans);
      },
      [this](int answers, int, WaitEvent) {
        // Expiry is logged only if nobody answered; answers that did arrive were handled one by
        // one above.
        if (answers == 0) (void)node_->Print(util::clog::CL_ConflictResolver.value(), 6, "requestLeadVtx expired", {});
      });
}

Error InterShardTx::FileLeadVtxAnswer(const Address& receiver, const types::RefTxInfo& ref, const MsgReplyLeadVtx& ans) {
  if (!ans.Vtx) return {};
  // The answer is filed only when it is the result the activation names:
  // for the asked receiver, with the asked reference, and consistent with the
  // receiver's entry when there is one.
  if (ans.Receiver != receiver || ans.Vtx->RefLink.RefAddr != ref.RefAddr ||
      ans.Vtx->RefLink.RefIndex != ref.RefIndex || ans.Vtx->RefLink.RefLink != ref.RefLink)
    return Error::Text("invalid lead vtx answer");
  auto l = ledger();
  if (!l) return {};
  // Filing uses the same AddVtxLead as the notification path, so the receive list decides in one
  // place how a result joins an entry.
  auto [entry, ok] = l->GetReceiveList().AddVtxLead(receiver, ans.Contract, *ans.Vtx, ans.VmId, ans.ConfirmedRound);
  // A result the receive list turns down is only logged, so the asker's query sees no error for
  // it.
  if (!ok || !entry) (void)node_->Print(util::clog::CL_ConflictResolver.value(), 6, "requestLeadVtx failed", {});
  return {};
}

Error InterShardTx::OnReceiveRequestLeadVtx(const network::ReplyKey& key, const network::PeerRef&,
                                            types::ByteView payload) {
  network::NetFacade* f = facade();
  if (!f) return {};
  MsgRequestLeadVtx req;
  types::BytesReader r(payload);
  if (Error err = req.Unmarshal(r)) return f->SkipReply(key, err);
  auto l = ledger();
  if (!l) return f->SkipReply(key, {});
  ledger::recvinfo::TxRecvInfoPtr entry = l->GetReceiveList().GetRecvInfoFromRefLink(req.Receiver, req.Ref).first;
  // Both leads are needed: the VM lead supplies the result, and the transaction lead is where the
  // contract address is read from.
  if (!entry || !entry->VtxiLead || !entry->VtxiLead->Vtx || !entry->TxiLead || !entry->TxiLead->Tx)
    return f->SkipReply(key, {});
  const Address* contract = types::GetContractFromLeadTx(entry->TxiLead->Tx.get());
  if (!contract) return f->SkipReply(key, {});
  MsgReplyLeadVtx ans;
  ans.Receiver = req.Receiver;
  ans.Contract = *contract;
  ans.VmId = entry->VtxiLead->VmId;
  // The answer carries its own copy of the result, separate from the one in the receive list
  // entry.
  ans.Vtx = std::make_shared<types::VmTxState>(*entry->VtxiLead->Vtx);
  ans.ConfirmedRound = entry->VtxiLead->ConfirmedRound;
  PayloadOf<MsgReplyLeadVtx> p(ans);
  return f->SendAnswer(key, &p);
}

}  // namespace qc::node::txprocess::shardtx
