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

// ---- data trade ----

Error LocalContext::onReceiveQueryDataTrade(const ReplyKey& key, const PeerRef&, ByteView) {
  // Filled by the data trade.
  return dropUnhandledQuery(key, "onReceiveQueryDataTrade", "the data trade");
}

}  // namespace qc::node::localproc
