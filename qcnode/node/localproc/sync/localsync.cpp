// What every local sync element shares: the sync context, the common send
// path, query ids, critical sync errors, the message table 400 to 409 and
// the check against the node's own proposed round state.
#include "node/localproc/sync/localsync.h"

#include "ledger/ledger.h"
#include "util/assert/assert.h"

namespace qc::node::localproc::sync {

namespace clog = util::clog;

namespace {
// A finished line through the node's log.
void lsPrintLine(ILocalSyncNode* node, clog::Bits category, unsigned level, const std::string& line) {
  // Without a node the line is dropped.
  if (!node) return;
  // The finished line is passed as the argument of "%s" and not as the format, so a percent sign
  // inside an error text is printed and not read as a format verb.
  clog::detail::withArgs([&](clog::Args a) { (void)node->Print(category.value(), level, "%s", a); }, line);
}
}  // namespace

// Each row gives the message id, how it is answered, its expiry in seconds and whether it is a
// long exchange. The row order matters: initSyncProtocol pairs row i with entry i of its own
// handler list, so a row added, removed or moved here needs the same change there.
const std::vector<SyncMsgRegistration>& SyncMessageTable() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<SyncMsgRegistration> table = {
      {MSG_SYNC_LATEST_RS, SyncMsgKind::Survey, 10, false},
      {MSG_SYNC_EPOCH_STATE, SyncMsgKind::SyncQuery, 30, false},
      {MSG_SYNC_RS_CHAIN, SyncMsgKind::SyncQuery, 40, false},
      {MSG_SYNC_DIRECTORY, SyncMsgKind::SyncQuery, 30, true},
      {MSG_SYNC_ACCOUNTS, SyncMsgKind::SyncQuery, 40, true},
      {MSG_SYNC_RECEIVE_LIST, SyncMsgKind::SyncQuery, 40, true},
      {MSG_SYNC_VM_PREVIEW_HASHTABLE, SyncMsgKind::SyncQuery, 40, true},
      {MSG_SYNC_EXPRESS_TX_REF_LIST, SyncMsgKind::SyncQuery, 40, true},
      {MSG_SYNC_CURRENT_LIST, SyncMsgKind::SyncQuery, 40, true},
      {MSG_REQUEST_CURRENT_VM_PREVIEW_RESULT_LIST, SyncMsgKind::PeerQuery, 40, false},
  };
  return table;
}

// ---- prechecks ----

bool precheckMsgEpochStateSync(const network::Message& m, int offset, const network::PrecheckInfo&) {
  // The blank request and answer records tell the shared check which two types this message
  // carries.
  msgRequestEpochStateSync q;
  msgReplyEpochStateSync a;
  return network::protocol::DefaultPrecheckFasttrack(m, offset, q, a);
}

bool precheckMsgRSChainSync(const network::Message& m, int offset, const network::PrecheckInfo&) {
  msgRequestRSChainSync q;
  msgReplyRSChainSync a;
  return network::protocol::DefaultPrecheckFasttrack(m, offset, q, a);
}

// Uses the long form of the check, in line with the account row of the message table, which is
// marked as a long exchange; the epoch-state and chain rows are not.
bool precheckMsgAccountsSync(const network::Message& m, int offset, const network::PrecheckInfo&) {
  msgRequestAccountsSync q;
  msgReplyAccountsSync a;
  return network::protocol::DefaultPrecheckLongFasttrack(m, offset, q, a);
}

// ---- the sync context ----

LedgerSyncContext::LedgerSyncContext(ILocalSyncNode* n, std::shared_ptr<ledger::Ledger> l,
                                     network::protocol::SurveySyncContext* latestRS)
    : node(n), ledger(std::move(l)), latestRSSyncContext(latestRS) {}

void LedgerSyncContext::printArgs(unsigned level, std::string_view format, clog::Args args) {
  // Tested before anything is formatted, so a quiet node pays nothing for these lines.
  if (!node || !node->IsVerbose()) return;
  std::array<uint8_t, 2> id{};
  if (network::NetFacade* net = node->GetNetFacade()) {
    // The first two bytes of the node id are enough to tell nodes apart in a log; they stay zero
    // when there is no network facade.
    const network::NodeID& nid = network::GetNodeID(net->GetPID());
    std::copy(nid.begin(), nid.begin() + 2, id.begin());
  }
  // With no ledger the prefix shows shard -1 and tag 0; shard 0 with tag 3 starts the line with
  // "N0#03".
  const ShardNum shard = ledger ? ledger->GetShard() : -1;
  const int64_t tag = ledger && ledger->Tag ? *ledger->Tag : 0;
  const std::string line =
      util::strfmt::Sprintf("N%d#%02d(%.2x) ", shard, tag, id) + util::strfmt::Format(format, args);
  lsPrintLine(node, clog::CL_LedgerSync, level, line);
}

