// Tickets in the facade: per-ticket handlers with an expiry that incoming
// traffic extends, the one-byte kind in front of every ticket payload, and
// the ticket event queue drained by the tick.
//
// A "no reply" notice and an explicit close of a query are taken only over
// a fast track, whose other end is the one party that asked or was asked; on
// a channel any member could send them, so they are ignored there. A close
// ends only a query that this node sent over that very ticket.
#include <cstring>

#include "network/facadestate.h"
#include "network/netfacade.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"

namespace qc::network {

namespace clog = util::clog;

namespace {

// The ticket's raw bytes serve as the alarm's name. The explicit size keeps zero bytes inside the
// ticket from cutting the string short. setTicketHandler, checkTicketExpiry and
// processTicketEvents must all build the name here, or RemoveAlarmCallback would miss the alarm
// the others set.
std::string tkAlarmId(const TicketID& t) { return std::string(reinterpret_cast<const char*>(t.data()), t.size()); }

// Only a fast track has a single party on the other end.
bool tkTwoParty(const TicketID& t) { return t.IsFasttrack() && !t.IsChannel(); }

}  // namespace

// ---------------------------------------------------------------- handlers

Error NetFacade::setTicketHandler(const TicketID& ticket, TimeDuration expireDuration, TimeDuration extendTime,
                                  FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire) {
  // The lock is held to the end of the function, over the AddSleepCallback call too. The alarm's
  // callback takes mtxTicket itself, so it must not run inside that call.
  std::unique_lock g(mtxTicket);
  // Two empty callbacks mean removal. The channel's own member verifier goes with the handler,
  // even when no handler was registered. A pending alarm is left alone: when it fires,
  // checkTicketExpiry finds no handler and returns.
  if (!onReceive && !onExpire) {
    ticketHandlers.erase(ticket);
    channelInstanceTraits.erase(ticket);
    return {};
  }
  // A new object replaces the old one instead of changing it, so code that copied the shared
  // pointer out of the map goes on with the callbacks it already holds.
  auto h = std::make_shared<ticketHandler>();
  // An expireTime of 0 stands for "no expiry", for a zero as well as a negative duration.
  // checkTicketExpiry and the FTEV_INCOMING case both test for it.
  h->expireTime = expireDuration.ns > 0 ? GetLocalTime() + expireDuration.ns : 0;
  h->extendTime = extendTime;
  h->onReceive = std::move(onReceive);
  h->onExpire = std::move(onExpire);
  ticketHandlers[ticket] = std::move(h);
  if (expireDuration.ns > 0)
    AddSleepCallback(tkAlarmId(ticket), expireDuration, std::any(ticket), [this, ticket](const std::any&) -> Error {
      checkTicketExpiry(ticket);
      return {};
    });
  return {};
}

// Runs when the ticket's alarm fires. The alarm is only a wake-up; the deadline that counts is
// expireTime in the handler, which traffic may have moved meanwhile. With an expiry of 5 s, an
// extension of 2 s and traffic at 4 s, the deadline becomes 6 s: the alarm at 5 s finds 1 s left,
// sets itself again and the ticket ends at 6 s.
void NetFacade::checkTicketExpiry(const TicketID& ticket) {
  std::shared_ptr<ticketHandler> h;
  {
    std::shared_lock g(mtxTicket);
    auto it = ticketHandlers.find(ticket);
    if (it != ticketHandlers.end()) h = it->second;
  }
  // The handler may have been removed, or made permanent by SetChannelHandler, since the alarm was
  // set. In both cases the alarm ends here and is not set again.
  if (!h || h->expireTime <= 0) return;
  const LocalTime now = GetLocalTime();
  if (now < h->expireTime) {
    // The new alarm covers just the rest of the time, so one alarm follows any number of
    // extensions and incoming traffic need not touch the alarm.
    AddSleepCallback(tkAlarmId(ticket), TimeDuration(h->expireTime - now), std::any(ticket),
                     [this, ticket](const std::any&) -> Error {
                       checkTicketExpiry(ticket);
                       return {};
                     });
    return;
  }
  expireTicket(ticket);
}

// Ends a ticket, whether its time ran out or an event said so. The entry is taken out under the
// lock before any callback runs, so a second call for the same ticket finds nothing and onExpire
// runs once for each registration.
void NetFacade::expireTicket(const TicketID& ticket) {
  std::shared_ptr<ticketHandler> h;
  {
    std::unique_lock g(mtxTicket);
    auto it = ticketHandlers.find(ticket);
    if (it == ticketHandlers.end()) return;
    h = it->second;
    ticketHandlers.erase(it);
    channelInstanceTraits.erase(ticket);
  }
  // The callbacks run without the lock, so onExpire may register a new handler for the same
  // ticket. The ticket's own callback comes first, then the handlers that hear of every ticket
  // that expires.
  if (h->onExpire) h->onExpire(ticket, h->wev);
  for (const auto& f : ticketExpireHandlers)
    if (f) f(ticket);
}

bool NetFacade::HasTicketHandler(const TicketID& ticket) {
  std::shared_lock g(mtxTicket);
  return ticketHandlers.count(ticket) != 0;
}

Error NetFacade::SetFasttrackHandler(const TicketID& ticket, TimeDuration expireDuration, TimeDuration extendTime,
                                     FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire) {
  // Only the public setters check the kind of ticket. setTicketHandler, and with it the FtSend
  // functions, takes a ticket of either kind.
  if (!ticket.IsFasttrack()) return Error::Text("non fasttrack ticket");
  return setTicketHandler(ticket, expireDuration, extendTime, std::move(onReceive), std::move(onExpire));
}

// Makes a ticket's handler permanent. If one exists, it keeps the callbacks that are not given
// here and loses its expiry, so a ticket that began as a timed one does not end while the channel
// is in use.
Error NetFacade::SetChannelHandler(const TicketID& ticket, FnOnReceiveByTicket onReceive,
                                   FnOnTicketExpireWev onExpire) {
  if (!ticket.IsChannel()) return Error::Text("non channel ticket");
  {
    std::unique_lock g(mtxTicket);
    auto it = ticketHandlers.find(ticket);
    if (it != ticketHandlers.end()) {
      // Copying the old handler carries its wait event over along with the callbacks. An alarm
      // still pending from the timed handler does no harm: checkTicketExpiry sees an expireTime of
      // 0 and stops.
      auto h = std::make_shared<ticketHandler>(*it->second);
      h->expireTime = 0;
      h->extendTime = TimeDuration(0);
      if (onReceive) h->onReceive = std::move(onReceive);
      if (onExpire) h->onExpire = std::move(onExpire);
      it->second = std::move(h);
      return {};
    }
  }
  // The block above has released mtxTicket by now, which setTicketHandler needs, as it locks the
  // mutex again. With no handler present and both callbacks empty, this call ends in the removal
  // branch and drops the channel's verifier.
  return setTicketHandler(ticket, TimeDuration(0), TimeDuration(0), std::move(onReceive), std::move(onExpire));
}

// ---------------------------------------------------------------- sends

Error NetFacade::SendByTicket(const TicketID& ticket, const Bytes& payload) {
  if (!net) return Error::Text("no network");
  DataSlice d;
  // An empty payload is still sent as the kind byte alone, and the receiver's onReceive gets empty
  // data. A message of no bytes at all would be refused by onReceiveByTicket.
  if (!payload.empty()) d.AppendChunk(Chunk(payload));
  const uint8_t kind = FTM_DIRECT;
  return net->SendByTicket(ticket, d.PushFront(ByteView(&kind, 1)));
}

Error NetFacade::SendByTicketIM(const TicketID& ticket, const IMarshal* payload) {
  if (!net) return Error::Text("no network");
  types::Buffer b;
  (void)types::BinaryWrites(b, FTM_DIRECT);
  // A null payload is allowed and sends only the kind byte, as SendByTicket does for empty bytes.
  // If Marshal fails, nothing is sent.
  if (payload) {
    if (Error e = payload->Marshal(b)) {
      clog::Printf(clog::CL_Network, 5, false, "N[%.2x] : SendByTicketIM : ticket = %.4x, err:%s\n", GetID(), ticket,
                   e);
      return e;
    }
  }
  return net->SendByTicket(ticket, DataSlice::FromBytes(b.Take()));
}

Error NetFacade::FtSendByTicket(const TicketID& ticket, const Bytes& payload, TimeDuration expireDuration,
                                TimeDuration extendTime, FnOnReceiveByTicket onReceive, FnOnTicketExpireWev onExpire) {
  (void)setTicketHandler(ticket, expireDuration, extendTime, std::move(onReceive), std::move(onExpire));
  // The handler is in place before the send, so a quick reply finds it; processTicketEvents drops
  // events for a ticket without one. If the send fails, the handler stays registered and ends by
  // its own expiry, if it has one.
  return SendByTicket(ticket, payload);
}

Error NetFacade::FtSendByTicketIM(const TicketID& ticket, const IMarshal* payload, TimeDuration expireDuration,
                                  TimeDuration extendTime, FnOnReceiveByTicket onReceive,
                                  FnOnTicketExpireWev onExpire) {
  if (Error e = setTicketHandler(ticket, expireDuration, extendTime, std::move(onReceive), std::move(onExpire)))
    clog::Printf(clog::CL_Network, 5, false, "N[%.2x] : FtSendByTicketIM : ticket = %.4x, err:%s\n", GetID(), ticket,
                 e);
  // A failed registration is only logged and the payload is sent all the same. The result tells
  // about the send alone.
  return SendByTicketIM(ticket, payload);
}

// Tells the other end that no reply will come. There the notice expires the handler at once, as if
// its time had run out. The handler on this side is not touched.
Error NetFacade::FtSendNoReplyByTicket(const TicketID& ticket) {
  if (!net) return Error::Text("no network");
  return net->SendByTicket(ticket, DataSlice::FromBytes(Bytes{FTM_DIRECT_NOREPLY}));
}

Error NetFacade::sendBQRAMessageByTicket(const TicketID& ticket, const MessagePtr& m) {
  if (!net) return Error::Text("no network");
  types::Buffer b;
  (void)types::BinaryWrites(b, FTM_DISPATCH);
  // A null message gives error 45 and sends nothing. Otherwise the message follows the kind byte,
  // which is the form that dispatchBQRAMessageByTicket decodes.
  if (Error e = m ? m->write(b) : util::cerrors::New(45)) {
    clog::Printf(clog::CL_Network, 5, false, "N[%.2x] : sendBQRAMessageByTicket : ticket = %.4x, err:%s\n", GetID(),
                 ticket, e);
    return e;
  }
  return net->SendByTicket(ticket, DataSlice::FromBytes(b.Take()));
}

// Asks the other end to end a query. The order of the fields, kind, id, key, has to match the
// reads in the FTEV_CLOSE_QUERY case. The mask strips bits outside MSG_ID_MASK, so the id goes out
// in the form that the handler lookup uses.
Error NetFacade::sendExplicitCloseQueryByTicket(const TicketID& ticket, MsgType id, const Digest& key) {
  if (!net) return Error::Text("no network");
  types::Buffer b;
  (void)types::BinaryWrites(b, FTM_CLOSE_QUERY, static_cast<MsgType>(id & MSG_ID_MASK), key);
  return net->SendByTicket(ticket, DataSlice::FromBytes(b.Take()));
}

// ---------------------------------------------------------------- receiving

Error FacadeNetworkReceiver::OnReceiveByTicket(const Chunk& data, const TicketID& ticket) {
  // Success is returned for a refused message too. The refusal is logged inside, and the network
  // is not told of it.
  n->onReceiveByTicket(ticket, data);
  return {};
}

Error FacadeNetworkReceiver::OnIncomingByTicket(const TicketID& ticket) {
  n->st->ftEventQ.PushBack(ftEvent{FTEV_INCOMING, ticket, {}, nullptr});
  return {};
}

Error FacadeNetworkReceiver::OnTicketExpired(const TicketID& ticket) {
  n->st->ftEventQ.PushBack(ftEvent{FTEV_EXPIRE, ticket, {}, nullptr});
  return {};
}

// Sorts a payload by its first byte. Direct payloads and the two notices go to the ticket queue,
// where processTicketEvents needs a registered handler to act on them. A dispatched message is
// decoded here, on the calling task, and goes to the facade's general event queue, with no ticket
// handler needed.
void NetFacade::onReceiveByTicket(const TicketID& ticket, const Chunk& data) {
  const ByteView v = data.View();
  // A peer may send refused messages at will: a line of a kind at most
  // every 10 s, the others counted as the ticket's.
  static clog::CountedLines refused(clog::CL_Network, 5);
  const util::clog::SourceScope from(TicketSourceName(ticket));
  if (v.empty()) {
    if (refused.Note("OnReceiveByTicket error data len=0"))
      clog::Printf(clog::CL_Network, 5, false,
                   "N[%.2x] : OnReceiveByTicket error data len=0 : ticket = %.4x, localTime(%v)\n", GetID(), ticket,
                   TimeDuration(GetLocalTime()).String());
    return;
  }
  // Safe to cut only because the empty case has returned above; subspan(1) on an empty view is
  // undefined. The bytes are copied into each event below, since the event is handled after this
  // call has returned.
  const ByteView body = v.subspan(1);
  switch (v[0]) {
    case FTM_DIRECT:
      st->ftEventQ.PushBack(ftEvent{FTEV_RECEIVE, ticket, Bytes(body.begin(), body.end()), nullptr});
      return;
    case FTM_DIRECT_NOREPLY:
      if (tkTwoParty(ticket)) st->ftEventQ.PushBack(ftEvent{FTEV_RECEIVE_NOREPLY, ticket, {}, nullptr});
      return;
    case FTM_DISPATCH: {
      if (Error e = dispatchBQRAMessageByTicket(ticket, body);
          e && refused.Note("OnReceiveByTicket : FTM_DISPATCH error : " + clog::ErrorKind(e.text())))
        clog::PrintfOutside(clog::CL_Network, 5, "N[%.2x] : OnReceiveByTicket : FTM_DISPATCH error : ticket = %.4x, eror:%v\n",
                     GetID(), ticket, clog::OutsideText(e.text()));
      return;
    }
    case FTM_CLOSE_QUERY:
      if (tkTwoParty(ticket)) st->ftEventQ.PushBack(ftEvent{FTEV_CLOSE_QUERY, ticket, Bytes(body.begin(), body.end()), nullptr});
      return;
    default:
      return;
  }
}

// Finds the key that names a query. For a query it is computed from the body, by the handler's
// getKey or, without one, over the whole data, so this node needs a handler for the id. Answers
// and return queries carry the key in their data, so no handler is needed. Nothing is returned
// when no key can be had. A caller that has the handler already passes it to save the lookup.
std::optional<Digest> NetFacade::readQRAKey(const std::shared_ptr<queryHandler>& given, const Message& m) {
  switch (m.GetProtocol()) {
    case PROTOCOL_QUERY: {
      auto h = given ? given : findQueryHandler(m.GetID());
      if (!h) return std::nullopt;
      auto k = h->getKey ? h->getKey(m.Data.View()) : GetWholeDataKey(m.Data.View());
      if (!k.ok()) return std::nullopt;
      return *k;
    }
    case PROTOCOL_ANSWER:
    case PROTOCOL_RETURNQUERY: {
      auto k = GetDigestKey(m.Data.View());
      if (!k.ok()) return std::nullopt;
      return *k;
    }
    default:
      return std::nullopt;
  }
}

Error NetFacade::dispatchBQRAMessageByTicket(const TicketID& ticket, ByteView body) {
  MessagePtr m = decodeMessage(Chunk(Bytes(body.begin(), body.end())));
  static clog::CountedLines refused(clog::CL_Network, 5);
  if (!m) {
    if (refused.Note("dispatchBQRAMessageByTicket error"))
      clog::Printf(clog::CL_Network, 5, false, "N[%.2x] : dispatchBQRAMessageByTicket error : ticket = %.4x, localTime(%v)\n",
                 GetID(), ticket, TimeDuration(GetLocalTime()).String());
    return Error::Text("message decoding error");
  }
  const uint32_t curMin = MinuteOfNetworkTime(GetNetworkTime());
  // A creation time of 0 switches the age check off. A message is dropped only when it is older
  // than the limit, so one whose age equals the limit still passes, as does one stamped ahead of
  // this node's clock.
  if (m->createTimeInMin != 0 && curMin > m->createTimeInMin + MESSAGE_DROP_TIME_IN_MIN) {
    if (refused.Note(util::strfmt::Sprintf("dispatchBQRAMessageByTicket drop : protocol = %d", m->GetProtocol())))
      clog::Printf(clog::CL_Network, 5, false, "N[%.2x] : dispatchBQRAMessageByTicket drop : protocol = %d, ticket = %.4x\n",
                 GetID(), m->GetProtocol(), ticket);
    return Error::Text("message dropped : too old");
  }
  const ShardNum local = GetLocalShard();
  // The two range checks come before IsSetAt, so it is never asked about a negative shard or one
  // past the end of the set. A message without a destination skips the test and is taken by any
  // shard.
  if (m->HasDest() && (local < 0 || local >= m->ref.Size() || !m->ref.IsSetAt(local))) {
    // Instead of leaving the sender to wait for its expiry, the node sends a close for that key
    // over the same ticket. Without a key, as for a query that has no handler here, the message is
    // dropped silently and counts as success.
    if (auto key = readQRAKey(nullptr, *m)) return sendExplicitCloseQueryByTicket(ticket, m->GetID(), *key);
    return {};
  }
  int64_t kind;
  switch (m->GetProtocol()) {
    case PROTOCOL_BROADCAST:
      kind = EV_BROADCAST;
      break;
    case PROTOCOL_QUERY:
      kind = EV_QUERY;
      break;
    case PROTOCOL_ANSWER:
      kind = EV_ANSWER_NP;
      break;
    case PROTOCOL_RETURNQUERY:
      kind = EV_RETURNQUERY;
      break;
    default:
      return {};
  }
  // The event owns a copy of the ticket, since the reference ends with this call. Carrying it
  // along is what lets a handler see which ticket a message came by and reply over it.
  pushEvent(event{kind, nullptr, std::make_shared<const TicketID>(ticket), m, GetLocalTime(), {}});
  return {};
}

void NetFacade::processTicketEvents() {
  // The count is fixed before the loop. Events that callbacks add while it runs wait for the next
  // tick, so a callback that always queues another event cannot keep this loop from ending.
  const int64_t count = st->ftEventQ.GetCount();
  for (int64_t i = 0; i < count; ++i) {
    auto [ok, ev] = st->ftEventQ.PopFront();
    if (!ok) break;
    // One-time calls come before the handler lookup because they need none; onVerifyChannelMember
    // even queues them under a blank ticket.
    if (ev.type_ == FTEV_CALL_ONCE) {
      if (ev.cb) ev.cb();
      continue;
    }
    // The handler is looked up anew for each event, as an earlier event may have removed or
    // replaced it. The shared pointer keeps it alive after the lock is released, so callbacks may
    // change the ticket's registration.
    std::shared_ptr<ticketHandler> h;
    {
      std::shared_lock g(mtxTicket);
      auto it = ticketHandlers.find(ev.ticket);
      if (it != ticketHandlers.end()) h = it->second;
    }
    if (!h) continue;
    switch (ev.type_) {
      case FTEV_RECEIVE:
        if (ev.ticket.IsChannel())
          clog::Printf(clog::CL_Network, 5, false, "N[%.2x] : processTicketEvents : FTEV_RECEIVE : ticket = %.4x, onReceive = %t\n",
                       GetID(), ev.ticket, static_cast<bool>(h->onReceive));
        if (h->onReceive) h->onReceive(ev.ticket, ev.data, h->wev);
        break;
      case FTEV_RECEIVE_NOREPLY:
      case FTEV_EXPIRE:
        // The alarm goes first. Done after expireTicket, this would also remove the alarm of a new
        // handler that onExpire had just registered for the same ticket.
        RemoveAlarmCallback(tkAlarmId(ev.ticket));
        expireTicket(ev.ticket);
        break;
      case FTEV_CLOSE_QUERY: {
        types::BytesReader r(ev.data);
        MsgType id = 0;
        Digest key{};
        // BinaryReads gives an error for a body too short to hold id and key, and the close is
        // then ignored.
        if (types::BinaryReads(r, id, key)) break;
        // Only a query this node asked over this ticket is closed.
        auto qh = findQueryHandler(id & MSG_ID_MASK);
        if (!qh) break;
        auto ctx = findQueryContext(qh, key);
        if (!ctx || !ctx->sentTicket || *ctx->sentTicket != ev.ticket) break;
        ctx->extendCount.store(0);
        expireQueryContext(id, key);
        break;
      }
      case FTEV_INCOMING:
        if (h->expireTime > 0) {
          const LocalTime later = GetLocalTime() + h->extendTime.ns;
          // The deadline only moves forward. With 5 s set and an extension of 2 s, traffic at 1 s
          // would give 3 s and changes nothing, while traffic at 4 s gives 6 s. The time counted
          // from is that of this tick, not of the arrival. A handler without expiry stays without
          // one.
          if (h->expireTime < later) h->expireTime = later;
        }
        break;
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- set-up and channels

Result<RequestData> NetFacade::MakeRequestDataAtDeparture() {
  // First step of the set-up: the request made here goes to the host's PrepareTransitAtArrival,
  // and the transit data from there comes back to BindTransitAtDeparture on this side.
  if (!net) return Error::Text("no network");
  return net->MakeRequestDataAtDeparture();
}

std::tuple<TicketID, bool, Error> NetFacade::PrepareTransitAtArrival(const RequestData& req,
                                                                     FnOnTransitReady onTransitReady) {
  if (!net) return {TicketID{}, false, Error::Text("no network")};
  return net->PrepareTransitAtArrival(
      req, [this, cb = std::move(onTransitReady)](bool inCallThread, const TicketID& t, const EndpointData& d,
                                                  const Error& e) {
        if (!cb) return;
        if (inCallThread) {
          cb(TicketID(t), d, e);
          return;
        }
        // Off the call thread the callback is left for the next tick. The lambda holds its own
        // copies of ticket, data and error, since the references end when the network's call
        // returns.
        st->ftEventQ.PushBack(ftEvent{FTEV_CALL_ONCE, t, {}, [cb, t = TicketID(t), d, e] { cb(t, d, e); }});
      });
}

Error NetFacade::BindTransitAtDeparture(const TicketID& ticket, const EndpointData& transitData) {
  if (!net) return Error::Text("no network");
  return net->BindTransitAtDeparture(ticket, transitData);
}

std::shared_ptr<const ExtChannelState> NetFacade::GetChannelState(const TicketID& ticket) {
  // Without a network the caller gets a blank state instead of a null pointer.
  return net ? net->GetChannelState(ticket) : BlankExtChannelState();
}

void NetFacade::SetChannelKindTrait(ChannelKind kind, TimeDuration expireTime, FnVerifyChannelMember verifyMemberFn) {
  std::unique_lock g(mtxTicket);
  // A second call for a kind replaces both verifier and expiry. An expiry of 0 selects
  // DefaultChannelExpireTime, the same value getChannelExpireTime gives for a kind that was never
  // set.
  channelKindTraits[kind] =
      ChannelKindTrait{std::move(verifyMemberFn), expireTime.ns == 0 ? TimeDuration(DefaultChannelExpireTime) : expireTime};
}

void NetFacade::SetChannelInstanceMemberVerifierFunction(const TicketID& ticket, FnVerifyChannelMember verifyMemberFn) {
  std::unique_lock g(mtxTicket);
  // An empty function removes the channel's verifier, so that the verifier of its kind decides
  // again.
  if (verifyMemberFn)
    channelInstanceTraits[ticket] = std::move(verifyMemberFn);
  else
    channelInstanceTraits.erase(ticket);
}

TimeDuration NetFacade::getChannelExpireTime(ChannelKind kind) {
  std::shared_lock g(mtxTicket);
  auto it = channelKindTraits.find(kind);
  return it == channelKindTraits.end() ? TimeDuration(DefaultChannelExpireTime) : it->second.expireTime;
}

void FacadeNetworkReceiver::OnVerifyChannelMember(bool inCallThread, ChannelKind kind, const TicketID& ticket,
                                                  ChMemberID dna, const Bytes& memberProof, FnVerifyAnswer answer,
                                                  const Bytes& envProof) {
  n->onVerifyChannelMember(inCallThread, kind, ticket, dna, memberProof, std::move(answer), envProof);
}

// Decides whether a member may join. A call from a network task is queued with copies of its
// arguments and runs again on the tick with the flag set to true, so verifiers run there or on the
// caller's own thread.
void NetFacade::onVerifyChannelMember(bool inCallThread, ChannelKind kind, const TicketID& ticket, ChMemberID dna,
                                      const Bytes& memberProof, FnVerifyAnswer result, const Bytes& envProof) {
  if (!inCallThread) {
    st->ftEventQ.PushBack(ftEvent{FTEV_CALL_ONCE, TicketID{}, {}, [this, kind, ticket, dna, memberProof, result, envProof] {
                                onVerifyChannelMember(true, kind, ticket, dna, memberProof, result, envProof);
                              }});
    return;
  }
  // Both functions are copied out under the lock and called after it is released, so a verifier
  // may itself call the setters that lock mtxTicket.
  FnVerifyChannelMember own, byKind;
  {
    std::shared_lock g(mtxTicket);
    auto it = channelInstanceTraits.find(ticket);
    if (it != channelInstanceTraits.end()) own = it->second;
    auto kt = channelKindTraits.find(kind);
    if (kt != channelKindTraits.end()) byKind = kt->second.verifyMemberFn;
  }
  // The channel's own verifier decides alone; its refusal does not fall through to the kind's.
  // With neither set the answer is false, so a kind nobody configured admits no one.
  if (own) {
    own(dna, memberProof, envProof, result);
  } else if (byKind) {
    byKind(dna, memberProof, envProof, result);
  } else if (result) {
    result(false);
  }
}

std::tuple<ChannelData, ChannelUpdateResult, Error> NetFacade::PrepareChannelJoin(const TicketID& ticket,
                                                                                  ChMemberID myDna, ChannelKind kind,
                                                                                  const Bytes& memberProof,
                                                                                  const Bytes& envProof) {
  if (!net) return {ChannelData{}, CR_NOT_CHANGED, Error::Text("no network")};
  return net->PrepareChannelJoin(ticket, myDna, kind, getChannelExpireTime(kind), memberProof, envProof);
}

Error NetFacade::RegisterChannelDecoyProofs(const TicketID& ticket, const std::vector<Bytes>& proofs) {
  return net ? net->RegisterChannelDecoyProofs(ticket, proofs) : Error::Text("no network");
}

bool NetFacade::IsSelectedForAcceptChannelJoin(const TicketID& ticket, ChMemberID rDna) {
  return net && net->IsSelectedForAcceptChannelJoin(ticket, rDna);
}

Error NetFacade::LeaveChannel(const TicketID& ticket) { return net ? net->LeaveChannel(ticket) : Error::Text("no network"); }

Error NetFacade::UpdateChannelMember(const TicketID& ticket, const ChannelData& data, const Bytes& envProof,
                                     FnOnChannelUpdated onResponse) {
  if (!net) return Error::Text("no network");
  // Stays empty when the caller wants no response, so the network is handed an empty function and
  // not a wrapper around nothing.
  FnAsyncOnChannelUpdated wrapped;
  if (onResponse)
    wrapped = [this, cb = std::move(onResponse)](bool inCallThread, TicketID t, const ChannelData* d, Error e) {
      if (inCallThread) {
        cb(t, d, e);
        return;
      }
      // The data behind the pointer belongs to the network's call, so it is copied for the later
      // tick. A null pointer stays null for the callback instead of turning into empty data.
      std::optional<ChannelData> copy;
      if (d) copy = *d;
      st->ftEventQ.PushBack(ftEvent{FTEV_CALL_ONCE, t, {}, [cb, t, copy, e] { cb(t, copy ? &*copy : nullptr, e); }});
    };
  return net->UpdateChannelMember(ticket, data, envProof, std::move(wrapped));
}

}  // namespace qc::network
