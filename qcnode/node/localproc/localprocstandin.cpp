// The handlers, prechecks and round jobs of the local context whose
// processing is built elsewhere in this package. Until that work lands each
// one here logs what it dropped or skipped and gives no result: a message
// is dropped, a query gets no answer, a job does nothing. The work that
// fills an entry removes it from this file.
#include "node/localproc/localproc.h"

namespace qc::node::localproc {

namespace clog = util::clog;

Error LocalContext::dropUnhandledMessage(MsgType id, std::string_view handler, std::string_view work) {
  print(clog::CL_Shard, clog::L_MINOR_INFO, "%s: message %d dropped, %s is not built\n", handler, id, work);
  return {};
}

Error LocalContext::dropUnhandledQuery(const ReplyKey& key, std::string_view handler, std::string_view work) {
  print(clog::CL_Shard, clog::L_MINOR_INFO, "%s: query %d dropped, %s is not built\n", handler, key.ID, work);
  return skipReply(key, Error{});
}

void LocalContext::skipUnbuiltJob(std::string_view job, RoundNum round, std::string_view work) {
  print(clog::CL_Shard, clog::L_MINOR_INFO, "%s(%d) skipped, %s is not built\n", job, round, work);
}

// ---- prechecks: forward nothing until the record readers exist ----

// Filled by the data trade.
bool precheckMsgDataTrade(const network::Message&, int, const network::PrecheckInfo&) { return false; }

// ---- directory notices ----


// ---- account and node moves between shards ----



Error LocalContext::onReceiveConfirmedNodeEnterShard(const network::MessagePtr& m) {
  // Filled by the node moves and shard change.
  return dropUnhandledMessage(m->GetID(), "onReceiveConfirmedNodeEnterShard", "the node move");
}

Error LocalContext::onReceiveUnconfirmedNodeEnterShard(const network::MessagePtr& m) {
  return dropUnhandledMessage(m->GetID(), "onReceiveUnconfirmedNodeEnterShard", "the node move");
}

// ---- held accounts ----

// ---- receive and monitoring lists ----



// ---- data trade ----

Error LocalContext::onReceiveQueryDataTrade(const ReplyKey& key, const PeerRef&, ByteView) {
  // Filled by the data trade.
  return dropUnhandledQuery(key, "onReceiveQueryDataTrade", "the data trade");
}

// ---- jobs of the round hook ----

void LocalContext::ProcessPendingShardMessages(RoundNum round) {
  // The directory notices are built; the rest is filled by the node moves
  // and shard change.
  processPendingNotifyDirMessages(round);
  processPendingAccountEnterShardMessages(round);
  skipUnbuiltJob("ProcessPendingShardMessages", round, "the pending node-enter processing");
  processPendingUpdateRecvListMessages(round);
}

void LocalContext::processAccountMoveShardEvents(RoundNum round) {
  // Filled by the move-shard events, emigration and immigration.
  skipUnbuiltJob("processAccountMoveShardEvents", round, "the move-shard event processing");
}

// ---- the local ledger sync protocol: elements built elsewhere ----


}  // namespace qc::node::localproc
