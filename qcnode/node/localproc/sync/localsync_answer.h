// The first checks of a local sync answerer (SyncAnswerer, localsync.h, or
// any with its `node`, `print` and `skipReply`): the node has a host, the
// request decodes (with the requester's data for the reply), there is a local
// ledger and it is of the request's shard.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "ledger/ledger.h"
#include "network/protocol/fasttrack.h"
#include "types/core/codec.h"
#include "util/cerrors/error.h"
#include "util/clog/clog.h"

namespace qc::node::localproc::sync {

template <class Req>
struct OpenedSyncRequest {
  std::shared_ptr<Req> q;
  types::Bytes reqData;
  std::shared_ptr<ledger::Ledger> l;  // empty when the request was declined
  Error declined;
};

// `hostNilFormat` names the request through one %s; a trace tag, when given,
// ends the shard refusal's line.
template <class Req, class Answerer>
OpenedSyncRequest<Req> OpenSyncRequest(Answerer& c, const network::ReplyKey& key, types::ByteView payload,
                                       std::string_view name,
                                       std::string_view hostNilFormat = "failed to answer %s, host is nil\n",
                                       std::optional<uint32_t> traceTag = std::nullopt) {
  namespace clog = util::clog;
  OpenedSyncRequest<Req> o;
  if (!c.node || !c.node->GetHost()) {
    c.print(clog::CL_LedgerSync, clog::L_MINOR_INFO, hostNilFormat, name);
    o.declined = c.skipReply(key, Error{});
    return o;
  }
  o.q = std::make_shared<Req>();
  types::BytesReader rd(payload);
  auto [reqData, derr] = network::protocol::UnmarshalWithReqData(rd, *o.q);
  if (derr) {
    c.print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, "failed for %v\n", derr);
    o.declined = c.skipReply(key, derr);
    return o;
  }
  std::shared_ptr<ledger::Ledger> l = c.node->GetLocalLedger();
  if (!l) {
    o.declined = c.skipReply(key, Error{});
    return o;
  }
  if (o.q->shard != l->GetShard()) {
    if (traceTag)
      c.print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "invalid request for %s, shard:%d, traceTag(%x)\n", name,
              o.q->shard, *traceTag);
    else
      c.print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "invalid request for %s, shard:%d\n", name, o.q->shard);
    o.declined = c.skipReply(key, Error{});
    return o;
  }
  o.reqData = std::move(reqData);
  o.l = std::move(l);
  return o;
}

}  // namespace qc::node::localproc::sync
