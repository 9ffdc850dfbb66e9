// The network-integrity channel of the reliable nodes: its record.
#pragma once

#include "network/message.h"
#include "node/worldproc/worldnode.h"

namespace qc::node::worldproc {

class IntegrityChContext {
 public:
  INodeIntCh* node = nullptr;
  // The joined channel's ticket; the empty ticket while not joined.
  network::TicketID ticket{};
};

}  // namespace qc::node::worldproc
