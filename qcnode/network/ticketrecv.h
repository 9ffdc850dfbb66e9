// The facade's side of fast-track ticket traffic, and the callback types of
// the fast-track set-up.
//
// The peer network calls these from its own tasks: OnReceiveByTicket with a
// message that came by a ticket (handled at once on the calling task),
// OnIncomingByTicket when a ticket message starts to arrive and
// OnTicketExpired when a ticket ended (both queue an event for the node's
// processing thread and return at once). A receiver that does not take
// ticket traffic keeps the defaults, which refuse.
#pragma once

#include <functional>

#include "network/message.h"
#include "util/cerrors/error.h"

namespace qc::network {

// Data the facade carries between guest and host without looking inside:
// the guest's request and the host's transit data.
using RequestData = Bytes;
using EndpointData = Bytes;

// (in-call-thread flag, ticket id, transit data, error).
using FnAsyncOnTransitReady =
    std::function<void(bool inCallThread, const TicketID& ticket, const EndpointData& data, const Error& err)>;

class IFacadeTicketReceiver {
 public:
  virtual ~IFacadeTicketReceiver() = default;
  virtual Error OnReceiveByTicket(const Chunk& data, const TicketID& ticket) {
    (void)data;
    (void)ticket;
    return Error::Text("ticket traffic is not taken");
  }
  virtual Error OnIncomingByTicket(const TicketID& ticket) {
    (void)ticket;
    return Error::Text("ticket traffic is not taken");
  }
  virtual Error OnTicketExpired(const TicketID& ticket) {
    (void)ticket;
    return Error::Text("ticket traffic is not taken");
  }
};

}  // namespace qc::network
