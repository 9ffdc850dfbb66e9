// The handlers of the messages between shards, set on the facade with the
// settings of the resolver's message table.
#include "ledger/recvinfo/recvinfo_proof.h"
#include "network/protocol/qrra.h"
#include "node/txprocess/resolver/conflictresolver_msgtable.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "types/core/switches.h"

namespace qc::node::txprocess::shardtx {

namespace {

// A converted Error counts as true only on failure, so each case of OnReceiveMessage can return at
// once and its handler never sees a message that did not read. A null message is caught here,
// before its Data is touched.
template <class M>
Error regDecode(const network::MessagePtr& m, M& out) {
  if (!m) return Error::Text("no message");
  types::BytesReader r(m->Data.View());
  return out.Unmarshal(r);
}

// A query must read as Q, an answer as A; nothing else passes.
template <class Q, class A>
bool regPrecheckQA(const network::Message& m, int offset) {
  const types::ByteView data = network::protocol::precheckData(m, offset);
  types::BytesReader r(data);
  if (m.GetProtocol() == network::PROTOCOL_QUERY) {
    Q q;
    // Unmarshal reports failure as a true Error, so the negation makes a successful read the
    // passing result.
    return !q.Unmarshal(r);
  }
  if (m.GetProtocol() == network::PROTOCOL_ANSWER) {
    A a;
    return !a.Unmarshal(r);
  }
  return false;
}

}  // namespace

// A query and its answer arrive under one message type, so one precheck has to accept both forms.
// The first template argument is the query and the second the answer; swapped, they would make the
// precheck read each as the other type.
bool PrecheckMsgReqShardTxProof(const network::Message& m, int offset, const network::PrecheckInfo&) {
  return regPrecheckQA<MsgRequestShardTxProof, MsgReplyShardTxProof>(m, offset);
}

bool PrecheckMsgVerifyShardTx(const network::Message& m, int offset, const network::PrecheckInfo&) {
  return regPrecheckQA<MsgRequestVerifyShardTx, MsgReplyVerifyShardTx>(m, offset);
}

// The answer is a MsgRecvInfoProof, the same type that the notice
// MSG_NOTIFY_RECV_INFO_WITH_PROOF_TO_SHARD is decoded into above its handler, so a change to its
// written form affects both paths.
bool PrecheckMsgReqContractRecvInfoProof(const network::Message& m, int offset, const network::PrecheckInfo&) {
  return regPrecheckQA<MsgRequestContractRecvInfoProof, ledger::recvinfo::MsgRecvInfoProof>(m, offset);
}

// Dispatches on the id that RegisterHandlers bound into the callback, not on one read from the
// message. Apart from the first case, each decodes into a local and passes it to the matching
// Handle method. The labels must stay in step with the first group in RegisterHandlers: an id
// added there alone would be received and then dropped by the default branch without an error.
Error InterShardTx::OnReceiveMessage(network::MsgType id, const network::MessagePtr& m) {
  switch (id) {
    case MSG_NOTIFY_TX_TO_SHARD:
      // Passed on undecoded: neither regDecode nor its null check is applied on this path.
      return OnReceiveNotifyTxToShard(m);
    case MSG_NOTIFY_TX_TIMEOUT_TO_SHARD: {
      MsgNotifyTxTimeoutToShard msg;
      if (Error err = regDecode(m, msg)) return err;
      return HandleNotifyTxTimeoutToShard(msg);
    }
    // Both ids carry the same message type, so the id alone tells a conflict from its resolution.
    // It becomes the resolve flag, true only for MSG_NOTIFY_RESOLVE_CONFLICT_TO_SHARD.
    case MSG_NOTIFY_CONFLICT_TO_SHARD:
    case MSG_NOTIFY_RESOLVE_CONFLICT_TO_SHARD: {
      MsgNotifyConflictToShard msg;
      if (Error err = regDecode(m, msg)) return err;
      return HandleNotifyConflictToShard(msg, id == MSG_NOTIFY_RESOLVE_CONFLICT_TO_SHARD);
    }
    case MSG_NOTIFY_LEAD_TX_PROOF: {
      MsgNotifyLeadTxProof msg;
      if (Error err = regDecode(m, msg)) return err;
      return HandleNotifyLeadTxProof(msg);
    }
    case MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD: {
      MsgNotifyTxWithProofToShard msg;
      if (Error err = regDecode(m, msg)) return err;
      return HandleNotifyTxWithProofToShard(msg, m);
    }
    case MSG_NOTIFY_TX_CONFIRMED: {
      MsgNotifyTxConfirmed msg;
      if (Error err = regDecode(m, msg)) return err;
      return HandleNotifyTxConfirmed(msg);
    }
    case MSG_NOTIFY_RECV_INFO_WITH_PROOF_TO_SHARD: {
      ledger::recvinfo::MsgRecvInfoProof msg;
      if (Error err = regDecode(m, msg)) return err;
      return HandleNotifyRecvInfoWithProofToShard(msg);
    }
    case MSG_NOTIFY_TX_CANCELED_TO_SHARD: {
      MsgNotifyTxCanceledToShard msg;
      if (Error err = regDecode(m, msg)) return err;
      return HandleNotifyTxCanceledToShard(msg);
    }
    case MSG_PROPAGATE_SHARD_TX_PROOF: {
      MsgPropagateShardTxProof msg;
      if (Error err = regDecode(m, msg)) return err;
      return HandlePropagateShardTxProof(msg);
    }
    case MSG_NOTIFY_VTX_TO_RECEIVER_SHARD: {
      MsgNotifyVtxToReceiverShard msg;
      if (Error err = regDecode(m, msg)) return err;
      return HandleNotifyVtxToReceiverShard(msg, m);
    }
    default:
      return {};
  }
}

// Makes one pass over the resolver's message table and lets the id pick the kind of handler, while
// the row supplies its settings. The callbacks capture the bare this pointer, so the object must
// outlive any call the facade can still make to them.
void InterShardTx::RegisterHandlers() {
  network::NetFacade* f = facade();
  // Without a facade nothing is registered, and the caller is not told.
  if (!f) return;
  for (const resolver::TxMsgRow& row : resolver::TxMsgTable()) {
    // A copy, so that the callback can capture the id by value and not depend on the table row.
    const network::MsgType id = row.Id;
    switch (id) {
      case MSG_NOTIFY_TX_TO_SHARD:
      case MSG_NOTIFY_TX_TIMEOUT_TO_SHARD:
      case MSG_NOTIFY_CONFLICT_TO_SHARD:
      case MSG_NOTIFY_RESOLVE_CONFLICT_TO_SHARD:
      case MSG_NOTIFY_LEAD_TX_PROOF:
      case MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD:
      case MSG_NOTIFY_TX_CONFIRMED:
      case MSG_NOTIFY_RECV_INFO_WITH_PROOF_TO_SHARD:
      case MSG_NOTIFY_TX_CANCELED_TO_SHARD:
      case MSG_PROPAGATE_SHARD_TX_PROOF:
      case MSG_NOTIFY_VTX_TO_RECEIVER_SHARD:
        // A row marked MassBroadcastBySwitch takes the switch in place of its own MassBroadcast
        // value. The choice is made here, at registration, and not per message.
        f->SetMessageHandler(id, row.Suspendable, row.Flag,
                             row.MassBroadcastBySwitch ? types::TF_USE_LIMIT_MASS_BROADCAST : row.MassBroadcast,
                             [this, id](const network::MessagePtr& m) { return OnReceiveMessage(id, m); });
        break;
      case MSG_PROPOSE_TX_TO_COMMITTEE:
        f->SetMessageHandler(id, row.Suspendable, row.Flag,
                             row.MassBroadcastBySwitch ? types::TF_USE_LIMIT_MASS_BROADCAST : row.MassBroadcast,
                             [this](const network::MessagePtr& m) { return OnReceiveCommitteeProposeTx(m); });
        break;
      case MSG_PROPOSE_CONTRACT_TXLIST:
        // This handler also needs the sending peer and the arrival time, hence the peer variant,
        // which is given no mass broadcast setting.
        f->SetPeerMessageHandler(id, row.Suspendable, row.Flag,
                                 [this](const network::PeerRef& peer, const network::MessagePtr& m,
                                        types::NetworkTime arrival) {
                                   return OnReceiveProposeContractTxList(peer, m, arrival);
                                 });
        break;
      case MSG_REQUEST_SHARD_TX_PROOF:
        f->SetQueryHandler(id, row.ExpiryNs, row.Suspendable, row.Flag, nullptr, PrecheckMsgReqShardTxProof,
                           [this](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView p) {
                             return OnReceiveRequestShardTxProof(key, peer, p);
                           });
        break;
      case MSG_REQUEST_VERIFY_SHARD_TX:
        // The argument lists differ: the precheck is the fifth argument of SetSurveyHandler but
        // the sixth of SetQueryHandler, after a null slot.
        f->SetSurveyHandler(id, row.ExpiryNs, row.Suspendable, row.Flag, PrecheckMsgVerifyShardTx,
                            [this](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView p) {
                              return OnReceiveRequestVerifyShardTx(key, peer, p);
                            });
        break;
      case MSG_REQUEST_CONTRACT_RECV_INFO_PROOF:
        f->SetQueryHandler(id, row.ExpiryNs, row.Suspendable, row.Flag, nullptr, PrecheckMsgReqContractRecvInfoProof,
                           [this](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView p) {
                             return OnReceiveRequestContractRecvInfoProof(key, peer, p);
                           });
        break;
      case MSG_REQUEST_LEAD_VTX:
        f->SetQueryHandler(id, row.ExpiryNs, row.Suspendable, row.Flag, nullptr, nullptr,
                           [this](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView p) {
                             return OnReceiveRequestLeadVtx(key, peer, p);
                           });
        break;
      default:
        // Rows of other messages are passed over. A new message between shards therefore needs
        // both a table row and a case here, or it stays without a handler from this class.
        break;
    }
  }
}

}  // namespace qc::node::txprocess::shardtx
