// Handler registry, dispatch and suspension.
#include "network/facadestate.h"
#include "network/netfacade.h"
#include "types/core/switches.h"
#include "util/clog/countedline.h"
#include "util/swatch/swatch.h"

namespace qc::network {

namespace clog = util::clog;
namespace swatch = util::swatch;

// Adapts a callback that takes no ticket to the ticket form and registers it through
// SetMessageHandlerTicket, so both kinds share one table and one call path.
void NetFacade::SetMessageHandler(MsgType msgID, SuspendType suspendable, bool callSelf, bool massBroadcast,
                                  FnOnMessage cb) {
  FnOnMessageTicket f;
  // An empty callback must stay empty here. Wrapped in the lambda it would look callable, and the
  // onRecv test in callMessageHandler would no longer skip it.
  if (cb) f = [cb = std::move(cb)](const MessagePtr& m, const TicketID*) { return cb(m); };
  SetMessageHandlerTicket(msgID, suspendable, callSelf, massBroadcast, std::move(f));
}

// Registers or replaces the handler of an id. Bits outside MSG_ID_MASK are dropped, so two ids
// that differ only there share one entry. An empty callback still makes an entry, with its flags
// but no onRecv, and callMessageHandler then treats the message as unhandled.
void NetFacade::SetMessageHandlerTicket(MsgType msgID, SuspendType suspendable, bool callSelf, bool massBroadcast,
                                        FnOnMessageTicket cb) {
  const MsgType id = msgID & MSG_ID_MASK;
  auto h = std::make_shared<msgHandler>();
  h->suspendable = suspendable;
  h->callSelf = callSelf;
  h->massBroadcast = massBroadcast;
  h->name = MsgTypeString(id);
  if (cb) {
    const int tag = static_cast<int>(Tag);
    // The closure owns copies of the tag, name and callback, so it needs neither the facade nor
    // the table entry while it runs.
    h->onRecv = [tag, name = h->name, cb = std::move(cb)](const MessagePtr& m, const TicketID* t) -> Error {
      swatch::IncreaseProfGroupCount(tag, "callMsgHandler", name);
      const swatch::HoldProf p = swatch::Prof(tag, name);
      Error e = cb(m, t);
      p.End(tag);
      return e;
    };
  }
  // The handler is complete before the lock is taken, so readers see either the old entry or the
  // finished new one.
  std::unique_lock g(mtxHandlers);
  msgHandlers[id] = std::move(h);
}

void NetFacade::SetPeerMessageHandler(MsgType msgID, SuspendType suspendable, bool recvOnce, FnOnPeerMessage cb) {
  const MsgType id = msgID & MSG_ID_MASK;
  auto h = std::make_shared<peerMsgHandler>();
  h->suspendable = suspendable;
  h->name = MsgTypeString(id);
  if (cb) {
    const int tag = static_cast<int>(Tag);
    h->onRecv = [tag, name = h->name, cb = std::move(cb)](const PeerRef& p, const MessagePtr& m,
                                                           NetworkTime t) -> Error {
      swatch::IncreaseProfGroupCount(tag, "callPeerMsgHandler", name);
      const swatch::HoldProf hp = swatch::Prof(tag, name);
      Error e = cb(p, m, t);
      hp.End(tag);
      return e;
    };
  }
  {
    // The inner block releases mtxHandlers before setPrecheckRecvOnce takes mtxPrecheckers; the
    // two locks are not nested.
    std::unique_lock g(mtxHandlers);
    peerMsgHandlers[id] = std::move(h);
  }
  if (recvOnce) setPrecheckRecvOnce(id);
}

void NetFacade::setPrecheckRecvOnce(MsgType id) {
  std::lock_guard g(mtxPrecheckers);
  // Indexing creates the entry if the id has none and otherwise changes this one field, so a
  // prechecker set earlier survives. SetMessagePropagatePrechecker likewise leaves recvOnce alone,
  // and the two may be called in either order.
  msgPrecheckers[id].recvOnce = true;
}

void NetFacade::SetMessagePropagatePrechecker(MsgType msgID, FnPrecheckMsgForPropagate cb) {
  if (!types::TF_USE_MSG_PRECHECK) return;
  std::lock_guard g(mtxPrecheckers);
  msgPrecheckers[msgID & MSG_ID_MASK].prechecker = std::move(cb);
}

namespace {
std::shared_ptr<queryHandler> newQueryHandler(TimeDuration expireDuration, SuspendType suspendable, bool shareQA,
                                              bool propagate, bool callSelf, FnGetKey getKey, FnOnQuery onQuery) {
  auto h = std::make_shared<queryHandler>();
  h->expireDuration = expireDuration;
  h->suspendable = suspendable;
  h->shareQA = shareQA;
  h->propagate = propagate;
  h->callSelf = callSelf;
  h->getKey = std::move(getKey);
  h->onQuery = std::move(onQuery);
  return h;
}
}  // namespace

void NetFacade::SetQueryHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool callSelf,
                                FnGetKey getKey, FnPrecheckMsgForPropagate precheck, FnOnQuery onQuery) {
  if (!getKey) getKey = GetWholeDataKey;
  // The two literals are shareQA and propagate: a query shares its answers and is propagated. The
  // peer variant passes true and false, a survey false and true, a peer survey false for both.
  auto h = newQueryHandler(expireDuration, suspendable, true, true, callSelf, std::move(getKey), std::move(onQuery));
  {
    std::unique_lock g(mtxHandlers);
    queryHandlers[msgID & MSG_ID_MASK] = std::move(h);
  }
  // Without a precheck nothing is written, so one registered earlier for this id stays in force.
  if (precheck) SetMessagePropagatePrechecker(msgID, std::move(precheck));
}

