// The VM preview hash table (406) and express-transfer reference (407)
// elements of the local ledger sync: requester and answerer.
#include <algorithm>

#include "ledger/ledger.h"
#include "node/localproc/sync/localsync.h"
#include "node/localproc/sync/localsync_answer.h"
#include "node/localproc/sync/localsyncelems.h"

namespace qc::node::localproc::sync {

namespace clog = util::clog;

namespace {

// Takes the low 16 bits of the ledger's tag, and 0 when the ledger has none: a tag of 0x12345 goes
// out as 0x2345.
types::MsgTag htLedgerTag(const ledger::Ledger& l) {
  return types::MsgTag{static_cast<uint16_t>((l.Tag ? *l.Tag : 0) & 0xFFFF)};
}

// The round-state walk's table lookup: the table of the round in a list
// sorted by round, or none.
const ledger::VmPreviewHashTable* htFind(const std::vector<ledger::VmPreviewHashTable>& sorted, RoundNum round) {
  // Finds the first table whose round is not below the wanted one, so the list must already be in
  // htRoundLess order. With rounds 2 and 4, a search for 3 lands on 4 and the equality test below
  // turns that into none.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), round,
                             [](const ledger::VmPreviewHashTable& t, RoundNum r) { return t.hmtRound < r; });
  // The pointer leads into the caller's vector and holds only while that vector is neither changed
  // nor destroyed.
  return it != sorted.end() && it->hmtRound == round ? &*it : nullptr;
}

// Compares rounds and nothing else, so after a sort two tables of one round stand side by side. It
// must order the same way as the comparison inside htFind.
bool htRoundLess(const ledger::VmPreviewHashTable& a, const ledger::VmPreviewHashTable& b) {
  return a.hmtRound < b.hmtRound;
}

// The requester's first steps on an answer: it reads and is of the
// ledger's shard. False when the answer ends here, with `ret` the value to
// return to the sync protocol.
template <class A, class Req>
bool htReadAnswer(LedgerSyncContext& sc, ByteView data, std::string_view name, const Req& q, const FnSyncDone& done,
                  A& a, Error& ret) {
  types::BytesReader rd(data);
  // An unreadable answer hands its error back through `ret` and does not call `done`. The shard
  // mismatch below does the reverse: it calls `done` and leaves `ret` as the caller passed it. A
  // caller therefore returns `ret` at once on false and does not call `done` itself.
  if (Error e = a.Unmarshal(rd)) {
    sc.Print(clog::L_CRITICAL_ERROR, "failed for %v\n", e);
    ret = e;
    return false;
  }
  if (a.shard != sc.ledger->GetShard()) {
    sc.Print(clog::L_NORMAL_INFO, "invalid answer for %s, shard:%d\n", name, a.shard);
    done(Error::Text("not my shard"));
    return false;
  }
  sc.Print(clog::L_NORMAL_INFO, "received %s, senderVKey:%.2x, round:%d, hash:%.2x\n", name, q.senderVKey, q.round,
           q.hash);
  return true;
}

}  // namespace

