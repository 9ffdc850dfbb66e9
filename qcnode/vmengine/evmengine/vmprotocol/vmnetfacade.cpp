/*
 * Carries broadcasts, queries, replies and answers among the nodes of a VM engine, over the node's
 * carrier, the joined channel or a fast-track ticket. A query or reply opens a context under its
 * key before it is sent; an arriving packet is routed by message id to a handler, and replies and
 * answers go on by key to the waiting context. Broadcasts and queries for a suspended handler wait
 * in a bounded queue until SuspendMessage lifts the flag, while replies and answers are not held.
 * Init clears the handlers, so it has to run before they are registered.
 */
#include "vmengine/evmengine/vmprotocol/vmnetfacade.h"

#include "types/core/digest.h"
#include "util/clog/clog.h"
#include "crypto/grand/grand.h"

namespace qc::vmengine::evmengine::vmprotocol {

namespace clog = util::clog;

namespace {

const TimeDuration vnfTicketWait(VmFasttrackWait);

// A null message gives an empty payload and leaves err untouched. After a failed Marshal the bytes
// may be partial, so callers test err before they use them.
Bytes vnfMarshal(const IMarshal* msg, Error& err) {
  types::Buffer b;
  if (msg) err = msg->Marshal(b);
  return b.Take();
}

}  // namespace

std::unique_ptr<VmNetFacade> VmNetFacade::MakeVmNetFacade(const Address* vmeId, network::NetFacade* net) {
  return std::make_unique<VmNetFacade>(vmeId, net);
}

// The engine id is kept as a pointer and must outlive the facade. netAdaptor and life_ hold this
// object's address, so the facade has to stay where it was built.
VmNetFacade::VmNetFacade(const Address* vmeId, network::NetFacade* net)
    : vmeId(vmeId), netFacade(net), netAdaptor(this), life_(std::make_shared<VmNetFacade*>(this)) {}

// Callbacks given to the node facade can outlive this object. They hold life_ weakly and also test
// the pointer inside, which covers one that still has life_ locked when it is reset.
VmNetFacade::~VmNetFacade() { *life_ = nullptr; }

void VmNetFacade::Init(INodeChannel* n, MsgType joinChannelMsg, const Address* id, const std::string& msgDesc) {
  node = n;
  // A null id keeps the one given to the constructor.
  if (id) vmeId = id;
  // The tables are emptied before the channel protocols are set up, so that a handler registered
  // during that step is kept.
  msgHandlers.clear();
  queryHandlers.clear();
  ftHandlers.clear();
  suspendedState = 0;
  ch.InitChannelProtocols(n, this, joinChannelMsg, vmeId, msgDesc, ticketReceiver());
  ch.Tag = Tag;
  if (netFacade) {
    std::weak_ptr<VmNetFacade*> w = life_;
    netFacade->AddTicketExpireHandler([w](const TicketID& t) {
      auto p = w.lock();
      if (p && *p) (*p)->expireHoldingTicket(t);
    });
  }
}

void VmNetFacade::expireHoldingTicket(const TicketID& ticket) { ticketHolder.ExpireTicket(ticket); }

// Builds a receiver that looks the facade up through life_ when it is called; once the facade is
// gone, the bytes are dropped.
FnOnReceiveByTicket VmNetFacade::ticketReceiver() {
  std::weak_ptr<VmNetFacade*> w = life_;
  return [w](const TicketID& t, ByteView b, WaitEvent wev) {
    auto p = w.lock();
    if (p && *p) (*p)->dispatchReceiveByTicket(t, b, wev);
  };
}

FnOnTicketExpireWev VmNetFacade::ticketExpirer() {
  std::weak_ptr<VmNetFacade*> w = life_;
  return [w](const TicketID& t, WaitEvent wev) {
    auto p = w.lock();
    if (p && *p) (*p)->dispatchTicketExpire(t, wev);
  };
}

// ---------------------------------------------------------------- registration

void VmNetFacade::SetMessageHandler(MsgType msgID, SuspendType suspendable, FnOnMessageData callback) {
  auto h = std::make_shared<msgHandler>();
  h->suspendable = suspendable;
  // The payload is a view that ends with its packet, so the wrapper copies it into a Message that
  // owns its data. An empty callback accepts the message and does nothing.
  h->onRecv = [cb = std::move(callback), msgID](ByteView payload) -> Error {
    if (!cb) return {};
    network::Message m;
    m.idrec = msgID;
    m.Data = network::Chunk(Bytes(payload.begin(), payload.end()));
    return cb(m);
  };
  msgHandlers[msgID] = std::move(h);
}

// Queries and surveys share one table and differ in shareQA. With it, equal payloads join one
// context and the first accepted answer settles it; without it, a query gets a fresh key and its
// answers are all delivered. Registering an id again replaces the record, and the open contexts of
// the old one can no longer be found.
void VmNetFacade::setQueryHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool shareQA,
                                  bool callSelf, FnOnQuery onQuery) {
  auto h = std::make_shared<queryHandler>();
  h->expireDuration = expireDuration;
  h->suspendable = suspendable;
  h->shareQA = shareQA;
  h->callSelf = callSelf;
  h->onQuery = std::move(onQuery);
  queryHandlers[msgID] = std::move(h);
}

