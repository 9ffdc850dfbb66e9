// LocalContext: set-up, the message table 300 to 315, the consensus hooks
// and the round hook.
#include "node/localproc/localproc.h"

#include "ledger/world/worldinfo.h"
#include "network/protocol/joinchannelctx.h"
#include "network/protocol/tcpsync.h"
#include "crypto/grand/grand.h"

namespace qc::node::localproc {

namespace clog = util::clog;

namespace {

// The seconds a round's old-transaction recovery waits: 15 + k, k uniform
// in 0..59.
constexpr int64_t lcOldTxRecoveryBaseSec = 15;
// The bound itself is never drawn, so the whole wait lies between 15 and 74 seconds.
constexpr int64_t lcOldTxRecoverySpreadSec = 60;

// The hooks of a context whose Init has not run refuse.
Error lcNotInitialised() { return Error::Text("local context not initialised"); }

}  // namespace

// One row per message: id, kind, expiry in seconds (0 for the Message rows, which have none), two
// delivery settings, and last whether a precheck belongs to it. registerMessages pairs these rows
// with its handlers by position, so a row added, removed or moved here needs the same change
// there. The table is built once and the reference stays valid afterwards.
const std::vector<LocalMsgRegistration>& LocalMessageTable() {
  static const std::vector<LocalMsgRegistration> table = {
      {MSG_NOTIFY_ACCOUNT_DIRECTORY, LocalMsgKind::Message, 0, 1, true, false},
      {MSG_NOTIFY_ACCOUNT_DIRECTORY_UPDATE, LocalMsgKind::Message, 0, 1, true, false},
      {dir::MSG_REQUEST_ACCOUNT_DIRECTORY, LocalMsgKind::Query, 20, 0, false, true},
      {dir::MSG_REQUEST_ACCOUNT_EXISTENCE, LocalMsgKind::Query, 20, 0, false, true},
      {MSG_CONFIRMED_ACCOUNT_ENTER_SHARD, LocalMsgKind::Message, 0, 0, true, false},
      {MSG_UNCONFIRMED_ACCOUNT_ENTER_SHARD, LocalMsgKind::Message, 0, 0, true, false},
      {MSG_CONFIRMED_NODE_ENTER_SHARD, LocalMsgKind::Message, 0, 0, true, false},
      {MSG_UNCONFIRMED_NODE_ENTER_SHARD, LocalMsgKind::Message, 0, 0, true, false},
      {MSG_TRANSFER_HOLD_ACCOUNT, LocalMsgKind::Query, 40, 0, false, true},
      {MSG_REQUEST_MISSING_HOLD_ACCOUNT, LocalMsgKind::Query, 20, 0, false, false},
      {MSG_REQUEST_ACCOUNT_OLD_TX, LocalMsgKind::Survey, 20, 0, false, false},
      {MSG_NOTIFY_UPDATE_RECV_LIST, LocalMsgKind::Message, 0, 1, true, false},
      {MSG_NOTIFY_UPDATE_MONT_LIST, LocalMsgKind::Query, 20, 0, false, false},
      {MSG_NOTIFY_ACCOUNT_FINISH_PENDING_AF, LocalMsgKind::Message, 0, 1, true, false},
      {MSG_REQUEST_DATA_TRADE, LocalMsgKind::Query, 40, 0, false, true},
      {MSG_PROPAGATE_PREVIEW_VTX_LIST, LocalMsgKind::Message, 0, 1, true, false},
  };
  return table;
}

// life_ is a shared cell holding this context's address. Callbacks capture a weak_ptr to it, which
// neither keeps the context alive nor dangles once it is gone. The cell stores a raw address, so
// the context must stay where it was constructed.
LocalContext::LocalContext() : life_(std::make_shared<LocalContext*>(this)) {}

// The cell is set to null and not merely released: a callback that has already locked its weak_ptr
// keeps the cell alive and would otherwise still read the old address.
LocalContext::~LocalContext() {
  // Callbacks that are still queued see the context gone.
  *life_ = nullptr;
}

// n must not be null, as it is dereferenced at once. The network facade, by contrast, may be null:
// then no committee channel is made and none of the table's messages is registered.
void LocalContext::Init(INodeL* n) {
  network::NetFacade* net = n->GetNetFacade();
  // A failure here is logged and the set-up goes on, so the caller gets no sign of it beyond the
  // log.
  if (Error err = csc.Init(n, net, Tag))
    clog::Printf(clog::CL_Shard, clog::L_CRITICAL_ERROR, false, "LocalContext.Init RSConsensus.Init: %v\n", err);
  // Set before registerMessages, because the handlers registered there run methods that use node,
  // some of them without a check.
  node = n;
  committee::ICommitteeChannelNet* chNet = n->GetCommitteeChannelNet();
  committee::ICommitteeProofMakeEnv* chProofs = n->GetCommitteeProofMakeEnv();
  // All three parts are needed. If one is missing no channel is created, and the join and
  // broadcast methods below take their branch for a null committeeChannel.
  if (chNet && chProofs && net) {
    committeeChannel = std::make_unique<committee::RSCommitteeChannel>(*chNet, *chProofs);
    committeeChannel->initChannelProtocols(*net);
  }
  // Requests and shard moves noted before this Init are dropped, so a repeated Init doesn't carry
  // them over to the new node.
  lastReqMissingHoldAccMsg.clear();
  accountMoveShardEvents.Emigration.clear();
  accountMoveShardEvents.Eviction.clear();
  syncAnswers_.Init(n, Tag);
  syncAnswers_.initSyncProtocol(net);
  if (net) registerMessages(net);
  (void)n->GetJoinChannelContext();
  // While this is empty, StartRSConsensus and OnChangeRound skip their test channel steps.
  testChannelContext.reset();
}

void LocalContext::registerMessages(network::NetFacade* net) {
  // The facade keeps the handlers and may call them after this context is destroyed, so they
  // capture the weak cell and not this.
  const std::weak_ptr<LocalContext*> w = life_;
  using MsgFn = Error (LocalContext::*)(const network::MessagePtr&);
  using QueryFn = Error (LocalContext::*)(const ReplyKey&, const PeerRef&, ByteView);
  // Turns a member function into a plain callback: when a message arrives, WithLocalContext
  // resolves the weak cell and the member is called on the context it yields. The name identifies
  // the handler to WithLocalContext.
  auto onMsg = [w](MsgFn fn, const char* name) -> network::FnOnMessage {
    return [w, fn, name](const network::MessagePtr& m) -> Error {
      return WithLocalContext(w, name, [&](LocalContext& c) { return (c.*fn)(m); });
    };
  };
  auto onQuery = [w](QueryFn fn, const char* name) -> network::FnOnQuery {
    return [w, fn, name](const ReplyKey& key, const PeerRef& peer, ByteView payload) -> Error {
      return WithLocalContext(w, name, [&](LocalContext& c) { return (c.*fn)(key, peer, payload); });
    };
  };
  // Each row sets either msg or query and leaves the other null, according to the kind the table
  // gives for that id.
  struct handlerRef {
    MsgType id;
    MsgFn msg;
    QueryFn query;
    network::FnPrecheckMsgForPropagate precheck;
  };
  // Must list the ids in the same order as LocalMessageTable. For example, index 2 is the account
  // directory request in both, with its precheck set here and the precheck flag true there.
  const handlerRef handlers[] = {
      {MSG_NOTIFY_ACCOUNT_DIRECTORY, &LocalContext::onReceiveNotifyAccountDirectory, nullptr, nullptr},
      {MSG_NOTIFY_ACCOUNT_DIRECTORY_UPDATE, &LocalContext::onReceiveNotifyAccountDirectoryUpdate, nullptr, nullptr},
      {dir::MSG_REQUEST_ACCOUNT_DIRECTORY, nullptr, &LocalContext::onReceiveRequestAccountDirectory,
       dir::precheckMsgReqDirectory},
      {dir::MSG_REQUEST_ACCOUNT_EXISTENCE, nullptr, &LocalContext::onReceiveRequestAccountExistence,
       dir::precheckMsgReqAccountExistence},
      {MSG_CONFIRMED_ACCOUNT_ENTER_SHARD, &LocalContext::onReceiveConfirmedAccountEnterShard, nullptr, nullptr},
      {MSG_UNCONFIRMED_ACCOUNT_ENTER_SHARD, &LocalContext::onReceiveUnconfirmedAccountEnterShard, nullptr, nullptr},
      {MSG_CONFIRMED_NODE_ENTER_SHARD, &LocalContext::onReceiveConfirmedNodeEnterShard, nullptr, nullptr},
      {MSG_UNCONFIRMED_NODE_ENTER_SHARD, &LocalContext::onReceiveUnconfirmedNodeEnterShard, nullptr, nullptr},
      {MSG_TRANSFER_HOLD_ACCOUNT, nullptr, &LocalContext::onReceiveTransferHoldAccount, precheckMsgTransferHoldAccount},
      {MSG_REQUEST_MISSING_HOLD_ACCOUNT, nullptr, &LocalContext::onReceiveRequestMissingHoldAccount, nullptr},
      {MSG_REQUEST_ACCOUNT_OLD_TX, nullptr, &LocalContext::onReceiveRequestAccountOldTx, nullptr},
      {MSG_NOTIFY_UPDATE_RECV_LIST, &LocalContext::onReceiveNotifyUpdateRecvList, nullptr, nullptr},
      {MSG_NOTIFY_UPDATE_MONT_LIST, nullptr, &LocalContext::onReceiveNotifyUpdateMontList, nullptr},
      {MSG_NOTIFY_ACCOUNT_FINISH_PENDING_AF, &LocalContext::onReceiveNotifyAccountFinishPendingAF, nullptr, nullptr},
      {MSG_REQUEST_DATA_TRADE, nullptr, &LocalContext::onReceiveQueryDataTrade, precheckMsgDataTrade},
      {MSG_PROPAGATE_PREVIEW_VTX_LIST, &LocalContext::onReceivePropagatePreviewVtxList, nullptr, nullptr},
  };
  const std::vector<LocalMsgRegistration>& table = LocalMessageTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const LocalMsgRegistration& r = table[i];
    // The index runs over the table's size but is used for both lists, so they must grow together.
    const handlerRef& h = handlers[i];
    // Guards the pairing by position: a different id, or a precheck present on one side only, is
    // logged and that row is left unregistered, while the remaining rows still register. Without
    // it a message could reach another message's handler.
    if (h.id != r.id || r.hasPrecheck != (h.precheck != nullptr)) {
      clog::Printf(clog::CL_Shard, clog::L_CRITICAL_ERROR, false, "LocalContext: handler table differs at %d\n", r.id);
      continue;
    }
    const types::TimeDuration expire = r.expireSeconds * types::TimeSecond;
    switch (r.kind) {
      // Message handlers take neither an expiry nor a precheck, so a precheck given for such a row
      // would pass the comparison above and still not be used.
      case LocalMsgKind::Message:
        net->SetMessageHandler(r.id, r.suspendable, r.callSelf, false, onMsg(h.msg, network::ListedMsgName(r.id)));
        break;
      case LocalMsgKind::Query:
        net->SetQueryHandler(r.id, expire, r.suspendable, r.callSelf, nullptr, h.precheck, onQuery(h.query, network::ListedMsgName(r.id)));
        break;
      // A survey handler has the same signature as a query handler, so it shares the onQuery
      // wrapper; just the registration call differs.
      case LocalMsgKind::Survey:
        net->SetPowSurveyHandler(r.id, expire, r.suspendable, r.callSelf, nullptr, 0, 0, types::TimeDuration{},
                                 h.precheck, onQuery(h.query, network::ListedMsgName(r.id)));
        break;
    }
  }
}

