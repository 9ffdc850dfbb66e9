/*
 * Forwards each step of a query exchange to the facade in Net and hands out query ids. Every send
 * first checks Net and returns an error when it is null, so the callbacks passed in are then
 * dropped without running.
 */
#include "network/protocol/protocoldef/querydest.h"

namespace qc::network::protocol::protocoldef {

namespace {
Error qdNoFacade() { return Error::Text("no network facade"); }
}  // namespace

Error QueryDest::SendAnswer(const ReplyKey& key, const IMarshal* msg) {
  if (!Net) return qdNoFacade();
  return Net->SendAnswer(key, msg);
}

Error QueryDest::SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) {
  if (!Net) return qdNoFacade();
  // A non-empty ticket wins over a shard set; an empty one counts as unset.
  if (Ticket && !Ticket->IsEmpty()) return Net->SendQueryByTicket(*Ticket, id, msg, std::move(onReturn), std::move(onExpire));
  if (ShardSet) return Net->SendQueryToShardSet(&*ShardSet, id, msg, std::move(onReturn), std::move(onExpire));
  return Net->SendQueryToWorld(id, msg, std::move(onReturn), std::move(onExpire));
}

Error QueryDest::SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) {
  if (!Net) return qdNoFacade();
  return Net->SendReply(key, msg, std::move(onReturn), std::move(onExpire));
}

Error QueryDest::SkipReply(const ReplyKey& key, Error err) {
  if (!Net) return qdNoFacade();
  return Net->SkipReply(key, std::move(err));
}

int64_t NewQuerySessionId() {
  int64_t cur = g_qid.load(std::memory_order_relaxed);
  for (;;) {
    // Unsigned addition avoids signed overflow: past the maximum, ids continue from the minimum up
    // to -1, then 1. A failed exchange reloads cur, so next is recomputed.
    const int64_t next = cur == -1 ? 1 : static_cast<int64_t>(static_cast<uint64_t>(cur) + 1);
    if (g_qid.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace qc::network::protocol::protocoldef