void VmNetFacade::SetQueryHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool callSelf,
                                  FnOnQuery onQuery) {
  setQueryHandler(msgID, expireDuration, suspendable, true, callSelf, std::move(onQuery));
}

void VmNetFacade::SetSurveyHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool callSelf,
                                   FnOnQuery onSurvey) {
  setQueryHandler(msgID, expireDuration, suspendable, false, callSelf, std::move(onSurvey));
}

std::shared_ptr<VmNetFacade::queryHandler> VmNetFacade::findQueryHandler(MsgType id) const {
  auto it = queryHandlers.find(id);
  return it == queryHandlers.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- node facade

const NodeID& VmNetFacade::GetID() { return netFacade ? netFacade->GetID() : network::EmptyNodeID; }
// Without a node facade these getters give null or zero, so the layer can run alone.
PeerRef VmNetFacade::GetPID() { return netFacade ? netFacade->GetPID() : nullptr; }
LocalTime VmNetFacade::GetLocalTime() { return netFacade ? netFacade->GetLocalTime() : 0; }
types::NetworkTime VmNetFacade::GetNetworkTime() { return netFacade ? netFacade->GetNetworkTime() : 0; }

// Without a node facade the callback is dropped, so query contexts then have no timer.
void VmNetFacade::AddSleepCallback(const std::string& id, TimeDuration sleepTime, std::any arg, network::FnAlarm cb) {
  if (netFacade) netFacade->AddSleepCallback(id, sleepTime, std::move(arg), std::move(cb));
}

uint32_t VmNetFacade::NewTraceTagForNextQuery() { return netFacade ? netFacade->NewTraceTagForNextQuery() : 0; }
uint32_t VmNetFacade::GetTraceTagForNextQuery() { return netFacade ? netFacade->GetTraceTagForNextQuery() : 0; }

Digest VmNetFacade::newDigestKey() {
  if (netFacade) return network::NewDigestKey(netFacade);
  // Without a node facade (tests of the layer alone): the engine id and a
  // serial of this facade.
  types::Buffer b;
  if (vmeId) (void)b.Write(ByteView(*vmeId));
  // The serial makes two keys of the same engine differ, since the id alone would give the same
  // digest.
  ++keySerial;
  (void)types::BinaryWrites(b, keySerial);
  return types::GetDigest(b.View());
}

// ---------------------------------------------------------------- sending

Error VmNetFacade::send(vmNetProtocol pr, MsgType id, const Digest* ckey, const Digest* key, ByteView payload) {
  Bytes packet = makeMessage(pr, id, ckey, key, payload);
  const TicketID& t = *ch.GetChannelTicket();
  // Messages with the channel's own id go by the carrier even when a channel is up. The others
  // take the channel ticket while its state is connected and use the carrier otherwise.
  if (id != ch.msgId && !t.IsEmpty() && netFacade) {
    auto st = netFacade->GetChannelState(t);
    if (st && st->State == network::CHSTATE_CONNECTED) return netFacade->SendByTicket(t, packet);
  }
  if (!node) return Error::Text("no node");
  return node->CarryVmBroadcast(packet);
}

Error VmNetFacade::sendByTicket(const TicketID& ticket, vmNetProtocol pr, MsgType id, const Digest* ckey,
                                const Digest* key, ByteView payload) {
  if (!netFacade) return Error::Text("no network facade");
  Bytes packet = makeMessage(pr, id, ckey, key, payload);
  // The facade's own receiver and expirer go along with the packet, so what comes back on this
  // ticket reaches dispatchReceiveByTicket.
  return netFacade->FtSendByTicket(ticket, packet, vnfTicketWait, network::protocol::getFasttrackExtendTime(id),
                                   ticketReceiver(), ticketExpirer());
}

Error VmNetFacade::BroadcastToContractRunners(MsgType id, const IMarshal* msg) {
  Error err;
  Bytes payload = vnfMarshal(msg, err);
  if (err) return err;
  return broadcast(id, payload);
}

// The node's own handler gets the message before the others do. Its error is dropped, so a local
// refusal does not stop the send.
Error VmNetFacade::broadcast(MsgType id, ByteView payload) {
  (void)receiveBroadcast(id, payload);
  return send(vmpBroadcast, id, nullptr, nullptr, payload);
}

Error VmNetFacade::receiveBroadcast(MsgType id, ByteView payload) {
  auto it = msgHandlers.find(id);
  if (it == msgHandlers.end()) return {};
  // This reference keeps the handler alive if its callback registers a new one for the same id.
  std::shared_ptr<msgHandler> h = it->second;
  // One common bit is enough to hold the message: flags 2 against state 3 give 2, so it waits. A
  // handler with flags 0 is not held.
  if (h->suspendable & suspendedState) {
    holdEvent(event{evBroadcast, id, nullptr, Digest{}, Bytes(payload.begin(), payload.end()), h->suspendable});
    return {};
  }
  return h->onRecv ? h->onRecv(payload) : Error{};
}

Error VmNetFacade::SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) {
  Error err;
  Bytes payload = vnfMarshal(msg, err);
  if (err) return err;
  return sendQuery(id, payload, std::move(onReturn), std::move(onExpire));
}

