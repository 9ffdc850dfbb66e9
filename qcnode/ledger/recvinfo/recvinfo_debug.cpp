// Diagnostic text forms of receive lists (see recvinfo_debug.h) and the
// holder's debug queries over its own lists.
#include "ledger/recvinfo/recvinfo_debug.h"

#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo.h"
#include "util/assert/assert.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::recvinfo {

using util::strfmt::Sprintf;

namespace {

// The first two bytes of a value as four lower-case hex digits.
template <class T>
std::string rdHex2(const T& v) {
  // The precision of 2 counts bytes, not digits, so an address that begins 0a 47 prints as "0a47".
  return Sprintf("%.2x", types::ByteView(v.data(), v.size()));
}

// The saved fields have meaning only while active is above zero: the raise that takes it from 0 to
// 1 fills them, and the one that brings it back to 0 reads them. mtx also covers the writes that
// the raises make to the switches and levels themselves.
struct RecvLogRaiseState {
  std::mutex mtx;
  int active = 0;
  bool txList = false, incentiveList = false, hashDetail = false;
  unsigned recvListLevel = 0, globalLevel = 0;
};
// The local static is built once, on first use, even if several threads arrive together, so all
// raises in the process share one state.
RecvLogRaiseState& rdRaiseState() {
  static RecvLogRaiseState s;
  return s;
}

}  // namespace

std::string GetTxiStateTextInfo(const TxiState& s, const std::string& label) {
  const TxHeight height = s.Tx ? s.Tx->Height : 0;
  const uint32_t round = s.Tx ? static_cast<uint32_t>(s.Tx->Round) : 0;
  return Sprintf("type : %s height : %d round : %d confirmedRound : %d", label, height, round, s.ConfirmedRound);
}

std::string DebugDumpTxRecvInfo(int tag, int riType, const Address& receiver, const txRecvInfo& entry) {
  std::string s = Sprintf("tag : [%04d] txRecvInfos > type:%d, receiver : [%s] > ", tag, riType, rdHex2(receiver));
  s += "sender : " + rdHex2(entry.Sender);
  if (entry.TxiLead) s += ", " + GetTxiStateTextInfo(*entry.TxiLead, "send");
  if (entry.VtxiLead) {
    const VtxiState& v = *entry.VtxiLead;
    // AddVtxLead stores the height beside the VM state, so an entry whose Vtx is null can still
    // print one.
    const TxHeight height = v.Vtx ? v.Vtx->Height : v.VtxHeight;
    s += ", " + Sprintf("type : %s height : %d VmId : %s confirmedRound : %d", "sendVm", height, rdHex2(v.VmId),
                        v.ConfirmedRound);
  }
  if (entry.TxiFollow) s += ", " + GetTxiStateTextInfo(*entry.TxiFollow, "actv");
  s += "\n";
  return s;
}

std::string debugDumpTxRecvInfos(int tag, const AccountRecvInfoMap& m) {
  std::string s = Sprintf("tag : [%04d] > DebugDumpTxRecvInfos\n", tag);
  for (const auto& [addr, acc] : m) {
    // A receiver without an account object adds no line; null entries inside an account are passed
    // over in the same way.
    if (!acc) continue;
    for (const TxRecvInfoPtr& e : acc->txRecvInfos)
      if (e) s += DebugDumpTxRecvInfo(tag, RI_RECEIVE, addr, *e);
    for (const TxRecvInfoPtr& e : acc->timeoutRecvInfos)
      if (e) s += DebugDumpTxRecvInfo(tag, RI_TIMEOUT, addr, *e);
  }
  return s;
}

std::string DebugDumpIncentiveRecvInfo(int tag, const Address& receiver, const incentiveRecvInfo& entry) {
  std::string s = Sprintf("tag : [%04d] incentiveRounds > receiver : [&%s] > shard : %d, earnRound : %d, addRound : %d",
                          tag, rdHex2(receiver), entry.EarnedShard, entry.EarnedRound, entry.AddRound);
  if (entry.TxiFollow) {
    // The cast yields null for a missing transaction as well as for one of another kind; the line
    // then shows a default Currency.
    const auto* act = dynamic_cast<const types::TxActivateIncentive*>(entry.TxiFollow->Tx.get());
    const types::Currency balance = act ? act->Balance : types::Currency{};
    s += Sprintf(", %s, balance : %d", GetTxiStateTextInfo(*entry.TxiFollow, "actv"), balance);
  }
  s += "\n";
  return s;
}

