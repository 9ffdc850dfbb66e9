// The ledger's entry points for VM previews: previews from the network,
// final VM transactions that end them, the account queries, the round hash
// and the preview proofs.
#include "ledger/contracts/contracts.h"
#include "types/tx/txfields.h"

namespace qc::ledger::contracts {

using account::AccountPtr;
using recvinfo::RI_RECEIVE;
using recvinfo::TxRecvInfoPtr;
using world::CalculateHomeShard;

namespace {

constexpr uint8_t kLedgerContractClass = 2;

}  // namespace

// Files one preview under each party this ledger holds: the contract's pool, the caller's results
// and those of each transfer target. A sender that is not a runner is refused before anything is
// stored; a preview that concerns no local account still returns success.
Error LedgerContracts::OnReceivePreviewVtx(const Address& sender, const Address& contract,
                                  const std::shared_ptr<types::VmTxState>& vtx) {
  if (!vtx) return types::ErrNilValue("VmTxState");
  const RoundNum round = worldInfo ? worldInfo->GetRound() : 0;
  // An installed vmRunnerCheck takes precedence over the world view. With neither present the
  // sender is refused.
  const bool runner = vmRunnerCheck ? vmRunnerCheck->IsVmRunner(sender, contract, round)
                                    : (worldInfo && worldInfo->IsContractRunner(sender, round));
  if (!runner) return Error::Text("preview sender is not a runner");
  // The home shard test also lets in a contract whose account is not found here, as long as its
  // address belongs to this shard.
  if (getAccount(contract).second || CalculateHomeShard(contract, GetTotalShardCount()) == shard)
    processPreviewVtxForContract(contract, vtx);
  const Address& caller = vtx->RefLink.RefAddr;
  if (getAccount(caller).second) vmPreviewResultList.receivePreviewVtx(caller, contract, vtx);
  for (const types::TransferInfo& t : vtx->Transfers)
    if (getAccount(t.Target).second) vmPreviewResultList.receivePreviewVtx(t.Target, contract, vtx);
  return {};
}

void LedgerContracts::processPreviewVtxForContract(const Address& contract, const std::shared_ptr<types::VmTxState>& vtx) {
  // Once the same final transaction is recorded for this call, its preview has nothing left to
  // announce and is not pooled. A final transaction that differs does not stop it here.
  if (TxRecvInfoPtr ri = recvInfos.getTxRecvInfoOfVtx(RI_RECEIVE, contract, vtx->RefLink);
      ri && ri->VtxiLead && ri->VtxiLead->Vtx && ri->VtxiLead->Vtx->Equal(*vtx))
    return;
  auto [entry, pos, existed] = vmPreviewResultList.getAccountVmPreviewResult(contract, true);
  entry->insertIntoVtxPool(VmPreviewResultInfo{contract, vtx, 0});
}

// Ends the previews that a final transaction settles: pool entries by the contract's height,
// results by caller and call index. Previews with a different outcome for that call are thus
// removed under the same key.
void LedgerContracts::OnReceiveVtx(const Address& addr, const types::VmTxState& vtx) {
  if (addr[23] == kLedgerContractClass) {
    auto [entry, pos, existed] = vmPreviewResultList.getAccountVmPreviewResult(addr, false);
    entry->delFromVtxPool(vtx.Height);
  }
  const Address caller = vtx.RefLink.RefAddr;
  const TxHeight h = vtx.RefLink.RefIndex;
  for (const types::TransferInfo& t : vtx.Transfers) vmPreviewResultList.deleteVmPreviewResult(t.Target, caller, h);
  vmPreviewResultList.deleteVmPreviewResult(caller, caller, h);
}

AccountVmPreviewResultPtr LedgerContracts::GetAccountVmPreviewResult(const Address& addr) {
  auto [entry, pos, existed] = vmPreviewResultList.getAccountVmPreviewResult(addr, false);
  // The pool of a contract is loaded on the first query. Reading comes first, then sorting, then
  // rebuilding the chains from the sorted pool; other addresses get the entry without a load.
  if (addr[23] == kLedgerContractClass && !entry->cached) {
    entry->ReadFromStorage();
    entry->sortVtxPool();
    AccountPtr account = getAccount(addr).first;
    entry->rebuildChainsFromPool(
        account.get(), storage.accountsStorage,
        [&](const types::RefTxInfo& ref) -> TxRecvInfoPtr {
          auto [ri, matched] = recvInfos.GetRecvInfoFromRefLink(addr, ref);
          // The lookup can return a record that does not match the reference, so it is passed on
          // just when matched is set.
          return matched ? ri : nullptr;
        },
        vmPreviewResultList.balanceCheck, vmPreviewResultList.limits);
  }
  return entry;
}

// Sums what the previews promise addr, leaving out calls that already have a receive record, so
// that an amount is not counted both there and here.
std::pair<Currency, types::TokenValues> LedgerContracts::GetAccountVmPreviewAmountsNotInRecvList(const Address& addr) {
  AccountVmPreviewResultPtr entry = GetAccountVmPreviewResult(addr);
  // GetAccountVmPreviewResult loads contract entries only, so the results of other accounts have
  // to be read here.
  entry->ReadFromStorage();
  Currency amount;
  types::TokenValues tokens;
  for (const VmPreviewResultInfo& r : entry->Results) {
    if (!r.Vtx) continue;
    if (recvInfos.getTxRecvInfoOfVtx(RI_RECEIVE, addr, r.Vtx->RefLink)) continue;
    const types::IndexedTokenValues* taken = nullptr;
    // The caller is credited with the returned amount, another account with its transfer from the
    // same preview.
    if (r.Vtx->RefLink.RefAddr == addr) {
      amount.Add_Set(r.Vtx->RetAmount);
      taken = &r.Vtx->RetTokens;
    } else {
      auto t = std::find_if(r.Vtx->Transfers.begin(), r.Vtx->Transfers.end(),
                            [&](const types::TransferInfo& x) { return x.Target == addr; });
      if (t != r.Vtx->Transfers.end()) {
        amount.Add_Set(t->Amount);
        taken = &t->Tokens;
      }
    }
    // Token values are indexes into the table of their own transaction, so they are resolved
    // preview by preview before being added up.
    if (taken) tokens = types::AddTokenValuesWithIndexedTokenValues(tokens, *taken, r.Vtx->TokenIdTable);
  }
  return {amount, tokens};
}

std::pair<Digest, Error> LedgerContracts::CalculateVmPreviewHash(RoundNum round) {
  auto [root, err] = vmPreviewResultList.calculatePreviewHash(
      round, storage.accountsStorage, [this](const Address& a) { return getAccount(a).first; },
      [this](const Address& a, const types::RefTxInfo& ref) -> TxRecvInfoPtr {
        auto [ri, matched] = recvInfos.GetRecvInfoFromRefLink(a, ref);
        return matched ? ri : nullptr;
      });
  // Without a root the blank digest is returned; the error goes along unchanged and must be
  // checked to tell a failure from a round with no previews.
  return {root ? *root : types::BlankDigest, err};
}

types::MerkleProof LedgerContracts::GenerateVmPreviewProof(RoundNum round, const types::VmTxState& vtx) {
  std::optional<types::MerkleProof> p = vmPreviewResultList.generatePreviewProof(types::MerkleProof{}, round, vtx);
  // An empty proof stands for no proof, so callers must test for it.
  return p ? std::move(*p) : types::MerkleProof{};
}

}  // namespace qc::ledger::contracts