void NetFacade::SetPeerQueryHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable,
                                    bool callSelf, FnGetKey getKey, FnOnQuery onQuery) {
  if (!getKey) getKey = GetWholeDataKey;
  auto h = newQueryHandler(expireDuration, suspendable, true, false, callSelf, std::move(getKey), std::move(onQuery));
  std::unique_lock g(mtxHandlers);
  queryHandlers[msgID & MSG_ID_MASK] = std::move(h);
}

void NetFacade::SetPowSurveyHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable,
                                    bool callSelf, FnGetPowIdentifier getPowIdentifier, uint64_t powThreshold,
                                    int64_t powAccessCount, TimeDuration powLimitTime,
                                    FnPrecheckMsgForPropagate precheck, FnOnQuery onSurvey) {
  // Surveys are keyed with GetDigestKey, and callers cannot choose another key function as they
  // can for queries.
  auto h = newQueryHandler(expireDuration, suspendable, false, true, callSelf, GetDigestKey, std::move(onSurvey));
  // With the deterministic-random test switch on, the identifier function is left empty, while the
  // threshold, access count and limit time below are still stored.
  if (!types::TF_DETERMINISTIC_RANDOM_FOR_TEST) h->getPowIdentifier = std::move(getPowIdentifier);
  h->powThreshold = powThreshold;
  h->powAccessCount = powAccessCount;
  h->powLimitTime = powLimitTime;
  {
    std::unique_lock g(mtxHandlers);
    queryHandlers[msgID & MSG_ID_MASK] = std::move(h);
  }
  if (precheck) SetMessagePropagatePrechecker(msgID, std::move(precheck));
}

void NetFacade::SetSurveyHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable, bool callSelf,
                                 FnPrecheckMsgForPropagate precheck, FnOnQuery onSurvey) {
  // A plain survey is a PoW survey with no identifier function and with zero threshold, access
  // count and limit time.
  SetPowSurveyHandler(msgID, expireDuration, suspendable, callSelf, nullptr, 0, 0, TimeDuration(0),
                      std::move(precheck), std::move(onSurvey));
}

void NetFacade::SetPeerSurveyHandler(MsgType msgID, TimeDuration expireDuration, SuspendType suspendable,
                                     FnOnQuery onSurvey) {
  auto h = newQueryHandler(expireDuration, suspendable, false, false, false, GetDigestKey, std::move(onSurvey));
  std::unique_lock g(mtxHandlers);
  queryHandlers[msgID & MSG_ID_MASK] = std::move(h);
}

void NetFacade::DeleteQueryHandler(MsgType msgID) {
  std::unique_lock g(mtxHandlers);
  // Removes only the table entry. A caller that already holds the handler from findQueryHandler
  // keeps it alive, and a prechecker set for the id remains.
  queryHandlers.erase(msgID & MSG_ID_MASK);
}

bool NetFacade::IsSurvey(MsgType msgID) {
  auto h = findQueryHandler(msgID & MSG_ID_MASK);
  // A survey is recognised by shareQA being false; an id without a query handler gives false as
  // well.
  return h && !h->shareQA;
}

void NetFacade::AddPeerConnectHandler(FnOnPeer cb) { peerConnectHandlers.push_back(std::move(cb)); }
void NetFacade::AddPeerDisconnectHandler(FnOnPeer cb) { peerDisconnectHandlers.push_back(std::move(cb)); }
void NetFacade::AddTicketExpireHandler(FnOnTicketExpire cb) { ticketExpireHandlers.push_back(std::move(cb)); }

// Flags are bits that add up without counting. Suspending 1 and then 2 gives state 3, and lifting
// 1 leaves 2. Suspending the same flag twice is undone by a single lift.
void NetFacade::SuspendMessage(SuspendType flags, bool suspend) {
  std::lock_guard g(mtxSuspended);
  if (suspend) {
    suspendedState |= flags;
    return;
  }
  const SuspendType before = suspendedState;
  suspendedState &= static_cast<SuspendType>(~flags);
  // Raised only when a bit was really cleared, so lifting flags that were not set signals nothing.
  if (suspendedState != before) suspendedLifted = true;
}