// Walks the round states from the goal back towards the pruned round and holds each one's
// VmPreviewHash against a received table, or against the node's own if none was received. The
// result carries either an error with no tables, or the proven tables, which may be an empty list
// when the own tables suffice.
vmPreviewTablesCheck CheckReceivedVmPreviewTables(ledger::Ledger& l, const ledger::roundstate::RoundState& goalRS,
                                                  std::vector<ledger::VmPreviewHashTable> received) {
  vmPreviewTablesCheck out;
  // The list came in by value, so it can be reordered here and moved from at the end. Sorting
  // serves both htFind and the duplicate test: rounds 4, 2, 4 become 2, 4, 4 and the neighbours
  // are refused.
  std::stable_sort(received.begin(), received.end(), htRoundLess);
  for (size_t i = 1; i < received.size(); ++i) {
    if (received[i].hmtRound == received[i - 1].hmtRound) {
      out.err = Error::Text(util::strfmt::Sprintf("received incorrect data, round:%.d", received[i].hmtRound));
      return out;
    }
  }
  std::vector<ledger::VmPreviewHashTable> own = l.GetVmPreviewHashTable();
  std::stable_sort(own.begin(), own.end(), htRoundLess);
  const RoundNum pruned = l.GetPrunedRound();
  // Runs parallel to `received` by index, so that vector must keep its order and size from here
  // on.
  std::vector<bool> proven(received.size(), false);
  // The walk starts from a copy of the goal itself, so the goal's round state is not looked up in
  // the ledger; the earlier ones are.
  std::shared_ptr<ledger::roundstate::RoundState> cur = std::make_shared<ledger::roundstate::RoundState>(goalRS);
  // The pruned round itself is still checked. A goal below it skips the loop, so nothing is proven
  // and no table is returned. A round state the ledger does not return ends the walk without an
  // error.
  while (cur && cur->Core.NextRound >= pruned) {
    const RoundNum round = cur->Core.NextRound;
    // A reference into the current round state, valid until `cur` moves on at the end of the pass.
    const Digest& want = cur->Core.VmPreviewHash;
    if (const ledger::VmPreviewHashTable* t = htFind(received, round)) {
      // A received table is checked by itself: the node's own table of the
      // round does not vouch for it.
      if (t->GetRootHash() != want) {
        // One wrong table refuses the whole answer, including tables proven earlier in the walk,
        // because `out.tables` is not filled before the walk is over.
        out.err = Error::Text(util::strfmt::Sprintf("received incorrect data, round:%.d", round));
        return out;
      }
      // `t` points into `received`, so the pointer difference is its index: with rounds 2 and 4,
      // the table of round 4 marks entry 1.
      proven[static_cast<size_t>(t - received.data())] = true;
    } else if (const ledger::VmPreviewHashTable* o = htFind(own, round); o && o->GetRootHash() == want) {
      // the own table of the round stands
    } else if (want != types::BlankDigest) {
      // The round state names a preview hash that no received or own table yields. A blank hash
      // needs no table and passes, but a table received for such a round was already compared with
      // the blank hash above.
      out.err = Error::Text(util::strfmt::Sprintf("received incorrect data, round:%.d", round));
      return out;
    }
    // Each step must go to a strictly lower round. A link of 0 ends the chain, and one that points
    // to the same or a higher round would otherwise let the loop run without end.
    if (cur->Core.PrevNextRound == 0 || cur->Core.PrevNextRound >= round) break;
    cur = l.GetValidatedRoundState(cur->Core.PrevNextRound);
  }
  // Only tables that proved against their round state are stored: a table of
  // a round the walk did not reach (above the goal, below the pruned round)
  // would otherwise fix that round's preview hash unchecked.
  for (size_t i = 0; i < received.size(); ++i)
    if (proven[i]) out.tables.push_back(std::move(received[i]));
  // The tables leave in rising round order. With a goal of round 4, received rounds 9, 4 and 2
  // give 2 and 4: the walk never meets 9, so it is dropped without an error.
  return out;
}

// ---- 406: requester ----

