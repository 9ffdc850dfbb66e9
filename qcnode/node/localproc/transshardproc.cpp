// Accounts that move between shards (304, 305) and the receive-list and
// monitoring-list updates of a moved account (311, 312).
//
// The source shard sends the account's confirmed part (its state at the
// move round with proofs against the source round state) and its
// unconfirmed part (what happened from the move round on); the destination
// checks the proofs against the source shard's validated round state it
// holds and immigrates both parts. A message whose source round state has
// not arrived waits in its pending list until the world round state of its
// round is confirmed; one of a past round is dropped.
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/transshard/transshardproc.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc {

namespace clog = util::clog;
namespace cerrors = util::cerrors;

namespace {

// A monitoring list nobody took is offered again this long after its
// query expired.
const types::TimeDuration MontListRetryDelay = types::TimeDuration(5 * types::TimeSecond);

// The common answer when the node, ledger, world or network is not there. It is an ordinary error,
// so such a message is not queued for later.
Error tsNoContext() { return cerrors::New(cerrors::E_NoContext); }

// Used to give each moving account its own name among the callbacks that wait for the end of a
// sync.
std::string tsAddrHex(const Address& a) { return util::strfmt::Sprintf("%x", ByteView(a.data(), a.size())); }

}  // namespace

// Errors are told apart by their text, so rewording either of the two in recvinfo changes both
// sides together, while wrapping one in a longer text would make it count as a real failure. An
// empty error gives false.
bool isIgnorableRecvListProofError(const Error& err) {
  return err && (err.text() == ledger::recvinfo::ErrOwnerNotExist().text() || err.text() == ledger::recvinfo::ErrRecvInfoNotExist().text());
}

// Finds the state of shard s whose NextRound is r, and otherwise says whether waiting can help.
// With the latest state at NextRound 100, r = 100 returns it, r = 90 is looked up in storage, and
// r = 105 comes back as pending. If 90 is no longer stored, the result is a final error, because
// that state will not arrive again.
SourceRoundState FindSourceRoundState(ledger::world::WorldInfo& world, ShardNum s, RoundNum r) {
  ledger::world::ShardInfo* si = world.GetLatestShardInfo(s);
  if (!si) return {nullptr, false, cerrors::New(cerrors::E_InvalidShard)};
  const ledger::roundstate::RoundStatePtr latest = si->GetLatestValidatedRoundState();
  ledger::roundstate::RoundStatePtr rs = latest;
  // Storage is asked only when there is no latest state or r lies before it. When r lies beyond
  // it, rs stays the latest state, fails the match below and ends as pending.
  if (!rs || r < rs->Core.NextRound) rs = si->GetValidatedRoundState(r, world.GetShardsStorage());
  // The round is compared even for a state from storage, so a state of a neighbouring round is not
  // taken for the right one.
  if (rs && rs->Core.NextRound == r) return {rs, false, {}};
  if (!latest || latest->Core.NextRound < r) return {nullptr, true, Error::Text("no shard RS to match")};
  return {nullptr, false, Error::Text("shard RS is pruned out")};
}

// ---- filling the two parts ----

Error setConfirmedAccountMoveData(transshard::ConfirmedAccountMoveData& d, ledger::Ledger& l, const Address& addr, RoundNum round,
                                  const types::TxPtr& moveTx) {
  // The record starts empty, so a field that the account lacks keeps its default and nothing from
  // an earlier fill is sent.
  d = transshard::ConfirmedAccountMoveData{};
  d.addr = addr;
  Result<std::shared_ptr<ledger::account::SummaryInfo>> summary = l.GetAccountSummary(addr, round);
  if (!summary.ok()) return summary.error();
  d.summary = *summary;
  if (std::optional<ledger::account::AliveFlagEvent> af = l.GetAccountAliveFlag(addr, round)) d.aliveflag = *af;
  Result<ledger::account::GuestsHolderPtr> guests = l.accounts.GetGuestsHolder(addr);
  if (!guests.ok()) return guests.error();
  d.guests = *guests;

  // The proof comes from the snapshot of the move round, since the destination checks it against
  // the source round state of that same round.
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l.GetAccountsSnapshot(round);
  if (!snap) return Error::Text("invalid accounts snapshot");
  std::optional<types::MerkleProof> proof = ledger::account::GenerateAddrProof(addr, snap.get());
  if (!proof) return Error::Text("invalid proof");
  d.addrProof = std::move(*proof);

  // Rebuilds the first sibling of the address proof from the data about to be sent: the alive flag
  // hash is joined with the guest hash, and that sum with the summary hash. A missing guest holder
  // or summary enters as a default digest. A change in this nesting must match the way the account
  // tree is built.
  const Digest guestHash = d.guests ? d.guests->CalcHash(round) : Digest{};
  const Digest h1 = types::GetSumDigest(
      {types::GetSumDigest({ledger::account::CalculateAliveFlagHash(d.aliveflag).Byte(), guestHash.Byte()}).Byte(),
       (d.summary ? d.summary->CalculateHash() : Digest{}).Byte()});
  // The count is tested before the sibling is read. A mismatch means flag, guests or summary do
  // not belong to the snapshot, and it is better to fail here than to send a record that cannot be
  // proven.
  if (d.addrProof.GetCount() < 1 || d.addrProof.Siblings[0] != h1)
    return Error::Text("invalid alive flag and summary proof");
  // The second sibling covers the account's last link: the move transaction if one is given,
  // otherwise the link kept in the summary, otherwise the blank digest for an account with
  // neither.
  Digest h2 = types::BlankDigest;
  if (moveTx) {
    Result<Digest> link = types::CalculateLinkHash(moveTx.get());
    if (!link.ok()) return link.error();
    h2 = *link;
  } else if (d.summary) {
    h2 = d.summary->TxLink;
  }
  if (d.addrProof.GetCount() < 2 || d.addrProof.Siblings[1] != h2) return Error::Text("invalid move tx proof");

  // The summary's Height is the first height it does not cover, so the walk runs from there up to,
  // but not including, end. Without a summary it starts at 0.
  const types::TxHeight from = d.summary ? d.summary->Height : 0;
  auto [end, endErr] = l.GetAccountTxBlockEndPosition(addr);
  if (endErr) return endErr;
  for (types::TxHeight h = from; h < end; ++h) {
    Result<types::TxPtr> tx = l.GetAccountTx(addr, h);
    if (!tx.ok()) return tx.error();
    // Keeps rounds before the move round; setUnconfirmedAccountMoveData walks the same heights and
    // keeps the rest. With round 50 and heights 7 to 10 in rounds 48, 49, 50 and 51, heights 7 and
    // 8 go here, 9 and 10 there, and none is sent twice.
    if ((*tx)->Round < round) d.txs.push_back(*tx);
  }
  d.recvInfos = l.GetReceiveList().CloneConfirmedAccountInfo(addr, round);
  Result<ledger::recvinfo::AccountRecvListProof> rp = l.GetReceiveList().GenerateRecvListProof(addr, round);
  if (rp.ok()) {
    d.recvListProof = std::move(*rp);
  } else if (!isIgnorableRecvListProofError(rp.error())) {
    // A missing owner or entry just means there is nothing to prove, and the record goes out
    // without a proof. Any other failure stops the move message, because the destination could not
    // check the list.
    return rp.error();
  }
  return {};
}

// Collects what belongs to the move round and later: transactions, receive list, monitoring list,
// and the sources of unfulfilled express transfers with their outcome. The node may be null, in
// which case the timeout proofs stay empty.
Error setUnconfirmedAccountMoveData(transshard::UnconfirmedAccountMoveData& d, INodeL* n, ledger::Ledger& l, const Address& addr,
                                    RoundNum round) {
  d = transshard::UnconfirmedAccountMoveData{};
  d.addr = addr;
  Result<std::shared_ptr<ledger::account::SummaryInfo>> summary = l.GetAccountSummary(addr, round);
  if (!summary.ok()) return summary.error();
  // The start is taken from the summary at the same round as in the confirmed part. A different
  // start would leave a gap or an overlap between the two parts.
  const types::TxHeight from = *summary ? (*summary)->Height : 0;
  auto [end, endErr] = l.GetAccountTxBlockEndPosition(addr);
  if (endErr) return endErr;
  for (types::TxHeight h = from; h < end; ++h) {
    Result<types::TxPtr> tx = l.GetAccountTx(addr, h);
    if (!tx.ok()) return tx.error();
    if ((*tx)->Round >= round) d.txs.push_back(*tx);
  }
  d.recvInfos = l.GetReceiveList().CloneUnconfirmedAccountInfo(addr, round);
  d.montList = l.GetMontList().GetMontListChangingShard(addr);

  ledger::ExpressTxRefInfoHolder& refs = l.GetExpressTxRefList();
  // refTxList is kept sorted by Key with this order, which is what lets the binary search below
  // find a source that is already listed.
  const auto keyLess = [](const ledger::ExpressTxRefInfoPtr& e, const types::RefTxInfo& k) {
    return types::Compare(e->Key, k) < 0;
  };
  for (const ledger::recvinfo::TxRecvInfoPtr& entry : l.GetReceiveList().GetUnfulfilledRecvList(addr, round)) {
    if (!entry || !entry->TxiLead || !entry->TxiLead->Tx) continue;
    const types::TxPtr& lead = entry->TxiLead->Tx;
    // Only express transfers depend on source transactions that the destination must be able to
    // judge, so other leads add nothing to refTxList.
    if (lead->Type != types::TX_TRANSFER_COIN_EXPRESS) continue;
    const types::AddrTxPair referrer{entry->Sender, lead};
    for (const types::AddrTxPair& src : l.CollectAllSourceTxs(entry->Sender, lead)) {
      // A break in this loop gives up the remaining sources of the current lead only; what was
      // collected stays, and the outer loop goes on with the next entry.
      if (!src.Tx) break;
      Result<types::RefTxInfo> key = types::MakeRefTxInfo(src.Addr, *src.Tx);
      if (!key.ok()) break;
      ledger::ExpressTxRefInfoPtr shardRec = refs.GetInfo(*key);
      if (!shardRec) break;  // the shard does not know the source
      auto it = std::lower_bound(d.refTxList.begin(), d.refTxList.end(), *key, keyLess);
      // Two transfers may rest on the same source. The second one then only adds its referrer to
      // the record already in the list, so a key appears once.
      if (it != d.refTxList.end() && (*it)->Key == *key) {
        (*it)->AddReferrers({referrer});
        continue;
      }
      // A fresh record is built instead of sending the shard's own, so that Referrers names just
      // the transfers of this account and the shard's record is not changed. The transaction
      // itself is shared.
      auto rec = std::make_shared<ledger::ExpressTxRefInfo>();
      rec->Key = *key;
      rec->Tx = shardRec->Tx;
      rec->Referrers = {referrer};
      // The outcome is copied only when it was decided before the move round, as only then can it
      // be proven at that round. An undecided source travels without outcome or proof.
      if (shardRec->IsDecidedBefore(round)) {
        rec->Confirmed = shardRec->Confirmed;
        rec->Rejected = shardRec->Rejected;
        std::optional<types::MerkleProof> p = refs.GenerateProof(round, *key);
        if (!p) break;
        auto proof = std::make_shared<ledger::ExpressTxRefProof>();
        proof->Shard = l.GetShard();
        proof->Round = round;
        proof->Proof = std::move(*p);
        // Tells a confirmed source from a rejected one. With round 50, Confirmed = 48 gives true,
        // while Confirmed = 0, meaning not confirmed, gives false.
        proof->Positive = shardRec->Confirmed != 0 && shardRec->Confirmed < round;
        rec->Proofs.RefList = std::move(proof);
      }
      // Inserting at the position the search returned keeps the list sorted. The iterator is still
      // valid, since nothing has changed the list since the search.
      d.refTxList.insert(it, std::move(rec));
    }
  }
  if (n) d.timeoutProof = n->GetTxTimeoutProofs(addr);
  return {};
}

// ---- source side ----

Error LocalContext::notifyConfirmedAccountEnterShard(const Address& addr, RoundNum round, ShardNum dest,
                                                     const types::TxPtr& moveTx) {
  // A context without a node is handled like one without a ledger, so the call is harmless while
  // the node is being set up or taken down.
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!l || !net) return tsNoContext();
  transshard::msgConfirmedAccountEnterShard m;
  m.round = round;
  m.srcShard = GetLocalShard();
  m.destShard = dest;
  // The record is complete and checked against its own proof before anything is sent; on an error
  // no message goes out.
  if (Error err = setConfirmedAccountMoveData(m.moveData, *l, addr, round, moveTx)) return err;
  return net->BroadcastToShardIM(dest, MSG_CONFIRMED_ACCOUNT_ENTER_SHARD, &m);
}