Error VmNetFacade::SendQueryByTicket(const TicketID& ticket, MsgType id, const IMarshal* msg, FnOnReturn onReturn,
                                     FnOnExpire onExpire) {
  Error err;
  Bytes payload = vnfMarshal(msg, err);
  if (err) return err;
  // The channel ticket takes the common path, which can fall back to the carrier; any other ticket
  // has no such fallback.
  if (ticket == *ch.GetChannelTicket()) return sendQuery(id, payload, std::move(onReturn), std::move(onExpire));
  return sendQueryByTicket(ticket, id, payload, std::move(onReturn), std::move(onExpire));
}

Error VmNetFacade::sendQuery(MsgType id, ByteView payload, FnOnReturn onReturn, FnOnExpire onExpire) {
  // The context exists before the packet leaves, so a quick answer finds it. No key means a
  // failure or, when the error is empty, that a shared answer is already there and nothing needs
  // sending.
  auto [key, err] = subSendQuery(id, payload, std::move(onReturn), std::move(onExpire));
  if (!key) return err;
  return send(vmpQuery, id, nullptr, &*key, payload);
}

Error VmNetFacade::sendQueryByTicket(const TicketID& ticket, MsgType id, ByteView payload, FnOnReturn onReturn,
                                     FnOnExpire onExpire) {
  auto [key, err] = subSendQuery(id, payload, std::move(onReturn), std::move(onExpire));
  if (!key) return err;
  return sendByTicket(ticket, vmpQuery, id, nullptr, &*key, payload);
}

std::pair<std::optional<Digest>, Error> VmNetFacade::subSendQuery(MsgType id, ByteView payload, FnOnReturn onReturn,
                                                                  FnOnExpire onExpire) {
  auto h = findQueryHandler(id);
  if (!h) return {std::nullopt, Error::Text("no handler")};
  // Two shared queries with the same payload get the same digest and so one context; the same
  // survey sent twice gets two. Contexts belong to a handler, so equal payloads under different
  // ids stay apart.
  const Digest key = h->shareQA ? types::GetDigest(payload) : newDigestKey();
  updateQueryContext(h, key, id, std::move(onReturn), std::move(onExpire));
  // The local handler runs after the context is opened because its answer comes back through
  // SendAnswer into that context.
  if (h->callSelf) {
    (void)receiveQuery(nullptr, id, key, payload, true);
    // The context is looked up again, since the handler may have changed the map. A shared answer
    // found here makes the network query needless.
    auto it = h->contexts.find(key);
    if (it != h->contexts.end() && it->second->hasSharedAnswer) return {std::nullopt, Error{}};
  }
  return {key, Error{}};
}

// Opens a context or joins the one under the same key, and starts a timer either way. With a wait
// of 10 s, equal queries at 0 s and 3 s leave extendCount at 1; the timer at 10 s lowers it to 0
// and the one at 13 s removes the context. The last caller thus gets its full wait.
void VmNetFacade::updateQueryContext(const std::shared_ptr<queryHandler>& h, const Digest& key, MsgType id,
                                     FnOnReturn onReturn, FnOnExpire onExpire) {
  auto it = h->contexts.find(key);
  if (it != h->contexts.end()) {
    it->second->callbacks.push_back({std::move(onReturn), std::move(onExpire)});
    ++it->second->extendCount;
  } else {
    auto ctx = std::make_shared<queryContext>();
    ctx->callbacks.push_back({std::move(onReturn), std::move(onExpire)});
    h->contexts[key] = std::move(ctx);
  }
  ReplyKey arg;
  arg.ID = id;
  arg.Key = std::make_shared<const Digest>(key);
  // The timer can fire after the facade is gone, so it holds life_ weakly and finds the context
  // again by id and key.
  std::weak_ptr<VmNetFacade*> w = life_;
  AddSleepCallback({}, h->expireDuration, std::any(arg), [w, id, key](const std::any&) -> Error {
    auto p = w.lock();
    if (p && *p) (*p)->expireQueryContext(id, key);
    return {};
  });
}

