// The small books beside the holders: sent transactions to drop from the
// monitoring lists, confirmed timeouts split by where their sender lives,
// and the proofs of account-closing transactions kept for the world.
#include <algorithm>

#include "ledger/books/managedata_books.h"
#include "types/core/switches.h"

namespace qc::ledger::books {

using recvinfo::TxRecvInfoPtr;
using recvinfo::TxRecvInfos;
using roundstate::IncentiveInfo;
using roundstate::RoundState;
using store::TxListWithShardProof;

void LedgerBooks::ClearMontListOfNotHoldingAccount() {
  std::vector<Address> gone;
  for (const auto& [sender, infos] : montInfos.montInfoMap) {
    (void)infos;
    if (!holdTxChain || !holdTxChain->Holds(sender)) gone.push_back(sender);
  }
  for (const Address& a : gone) montInfos.deleteAccountMontInfos(a, true);
}

bool LedgerBooks::SetMonitorInfoReplied(const Address& addr, RoundNum round, const TxPtr& tx) {
  if (evicted.IsAccountOutgoing(addr, round)) return false;
  AddPrunedSentTx(addr, tx);
  return true;
}

void LedgerBooks::AddPrunedSentTx(const Address& sender, const TxPtr& tx) {
  auto& list = prunedSentTx[sender];
  if (list.empty()) list.reserve(2);
  list.push_back(tx);
}

void LedgerBooks::DeletePrunedSentTxFromMontList() {
  // Entries a full disk refused are stored again at each round's upkeep.
  (void)montInfos.storeUnstoredEntries();
  for (const auto& [sender, txs] : prunedSentTx)
    for (const TxPtr& tx : txs) (void)montInfos.RemoveTx(sender, tx);
  prunedSentTx = {};
}

std::pair<TxRecvInfos, TxRecvInfos> LedgerBooks::GetConfirmedTimeoutTxs() {
  const RoundNum round = GetLatestValidatedRound();
  TxRecvInfos all =
      recvInfos.GetConfirmedTimeoutTxs(round, [&](const Address& receiver) { return CanUpdateAccount(receiver, round); });
  TxRecvInfos local, other;
  local.reserve(all.size());
  other.reserve(all.size());
  for (const TxRecvInfoPtr& e : all) {
    if (!e) continue;
    if (IsAccountSettledAtRound(e->Sender, round) && !evicted.IsAccountOutgoing(e->Sender, round))
      local.push_back(e);
    else
      other.push_back(e);
  }
  return {std::move(local), std::move(other)};
}

void LedgerBooks::GenerateCloseAccountTxProof(const RoundState& rs) {
  const IncentiveInfo* inc = rs.GetIncentive();
  if (!inc) return;
  for (const types::TxKey& key : inc->RetireAccounts) {
    Result<TxPtr> latest = GetAccountLatestTx(key.Owner);
    if (!latest.ok() || !*latest || (*latest)->Type != types::TX_CLOSE_ACCOUNT) continue;
    if (closeAccountTxProof.count(key.Owner)) continue;
    Result<TxListWithShardProof> p = GenerateTxShardProof(key.Owner, (*latest)->Height, 1, rs.Core.NextRound);
    if (!p.ok()) continue;  // tried again at the next confirmed round state
    auto info = std::make_shared<TxProofInfo>();
    info->Owner = key.Owner;
    info->AddrProof = std::make_shared<types::MerkleProof>(p->AddrProof);
    info->TxProof = std::make_shared<types::MerkleProof>(p->TxsProof);
    info->Tx = *latest;
    info->ProofShard = shard;
    info->ProofRound = rs.Core.NextRound;
    closeAccountTxProof[key.Owner] = std::move(info);
  }
}

void LedgerBooks::EnumCloseAccountTxProof(const std::function<void(const TxProofInfoPtr&)>& callback) {
  // The map is ordered by address, which also serves deterministic test runs.
  for (const auto& [addr, info] : closeAccountTxProof) callback(info);
}

}  // namespace qc::ledger::books
