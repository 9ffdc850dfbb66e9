// Node moves between shards (306, 307), the node's own shard change with its
// destination ledger ("/l2", pre-synced while the node still works in its
// old shard) and its old ledger (kept after the swap until the old shard
// has validated the move round), and the processing of every waiting shard
// message when a world round state is confirmed.
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/transshard/transshardproc.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc {

namespace clog = util::clog;
namespace cerrors = util::cerrors;

namespace {

Error nmNoContext() { return cerrors::New(cerrors::E_NoContext); }

std::string nmAddrHex(const Address& a) { return util::strfmt::Sprintf("%x", ByteView(a.data(), a.size())); }

// Fills the message header and one zeroed record per address.
template <class M>
Error nmStartNodeMessage(LocalContext& c, M& m, const std::vector<Address>& addrs, RoundNum round, ShardNum dest,
                         ledger::Ledger& l) {
  // The first address is the moving host and must be in the ledger. The records match the
  // addresses by index, and both builders below fill them in that order.
  if (addrs.empty()) return cerrors::New(cerrors::E_NoHost);
  if (!l.HasAccount(addrs[0])) return Error::Text("host account not found");
  m.round = round;
  m.srcShard = c.GetLocalShard();
  m.destShard = dest;
  // Clearing before resizing gives fresh records even if the message held some before.
  m.accounts.clear();
  m.accounts.resize(addrs.size());
  return {};
}

}  // namespace

// Builds the confirmed part (306) for the host and the accounts that go with it. It is all or
// nothing: one account whose data cannot be set fails the whole message.
Result<std::shared_ptr<transshard::msgConfirmedNodeEnterShard>> LocalContext::makeConfirmedNodeEnterShardMessage(
    const std::vector<Address>& addrs, RoundNum round, ShardNum dest) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return nmNoContext();
  auto m = std::make_shared<transshard::msgConfirmedNodeEnterShard>();
  if (Error err = nmStartNodeMessage(*this, *m, addrs, round, dest, *l)) return err;
  for (size_t i = 0; i < addrs.size(); ++i) {
    Result<types::TxPtr> moveTx = l->GetAccountTxBeforeRound(addrs[i], round);
    types::TxPtr tx = moveTx.ok() ? *moveTx : nullptr;
    // An account with no transaction for the round may still be known by its summary, and then
    // goes on with a null transaction. With neither, it is too new for this round to vouch for,
    // and the message is refused.
    if (!tx) {
      Result<std::shared_ptr<ledger::account::SummaryInfo>> s = l->GetAccountSummary(addrs[i], round);
      if (!s.ok() || !*s) return Error::Text("unconfirmed new account exists");
    }
    if (Error err = setConfirmedAccountMoveData(m->accounts[i], *l, addrs[i], round, tx)) return err;
  }
  return m;
}

// Builds the unconfirmed part (307) under the same acceptance rule as the confirmed one, so that
// an account refused there is refused here too. The transaction is looked up only for that check
// and is not passed on.
Result<std::shared_ptr<transshard::msgUnconfirmedNodeEnterShard>> LocalContext::makeUnconfirmedNodeEnterShardMessage(
    const std::vector<Address>& addrs, RoundNum round, ShardNum dest) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return nmNoContext();
  auto m = std::make_shared<transshard::msgUnconfirmedNodeEnterShard>();
  if (Error err = nmStartNodeMessage(*this, *m, addrs, round, dest, *l)) return err;
  for (size_t i = 0; i < addrs.size(); ++i) {
    Result<types::TxPtr> moveTx = l->GetAccountTxBeforeRound(addrs[i], round);
    if (!moveTx.ok() || !*moveTx) {
      Result<std::shared_ptr<ledger::account::SummaryInfo>> s = l->GetAccountSummary(addrs[i], round);
      if (!s.ok() || !*s) return Error::Text("unconfirmed new account exists");
    }
    if (Error err = setUnconfirmedAccountMoveData(m->accounts[i], node, *l, addrs[i], round)) return err;
  }
  return m;
}