std::string debugDumpIncentiveRecvInfos(int tag, const AccountRecvInfoMap& m) {
  std::string s = Sprintf("tag : [%04d] > DebugDumpIncentiveRecvInfos\n", tag);
  for (const auto& [addr, acc] : m) {
    if (!acc) continue;
    for (const IncentiveRecvInfoPtr& e : acc->incentiveRecvInfos)
      if (e) s += DebugDumpIncentiveRecvInfo(tag, addr, *e);
  }
  return s;
}

// Adds up the list sizes as they stand, so a null slot counts here although the dumps skip it.
RecvInfoCounts CountTxRecvInfos(const AccountRecvInfoMap& m) {
  RecvInfoCounts c;
  for (const auto& [addr, acc] : m) {
    if (!acc) continue;
    c.countTx += static_cast<int>(acc->txRecvInfos.size());
    c.countTimeout += static_cast<int>(acc->timeoutRecvInfos.size());
    c.countIncentive += static_cast<int>(acc->incentiveRecvInfos.size());
  }
  return c;
}

// Judges age by the lead alone. Whether the entry is followed or confirmed is for the caller to
// settle first, as CheckOldRecvInfo does.
bool isOldRecvInfo(const txRecvInfo& entry, RoundNum round) {
  // The comparison is strict: at round 1000 a lead made in round 279 is old (279 + 720 = 999), one
  // made in round 280 is not (1000).
  if (!entry.IsLeadVtx() && entry.TxiLead && entry.TxiLead->Tx &&
      static_cast<uint32_t>(entry.TxiLead->Tx->Round) + OLD_RECV_INFO_ROUNDS < round)
    return true;
  return entry.VtxiLead && entry.VtxiLead->ConfirmedRound + OLD_RECV_INFO_ROUNDS < round;
}

ScopedRecvLogRaise::ScopedRecvLogRaise(Level level) {
  RecvLogRaiseState& st = rdRaiseState();
  std::lock_guard lock(st.mtx);
  // Only the first of overlapping raises saves. A later one would find the switches already on and
  // record the raised values as the ones to restore.
  if (st.active++ == 0) {
    st.txList = types::TF_TEST_TX_RECV_LIST_LOG;
    st.incentiveList = types::TF_TEST_INCENTIVE_RECV_LIST_LOG;
    st.hashDetail = types::TF_TEST_RECV_HASH_DETAIL_LOG;
    st.recvListLevel = util::clog::L_RecvListLog.load();
    st.globalLevel = util::clog::GetLogLevel();
  }
  types::TF_TEST_TX_RECV_LIST_LOG = true;
  types::TF_TEST_INCENTIVE_RECV_LIST_LOG = true;
  types::TF_TEST_RECV_HASH_DETAIL_LOG = true;
  // Only the chosen level is changed here, but both are saved, because an overlapping raise may
  // choose the other one.
  if (level == Level::RecvListLog1)
    util::clog::L_RecvListLog.store(1);
  else
    util::clog::SetLogLevel(9);
}

ScopedRecvLogRaise::~ScopedRecvLogRaise() {
  RecvLogRaiseState& st = rdRaiseState();
  std::lock_guard lock(st.mtx);
  // While another raise is alive nothing is put back, so a level set by a raise that has ended
  // stays in force until the last one ends.
  if (--st.active != 0) return;
  types::TF_TEST_TX_RECV_LIST_LOG = st.txList;
  types::TF_TEST_INCENTIVE_RECV_LIST_LOG = st.incentiveList;
  types::TF_TEST_RECV_HASH_DETAIL_LOG = st.hashDetail;
  util::clog::L_RecvListLog.store(st.recvListLevel);
  util::clog::SetLogLevel(st.globalLevel);
}

// ---- the holder's debug queries ----

