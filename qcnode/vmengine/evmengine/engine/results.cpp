// Result states of executed contract transactions and their VM transactions.

#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/vmtypes/vmtx.h"

namespace qc::vmengine::evmengine::engine {

namespace {

// The fields both result builders share: the native transaction's key,
// round and timeout limit, the VM round, the state hash, the contract's
// balances and what is left for the sender.
Result<types::VtxBuilder> resCommonBuilder(const types::Address& caddr, const types::Address& sender,
                                           const types::TxData& refTx, exec::vmTransferState& ts,
                                           const types::Currency& fuelLeft, const types::Digest& stateHash,
                                           types::RoundNum vmRound) {
  // The reference is made first because it is the one step here that can fail; on an error no
  // builder is returned and both callers pass the error on.
  Result<RefTxInfo> ref = types::MakeRefTxInfo(sender, refTx);
  if (!ref.ok()) return ref.error();
  types::VtxBuilder b;
  b.AccessType = types::AccessType_Read;
  b.RefLink = *ref;
  b.RefTxRound = refTx.GetBaseInfo()->Round;
  // The limit depends on the transaction's kind: a call of round 20 gets 24.
  b.RefTimeoutLimit = types::GetRevocableInfoFromTx(&refTx).from;
  b.VmRound = vmRound;
  b.VMStateHash = stateHash;
  // Balances are read from the transfer state as it stands now, so the caller chooses the outcome
  // by the state it passes. With 100 coins held, 7 sent along and 30 paid on, the contract shows
  // 77 and the sender gets 0 back; an untouched state gives 100 and 7.
  b.Balance = ts.GetCoin(caddr);
  b.TokenBalances = ts.getTokenBalances(caddr);
  b.RetFuel = fuelLeft;
  b.RetAmount = ts.GetCoin(sender);
  b.RetTokens = ts.getTokenBalances(sender);
  return b;
}

}  // namespace

// Builds the result of a successful execution, so ts must already hold its transfers and new
// tokens. The state hash given here is provisional: activateContractResultTx overwrites it.
Result<types::VtxBuilder> Context::makeContractState(const types::Address& caddr, const types::Address& sender,
                                                     const types::TxData& refTx, exec::vmTransferState& ts,
                                                     const types::Currency& fuelLeft, const types::Digest& stateHash,
                                                     const types::BinData& result) {
  Result<types::VtxBuilder> b = resCommonBuilder(caddr, sender, refTx, ts, fuelLeft, stateHash, vmRound);
  if (!b.ok()) return b;
  b->NewTokens = ts.getOrderedTokenCreationInfo();
  b->Transfers = ts.getOrderedTransferInfo(sender);
  b->Result = result;
  return b;
}

// Builds the result of a failed execution. The caller must pass a transfer state without the
// failed run's moves, since the balances and refunds come straight from it. New tokens, transfers
// and the result stay empty.
Result<types::VtxBuilder> Context::makeContractRevert(const types::Address& caddr, const types::Address& sender,
                                                      const types::TxData& refTx, const types::Currency& fuelLeft,
                                                      exec::vmTransferState& ts, const types::Digest& stateHash,
                                                      const Error& errCode) {
  Result<types::VtxBuilder> b = resCommonBuilder(caddr, sender, refTx, ts, fuelLeft, stateHash, vmRound);
  if (!b.ok()) return b;
  // Without an error the text is empty, and the record then looks like one that did not fail.
  const std::string text = errCode ? errCode.text() : std::string();
  b->Error_ = types::BinData(Bytes(text.begin(), text.end()));
  if (!b->TokenBalances.empty()) {
    const auto& t = b->TokenBalances.front();
    contractLog(caddr, util::strfmt::Sprintf("makeContractRevert > TokenBalances[%.4X](%d)", ByteView(t.TokenID),
                                             t.TokenValue));
  }
  if (!b->RetTokens.empty()) {
    const auto& t = b->RetTokens.front();
    contractLog(caddr,
                util::strfmt::Sprintf("makeContractRevert > RetTokens[%.4X](%d)", ByteView(t.TokenID), t.TokenValue));
  }
  return b;
}

// Turns the activation states into VM transactions in list order, each linked to the one pushed
// before it. A state that fails is left out alone; the return value is the first failure to make a
// call, even when others went through. For a call without account, a call, a refused second open
// and a call, the two good calls are chained and the first one's error is returned.
Error Context::activateContractResultTx(const types::Digest& stateHash) {
  namespace clog = util::clog;
  VmPreviewList previews;
  Error firstCallErr;
  for (vmTxActivateState& as : vmActivateStateList) {
    if (!as.resultState || !as.refTx) continue;
    // Written through the shared result state, so the list entry keeps the new hash even if its
    // transaction is skipped below.
    as.resultState->VMStateHash = stateHash;
    vmledger::VmTxPtr vtx;
    std::optional<types::HSMT::JumpLinkProof> proof;
    const char* what = nullptr;
    if (dynamic_cast<const types::TxCreateContract*>(as.refTx.get())) {
      auto made = vmLedger->CreateVmTxActivateOpenContract(vmRound, as.contract, as.refTx.get(), *as.resultState,
                                                           types::BinData(as.backedCode));
      if (!made.ok()) continue;
      (*made)->GetBaseInfo().PrevExecutedTxLink = vmLedger->GetLatestExecutedTxLink();
      vtx = *made;
      what = "createContract";
    } else if (dynamic_cast<const types::TxCallContract*>(as.refTx.get())) {
      auto made = vmLedger->CreateVmTxActivateCallContract(vmRound, as.contract, as.refTx.get(), *as.resultState);
      if (made.err) {
        // Only this one is left out: the round's other results still count.
        contractLog(as.contract, util::strfmt::Sprintf("activateContractResultTx CallContract Error: %s",
                                                       made.err.text()));
        if (!firstCallErr) firstCallErr = made.err;
        continue;
      }
      // Read anew for each transaction, as an earlier pass of the loop may have moved the link.
      made.tx->GetBaseInfo().PrevExecutedTxLink = vmLedger->GetLatestExecutedTxLink();
      vtx = made.tx;
      proof = std::move(made.proof);
      what = "callContract";
    } else {
      continue;
    }
    if (proposeContractTx(as.contract, vtx, std::move(proof))) {
      // Not on the contract's chain: the executed chain does not move to it.
      clog::Printf(clog::CL_Contract, 5, false,
                   std::string("[%.2x] EVM : ERROR : ") + what + " - proposeContractTxList\n", getNodeID());
      continue;
    }
    // Moved only after a successful push, so the next record never links to a refused one.
    vmLedger->SetLatestExecutedTx(as.contract, *vtx);
    previews[as.contract].push_back(std::make_shared<types::VmTxState>(vtx->GetCore()));
  }
  if (!previews.empty() && node) node->PutPreviewResults(id, std::move(previews));
  return firstCallErr;
}

}  // namespace qc::vmengine::evmengine::engine