void VmNetFacade::expireQueryContext(MsgType id, const Digest& key) {
  auto h = findQueryHandler(id);
  if (!h) return;
  auto it = h->contexts.find(key);
  if (it == h->contexts.end()) return;
  // This reference keeps the context usable after it is erased from the map.
  std::shared_ptr<queryContext> ctx = it->second;
  if (ctx->extendCount > 0) {
    --ctx->extendCount;
    return;
  }
  // Erased before the callbacks run, so one that sends the same query opens a new context and does
  // not grow the list being walked.
  h->contexts.erase(it);
  // A shared query that got its answer ends quietly. A survey reports its expiry in any case, with
  // the totals: 2 answers and 3 replies give onExpire(2, 3).
  if (h->shareQA && ctx->answerCount > 0) return;
  for (const auto& b : ctx->callbacks)
    if (b.onExpire) b.onExpire(ctx->answerCount, ctx->replyCount, WaitEvent{});
}

Error VmNetFacade::SendReply(const ReplyKey& callerKey, const IMarshal* msg, FnOnReturn onReturn,
                             FnOnExpire onExpire) {
  Error err;
  Bytes payload = vnfMarshal(msg, err);
  if (err) return err;
  return sendReply(callerKey, payload, std::move(onReturn), std::move(onExpire));
}

Error VmNetFacade::sendReply(const ReplyKey& rk, ByteView payload, FnOnReturn onReturn, FnOnExpire onExpire) {
  auto h = findQueryHandler(rk.ID);
  if (!h) return Error::Text("no handler");
  if (!rk.Key) return Error::Text("no query key");
  // A reply can itself be answered, so it gets a fresh key and a context of its own, even when the
  // query was a shared one.
  const Digest replyKey = newDigestKey();
  updateQueryContext(h, replyKey, rk.ID, std::move(onReturn), std::move(onExpire));
  // Take an own query K answered with reply R. The context of K is here, so R is delivered by a
  // direct call, and R is marked in selfQueries meanwhile so that an answer to it stays local. K
  // is marked too while its handler runs, so nothing goes to the network.
  if (h->callSelf) {
    if (h->contexts.count(*rk.Key)) {
      h->selfQueries.insert(replyKey);
      (void)receiveReply(nullptr, GetPID(), rk.ID, *rk.Key, replyKey, payload);
      h->selfQueries.erase(replyKey);
    }
    if (h->selfQueries.count(*rk.Key)) return {};
  }
  // A query that came over its own ticket is replied to on that ticket; one without a ticket takes
  // the channel or the carrier.
  if (!rk.Ticket) return send(vmpReply, rk.ID, rk.Key.get(), &replyKey, payload);
  return sendByTicket(*rk.Ticket, vmpReply, rk.ID, rk.Key.get(), &replyKey, payload);
}

Error VmNetFacade::SendAnswer(const ReplyKey& key, const IMarshal* msg) {
  Error err;
  Bytes payload = vnfMarshal(msg, err);
  if (err) return err;
  return sendAnswer(key, payload);
}

Error VmNetFacade::sendAnswer(const ReplyKey& rk, ByteView payload) {
  auto h = findQueryHandler(rk.ID);
  if (!h) return Error::Text("no handler");
  if (!rk.Key) return Error::Text("no query key");
  if (h->callSelf) {
    // If the question was asked here, its context takes the answer directly. The answer still goes
    // out as well unless the key is marked as a self query, because an equal shared query may have
    // come from another node.
    if (h->contexts.count(*rk.Key)) (void)receiveAnswer(nullptr, GetPID(), rk.ID, *rk.Key, payload);
    if (h->selfQueries.count(*rk.Key)) return {};
  }
  if (!rk.Ticket) return send(vmpAnswer, rk.ID, rk.Key.get(), nullptr, payload);
  return sendByTicket(*rk.Ticket, vmpAnswer, rk.ID, rk.Key.get(), nullptr, payload);
}

Error VmNetFacade::SkipReply(const ReplyKey& key, Error err) {
  if (netFacade) return netFacade->SkipReply(key, std::move(err));
  // With no node facade to pass the skip to, the caller gets its own error back.
  return err;
}

// ---------------------------------------------------------------- receiving

Error VmNetFacade::onReceive(const std::shared_ptr<const TicketID>& ticket, ByteView data) {
  VmPacket p;
  if (Error err = ParseVmPacket(data, p)) return err;
  // Network packets carry no peer here, so replies and answers reach their callbacks with a null
  // one. The raw protocol, 0, is refused because it is handled earlier, in
  // dispatchReceiveByTicket.
  switch (p.protocol) {
    case vmpBroadcast: return receiveBroadcast(p.id, p.payload);
    case vmpQuery: return receiveQuery(ticket, p.id, p.key, p.payload, false);
    case vmpReply: return receiveReply(ticket, nullptr, p.id, p.ckey, p.key, p.payload);
    case vmpAnswer: return receiveAnswer(ticket, nullptr, p.id, p.ckey, p.payload);
    default: return Error::Text("invalid protocol");
  }
}