// A non-null pointer is not enough: this context shares ownership, so the ledger object outlives
// its deletion by the node, and only IsAvailable tells the two states apart.
bool LedgerSyncContext::ledgerAlive() const { return ledger && ledger->IsAvailable(); }

network::protocol::SendQRAPtr LedgerSyncContext::shardDest() const {
  auto d = std::make_shared<network::protocol::QueryDest>(node ? node->GetNetFacade() : nullptr);
  network::Bitset set;
  const ShardNum shard = ledger ? ledger->GetShard() : -1;
  // The set is sized to end exactly at the shard's own bit: shard 2 gives a size of 3 with only
  // bit 2 set. A negative shard leaves the set empty.
  if (shard >= 0) {
    set.Init(static_cast<int>(shard) + 1);
    set.SetAt(static_cast<int>(shard));
  }
  d->ShardSet = set;
  return d;
}

Error LedgerSyncContext::SendSyncRequest_SelectFirstN(network::protocol::SyncConnHolder& th, int selectCount,
                                                      network::MsgType id, const network::IMarshal* msga,
                                                      const network::IMarshal* msgd, network::protocol::FnSyncReturn onReturn,
                                                      network::protocol::FnQRRAExpire onExpire) {
  // These early errors come back only as the return value; neither callback runs for them, so the
  // caller must handle the failure itself.
  if (!node || !ledger) return Error::Text("sync context without node or ledger");
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return Error::Text("no network facade");
  // The callbacks hold this context, and through it the ledger: an expiry
  // after the ledger was swapped out still finds it, and drops the call
  // when the ledger was deleted meanwhile.
  auto self = shared_from_this();
  // Only the expiry is wrapped. onReturn is passed on as it is, so a reply handler that touches
  // the ledger has to check for itself that it is still available.
  network::protocol::FnQRRAExpire wrapped = [self, id, onExpire = std::move(onExpire)](int step, int ansCount, int rqCount,
                                                                              WaitEvent wev) {
    // When the ledger is gone the caller's onExpire is skipped and just a log line remains, so
    // callers must not count on onExpire for cleanup they need in every case.
    if (!self->ledgerAlive()) {
      self->Print(clog::L_NORMAL_INFO, "SendSyncRequest - %s expired after ledger deleted\n",
                  network::MsgTypeString(id));
      return;
    }
    if (onExpire) onExpire(step, ansCount, rqCount, wev);
  };
  return th.SendSyncRequest_SelectFirstN(selectCount, net, shardDest(), node->GetHostValidateSecretKey(), id, false,
                                         msga, msgd, std::move(onReturn), std::move(wrapped));
}

// Works like SendSyncRequest_SelectFirstN, but the exchange carries a query id: qidArg goes out
// with the request, and the expiry callback receives an id as its first argument, with which the
// caller can tell its exchanges apart.
Error LedgerSyncContext::SendLongSyncRequest_SelectFirstN(network::protocol::SyncConnHolder& th, int64_t qidArg,
                                                          int selectCount, network::MsgType id,
                                                          const network::IMarshal* msga, const network::IMarshal* msgd,
                                                          network::protocol::FnRecvReply onReturn,
                                                          network::protocol::FnLongExpire onExpire) {
  if (!node || !ledger) return Error::Text("sync context without node or ledger");
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return Error::Text("no network facade");
  // Needs the context to be owned by a shared_ptr; on one built on the stack, shared_from_this
  // throws.
  auto self = shared_from_this();
  network::protocol::FnLongExpire wrapped = [self, id, onExpire = std::move(onExpire)](int64_t q, int step, int ansCount,
                                                                              int rqCount, WaitEvent wev) {
    // The same rule as for short requests: an expiry after the ledger's deletion is logged and
    // goes no further.
    if (!self->ledgerAlive()) {
      self->Print(clog::L_NORMAL_INFO, "SendSyncRequest - %s expired after ledger deleted\n",
                  network::MsgTypeString(id));
      return;
    }
    if (onExpire) onExpire(q, step, ansCount, rqCount, wev);
  };
  return th.SendLongSyncRequest_SelectFirstN(qidArg, selectCount, net, shardDest(), node->GetHostValidateSecretKey(),
                                             id, false, msga, msgd, std::move(onReturn), std::move(wrapped));
}

void LedgerSyncContext::SetQid(int64_t q) {
  const ShardNum shard = ledger ? ledger->GetShard() : -1;
  const int64_t tag = ledger && ledger->Tag ? *ledger->Tag : 0;
  // A qid other than 0 means a sync is still under way, and the new one takes its place. With qid
  // 7, SetQid(9) logs that 7 was dropped by 9 and then stores 9. Nothing is cancelled here; the
  // older sync merely loses its id.
  if (qid != 0)
    clog::Printf(clog::CL_Ledger, clog::L_CRITICAL_ERROR, false,
                 "N%d#%02d iblt rcvinfo - setQid - qid:%v sync dropped by qid:%v\n", shard, tag, qid, q);
  qid = q;
}

