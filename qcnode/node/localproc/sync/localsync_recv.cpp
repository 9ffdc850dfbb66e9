// The receive-list element of the local ledger sync (message 405).
//
// Three ways, chosen by how far the requester's receive hashes still agree
// with its round-state chain: a difference sync with one responder (IBLT or
// hash list over the sync targets since the last matching round), a
// distributed sync over several responders (each sends the lists of its
// rounds with Merkle multi-proofs against each round's receive hash; verified
// rounds are kept across attempts), and a whole transfer over the bulk
// download path. A target past what a hash list or its difference carries
// (65,535 entries, their counts are 16 bits) goes as whole lists: by rounds
// when the requester's own hash list would be too long, as the responder's
// whole lists in the form of a whole transfer when what the requester lacks
// is more than the difference carries.
//
// Trust: the ledger is pruned only to the prune round the goal round state
// carries, never to a responder's set round; proofs and hashes are checked by
// the receive-info holder before anything changes.
#include <algorithm>

#include "ledger/ledger.h"
#include "node/localproc/sync/localsync.h"
#include "node/localproc/sync/localsyncelems.h"
#include "types/core/switches.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc::sync {

namespace clog = util::clog;
namespace cerrors = util::cerrors;

// ---- records ----

Error msgReplyReceiveListIbltSync::Marshal(Writer& w) const {
  // The flag goes ahead of the table because the reader decides by it whether a table follows.
  // With useIblt false the record ends after these two fields.
  if (Error e = types::BinaryWrites(w, shard, useIblt)) return e;
  if (useIblt) return ledger::recvinfo::RecvInfoIblt::WriteTable(ibltInfo.get(), w);
  return {};
}

// The old table is dropped before anything is read, so a record that is reused or fails halfway
// holds no table. ibltInfo is set only when the flag says a table follows, the table parses and
// its cell count is within the limit.
Error msgReplyReceiveListIbltSync::Unmarshal(ByteReader& r) {
  ibltInfo.reset();
  if (Error e = types::BinaryReads(r, shard, useIblt)) return e;
  if (!useIblt) return {};
  Result<ledger::recvinfo::RecvInfoIblt> t = types::iblt::ReadIBLT<ledger::recvinfo::RecvInfoKey, types::ShortDigest>(r);
  if (!t.ok()) return t.error();
  // A table of exactly MaxIBLTCellCount cells still passes; one cell more is refused and ibltInfo
  // stays null.
  if (static_cast<int64_t>(t->Cell.size()) > ledger::MaxIBLTCellCount) return Error::Text("iblt has too many cells");
  ibltInfo = std::make_shared<ledger::recvinfo::RecvInfoIblt>(std::move(*t));
  return {};
}

// All parts are written in both modes, with empty ones for the mode not in use, so the layout does
// not depend on useIblt. Unmarshal reads them in this same order. Of the two difference lists only
// the keys travel.
Error msgRequestReceiveListIbltSync::Marshal(Writer& w) const {
  if (Error e = types::BinaryWrites(w, index, count, useIblt)) return e;
  if (Error e = ledger::recvinfo::WriteDistributedRounds(w, &dr)) return e;
  if (Error e = ledger::recvinfo::WriteDiffListKey(w, ibltDiff.get())) return e;
  if (Error e = ledger::recvinfo::WriteDiffListKey(w, ibltLess.get())) return e;
  return hashList.Write(w);
}

Error msgRequestReceiveListIbltSync::Unmarshal(ByteReader& r) {
  if (Error e = types::BinaryReads(r, index, count, useIblt)) return e;
  // The index is checked only when a count is given. A difference sync leaves both at zero, which
  // passes, while a distributed sync numbers its connections from 0: with a count of 3, index 2
  // passes and index 3 is refused.
  if (count != 0 && index >= count) return Error::Text("connection index out of range");
  dr = ledger::recvinfo::DistributedRounds{};
  if (Error e = dr.Read(r)) return e;
  // Both lists are created even if the sender had nothing to put in them, so after a successful
  // read neither pointer is null.
  ibltDiff = std::make_shared<ledger::recvinfo::RecvDiffList>();
  ibltLess = std::make_shared<ledger::recvinfo::RecvDiffList>();
  if (Error e = ibltDiff->ReadKey(r)) return e;
  if (Error e = ibltLess->ReadKey(r)) return e;
  hashList = ledger::recvinfo::RecvInfoHashList{};
  return hashList.Read(r);
}

// Two flags shape the record. With neither set it carries the list, the proofs and both
// differences; with prunedRoundChanged alone it ends after the header; with both it ends after the
// list; with isTcpSync alone it has the full layout. Unmarshal repeats the same two conditions, so
// a change to one side must be made on the other.
Error msgReplyReceiveListSync::Marshal(Writer& w) const {
  if (Error e = tag.Writev(w)) return e;
  if (Error e = types::BinaryWrites(w, shard, shardCount, setRound, prunedRoundChanged, isTcpSync)) return e;
  if (!prunedRoundChanged || isTcpSync)
    if (Error e = ledger::recvinfo::WriteRecvInfoListSnapshot(w, recvList.get())) return e;
  if (prunedRoundChanged) return {};
  if (Error e = recvListProofs.Write(w)) return e;
  if (Error e = recvListIbltDiff.Write(w)) return e;
  return ledger::recvinfo::WriteRecvInfoHashListDiff(w, recvListHashDiff.get());
}

// The list, the proofs and the hash-list difference are cleared first, but recvListIbltDiff is
// deliberately left as it is. rlApplyLastAnswer fills its Diff, Less and hashRound before calling
// this, and a reset here would throw those values away.
Error msgReplyReceiveListSync::Unmarshal(ByteReader& r) {
  if (Error e = tag.Read(r)) return e;
  if (Error e = types::BinaryReads(r, shard, shardCount, setRound, prunedRoundChanged, isTcpSync)) return e;
  recvList.reset();
  recvListProofs.clear();
  recvListHashDiff.reset();
  if (!prunedRoundChanged || isTcpSync) {
    auto s = std::make_shared<ledger::recvinfo::RecvInfoListSnapshot>();
    if (Error e = s->Read(r)) return e;
    recvList = std::move(s);
  }
  if (prunedRoundChanged) return {};
  if (Error e = recvListProofs.Read(r)) return e;
  if (Error e = recvListIbltDiff.Read(r)) return e;
  auto d = std::make_shared<ledger::recvinfo::RecvInfoHashListDiff>();
  if (Error e = d->Read(r)) return e;
  recvListHashDiff = std::move(d);
  return {};
}

