// The node's start-up facts that tests and the runner read.
#pragma once

#include <utility>
#include <vector>

#include "network/message.h"

namespace qc::node {

// The node query messages 50 to 56 with their names, in the order they are
// registered (56 before 54).
const std::vector<std::pair<network::MsgType, const char*>>& NodeQueryMessageNames();

}  // namespace qc::node