void LedgerSyncContext::ResetQid() {
  const ShardNum shard = ledger ? ledger->GetShard() : -1;
  const int64_t tag = ledger && ledger->Tag ? *ledger->Tag : 0;
  // Logged before the reset, while the old id is still known.
  clog::Printf(clog::CL_Ledger, clog::L_NORMAL_INFO, false, "N%d#%02d iblt rcvinfo - resetQid - old qid:%v\n", shard,
               tag, qid);
  // 0 stands for no sync under way, which is the value SetQid tests, so a sync that ends without
  // this reset makes the next SetQid log a dropped one.
  qid = 0;
}

void LedgerSyncContext::onCriticalSyncError(network::protocol::SyncElements element, const Error& err) {
  const ShardNum shard = ledger ? ledger->GetShard() : -1;
  const int64_t tag = ledger && ledger->Tag ? *ledger->Tag : 0;
  // Unlike printArgs, this does not ask IsVerbose: a critical error is printed on a quiet node
  // too.
  const std::string line = util::strfmt::Sprintf("N%d#%02d \x1b[41mCritical sync error happened, element:%v\x1b[0m, err:%v\n",
                                                 shard, tag, network::protocol::SingleSeToStr(element), err);
  lsPrintLine(node, clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, line);
  // The full error goes out as a second line at a lower level, which keeps the critical line
  // short.
  lsPrintLine(node, clog::CL_LedgerSync, clog::L_MINOR_INFO, util::strfmt::Sprintf("error detail:\n%+v\n", err));
  util::assert::Should(false, "");
}

Error DeclineQuery(network::NetFacade* net, const ReplyKey& key, Error err) {
  // With no facade there is nobody to tell, so the error goes straight back to the caller.
  if (!net) return err;
  // A key with OptTag set is declined through the sync protocol's own skip, any other key through
  // the facade. Handlers can therefore decline both kinds of query in the table with one call.
  if (key.OptTag.has_value()) return network::protocol::SkipSyncRequest(net, key, std::move(err));
  return net->SkipReply(key, std::move(err));
}

// ---- the answering side ----

SyncAnswerer::SyncAnswerer() : life_(std::make_shared<SyncAnswerer*>(this)) {}

// life_ is a shared cell that holds a pointer to this object, and callbacks keep only weak
// references to it. One that has already locked the cell keeps it alive past this destructor, so
// expiry alone would not show the end; the null does. The cell is a plain pointer, so the
// destructor must not run at the same time as a callback reading it.
SyncAnswerer::~SyncAnswerer() {
  // Callbacks that are still queued see the answerer gone.
  *life_ = nullptr;
}

Error SyncAnswerer::skipReply(const ReplyKey& key, Error err) {
  return DeclineQuery(node ? node->GetNetFacade() : nullptr, key, std::move(err));
}

bool SyncAnswerer::isMatchingToProposedRS(ledger::Ledger& l, RoundNum round, const Digest* acctHash,
                                          const Digest* recvHash, const Digest* expressTxRefHash,
                                          const Digest* dirHash, const Digest* vmPreviewHash) {
  const ledger::roundstate::RSCore* proposed = l.roundStates.GetProposedRS(round);
  // A proposal kept for a different round counts as no proposal.
  if (proposed && proposed->NextRound != round) proposed = nullptr;
  std::shared_ptr<ledger::roundstate::RoundState> validated = l.GetValidatedRoundState(round);
  if (!proposed || !validated || validated->Core.NextRound != round) return false;
  // Pairs each digest with the member it belongs to, so that one loop can read the same field from
  // both the proposed and the validated state.
  const std::pair<const Digest*, Digest ledger::roundstate::RSCore::*> checks[] = {
      {acctHash, &ledger::roundstate::RSCore::AcctHash},
      {recvHash, &ledger::roundstate::RSCore::RecvHash},
      {expressTxRefHash, &ledger::roundstate::RSCore::ExpressTxRefHash},
      {dirHash, &ledger::roundstate::RSCore::DirHash},
      {vmPreviewHash, &ledger::roundstate::RSCore::VmPreviewHash},
  };
  for (const auto& [h, field] : checks) {
    // A null digest means the caller has nothing to compare for that field, and it is passed over.
    if (!h) continue;
    // A given digest has to equal both states; differing from either one ends the check.
    if (*h != proposed->*field || *h != validated->Core.*field) return false;
  }
  util::assert::Should(false, "");
  return true;
}