RoundNum SyncPruneConsensusRound(const ledger::roundstate::RoundState& goalRS, RoundNum ledgerPrunedRound,
                                 RoundNum ledgerSetRound, RoundNum answerSetRound) {
  if (goalRS.Core.PruneRound <= ledgerPrunedRound) return 0;
  if (answerSetRound <= ledgerSetRound || answerSetRound > goalRS.Core.NextRound + 1) return 0;
  return answerSetRound;
}

bool precheckMsgReceiveListSync(const network::Message& m, int offset, const network::PrecheckInfo&) {
  msgRequestReceiveListSync q;
  msgReplyReceiveListSync a;
  return network::protocol::DefaultPrecheckLongFasttrack(m, offset, q, a);
}

// ---- responder ----

bool canAnswerRecvList(SyncAnswerer& c, ledger::Ledger& l, RoundNum hashRound, const Digest& accountsHash,
                       const Digest& recvHash, std::string_view name, uint32_t traceTag) {
  // Two gates must pass. The account snapshot at hashRound has to have the root hash the requester
  // named, and after that the receive side is checked, either by calculating its hash or, with the
  // switch below on, by looking at round states.
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l.GetAccountsSnapshot(hashRound);
  if (!snap || snap->GetRootHash() != accountsHash) {
    // A mismatch is ordinary when the two nodes are at different states and is logged as minor. It
    // is logged as critical only when the hash asked for is the one in this node's own proposed
    // round state, which it ought to be able to serve.
    if (c.isMatchingToProposedRS(l, hashRound, &accountsHash, nullptr, nullptr, nullptr, nullptr))
      c.print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR,
              "unable to reply to my own proposed RS accountsHash. traceTag(%x)\n", traceTag);
    c.print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "failed to a answer %s, snapshot hash mismatched, traceTag(%x)\n",
            name, traceTag);
    return false;
  }
  // With this switch on, the receive hash is not calculated here. The request passes if the latest
  // validated round state ends at hashRound with the same receive hash, or if a round state exists
  // for hashRound at all. In the second case recvHash has not been compared yet; rlIsRecvAnswerOk
  // does that before an answer is built.
  if (types::TF_SKIP_CALCULATE_RECV_HASH_ON_ANSWER_ACCOUNT_SYNC) {
    if (!c.node->IsBlockedSyncReply(network::protocol::SeReceiveList.v)) {
      std::shared_ptr<ledger::roundstate::RoundState> latest = l.GetValidatedRoundStateIncPolka(l.GetLatestValidatedRound());
      if ((latest && latest->Core.NextRound == hashRound && latest->Core.RecvHash == recvHash) ||
          l.GetRoundState(hashRound))
        return true;
    }
  } else if (l.GetReceiveList().CalculateHash(hashRound) == recvHash) {
    return true;
  }
  c.print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "not match recv hash, traceTag(%x)\n", traceTag);
  return false;
}

namespace {

// The ledger can move on between the steps of one exchange, so this runs again before the first
// answer and before the last one. It recalculates the receive hash from the confirmed round and
// the hash round the requester sent, and a result that differs from the requested hash ends the
// exchange.
bool rlIsRecvAnswerOk(SyncAnswerer& c, ledger::Ledger& l, const msgRequestReceiveListSync& q, WaitEvent wev,
                      uint32_t traceTag) {
  if (wev.IsShardChanged()) {
    c.print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "shard changed for RequestReceiveListSync, shard:%d, traceTag(%x)\n",
            q.shard, traceTag);
    return false;
  }
  const Digest h = l.GetReceiveList().CalculateHashWithPolka(q.recvHashConfirmedRound, q.hashRound);
  if (h == q.recvHash) return true;
  c.print(clog::CL_LedgerSync, clog::L_MINOR_INFO,
          "receive list changed for RequestReceiveListSync, revcHash:%.2x, msg.hashRound:%v, msg.recvHash:%.2x, "
          "traceTag(%x)\n",
          h, q.hashRound, q.recvHash, traceTag);
  return false;
}