Error LocalContext::notifyConfirmedNodeEnterShard(const transshard::msgConfirmedNodeEnterShard& m) {
  // A receiver finds the host in the first record and rejects a message without records, so an
  // empty one is not sent at all.
  if (m.accounts.empty()) return Error::Text("no account info");
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!net) return nmNoContext();
  return net->BroadcastToShardIM(m.destShard, MSG_CONFIRMED_NODE_ENTER_SHARD, &m);
}

Error LocalContext::notifyUnconfirmedNodeEnterShard(const transshard::msgUnconfirmedNodeEnterShard& m) {
  if (m.accounts.empty()) return Error::Text("no account info");
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!net) return nmNoContext();
  return net->BroadcastToShardIM(m.destShard, MSG_UNCONFIRMED_NODE_ENTER_SHARD, &m);
}

// ---- a member of the source shard: another node's host moves ----

Error LocalContext::ProcessNodeMoveShard(const std::vector<Address>& addrs, RoundNum round, ShardNum oldShard,
                                         ShardNum newShard) {
  // Runs at a member of the source shard for a host that is not its own. Depending on the
  // directory, it either sends the host and its accounts to the new shard or, once the host is
  // placed there, emigrates them from the local ledger. Nothing happens if the host is not in the
  // ledger at this round or the two shards are the same.
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return nmNoContext();
  if (addrs.empty() || oldShard == newShard || !l->HasAccountAtRound(addrs[0], round)) return {};
  // A host that has become a guest of another account can no longer move as a node.
  if (l->IsBeingGuest(addrs[0])) {
    const Error err = Error::Text("failed to move shard by becoming a guest");
    print(clog::CL_Change_Shard, clog::L_MINOR_INFO, "ProcessNodeMoveShard, repr:%.2x, round:%d, from:%d, to:%d, err:%v",
          addrs[0], round, oldShard, newShard, err);
    return err;
  }
  const std::weak_ptr<LocalContext*> w = LifeToken();
  return RequestAccountWorkingShard(
      addrs[0], round, false,
      [w, addrs, round, oldShard, newShard](const network::protocol::ShardRoundPair* ws, bool, WaitEvent wev) -> Error {
        return WithLocalContext(w, "ProcessNodeMoveShard", [&](LocalContext& c) -> Error {
          if (wev.v & 1) return Error{};
          if (!ws) return cerrors::New(cerrors::E_AddrNotExist);
          ledger::world::WorldInfo* world = c.node->GetWorldInfo();
          LedgerPtr ll = c.node->GetLocalLedger();
          if (!world || !ll) return nmNoContext();
          // No step is taken towards a shard that has just been split; the eviction event brings
          // the move back in a later round.
          if (world->IsNewlySplitShard(ws->Shard)) return Error{};
          if (ws->Shard == newShard) {
            for (const Address& a : addrs) {
              // An account with its own emigration event is left to that event, which emigrates it
              // with its own transaction and also does the hand-over to its new representative.
              if (c.accountMoveShardEvents.Emigration.count(a)) continue;
              if (Error err = ll->AccountEmigrate(a, round, nullptr, true)) {
                c.print(clog::CL_Shard, clog::L_MINOR_INFO, "N%d#%02d failed to emigrate account, addr:%.2x, err:%v\n",
                        c.GetLocalShard(), c.GetTag(), a, err);
                return err;
              }
              c.print(clog::CL_Change_Shard, clog::L_MAJOR_INFO,
                      "Node_Move_Shard > H%.2x emigrate from %d shard to %d shard at %d round\n", a, oldShard,
                      newShard, round);
            }
            return Error{};
          }
          // Both parts are built before either is sent, so a failure to build one sends nothing.
          Result<std::shared_ptr<transshard::msgConfirmedNodeEnterShard>> cm =
              c.makeConfirmedNodeEnterShardMessage(addrs, round, newShard);
          if (!cm.ok()) return cm.error();
          Result<std::shared_ptr<transshard::msgUnconfirmedNodeEnterShard>> um =
              c.makeUnconfirmedNodeEnterShardMessage(addrs, round, newShard);
          if (!um.ok()) return um.error();
          for (const Address& a : addrs)
            c.print(clog::CL_Change_Shard, clog::L_MAJOR_INFO,
                    "Node_Move_Shard > H%.2x enter %d shard from %d shard at %d round\n", a, newShard, oldShard, round);
          if (Error err = c.notifyConfirmedNodeEnterShard(**cm)) return err;
          if (Error err = c.notifyUnconfirmedNodeEnterShard(**um)) return err;
          // The accounts are marked emigrating only after both parts have gone out. They stay in
          // the ledger until a later visit finds the host placed in the new shard.
          for (const Address& a : addrs)
            if (Error err = ll->SetAccountEmigrating(a, round)) return err;
          return Error{};
        });
      },
      nullptr);
}