Error LocalContext::notifyUnconfirmedAccountEnterShard(const Address& addr, RoundNum round, ShardNum dest) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!l || !net) return tsNoContext();
  transshard::msgUnconfirmedAccountEnterShard m;
  m.round = round;
  m.srcShard = GetLocalShard();
  m.destShard = dest;
  // Sent as a message of its own. The two parts may arrive in either order, and the destination
  // queues this one if it comes first.
  if (Error err = setUnconfirmedAccountMoveData(m.moveData, node, *l, addr, round)) return err;
  return net->BroadcastToShardIM(dest, MSG_UNCONFIRMED_ACCOUNT_ENTER_SHARD, &m);
}

// ---- destination side ----

Error LocalContext::onReceiveConfirmedAccountEnterShard(const network::MessagePtr& m) {
  if (!node) return tsNoContext();
  auto rec = std::make_shared<transshard::msgConfirmedAccountEnterShard>();
  types::BytesReader r(m->Data.View());
  if (Error err = rec->Unmarshal(r)) return err;
  // The local shard may differ from the one addressed, and immigrating the account then would put
  // it into the wrong ledger.
  if (rec->destShard != GetLocalShard()) return Error::Text("not entering this shard");
  if (Error err = checkTargetHostInfo(*rec)) return err;
  auto [pending, err] = confirmedAccountImmigrate(rec->round, rec->srcShard, rec->moveData, true);
  // Pending has to be tested before the error, because FindSourceRoundState sets both when the
  // state is still to come. Tested the other way round, a message that merely came early would be
  // lost.
  if (pending) {
    pendingConfirmedAccountEnterMsgs.push_back(rec);
    return {};
  }
  if (err) return err;
  // The unconfirmed parts that waited for this one, the last queued first.
  PendingList<transshard::msgUnconfirmedAccountEnterShard> matched, rest;
  for (const auto& u : pendingUnconfirmedAccountEnterMsgs) {
    // All three must agree. A part of another round or source shard belongs to a different move of
    // the same address and stays queued.
    if (u->round == rec->round && u->srcShard == rec->srcShard && u->moveData.addr == rec->moveData.addr) {
      matched.push_back(u);
    } else {
      rest.push_back(u);
    }
  }
  // The queue is replaced before the replay, because unconfirmedAccountEnterShard may push a part
  // back onto it. Assigning rest afterwards would wipe out those entries.
  pendingUnconfirmedAccountEnterMsgs = std::move(rest);
  // Errors are dropped here, so one failing part neither stops the others nor makes the confirmed
  // part look failed.
  for (auto it = matched.rbegin(); it != matched.rend(); ++it) (void)unconfirmedAccountEnterShard(*it);
  return {};
}