TxRecvInfos RecvInfoHolder::DebugGetAllTxRecvList(const Address& receiver) {
  // The predicate accepts whatever it is shown, so unconfirmed and followed entries are not
  // filtered out here.
  return getTxRecvList(RI_RECEIVE, receiver, [](const txRecvInfo&) { return true; });
}

void RecvInfoHolder::DebugTrimRecvHashTreeCache(RoundNum round) {
  // RoundNum is unsigned: without this return, round 3 would make round - 5 wrap to a huge key and
  // the erase would empty the cache.
  if (round <= 5) return;
  // lower_bound is the first key kept: round 10 drops the keys below 5 and keeps 5 and all later
  // ones.
  cachedRecvHashMerkleTree.erase(cachedRecvHashMerkleTree.begin(), cachedRecvHashMerkleTree.lower_bound(round - 5));
}

void RecvInfoHolder::CheckOldRecvInfo(RoundNum round, const OldRecvInfoFn& cb) {
  if (!_ledger || !cb) return;
  for (const auto& [addr, acc] : accountInfos) {
    if (!acc || !_ledger->CanUpdateAccount(addr, round)) continue;
    // Collects the entries before reporting them. The outer loop is still walking accountInfos
    // while cb runs, so the callback must not remove the account being visited.
    TxRecvInfos list = getTxRecvList(RI_RECEIVE, addr, [round](const txRecvInfo& e) {
      return e.IsLeadConfirmed(round) && e.canLeadActivate(round);
    });
    for (const TxRecvInfoPtr& e : list) {
      // The follow is tested here because isOldRecvInfo does not look at it.
      if (!e || e->TxiFollow || !isOldRecvInfo(*e, round)) continue;
      cb(addr, e, DebugDumpTxRecvInfo(tag(), RI_RECEIVE, addr, *e));
    }
  }
}

// Rebuilds the receive-hash tree and compares its root with the RecvHash in the validated round
// state. Three outcomes: true or false for a finished comparison, nullopt when there was nothing
// to compare. Callers must test for a value first, since an optional holding false is itself true
// in a condition.
std::optional<bool> RecvInfoHolder::DebugCalcRecvHash(const RecvInfoListSnapshot* s, RoundNum confirmingRound) {
  if (!_ledger) return std::nullopt;
  // Without a snapshot, or with one that carries no account map, the holder's live lists are
  // hashed.
  const AccountRecvInfoMap& m = s && s->accountInfos ? *s->accountInfos : accountInfos;
  // Built afresh: the cache is neither used nor filled.
  std::shared_ptr<RecvHashMerkleTree> t = generateRecvHashMerkleTree(_ledger, m, 0, confirmingRound, tag());
  // The root hash is dereferenced further down, so a tree without one has to stop here, before the
  // round state is even looked up.
  if (!t || !t->RootMerkleTree || t->AccountMerkleTreeMap.empty() || !t->RootMerkleTree->GetRootHash()) {
    util::assert::Should(false, "DebugCalcRecvHash - no recv info");
    return std::nullopt;
  }
  std::shared_ptr<roundstate::RoundState> rs = _ledger->GetValidatedRoundState(confirmingRound);
  if (!rs) {
    util::assert::Should(false, "DebugCalcRecvHash - rs nil");
    return std::nullopt;
  }
  const bool same = *t->RootMerkleTree->GetRootHash() == rs->Core.RecvHash;
  DebugRecvLog("received hash - confirm round:%v, rs round:%v, same:%v", confirmingRound, rs->GetRound(), same);
  return same;
}

// Hashes the lists as a snapshot of the given round sees them, where a null snapshot passed to
// DebugCalcRecvHash would mean the live lists.
std::optional<bool> RecvInfoHolder::DebugCheckCalcRecvHash(RoundNum round) {
  DistributedRounds dr;
  dr.rounds = {round};
  dr.inclPrunedR = true;
  auto [full, perRound] = CreateDistributedSnapshotBetween(dr, accountInfos, true);
  (void)full;
  // front() needs at least one per-round snapshot.
  if (perRound.empty()) return std::nullopt;
  return DebugCalcRecvHash(perRound.front().snapshot.get(), round);
}

}  // namespace qc::ledger::recvinfo