Error rlReplyLastAnswer(SyncAnswerer& c, bool isTcpSync, const ByteView* detail, WaitEvent wev,
                        const network::protocol::ResponsePtr& resp, const LedgerPtr& l, const msgRequestReceiveListSync& q,
                        bool sendAllData, uint32_t traceTag) {
  // Builds and sends the final record for all three ways of syncing. Each failure below is also
  // sent through resp before it is returned, so the requester gets a reply on every path out of
  // this function.
  c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "A in, traceTag(%x)\n", traceTag);
  if (!rlIsRecvAnswerOk(c, *l, q, wev, traceTag)) {
    Error e = Error::Text("isRecvAnswerOk is false");
    (void)resp->SendResponse(e, nullptr, nullptr, nullptr);
    return e;
  }
  // For a whole transfer detail is null and this record keeps its defaults; the branch that builds
  // that answer reads nothing from it.
  msgRequestReceiveListIbltSync det;
  if (detail) {
    types::BytesReader dr(*detail);
    if (Error e = det.Unmarshal(dr)) {
      c.print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR,
              "failed to unmarshal for answer RequestReceiveListSync: %v, traceTag(%x)", e, traceTag);
      (void)resp->SendResponse(e, nullptr, nullptr, nullptr);
      return e;
    }
  }
  ledger::recvinfo::RecvInfoHolder& h = l->GetReceiveList();
  msgReplyReceiveListSync a;
  // The tag field is 16 bits wide, so only the low half is kept: 0x12345 goes out as 0x2345.
  a.tag = types::MsgTag{static_cast<uint16_t>(c.GetTag() & 0xFFFF)};
  a.shard = l->GetShard();
  a.shardCount = static_cast<ShardNum>(l->GetTotalShardCount());
  a.setRound = l->GetSetRound();
  a.isTcpSync = isTcpSync;
  // The request handler turned away any requester that had pruned further than this ledger, so a
  // difference seen here normally means that this side has pruned further.
  const bool prunedDiffers = q.prunedRound != l->GetPrunedRound();
  if (!sendAllData || isTcpSync) {
    a.prunedRoundChanged = prunedDiffers;
  } else {
    // A distributed answer covers only the rounds of det.dr, so a different prune round need not
    // spoil it. It is flagged only if the second validated round state after the prune round has a
    // NextRound at or past the first round asked for. With From() at 100, a NextRound of 120 sets
    // the flag, while 90 leaves it clear and the rounds are served.
    std::shared_ptr<ledger::roundstate::RoundState> second =
        l->GetValidatedRoundState(h.GetNextNextValidatedRoundAfterPrunedRound());
    a.prunedRoundChanged = prunedDiffers && second && second->Core.NextRound >= det.dr.From();
  }
  if (isTcpSync) {
    a.recvList = h.GenerateConfirmedSnapshot(q.hashRound, false);
  } else if (!a.prunedRoundChanged) {
    // Once prunedRoundChanged is set on a long sync, nothing is generated: Marshal would stop
    // after the header and the requester looks only at the rounds in it.
    if (sendAllData) {
      auto [err, snap, proofs] = h.GenerateDistributedSnapshotAndProof(det.dr, traceTag);
      if (err) {
        c.print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR,
                "failed to Generate Distributed Snapshot And Proof for answer RequestReceiveListSync: %v, traceTag(%x)\n",
                err, traceTag);
        util::assert::Should(false, "");
        (void)resp->SendResponse(err, nullptr, nullptr, nullptr);
        return err;
      }
      a.recvList = snap;
      a.recvListProofs = std::move(proofs);
    } else {
      std::shared_ptr<ledger::recvinfo::RecvInfoHashListDiff> diff;
      // The hash-list difference is made only when the requester fell back to a hash list. With a
      // decoded IBLT the requester has already named the keys that differ, so diff stays null and
      // the size check below does not apply.
      if (!det.useIblt && q.lastMatchRound != 0)
        diff = std::make_shared<ledger::recvinfo::RecvInfoHashListDiff>(
            h.GenerateRecvInfosHashListDiff(false, q.lastMatchRound, q.hashRound, det.hashList));
      if (diff && !diff->FitsCounts()) {
        // The asker lacks more entries since the last matching round than
        // the difference carries (its counts are 16 bits): the whole lists
        // go instead, in the form of a whole transfer, which the asker
        // checks against the goal's receive hash before it takes them.
        c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
                "RequestReceiveListSync, %v entries since round %d are too many for a hash-list difference: whole "
                "lists, traceTag(%x)\n",
                diff->Less.size(), q.lastMatchRound, traceTag);
        // This turns a difference answer into a whole transfer after the fact. The requester
        // notices the flag in rlApplyLastAnswer, where a difference sync that gets isTcpSync
        // switches branch. Since prunedRoundChanged is false here, the list is still followed on
        // the wire by empty proofs and differences.
        a.isTcpSync = true;
        a.recvList = h.GenerateConfirmedSnapshot(q.hashRound, false);
      } else {
        a.recvList = h.GenerateConfirmedSnapshot(q.hashRound, true);
        a.recvListIbltDiff = h.GenerateRecvInfoListIbltSnapshot(det.ibltDiff, det.ibltLess, q.hashRound);
        a.recvListHashDiff = std::move(diff);
      }
    }
  }
  c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
          "onReceiveRequestReceiveListSync, senderVKey:%.4x, hashRound:%d, recvHashConfirmedRound:%d, "
          "accountsHash:%.4x, recvHash:%.4x, traceTag(%x) > answer\n",
          q.senderVKey, q.hashRound, q.recvHashConfirmedRound, q.accountsHash, q.recvHash, traceTag);
  c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "A out, traceTag(%x)\n", traceTag);
  return resp->SendResponse(Error{}, &a, nullptr, nullptr);
}

}  // namespace