// Splits ticket traffic on the first byte: 0 is a raw record for the handler of that ticket,
// anything else is parsed as a packet. Empty input is dropped first because that byte is read.
void VmNetFacade::dispatchReceiveByTicket(const TicketID& ticket, ByteView bytes, WaitEvent wev) {
  if (bytes.empty()) return;
  if (bytes[0] != vmpRaw) {
    std::shared_ptr<const TicketID> t;
    // The channel's own ticket is passed on as null, so that replies go through send and can use
    // the carrier; another ticket is remembered for the way back.
    if (ticket != *ch.GetChannelTicket()) t = std::make_shared<const TicketID>(ticket);
    if (Error err = onReceive(t, bytes))
      clog::Printf(clog::CL_Contract, 9, false, "N[%.2x] : VmNetFacade : ticket %.4x : %v\n", GetID(), ticket, err);
    return;
  }
  auto it = ftHandlers.find(ticket);
  if (it == ftHandlers.end() || !it->second.onReceive) return;
  // The handler is copied because it may replace or erase its own table entry while it runs. It
  // gets the record without the leading protocol byte.
  FnOnReceiveByTicket f = it->second.onReceive;
  f(ticket, bytes.subspan(1), wev);
}

void VmNetFacade::dispatchTicketExpire(const TicketID& ticket, WaitEvent wev) {
  auto it = ftHandlers.find(ticket);
  if (it == ftHandlers.end()) return;
  FnOnTicketExpireWev f = it->second.onExpire;
  // The entry is removed before the call, so the expire handler can set a new one for the same
  // ticket without losing it.
  ftHandlers.erase(it);
  if (f) f(ticket, wev);
}

Error VmNetFacade::receiveQuery(const std::shared_ptr<const TicketID>& ticket, MsgType id, const Digest& key,
                                ByteView payload, bool calledBySelf) {
  auto h = findQueryHandler(id);
  if (!h) return Error::Text("no handler");
  if (h->suspendable & suspendedState) {
    // The event owns a copy of the payload, and its type keeps a self query apart from a network
    // one, so the replay takes the same branch.
    holdEvent(event{calledBySelf ? evSelfQuery : evQuery, id, ticket, key, Bytes(payload.begin(), payload.end()),
                    h->suspendable});
    return {};
  }
  ReplyKey rk;
  rk.ID = id;
  rk.Key = std::make_shared<const Digest>(key);
  // The mark lasts as long as the handler call, so an answer sent from inside it stays local,
  // while a later one also goes out. A self query passes the node's own peer; one from the network
  // passes null.
  if (calledBySelf) {
    h->selfQueries.insert(key);
    Error err = h->onQuery ? h->onQuery(rk, GetPID(), payload) : Error{};
    h->selfQueries.erase(key);
    return err;
  }
  rk.Ticket = ticket;
  return h->onQuery ? h->onQuery(rk, nullptr, payload) : Error{};
}

Error VmNetFacade::receiveReply(const std::shared_ptr<const TicketID>& ticket, const PeerRef& peer, MsgType id,
                                const Digest& ckey, const Digest& key, ByteView payload) {
  auto h = findQueryHandler(id);
  if (!h) return Error::Text("no handler");
  auto it = h->contexts.find(ckey);
  // An unknown key is no error: the query may have expired here or have been asked by another
  // node.
  if (it == h->contexts.end()) return {};
  std::shared_ptr<queryContext> ctx = it->second;
  // Counted before the callbacks run, so a reply that one of them refuses is still in the total
  // given to onExpire.
  ++ctx->replyCount;
  ReplyKey rk;
  rk.ID = id;
  rk.Key = std::make_shared<const Digest>(key);
  rk.Ticket = ticket;
  const auto blocks = ctx->callbacks;  // a callback may join the context
  for (const auto& b : blocks)
    if (b.onReturn)
      if (Error err = b.onReturn(rk, peer, payload, WaitEvent{})) return err;
  return {};
}

Error VmNetFacade::receiveAnswer(const std::shared_ptr<const TicketID>& ticket, const PeerRef& peer, MsgType id,
                                 const Digest& key, ByteView payload) {
  auto h = findQueryHandler(id);
  if (!h) return Error::Text("no handler");
  auto it = h->contexts.find(key);
  if (it == h->contexts.end()) return {};
  std::shared_ptr<queryContext> ctx = it->second;
  if (h->shareQA) {
    // A shared context takes one accepted answer; later ones are ignored without error.
    if (ctx->answerCount > 0) return {};
    // The answer is stored before the callbacks run, so an equal query sent from inside one sees
    // it and is not sent out again when callSelf is set.
    ctx->sharedAnswer.assign(payload.begin(), payload.end());
    ctx->hasSharedAnswer = true;
  }
  ReplyKey rk;
  rk.ID = id;
  rk.Key = std::make_shared<const Digest>(key);
  rk.Ticket = ticket;
  // Walks a copy, since a callback may send an equal query and so add to the list.
  const auto blocks = ctx->callbacks;
  for (const auto& b : blocks)
    if (b.onReturn)
      if (Error err = b.onReturn(rk, peer, payload, WaitEvent{})) {
        // A refused answer is withdrawn. answerCount is still 0 then, so the next answer gets its
        // chance.
        if (h->shareQA && ctx->answerCount == 0) {
          ctx->sharedAnswer.clear();
          ctx->hasSharedAnswer = false;
        }
        return err;
      }
  // Raised after the callbacks have accepted, so refused answers are missing from the count,
  // unlike refused replies.
  ++ctx->answerCount;
  return {};
}