Error RequestVmPreviewHashTableSync(LedgerSyncContext& sc, network::protocol::SyncConnHolder& th,
                                    const ledger::roundstate::RoundState& goalRS, FnSyncDone syncDone, FnSyncExpired syncExpire) {
  if (!sc.ledger || !sc.node) return Error::Text("no ledger to sync");
  ledger::Ledger& l = *sc.ledger;
  const RoundNum r = goalRS.Core.NextRound;
  // When the node's own tables already give the goal's hash, nothing is sent and `syncDone` runs
  // before this function returns, so the caller must be ready for it by then. A failed calculation
  // counts as not being at the goal.
  if (auto [h, err] = l.CalculateVmPreviewHash(r); !err && h == goalRS.Core.VmPreviewHash) {
    syncDone(Error{});
    return {};
  }
  auto q = std::make_shared<msgRequestVmPreviewHashTableSync>();
  q->tag = htLedgerTag(l);
  q->senderVKey = sc.node->GetHostValidatePublicKey();
  q->shard = l.GetShard();
  q->round = r;
  q->hash = goalRS.Core.VmPreviewHash;
  sc.Print(clog::L_NORMAL_INFO, "sending RequestVmPreviewHashTableSync, senderVKey:%.2x, round:%d, hash:%.2x\n",
           q->senderVKey, q->round, q->hash);
  // The callbacks run after this function may have returned, so they hold the context by shared
  // pointer and work on a copy of the goal, which came in as a reference.
  LedgerSyncContextPtr self = sc.shared_from_this();
  auto goal = std::make_shared<ledger::roundstate::RoundState>(goalRS);
  network::protocol::FnSyncReturn onReturn = [self, q, goal, syncDone](ByteView data, WaitEvent) -> Error {
    msgReplyVmPreviewHashTableSync a;
    if (Error ret; !htReadAnswer(*self, data, "RequestVmPreviewHashTableSync", *q, syncDone, a, ret)) return ret;
    ledger::Ledger& lg = *self->ledger;
    vmPreviewTablesCheck chk = CheckReceivedVmPreviewTables(lg, *goal, std::move(a.data));
    // The ledger is changed only after the whole list has passed. An error from applying lands in
    // the same field, so both failures take the one path below.
    if (!chk.err) chk.err = lg.ApplyVmPreviewHashTable(chk.tables, q->round);
    if (chk.err) {
      self->onCriticalSyncError(network::protocol::SeVmPreviewHashTable, chk.err);
      self->Print(clog::L_CRITICAL_ERROR, "%v\n", chk.err);
      // The failure goes to the requester through `syncDone`; the protocol gets an empty error,
      // since the answer itself has been dealt with.
      syncDone(chk.err);
      return {};
    }
    syncDone(Error{});
    return {};
  };
  network::protocol::FnQRRAExpire onExpire = [self, syncExpire](int step, int ansCount, int, WaitEvent) {
    // Once an answer has been counted, the outcome belongs to `onReturn`, and calling `syncExpire`
    // as well could end the same request twice.
    if (ansCount > 0) return;
    self->Print(clog::L_NORMAL_INFO, "no reply for RequestVmPreviewHashTableSync, step:%d, ansCount:%d\n", step, 0);
    syncExpire();
  };
  return sc.SendSyncRequest_SelectFirstN(th, 1, MSG_SYNC_VM_PREVIEW_HASHTABLE, q.get(), nullptr, std::move(onReturn),
                                         std::move(onExpire));
}

// ---- 406: answerer ----

Error SyncAnswerer::onReceiveRequestVmPreviewHashTableSync(const ReplyKey& key, const PeerRef& peer,
                                                           ByteView payload) {
  auto opened = OpenSyncRequest<msgRequestVmPreviewHashTableSync>(*this, key, payload, "RequestVmPreviewHashTableSync",
                                                                  "failed to to answer %s, host is nil\n");
  // A null ledger means the request was not opened, and `declined` is then the value to return.
  if (!opened.l) return opened.declined;
  const std::shared_ptr<msgRequestVmPreviewHashTableSync> q = opened.q;
  const LedgerPtr l = opened.l;
  // A reference into `opened`, which must stay in scope until the reply call at the end.
  const Bytes& reqData = opened.reqData;
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "onReceiveRequestVmPreviewHashTableSync, senderVKey:%.2x, round:%d, hash:%.2x\n",
        q->senderVKey, q->round, q->hash);
  // The node answers only when its own tables give exactly the hash asked for at that round; a
  // calculation error declines in the same way.
  if (auto [h, err] = l->CalculateVmPreviewHash(q->round); err || h != q->hash) {
    (void)isMatchingToProposedRS(*l, q->round, nullptr, nullptr, nullptr, nullptr, &q->hash);
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "failed to answer RequestVmPreviewHashTableSync, hash mismatch\n");
    return skipReply(key, Error{});
  }
  // The list is copied here and not read again in `proceed`, so later changes to the ledger's list
  // do not alter what is sent.
  auto tables = std::make_shared<std::vector<ledger::VmPreviewHashTable>>(l->GetVmPreviewHashTable());
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestVmPreviewHashTableSync, senderVKey:%.2x, round:%d, hash:%.2x > check passed\n", q->senderVKey,
        q->round, q->hash);
  // `proceed` may run later, so it holds the answerer weakly and reaches it through
  // WithSyncAnswerer, while `l` is captured directly.
  const std::weak_ptr<SyncAnswerer*> w = LifeToken();
  network::protocol::FnProceed proceed = [w, q, tables, l](ByteView, WaitEvent wev, const network::protocol::ResponsePtr& resp) -> Error {
    if (!resp) return Error::Text("no reply channel");
    // After a shard change the response is sent with no record in it.
    if (wev.IsShardChanged()) return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
    return WithSyncAnswerer(w, "onReceiveRequestVmPreviewHashTableSync", [&](SyncAnswerer& c) -> Error {
      c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
              "onReceiveRequestVmPreviewHashTableSync, senderVKey:%.2x, round:%d, hash:%.2x > answer\n",
              q->senderVKey, q->round, q->hash);
      msgReplyVmPreviewHashTableSync a;
      a.tag = types::MsgTag{static_cast<uint16_t>(c.GetTag() & 0xFFFF)};
      a.shard = l->GetShard();
      a.data = *tables;
      return resp->SendResponse(Error{}, &a, nullptr, nullptr);
    });
  };
  return network::protocol::ReplySyncRequest(node->GetNetFacade(), peer, nullptr, reqData, node->GetHostValidatePublicKey(),
                                    q->senderVKey, key, std::move(proceed));
}