// Checks run from cheap field comparisons to the hash checks of canAnswerRecvList, and a refusal
// at any of them goes through skipReply. What passes is handed to ReplyLongSyncRequest with a
// chain of callbacks: one sends the first answer, and the one nested in it receives the
// requester's detail and sends the last answer.
Error SyncAnswerer::onReceiveRequestReceiveListSync(const ReplyKey& key, const PeerRef& peer, ByteView payload) {
  const uint32_t traceTag = key.traceTag;
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "R1 in, traceTag(%x)\n", traceTag);
  if (!node->GetHost()) {
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "failed to answer RequestReceiveListSync, host is nil, traceTag(%x)\n",
          traceTag);
    return skipReply(key, Error{});
  }
  const int64_t qid = network::protocol::NewQuerySessionId();
  auto q = std::make_shared<msgRequestReceiveListSync>();
  types::BytesReader rd(payload);
  auto [reqData, derr] = network::protocol::UnmarshalWithReqData(rd, *q);
  if (derr) {
    print(clog::CL_LedgerSync, clog::L_CRITICAL_ERROR, "failed for %v, traceTag(%x)", derr, traceTag);
    return skipReply(key, derr);
  }
  LedgerPtr l = node->GetLocalLedger();
  if (!l) return skipReply(key, Error{});
  // A responder that has pruned less than the requester is refused. If the requester pruned to
  // round 500, a ledger pruned to 400 does not answer, while one at 500 or 600 does; the higher
  // one is dealt with later through prunedRoundChanged.
  if (l->GetPrunedRound() < q->prunedRound) {
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO,
          "pruned round must be same or greater for RequestReceiveListSync (q:%v, a:%v), traceTag(%x)\n",
          q->prunedRound, l->GetPrunedRound(), traceTag);
    return skipReply(key, Error{});
  }
  if (q->shard != l->GetShard()) {
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "invalid request for RequestReceiveListSync, shard:%d, traceTag(%x)\n",
          q->shard, traceTag);
    return skipReply(key, Error{});
  }
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO,
        "onReceiveRequestReceiveListSync, senderVKey:%.4x, hashRound:%d, recvHashConfirmedRound:%d, "
        "accountsHash:%.4x, recvHash:%.4x, traceTag(%x)\n",
        q->senderVKey, q->hashRound, q->recvHashConfirmedRound, q->accountsHash, q->recvHash, traceTag);
  if (node->IsBlockedSyncReply(network::protocol::SeReceiveList.v)) {
    print(clog::CL_LedgerSync, clog::L_MINOR_INFO, "BlockedSyncReply for RequestReceiveListSync, shard:%d, traceTag(%x)\n",
          q->shard, traceTag);
    return skipReply(key, Error{});
  }
  if (!canAnswerRecvList(*this, *l, q->hashRound, q->accountsHash, q->recvHash, "RequestReceiveListSync", traceTag))
    return skipReply(key, Error{});
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "passed check in onReceiveRequestReceiveListSync, traceTag(%x)\n",
        traceTag);
  print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "R1 out, traceTag(%x)\n", traceTag);
  // Zero is the marker for "no matching round to start from", and then whole lists are sent, by
  // rounds or in one piece. Any other value asks for the difference since that round.
  const bool sendAllData = q->lastMatchRound == 0;
  const bool tcp = network::protocol::isUsingTcpDownload(key) || !types::TF_USE_LONG_SYNC_RECV;
  // The callbacks run later, possibly after this object is gone, so they hold a weak token instead
  // of a pointer to it. They capture q and l themselves, which keeps every step on the request and
  // the ledger that passed the checks above.
  const std::weak_ptr<SyncAnswerer*> w = LifeToken();
  network::protocol::FnRecvReply proceed = [w, q, l, traceTag, sendAllData, tcp](int64_t, ByteView, WaitEvent wev,
                                                                       const network::protocol::ResponsePtr& resp) -> Error {
    if (!resp) return Error::Text("no reply channel");
    return WithSyncAnswerer(w, "onReceiveRequestReceiveListSync", [&](SyncAnswerer& c) -> Error {
      if (tcp) return rlReplyLastAnswer(c, true, nullptr, wev, resp, l, *q, sendAllData, traceTag);
      c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "R3 in, traceTag(%x)\n", traceTag);
      if (!rlIsRecvAnswerOk(c, *l, *q, wev, traceTag)) return resp->SendResponse(Error{}, nullptr, nullptr, nullptr);
      ledger::recvinfo::RecvInfoHolder& h = l->GetReceiveList();
      const int targets = h.CounttxRecvInfosSyncTarget(q->lastMatchRound, q->hashRound);
      const int size = RecvInfosIbltCellCount(targets);
      msgReplyReceiveListIbltSync first;
      first.shard = l->GetShard();
      // An IBLT is worth sending only if it has fewer cells than the requester has entries since
      // the last match. With 450 cells, a requester holding 5,000 entries gets the table; one
      // holding 300 gets useIblt false and sends its hash list instead. Whole-list syncs do
      // without it.
      first.useIblt = size < static_cast<int64_t>(q->qConfirmedTxCount) && !sendAllData;
      if (first.useIblt) {
        // The measuring switch fixes the table at 1000 cells. The choice above was already made
        // with the calculated size, so the switch changes the table but not whether one is sent.
        const int cells = types::TF_CONFIRMED_RECV_SYNC_MEASURE_IBLT_SIZE_RATE ? 1000 : size;
        first.ibltInfo =
            std::make_shared<ledger::recvinfo::RecvInfoIblt>(h.GenerateRecvInfosIblt(q->lastMatchRound, q->hashRound, cells));
      }
      c.print(clog::CL_LedgerSync, clog::L_NORMAL_INFO, "R3 out, traceTag(%x)\n", traceTag);
      return resp->SendResponse(
          Error{}, &first,
          [w, q, l, traceTag, sendAllData](int64_t, ByteView d2, WaitEvent wev2,
                                           const network::protocol::ResponsePtr& resp2) -> Error {
            if (!resp2) return Error::Text("no reply channel");
            return WithSyncAnswerer(w, "onReceiveRequestReceiveListSync", [&](SyncAnswerer& c2) -> Error {
              return rlReplyLastAnswer(c2, false, &d2, wev2, resp2, l, *q, sendAllData, traceTag);
            });
          },
          nullptr);
    });
  };
  return network::protocol::ReplyLongSyncRequest(qid, node->GetNetFacade(), peer, nullptr, reqData,
                                        node->GetHostValidatePublicKey(), q->senderVKey, key, std::move(proceed));
}

// ---- requester ----