Error LocalContext::onReceiveUnconfirmedAccountEnterShard(const network::MessagePtr& m) {
  if (!node) return tsNoContext();
  auto rec = std::make_shared<transshard::msgUnconfirmedAccountEnterShard>();
  types::BytesReader r(m->Data.View());
  if (Error err = rec->Unmarshal(r)) return err;
  if (rec->destShard != GetLocalShard()) return Error::Text("not entering this shard");
  return unconfirmedAccountEnterShard(rec);
}

// Shared by fresh arrivals and by the replay after a confirmed part. The record is held by shared
// pointer, so it can be queued again without a copy.
Error LocalContext::unconfirmedAccountEnterShard(const std::shared_ptr<transshard::msgUnconfirmedAccountEnterShard>& rec) {
  auto [pending, err] = unconfirmedAccountImmigrate(rec->round, rec->srcShard, rec->moveData);
  if (pending) {
    pendingUnconfirmedAccountEnterMsgs.push_back(rec);
    return {};
  }
  return err;
}

// Refuses an account whose host could not serve it in this shard. The caller must have checked
// node, which is used here without a test.
Error LocalContext::checkTargetHostInfo(const transshard::msgConfirmedAccountEnterShard& m) {
  LedgerPtr l = node->GetLocalLedger();
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  if (!l || !world) return tsNoContext();
  const transshard::ConfirmedAccountMoveData& d = m.moveData;
  // The host is read from the last confirmed transaction, so an account that arrives with no
  // transactions, or with an empty last one, has no host and is refused.
  const Address* host =
      d.txs.empty() || !d.txs.back() ? nullptr : types::GetRepresentativeFromTx(d.addr, d.txs.back().get());
  if (!host) return Error::Text("target host is not found");
  ledger::world::EvictedNodeInfoPtr ev = world->GetGlobalInfo().GetEvictedNodeInfo(*host, 0, false);
  // An unfinished eviction blocks the move only if it sends the host to some other shard; a host
  // assigned to this one may still take the account.
  if (ev && ev->IsNotFinished() && ev->AssignedShard != GetLocalShard())
    return Error::Text("target host is being evicted");
  auto [target, err] = l->GetAccountTargetRepresentative(*host);
  // A host is its own representative. If the ledger names another address for it, it is an
  // ordinary account and cannot be the target.
  if (err || target != *host) return Error::Text("target host is not a host or not exist");
  return {};
}