// ---- 407: requester ----

Error RequestExpressTxRefListSync(LedgerSyncContext& sc, network::protocol::SyncConnHolder& th,
                                  const ledger::roundstate::RoundState& goalRS, FnSyncDone syncDone, FnSyncExpired syncExpire) {
  if (!sc.ledger || !sc.node) return Error::Text("no ledger to sync");
  ledger::Ledger& l = *sc.ledger;
  const RoundNum r = goalRS.Core.NextRound;
  // As with the tables, a hash that already matches ends the request at once through `syncDone`,
  // with nothing sent.
  if (l.GetExpressTxRefList().GetHash(r) == goalRS.Core.ExpressTxRefHash) {
    syncDone(Error{});
    return {};
  }
  auto q = std::make_shared<msgRequestExpressTxRefListSync>();
  q->tag = htLedgerTag(l);
  q->senderVKey = sc.node->GetHostValidatePublicKey();
  q->shard = l.GetShard();
  q->round = r;
  q->hash = goalRS.Core.ExpressTxRefHash;
  sc.Print(clog::L_NORMAL_INFO, "sending RequestExpressTxRefListSync, senderVKey:%.2x, round:%d, hash:%.2x\n",
           q->senderVKey, q->round, q->hash);
  LedgerSyncContextPtr self = sc.shared_from_this();
  network::protocol::FnSyncReturn onReturn = [self, q, syncDone](ByteView data, WaitEvent) -> Error {
    msgReplyExpressTxRefListSync a;
    if (Error ret; !htReadAnswer(*self, data, "RequestExpressTxRefListSync", *q, syncDone, a, ret)) return ret;
    ledger::Ledger& lg = *self->ledger;
    std::vector<ledger::ExpressTxRefInfoPtr> settled;
    // Keeps records settled before the requested round and skips null ones. For round 10, a record
    // with Confirmed 7 and Rejected 0 passes the second test, while one with Confirmed 10 or
    // Rejected 12 is left out, even if IsDecidedBefore accepts it.
    for (const ledger::ExpressTxRefInfoPtr& rec : a.data)
      if (rec && rec->IsDecidedBefore(q->round) && !(rec->Confirmed >= q->round || rec->Rejected >= q->round))
        settled.push_back(rec);
    // Rebuilt in a scratch holder first; the ledger's holder is touched only
    // when the rebuilt chain meets the goal.
    if (Error e = ledger::RestoreConfirmedDataFromPeer(lg.GetExpressTxRefList(), q->round, q->hash, settled,
                                                        a.bottomRound, a.bottomPrevLink)) {
      self->onCriticalSyncError(network::protocol::SeExpressTxRefList, e);
      self->Print(clog::L_CRITICAL_ERROR, "%v\n", e);
      syncDone(e);
      return {};
    }
    syncDone(Error{});
    return {};
  };
  network::protocol::FnQRRAExpire onExpire = [self, syncExpire](int step, int ansCount, int, WaitEvent) {
    if (ansCount > 0) return;
    self->Print(clog::L_NORMAL_INFO, "no reply for RequestExpressTxRefListSync, step:%d, ansCount:%d\n", step, 0);
    syncExpire();
  };
  return sc.SendSyncRequest_SelectFirstN(th, 1, MSG_SYNC_EXPRESS_TX_REF_LIST, q.get(), nullptr, std::move(onReturn),
                                         std::move(onExpire));
}

