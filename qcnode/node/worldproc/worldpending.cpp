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

Error WorldContext::onReceiveNotifyCompleteMoveShard(const network::MessagePtr&) {
  logUnbuiltWorldJob(*this, "onReceiveNotifyCompleteMoveShard", getRound());
  return {};
}

void WorldContext::checkAndSplitShardImmediately(RoundNum round) {
  logUnbuiltWorldJob(*this, "checkAndSplitShardImmediately", round);
}

void WorldContext::checkAndProcessReliableNode(RoundNum round) {
  logUnbuiltWorldJob(*this, "checkAndProcessReliableNode", round);
}

}  // namespace qc::node::worldproc

namespace qc::node::worldproc {

bool precheckMsgNotifyShardRS(const network::Message&, int, const network::PrecheckInfo&) { return false; }

Error WorldContext::onReceiveNotifyShardRS(const network::MessagePtr&) {
  logUnbuiltWorldJob(*this, "onReceiveNotifyShardRS", getRound());
  return {};
}
Error WorldContext::onReceiveNotifyShardRSFromCommittee(const network::MessagePtr&) {
  logUnbuiltWorldJob(*this, "onReceiveNotifyShardRSFromCommittee", getRound());
  return {};
}
Error WorldContext::onReceiveRequestShardRS(const network::ReplyKey& key, const network::PeerRef&, types::ByteView) {
  logUnbuiltWorldJob(*this, "onReceiveRequestShardRS", getRound());
  return skipReply(key, {});
}
void WorldContext::checkAndRequestShardRS(RoundNum round) { logUnbuiltWorldJob(*this, "checkAndRequestShardRS", round); }

}  // namespace qc::node::worldproc