// The first value means "keep the message and try again", the second is the error. Work that was
// put off until the end of a sync returns false and no error, so the caller does not queue it a
// second time.
std::pair<bool, Error> LocalContext::confirmedAccountImmigrate(RoundNum round, ShardNum src,
                                                               const transshard::ConfirmedAccountMoveData& d, bool hostChanged) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  if (!l || !world) return {false, tsNoContext()};
  // Any flag other than off or emigrating means the account already lives here, so a repeated
  // message, as expected from a broadcast by several nodes, ends without error.
  if (std::optional<ledger::account::AliveFlagEvent> af = l->GetAccountLatestAliveFlag(d.addr);
      af && af->On != ledger::account::AF_off && af->On != ledger::account::AF_emigrating)
    return {false, {}};
  SourceRoundState s = FindSourceRoundState(*world, src, round);
  if (!s.rs) return {s.pending, s.err};
  // A split of this shard at the move round is a final refusal, not a reason to wait: the message
  // is not queued.
  if (world->IsSplitScheduledAt(round, GetLocalShard())) return {false, Error::Text("shard split is scheduled")};
  (void)RequestAccountWorkingShard(d.addr, round, false, nullptr, nullptr);

  // The step may run long after this call, so it holds copies of the data and shares ownership of
  // the round state. It keeps a life token in place of this, and the context is reached again
  // through WithLocalContext.
  auto step = [w = LifeToken(), round, src, d, hostChanged, rs = s.rs]() -> Error {
    return WithLocalContext(w, "confirmedAccountImmigrate", [&](LocalContext& c) -> Error {
      return c.confirmedImmigrationStep(round, src, d, *rs, hostChanged);
    });
  };
  if (node->IsInSync()) {
    node->AddSyncCompleteCallback("ConfirmedEnterShard" + tsAddrHex(d.addr), [w = LifeToken(), round, step] {
      WithLocalContext(w, "confirmedAccountImmigrate after sync", [&](LocalContext& c) {
        // Ledger and lock are looked at afresh after the sync, since both may have changed while
        // the step was waiting.
        LedgerPtr ll = c.node->GetLocalLedger();
        if (ll && ll->IsAvailable() && !ll->IsBlockedByConsensusLock(round)) (void)step();
      });
    });
    return {false, {}};
  }
  // A round under the consensus lock must not be changed any more, so the step is skipped, with no
  // error and no queueing.
  if (l->IsBlockedByConsensusLock(round)) return {false, {}};
  return {false, step()};
}