namespace {

// What the requester holds for one responder. data is the first answer, and a null resp marks it
// as a whole transfer with no further step. diff, less, hashList and dr keep what was sent in the
// detail, because the last answer can only be applied or verified against exactly that.
struct rlConn {
  Bytes data;
  network::protocol::ResponsePtr resp;
  bool useIblt = false;
  std::shared_ptr<ledger::recvinfo::RecvDiffList> more, diff, less;
  ledger::recvinfo::RecvInfoHashList hashList;
  ledger::recvinfo::DistributedRounds dr;
};

// State of one attempt, shared by all its callbacks through rlRunPtr. qid ties it to the context:
// once a newer attempt has set another Qid, answers for this one are refused. The three counters
// are weighed against connCount to tell when no more outcomes are expected, and syncEnd marks that
// the end has been reached.
struct rlRun {
  msgRequestReceiveListSync req;
  ledger::roundstate::RoundState goal;
  RoundNum hashRound = 0;
  RoundNum lastMatchRound = 0;
  bool fullSync = false;
  int tryCount = 1;
  uint32_t traceTag = 0;
  int64_t qid = 0;
  std::shared_ptr<ledger::recvinfo::SyncRounds> srs;
  // True while first answers are still collected. rlStart clears it, and a responder that turns up
  // afterwards is refused because the rounds have already been shared out.
  bool listen = true;
  bool started = false;
  std::vector<std::shared_ptr<rlConn>> handlers;
  int connCount = 0;
  int lastAnswerCount = 0;
  int expireCount = 0;
  int failedCount = 0;  // connections whose first answer could not be used
  bool syncEnd = false;
  RoundNum setRound = 0;  // the prune round kept from the answers (proven by the goal)
  std::string timerId;
  FnDetailState updateState;
  FnSyncDone syncDone;
  FnSyncExpired syncExpire;
};
using rlRunPtr = std::shared_ptr<rlRun>;

bool rlCurrent(const LedgerSyncContextPtr& self, const rlRunPtr& st) { return self->Qid() == st->qid; }

// Applies one last answer; returns (error, prune round).
std::pair<Error, RoundNum> rlApplyLastAnswer(const LedgerSyncContextPtr& self, const rlRunPtr& st, bool isTcpSync,
                                             int index, bool isLast, const rlConn* conn, ByteView data) {
  ledger::Ledger& l = *self->ledger;
  ledger::recvinfo::RecvInfoHolder& h = l.GetReceiveList();
  msgReplyReceiveListSync a;
  // The lists extracted for this connection are put in before the bytes are read, since the
  // request sent only their keys and the reply is read into this same record. A whole transfer
  // passes no connection and has no such lists.
  if (conn) {
    a.recvListIbltDiff.Diff = conn->diff;
    a.recvListIbltDiff.Less = conn->less;
    a.recvListIbltDiff.hashRound = st->hashRound;
  }
  types::BytesReader rd(data);
  Error rerr = a.Unmarshal(rd);
  if (!rerr && a.shard != l.GetShard()) {
    self->Print(clog::L_NORMAL_INFO,
                "iblt rcvinfo - B in - qid:%v, index:%v, invalid answer for RequestReceiveListSync, shard:%d\n",
                st->qid, index, a.shard);
    rerr = Error::Text("not my shard");
  } else if (rerr) {
    self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - B in - qid:%v, index:%v, failed for %v\n", st->qid, index, rerr);
  }
  if (rerr) {
    // Only the last answer may end the attempt. An unreadable answer from an earlier connection is
    // just returned as an error, and the other connections carry on.
    if (isLast) st->syncDone(rerr);
    return {rerr, 0};
  }
  self->Print(clog::L_NORMAL_INFO,
              "received RequestReceiveListSync, qid:%v, senderVKey:%.4x, hashRound:%d, recvHashConfirmedRound:%d, "
              "accountsHash:%.4x, recvHash:%.4x\n",
              st->qid, st->req.senderVKey, st->req.hashRound, st->req.recvHashConfirmedRound, st->req.accountsHash,
              st->req.recvHash);
  // A responder may answer a difference sync with its whole lists (when
  // the difference would not fit its counts): taken as a whole transfer.
  if (!st->fullSync && a.isTcpSync) isTcpSync = true;
  // Starts from the round kept from earlier answers, so that a later answer without the pruned
  // flag does not erase it. Zero means there is nothing to prune to.
  RoundNum pruneTo = st->setRound;
  bool complete = false;
  Error err;
  if (isTcpSync) {
    h.ClearAllRecvHashMerkleTree();
    if (a.prunedRoundChanged) pruneTo = SyncPruneConsensusRound(st->goal, l.GetPrunedRound(), l.GetSetRound(), a.setRound);
    err = h.ApplyRecvInfos(true, nullptr, st->hashRound, st->lastMatchRound, false, nullptr, nullptr, nullptr,
                           a.recvList.get());
    // complete means that lists were applied, and it is what leads to the final hash check further
    // down. An answer that only stores some rounds leaves it false.
    complete = !err;
  } else if (a.prunedRoundChanged) {
    pruneTo = SyncPruneConsensusRound(st->goal, l.GetPrunedRound(), l.GetSetRound(), a.setRound);
  } else {
    h.ClearAllRecvHashMerkleTree();
    if (!st->fullSync) {
      const bool useIblt = conn && conn->useIblt;
      // Exactly one description of the difference is passed on. With an IBLT it is the record
      // filled before the read; otherwise it is the hash list this side sent, together with the
      // responder's difference against it.
      err = h.ApplyRecvInfos(false, nullptr, st->hashRound, st->lastMatchRound, useIblt,
                             useIblt ? &a.recvListIbltDiff : nullptr, useIblt || !conn ? nullptr : &conn->hashList,
                             useIblt ? nullptr : a.recvListHashDiff.get(), a.recvList.get());
      complete = !err;
    } else if (st->srs && conn && a.recvList) {
      // The answer is checked against the rounds this connection was given and stored in the
      // shared srs, not yet in the ledger's lists. A failure is remembered in err but does not
      // skip the step below: if this is the last answer, the rounds verified from others still
      // have to be counted and kept.
      if (Error e = h.SetDistributedRecvInfos(conn->dr, *st->srs, *a.recvList, a.recvListProofs)) {
        self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - B - qid:%v, index:%v - err:%s\n", st->qid, index, e);
        util::assert::Should(!types::TF_DISTRIBUTED_SYNC_DEBUG, "%s", e.text());
        err = e;
      }
      if (isLast) {
        // Nothing reaches the receive lists until every round is present. If, say, 2 of 40 rounds
        // are missing, srs goes back to the holder and the attempt ends with an error; the next
        // RequestReceiveListSync finds it through GetSyncRounds and reuses what was verified.
        const int left = st->srs->CalculateUnreceivedCount();
        if (left == 0) {
          st->srs->MergeAllReceivedInfo();
          Error ae = h.ApplyRecvInfos(false, st->srs, st->hashRound, 0, false, nullptr, nullptr, nullptr, nullptr);
          if (ae) err = ae;
          complete = !ae;
        } else {
          self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - B syncEnd - qid:%v, index:%v - unreceived rounds count:%v\n",
                      st->qid, index, left);
          h.SetSyncRounds(st->srs);
          st->syncDone(Error::Text("unreceived round existed"));
          return {err, pruneTo};
        }
      }
    }
  }
  if (isLast && pruneTo != 0) {
    self->node->ProcessLedgerPruning(self->ledger, pruneTo);
    self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - B syncEnd - qid:%v, index:%v - pruning - %v -> %v\n", st->qid,
                index, l.GetPrunedRound(), pruneTo);
    // After pruning, a whole transfer goes on to the hash check because it brought full lists. Any
    // other sync ends here with an error, handing its collected rounds back to the holder for the
    // next attempt.
    if (!isTcpSync) {
      if (st->srs) h.SetSyncRounds(st->srs);
      st->syncDone(Error::Text("pruned responder existed"));
      return {err, pruneTo};
    }
  }
  if (isLast && !isTcpSync && a.prunedRoundChanged && pruneTo == 0) {
    // The responder says it pruned, but the goal proves no round to prune
    // to: nothing of the answer is taken, and the attempt ends (keeping the
    // rounds verified so far) instead of waiting for an outcome that would
    // never come.
    self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - B syncEnd - qid:%v, index:%v - pruned responder, no proven round\n",
                st->qid, index);
    if (st->srs) h.SetSyncRounds(st->srs);
    st->syncDone(Error::Text("pruned responder existed"));
    return {err, 0};
  }
  if (complete) {
    auto [all, lastMatch] = h.DoAllRecvHashesMatch(st->hashRound, true);
    // Both halves are needed: the rounds must agree up to hashRound, and the hash at hashRound
    // must be the goal's. With hashRound 200, a last match of 200 satisfies the first half, while
    // 180 fails and round 181 is printed. The lists are already applied at this point, so a
    // mismatch is raised as a critical sync error.
    const bool ok = (all || lastMatch >= st->hashRound) && h.CalculateHash(st->hashRound) == st->req.recvHash;
    if (!ok) {
      self->node->PrintReceiveInfoDetail("doAllRecvHashesMismatch", all ? st->hashRound : lastMatch + 1);
      if (types::TF_CONFIRMED_RECV_SYNC_IBLT_COMPARE)
        l.DebugCompareRecvInfo(conn && conn->useIblt, a.tag.v, lastMatch, st->lastMatchRound, st->hashRound);
      Error e = Error::Text("recv hash mismatched after sync");
      self->onCriticalSyncError(network::protocol::SeReceiveList, e);
      st->syncDone(e);
    } else {
      st->syncDone(Error{});
    }
  } else if (isLast && err) {
    st->syncDone(err);
  }
  self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - B out - qid:%v, index:%v\n", st->qid, index);
  return {err, pruneTo};
}