// ---------------------------------------------------------------- tickets

Error VmNetFacade::setTicketHandler(const TicketID& ticket, TimeDuration expireDuration, TimeDuration extendTime,
                                    FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire) {
  // Two empty handlers mean removal; the node facade is not told.
  if (!onReceive && !onExpire) {
    ftHandlers.erase(ticket);
    return {};
  }
  // Stored before the node facade learns of the ticket, so a record that arrives at once finds its
  // handler.
  ftHandlers[ticket] = ftHandler{std::move(onReceive), std::move(onExpire)};
  if (!netFacade) return Error::Text("no network facade");
  return netFacade->SetFasttrackHandler(ticket, expireDuration, extendTime, ticketReceiver(), ticketExpirer());
}

Error VmNetFacade::ftSendByTicketIM(const TicketID& ticket, const IMarshal* msg, TimeDuration expireDuration,
                                    TimeDuration extendTime, FnOnReceiveByTicket onReceive,
                                    FnOnTicketExpireWev onExpire) {
  types::Buffer b;
  // The leading 0 byte makes dispatchReceiveByTicket on the receiving side take the raw route to
  // the ticket's handler.
  const uint8_t raw = vmpRaw;
  (void)b.Write(ByteView(&raw, 1));
  if (msg)
    if (Error err = msg->Marshal(b)) return err;
  // Set after Marshal has succeeded, so a message that cannot be written leaves the previous
  // handlers in place.
  ftHandlers[ticket] = ftHandler{std::move(onReceive), std::move(onExpire)};
  if (!netFacade) return Error::Text("no network facade");
  return netFacade->FtSendByTicket(ticket, b.Take(), expireDuration, extendTime, ticketReceiver(), ticketExpirer());
}

// ---------------------------------------------------------------- suspension

namespace {

// The fixed charge has to cover the event object itself, or the byte bound would count less than
// the queue holds.
static_assert(sizeof(VmNetFacade::event) <= VmSuspendedEventCharge);

// Adding and removing must use this same sum, or suspendedBytes, which is unsigned, would drift
// and could wrap below zero.
size_t vnfHeldSize(const VmNetFacade::event& ev) { return VmSuspendedEventCharge + ev.m.size(); }

}  // namespace

void VmNetFacade::holdEvent(event ev) {
  const size_t size = vnfHeldSize(ev);
  // An event larger than the whole bound is refused up front; otherwise trimming would empty the
  // queue and it still would not fit.
  if (size > VmSuspendedBytesMax) {
    noteSuspendedDrops(1, ev.id);
    return;
  }
  // Room is made before the event is added, so both bounds hold again when this returns.
  trimSuspended(1, size);
  suspendedBytes += size;
  suspendedQ.push_back(std::move(ev));
}

// Drops the oldest events until count more events of size bytes in total would fit. At a bound of
// 100 bytes with 90 held, a new event of 30 needs drops until 70 or fewer remain.
void VmNetFacade::trimSuspended(size_t count, size_t size) {
  uint64_t dropped = 0;
  MsgType lastId = 0;
  while (!suspendedQ.empty() &&
         (suspendedQ.size() + count > VmSuspendedEventsMax || suspendedBytes + size > VmSuspendedBytesMax)) {
    suspendedBytes -= vnfHeldSize(suspendedQ.front());
    lastId = suspendedQ.front().id;
    suspendedQ.pop_front();
    ++dropped;
  }
  // Reported once per trim, with the id of the last event dropped.
  if (dropped) noteSuspendedDrops(dropped, lastId);
}

void VmNetFacade::noteSuspendedDrops(uint64_t n, MsgType id) {
  // A division by the bound tells when a multiple is passed: with a bound of 100, going from 99 to
  // 101 drops changes 0 to 1 and logs, while 101 to 150 stays silent.
  const uint64_t before = suspendedDrops;
  suspendedDrops += n;
  // The first drop and then one line per bound's worth of drops.
  if (before == 0 || before / VmSuspendedEventsMax != suspendedDrops / VmSuspendedEventsMax)
    clog::Printf(clog::CL_Contract, 2, false,
                 "N[%.2x] : VmNetFacade : held messages full (%d held, %d bytes) : %d dropped so far, last id %d\n",
                 GetID(), suspendedQ.size(), suspendedBytes, suspendedDrops, id);
}