// Checks the receive list against the source round state and then hands the account to the ledger.
// Node, ledger and world are fetched again because this may run from a sync callback.
Error LocalContext::confirmedImmigrationStep(RoundNum round, ShardNum src, const transshard::ConfirmedAccountMoveData& d,
                                             const ledger::roundstate::RoundState& sourceRS, bool hostChanged) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  if (!l || !world) return tsNoContext();
  ledger::world::ShardInfo* si = world->GetLatestShardInfo(src);
  if (!si) return cerrors::New(cerrors::E_InvalidShard);
  // The confirmed round comes from the source shard's info, since the hash to compare with was
  // computed there. It matters only for a list without a proof.
  const RoundNum confirmed = si->GetRecvHashConfirmedRound(sourceRS.Core.NextRound, world->GetShardsStorage());
  if (Error err =
          transshard::CheckArrivingRecvList(d.recvInfos, d.recvListProof, sourceRS.Core.RecvHash, confirmed, sourceRS.Core.NextRound))
    return err;
  // The ledger gets the address proof together with the source round state it refers to. The list
  // check comes first, so a list that fails it leaves the ledger untouched.
  Error err = l->ConfirmedAccountImmigrate(d.addr, round, d.txs, &d.addrProof, d.summary, d.guests, d.recvInfos,
                                           d.aliveflag, &sourceRS, hostChanged);
  if (err)
    print(clog::CL_Shard, clog::L_CRITICAL_ERROR, "N%d#%02d confirmedAccountImmigrate failed:%v\n", GetLocalShard(),
          GetTag(), err);
  return err;
}