Error rlRunHandler(const LedgerSyncContextPtr& self, const rlRunPtr& st, const std::shared_ptr<rlConn>& conn, int index,
                   const ledger::recvinfo::DistributedRounds* dr) {
  ledger::Ledger& l = *self->ledger;
  ledger::recvinfo::RecvInfoHolder& h = l.GetReceiveList();
  // Without a reply channel the first data is already the complete answer. It is applied as the
  // only and last one, with no connection to compare against.
  if (!conn->resp) {
    st->updateState(":applyTcpData");
    if (st->fullSync && !st->srs) return Error::Text("srs is nil");
    st->syncEnd = true;
    return rlApplyLastAnswer(self, st, true, 0, true, nullptr, conn->data).first;
  }
  st->updateState(":recvData");
  msgReplyReceiveListIbltSync first;
  types::BytesReader rd(conn->data);
  Error rerr = first.Unmarshal(rd);
  if (!rerr && first.shard != l.GetShard()) rerr = Error::Text("not my shard");
  if (rerr) {
    self->Print(clog::L_NORMAL_INFO, "RequestReceiveListSync ibltSync qid:%v failed for %v", st->qid, rerr);
    if (!st->fullSync) {
      st->syncDone(rerr);
      return rerr;
    }
    // A connection that sends no detail never ends by itself: once every
    // other one has answered or expired, the attempt ends here, keeping the
    // rounds verified so far.
    ++st->failedCount;
    // All three outcomes count towards the end. With 3 connections, one answered, one expired and
    // this one failed, the sum reaches 3 and the attempt ends. The syncEnd test keeps it from
    // being ended twice.
    if (!st->syncEnd && st->lastAnswerCount + st->expireCount + st->failedCount >= st->connCount) {
      st->syncEnd = true;
      if (st->srs) h.SetSyncRounds(st->srs);
      st->syncDone(Error::Text("unreceived round existed"));
    }
    return rerr;
  }
  self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - R4 in - qid:%v - useIblt:%v, traceTag(%x)\n", st->qid, first.useIblt,
              st->traceTag);
  msgRequestReceiveListIbltSync det;
  if (st->fullSync) {
    det.index = static_cast<uint16_t>(index);
    det.count = static_cast<uint16_t>(st->connCount);
    if (dr) det.dr = *dr;
    // The copy is kept because SetDistributedRecvInfos later checks the answer against the rounds
    // that this connection was asked for.
    conn->dr = det.dr;
  } else if (first.useIblt && first.ibltInfo) {
    // Extraction can fail, for instance when the two sides differ by more than the table can
    // resolve. Then det.useIblt stays false and the hash list below is sent instead, so the
    // exchange continues without another round trip.
    ledger::recvinfo::IbltDiffResult x = h.ExtractRecvInfosIbltDiff(st->lastMatchRound, st->hashRound, *first.ibltInfo);
    if (x.ok) {
      det.useIblt = true;
      conn->useIblt = true;
      conn->more = x.more;
      // A missing list is replaced by an empty one, and the request and the connection share the
      // same object. What is later applied is therefore the list whose keys were sent.
      conn->diff = det.ibltDiff = x.diff ? x.diff : std::make_shared<ledger::recvinfo::RecvDiffList>();
      conn->less = det.ibltLess = x.less ? x.less : std::make_shared<ledger::recvinfo::RecvDiffList>();
    }
  }
  if (!st->fullSync && !det.useIblt) {
    det.hashList = h.GenerateRecvInfosHashList(st->lastMatchRound, st->hashRound);
    conn->hashList = det.hashList;
  }
  self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - R4 out - qid:%v - useIblt final:%v, traceTag(%x)\n", st->qid,
              det.useIblt, st->traceTag);
  return conn->resp->SendResponse(
      Error{}, &det,
      [self, st, conn, index](int64_t, ByteView d, WaitEvent, const network::protocol::ResponsePtr&) -> Error {
        if (!rlCurrent(self, st)) return Error::Text(util::strfmt::Sprintf("qid(%v) is already working", self->Qid()));
        if (st->fullSync && !st->srs) return Error::Text("srs is nil");
        ++st->lastAnswerCount;
        st->syncEnd = st->lastAnswerCount + st->failedCount >= st->connCount;
        st->updateState(util::strfmt::Sprintf(":applyData(%v/%v)", st->lastAnswerCount, st->connCount));
        auto [err, setRound] = rlApplyLastAnswer(self, st, false, index, st->syncEnd, conn.get(), d);
        st->setRound = setRound;
        return err;
      },
      [self, st, index](int64_t, int count, WaitEvent) {
        // An expiry that belongs to an older attempt is ignored when a newer one is running. A
        // context Qid of 0 does not count as a newer attempt, so the expiry is still handled.
        if (self->Qid() != 0 && !rlCurrent(self, st)) return;
        ++st->expireCount;
        // There are two ways to give up. A sync without srs expires when its single connection got
        // no reply. Otherwise every connection must be accounted for without the end having been
        // reached: with 4 connections, 3 answered and 1 expired gives 4 and ends it. Verified
        // rounds are handed back before syncExpire is called.
        const bool single = count == 0 && !st->srs;
        const bool dist = st->expireCount + st->lastAnswerCount + st->failedCount >= st->connCount && !st->syncEnd;
        self->Print(clog::L_NORMAL_INFO,
                    "iblt rcvinfo - B expire - qid:%v, connIndex:%v, expireCount:%v, replyCnt:%v, syncEnd:%v, "
                    "DistExpire:%v, SingleExpire:%v, setrRound:%v, connCount:%v, traceTag(%x)\n",
                    st->qid, index, st->expireCount, count, st->syncEnd, dist, single, st->setRound, st->connCount,
                    st->traceTag);
        if (!single && !dist) return;
        if (st->setRound != 0) self->node->ProcessLedgerPruning(self->ledger, st->setRound);
        if (st->srs) self->ledger->GetReceiveList().SetSyncRounds(st->srs);
        st->syncExpire();
      });
}