// ---- this node's own host moves ----

Error LocalContext::buildNodeMoveMsg(const std::vector<Address>& addrs, RoundNum round, ShardNum dest) {
  // Both parts are gathered in a local value and stored together, so a set nodeMoveMsg always has
  // its two parts. A failure clears the stored message rather than leaving an earlier round's
  // message to be sent again.
  msgNodeMove mv;
  mv.round = round;
  Result<std::shared_ptr<transshard::msgConfirmedNodeEnterShard>> cm = makeConfirmedNodeEnterShardMessage(addrs, round, dest);
  if (!cm.ok()) {
    nodeMoveMsg.reset();
    return cm.error();
  }
  Result<std::shared_ptr<transshard::msgUnconfirmedNodeEnterShard>> um = makeUnconfirmedNodeEnterShardMessage(addrs, round, dest);
  if (!um.ok()) {
    nodeMoveMsg.reset();
    return um.error();
  }
  mv.confirmedMsg = *cm;
  mv.unconfirmedMsg = *um;
  nodeMoveMsg = std::move(mv);
  return {};
}

Error LocalContext::ProcessChangeShard(const std::vector<Address>& addrs, RoundNum round, ShardNum oldShard,
                                       ShardNum newShard) {
  // Starts or continues the move of this node's own host. It is called once a round while the
  // eviction event lasts, and does nothing once the local shard is already the new one.
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return nmNoContext();
  if (addrs.empty() || oldShard == newShard || newShard == GetLocalShard()) return {};
  // A ledger in the middle of a sync cannot supply the accounts to send, so the call is repeated
  // with the same arguments when the sync completes.
  if (node->IsInSync()) {
    node->AddSyncCompleteCallback("ProcessChangeShard" + nmAddrHex(addrs[0]),
                                  [w = LifeToken(), addrs, round, oldShard, newShard] {
                                    WithLocalContext(w, "ProcessChangeShard after sync", [&](LocalContext& c) {
                                      (void)c.ProcessChangeShard(addrs, round, oldShard, newShard);
                                    });
                                  });
    return {};
  }
  if (l->IsBeingGuest(addrs[0])) {
    const Error err = Error::Text("failed to change shard by becoming a guest");
    print(clog::CL_Change_Shard, clog::L_MINOR_INFO, "ProcessChangeShard, repr:%.2x, round:%d, from:%d, to:%d, err:%v",
          addrs[0], round, oldShard, newShard, err);
    return err;
  }
  const std::weak_ptr<LocalContext*> w = LifeToken();
  return RequestAccountWorkingShard(
      addrs[0], round, false,
      [w, addrs, round, oldShard, newShard](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        return WithLocalContext(w, "ProcessChangeShard", [&](LocalContext& c) -> Error {
          return c.onChangeShardWorkingShard(addrs, round, oldShard, newShard, ws);
        });
      },
      nullptr);
}

