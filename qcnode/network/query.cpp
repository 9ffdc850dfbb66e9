// Query, reply and answer exchanges of the facade.
//
// Every node on the way keeps a query context per (message id, key) while an
// exchange lasts: the callers (peers that brought the query), over which
// answers and return queries go back, the peers it sent the query on to (only
// they may bring its answers back), and the callbacks of local askers.
//
// Locks: a handler's mtxContexts and a context's mtxCallers are taken one
// after the other, never nested, and never together with mtxPeers or
// mtxHistory. No lock is held while a handler or callback runs.
#include <algorithm>
#include <cstring>

#include "network/facadestate.h"
#include "network/netfacade.h"
#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "crypto/grand/grand.h"

namespace qc::network {

namespace clog = util::clog;

namespace {

// An answer starts with the 32-byte key of the query it answers, so its payload begins at byte 32.
// Queries that are not shared have the same layout.
constexpr size_t kAnswerOffset = 32;
// A return query carries its own key (32 bytes), the message id of the query it returns to (2) and
// that query's key (32): 32 + 2 + 32 = 66. The value must stay in step with what SendReturnQuery
// writes and readReturnQueryHeader reads.
constexpr size_t kReturnQueryOffset = 66;

// The result is a view into the message's own bytes, not a copy. A message that ends at or before
// off gives an empty view, so a short message from a peer cannot cause a read past its end.
ByteView qDataFrom(const Message& m, size_t off) {
  const ByteView d = m.Data.View();
  return off >= d.size() ? ByteView() : d.subspan(off);
}

// The range is checked first, so a negative shard or one beyond the set reads as not held.
bool qHoldsShard(const Bitset& b, ShardNum s) { return s >= 0 && s < b.Size() && b.IsSetAt(s); }

bool qHasNode(const std::vector<NodeID>& list, const NodeID& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Adds the peers to the list that qWasAsked consults when an answer or a return query comes in.
// Null entries are skipped and a node is listed once, however often the query goes to it.
void qNoteAsked(queryContext& ctx, const std::vector<PeerRef>& peers) {
  std::lock_guard g(ctx.mtxCallers);
  for (const PeerRef& p : peers) {
    if (!p) continue;
    const NodeID& id = GetNodeID(p);
    if (!qHasNode(ctx.askedPeers, id)) ctx.askedPeers.push_back(id);
  }
}

// A null peer counts as not asked. Peers are compared by node id, not by reference, so a node that
// comes back under a new PeerRef is still recognised.
bool qWasAsked(queryContext& ctx, const PeerRef& peer) {
  if (!peer) return false;
  std::lock_guard g(ctx.mtxCallers);
  return qHasNode(ctx.askedPeers, GetNodeID(peer));
}

// Returns its own reference taken under the lock, so the caller can go on using the message after
// another thread replaces or drops it.
MessagePtr qSharedAnswer(queryContext& ctx) {
  std::lock_guard g(ctx.mtxCallers);
  return ctx.sharedAnswer;
}

void qSetSharedAnswer(queryContext& ctx, const MessagePtr& m) {
  std::lock_guard g(ctx.mtxCallers);
  ctx.sharedAnswer = m;
}

// Forgets m as the shared answer (kept early by the receiving task).
void qDropSharedAnswer(queryContext& ctx, const MessagePtr& m) {
  // Compares pointers, so only this very message is dropped and an answer that another thread has
  // kept meanwhile stays.
  std::lock_guard g(ctx.mtxCallers);
  if (ctx.sharedAnswer == m) ctx.sharedAnswer.reset();
}

// A copy, so that sending to the callers needs no lock.
std::vector<PeerRef> qCallers(queryContext& ctx) {
  std::lock_guard g(ctx.mtxCallers);
  return ctx.callers;
}

// Keeps the history key of a relayed message so that expireQueryContext can unregister it. Without
// a key there is nothing to clean up later.
void qRegisterSentRAHash(queryContext& ctx, const std::optional<MsgKey>& k) {
  if (!k) return;
  std::lock_guard g(ctx.mtxCallers);
  if (std::find(ctx.sentRAHash.begin(), ctx.sentRAHash.end(), *k) == ctx.sentRAHash.end())
    ctx.sentRAHash.push_back(*k);
}

bool qIsHandlerCalled(queryContext& ctx) {
  std::lock_guard g(ctx.mtxCallers);
  return ctx.handlerCalled;
}

// Once set, repeated copies of the query that reach the resend check in
// updateQueryContextForTransfer no longer bring it to the handler.
void qSetHandlerCalled(queryContext& ctx) {
  std::lock_guard g(ctx.mtxCallers);
  ctx.handlerCalled = true;
}

// Turns the empty ticket into null, so that a plain null test tells a message that came by ticket
// from one that came from a peer directly.
std::shared_ptr<const TicketID> qTicketOrNone(const std::shared_ptr<const TicketID>& t) {
  if (!t || *t == EmptyTicketID) return nullptr;
  return t;
}

// Writes a digest key then the payload (when given) into one message.
Result<MessagePtr> qKeyedMessage(NetFacade& f, MsgType id, const Digest& key, const IMarshal* payload,
                                 uint32_t originId, const char* marshalLog) {
  // A failure here is logged and comes back as a null message inside a successful Result, so
  // callers have to test both ok() and the pointer.
  types::Buffer b;
  if (Error e = types::BinaryWrites(b, key)) {
    clog::Printf(clog::CL_Network, 5, false, "makeSurveyMessageIM BinaryWrites  error = %s [msgType:%d]\n", e, id);
    return MessagePtr();
  }
  if (payload) {
    if (Error e = payload->Marshal(b)) {
      clog::Printf(clog::CL_Network, 5, false, marshalLog, e, id);
      return MessagePtr();
    }
  }
  return f.MakeMessage(id, b.Take(), originId);
}

}  // namespace

// ---------------------------------------------------------------- making and sending queries

Result<std::shared_ptr<queryHandler>> NetFacade::getQueryHandler(MsgType id) {
  // Bits outside MSG_ID_MASK play no part in choosing the handler.
  auto h = findQueryHandler(id & MSG_ID_MASK);
  if (!h) {
    // A peer's query may name any id: one line at most every 10 s, the
    // others counted (the id, the peer's, is no part of the kind).
    static clog::CountedLines refused(clog::CL_Network, 5);
    if (refused.Note("getQueryHandler : error :no handler"))
      clog::Printf(clog::CL_Network, 5, false, "N[%.2x] : getQueryHandler : error :no handler for msgID(%x)\n", GetID(),
                   id);
    return util::cerrors::New(43);
  }
  return h;
}

uint32_t NetFacade::NewTraceTagForNextQuery() {
  uint32_t t = crypto::grand::Rand.Uint32();
  // Zero means no tag, because makeQueryMessage resets nextTraceTag to it. A random zero therefore
  // becomes 1.
  if (t == 0) t = 1;
  nextTraceTag = t;
  return t;
}

// A shared query is its payload alone, so equal questions give equal bytes and can meet in one
// context. Another query gets a key from NewDigestKey in front of its payload, by which its
// answers find their way back.
Result<MessagePtr> NetFacade::makeQueryMessage(const std::shared_ptr<queryHandler>& h, MsgType id,
                                               const IMarshal* payload) {
  Result<MessagePtr> r = MessagePtr();
  if (h->shareQA) {
    r = MakeMessageIM(id, payload, msgOriginID);
  } else {
    // Only the shared form may go without a payload; here a null one is refused before a key is
    // made.
    if (!payload) return util::cerrors::New(45);
    r = qKeyedMessage(*this, id, NewDigestKey(this), payload, msgOriginID,
                      "makeSurveyMessageIM Marshal error = %s [msgType:%d]\n");
  }
  // The tag is taken and cleared before the result is looked at, so a query that could not be made
  // does not leave its tag to the next one.
  const uint32_t tag = nextTraceTag;
  nextTraceTag = 0;
  if (!r.ok()) return r.error();
  // Catches the null message with which qKeyedMessage reports its failures.
  if (!*r) return util::cerrors::New(45);
  (*r)->traceTag = tag;
  return r;
}

// The returned reference keeps the context alive after the lock is released, even if the expiry
// removes it from the map in the meantime.
std::shared_ptr<queryContext> NetFacade::findQueryContext(const std::shared_ptr<queryHandler>& h, const Digest& key) {
  std::lock_guard g(h->mtxContexts);
  auto it = h->contexts.find(key);
  return it == h->contexts.end() ? nullptr : it->second;
}

// The callback holds the id and the key, not the context, and looks the context up again when it
// fires. If the context was removed earlier, as after a failed proof of work search, it finds
// nothing under the key and does nothing.
void NetFacade::scheduleQueryExpiry(const std::shared_ptr<queryHandler>& h, MsgType id, const Digest& key,
                                    uint32_t traceTag) {
  ReplyKey rk;
  rk.ID = id;
  rk.Key = std::make_shared<const Digest>(key);
  rk.traceTag = traceTag;
  AddSleepCallback("", h->expireDuration, std::any(rk), [this, id, key](const std::any&) -> Error {
    expireQueryContext(id, key);
    return {};
  });
}

// Registers a local asker under the key. A returned context means the caller must send the message
// now; null means that the question was answered on the spot, or that an earlier send still covers
// it and the asker just waits with the others.
std::shared_ptr<queryContext> NetFacade::updateQueryContextForSend(const std::shared_ptr<queryHandler>& h,
                                                                   MsgType id, const Digest& key,
                                                                   const MessagePtr& m, FnOnReturn onReturn,
                                                                   FnOnExpire onExpire) {
  const LocalTime now = GetLocalTime();
  LocalTime peerAdded;
  {
    std::lock_guard g(mtxPeers);
    peerAdded = peerAddedLocalTime;
  }
  std::shared_ptr<queryContext> ctx;
  bool created = false;
  {
    std::lock_guard g(h->mtxContexts);
    auto it = h->contexts.find(key);
    if (it == h->contexts.end()) {
      ctx = std::make_shared<queryContext>();
      // The first block is in place before the context enters the map, so code that finds the
      // context can rely on callbacks.front().
      ctx->callbacks.push_back(queryCallbackBlock{std::move(onReturn), std::move(onExpire)});
      ctx->sentLocalTime.store(now);
      h->contexts.emplace(key, ctx);
      created = true;
    } else {
      ctx = it->second;
    }
  }
  if (!created) {
    // The answer is already here, so the asker gets it at once, without the leading 32-byte key,
    // and is not added to the context. The ReplyKey passed has no Key.
    if (MessagePtr shared = qSharedAnswer(*ctx)) {
      if (onReturn) {
        ReplyKey rk;
        rk.ID = id;
        rk.traceTag = m->traceTag;
        (void)onReturn(rk, GetPID(), qDataFrom(*shared, kAnswerOffset), ctx->wev);
      }
      return nullptr;
    }
    // True when the only block is an empty one, as updateQueryContextForTransfer makes for a
    // peer's query. No local asker has waited on the context yet, so the query is sent however
    // recent it is. This must be read before the new block is added.
    const bool firstSend = ctx->callbacks.size() == 1 && !ctx->callbacks[0].onReturn && !ctx->callbacks[0].onExpire;
    ctx->callbacks.push_back(queryCallbackBlock{std::move(onReturn), std::move(onExpire)});
    const LocalTime sent = ctx->sentLocalTime.load();
    // No new send within half the expiry time, unless a peer was added since the last one. With an
    // expiry of 10 s and a send at 100 s, an asker at 104 s only joins (105 >= 104), but a peer
    // added at 102 s makes it send again, as does asking at 106 s.
    if (!firstSend && sent + h->expireDuration.ns / 2 >= now && sent >= peerAdded) return nullptr;
    ctx->sentLocalTime.store(now);
    // Pairs with the extra expiry scheduled below: each extension cancels out one firing, so the
    // context lives until the last scheduled one.
    ctx->extendCount.fetch_add(1);
  }
  scheduleQueryExpiry(h, id, key, m->traceTag);
  return ctx;
}

// Routes a query onward, notes the peers it went to as the ones that may answer, and returns the
// history keys of what was sent. A null message or one whose sum cannot be made yields an empty
// list.
std::vector<MsgKey> NetFacade::propagateQueryToPeers(const std::shared_ptr<queryHandler>& h, const Digest& key,
                                                     const MessagePtr& m, DataSlice data, const MsgKey* sum,
                                                     int limit, msgFwdStage stage, const PeerRef& exclude,
                                                     bool immSend) {
  std::vector<MsgKey> keys;
  MsgKey k{};
  if (!m || !generateMessageSumOnDemand(*m, data, k, sum)) return keys;
  std::vector<PeerRef> asked;
  routeMessageToward(false, m, limit, exclude, [&](const MessagePtr& part, const std::vector<PeerRef>& group) {
    for (const PeerRef& p : group)
      if (p != exclude) asked.push_back(p);
    // A message split per shard group is a copy with its own encoding.
    std::optional<MsgKey> sent = part == m ? propagateToPeerGroup(group, m, data, &k, stage, nullptr, immSend)
                                           : propagateToPeerGroup(group, part, DataSlice(), nullptr, stage, nullptr,
                                                                  immSend);
    if (sent) keys.push_back(*sent);
  });
  // The context is looked up again by its key, so if it is gone by now the peers are simply not
  // noted.
  if (auto ctx = findQueryContext(h, key)) qNoteAsked(*ctx, asked);
  return keys;
}

// Sends an answer or a return query back along the way the query came. For a return query askedCtx
// is its own context, since the callers may answer it in turn; for an answer it is null, because
// nothing comes back.
void NetFacade::relayToCallers(const std::shared_ptr<queryContext>& ctx, const MessagePtr& m, DataSlice data,
                               const MsgKey* sum, msgFwdStage stage, const PeerRef& exclude, bool immSend,
                               const std::shared_ptr<queryContext>& askedCtx) {
  std::vector<PeerRef> callers = qCallers(*ctx);
  if (callers.empty()) return;
  // The callers are noted before the message leaves, so that a quick answer already finds its
  // sender in the list.
  if (askedCtx) {
    std::vector<PeerRef> to;
    for (const PeerRef& p : callers)
      if (p != exclude) to.push_back(p);
    qNoteAsked(*askedCtx, to);
  }
  qRegisterSentRAHash(*ctx, propagateToPeerGroup(callers, m, std::move(data), sum, stage, exclude, immSend));
}

// The first member of the result tells the caller to stop: the handler failed, or a shared answer
// now exists, for instance because the handler called SendAnswer before returning. For a query
// that is not shared only a failure stops it, so it still goes on to other nodes.
std::pair<bool, Error> NetFacade::callQueryHandler(const Digest& key, const PeerRef& peer,
                                                   const std::shared_ptr<const TicketID>& ticket,
                                                   const std::shared_ptr<queryHandler>& h,
                                                   const std::shared_ptr<queryContext>& ctx, const Message& m) {
  if (!h->onQuery) return {false, {}};
  ReplyKey rk;
  rk.ID = m.GetID();
  rk.Key = std::make_shared<const Digest>(key);
  rk.Ticket = ticket;
  rk.traceTag = m.traceTag;
  // A shared query has no key in front, so the handler gets all of its data; otherwise the 32 key
  // bytes are left out.
  const ByteView data = h->shareQA ? m.Data.View() : qDataFrom(m, kAnswerOffset);
  // After a failure the handler does not count as called, so a later copy of the query may still
  // reach it.
  if (Error e = h->onQuery(rk, peer, data)) return {true, e};
  qSetHandlerCalled(*ctx);
  return {qSharedAnswer(*ctx) != nullptr, {}};
}

// The common path of the SendQuery family: derive the key, join or create the context, offer the
// query to the local handler, then send it, after a proof of work if the handler asks for one. A
// null destSet means the whole world.
Error NetFacade::sendQuery(const std::shared_ptr<queryHandler>& h, const Bitset* destSet,
                           const std::shared_ptr<const TicketID>& ticket, const MessagePtr& m, FnOnReturn onReturn,
                           FnOnExpire onExpire, bool immSend) {
  // The one-shot force flag belongs to this send even when it ends early.
  const bool forced = forceSelfCallQuery;
  forceSelfCallQuery = false;
  const MsgType id = m->GetID();
  // receiveQuery derives the key in the same way. The two must agree, or an asker and its peers
  // would file one query under different keys.
  auto keyR = h->getKey ? h->getKey(m->Data.View()) : GetWholeDataKey(m->Data.View());
  if (!keyR.ok()) {
    clog::Printf(clog::CL_Network, 5, false, "N[%.2x] : sendQuery ticket:%v : getKey error : %v\n", GetID(),
                 ticket ? netsub::nodeid::TicketToHex(ticket.get()) : std::string("nil"), keyR.error());
    return keyR.error();
  }
  const Digest key = *keyR;
  // Copied before onExpire is moved into the context, because generateMpow needs it to report a
  // failed search.
  FnOnExpire expireCopy = onExpire;
  auto ctx = updateQueryContextForSend(h, id, key, m, std::move(onReturn), std::move(onExpire));
  // Nothing to send, and that is success: the asker has its answer or waits on the earlier send.
  if (!ctx) return {};
  bool addressed;
  if (destSet) {
    if (Error e = m->SetProtocolTo(PROTOCOL_QUERY, *destSet)) return e;
      // A handler with callSelf is asked here only if the destination includes the local shard. A
      // query to the world includes it by definition.
      addressed = h->callSelf && qHoldsShard(*destSet, GetLocalShard());
  } else {
    if (Error e = m->SetProtocolToWorld(PROTOCOL_QUERY, GetLocalShard())) return e;
    addressed = h->callSelf;
  }
  if (forced || addressed) {
    auto [answered, err] = callQueryHandler(key, GetPID(), nullptr, h, ctx, *m);
    // Either the handler's error is returned, or the query was answered locally and needs no
    // network.
    if (answered) return err;
  }
  // The step may run after sendQuery has returned, once a proof of work is found, so it captures
  // by value. The destination set is copied because the caller's pointer may no longer be valid by
  // then.
  auto sendStep = [this, h, key, m, ticket, destSet = destSet ? std::optional<Bitset>(*destSet) : std::nullopt,
                   immSend, ctx]() -> Error {
    if (ticket) {
      // By ticket, the destination set above is replaced: the given set if there is one, otherwise
      // local. No peers are noted as asked on this way, which is why answers that carry a ticket
      // skip that check.
      ctx->sentTicket = *ticket;
      if (destSet)
        (void)m->SetProtocolTo(PROTOCOL_QUERY, *destSet);
      else
        (void)m->SetProtocolToLocal(PROTOCOL_QUERY);
      Error e = sendBQRAMessageByTicket(*ticket, m);
      if (e)
        clog::Printf(clog::CL_Network, 5, false, "N[%.2x] : sendQuery ticket:%v : sendBQRAMessageByTicket error : %v\n",
                     GetID(), netsub::nodeid::TicketToHex(ticket.get()), e);
      return e;
    }
    // Kept so that the expiry can take these messages out of the propagation history.
    ctx->sentMsgHash =
        propagateQueryToPeers(h, key, m, DataSlice(), nullptr, 0, fullForwardStage, nullptr, immSend);
    return {};
  };
  return generateMpow(h, key, m, std::move(sendStep), std::move(expireCopy));
}

// Without a proof of work onProceed runs at once and its error is returned. With one, the outcome
// comes through the callbacks: success is returned here whatever the search brings, and an error
// of the later send is dropped.
Error NetFacade::generateMpow(const std::shared_ptr<queryHandler>& h, const Digest& key, const MessagePtr& m,
                              std::function<Error()> onProceed, FnOnExpire onExpire) {
  if (!types::TF_USE_MPOW_ON_SEND_QUERY || !h->getPowIdentifier) return onProceed();
  auto ident = h->getPowIdentifier(true, 0);
  if (!ident) return Error::Text("wrong pow data");
  // The work covers 32 bytes of the identifier's hash followed by the whole message data.
  // verifyQueryPow rebuilds the same input, so the two must change together.
  Bytes input(ident->Hash.begin(), ident->Hash.begin() + 32);
  const ByteView d = m->Data.View();
  input.insert(input.end(), d.begin(), d.end());
  // A search that fails or runs out of time sends nothing and ends the
  // context at once, so that its expiry is reported only this once.
  auto fail = [h, key, onExpire]() {
    // Holds the removed context past the lock, so that it and the callbacks in it are not
    // destroyed while mtxContexts is held.
    std::shared_ptr<queryContext> gone;
    {
      std::lock_guard g(h->mtxContexts);
      auto it = h->contexts.find(key);
      if (it != h->contexts.end()) {
        gone = it->second;
        h->contexts.erase(it);
      }
    }
    // Reported as an expiry with no answers and no return queries, since nothing was sent.
    if (onExpire) onExpire(0, 0, WaitEvent{});
  };
  FindMemProofOfWorkWithinTime(
      input, h->powThreshold, static_cast<int>(h->powAccessCount), h->powLimitTime,
      [m, ident, onProceed, fail](uint64_t nonce, Error err) {
        if (err) {
          fail();
          return;
        }
        auto pd = std::make_shared<PowData>();
        pd->nonce = nonce;
        // The receiver needs the round to look up the identifier that the work was made for.
        pd->round = ident->Round;
        m->pow = std::move(pd);
        (void)onProceed();
      },
      fail);
  return {};
}

// Asks the node's own shard only.
Error NetFacade::SendQuery(MsgType id, const IMarshal* payload, FnOnReturn onReturn, FnOnExpire onExpire) {
  auto h = getQueryHandler(id);
  if (!h.ok()) return h.error();
  auto m = makeQueryMessage(*h, id, payload);
  if (!m.ok()) {
    clog::Printf(clog::CL_Network, 5, false, "SendQuery makeQueryMessage [%.2x] error = %s\n", id, m.error());
    return m.error();
  }
  const Bitset dest = GetSingleRegion(GetLocalShard());
  return sendQuery(*h, &dest, nullptr, *m, std::move(onReturn), std::move(onExpire), false);
}

Error NetFacade::SendQueryToShard(ShardNum dest, MsgType id, const IMarshal* payload, FnOnReturn onReturn,
                                  FnOnExpire onExpire) {
  auto h = getQueryHandler(id);
  if (!h.ok()) return h.error();
  auto m = makeQueryMessage(*h, id, payload);
  if (!m.ok()) return m.error();
  const Bitset d = GetSingleRegion(dest);
  return sendQuery(*h, &d, nullptr, *m, std::move(onReturn), std::move(onExpire), false);
}

Error NetFacade::SendQueryToShardSet(const Bitset* destSet, MsgType id, const IMarshal* payload,
                                     FnOnReturn onReturn, FnOnExpire onExpire) {
  // A null or empty set means nobody to ask and ends in success. Without this check a null set
  // would reach sendQuery, where null stands for the whole world.
  bool any = false;
  if (destSet)
    for (int i = 0; i < destSet->Size() && !any; ++i) any = destSet->IsSetAt(i);
  if (!any) return {};
  auto h = getQueryHandler(id);
  if (!h.ok()) return h.error();
  auto m = makeQueryMessage(*h, id, payload);
  if (!m.ok()) return m.error();
  return sendQuery(*h, destSet, nullptr, *m, std::move(onReturn), std::move(onExpire), false);
}

Error NetFacade::SendQueryToWorld(MsgType id, const IMarshal* payload, FnOnReturn onReturn, FnOnExpire onExpire) {
  auto h = getQueryHandler(id);
  if (!h.ok()) return h.error();
  auto m = makeQueryMessage(*h, id, payload);
  if (!m.ok()) return m.error();
  // The null destination set selects the whole world.
  return sendQuery(*h, nullptr, nullptr, *m, std::move(onReturn), std::move(onExpire), false);
}

Error NetFacade::SendQueryByTicket(const TicketID& ticket, MsgType id, const IMarshal* payload, FnOnReturn onReturn,
                                   FnOnExpire onExpire) {
  auto h = getQueryHandler(id);
  if (!h.ok()) return h.error();
  auto m = makeQueryMessage(*h, id, payload);
  if (!m.ok()) {
    clog::Printf(clog::CL_Network, 5, false, "SendQueryByTicket makeQueryMessage [%.2x] error = %s\n", id,
                 m.error());
    return m.error();
  }
  // A copy of its own, because the send step may outlive the caller's reference.
  auto t = std::make_shared<const TicketID>(ticket);
  Error e = sendQuery(*h, nullptr, t, *m, std::move(onReturn), std::move(onExpire), true);
  if (e)
    clog::Printf(clog::CL_Network, 5, false, "SendQueryByTicket sendQuery [%.2x] error = %s\n", id, e);
  return e;
}

// ---------------------------------------------------------------- receiving queries

Error NetFacade::verifyQueryPow(const std::shared_ptr<queryHandler>& h, const Message& m) {
  // The same condition as in generateMpow: a message needs a proof exactly when the sender had to
  // make one.
  if (!types::TF_USE_MPOW_ON_SEND_QUERY || !h->getPowIdentifier) return {};
  if (!m.pow) return Error::Text("none pow data");
  // The sender asked for an identifier with true and took its round; here false and the round from
  // the message ask for the matching one. An unknown round refuses the query.
  auto ident = h->getPowIdentifier(false, m.pow->round);
  if (!ident) return Error::Text("can't find pow data");
  Bytes input(ident->Hash.begin(), ident->Hash.begin() + 32);
  const ByteView d = m.Data.View();
  input.insert(input.end(), d.begin(), d.end());
  if (!VerifyMemProofOfWork(input, m.pow->nonce, h->powThreshold, static_cast<int>(h->powAccessCount)))
    return Error::Text("wrong pow data");
  return {};
}

// Decides what to do with a query or return query from the network. The result is the context to
// work on (null if this copy needs no more work), whether to pass it on, and a shared answer to
// send back at once. The early relay calls with step 0 and the event handler with step 1, so that
// one message may pass through both.
std::tuple<std::shared_ptr<queryContext>, bool, MessagePtr> NetFacade::updateQueryContextForTransfer(
    const std::shared_ptr<queryHandler>& h, MsgType id, bool calledByTicket, const Digest& key, const PeerRef& peer,
    const Message& m, uint8_t step) {
  const LocalTime now = GetLocalTime();
  LocalTime peerAdded;
  {
    std::lock_guard g(mtxPeers);
    peerAdded = peerAddedLocalTime;
  }
  std::shared_ptr<queryContext> ctx;
  bool created = false;
  {
    std::lock_guard g(h->mtxContexts);
    auto it = h->contexts.find(key);
    if (it == h->contexts.end()) {
      ctx = std::make_shared<queryContext>();
      // An empty block stands in for the missing local asker and keeps callbacks.front() valid.
      ctx->callbacks.push_back(queryCallbackBlock{});
      ctx->sentLocalTime.store(now);
      // A query by ticket records no caller, since its answer goes back by the ticket.
      if (!calledByTicket && peer) {
        ctx->callers.push_back(peer);
        ctx->callerSteps.push_back(step);
        ctx->originIds.push_back(m.originId);
      }
      h->contexts.emplace(key, ctx);
      created = true;
    } else {
      ctx = it->second;
    }
  }
  if (created) {
    scheduleQueryExpiry(h, id, key, m.traceTag);
    return {ctx, !calledByTicket, nullptr};
  }
  MessagePtr shared;
  bool newOrigin = false;
  if (!calledByTicket) {
    std::lock_guard g(ctx->mtxCallers);
    shared = ctx->sharedAnswer;
    // The node's own query has come back to it, so it is neither handled nor relayed again.
    if (m.originId == msgOriginID) return {nullptr, false, shared};
    // The same key from another origin is a new asker, whose query is passed on even though the
    // question is known here.
    newOrigin = std::find(ctx->originIds.begin(), ctx->originIds.end(), m.originId) == ctx->originIds.end();
    if (newOrigin) ctx->originIds.push_back(m.originId);
    const NodeID& pid = GetNodeID(peer);
    for (size_t i = 0; i < ctx->callers.size(); ++i) {
      if (GetNodeID(ctx->callers[i]) != pid) continue;
      // Keeps the latest reference for a node that is already a caller, so answers go over its
      // current connection.
      ctx->callers[i] = peer;
      // Example: the early relay records the peer at step 0. When the event handler brings the
      // same message with step 1, 0 < 1 raises the step and returns the context without a second
      // relay. A further copy at step 1 finds 1 < 1 false and, with its origin known, gets a null
      // context.
      if (ctx->callerSteps[i] < step) {
        ctx->callerSteps[i] = step;
        return {ctx, newOrigin, shared};
      }
      return {newOrigin ? ctx : nullptr, newOrigin, shared};
    }
    // A known origin by way of yet another peer: 81 of the 100 values (0 to 80) drop the copy. The
    // rest add the peer as one more way back for the answer, which limits how many callers one
    // query collects.
    if (!newOrigin && crypto::grand::Rand.Intn(100) <= 80) return {nullptr, false, shared};
    if (peer) {
      ctx->callers.push_back(peer);
      ctx->callerSteps.push_back(step);
    }
  }
  // A query by ticket, or one whose origin is known, is taken up again only if the local handler
  // has not run and the last send is either older than half the expiry time or older than the
  // newest peer. A new origin skips this check.
  if (calledByTicket || !newOrigin) {
    const LocalTime sent = ctx->sentLocalTime.load();
    if (qIsHandlerCalled(*ctx)) return {nullptr, false, shared};
    if (sent + h->expireDuration.ns / 2 >= now && sent >= peerAdded) return {nullptr, false, shared};
  }
  ctx->sentLocalTime.store(now);
  // As in updateQueryContextForSend, the count balances the additional expiry scheduled next.
  ctx->extendCount.fetch_add(1);
  scheduleQueryExpiry(h, id, key, m.traceTag);
  return {ctx, !calledByTicket, calledByTicket ? nullptr : shared};
}

Error NetFacade::receiveQuery(const PeerRef& peer, const std::shared_ptr<const TicketID>& ticketIn,
                              const MessagePtr& m, LocalTime) {
  auto h = findQueryHandler(m->GetID());
  if (!h) return util::cerrors::New(43);
  // Checked before a context is created, so a query with a wrong proof leaves no state behind.
  if (Error e = verifyQueryPow(h, *m)) return e;
  // Set aside before the context is touched, so that the query does not look like a repeat when it
  // is taken up later.
  if (h->suspendable != 0 && IsSuspended(h->suspendable)) {
    st->suspendedEventQ.PushBack(suspendedEvent{event{EV_QUERY, peer, ticketIn, m, GetLocalTime(), {}}, h->suspendable});
    return {};
  }
  const auto ticket = qTicketOrNone(ticketIn);
  auto keyR = h->getKey ? h->getKey(m->Data.View()) : GetWholeDataKey(m->Data.View());
  if (!keyR.ok()) return keyR.error();
  const Digest key = *keyR;
  auto [ctx, propagate, shared] = updateQueryContextForTransfer(h, m->GetID(), ticket != nullptr, key, peer, *m, 1);
  // The question was answered before, so the peer gets the kept answer and neither the handler nor
  // other peers are asked.
  if (shared) return sendMsgToPeer(peer, shared, false);
  if (!ctx) return {};
  // A query for other shards is not offered to the local handler but may still be relayed below.
  if (!m->HasDest() || qHoldsShard(m->ref, GetLocalShard())) {
    auto [answered, err] = callQueryHandler(key, peer, ticket, h, ctx, *m);
    // An error or a ready answer ends the query here, so it is not passed on.
    if (answered) return err;
  }
  if (propagate && h->propagate)
    (void)propagateQueryToPeers(h, key, m, DataSlice(), nullptr, 0, fullForwardStage, peer, false);
  return {};
}

// ---------------------------------------------------------------- early relay on the receiving task

bool NetFacade::checkPropagateQRAStage(const MsgKey& sum, msgFwdStage stage) {
  // Having gone out at full forwarding counts as well as having gone out at the asked stage.
  return checkPropagateMsgHistory(sum, stage, false) || checkPropagateMsgHistory(sum, fullForwardStage, false);
}

// Relays a message before it waits its turn in the event queue, then queues it for the full
// handling. An early return leaves the message out of the queue too, so each of them drops it for
// good.
void NetFacade::propagateQRA(int64_t kind, const PeerRef& source, const MessagePtr& m, DataSlice data,
                             const MsgKey& sum, int limit, msgFwdStage stage, bool prechecked) {
  // Queries are exempt, since their repeats are sorted out by the context, where a second copy can
  // still add a caller or get the shared answer.
  if (kind != EV_QUERY && checkPropagateQRAStage(sum, stage)) return;
  auto h = findQueryHandler(m->GetID());
  // A query whose proof of work does not check out is neither kept nor
  // relayed.
  if (kind == EV_QUERY && h && verifyQueryPow(h, *m)) return;
  int64_t evKind = kind;
  // Without the precheck nothing is relayed or looked up here and the message only goes to the
  // queue.
  if (prechecked) {
    if (!h) return;
    if (h->propagate) {
      // A query's key is computed from its content, while return queries and answers carry theirs
      // at the front of the data.
      Result<Digest> keyR = kind == EV_QUERY ? (h->getKey ? h->getKey(m->Data.View()) : GetWholeDataKey(m->Data.View()))
                                             : GetDigestKey(m->Data.View());
      if (!keyR.ok()) return;
      const Digest key = *keyR;
      std::shared_ptr<queryContext> ctx;
      if (kind == EV_QUERY || kind == EV_RETURNQUERY) {
        // Step 0 leaves room for the same message to come through again with step 1 from
        // receiveQuery or receiveReturnQuery.
        auto [c, prop, shared] = updateQueryContextForTransfer(h, m->GetID(), false, key, source, *m, 0);
        (void)prop;
        if (kind == EV_QUERY && shared) {
          (void)sendMsgToPeer(source, shared, true);
          return;
        }
        // A repeated return query ends here and is not queued.
        if (!c && kind == EV_RETURNQUERY) return;
        ctx = c;
      }
      if (kind == EV_RETURNQUERY) {
        auto hdr = readReturnQueryHeader(*m);
        if (!hdr.ok()) return;
        // Only a peer that this node sent the query to may reply to it.
        if (!qWasAsked(*hdr->callerCtx, source)) return;
        // Passing ctx notes the callers as peers that may answer this return query.
        relayToCallers(hdr->callerCtx, m, data, &sum, stage, source, true, ctx);
      } else if (kind == EV_ANSWER) {
        auto c = findQueryContext(h, key);
        // An answer to an unknown query, or to one that already has its shared answer, is dropped
        // before it reaches the queue.
        if (!c || qSharedAnswer(*c)) return;
        // An answer is taken only from a peer that was asked: anyone else
        // knowing the key could plant it for every asker.
        if (!qWasAsked(*c, source)) return;
        relayToCallers(c, m, data, &sum, stage, source, true, nullptr);
        // Kept before delivery, so that further askers are served at once. receiveAnswer
        // recognises this message by its pointer and still delivers it to the local askers.
        if (h->shareQA) qSetSharedAnswer(*c, m);
        // Marks the answer as already relayed, so the later handling need not send it to the
        // callers again.
        evKind = EV_ANSWER_NP;
      } else if (!ctx || !qIsHandlerCalled(*ctx)) {
        (void)propagateQueryToPeers(h, key, m, data, &sum, limit, stage, source, true);
      }
    }
  }
  pushEvent(event{evKind, source, nullptr, m, 0, {}});
}

// ---------------------------------------------------------------- return queries

Result<NetFacade::rqHeader> NetFacade::readReturnQueryHeader(const Message& m) {
  // Reads the 66 leading bytes in the order SendReturnQuery writes them: own key, id of the
  // original query, key of the original query. It fails if that query has no context here, because
  // then there is no way back to its asker.
  types::BytesReader r(m.Data.View());
  rqHeader out;
  MsgType callerId = 0;
  Digest callerKey{};
  if (Error e = types::BinaryReads(r, out.key, callerId, callerKey)) return e;
  out.callerHandler = findQueryHandler(callerId & MSG_ID_MASK);
  if (!out.callerHandler) return Error::Text("no received handler");
  out.callerCtx = findQueryContext(out.callerHandler, callerKey);
  if (!out.callerCtx) return Error::Text("no received key");
  return out;
}

Error NetFacade::callReturnQueryHandler(const Digest& key, const PeerRef& peer,
                                        const std::shared_ptr<const TicketID>& ticket,
                                        const std::shared_ptr<queryHandler>& callerHandler,
                                        const std::shared_ptr<queryHandler>& h,
                                        const std::shared_ptr<queryContext>& callerCtx,
                                        const std::shared_ptr<queryContext>& ctx, const Message& m) {
  ReplyKey rk;
  rk.ID = m.GetID();
  rk.Key = std::make_shared<const Digest>(key);
  rk.Ticket = ticket;
  rk.traceTag = m.traceTag;
  Error e;
  // The same handler on both sides means a plain reply, which goes to the callback of the local
  // asker. A return query with another message id is a question of its own kind and goes to that
  // kind's onQuery.
  if (h == callerHandler) {
    const FnOnReturn& cb = callerCtx->callbacks.front().onReturn;
    if (cb) e = cb(rk, peer, qDataFrom(m, kReturnQueryOffset), callerCtx->wev);
  } else if (h->onQuery) {
    e = h->onQuery(rk, peer, qDataFrom(m, kReturnQueryOffset));
    // Marks the return query's own context, not that of the query it returns to.
    if (!e && ctx) qSetHandlerCalled(*ctx);
  }
  static clog::CountedLines refused(clog::CL_Network, 5);
  if (e && refused.Note("callReturnQueryHandler error = " + clog::ErrorKind(e.text())))
    clog::PrintfOutside(clog::CL_Network, 5, "callReturnQueryHandler error = %s\n", clog::OutsideText(e.text()));
  return e;
}

Error NetFacade::SendReply(const ReplyKey& callerKey, const IMarshal* payload, FnOnReturn onReturn,
                           FnOnExpire onExpire) {
  // Reusing the caller's message id makes both handlers the same at the asker, so
  // callReturnQueryHandler gives the reply to the asker's callback.
  return SendReturnQuery(callerKey, callerKey.ID, payload, std::move(onReturn), std::move(onExpire));
}

Error NetFacade::SendReturnQuery(const ReplyKey& callerKey, MsgType id, const IMarshal* payload, FnOnReturn onReturn,
                                 FnOnExpire onExpire) {
  if (!callerKey.Key) return util::cerrors::New(45);
  // The return query gets a key of its own, under which its answers are collected apart from those
  // to the original query.
  const Digest rkey = NewDigestKey(this);
  types::Buffer b;
  (void)types::BinaryWrites(b, rkey, static_cast<MsgType>(callerKey.ID & MSG_ID_MASK), *callerKey.Key);
  if (payload) {
    if (Error e = payload->Marshal(b)) {
      clog::Printf(clog::CL_Network, 5, false, "makeReturnQueryMessageIM Marshal error = %s [msgType:%d]\n", e, id);
      return util::cerrors::New(45);
    }
  }
  auto mr = MakeMessage(id, b.Take(), msgOriginID);
  if (!mr.ok() || !*mr) return util::cerrors::New(45);
  MessagePtr m = *mr;
  m->traceTag = callerKey.traceTag;
  auto callerHandler = findQueryHandler(callerKey.ID & MSG_ID_MASK);
  if (!callerHandler) return Error::Text("no received handler");
  // If the original query has expired here, the way back is gone and the return query fails.
  auto callerCtx = findQueryContext(callerHandler, *callerKey.Key);
  if (!callerCtx) return Error::Text("no received key");
  // Counted for the asker, whose onExpire is told how many return queries there were.
  callerCtx->rqCount.fetch_add(1);
  auto hr = getQueryHandler(id);
  if (!hr.ok()) return hr.error();
  auto h = *hr;
  auto ctx = updateQueryContextForSend(h, id & MSG_ID_MASK, rkey, m, std::move(onReturn), std::move(onExpire));
  if (!ctx) return {};
  (void)m->SetProtocolToLocal(PROTOCOL_RETURNQUERY);
  // The original query was asked on this node, so its callback is called directly and nothing goes
  // over the network.
  if (callerCtx->callbacks.front().onReturn)
    return callReturnQueryHandler(rkey, GetPID(), nullptr, callerHandler, h, callerCtx, ctx, *m);
  if (callerKey.Ticket) return sendBQRAMessageByTicket(*callerKey.Ticket, m);
  // Gives the callers the return query and, through ctx, notes them as allowed to answer it.
  relayToCallers(callerCtx, m, DataSlice(), nullptr, gossipStage, nullptr, false, ctx);
  return {};
}

Error NetFacade::receiveReturnQuery(const PeerRef& peer, const std::shared_ptr<const TicketID>& ticketIn,
                                    const MessagePtr& m) {
  const auto ticket = qTicketOrNone(ticketIn);
  auto h = findQueryHandler(m->GetID());
  if (!h) {
    clog::Printf(clog::CL_Network, 5, false, "N[%.2x] : receiveReturnQuery no handler : nid = %.2x, ticket = %.4x\n",
                 GetID(), GetNodeID(peer), ticket ? *ticket : EmptyTicketID);
    return util::cerrors::New(43);
  }
  auto hdr = readReturnQueryHeader(*m);
  if (!hdr.ok()) {
    clog::Printf(clog::CL_Network, 5, false,
                 "N[%.2x] : receiveReturnQuery readReturnQueryHeader error = %s : nid = %.2x, ticket = %.4x\n", GetID(),
                 hdr.error(), GetNodeID(peer), ticket ? *ticket : EmptyTicketID);
    return hdr.error();
  }
  // Only peers that were sent the query may return to it. A message by ticket is exempt because
  // that way notes no peers.
  if (!ticket && !qWasAsked(*hdr->callerCtx, peer)) return Error::Text("no received key");
  hdr->callerCtx->rqCount.fetch_add(1);
  auto [ctx, propagate, shared] =
      updateQueryContextForTransfer(h, m->GetID(), ticket != nullptr, hdr->key, peer, *m, 1);
  if (shared) return sendMsgToPeer(peer, shared, false);
  if (!ctx) return {};
  // The asker is here, so the return query has arrived and is not relayed further.
  if (hdr->callerCtx->callbacks.front().onReturn)
    return callReturnQueryHandler(hdr->key, peer, ticket, hdr->callerHandler, h, hdr->callerCtx, ctx, *m);
  if (propagate && h->propagate)
    relayToCallers(hdr->callerCtx, m, DataSlice(), nullptr, gossipStage, peer, false, ctx);
  return {};
}

// ---------------------------------------------------------------- answers

Error NetFacade::SendAnswer(const ReplyKey& key, const IMarshal* payload) {
  if (!key.Key || !payload) return util::cerrors::New(45);
  auto mr = qKeyedMessage(*this, key.ID & MSG_ID_MASK, *key.Key, payload, 0,
                          "makeAnswerMessageIM Marshal error = %s [msgType:%d]\n");
  if (!mr.ok() || !*mr) return util::cerrors::New(45);
  MessagePtr m = *mr;
  m->traceTag = key.traceTag;
  auto h = findQueryHandler(key.ID & MSG_ID_MASK);
  if (!h) return util::cerrors::New(43);
  auto ctx = findQueryContext(h, *key.Key);
  if (!ctx) return util::cerrors::New(39);
  // Only shared queries keep an answer, so this refuses a second one for them, while other queries
  // may be answered several times.
  if (qSharedAnswer(*ctx)) return Error::Text("already answered");
  (void)m->SetProtocolToLocal(PROTOCOL_ANSWER);
  // Set before the callbacks run, so that an equal query sent from within one is answered from
  // here.
  if (h->shareQA) qSetSharedAnswer(*ctx, m);
  // A local asker whose callback fails stops the delivery to the later local
  // askers, but the answer still counts and still goes back to the peers
  // that asked: it is kept as the shared answer and a second SendAnswer
  // would be refused.
  Error first;
  ReplyKey rk;
  rk.ID = key.ID & MSG_ID_MASK;
  rk.traceTag = key.traceTag;
  // A copy, because a callback may send an equal query and so add to ctx->callbacks, which would
  // invalidate a loop over the original.
  const std::vector<queryCallbackBlock> chain = ctx->callbacks;
  const PeerRef self = GetPID();
  for (const auto& b : chain) {
    if (!b.onReturn) continue;
    if (Error e = b.onReturn(rk, self, qDataFrom(*m, kAnswerOffset), ctx->wev)) {
      first = e;
      break;
    }
  }
  ctx->answerCount.fetch_add(1);
  if (key.Ticket) {
    Error e = sendBQRAMessageByTicket(*key.Ticket, m);
    // The callback's error takes precedence over an error of the send.
    return first ? first : e;
  }
  relayToCallers(ctx, m, DataSlice(), nullptr, gossipStage, nullptr, false, nullptr);
  return first;
}

Error NetFacade::receiveAnswer(const PeerRef& peer, const std::shared_ptr<const TicketID>& ticketIn,
                               const MessagePtr& m, bool propagated) {
  const auto ticket = qTicketOrNone(ticketIn);
  auto h = findQueryHandler(m->GetID());
  if (!h) {
    // The kind leaves out the message id the peer chose.
    static clog::CountedLines refused(clog::CL_Network, 5);
    if (refused.Note("receiveAnswer not found handler"))
      clog::Printf(clog::CL_Network, 5, false, "receiveAnswer not found handler %d error = %s\n", m->GetID(),
                   util::cerrors::New(43));
    return util::cerrors::New(43);
  }
  auto keyR = GetDigestKey(m->Data.View());
  if (!keyR.ok()) return keyR.error();
  auto ctx = findQueryContext(h, *keyR);
  if (!ctx) return util::cerrors::New(39);
  // Gives the same error as an unknown key, so the sender does not learn from it whether the query
  // exists here.
  if (!ticket && !qWasAsked(*ctx, peer)) return util::cerrors::New(39);
  MessagePtr shared = qSharedAnswer(*ctx);
  // The query has been answered and delivered, so a late answer is no error.
  if (shared && ctx->answerCount.load() > 0) return {};
  // An answer kept by the early relay is that very message; another one
  // that met a shared answer is not delivered.
  if (shared && shared != m) return {};
  ReplyKey rk;
  rk.ID = m->GetID();
  rk.Ticket = ticket;
  rk.traceTag = m->traceTag;
  const std::vector<queryCallbackBlock> chain = ctx->callbacks;
  // A shared query is answered once per asker; every other query (surveys
  // among them) hands each answer to every asker.
  const bool once = h->shareQA;
  // A shared query resumes at the first block not yet served. With three blocks of which the
  // second refuses an answer, answeredCallbacks stays at 1, so the next answer starts at index 1
  // and the first asker is not called twice.
  for (size_t i = once ? ctx->answeredCallbacks : 0; i < chain.size(); ++i) {
    const queryCallbackBlock& b = chain[i];
    if (b.onReturn) {
      if (Error e = b.onReturn(rk, peer, qDataFrom(*m, kAnswerOffset), ctx->wev)) {
        // An answer the asker refuses does not answer the query: it is not
        // kept for later askers, and a later answer is still taken (by the
        // blocks that have not taken one yet).
        qDropSharedAnswer(*ctx, m);
        return e;
      }
    }
    // Advanced only after the callback has accepted, and also for blocks without one, so a refusal
    // leaves its block waiting.
    if (once) ctx->answeredCallbacks = i + 1;
  }
  ctx->answerCount.fetch_add(1);
  if (h->shareQA) qSetSharedAnswer(*ctx, m);
  // Skipped when the early relay has already sent the answer on. The peer that brought it is left
  // out.
  if (h->propagate && !propagated) relayToCallers(ctx, m, DataSlice(), nullptr, gossipStage, peer, false, nullptr);
  return {};
}

// ---------------------------------------------------------------- expiry, declining, outside queries

void NetFacade::expireQueryContext(MsgType id, const Digest& key) {
  auto h = findQueryHandler(id & MSG_ID_MASK);
  if (!h) return;
  std::shared_ptr<queryContext> ctx;
  {
    std::lock_guard g(h->mtxContexts);
    auto it = h->contexts.find(key);
    if (it == h->contexts.end()) return;
    // Each extension scheduled one more expiry. A query sent and then extended twice has three
    // expiries and a count of 2: the first two firings only count down and the third removes the
    // context.
    if (it->second->extendCount.load() > 0) {
      it->second->extendCount.fetch_sub(1);
      return;
    }
    ctx = it->second;
    h->contexts.erase(it);
  }
  std::vector<MsgKey> keys;
  {
    std::lock_guard g(ctx->mtxCallers);
    // Copied so that mtxCallers is released before the callbacks run and before mtxHistory is
    // taken.
    keys = ctx->sentRAHash;
  }
  const int answers = ctx->answerCount.load();
  // Askers of a shared query that was answered are not told of the expiry. For other queries
  // onExpire also marks the end of the collection and reports how many answers came, even if there
  // were some.
  if (!h->shareQA || answers == 0) {
    const int rqs = ctx->rqCount.load();
    for (const auto& b : ctx->callbacks)
      if (b.onExpire) b.onExpire(answers, rqs, ctx->wev);
  }
  keys.insert(keys.end(), ctx->sentMsgHash.begin(), ctx->sentMsgHash.end());
  // Once their sums are out of the history, the same messages may be propagated again by a later
  // query.
  std::unique_lock g(mtxHistory);
  for (const MsgKey& k : keys) st->propagateMsgHistory.Unregister(k);
}

// Returns err unchanged, so a handler can decline and report its error in one statement. Only a
// query that came by a fasttrack ticket gets an explicit close; in the other cases the context
// simply runs out.
Error NetFacade::SkipReply(const ReplyKey& key, Error err) {
  if (key.Ticket && key.Key && key.Ticket->IsFasttrack())
    (void)sendExplicitCloseQueryByTicket(*key.Ticket, key.ID & MSG_ID_MASK, *key.Key);
  return err;
}

// Hands query data from outside the peer exchange straight to the handler. No context is created,
// no proof of work is checked and nothing is relayed; the handler sees a null peer and finds the
// caller's tag in OptTag.
Error NetFacade::DispatchReceivedQuery(MsgType id, ByteView data, std::any optionTag) {
  // A peer may send queries that are refused at will: a line of a kind (the
  // step, the message's name when the node knows it, the error's kind; never
  // the id the peer chose) at most every 10 s, the others counted.
  static clog::CountedLines refused(clog::CL_Network, 5);
  auto hr = getQueryHandler(id);
  if (!hr.ok()) {
    if (refused.Note("getQueryHandler error = " + clog::ErrorKind(hr.error().text())))
      clog::PrintfOutside(clog::CL_Network, 5, "DispatchReceivedQuery getQueryHandler [%.2x] error = %s\n", id,
                   clog::OutsideText(hr.error().text()));
    return hr.error();
  }
  auto h = *hr;
  auto keyR = h->getKey ? h->getKey(data) : GetWholeDataKey(data);
  if (!keyR.ok()) {
    if (refused.Note(util::strfmt::Sprintf("getKey %s error = %s", MsgTypeString(id & MSG_ID_MASK),
                                           clog::ErrorKind(keyR.error().text()))))
      clog::PrintfOutside(clog::CL_Network, 5, "DispatchReceivedQuery getKey [%.2x] error = %s\n", id,
                   clog::OutsideText(keyR.error().text()));
    return keyR.error();
  }
  ReplyKey rk;
  rk.ID = id & MSG_ID_MASK;
  rk.Key = std::make_shared<const Digest>(*keyR);
  rk.OptTag = std::move(optionTag);
  // A kind without an onQuery handler counts as success, although nobody has looked at the data.
  return h->onQuery ? h->onQuery(rk, nullptr, data) : Error();
}

}  // namespace qc::network

