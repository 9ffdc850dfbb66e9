// Peer bytes on the receive-list sync paths (the first byte picks one): a
// distributed reply (round set, snapshot, multi-proofs) checked against the
// node's round states; a hash list with its answer, and an IBLT with its
// answer, applied to the node's lists; a whole snapshot and an unconfirmed
// one applied. Nothing may crash or hang, and an answer that is refused must
// leave the node's lists as they were.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/recvinfo/recvinfo_fake_test.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "util/assert/assert.h"

namespace {

using namespace qc::ledger;
using namespace qc::ledger::recvinfo;

using namespace qc::ledger::world;

using namespace qc::ledger::roundstate;

using namespace qc::ledger::account;
using namespace qc::ledger::recvinfo::recvtest;
namespace types = qc::types;

// l is declared before h, so the ledger whose address Reset receives is destroyed after the
// holder. The address belongs to this very object, so build a node in place and pass it by
// reference.
struct fzNode {
  FakeRecvLedger l;
  RecvInfoHolder h;
  fzNode() {
    l.current = 40;
    l.pruned = 4;
    h.Reset(nullptr, &l);
  }
  // The list is sorted again after each push, so callers may add entries in whatever order reads
  // best.
  void put(int riType, const Address& receiver, const TxRecvInfoPtr& e) {
    TxRecvInfos& list = h.prepareAccountInfo(receiver)->getTxRecvInfos(riType);
    list.push_back(e);
    sortTxRecvInfos(list);
  }
};

// A follow of 0 leaves the entry open. With height 2, lead 9 and follow 11, the transfer at height
// 2 is led in round 9 and its activation, at height 12, follows in round 11.
TxRecvInfoPtr fzLead(const Address& receiver, const Address& sender, TxHeight height, RoundNum lead,
                     RoundNum follow = 0) {
  auto e = std::make_shared<txRecvInfo>();
  e->Sender = sender;
  e->TxiLead = std::make_shared<TxiState>(Transfer(receiver, height, 3), lead);
  if (follow) e->TxiFollow = std::make_shared<TxiState>(ActivateLead(height + 10, 4, sender, e->TxiLead->Tx), follow);
  return e;
}

// The shard's lists, round states 4..16 stamped from them, and a node whose
// lists went their own way after round 12.
void fzSetUp(fzNode& shard, fzNode& q) {
  const Address a = RAddr(2), b = RAddr(3), s1 = RAddr(11), s2 = RAddr(12), s3 = RAddr(13);
  shard.put(RI_RECEIVE, a, fzLead(a, s1, 1, 5));
  shard.put(RI_RECEIVE, a, fzLead(a, s1, 2, 9, 11));
  shard.put(RI_RECEIVE, a, fzLead(a, s2, 1, 13));
  shard.put(RI_RECEIVE, b, fzLead(b, s1, 3, 11, 15));
  shard.put(RI_TIMEOUT, a, fzLead(a, s2, 4, 10));
  shard.h.prepareAccountInfo(b)->incentiveRecvInfos.push_back(TestIncentiveInfo(1, 6, 12));
  // Compared with the shard, q lacks the transfers led in rounds 9 and 13, the timeout entry and
  // the incentive. It holds one from s3 that the shard lacks, and the follow for b is in round 14
  // instead of 15.
  q.put(RI_RECEIVE, a, fzLead(a, s1, 1, 5));
  q.put(RI_RECEIVE, a, fzLead(a, s3, 7, 13));
  q.put(RI_RECEIVE, b, fzLead(b, s1, 3, 11, 14));
  for (RoundNum r : {4, 6, 8, 10, 12, 14, 16}) {
    shard.l.validated.insert(r);
    q.l.validated.insert(r);
  }
  // Runs after the loop above has ended, so each hash is computed with the whole round set already
  // validated. Both ledgers share one RoundState per round, hashed from the shard's lists, so q
  // judges peer data by the shard's content and not its own.
  for (RoundNum r : {4, 6, 8, 10, 12, 14, 16}) {
    auto rs = std::make_shared<RoundState>();
    rs->Core.NextRound = r;
    rs->Core.AcctHash[0] = 1;
    rs->Core.RecvHash = shard.h.CalculateHashWithPolka(0, r);
    shard.l.roundStates[r] = rs;
    q.l.roundStates[r] = rs;
  }
  shard.h.ClearAllRecvHashMerkleTree();
}

// Compares by bytes because the copied map still shares its account objects with the holder. Two
// map copies would both show an in-place change, while bytes taken earlier keep the old state.
types::Bytes fzState(RecvInfoHolder& h) {
  types::Buffer b;
  RecvInfoListSnapshot s;
  s.accountInfos = std::make_shared<AccountRecvInfoMap>(h.accountInfos);
  if (s.Write(b)) __builtin_trap();
  return b.Take();
}

void fzDistributed(types::BytesReader& r) {
  fzNode shard, q;
  fzSetUp(shard, q);
  DistributedRounds dr;
  RecvInfoListSnapshot snap;
  types::MerkleProofMultis proofs;
  // The three parts are read in sequence from one reader, and the first that fails to parse ends
  // the run.
  if (dr.Read(r) || snap.Read(r) || proofs.Read(r)) return;
  SyncRounds srs;
  srs.prunedRound = 4;
  for (RoundNum x : {8, 10, 12, 14, 16}) srs.srs.push_back(SyncRound{x, false, nullptr});
  if (q.h.SetDistributedRecvInfos(dr, srs, snap, proofs)) {
    // Five rounds were asked for, so a refused reply must leave five unreceived. A lower count
    // means a round was marked received before the check failed.
    if (srs.CalculateUnreceivedCount() != 5) __builtin_trap();
  }
}

void fzHashList(types::BytesReader& r) {
  fzNode shard, q;
  fzSetUp(shard, q);
  RecvInfoHashList base = q.h.GenerateRecvInfosHashList(12, 16);
  RecvInfoHashListDiff d;
  if (d.Read(r)) return;
  // The snapshot is the shard's real one, so the diff d is the sole peer input here.
  RecvInfoListSnapshot snap = *shard.h.GetConfirmedSnapshot(16, true);
  const types::Bytes before = fzState(q.h);
  // The state is serialized again just after a refusal; an accepted answer may change the lists
  // and is not compared.
  if (q.h.ApplyRecvInfos(false, nullptr, 16, 12, false, nullptr, &base, &d, &snap) && fzState(q.h) != before)
    __builtin_trap();
}

void fzIblt(types::BytesReader& r) {
  fzNode shard, q;
  fzSetUp(shard, q);
  qc::Result<RecvInfoIblt> t = qc::types::iblt::ReadIBLT<RecvInfoKey, ShortDigest>(r);
  if (!t.ok()) return;
  // The table has to decode against q's own entries for rounds 12 to 16, so many inputs end here.
  IbltDiffResult found = q.h.ExtractRecvInfosIbltDiff(12, 16, *t);
  if (!found.ok) return;
  RecvInfoIbltDiff answer;
  // The answer starts from what q itself extracted, and the bytes left after the table are then
  // read into it.
  answer.Diff = found.diff;
  answer.Less = found.less;
  answer.More = found.more;
  if (answer.Read(r)) return;
  RecvInfoListSnapshot snap = *shard.h.GetConfirmedSnapshot(16, true);
  const types::Bytes before = fzState(q.h);
  if (q.h.ApplyRecvInfos(false, nullptr, 16, 12, true, &answer, nullptr, nullptr, &snap) && fzState(q.h) != before)
    __builtin_trap();
}

void fzSnapshots(types::BytesReader& r, bool confirmed) {
  fzNode shard, q;
  fzSetUp(shard, q);
  RecvInfoListSnapshot snap;
  if (snap.Read(r)) return;
  // A confirmed snapshot is applied whole, with base round 0 and neither a hash list nor an IBLT
  // answer. The unconfirmed path has no state check: it only has to return.
  if (confirmed) {
    const types::Bytes before = fzState(q.h);
    if (q.h.ApplyRecvInfos(true, nullptr, 16, 0, false, nullptr, nullptr, nullptr, &snap) && fzState(q.h) != before)
      __builtin_trap();
    return;
  }
  q.h.ApplyUnconfirmedSnapshot(snap, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this check data[0] would be read out of bounds and size - 1 would wrap to a huge
  // length.
  if (size == 0) return 0;
  types::BytesReader r(types::ByteView(data + 1, size - 1));
  // The remainder gives each first byte a path: 7 % 5 is 2, the IBLT path, and a remainder of 4
  // reaches default.
  switch (data[0] % 5) {
    case 0:
      fzDistributed(r);
      break;
    case 1:
      fzHashList(r);
      break;
    case 2:
      fzIblt(r);
      break;
    case 3:
      fzSnapshots(r, true);
      break;
    default:
      fzSnapshots(r, false);
      break;
  }
  return 0;
}