// Until the directory places the host in the new shard, each visit sends the move message, marks
// the accounts emigrating and makes sure that a destination ledger is being pre-synced. Once it
// does, the ledgers are swapped.
Error LocalContext::onChangeShardWorkingShard(const std::vector<Address>& addrs, RoundNum round, ShardNum oldShard,
                                              ShardNum newShard, const network::protocol::ShardRoundPair* ws) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  if (!l || !world) return nmNoContext();
  if (!ws) return cerrors::New(cerrors::E_AddrNotExist);
  if (world->IsNewlySplitShard(ws->Shard)) return {};
  if (ws->Shard == newShard) {
    // The pre-sync writes into the destination ledger, so it has to be stopped before that ledger
    // becomes the node's own. The swap therefore runs as the continuation of the abort.
    node->AbortPresync([w = LifeToken(), addrs, round, oldShard, newShard] {
      WithLocalContext(w, "ProcessChangeShard swap",
                       [&](LocalContext& c) { c.changeShardSwapStep(addrs, round, oldShard, newShard); });
    });
    return {};
  }
  // The stored message is sent again unchanged until a newer round is validated. With a message of
  // round 10, a visit of round 12 still sends round 10 while the latest validated round is 11;
  // once round 12 is validated, the message is built anew for round 12.
  if (!nodeMoveMsg || (l->GetLatestValidatedRound() >= round && nodeMoveMsg->round < round)) {
    l->ClearMontListOfNotHoldingAccount();
    if (Error err = buildNodeMoveMsg(addrs, round, newShard)) return err;
  }
  if (Error err = notifyConfirmedNodeEnterShard(*nodeMoveMsg->confirmedMsg)) return err;
  if (Error err = notifyUnconfirmedNodeEnterShard(*nodeMoveMsg->unconfirmedMsg)) return err;
  for (const Address& a : addrs)
    if (Error err = l->SetAccountEmigrating(a, round)) return err;
  // The destination ledger is made once and then kept across visits, so that the pre-sync is not
  // started over every round.
  if (!destLedger) {
    Result<LedgerPtr> d = makeDestLedger(*this, newShard);
    if (!d.ok()) return d.error();
    destLedger = *d;
    node->StartPresyncShard(destLedger);
  }
  return {};
}

// Puts the destination ledger in the place of the local one, clears what belonged to the old shard
// and starts a sync in the new shard. The clean-up of the old ledger is left to the end of that
// sync.
void LocalContext::changeShardSwapStep(const std::vector<Address>& addrs, RoundNum round, ShardNum oldShard,
                                       ShardNum newShard) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l || addrs.empty()) return;
  // No ledger was prepared, for example because the directory already had the host in the new
  // shard at the first visit. The move message must then be built before the swap, while the old
  // ledger is still the local one and holds the accounts. If it cannot be built, the swap is given
  // up for now.
  if (!destLedger) {
    if (l->GetShard() == newShard) return;
    if (!nodeMoveMsg || nodeMoveMsg->round != round)
      if (buildNodeMoveMsg(addrs, round, newShard)) return;
    Result<LedgerPtr> d = makeDestLedger(*this, newShard);
    // Without a destination ledger the swap below is skipped, but the local sync still starts; the
    // node stays in its old shard until a later visit.
    if (!d.ok()) {
      print(clog::CL_Change_Shard, clog::L_MAJOR_INFO,
            "Change_Shard > H%.2x change from %d shard to %d shard at %d round > error : %s\n", addrs[0], oldShard,
            newShard, round, d.error().text());
    } else {
      destLedger = *d;
    }
  }
  if (destLedger) {
    // The swap is about to overwrite oldLedger, so a ledger left from an earlier move is deleted
    // first.
    if (oldLedger) {
      (void)node->DeleteLedger(oldLedger);
      oldLedger.reset();
    }
    // The former local ledger is kept rather than deleted, because the clean-up waits in it for
    // the old shard's validation of the move round. From here on the node's local ledger is the
    // destination's.
    oldLedger = node->SwapLedgerWith(destLedger);
    destLedger.reset();
    if (LedgerPtr now = node->GetLocalLedger()) now->roundStates.SetLastProposedRS(0, ledger::roundstate::RSCore{});
    // Everything cleared here, from waiting messages to move events, was gathered for the old
    // shard and would be misread in the new one. The move message is left alone, since the
    // clean-up needs its round and GetChangeShardEvent reads it.
    ClearPendingShardMessages();
    node->ClearConflictInfo();
    node->ClearNonPushedTx();
    node->ClearOpenRequestedAccountsBecauseOfChangeShard();
    node->ClearTxMsgHash();
    accountMoveShardEvents = ledger::world::AccountMoveShardEvents{};
    if (ILocalDebug* dbg = node->GetIDebug()) dbg->DebugIncEvictCount();
  }
  node->StartSyncLocalShard();
  node->AddSyncCompleteCallback("ChangeShard" + nmAddrHex(addrs[0]), [w = LifeToken()] {
    WithLocalContext(w, "ProcessChangeShard clean-up", [&](LocalContext& c) { c.changeShardCleanupStep(); });
  });
}

