// Creating the VM transactions of executed contract transactions and
// appending VM transactions to account chains.
//
// Write order of a push: the record with the height index that names it (one
// batch of the transaction table), then for a new contract the account
// record (the account table). A kill between the two leaves the account
// absent, as before the push; the record is written again by the next push.
#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/vmledger/ledger.h"

namespace qc::vmengine::evmengine::vmledger {

namespace ce = util::cerrors;

namespace {

// Built once on first use and shared by the creation and push paths, so they report the same text.
const Error& errAddrRange() {
  static const Error e = Error::Text("addr is not in proper range");
  return e;
}

}  // namespace

// Builds the first record of a contract and stores nothing; the caller pushes it separately. The
// lookup ignores aliveness, so an address whose account was switched off counts as existing too.
Result<std::shared_ptr<vmtypes::VmTxActivateOpenContract>> VmLedger::CreateVmTxActivateOpenContract(
    types::TxRoundNum round, const Address& addr, const types::TxData* refTx, const types::VmTxState& vcs,
    const BinData& bakedCode) {
  if (!refTx) return ce::New(ce::E_NoTxToReceive);
  if (!addr.IsContractAddress()) return errAddrRange();
  if (getRawAccount(addr)) return ce::New(ce::E_ExistingAccount);
  const auto* create = dynamic_cast<const types::TxCreateContract*>(refTx);
  if (!create) return ce::New(ce::E_WrongRefTxType);
  auto tx = std::make_shared<vmtypes::VmTxActivateOpenContract>();
  vmtypes::VmTxBase& b = tx->GetBaseInfo();
  b.Type = vmtypes::VMTX_ACTIVATE_OPEN_CONTRACT;
  b.PrevLink = types::BlankDigest;
  b.JumpDist = 0;
  b.JumpLink.reset();
  b.Round = round;
  // The copy brings the caller's Height along, so the height is set to 0 after it, not before.
  tx->GetCore() = vcs;
  tx->GetCore().Height = 0;
  tx->FuelLimit = create->FuelLimit;
  tx->Addr = addr;
  tx->SysType = create->SysType;
  tx->BakedCode = bakedCode;
  return tx;
}

// Places a new record on top of the chain. Height and link come from the newest record if there is
// one, else from the summary, else they are 0 and blank. makeTx supplies the parts that depend on
// the type, and the jump link is set up last, once height and previous link are in place. The
// round is left to the caller.
VmLedger::CreatedVmTx VmLedger::createAccountVmTx(VmAccount& account, vmtypes::VmTxType txType,
                                                  const std::function<Result<vmtypes::VmTxMutPtr>()>& makeTx) {
  CreatedVmTx out;
  out.prevTx = account.getLatestTx(accountsStorage());
  TxHeight height = 0;
  Digest prevLink = types::BlankDigest;
  if (out.prevTx) {
    height = out.prevTx->Height() + 1;
    prevLink = vmtypes::CalculateVmTxLinkHash(out.prevTx);
  } else if (account.summary) {
    // A summary's Height is already the next free height, so nothing is added: a summary at 42
    // gives a record at 42, while a top record at 42 gives 43.
    height = account.summary->Height;
    prevLink = account.summary->TxLink;
  }
  Result<vmtypes::VmTxMutPtr> made = makeTx();
  if (!made.ok()) {
    out.err = made.error();
    return out;
  }
  vmtypes::VmTxMutPtr tx = *made;
  tx->GetBaseInfo().Type = txType;
  // Set after makeTx, whose copy of the given state would otherwise overwrite the height.
  tx->GetCore().Height = height;
  tx->GetBaseInfo().PrevLink = prevLink;
  Result<std::optional<JumpLinkProof>> proof = account.setupTxJumpLink(*tx, accountsStorage());
  if (!proof.ok()) {
    out.err = proof.error();
    return out;
  }
  out.proof = std::move(*proof);
  out.tx = std::move(tx);
  return out;
}

VmLedger::CreatedVmTx VmLedger::CreateVmTxActivateCallContract(types::TxRoundNum round, const Address& addr,
                                                               const types::TxData* refTx, const types::VmTxState& vcs) {
  CreatedVmTx out;
  if (!refTx) {
    out.err = ce::New(ce::E_NoTxToReceive);
    return out;
  }
  if (!addr.IsContractAddress()) {
    out.err = errAddrRange();
    return out;
  }
  // A call needs a live account, unlike the open path, which looks for an account in any
  // condition.
  auto [account, alive] = getAccount(addr);
  if (!alive) {
    out.err = ce::Newf(ce::E_InvalidAccount, "invalid account &%.2x", types::ByteView(addr));
    return out;
  }
  const auto* call = dynamic_cast<const types::TxCallContract*>(refTx);
  if (!call) {
    out.err = ce::New(ce::E_WrongRefTxType);
    return out;
  }
  // The lambda captures by reference, which holds because it runs before createAccountVmTx
  // returns.
  out = createAccountVmTx(*account, vmtypes::VMTX_ACTIVATE_CALL_CONTRACT, [&]() -> Result<vmtypes::VmTxMutPtr> {
    auto tx = std::make_shared<vmtypes::VmTxActivateCallContract>();
    tx->GetCore() = vcs;
    tx->FuelLimit = call->FuelLimit;
    tx->Func = call->Func;
    tx->ArgData = call->ArgData;
    return vmtypes::VmTxMutPtr(tx);
  });
  // After an error tx is null, so the round is written only on success.
  if (!out.err) out.tx->GetBaseInfo().Round = round;
  return out;
}

// Hands back the given record in each case. Success does not prove that it is on the chain: a
// record that conflicts with a locked one also ends without an error.
std::pair<VmTxPtr, Error> VmLedger::PushVmAccountTx(const Address& addr, const VmTxPtr& tx) {
  if (!tx) return {tx, Error::Text("no transaction to push")};
  if (Error err = writeVmTxBlock(addr, tx)) {
    util::clog::Printf(util::clog::CL_Ledger, 8, false, "push tx(&%.4X, %v) failed > err : %s\n", types::ByteView(addr),
                       vmtypes::VmTxTypeString(tx->GetBaseInfo().Type), err.text());
    return {tx, err};
  }
  // Account snapshots for later rounds may have been taken without this record.
  clearAccountsSnapshotCacheAfter(tx->GetBaseInfo().Round);
  return {tx, Error()};
}

Error VmLedger::writeVmTxBlock(const Address& addr, const VmTxPtr& tx) {
  // An open record skips verifyTxBlock, which refuses an address that has no live account yet.
  if (tx->GetBaseInfo().Type == vmtypes::VMTX_ACTIVATE_OPEN_CONTRACT) return pushVmTxActivateOpenContract(addr, tx);
  // This check may rewind the chain to the record's height, so that the push below finds it at the
  // append position.
  TxBlockCheck check = verifyTxBlock(addr, *tx);
  // A record that differs from a locked one at its height counts as done:
  // the locked chain stands, nothing changes, and the caller goes on.
  if (ErrCode(check.err) == ce::E_LockedBlockExists) return {};
  if (check.err) return check.err;
  if (tx->GetBaseInfo().Type == vmtypes::VMTX_ACTIVATE_CALL_CONTRACT) return pushVmTxActivateCallContract(check.account, tx);
  return ce::New(ce::E_UnknownTxType);
}

// Reuses an account the ledger holds, alive or not, and otherwise makes a new one. The new one
// stays unbound until its record is written, so a failed push leaves no empty account behind.
Error VmLedger::pushVmTxActivateOpenContract(const Address& addr, const VmTxPtr& tx) {
  if (!addr.IsContractAddress()) return errAddrRange();
  VmAccountPtr account = getAccount(addr).first;
  if (!account) account = getRawAccount(addr);
  if (!account) account = std::make_shared<VmAccount>(addr);
  auto [added, err] = subPushActivateBlock(account, tx, false);
  if (err) return err;
  if (added) {
    // Opened in round 2, the account is on at position 2 and still off at position 1. A call looks
    // at its round minus one, so round 3 is the first that can call it.
    setAccountAliveFlagAtRound(*account, true, tx->GetBaseInfo().Round);
    (void)storeAccount(*account);
    (void)bindAccount(account);
  }
  return {};
}

Error VmLedger::pushVmTxActivateCallContract(const VmAccountPtr& account, const VmTxPtr& tx) {
  if (!account || !account->addr.IsContractAddress()) return errAddrRange();
  return subPushActivateBlock(account, tx, true).second;
}

// Appends when the height equals the chain height; below that, it accepts just a repeat of the
// held record. The flag says that the append position was matched and is true on a failed append
// too, so the error must be looked at first.
std::pair<bool, Error> VmLedger::subPushActivateBlock(VmAccountPtr account, const VmTxPtr& tx, bool checkAliveness) {
  const TxHeight height = tx->Height();
  VmAccountsStorage* st = accountsStorage();
  if (height == account->getTxChainHeight()) {
    if (checkAliveness) {
      VmAccountPtr held = getRawAccount(account->addr);
      if (!held || !VmAccount::af_isAliveAtPos(held->aliveFlags, tx->GetBaseInfo().Round - 1))
        return {true, ce::New(ce::E_InvalidAccount)};
      // Goes on with the account object the ledger holds, which need not be the one passed in.
      account = held;
    }
    // Read before the push, since afterwards the newest record would be tx itself.
    VmTxPtr oldTop = account->getLatestTx(st);
    // The store first: a failed write leaves the round-height cache as it was.
    if (Error err = account->pushTx(tx, st)) return {true, err};
    account->updateRoundTxHeight(oldTop, tx->GetBaseInfo().Round, height);
    return {true, Error()};
  }
  if (height >= 0) {
    auto [held, err] = account->getTx(height, st);
    if (!err && held && vmtypes::IsSameVmTx(held.get(), tx.get())) return {false, Error()};
  }
  return {false, Error::Text("height does not match")};
}

}  // namespace qc::vmengine::evmengine::vmledger