// Also serves the directory queries, whose node view forwards its SkipReply here. Before Init the
// facade passed on is null.
Error LocalContext::skipReply(const ReplyKey& key, Error err) {
  return sync::DeclineQuery(node ? node->GetNetFacade() : nullptr, key, std::move(err));
}

// ---------------------------------------------------------------- consensus hooks

void LocalContext::ResetConsensusContext() {
  csc.Reset();
  csc.sortitionFailures.ClearRounds();
}

// The current sub-proposers and validators are taken out of rs itself, while those of the previous
// round must come from the caller. Of the result only the error is passed on.
Error LocalContext::WriteRoundState(const RoundState& rs, const std::vector<SubProposer>& prevSubPros,
                                    const std::vector<VoteInfo>& prevVotes) {
  if (!node) return lcNotInitialised();
  return csc.WriteRoundState(rs, rs.SubProposers, prevSubPros, rs.Validators, prevVotes).err;
}

Error LocalContext::StartRSConsensus(RoundNum round) {
  if (!node) return lcNotInitialised();
  // Sending on the test channel is a side task: its failure is logged and the round's consensus
  // starts regardless.
  if (testChannelContext) {
    if (Error err = testChannelContext->SendTestChannel(round))
      print(clog::CL_Shard, clog::L_MINOR_ERROR, "SendTestChannel round %d: %v\n", round, err);
  }
  return csc.StartRSConsensus(round);
}