// Ends a move after a sync: it drops the old ledger, any destination ledger still standing and the
// move message. While the move cannot end yet it returns with all three untouched.
void LocalContext::changeShardCleanupStep() {
  if (!node) return;
  if (nodeMoveMsg) {
    // Without an old ledger the swap has not happened yet: the move goes on
    // at the next visit.
    if (!oldLedger) return;
    ledger::roundstate::RoundStatePtr rs = oldLedger->GetValidatedRoundState(nodeMoveMsg->round);
    // The old ledger is released only when it has a validated state that reaches the move round.
    // For a move of round 8, a state whose NextRound is 7 keeps the ledger, and one with 8 lets it
    // go.
    if (!rs || rs->Core.NextRound < nodeMoveMsg->round) return;
  }
  if (oldLedger) {
    (void)node->DeleteLedger(oldLedger);
    oldLedger.reset();
  }
  if (destLedger) {
    // As with the swap, the ledger may be touched only after its pre-sync has stopped. The
    // callback looks at destLedger again, because the field may have changed by the time it runs.
    node->AbortPresync([w = LifeToken()] {
      WithLocalContext(w, "ProcessChangeShard drop destination", [&](LocalContext& c) {
        if (c.destLedger) (void)c.node->DeleteLedger(c.destLedger);
        c.destLedger.reset();
      });
    });
  }
  // Without a move message GetChangeShardEvent reports nothing, which marks the move as finished.
  nodeMoveMsg.reset();
}

// Makes the ledger of the destination shard in the folder "/l2" and hands it to the caller, who
// stores it. On a failure after it was made, the ledger is deleted again, so that no half-prepared
// one stays in the folder.
Result<LedgerPtr> makeDestLedger(LocalContext& c, ShardNum dest) {
  if (!c.node) return nmNoContext();
  LedgerPtr local = c.node->GetLocalLedger();
  Result<LedgerPtr> made = c.node->MakeLedger("/l2", true);
  if (!made.ok()) return made.error();
  LedgerPtr l = *made;
  // The shard is set before the stored data are read, so that the ledger already knows its shard
  // during the reading.
  l->SetShard(dest);
  if (Error err = l->ReadLedgerData()) {
    (void)c.node->DeleteLedger(l);
    return err;
  }
  // The new ledger takes over the local one's write setting, and is not writable when there is no
  // local ledger.
  l->SetStorageWritable(local ? local->IsStorageWritable() : false);
  // Its presync takes the shard's round states ahead of the accounts that
  // hold their voters, and the ledger may be swapped in before it holds
  // them: its first sync is recorded before anything comes in, and ends
  // once the node's sync has completed on it.
  if (Error err = l->MarkFirstSync()) {
    (void)c.node->DeleteLedger(l);
    return err;
  }
  return l;
}