std::pair<bool, Error> LocalContext::unconfirmedAccountImmigrate(RoundNum round, ShardNum src,
                                                                 const transshard::UnconfirmedAccountMoveData& u) {
  (void)src;
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  if (!l || !world) return {false, tsNoContext()};
  std::optional<ledger::account::AliveFlagEvent> af = l->GetAccountLatestAliveFlag(u.addr);
  // Waits until the account is here and its flag is recent enough. For round 50, a flag at Pos 48
  // gives 49 < 50 and waits, while Pos 49 passes. An older flag may stem from an earlier stay in
  // this shard.
  if (!af || af->On == ledger::account::AF_off || af->On == ledger::account::AF_emigrating ||
      static_cast<uint64_t>(af->Pos) + 1 < round)
    return {true, {}};
  if (world->IsSplitScheduledAt(round, GetLocalShard())) return {false, Error::Text("shard split is scheduled")};
  (void)RequestAccountWorkingShard(u.addr, round, false, nullptr, nullptr);
  // The whole part is copied into the step, as the message may be gone when a deferred step runs.
  auto step = [w = LifeToken(), round, u]() -> Error {
    return WithLocalContext(w, "unconfirmedAccountImmigrate",
                            [&](LocalContext& c) -> Error { return c.unconfirmedImmigrationStep(round, u); });
  };
  // As for the confirmed part, a step put off until after the sync counts as handled, and the lock
  // is tested again when it runs.
  if (node->IsInSync()) {
    node->AddSyncCompleteCallback("EnterShard" + tsAddrHex(u.addr), [w = LifeToken(), round, step] {
      WithLocalContext(w, "unconfirmedAccountImmigrate after sync", [&](LocalContext& c) {
        LedgerPtr ll = c.node->GetLocalLedger();
        if (ll && !ll->IsBlockedByConsensusLock(round)) (void)step();
      });
    });
    return {false, {}};
  }
  if (l->IsBlockedByConsensusLock(round)) return {false, {}};
  return {false, step()};
}

// Filters the source records, passes the part to the ledger, and adds the timeout proofs last. A
// bad source record is left out on its own and does not fail the whole part.
Error LocalContext::unconfirmedImmigrationStep(RoundNum round, const transshard::UnconfirmedAccountMoveData& u) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!l || !net) return tsNoContext();
  std::vector<ledger::ExpressTxRefInfoPtr> refs;
  const RoundNum now = GetRound();
  for (const ledger::ExpressTxRefInfoPtr& e : u.refTxList) {
    if (!e || !e->Tx) continue;
    Result<Digest> link = types::CalculateLinkHash(e->Tx.get());
    // The key must really belong to the transaction sent with it. The comparison runs over the
    // length of RefLink, so it covers as many bytes of the link hash as the key holds.
    if (!link.ok() || !std::equal(e->Key.RefLink.begin(), e->Key.RefLink.end(), link->begin())) continue;
    // A proof of a round this node has not reached cannot be compared with any state it holds yet,
    // so that record is skipped.
    if (e->Proofs.RefList && e->Proofs.RefList->Round > now) continue;
    refs.push_back(e);
  }
  // Whether this node is among those chosen to watch the account; the ledger receives the
  // monitoring list in either case, along with this choice.
  const bool keepMont = net->IsSelectedForTask(ByteView(u.addr.data(), u.addr.size()), 16, false);
  // The part's receive list comes without a proof, and nothing else ties it
  // to the source round state's receive hash: it is not taken, so a forged
  // list changes nothing (an empty list is all an unproven part may carry).
  if (u.recvInfos.accountInfo && !u.recvInfos.accountInfo->isEmpty())
    print(clog::CL_Shard, clog::L_WARNING, "N%d#%02d unproven recv list of %.2x left out at round %d\n",
          GetLocalShard(), GetTag(), u.addr, round);
  Error err =
      l->UnconfirmedAccountImmigrate(u.addr, round, u.txs, ledger::recvinfo::AccountRecvList{}, &u.montList, keepMont, refs);
  if (err) {
    print(clog::CL_Shard, clog::L_CRITICAL_ERROR, "N%d#%02d unconfirmedAccountImmigrate failed:%v\n",
          GetLocalShard(), GetTag(), err);
    return err;
  }
  // Timeout proofs only for an account that did arrive.
  node->AddTxTimeoutProofs(u.addr, u.timeoutProof);
  return {};
}