Error LocalContext::JoinCommitteeChannel(RoundNum round) {
  // Joining without a channel is an error, whereas broadcasting without one, below, returns
  // success and sends nothing.
  if (!committeeChannel) return Error::Text("no committee channel");
  return committeeChannel->joinCommitteeChannel(round);
}

Error LocalContext::BroadcastToCommitteeChannel(MsgType id, const network::IMarshal* msg) {
  if (!committeeChannel) return {};
  return committeeChannel->broadcastToCommitteeChannel(id, msg).second;
}

// ---------------------------------------------------------------- round hook

Error LocalContext::OnChangeRound(RoundNum round) {
  if (!node) return lcNotInitialised();
  // A ready node runs the round's jobs now; one that is still syncing puts them off until the sync
  // completes. Either way the consensus object is told of the round at once, at the end of this
  // method.
  if (node->IsNodeStateReady()) {
    processChangeRoundPendingJob(round);
  } else {
    const std::weak_ptr<LocalContext*> w = life_;
    node->AddSyncCompleteCallback("", [w, round] {
      WithLocalContext(w, "OnChangeRound sync-complete callback", [round](LocalContext& c) {
        ledger::world::WorldInfo* world = c.node->GetWorldInfo();
        // Several rounds can pass during one sync, each leaving a callback. With callbacks for 11
        // and 12 and a current round of 12, the one for 11 does nothing and the one for 12 runs
        // the jobs. The node's own round is used when there is no world view.
        const RoundNum current = world ? world->GetRound() : c.node->GetRound();
        // A callback of an older round does nothing: the newer round's own
        // callback runs the jobs.
        if (round >= current) c.processChangeRoundPendingJob(round);
      });
    });
  }
  // The result is dropped, so a failed join doesn't keep the consensus object from learning of the
  // round.
  if (testChannelContext) (void)testChannelContext->JoinTestChannel(round);
  return csc.OnChangeRound(round);
}