// Changes the shard at once, without asking the directory or waiting for validation. A destination
// ledger already made for the new shard is used as it is; otherwise one is made. If that fails,
// the local ledger has not been touched.
Error LocalContext::ResetLedgerWithNewShard(ShardNum newShard) {
  if (!node) return nmNoContext();
  const std::optional<Address> host = node->GetHost();
  print(clog::CL_Shard, clog::L_NORMAL_INFO, "SHARD-CHECK : [%.2x] ResetLedgerWithNewShard %d\n",
        host ? *host : Address{}, newShard);
  if (!destLedger || destLedger->GetShard() != newShard) {
    // A destination ledger made for another shard lies over the same folder:
    // it is closed and removed before a new one is made there.
    if (destLedger) {
      (void)node->DeleteLedger(destLedger);
      destLedger.reset();
    }
    Result<LedgerPtr> d = makeDestLedger(*this, newShard);
    if (!d.ok()) return d.error();
    destLedger = *d;
  }
  if (oldLedger) {
    (void)node->DeleteLedger(oldLedger);
    oldLedger.reset();
  }
  LedgerPtr prev = node->SwapLedgerWith(destLedger);
  destLedger.reset();
  // Unlike changeShardSwapStep, this keeps no old ledger: the one swapped out is deleted
  // immediately.
  if (prev) (void)node->DeleteLedger(prev);
  oldLedger.reset();
  ClearPendingShardMessages();
  return {};
}

// Closes only the storage of the two side ledgers. The pointers stay set, and the node's local
// ledger is not touched here.
void LocalContext::CloseAltLedgers() {
  if (oldLedger) oldLedger->CloseStorage();
  if (destLedger) destLedger->CloseStorage();
}

void LocalContext::FlushAltLedgers() {
  if (oldLedger) oldLedger->FlushStorage();
  if (destLedger) destLedger->FlushStorage();
}

// ---- the destination shard: a node arrives ----

Error LocalContext::onReceiveConfirmedNodeEnterShard(const network::MessagePtr& m) {
  if (!node) return nmNoContext();
  LedgerPtr l = node->GetLocalLedger();
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  if (!l || !world) return nmNoContext();
  auto rec = std::make_shared<transshard::msgConfirmedNodeEnterShard>();
  types::BytesReader r(m->Data.View());
  if (Error err = rec->Unmarshal(r)) return err;
  if (rec->destShard != GetLocalShard()) return Error::Text("not entering this shard");
  if (rec->accounts.empty()) return Error::Text("no account info");
  const Address& host = rec->accounts[0].addr;
  // Several members of the source shard can send the same move. Once the host is here with a flag
  // other than off, further copies are accepted without effect.
  if (std::optional<ledger::account::AliveFlagEvent> af = l->GetAccountLatestAliveFlag(host);
      af && af->On != ledger::account::AF_off)
    return {};
  // The world state must show the same move as the message. A message from shard 1 to shard 0 is
  // refused if the host has no eviction entry, or if its entry names other shards.
  ledger::world::EvictedNodeInfoPtr ev = world->GetGlobalInfo().GetEvictedNodeInfo(host, rec->round, true);
  if (!ev || ev->EvictedShard != rec->srcShard || ev->AssignedShard != rec->destShard)
    return Error::Text("mismatch evict info");
  auto [pending, err] = confirmedAccountImmigrate(rec->round, rec->srcShard, rec->accounts[0], false);
  if (pending) {
    pendingConfirmedNodeEnterMsgs.push_back(rec);
    return {};
  }
  if (err) return err;
  // One account's failure does not stop the others; the first error is kept and returned at the
  // end.
  Error first;
  for (size_t i = 1; i < rec->accounts.size(); ++i) {
    Error e = confirmedAccountImmigrate(rec->round, rec->srcShard, rec->accounts[i], false).second;
    if (e && !first) first = e;
  }
  // The matching parts are taken out of the waiting list before they are applied, because
  // unconfirmedNodeEnterShard adds a part to that same list if it still has to wait. Round, source
  // shard and host must all agree.
  PendingList<transshard::msgUnconfirmedNodeEnterShard> matched, rest;
  for (const auto& u : pendingUnconfirmedNodeEnterMsgs) {
    if (u->round == rec->round && u->srcShard == rec->srcShard && !u->accounts.empty() && u->accounts[0].addr == host) {
      matched.push_back(u);
    } else {
      rest.push_back(u);
    }
  }
  pendingUnconfirmedNodeEnterMsgs = std::move(rest);
  // The parts are applied from the latest received to the earliest. Their errors do not change the
  // result for the confirmed part.
  for (auto it = matched.rbegin(); it != matched.rend(); ++it) (void)unconfirmedNodeEnterShard(*it);
  return first;
}