void rlStart(const LedgerSyncContextPtr& self, const rlRunPtr& st, bool byWholeTransfer) {
  // The timer and an arriving answer can both lead here, so only the first call does anything.
  if (st->started) return;
  st->started = true;
  st->listen = false;
  if (st->fullSync && !st->srs) {
    self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - qid:%v - srs is nil\n", st->qid);
    return;
  }
  st->connCount = static_cast<int>(st->handlers.size());
  if (!st->fullSync || byWholeTransfer) {
    // A single exchange is run whatever number of connections was collected. The count has to say
    // 1 before the handler runs, or the end tests would wait for answers from connections that
    // were never given work.
    st->connCount = 1;
    (void)rlRunHandler(self, st, st->handlers.front(), 0, nullptr);
    return;
  }
  // The outstanding rounds are divided into groups, at most one for each connection, and each
  // handler asks its responder for one group.
  std::vector<ledger::recvinfo::DistributedRounds> groups =
      self->ledger->GetReceiveList().StartDistributedSyncInfo(*st->srs, st->connCount, st->hashRound);
  if (groups.empty()) {
    // Nothing left to receive: the kept rounds are merged and applied by the
    // next attempt.
    self->ledger->GetReceiveList().SetSyncRounds(st->srs);
    st->syncDone(Error::Text("unreceived round existed"));
    return;
  }
  // There may be fewer groups than connections. With 5 connections and 3 groups the count drops to
  // 3 and two connections stay unused. This must come before the loop, because rlRunHandler writes
  // the count into each detail and compares the outcome counters with it.
  st->connCount = std::min<int>(st->connCount, static_cast<int>(groups.size()));
  for (int i = 0; i < st->connCount; ++i) {
    self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - R4 - qid:%v, dr:%v - connIndex:%v, connCount:%v, traceTag(%x)\n",
                st->qid, groups[static_cast<size_t>(i)].GetCount(), i, st->connCount, st->traceTag);
    (void)rlRunHandler(self, st, st->handlers[static_cast<size_t>(i)], i, &groups[static_cast<size_t>(i)]);
  }
}

}  // namespace

