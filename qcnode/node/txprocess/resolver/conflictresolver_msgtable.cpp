/*
 * Builds one constant table that describes each transaction message by id, kind, flags, expiry and
 * handler, then binds its rows to a resolver and a network facade. Three small builders fill the
 * rows, so the fields that are fixed for a kind are set in one place. The table holds pointers to
 * member functions and no resolver, so one table can serve several resolvers; registration wraps
 * each pointer in a lambda that adds the instance. Those lambdas keep raw pointers to the resolver
 * and to the row, so both must live as long as the facade can call them.
 */
#include "node/txprocess/resolver/conflictresolver_msgtable.h"

#include <string>

#include "node/txprocess/resolver/conflictresolver.h"
#include "types/core/switches.h"

namespace qc::node::txprocess::resolver {

namespace {

// Nanoseconds in a second, 64 bits wide because an expiry of 20 s is 20,000,000,000, which does
// not fit in 32 bits.
constexpr int64_t kMsgTableSecond = 1'000'000'000;


constexpr TxMsgRow msgTablePeer(network::MsgType id, bool recvOnce, TxPeerMessageFn fn) {
  TxMsgRow r;
  r.Id = id;
  r.Name = network::ListedMsgName(id);
  r.Kind = TxMsgKind::PeerMessage;
  r.Suspendable = 0;
  // Flag has a meaning per kind: receive-once here, call-self in a message row, and false in the
  // query rows.
  r.Flag = recvOnce;
  r.OnPeerMessage = fn;
  return r;
}

constexpr TxMsgRow msgTableMessage(network::MsgType id, bool callSelf, bool mass, bool massBySwitch,
                                   TxMessageFn fn) {
  TxMsgRow r;
  r.Id = id;
  r.Name = network::ListedMsgName(id);
  r.Kind = TxMsgKind::Message;
  r.Suspendable = 1;
  r.Flag = callSelf;
  r.MassBroadcast = mass;
  r.MassBroadcastBySwitch = massBySwitch;
  r.OnMessage = fn;
  return r;
}

// Serves the three query kinds, which share one handler signature; kind decides which facade
// setter receives the row.
constexpr TxMsgRow msgTableQuery(network::MsgType id, TxMsgKind kind, int64_t expirySeconds,
                                 TxQueryFn fn, TxPrecheckFn precheck) {
  TxMsgRow r;
  r.Id = id;
  r.Name = network::ListedMsgName(id);
  r.Kind = kind;
  r.Suspendable = 0;
  r.Flag = false;
  r.ExpiryNs = expirySeconds * kMsgTableSecond;
  r.OnQuery = fn;
  r.Precheck = precheck;
  return r;
}

}  // namespace

// The table is built on the first call and never moves afterwards, so addresses of its rows stay
// valid until program exit. TxMsgTableSize must follow the list: a row too many does not compile,
// while a row too few leaves a default row at the end.
const std::array<TxMsgRow, TxMsgTableSize>& TxMsgTable() {
  using CR = ConflictResolver;
  static const std::array<TxMsgRow, TxMsgTableSize> table = {
      msgTablePeer(MSG_PROPOSE_TX, true, &CR::OnReceiveProposeTx),
      msgTablePeer(MSG_PROPOSE_CONTRACT_TXLIST, true, nullptr),
      msgTablePeer(MSG_CONFLICT_VOTE_REQ, false, &CR::OnReceiveConflictVoteReq),
      msgTablePeer(MSG_CONFLICT_VOTE_ACK, false, &CR::OnReceiveConflictVoteAck),
      msgTableMessage(MSG_NOTIFY_TX_TO_SHARD, true, false, true, nullptr),
      msgTableMessage(MSG_NOTIFY_TX_TIMEOUT_TO_SHARD, true, false, false, nullptr),
      msgTableMessage(MSG_NOTIFY_CONFLICT_TO_SHARD, true, false, false, nullptr),
      msgTableMessage(MSG_NOTIFY_RESOLVE_CONFLICT_TO_SHARD, true, false, false,
                      nullptr),
      msgTableQuery(MSG_REQUEST_SHARD_TX_PROOF, TxMsgKind::Query, 20, nullptr, nullptr),
      msgTableMessage(MSG_NOTIFY_LEAD_TX_PROOF, true, false, false, nullptr),
      msgTableMessage(MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD, true, false, false,
                      nullptr),
      msgTableMessage(MSG_NOTIFY_TX_CONFIRMED, true, false, false, nullptr),
      msgTableMessage(MSG_NOTIFY_RECV_INFO_WITH_PROOF_TO_SHARD, true, false,
                      true, nullptr),
      msgTableQuery(MSG_REQUEST_CONTRACT_RECV_INFO_PROOF, TxMsgKind::Query, 20,
                    nullptr, nullptr),
      msgTableQuery(MSG_REQUEST_MISSING_ACCOUNT_TX, TxMsgKind::PeerQuery, 20,
                    &CR::OnReceiveRequestMissingAccountTx, nullptr),
      msgTableQuery(MSG_REQUEST_MISSING_ACCOUNT_TXS, TxMsgKind::PeerQuery, 20,
                    &CR::OnReceiveRequestMissingAccountTxs, nullptr),
      msgTableMessage(MSG_NOTIFY_REVIVE_ACCOUNT, true, false, false,
                      &CR::OnReceiveNotifyReviveAccount),
      msgTableQuery(MSG_REQUEST_VERIFY_SHARD_TX, TxMsgKind::Survey, 5, nullptr, nullptr),
      msgTableMessage(MSG_NOTIFY_TX_MSG_SIGN_FAIL, false, false, false,
                      &CR::OnReceiveNotifyTxMsgSignFailMsg),
      msgTableMessage(MSG_NOTIFY_TX_CANCELED_TO_SHARD, false, true, false, nullptr),
      msgTableMessage(MSG_PROPOSE_TX_TO_COMMITTEE, false, false, false, nullptr),
      msgTableMessage(MSG_PROPAGATE_SHARD_TX_PROOF, true, false, false, nullptr),
      msgTableMessage(MSG_NOTIFY_VTX_TO_RECEIVER_SHARD, true, false, false,
                      nullptr),
      msgTableQuery(MSG_REQUEST_LEAD_VTX, TxMsgKind::Query, 15, nullptr, nullptr),
  };
  return table;
}

void RegisterTxMsgTable(ConflictResolver* cr, network::NetFacade* f) {
  for (const TxMsgRow& row : TxMsgTable()) {
    // A row with a null handler stays in the table as a description but registers nothing, as for
    // MSG_PROPOSE_CONTRACT_TXLIST. A null facade skips every row.
    if (!f || !row.HasHandler()) continue;
    // Points at the table's own element, since row is a reference. Looping by value would leave
    // the lambdas with a dangling pointer.
    const TxMsgRow* rp = &row;
    network::FnPrecheckMsgForPropagate precheck;
    // Stays empty when the row has no precheck, so the facade gets an empty function and not a
    // lambda that would call through a null member pointer. Only the Query and Survey cases pass
    // it on.
    if (row.Precheck)
      precheck = [cr, rp](const network::Message& m, int offset, const network::PrecheckInfo& info) {
        return (cr->*(rp->Precheck))(m, offset, info);
      };
    network::FnOnQuery onQuery;
    if (row.OnQuery)
      onQuery = [cr, rp](const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView payload) {
        return (cr->*(rp->OnQuery))(key, peer, payload);
      };
    switch (row.Kind) {
      case TxMsgKind::PeerMessage:
        // Each case tests the handler of its own kind, so a row whose handler was set in another
        // kind's field registers nothing.
        if (row.OnPeerMessage)
          f->SetPeerMessageHandler(
              row.Id, row.Suspendable, row.Flag,
              [cr, rp](const network::PeerRef& peer, const network::MessagePtr& m, types::NetworkTime arrival) {
                return (cr->*(rp->OnPeerMessage))(peer, m, arrival);
              });
        break;
      case TxMsgKind::Message:
        // MassBroadcastBySwitch takes precedence over MassBroadcast: a row with (false, true) gets
        // the value of the switch at registration, one with (true, false) gets true whatever the
        // switch says.
        if (row.OnMessage)
          f->SetMessageHandler(row.Id, row.Suspendable, row.Flag,
                               row.MassBroadcastBySwitch ? types::TF_USE_LIMIT_MASS_BROADCAST : row.MassBroadcast,
                               [cr, rp](const network::MessagePtr& m) { return (cr->*(rp->OnMessage))(m); });
        break;
      case TxMsgKind::Query:
        if (onQuery)
          f->SetQueryHandler(row.Id, row.ExpiryNs, row.Suspendable, row.Flag, nullptr, std::move(precheck),
                             std::move(onQuery));
        break;
      case TxMsgKind::PeerQuery:
        if (onQuery) f->SetPeerQueryHandler(row.Id, row.ExpiryNs, row.Suspendable, row.Flag, nullptr, std::move(onQuery));
        break;
      case TxMsgKind::Survey:
        if (onQuery)
          f->SetSurveyHandler(row.Id, row.ExpiryNs, row.Suspendable, row.Flag, std::move(precheck), std::move(onQuery));
        break;
    }
  }
}

// The lambdas hold the address of the heap object, which does not change when the returned
// unique_ptr is moved. A null node still yields a resolver, with no handler registered.
std::unique_ptr<ConflictResolver> InitConflictResolver(INode* node) {
  auto cr = std::make_unique<ConflictResolver>(node);
  RegisterTxMsgTable(cr.get(), node ? node->GetNetFacade() : nullptr);
  return cr;
}

}  // namespace qc::node::txprocess::resolver