Error LocalContext::onReceiveUnconfirmedNodeEnterShard(const network::MessagePtr& m) {
  if (!node) return nmNoContext();
  auto rec = std::make_shared<transshard::msgUnconfirmedNodeEnterShard>();
  types::BytesReader r(m->Data.View());
  if (Error err = rec->Unmarshal(r)) return err;
  if (rec->destShard != GetLocalShard()) return Error::Text("not entering this shard");
  if (rec->accounts.empty()) return Error::Text("no account info");
  return unconfirmedNodeEnterShard(rec);
}

// Used both for a part that has just arrived and for one that waited for its confirmed part. Only
// the host's record can put the message on the waiting list; after that, the first account that
// fails ends the work, unlike in the confirmed part.
Error LocalContext::unconfirmedNodeEnterShard(const std::shared_ptr<transshard::msgUnconfirmedNodeEnterShard>& rec) {
  if (rec->accounts.empty()) return Error::Text("no account info");
  auto [pending, err] = unconfirmedAccountImmigrate(rec->round, rec->srcShard, rec->accounts[0]);
  if (pending) {
    pendingUnconfirmedNodeEnterMsgs.push_back(rec);
    return {};
  }
  if (err) return err;
  for (size_t i = 1; i < rec->accounts.size(); ++i)
    if (Error e = unconfirmedAccountImmigrate(rec->round, rec->srcShard, rec->accounts[i]).second) return e;
  return {};
}

// Retries the waiting node messages for one round. When round 8 is processed, a message of round 9
// stays, one of round 8 is tried, and one of round 7 is dropped.
void LocalContext::processPendingNodeEnterShardMessages(RoundNum round) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return;
  {
    PendingList<transshard::msgConfirmedNodeEnterShard> waiting;
    waiting.reserve(pendingConfirmedNodeEnterMsgs.size() + 10);
    // The waiting messages are moved aside first, since the loop puts those that must go on
    // waiting back into the member list. After the swap that list is empty, with the room reserved
    // above.
    std::swap(waiting, pendingConfirmedNodeEnterMsgs);
    for (const auto& m : waiting) {
      if (m->accounts.empty()) continue;
      if (m->round > round) {
        // A later round's message waits for its own round.
        pendingConfirmedNodeEnterMsgs.push_back(m);
        continue;
      }
      if (m->round != round) continue;
      std::optional<ledger::account::AliveFlagEvent> af = l->GetAccountLatestAliveFlag(m->accounts[0].addr);
      // The host has arrived meanwhile, through another copy of the message, so this one is no
      // longer needed.
      if (af && af->On != ledger::account::AF_off) continue;
      if (confirmedAccountImmigrate(m->round, m->srcShard, m->accounts[0], false).first) {
        // The host still cannot be judged, so the message stays for another run of the same round;
        // the processing of a later round drops it.
        pendingConfirmedNodeEnterMsgs.push_back(m);
        continue;
      }
      for (size_t i = 1; i < m->accounts.size(); ++i)
        (void)confirmedAccountImmigrate(m->round, m->srcShard, m->accounts[i], false);
    }
  }
  // The unconfirmed parts come second, so that those whose host was let in just above can be
  // applied in the same run.
  PendingList<transshard::msgUnconfirmedNodeEnterShard> waiting;
  waiting.reserve(pendingUnconfirmedNodeEnterMsgs.size() + 10);
  std::swap(waiting, pendingUnconfirmedNodeEnterMsgs);
  for (const auto& m : waiting) {
    if (m->accounts.empty()) continue;
    if (m->round > round) {
      pendingUnconfirmedNodeEnterMsgs.push_back(m);
      continue;
    }
    if (m->round != round) continue;
    if (unconfirmedAccountImmigrate(m->round, m->srcShard, m->accounts[0]).first) {
      pendingUnconfirmedNodeEnterMsgs.push_back(m);
      continue;
    }
    for (size_t i = 1; i < m->accounts.size(); ++i)
      (void)unconfirmedAccountImmigrate(m->round, m->srcShard, m->accounts[i]);
  }
}