// Sets flags at once, or clears them and replays what has become free. Clearing 1 from state 3
// leaves 2, so an event with flags 1 is dispatched and one with flags 2 or 3 stays held.
void VmNetFacade::SuspendMessage(SuspendType flags, bool suspend) {
  if (suspend) {
    suspendedState |= flags;
    return;
  }
  const SuspendType before = suspendedState;
  suspendedState = static_cast<SuspendType>(suspendedState & ~flags);
  // Clearing flags that were not set frees nothing, so the queue is left alone.
  if (before == suspendedState) return;
  std::deque<event> remaining;
  // Events held again during the replay are appended to suspendedQ and
  // taken in the same pass; the loop ends since a held event moves to
  // `remaining` and a dispatched one is gone.
  while (!suspendedQ.empty()) {
    event ev = std::move(suspendedQ.front());
    suspendedQ.pop_front();
    // The charge comes off as the event leaves the queue, so that events held again during the
    // replay are measured against the right total.
    suspendedBytes -= vnfHeldSize(ev);
    // The state is read anew for each event, because a handler run by this loop may suspend again.
    if (ev.suspend & suspendedState) {
      remaining.push_back(std::move(ev));
      continue;
    }
    // Dispatch goes back through the normal receive methods, which look the handler up now; an
    // event whose handler has since gone is dropped, as the results are ignored.
    switch (ev.type_) {
      case evBroadcast: (void)receiveBroadcast(ev.id, ev.m); break;
      case evQuery: (void)receiveQuery(ev.ticket, ev.id, ev.key, ev.m, false); break;
      case evSelfQuery: (void)receiveQuery(ev.ticket, ev.id, ev.key, ev.m, true); break;
    }
  }
  // The kept events, in order, within the bounds again.
  suspendedQ = std::move(remaining);
  // Counted afresh because the charges of the kept events were taken off in the loop.
  suspendedBytes = 0;
  for (const event& ev : suspendedQ) suspendedBytes += vnfHeldSize(ev);
  // Kept events were outside the bounds during the replay, so together with newly held ones they
  // may exceed them; nothing is being added, hence the zeros.
  trimSuspended(0, 0);
}

// ---------------------------------------------------------------- channel and route

std::pair<int, Error> VmNetFacade::OpenVmeChannel(RoundNum round) {
  // The number tells what was done: 0 kept the channel, 1 joined for the first time, 2 joined
  // again. The error beside 1 or 2 is that of the join.
  if (ch.GetChannelTicket()->IsEmpty()) return {1, ch.JoinVmeChannel(round)};
  // The random part, from 0 to one below the jitter, spreads the renewals of nodes that joined in
  // the same round. It is drawn on every call.
  const uint32_t r = static_cast<uint32_t>(crypto::grand::Rand.Intn(VmeChannelRenewJitter));
  const uint32_t limit = ch.GetChannelRound() + VmeChannelRenewRounds + r;
  // Joined at round 100 with 50 renewal rounds and a draw of 7, the channel would be kept through
  // round 157 and renewed from 158.
  if (round <= limit) return {0, Error{}};
  return {2, ch.JoinVmeChannel(round)};
}

std::shared_ptr<const network::ExtChannelState> VmNetFacade::GetVmeChannelState() {
  const TicketID& t = *ch.GetChannelTicket();
  // Callers get a default state instead of null when there is no channel, so they can read it
  // without a test.
  if (t.IsEmpty() || !netFacade) return std::make_shared<const network::ExtChannelState>();
  auto st = netFacade->GetChannelState(t);
  return st ? st : std::make_shared<const network::ExtChannelState>();
}

void VmNetFacade::DebugPrintVmeChannelMembers(const NodeID& nodeId, int) {
  const TicketID& t = *ch.GetChannelTicket();
  if (t.IsEmpty() || !netFacade) return;
  network::INetDebug* d = netFacade->GetINetDebug();
  if (!d) return;
  const std::string text = d->DebugPrintChannelMembers(t, nullptr, 0);
  // The ticket is printed from its second byte on.
  clog::Printf(clog::CL_Channel, 9, false, "CHL: K[%s] : N[%.2x] : DebugPrintVmeChannelMembers : ticket = %.2x, %s\n",
               "USER___", nodeId, ByteView(t.data() + 1, t.size() - 1), text);
}

Error VmNetFacade::SendFasttrack_SelectFirstN(int selectCount, const VSecretKey* hostVSkey, MsgType id,
                                              const IMarshal* msga, const IMarshal* msgd, FnQRRAReturn onReturn,
                                              FnQRRAExpire onExpire) {
  // The ticket holder sends through netAdaptor, which leads back into this facade's own query and
  // ticket methods.
  return ticketHolder.SendFasttrack_SelectFirstN(selectCount, &netAdaptor, hostVSkey, id, msga, msgd,
                                                 std::move(onReturn), std::move(onExpire));
}

