// Counters of the peer network's running background tasks, per node and per
// start site. Nothing in the system reads them: they serve inspection.
//
// A task's starter calls Inc right before it starts the task and hands the
// returned key to the task, which calls Dec when it ends. The node key is
// the node's id as its 32 raw bytes (empty for the zero id); the label
// names the start site. One process-wide table, guarded by one lock; any
// thread may count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/netsub/nodeid/nodeid.h"
#include "util/strfmt/source_location.h"

namespace qc::network::peerxnet::taskstat {

// What taskstat needs of a node.
class ICNode {
 public:
  virtual ~ICNode() = default;
  virtual netsub::nodeid::NodeID GetNodeID() const = 0;
};

struct TaskStat {
  uint32_t Num = 0;  // running now
  uint32_t Max = 0;  // the highest Num seen
  bool operator==(const TaskStat&) const = default;
};

struct ComplexKey {
  std::string id;     // the node key
  std::string Where;  // the start-site label
  // Counts the task as ended.
  void Dec() const;
};

// Counts one more running task of the node at `label`.
ComplexKey Inc(const ICNode& node, std::string_view label);
// The counting behind Inc and Dec (the session transport calls dec itself).
void inc(std::string_view id, std::string_view label);
// One less, never below 0; missing entries are made.
void dec(std::string_view id, std::string_view label);

// The counter of a node key and label, for inspection.
std::optional<TaskStat> Get(std::string_view id, std::string_view label);

// "file:line" of the caller, as a start-site label.
std::string Here(qc::util::SourceLocation at = qc::util::SourceLocation::current());

}  // namespace qc::network::peerxnet::taskstat