// ---- 407: answerer ----

Error SyncAnswerer::onReceiveRequestExpressTxRefListSync(const ReplyKey& key, const PeerRef& peer, ByteView payload) {
  auto opened = OpenSyncRequest<msgRequestExpressTxRefListSync>(*this, key, payload, "RequestExpressTxRefListSync",
                                                                "failed to to answer %s, host is nil\n");
  if (!opened.l) return opened.declined;
  const std::shared_ptr<msgRequestExpressTxRefListSync> q = opened.q;
  const LedgerPtr l = opened.l;
  const Bytes& reqData = opened.reqData;
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "onReceiveRequestExpressTxRefListSync, senderVKey:%.2x, round:%d, hash:%.2x\n",
        q->senderVKey, q->round, q->hash);
  if (l->GetExpressTxRefList().GetHash(q->round) != q->hash) {
    // This comparison with the proposed round state only decides whether the critical line is
    // printed; the request is declined either way.
    if (isMatchingToProposedRS(*l, q->round, nullptr, nullptr, &q->hash, nullptr, nullptr))
      print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, "unable to reply to my own proposed RS expressTxRefHash.\n");
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "failed to answer RequestExpressTxRefListSync, hash mismatch\n");
    return skipReply(key, Error{});
  }
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestExpressTxRefListSync, senderVKey:%.2x, round:%d, hash:%.2x > check passed\n", q->senderVKey,
        q->round, q->hash);
  const std::weak_ptr<SyncAnswerer*> w = LifeToken();
  network::protocol::FnProceed proceed = [w, q, l](ByteView, WaitEvent wev, const network::protocol::ResponsePtr& resp) -> Error {
    if (!resp) return Error::Text("no reply channel");
    if (wev.IsShardChanged()) return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
    ledger::ExpressTxRefInfoHolder& h = l->GetExpressTxRefList();
    // Unlike the tables of 406, the list is not copied when the request is checked but read here
    // from the live holder. The hash is therefore compared again, since a change in between would
    // send records that do not lead to the requested hash.
    if (h.GetHash(q->round) != q->hash) return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
    return WithSyncAnswerer(w, "onReceiveRequestExpressTxRefListSync", [&](SyncAnswerer& c) -> Error {
      c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
              "onReceiveRequestExpressTxRefListSync, senderVKey:%.2x, round:%d, hash:%.2x > answer\n", q->senderVKey,
              q->round, q->hash);
      msgReplyExpressTxRefListSync a;
      a.tag = types::MsgTag{static_cast<uint16_t>(c.GetTag() & 0xFFFF)};
      a.shard = l->GetShard();
      a.data = h.GetConfirmedDataBefore(q->round);
      // The requester passes this round and link to RestoreConfirmedDataFromPeer along with the
      // records, so they are taken from the same holder as the data above.
      std::tie(a.bottomRound, a.bottomPrevLink) = h.GetHashedBottomInfo();
      return resp->SendResponse(Error{}, &a, nullptr, nullptr);
    });
  };
  return network::protocol::ReplySyncRequest(node->GetNetFacade(), peer, nullptr, reqData, node->GetHostValidatePublicKey(),
                                    q->senderVKey, key, std::move(proceed));
}

// ---- prechecks of 406 and 407: the request record, then the reply record ----

bool preCheckMsgRequestVmPreviewHashTableSync(const network::Message& m, int offset, const network::PrecheckInfo&) {
  // Both records are created anew on each call, so nothing read from one message carries over to
  // the next.
  msgRequestVmPreviewHashTableSync q;
  msgReplyVmPreviewHashTableSync a;
  return network::protocol::DefaultPrecheckFasttrack(m, offset, q, a);
}

bool preCheckMsgRequestExpressTxRefListSync(const network::Message& m, int offset, const network::PrecheckInfo&) {
  msgRequestExpressTxRefListSync q;
  msgReplyExpressTxRefListSync a;
  return network::protocol::DefaultPrecheckFasttrack(m, offset, q, a);
}

}  // namespace qc::node::localproc::sync
