// The world operations whose processing is not built in this package yet:
// each logs what it skips and leaves the world view unchanged. A message
// dropped here gets no answer.
#include "node/worldproc/world.h"

namespace qc::node::worldproc {

namespace {
void logUnbuiltWorldJob(WorldContext& c, std::string_view job, RoundNum round) {
  c.print(util::clog::CL_Shard.value(), util::clog::L_MINOR_INFO, "%s, round:%d: not processed by this node\n", job,
          round);
}
}  // namespace

void WorldContext::checkAndSplitShardImmediately(RoundNum round) {
  logUnbuiltWorldJob(*this, "checkAndSplitShardImmediately", round);
}

Error WorldContext::checkAndSplitShard(RoundNum round, bool) {
  logUnbuiltWorldJob(*this, "checkAndSplitShard", round);
  return {};
}

void WRSConsensus::checkAndTriggerAddShard(const WorldRoundState& w, const WorldRoundState*) {
  print(util::clog::CL_Shard.value(), util::clog::L_MINOR_INFO, "checkAndTriggerAddShard, round:%d: not processed by this node\n",
        w.Core.NextRound);
}

}  // namespace qc::node::worldproc
