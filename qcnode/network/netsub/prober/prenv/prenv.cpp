/*
 * Builds the table of update-result names and their codes 0 to 6 on the first call; each later
 * call gives a reference to the same table.
 */
#include "network/netsub/prober/prenv/prenv.h"

namespace qc::network::netsub::prober::prenv {

const mapcmd::MapCmd& RESULT_UPDATEID() {
  static const mapcmd::MapCmd table({
      {"UPDATE_NODE_RESULT_FAIL", 0},
      {"UPDATE_NODE_RESULT_NEW", 1},
      {"UPDATE_NODE_RESULT_ADD_NEW", 2},
      {"UPDATE_NODE_RESULT_SELF", 3},
      {"UPDATE_NODE_RESULT_REPLACE", 4},
      {"UPDATE_NODE_RESULT_SHARD", 5},
      {"UPDATE_NODE_RESULT_FULL", 6},
  });
  return table;
}

}  // namespace qc::network::netsub::prober::prenv