void SyncAnswerer::initSyncProtocol(network::NetFacade* net) {
  if (!net) {
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "initSyncProtocol: no network facade\n");
    return;
  }
  // The facade can call a handler after this answerer is gone, so the handlers hold this weak
  // token and not `this`.
  const std::weak_ptr<SyncAnswerer*> w = LifeToken();
  using QueryFn = Error (SyncAnswerer::*)(const ReplyKey&, const PeerRef&, ByteView);
  auto onQuery = [w](QueryFn fn, const char* name) -> network::FnOnQuery {
    // fn and name are copied into the handler because the local handler list ends with this
    // method, while the facade keeps the handler. The names are string literals, so copying the
    // pointer is enough.
    return [w, fn, name](const ReplyKey& key, const PeerRef& peer, ByteView payload) -> Error {
      return WithSyncAnswerer(w, name, [&](SyncAnswerer& c) { return (c.*fn)(key, peer, payload); });
    };
  };
  struct handlerRef {
    QueryFn fn;
    network::FnPrecheckMsgForPropagate precheck;
    const char* name;
  };
  // Must keep the order and length of SyncMessageTable, since the loop below indexes both with the
  // same i; a shorter list would be read past its end. The first entry has no function because the
  // survey row is set up through its own call, and the last has no precheck because a peer query
  // registers none.
  const handlerRef handlers[] = {
      {nullptr, nullptr, "getLatestRSSyncData"},
      {&SyncAnswerer::onReceiveRequestEpochStateSync, precheckMsgEpochStateSync, "onReceiveRequestEpochStateSync"},
      {&SyncAnswerer::onReceiveRequestRSChainSync, precheckMsgRSChainSync, "onReceiveRequestRSChainSync"},
      {&SyncAnswerer::onReceiveRequestDirectorySync, precheckMsgDirectorySync, "onReceiveRequestDirectorySync"},
      {&SyncAnswerer::onReceiveRequestAccountsSync, precheckMsgAccountsSync, "onReceiveRequestAccountsSync"},
      {&SyncAnswerer::onReceiveRequestReceiveListSync, precheckMsgReceiveListSync, "onReceiveRequestReceiveListSync"},
      {&SyncAnswerer::onReceiveRequestVmPreviewHashTableSync, preCheckMsgRequestVmPreviewHashTableSync,
       "onReceiveRequestVmPreviewHashTableSync"},
      {&SyncAnswerer::onReceiveRequestExpressTxRefListSync, preCheckMsgRequestExpressTxRefListSync,
       "onReceiveRequestExpressTxRefListSync"},
      {&SyncAnswerer::onReceiveRequestCurrentListSync, precheckMsgCurrentListSync, "onReceiveRequestCurrentListSync"},
      {&SyncAnswerer::onReceiveRequestCurrentVmPreviewResultList, nullptr,
       "onReceiveRequestCurrentVmPreviewResultList"},
  };
  const std::vector<SyncMsgRegistration>& table = SyncMessageTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const SyncMsgRegistration& r = table[i];
    const handlerRef& h = handlers[i];
    const types::TimeDuration expire = r.expireSeconds * types::TimeSecond;
    switch (r.kind) {
      case SyncMsgKind::Survey:
        // The survey has no request handler of the onQuery kind: it gets a comparison function and
        // a callback that supplies this node's own data.
        latestRSSyncContext.InitSurveySync(
            std::make_shared<network::protocol::NetFacadeSV>(net), r.id, false, false, compareLatestRSSyncData,
            [w](ByteView arg) -> std::tuple<Digest, std::optional<Bytes>, Error> {
              std::shared_ptr<SyncAnswerer*> s = w.lock();
              // Both tests are needed: the lock fails once the cell is gone, and the inner pointer
              // is null if the answerer ended while someone else still held the cell. The survey
              // then gets an empty digest, no data and no error.
              if (!s || !*s) return {Digest{}, std::nullopt, Error{}};
              return (*s)->getLatestRSSyncData(arg);
            });
        latestRSSyncContext.SetTag(GetTag());
        break;
      case SyncMsgKind::SyncQuery:
        network::protocol::SetSyncQueryHandler(net, r.id, expire, 0, false, h.precheck, onQuery(h.fn, h.name));
        break;
      case SyncMsgKind::PeerQuery:
        // A peer query is keyed by its whole data through GetWholeDataKey, where the sync queries
        // above take a precheck instead.
        net->SetPeerQueryHandler(r.id, expire, 0, false, network::GetWholeDataKey, onQuery(h.fn, h.name));
        break;
    }
  }
  // A second pass gives the six long-exchange rows extra expiry time. It is set by message id
  // alone, without the facade.
  for (const SyncMsgRegistration& r : table)
    if (r.longExchange) network::protocol::SetFasttrackExpireExtendTime(r.id, SyncFasttrackExtendSeconds * types::TimeSecond);
}

}  // namespace qc::node::localproc::sync
