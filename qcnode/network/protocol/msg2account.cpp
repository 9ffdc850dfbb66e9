/*
 * Finds the shard that works for an account and sends a notice or a query there. The three free
 * functions follow one path: they capture the message in written form, ask the node for the
 * working shard, and send from the callback, which may run before the call returns or much later.
 * The node is captured as a raw pointer, so it must outlive a lookup that is still open.
 * queryToAccount puts the same query path behind the ISendQRA interface.
 */
#include "network/protocol/msg2account.h"

#include <memory>

namespace qc::network::protocol {

namespace {

// Used for a null node as well as for a node without a facade.
Error m2aNoFacade() { return Error::Text("no network facade"); }

// A record captured for a lookup that may answer later: its written form.
std::shared_ptr<network::MarshalWrapper> m2aCapture(const IMarshal* msg) {
  if (!msg) return nullptr;
  types::Buffer b;
  if (msg->Marshal(b)) return nullptr;
  return std::make_shared<network::MarshalWrapper>(b.Take());
}

}  // namespace

Error ErrUnverifiedWorkingShard() {
  // A single static value, built on the first call and copied out, so that each refusal can be
  // recognised with Error::Same.
  static const Error e = Error::Text("working shard not verified");
  return e;
}

Error NotifyToAccount(INodeM2A* n, const Address& addr, MsgType id, const IMarshal* msg,
                      std::function<void(WaitEvent)> onExpire) {
  if (!n) return m2aNoFacade();
  auto rec = m2aCapture(msg);
  const RoundNum round = n->GetRound();
  // The lookup answers from the node's own data before it returns; what
  // arrives after that comes from other nodes.
  struct noticeState {
    // False while RequestAccountWorkingShard is still running, which marks an answer as the node's
    // own.
    bool remote = false;
    bool done = false;
  };
  auto state = std::make_shared<noticeState>();
  Error err = n->RequestAccountWorkingShard(
      addr, round, true,
      [n, id, rec, onExpire, state](const ShardRoundPair* ws, bool verified, WaitEvent wev) -> Error {
        if (state->done) return {};
        // A refusal leaves done unset, so a later verified answer can still send the notice. It
        // also covers an unverified "not found", which is then not reported as EQA_NoAccount.
        if (state->remote && !verified) return ErrUnverifiedWorkingShard();
        // Set before sending, so further answers and the expiry do nothing, even if the send
        // fails.
        state->done = true;
        if (!ws) {
          if (onExpire) onExpire(wev.Set(EQA_NoAccount));
          return {};
        }
        // Facade and local shard are read when the answer arrives, so a shard change during the
        // lookup is taken into account.
        NetFacade* net = n->GetNetFacade();
        if (!net) return m2aNoFacade();
        if (ws->Shard == n->GetLocalShard()) {
          // The broadcast in the local shard reaches this node's own
          // handler too.
          net->SetForceSelfCallForNextBQ();
          return net->BroadcastIM(id, rec.get());
        }
        return net->BroadcastToShardIM(ws->Shard, id, rec.get());
      },
      [onExpire, state](WaitEvent wev) {
        if (state->done) return;
        state->done = true;
        if (onExpire) onExpire(wev);
      });
  state->remote = true;
  return err;
}

Error SendQueryToAccount(INodeM2A* n, const Address& addr, MsgType id, const IMarshal* msg, FnOnReturn onReturn,
                         FnOnExpire onExpire) {
  if (!n) return m2aNoFacade();
  auto rec = m2aCapture(msg);
  const RoundNum round = n->GetRound();
  return n->RequestAccountWorkingShard(
      addr, round, true,
      [n, id, rec, onReturn, onExpire](const ShardRoundPair* ws, bool, WaitEvent wev) -> Error {
        // An unknown account is reported once: through onReturn with an empty key, peer and
        // payload, or through onExpire with zero counts if there is no onReturn.
        if (!ws) {
          if (onReturn) {
            (void)onReturn(ReplyKey{}, PeerRef{}, ByteView{}, wev.Set(EQA_NoAccount));
          } else if (onExpire) {
            onExpire(0, 0, wev.Set(EQA_NoAccount));
          }
          return {};
        }
        NetFacade* net = n->GetNetFacade();
        if (!net) return m2aNoFacade();
        if (ws->Shard == n->GetLocalShard()) {
          net->SetForceSelfCallForNextBQ();
          return net->SendQuery(id, rec.get(), onReturn, onExpire);
        }
        return net->SendQueryToShard(ws->Shard, id, rec.get(), onReturn, onExpire);
      },
      [onExpire](WaitEvent wev) {
        if (onExpire) onExpire(0, 0, wev);
      });
}

Error SendQueryToAccountOrWorld(INodeM2A* n, const Address* addr, MsgType id, const IMarshal* msg,
                                FnOnReturn onReturn, FnOnExpire onExpire) {
  if (!n) return m2aNoFacade();
  if (!addr) {
    NetFacade* net = n->GetNetFacade();
    if (!net) return m2aNoFacade();
    // No lookup is involved, so the caller's message is used directly without a capture.
    return net->SendQueryToWorld(id, msg, std::move(onReturn), std::move(onExpire));
  }
  auto rec = m2aCapture(msg);
  const RoundNum round = n->GetRound();
  return n->RequestAccountWorkingShard(
      *addr, round, true,
      [n, id, rec, onReturn, onExpire](const ShardRoundPair* ws, bool, WaitEvent) -> Error {
        NetFacade* net = n->GetNetFacade();
        if (!net) return m2aNoFacade();
        // Self-delivery is not requested here, even for the local shard, unlike in
        // SendQueryToAccount.
        if (ws) return net->SendQueryToShard(ws->Shard, id, rec.get(), onReturn, onExpire);
        return net->SendQueryToWorld(id, rec.get(), onReturn, onExpire);
      },
      [onExpire](WaitEvent wev) {
        if (onExpire) onExpire(0, 0, wev);
      });
}

// Answers, replies and skips follow the reply key back to the asker, so they need no shard lookup;
// only SendQuery uses addr.
Error queryToAccount::SendAnswer(const ReplyKey& key, const IMarshal* msg) {
  NetFacade* net = n ? n->GetNetFacade() : nullptr;
  if (!net) return m2aNoFacade();
  return net->SendAnswer(key, msg);
}
Error queryToAccount::SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) {
  return SendQueryToAccount(n, addr, id, msg, std::move(onReturn), std::move(onExpire));
}
Error queryToAccount::SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) {
  NetFacade* net = n ? n->GetNetFacade() : nullptr;
  if (!net) return m2aNoFacade();
  return net->SendReply(key, msg, std::move(onReturn), std::move(onExpire));
}
Error queryToAccount::SkipReply(const ReplyKey& key, Error err) {
  NetFacade* net = n ? n->GetNetFacade() : nullptr;
  if (!net) return m2aNoFacade();
  return net->SkipReply(key, std::move(err));
}

}  // namespace qc::network::protocol