// Confirmed parts are worked off first, because an unconfirmed part stays pending until the
// account's flag is set. In the reverse order it would be queued again, and a call for a later
// round would then drop it.
void LocalContext::processPendingAccountEnterShardMessages(RoundNum round) {
  {
    PendingList<transshard::msgConfirmedAccountEnterShard> waiting;
    waiting.reserve(pendingConfirmedAccountEnterMsgs.size() + 10);
    // The queue is swapped out before the loop, so that pushing a message back does not change the
    // list being walked. The member takes over the empty list with the reserved room.
    std::swap(waiting, pendingConfirmedAccountEnterMsgs);
    for (const auto& m : waiting) {
      // With round 50, messages of round 50 are tried now, those of 51 go back to the queue, and
      // those of 49 are logged and dropped. Only the pending flag of a try counts; one that failed
      // is not kept.
      if (m->round == round) {
        if (confirmedAccountImmigrate(m->round, m->srcShard, m->moveData, true).first)
          pendingConfirmedAccountEnterMsgs.push_back(m);
      } else if (m->round > round) {
        pendingConfirmedAccountEnterMsgs.push_back(m);
      } else {
        print(clog::CL_Shard, clog::L_MAJOR_INFO,
              "N%d#%02d unhandled pending confirmed account enter shard msg, addr:%.2x, round:%d\n", GetLocalShard(),
              GetTag(), m->moveData.addr, m->round);
      }
    }
  }
  PendingList<transshard::msgUnconfirmedAccountEnterShard> waiting;
  waiting.reserve(pendingUnconfirmedAccountEnterMsgs.size() + 10);
  std::swap(waiting, pendingUnconfirmedAccountEnterMsgs);
  for (const auto& m : waiting) {
    if (m->round == round) {
      // May be pending again even now, for instance when the confirmed part of the same account
      // has not arrived.
      if (unconfirmedAccountImmigrate(m->round, m->srcShard, m->moveData).first)
        pendingUnconfirmedAccountEnterMsgs.push_back(m);
    } else if (m->round > round) {
      pendingUnconfirmedAccountEnterMsgs.push_back(m);
    } else {
      print(clog::CL_Shard, clog::L_MAJOR_INFO,
            "N%d#%02d unhandled pending unconfirmed account enter shard msg, addr:%.2x, round:%d\n", GetLocalShard(),
            GetTag(), m->moveData.addr, m->round);
    }
  }
}

// ---- monitoring lists (312) ----

Error LocalContext::notifyUpdateMontList(const Address& addr, RoundNum round, ShardNum dest) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!l || !net) return tsNoContext();
  transshard::msgNotifyUpdateMontList m;
  m.addr = addr;
  m.round = round;
  m.srcShard = GetLocalShard();
  m.destShard = dest;
  m.montInfos = l->GetMontList().GetMontInfoList(addr);
  // Also the end of the retries: each one reads the list anew, so once nothing is left to hand
  // over, no further query is sent.
  if (m.montInfos.empty()) return {};
  // The callbacks below can run after this context is gone, so they carry the weak token and not
  // this.
  const std::weak_ptr<LocalContext*> w = LifeToken();
  // An answer needs no work here. The second callback starts the next offer, after
  // MontListRetryDelay, which is 5 seconds.
  return net->SendQueryToShard(
      dest, MSG_NOTIFY_UPDATE_MONT_LIST, &m, [](const ReplyKey&, const PeerRef&, ByteView, WaitEvent) { return Error{}; },
      [w, addr, round, dest, net](int, int, WaitEvent) {
        net->AddSleepCallback("", MontListRetryDelay, std::any{}, [w, addr, round, dest](const std::any&) -> Error {
          return WithLocalContext(w, "notifyUpdateMontList again",
                                  [&](LocalContext& c) { return c.notifyUpdateMontList(addr, round, dest); });
        });
      });
}

Error LocalContext::onReceiveNotifyUpdateMontList(const ReplyKey& key, const PeerRef&, ByteView payload) {
  if (!node) return tsNoContext();
  LedgerPtr l = node->GetLocalLedger();
  network::NetFacade* net = node->GetNetFacade();
  if (!l || !net) return tsNoContext();
  transshard::msgNotifyUpdateMontList m;
  types::BytesReader r(payload);
  if (Error err = m.Unmarshal(r)) return err;
  if (m.destShard != GetLocalShard()) return Error::Text("not entering this shard");
  // A node that does not hold the account stays silent instead of refusing, which leaves the
  // answer to nodes that do.
  if (!node->IsHoldingAccount(m.addr).first) return {};
  // Only the account's own sent transactions are watched: an entry is taken
  // when the ledger holds the same transaction at its height. While any
  // entry is missing the query gets no answer, so the sender offers the
  // list again.
  ledger::TxProofInfos known;
  for (const ledger::TxProofInfoPtr& e : m.montInfos) {
    if (!e || !e->Tx) continue;
    Result<types::TxPtr> own = l->GetAccountTx(m.addr, e->Tx->Height);
    // Looking up by height alone is not enough, as another transaction could stand there;
    // isSameMontTx compares the two.
    if (own.ok() && ledger::isSameMontTx(own->get(), e->Tx.get())) known.push_back(e);
  }
  // What is known is taken at once, even if the list is incomplete. With 2 of 3 entries known,
  // those 2 are appended, no answer is sent, and a later offer brings all 3 again.
  if (!known.empty()) l->GetMontList().AppendMontList(m.addr, &known);
  if (known.size() != m.montInfos.size()) return {};
  transshard::msgReplyUpdateMontList reply;
  reply.success = true;
  return net->SendAnswer(key, &reply);
}

// ---- receive lists (311) ----

