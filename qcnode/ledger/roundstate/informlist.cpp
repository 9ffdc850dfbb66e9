// Proposed and conflicting transaction lists, the consensus lock and the
// round-state hash getters.
#include <algorithm>

#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/failedwrites.h"
#include "types/tx/txfields.h"
#include "util/clog/clog.h"

namespace qc::ledger::roundstate {

using types::Bytes;
using types::TxKeyNRound;
using types::TxPtr;

// Notes the key in memory and stores the message itself in the table. If the write fails the key
// remains, and ProcessProposedTxs later skips it because its read fails.
void LedgerRoundStates::AddProposedTx(const Address& owner, TxHeight height, RoundNum round, types::ByteView msg) {
  etcTxInfos.proposedTxKeys[round].push_back(TxKeyNRound{owner, height, round});
  // A copy that is only sent again: a failed write is counted, not kept.
  store::NoteFailedWrite("ptx", storage->proposedTxStorage.Write(owner, height, round, msg));
}

void LedgerRoundStates::ClearOldProposedTxs(RoundNum round) {
  // Keeps round - 2 from reaching 0 or wrapping below it. A call for round 7 drops the list of
  // round 5 and no other.
  if (round < 3) return;
  auto it = etcTxInfos.proposedTxKeys.find(round - 2);
  if (it == etcTxInfos.proposedTxKeys.end()) return;
  for (const TxKeyNRound& k : it->second)
    store::NoteFailedWrite("ptx", storage->proposedTxStorage.Del(k.Owner, k.Height, k.Round));
  etcTxInfos.proposedTxKeys.erase(it);
}

// Loads the keys alone; the messages stay in the table until they are sent. It appends to the
// lists, so it belongs at startup, before proposals are added. A failed read returns before the
// lists are touched.
Error LedgerRoundStates::readProposedTxs() {
  std::vector<TxKeyNRound> keys;
  if (Error e = storage->proposedTxStorage.GetKeys(keys)) return e;
  for (const TxKeyNRound& k : keys) etcTxInfos.proposedTxKeys[k.Round].push_back(k);
  util::clog::Printf(util::clog::CL_Ledger, util::clog::L_MAJOR_INFO, true,
                     "N#%02d - readProposedTxs ok. (proposedTxCount=%d)\n", core->Tag(), keys.size());
  return {};
}

void LedgerRoundStates::ProcessProposedTxs(RoundNum round, const std::function<void(const Bytes&)>& broadcast) {
  if (round == 0) return;
  // Covers the previous round and this one, the two that ClearOldProposedTxs keeps; for round 1 it
  // starts at 1, as there is no round 0 list.
  for (RoundNum r = round < 2 ? 1 : round - 1; r <= round; ++r) {
    auto it = etcTxInfos.proposedTxKeys.find(r);
    if (it == etcTxInfos.proposedTxKeys.end()) continue;
    for (const TxKeyNRound& k : it->second) {
      Result<Bytes> msg = storage->proposedTxStorage.Read(k.Owner, k.Height, k.Round);
      if (msg.ok() && broadcast) broadcast(*msg);
    }
  }
}

bool LedgerRoundStates::AddConflictingTx(const Address& sender, const TxPtr& tx) {
  if (!tx) return false;
  const Address* target = types::GetTargetFromTx(tx.get());
  if (!target) return false;
  std::vector<ConflictingTx>& list = etcTxInfos.conflictingTxs[*target];
  for (const ConflictingTx& c : list)
    if (types::IsSameTx(c.Tx.get(), tx.get())) return false;
  // Comes after the duplicate check, so the same transaction reported again leaves the receive
  // info alone.
  core->RemoveTxFromRecvInfo(sender, tx, GetLatestValidatedRound());
  list.push_back(ConflictingTx{tx, sender});
  return true;
}

bool LedgerRoundStates::RemoveConflictingTx(const TxPtr& tx) {
  if (!tx) return false;
  const Address* target = types::GetTargetFromTx(tx.get());
  if (!target) return false;
  auto it = etcTxInfos.conflictingTxs.find(*target);
  if (it == etcTxInfos.conflictingTxs.end()) return false;
  std::vector<ConflictingTx>& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(),
                          [&](const ConflictingTx& c) { return types::IsSameTx(c.Tx.get(), tx.get()); });
  if (pos == list.end()) return false;
  list.erase(pos);
  // Drops the target with its last transaction, so the map does not fill up with empty lists. The
  // list reference is invalid from here on.
  if (list.empty()) etcTxInfos.conflictingTxs.erase(it);
  return true;
}

// Returns a copy, so a caller can add or remove transactions while going through the result.
std::vector<ConflictingTx> LedgerRoundStates::GetConflictingTxList(const Address* target) const {
  if (!target) return {};
  auto it = etcTxInfos.conflictingTxs.find(*target);
  return it == etcTxInfos.conflictingTxs.end() ? std::vector<ConflictingTx>{} : it->second;
}

void LedgerRoundStates::ProceedConsensusLock(RoundNum round) {
  if (round > consensusLock) consensusLock = round;
}

// Takes the lock back to the latest validated round and drops the cached snapshots above it, up to
// the old lock. With the lock at 10 and round 7 validated, rounds 10, 9 and 8 go. If the validated
// round is higher, nothing is deleted and the lock moves up to it.
void LedgerRoundStates::RollbackConsensusLock() {
  const RoundNum v = GetLatestValidatedRound();
  if (accounts)
    for (RoundNum r = consensusLock; r > v; --r) accounts->accountMPT.dbg_snapshotCache.DelValue(r);
  consensusLock = v;
}

// A round blocked by the lock is replaced by the world round. With the lock at 10 and the world at
// 50, 9 becomes 50 while 10 stays 10.
RoundNum LedgerRoundStates::GetConfirmedRoundWithoutBreakingConsensus(RoundNum confirmedRound) const {
  return IsBlockedByConsensusLock(confirmedRound) ? core->WorldRound() : confirmedRound;
}

std::optional<Digest> LedgerRoundStates::GetRSAccountHash(RoundNum nextRound) {
  RoundStatePtr s = GetRoundState(nextRound);
  // The lookup can return the state of an earlier round, so the round is compared before its hash
  // is given out; otherwise an old hash would pass for that of nextRound.
  if (!s || s->GetRound() != nextRound) return std::nullopt;
  return s->GetAccountsHash();
}

std::optional<Digest> LedgerRoundStates::GetRSDirectoryHash(RoundNum nextRound) {
  RoundStatePtr s = GetRoundState(nextRound);
  if (!s || s->GetRound() != nextRound) return std::nullopt;
  return s->GetDirHash();
}

}  // namespace qc::ledger::roundstate