Error VmNetFacade::ReplyFasttrack(const PeerRef& peer, ByteView requesterData, const VPublicKey& hostVpkey,
                                  const VPublicKey& callerVPkey, const ReplyKey& key,
                                  network::protocol::FnProceed proceed) {
  return vmprotocol::ReplyFasttrack(&netAdaptor, peer, requesterData, hostVpkey, callerVPkey, key,
                                    std::move(proceed));
}

// ---------------------------------------------------------------- adaptor

Error implNetAdaptor::BindTransitAtDeparture(const TicketID& ticket, const network::EndpointData& transitData) {
  // The node facade may be absent, so it is tested on each call; the methods that need it then
  // return an error, zero or false.
  auto* n = parent->NodeFacade();
  return n ? n->BindTransitAtDeparture(ticket, transitData) : Error::Text("no network facade");
}
Error implNetAdaptor::FtSendByTicketIM(const TicketID& ticket, const IMarshal* msg, TimeDuration expireDuration,
                                       TimeDuration extendTime, FnOnReceiveByTicket onReceive,
                                       FnOnTicketExpireWev onExpire) {
  // Goes through the facade and not straight to the node, so that the ticket's handlers are
  // recorded and the raw protocol byte is written.
  return parent->ftSendByTicketIM(ticket, msg, expireDuration, extendTime, std::move(onReceive), std::move(onExpire));
}
const NodeID& implNetAdaptor::GetID() { return parent->GetID(); }
LocalTime implNetAdaptor::GetLocalTime() { return parent->GetLocalTime(); }
PeerRef implNetAdaptor::GetPID() { return parent->GetPID(); }
int implNetAdaptor::GetPeerCount(bool all, bool includeTemporary) {
  auto* n = parent->NodeFacade();
  return n ? n->GetPeerCount(all, includeTemporary) : 0;
}
uint32_t implNetAdaptor::GetTraceTagForNextQuery() { return parent->GetTraceTagForNextQuery(); }
bool implNetAdaptor::IsSelectedForTask(ByteView task, int divider, bool withExternalPeer) {
  auto* n = parent->NodeFacade();
  // Without a node facade the node counts as not selected.
  return n && n->IsSelectedForTask(task, divider, withExternalPeer);
}
Result<network::RequestData> implNetAdaptor::MakeRequestDataAtDeparture() {
  auto* n = parent->NodeFacade();
  if (!n) return Error::Text("no network facade");
  return n->MakeRequestDataAtDeparture();
}
uint32_t implNetAdaptor::NewTraceTagForNextQuery() { return parent->NewTraceTagForNextQuery(); }
std::tuple<TicketID, bool, Error> implNetAdaptor::PrepareTransitAtArrival(const network::RequestData& depData,
                                                                          network::FnOnTransitReady onTransitReady) {
  auto* n = parent->NodeFacade();
  if (!n) return {TicketID{}, false, Error::Text("no network facade")};
  return n->PrepareTransitAtArrival(depData, std::move(onTransitReady));
}
Error implNetAdaptor::SendAnswer(const ReplyKey& key, const IMarshal* msg) { return parent->SendAnswer(key, msg); }
Error implNetAdaptor::SendQuery(MsgType id, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) {
  return parent->SendQuery(id, msg, std::move(onReturn), std::move(onExpire));
}
Error implNetAdaptor::SendQueryByTicket(const TicketID& ticket, MsgType id, const IMarshal* msg, FnOnReturn onReturn,
                                        FnOnExpire onExpire) {
  return parent->SendQueryByTicket(ticket, id, msg, std::move(onReturn), std::move(onExpire));
}
Error implNetAdaptor::SendReply(const ReplyKey& key, const IMarshal* msg, FnOnReturn onReturn, FnOnExpire onExpire) {
  return parent->SendReply(key, msg, std::move(onReturn), std::move(onExpire));
}
void implNetAdaptor::SetPeerSurveyHandler(MsgType id, TimeDuration expireDuration, SuspendType suspendable,
                                          FnOnQuery handler) {
  // Registered as a survey (shareQA false) that does not ask the node itself (callSelf false).
  parent->setQueryHandler(id, expireDuration, suspendable, false, false, std::move(handler));
}
Error implNetAdaptor::SetTicketHandler(const TicketID& ticket, TimeDuration expireDuration, TimeDuration extendTime,
                                       FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire) {
  return parent->setTicketHandler(ticket, expireDuration, extendTime, std::move(onReceive), std::move(onExpire));
}
Error implNetAdaptor::SkipReply(const ReplyKey& key, Error err) { return parent->SkipReply(key, std::move(err)); }

}  // namespace qc::vmengine::evmengine::vmprotocol