bool NetFacade::IsSuspended(SuspendType flags) {
  std::lock_guard g(mtxSuspended);
  // One common bit is enough: flags 3 against state 2 count as suspended.
  return (flags & suspendedState) != 0;
}

// Expects an id already reduced with MSG_ID_MASK. The returned shared pointer outlives the lock,
// so the handler runs unlocked and may itself register or replace handlers.
std::shared_ptr<msgHandler> NetFacade::findMsgHandler(MsgType id) {
  std::shared_lock g(mtxHandlers);
  auto it = msgHandlers.find(id);
  return it == msgHandlers.end() ? nullptr : it->second;
}

std::shared_ptr<peerMsgHandler> NetFacade::findPeerMsgHandler(MsgType id) {
  std::shared_lock g(mtxHandlers);
  auto it = peerMsgHandlers.find(id);
  return it == peerMsgHandlers.end() ? nullptr : it->second;
}

std::shared_ptr<queryHandler> NetFacade::findQueryHandler(MsgType id) {
  std::shared_lock g(mtxHandlers);
  auto it = queryHandlers.find(id);
  return it == queryHandlers.end() ? nullptr : it->second;
}

// The first result is true only when the message was queued because of suspension. A missing
// handler and a successful call both give false with no error; a refusal gives false with the
// handler's error.
std::pair<bool, Error> NetFacade::callMessageHandler(const PeerRef& source,
                                                     const std::shared_ptr<const TicketID>& ticket,
                                                     const MessagePtr& m) {
  const int tag = static_cast<int>(Tag);
  swatch::IncreaseProfCount(tag, "netCallMessageHandler");
  auto h = findMsgHandler(m->GetID());
  if (!h || !h->onRecv) return {false, {}};
  // A handler with zero flags is never held back, and the test spares it the suspension lock.
  if (h->suspendable != 0 && IsSuspended(h->suspendable)) {
    st->suspendedEventQ.PushBack(suspendedEvent{event{EV_BROADCAST, source, ticket, m, 0, {}}, h->suspendable});
    return {true, {}};
  }
  const TicketID* t = ticket.get();
  // The handler gets a null ticket only when there is neither ticket nor source. A message from a
  // peer without a ticket arrives with the address of EmptyTicketID, which lets the handler tell
  // the two cases apart.
  if (!t && source) t = &EmptyTicketID;
  Error e = h->onRecv(m, t);
  if (e) {
    // A peer may send refused messages at will: a line of a kind (the
    // message and the error's kind) at most every 10 s, the others counted.
    static clog::CountedLines refused(clog::CL_Network, 3);
    if (refused.Note(util::strfmt::Sprintf("OnReceiveMessage failed, msg:%v, err:%s", MsgTypeString(m->GetID()),
                                     clog::ErrorKind(e.text()))))
      clog::PrintfOutside(clog::CL_Network, 3, "N%d#%02d OnReceiveMessage failed, msg:%v, peer:%.2x, err:%v\n",
                   GetLocalShard(), Tag, MsgTypeString(m->GetID()), GetNodeID(source), clog::OutsideText(e.text()));
    return {false, e};
  }
  return {false, {}};
}

void NetFacade::callPeerMessageHandler(const PeerRef& peer, const MessagePtr& m, LocalTime arrival) {
  const int tag = static_cast<int>(Tag);
  swatch::IncreaseProfCount(tag, "netRbCallPeerMsgHandler");
  auto h = findPeerMsgHandler(m->GetID());
  if (!h || !h->onRecv) return;
  if (h->suspendable != 0 && IsSuspended(h->suspendable)) {
    // The event keeps the original arrival time rather than the time of queueing, and the peer as
    // it was given, before refreshPID.
    st->suspendedEventQ.PushBack(suspendedEvent{event{EV_PEER_MESSAGE, peer, nullptr, m, arrival, {}}, 0});
    return;
  }
  // The refreshed peer, not the one passed in, goes to both the handler and the log line.
  const PeerRef p = refreshPID(peer);
  // The handler is given the moment of arrival converted to network time, so a delay before this
  // call does not shift it.
  Error e = h->onRecv(p, m, timer.GetNetworkTimeFromLocalTime(arrival));
  static clog::CountedLines refused(clog::CL_Network, 3);
  // The error is tested first, so successful calls are not counted as refusals. The key holds the
  // message type and the kind of error, not the full text, so differing details fall under one
  // line.
  if (e && refused.Note(util::strfmt::Sprintf("OnReceivePeerMessage failed, msg:=%v, err:%s", MsgTypeString(m->GetID()),
                                        clog::ErrorKind(e.text()))))
    clog::PrintfOutside(clog::CL_Network, 3, "N%d#%02d OnReceivePeerMessage failed,  msg:=%v, peer:%.2x, err:%v\n",
                 GetLocalShard(), Tag, MsgTypeString(m->GetID()), GetNodeID(p), clog::OutsideText(e.text()));
}

}  // namespace qc::network