Error RequestReceiveListSync(LedgerSyncContext& sc, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goalRS,
                             FnDetailState updateAdditionalDetailState, FnSyncDone syncDone,
                             FnSyncExpired syncExpire) {
  // Decides between resuming, finishing at once, a difference sync and a whole-list sync, then
  // sends the query. Once the callbacks are stored, results found early are reported through
  // syncDone with an empty error returned, so a caller must not read the return value as the
  // outcome of the sync.
  if (!sc.ledger || !sc.node) return Error::Text("no ledger to sync");
  ledger::Ledger& l = *sc.ledger;
  ledger::recvinfo::RecvInfoHolder& h = l.GetReceiveList();
  auto st = std::make_shared<rlRun>();
  st->updateState = updateAdditionalDetailState ? std::move(updateAdditionalDetailState) : [](const std::string&) {};
  st->syncDone = std::move(syncDone);
  st->syncExpire = std::move(syncExpire);
  st->goal = goalRS;
  st->updateState(":initialize");
  st->hashRound = goalRS.Core.NextRound;
  network::NetFacade* net = sc.node->GetNetFacade();
  st->traceTag = net ? net->NewTraceTagForNextQuery() : 1;
  st->qid = network::protocol::NewQuerySessionId();
  // From here on, answers to an earlier attempt on this context no longer match its Qid and are
  // refused.
  sc.SetQid(st->qid);

  if (std::shared_ptr<ledger::recvinfo::SyncRounds> kept = h.GetSyncRounds()) {
    // The kept rounds were collected for a particular hash round. If the goal has moved since,
    // they are used only when this ledger's accounts at the new round match the goal; otherwise
    // they are discarded and the attempt ends with a state hash mismatch.
    if (st->hashRound != h.GetDistributedSyncHashRound()) {
      std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l.GetAccountsSnapshot(st->hashRound);
      if (!snap || snap->GetRootHash() != goalRS.Core.AcctHash) {
        h.ClearDistributedSyncInfo();
        st->syncDone(cerrors::New(cerrors::E_StateHashMismatch));
        return {};
      }
    }
    std::shared_ptr<ledger::recvinfo::SyncRounds> fresh = h.ListRecvValidatedRoundsIncPolka(st->hashRound);
    if (!fresh) {
      h.ClearDistributedSyncInfo();
      st->syncDone(cerrors::New(cerrors::E_WrongSyncRound));
      return {};
    }
    // Verified rounds are carried into a list made for the current hash round before the holder's
    // copy is cleared. From then on this attempt carries the list and hands it back with
    // SetSyncRounds when it ends with rounds still outstanding.
    fresh->RecallReusableInfo(kept.get());
    h.ClearDistributedSyncInfo();
    st->srs = fresh;
    st->lastMatchRound = 0;
  } else {
    auto [all, lastMatch] = h.DoAllRecvHashesMatch(st->hashRound, false);
    // Matching rounds alone do not prove that the sync is done, since the round states may stop
    // short of the goal. With hashRound 200 and the latest validated round at 150, the hash at 200
    // must also equal the goal's before the sync is skipped.
    if (all && (l.GetLatestValidatedRound() >= st->hashRound || h.CalculateHash(st->hashRound) == goalRS.Core.RecvHash)) {
      st->syncDone(Error{});
      return {};
    }
    sc.node->PrintReceiveInfoDetail("doAllRecvHashesMismatch", all ? st->hashRound : lastMatch + 1);
    // After an overload the entries since the last matching round can be
    // more than the hash list that answers an undecodable IBLT carries: then
    // the whole lists are synced by rounds.
    st->lastMatchRound = h.ReconcileFromRound(lastMatch, st->hashRound);
    if (st->lastMatchRound != lastMatch)
      sc.Print(clog::L_NORMAL_INFO,
               "iblt rcvinfo - the entries since round %d are too many for a hash list: whole lists by rounds\n",
               lastMatch);
  }
  // Zero comes about in three ways: kept rounds are being resumed, no round matched, or
  // ReconcileFromRound gave up on a difference that is too long.
  st->fullSync = st->lastMatchRound == 0;
  st->tryCount = 1;
  if (st->fullSync) {
    auto [tries, err] = h.CountRecvSyncTries(st->srs, st->hashRound, true);
    if (err) {
      st->syncDone(err);
      return {};
    }
    // At least one responder is always asked for, even if the count comes back as zero.
    st->tryCount = std::max(1, tries);
  }
  msgRequestReceiveListSync& q = st->req;
  q.tag = types::MsgTag{static_cast<uint16_t>((l.Tag ? *l.Tag : 0) & 0xFFFF)};
  q.senderVKey = sc.node->GetHostValidatePublicKey();
  q.shard = l.GetShard();
  q.hashRound = st->hashRound;
  q.prunedRound = l.GetPrunedRound();
  q.lastMatchRound = st->lastMatchRound;
  // The count is clamped before the unsigned conversion. A value of -1 would otherwise become
  // 4,294,967,295, and the responder, which compares its cell count with this number, would choose
  // an IBLT.
  q.qConfirmedTxCount = static_cast<uint32_t>(std::max(0, h.CounttxRecvInfosSyncTarget(st->lastMatchRound, st->hashRound)));
  q.recvHashConfirmedRound = l.GetRecvHashConfirmedRound(st->hashRound);
  q.accountsHash = goalRS.Core.AcctHash;
  q.recvHash = goalRS.Core.RecvHash;
  if (st->tryCount > 1) th.DropTicket();
  st->timerId = util::strfmt::Sprintf("ReceiveListSync:%v", l.GetShard());
  sc.Print(clog::L_NORMAL_INFO,
           "sending RequestReceiveListSync, iblt rcvinfo - Q - qid:%v - senderVKey:%.4x, hashRound:%d, "
           "recvHashConfirmedRound:%d, lastMatchRound:%d, accountsHash:%.4x, recvHash:%.4x, tryCount:%v, "
           "ticket:%.4x, prunedRound:%v, traceTag(%x)\n",
           st->qid, q.senderVKey, q.hashRound, q.recvHashConfirmedRound, q.lastMatchRound, q.accountsHash, q.recvHash,
           st->tryCount, th.GetTicket(), q.prunedRound, st->traceTag);
  LedgerSyncContextPtr self = sc.shared_from_this();
  network::protocol::FnRecvReply onReturn = [self, st, net](int64_t, ByteView data, WaitEvent,
                                                   const network::protocol::ResponsePtr& resp) -> Error {
    Error refuse;
    if (!st->listen) refuse = Error::Text("arrived too late");
    else if (!rlCurrent(self, st)) refuse = Error::Text(util::strfmt::Sprintf("qid(%v) is already working", self->Qid()));
    if (refuse) {
      self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - R4 - qid:%v - %s, traceTag(%x)\n", st->qid, refuse,
                  st->traceTag);
      return refuse;
    }
    // An answer is a whole transfer when it comes without a reply channel, and also when long sync
    // is switched off. conn->resp then stays null, which is how rlRunHandler recognises it.
    const bool isTcpSync = !resp || !types::TF_USE_LONG_SYNC_RECV;
    self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - R4 - qid:%v - isTcpSync:%v, traceTag(%x)\n", st->qid, isTcpSync,
                st->traceTag);
    auto conn = std::make_shared<rlConn>();
    // data is only a view, and the handler may run much later, when more connections have arrived
    // or the timer fires, so the bytes are copied.
    conn->data.assign(data.begin(), data.end());
    if (!isTcpSync) conn->resp = resp;
    st->handlers.push_back(conn);
    // Work starts as soon as enough responders have answered. A whole transfer needs no partners
    // and starts at once.
    if (static_cast<int>(st->handlers.size()) >= st->tryCount || isTcpSync) {
      if (net) net->RemoveAlarmCallback(st->timerId);
      rlStart(self, st, isTcpSync);
    } else if (st->handlers.size() == 1 && net) {
      // The wait is armed by the first connection only and later ones do not extend it. If 4
      // responders are wanted and 2 have answered after 10 seconds, the sync runs with those 2.
      net->AddSleepCallback(st->timerId, 10 * types::TimeSecond, std::any{}, [self, st](const std::any&) -> Error {
        rlStart(self, st, false);
        return {};
      });
    }
    return {};
  };
  network::protocol::FnLongExpire onExpire = [self, st](int64_t, int step, int ansCount, int rqCount, WaitEvent) {
    self->Print(clog::L_NORMAL_INFO,
                "iblt rcvinfo - Q expire - qid:%v - no reply for RequestReceiveListSync, step:%d, ansCount:%d, "
                "rqCount:%d, traceTag(%x)\n",
                st->qid, step, ansCount, rqCount, st->traceTag);
    // Once any responder has answered, this expiry has nothing to decide: the timer or the
    // connections' own expiry handlers take over. Only a query without a single answer clears the
    // distributed state and reports expiry from here.
    if (ansCount > 0 || !st->handlers.empty()) return;
    if (self->Qid() != 0 && !rlCurrent(self, st)) {
      self->Print(clog::L_NORMAL_INFO, "iblt rcvinfo - Q expire - qid:%v, different qid(%v) is already working, traceTag(%x)\n",
                  st->qid, self->Qid(), st->traceTag);
      return;
    }
    self->ledger->GetReceiveList().ClearDistributedSyncInfo();
    st->syncExpire();
  };
  return sc.SendLongSyncRequest_SelectFirstN(th, st->qid, st->tryCount, MSG_SYNC_RECEIVE_LIST, &st->req, nullptr,
                                             std::move(onReturn), std::move(onExpire));
}

}  // namespace qc::node::localproc::sync
