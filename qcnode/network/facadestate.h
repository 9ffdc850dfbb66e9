// The parts of the network facade's state whose headers its users need not
// read: the histories (duplicate checkers), the event queues and the pull
// gossip. For the facade's own .cpp files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "network/facadedefs.h"
#include "network/gossip.h"
#include "network/message.h"
#include "util/dupchk/dupchecker.h"
#include "util/queue/queue.h"

namespace qc::network {

struct event {
  int64_t type_ = 0;
  PeerRef nid;
  std::shared_ptr<const TicketID> ticket;
  MessagePtr m;
  LocalTime time = 0;
  Bytes sumForDebugging;
};
struct suspendedEvent {
  event ev;
  SuspendType types = 0;
};
struct ftEvent {
  int type_ = 0;
  TicketID ticket{};
  Bytes data;
  std::function<void()> cb;
};

struct facadeState {
  util::dupchk::DuplicationChecker<PeerRef, uint8_t> closedPids;
  util::queue::Queue<event> eventQ;
  util::queue::Queue<suspendedEvent> suspendedEventQ;
  util::dupchk::DuplicationChecker<MsgKey, LocalTime, msgKeyHash> largeDataRecvHistory;
  util::dupchk::DuplicationChecker<MsgKey, DataSlice, msgKeyHash> largeDataSendHistory;
  util::dupchk::DuplicationChecker<MsgKey, msgFwdStage, msgKeyHash> propagateMsgHistory;
  util::dupchk::DuplicationChecker<knockKey, uint8_t, knockKeyHash> largeDataKnocks;
  gossipHistoryContext gossipHandler;
  util::queue::Queue<ftEvent> ftEventQ;
};

}  // namespace qc::network