// ---- waiting messages ----

void LocalContext::ProcessConfirmWRS(RoundNum round) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  if (!l) return;
  l->GetDirectory().PruneCachedDirectory(round);
  if (node->IsInSync()) {
    // One waiting run per confirmed round, however often it is confirmed
    // while the node syncs.
    node->AddSyncCompleteCallback(util::strfmt::Sprintf("ProcessPendingShardMessages%d", round),
                                  [w = LifeToken(), round] {
                                    WithLocalContext(w, "ProcessPendingShardMessages after sync", [&](LocalContext& c) {
                                      c.ProcessPendingShardMessages(round);
                                    });
                                  });
    return;
  }
  ProcessPendingShardMessages(round);
}

// Runs the waiting messages of every kind for one round, moved accounts before moved nodes. It can
// be called again for the same round, which gives messages that lacked something another chance.
void LocalContext::ProcessPendingShardMessages(RoundNum round) {
  processPendingNotifyDirMessages(round);
  processPendingAccountEnterShardMessages(round);
  processPendingNodeEnterShardMessages(round);
  processPendingUpdateRecvListMessages(round);
  const size_t left = pendingNotifyDirMsgs.size() + pendingNotifyDirUpdateMsgs.size() +
                      pendingConfirmedAccountEnterMsgs.size() + pendingUnconfirmedAccountEnterMsgs.size() +
                      pendingConfirmedNodeEnterMsgs.size() + pendingUnconfirmedNodeEnterMsgs.size() +
                      pendingUpdateRecvListMsgs.size();
  print(clog::CL_Shard, clog::L_MINOR_INFO, "ProcessPendingShardMessages(%d) left %d waiting messages\n", round, left);
}

// Used when the local ledger is swapped: the waiting messages were addressed to the shard just
// left. A new kind of waiting message has to be added here as well as to the count above, or it
// would outlive the swap.
void LocalContext::ClearPendingShardMessages() {
  pendingNotifyDirMsgs.clear();
  pendingNotifyDirUpdateMsgs.clear();
  pendingConfirmedAccountEnterMsgs.clear();
  pendingUnconfirmedAccountEnterMsgs.clear();
  pendingConfirmedNodeEnterMsgs.clear();
  pendingUnconfirmedNodeEnterMsgs.clear();
  pendingUpdateRecvListMsgs.clear();
}

// ---- the change-shard event of the node's own move ----

std::optional<ledger::roundstate::ValidatedEvents> LocalContext::GetChangeShardEvent() {
  if (!nodeMoveMsg) return std::nullopt;
  const auto& c = nodeMoveMsg->confirmedMsg;
  const auto& u = nodeMoveMsg->unconfirmedMsg;
  // The representative and destination come from the confirmed part, or
  // from the unconfirmed part while only that one is known.
  const Address* repr = nullptr;
  ShardNum dest = 0;
  if (c && !c->accounts.empty()) {
    repr = &c->accounts[0].addr;
    dest = c->destShard;
  } else if (u && !u->accounts.empty()) {
    repr = &u->accounts[0].addr;
    dest = u->destShard;
  }
  if (!repr) return std::nullopt;
  ledger::roundstate::ValidatedEvents ev;
  ev.Addr = *repr;
  // The destination is stored plus one, the form the event visit expects when it subtracts one
  // again: shard 0 is written as 1 and shard 3 as 4.
  ev.Eviction.DestP1 = dest + 1;
  // The loop starts at 1 because record 0 is the host, which is already the event's address and
  // not one of the accounts that go with it.
  if (c)
    for (size_t i = 1; i < c->accounts.size(); ++i) ev.Eviction.Delegatee.push_back(c->accounts[i].addr);
  if (u)
    for (size_t i = 0; i < u->accounts.size(); ++i)
      if (!(i == 0 && u->accounts[i].addr == *repr)) ev.Eviction.Delegatee.push_back(u->accounts[i].addr);
  return ev;
}

}  // namespace qc::node::localproc