void LocalContext::processChangeRoundPendingJob(RoundNum round) {
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  // Without a world round state there is no starting point for the catch-up, so it is skipped; the
  // jobs after it still run.
  if (world && world->GetLatestWorldRoundState()) {
    // The rounds between the latest world round state and this round; none
    // for round 0 (there is no round before it).
    const uint64_t first = uint64_t{world->GetLatestWorldRoundState()->GetRound()} + 1;
    // With the latest state at round 7 and a new round 10, this handles rounds 8 and 9; with the
    // latest at 9 it handles none. The new round itself is excluded. Counting in 64 bits keeps the
    // added 1 from wrapping at the highest round.
    for (uint64_t r = first; r < round; ++r) ProcessPendingShardMessages(static_cast<RoundNum>(r));
  }
  tryRecoverMissingHoldAccounts(round);
  checkAndNotifyAccountKeyInfo();
  // The events up to the previous round; round 0 has none.
  if (round > 0) processAccountMoveShardEvents(round - 1);
  network::NetFacade* net = node->GetNetFacade();
  // Only the delayed recovery below needs the facade, so the jobs above have already run when this
  // returns.
  if (!net) return;
  Error err;
  // If the random draw fails, k counts as 0 and the wait is the base 15 seconds; a draw of 42
  // gives 57. The spread keeps nodes that change round together from all asking for old
  // transactions at the same moment.
  const int64_t k = crypto::grand::Rand.Intn(lcOldTxRecoverySpreadSec, &err);
  const types::TimeDuration wait = (lcOldTxRecoveryBaseSec + (err ? 0 : k)) * types::TimeSecond;
  const std::weak_ptr<LocalContext*> w = life_;
  // Every run of these jobs arms its own timer. The context may be destroyed during the wait,
  // hence the weak cell again. The recovery's own result is dropped and the callback reports
  // success, so a failed attempt isn't passed to the facade.
  net->AddSleepCallback("", wait, std::any{}, [w](const std::any&) -> Error {
    WithLocalContext(w, "tryRecoverHoldAccountOldTx", [](LocalContext& c) { (void)c.tryRecoverHoldAccountOldTx(); });
    return {};
  });
}

}  // namespace qc::node::localproc