Error LocalContext::onReceiveNotifyUpdateRecvList(const network::MessagePtr& m) {
  if (!node) return tsNoContext();
  auto rec = std::make_shared<transshard::msgNotifyUpdateRecvList>();
  types::BytesReader r(m->Data.View());
  if (Error err = rec->Unmarshal(r)) return err;
  if (rec->destShard != GetLocalShard()) return Error::Text("not entering this shard");
  // Only the pending flag is used, so a list that fails its check is dropped and the handler still
  // returns no error.
  if (updateRecvList(rec->round, rec->srcShard, rec).first) pendingUpdateRecvListMsgs.push_back(rec);
  return {};
}

// Follows the path of confirmedAccountImmigrate, but needs no test of the alive flag, as it adds
// to an account and does not bring one in.
std::pair<bool, Error> LocalContext::updateRecvList(RoundNum round, ShardNum src,
                                                    const std::shared_ptr<transshard::msgNotifyUpdateRecvList>& m) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  if (!l || !world) return {false, tsNoContext()};
  SourceRoundState s = FindSourceRoundState(*world, src, round);
  if (!s.rs) return {s.pending, s.err};
  (void)RequestAccountWorkingShard(m->addr, round, false, nullptr, nullptr);
  // Here the message is shared and not copied, so the step keeps it alive until it has run.
  auto step = [w = LifeToken(), src, m, rs = s.rs]() -> Error {
    return WithLocalContext(w, "updateRecvList",
                            [&](LocalContext& c) -> Error { return c.updateRecvListStep(src, *m, *rs); });
  };
  if (node->IsInSync()) {
    node->AddSyncCompleteCallback("CompleteMoveShard" + tsAddrHex(m->addr), [w = LifeToken(), round, step] {
      WithLocalContext(w, "updateRecvList after sync", [&](LocalContext& c) {
        LedgerPtr ll = c.node->GetLocalLedger();
        if (ll && !ll->IsBlockedByConsensusLock(round)) (void)step();
      });
    });
    return {false, {}};
  }
  // The lock is reported as an error with the pending flag false, so the message is not queued for
  // another try.
  if (l->IsBlockedByConsensusLock(round)) return {false, cerrors::New(cerrors::E_ConsensusLockedRound)};
  return {false, step()};
}

Error LocalContext::updateRecvListStep(ShardNum src, const transshard::msgNotifyUpdateRecvList& m,
                                       const ledger::roundstate::RoundState& sourceRS) {
  LedgerPtr l = node ? node->GetLocalLedger() : nullptr;
  ledger::world::WorldInfo* world = node ? node->GetWorldInfo() : nullptr;
  if (!l || !world) return tsNoContext();
  ledger::world::ShardInfo* si = world->GetLatestShardInfo(src);
  if (!si) return cerrors::New(cerrors::E_InvalidShard);
  // Lists from a peer are taken only when a proof ties them to the source
  // round state; nothing in the system sends this message unproven.
  if (!m.recvListProof) return Error::Text("recv list proof failed");
  // Taken from the source shard as in confirmedImmigrationStep, so both paths judge a list by the
  // same rounds.
  const RoundNum confirmed = si->GetRecvHashConfirmedRound(sourceRS.Core.NextRound, world->GetShardsStorage());
  if (Error err =
          transshard::CheckArrivingRecvList(m.recvInfos, m.recvListProof, sourceRS.Core.RecvHash, confirmed, sourceRS.Core.NextRound))
    return err;
  // Works on a copy, because the message is const and the list is stamped with this shard's
  // current round before it is appended. The stamp must come after the check, which has to see the
  // list as the source sent it.
  ledger::recvinfo::AccountRecvList list = m.recvInfos;
  ledger::recvinfo::RecvInfoHolder::UpdateAddShardRound(list, GetRound());
  l->AppendRecvList(m.addr, list);
  return {};
}

// The same scheme as for the account messages: swap out, try those of this round, and put back
// those still pending. A message of a past round is dropped, here without a log line.
void LocalContext::processPendingUpdateRecvListMessages(RoundNum round) {
  PendingList<transshard::msgNotifyUpdateRecvList> waiting;
  waiting.reserve(pendingUpdateRecvListMsgs.size() + 10);
  std::swap(waiting, pendingUpdateRecvListMsgs);
  for (const auto& m : waiting) {
    if (m->round == round) {
      if (updateRecvList(m->round, m->srcShard, m).first) pendingUpdateRecvListMsgs.push_back(m);
    } else if (m->round > round) {
      // A later round's message waits for its own round.
      pendingUpdateRecvListMsgs.push_back(m);
    }
  }
}

}  // namespace qc::node::localproc
