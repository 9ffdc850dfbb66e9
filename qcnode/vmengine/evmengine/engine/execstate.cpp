// The engine's EVM context as the open VM state of a round's execution.

#include <cstring>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmcontext.h"

namespace qc::vmengine::evmengine::engine {

namespace {

// Presents the EVM context as an IVmExecState, so that the engine can run a round without handling
// the context's own types. A round opens the state, then calls InsertTx and ExecuteLast in turn
// for each transaction, closes the state into a block and stores the receipts against that block.
// The adapter holds nothing but the shared context and asks it for the state processor at each
// call. Hashes and digests cross the border as plain byte copies.
evm::common::Hash esHashOf(const types::Digest& d) {
  evm::common::Hash h;
  static_assert(sizeof(h) == sizeof(d));
  std::memcpy(h.data(), d.data(), h.size());
  return h;
}

// Copies as many bytes as the digest has; the static_assert in esHashOf is what guarantees that
// the hash holds that many.
types::Digest esDigestOf(const evm::common::Hash& h) {
  types::Digest d{};
  std::memcpy(d.data(), h.data(), d.size());
  return d;
}

class evmExecState final : public IVmExecState {
 public:
  explicit evmExecState(std::shared_ptr<EVMContext> c) : evmc(std::move(c)) {}

  types::Digest LastStateHash() override { return esDigestOf(evmc->GetCurrentStateHash()); }
  // A chain object that holds no blocks counts as no chain, so the engine then tries a restore.
  bool HasContractChain() override {
    vmchain::VmContractChain* chain = evmc->GetContractChain();
    return chain && !chain->GetChainArray().empty();
  }
  Error OpenVmState() override { return evmc->OpenVmState(); }
  bool IsOpen() override { return evmc->IsRunning(); }
  // Without a state processor the height, the round time and the transaction count all read as 0,
  // and SetRoundTime does nothing.
  uint64_t BlockHeight() override { return proc() ? proc()->BlockHeight() : 0; }
  uint64_t RoundTime() override { return proc() ? proc()->RoundTime() : 0; }
  void SetRoundTime(uint64_t t) override {
    if (proc()) proc()->SetRoundTime(t);
  }
  size_t TxCount() override { return proc() ? proc()->TxList()->size() : 0; }
  void SetDebugTxInfo(std::string text) override { evmc->SetDebugTxInfo(std::move(text)); }
  Error InsertTx(const types::TxPtr& refTx, const types::Address& contract, const types::Address& sender,
                 const Bytes& callData, const types::Currency& balance, const types::Currency& amount,
                 const types::Currency& fuelLimit, const types::TokenValueABs& tokens) override {
    auto tx = evmc->InsertTx(refTx, contract, sender, callData, balance, amount, fuelLimit, tokens);
    return tx.ok() ? Error{} : tx.error();
  }
  // Runs the newest inserted transaction, so it must directly follow its InsertTx. The position
  // does not choose the transaction; it only becomes the index in the state's transaction context.
  // With no processor or an empty list the result stays null, which activateVmTx takes as a
  // transaction that cannot run.
  Executed ExecuteLast(size_t pos, const types::Address& vmeId, const types::Address& from,
                       const types::Address& contract, const types::Currency& amount, exec::iTransferState* ts) override {
    Executed out;
    exec::StateProc* sp = proc();
    if (!sp || sp->TxList()->empty()) return out;
    const vmtypes::TransactionPtr& tx = sp->TxList()->back();
    auto hooks = std::make_unique<exec::evmTransferState>();
    hooks->vmeId = vmeId;
    hooks->from = from;
    hooks->caddr = contract;
    hooks->amount = amount;
    // A bare pointer: the caller owns the transfer state and must keep it alive while the
    // transaction runs.
    hooks->v = ts;
    hooks->funcLogs = sp->FuncLogs().get();
    hooks->extTransferDB = evmc->ExtTransfer();
    evmc->SetTransferState(std::move(hooks));
    // Cleared for each transaction, so that the access type read below tells of this one and not
    // of those before it.
    sp->ClearAccessType();
    sp->StateDB().SetTxContext(tx->GetHash(), static_cast<int>(pos));
    std::tie(out.result, out.err) = exec::ExecuteTx(*evmc, tx);
    // A value movement the store refused fails the transaction.
    if (exec::evmTransferState* hooksAfter = evmc->TransferState(); hooksAfter && hooksAfter->transferErr && !out.err) {
      // An error of the execution itself takes precedence. The refusal is also written into the
      // result, because receipts are made from the result alone.
      out.err = hooksAfter->transferErr;
      if (out.result) out.result->Err = out.err;
    }
    out.accessType = sp->GetAccessType();
    return out;
  }
  Result<types::Digest> CloseVmState() override {
    auto [hash, err] = evmc->CloseVmState();
    if (err) return err;
    return esDigestOf(hash);
  }
  // Belongs after CloseVmState, as the receipts are tied to the chain's current block. A null
  // result is skipped but keeps its index: of three results with the second null, receipts 0 and 2
  // are made and 2 is returned.
  size_t StoreReceipts(const std::vector<std::shared_ptr<vmtypes::ExecutionResult>>& results) override {
    vmchain::VmContractChain* chain = evmc->GetContractChain();
    vmchain::BlockPtr block = chain ? chain->CurrentBlock() : nullptr;
    if (!block) return 0;
    const evm::common::Hash root = block->GetHeader()->Root;
    const evm::common::BigInt number = block->Number();
    const evm::common::Hash hash = block->GetHash();
    evm::core::types::Receipts receipts;
    for (size_t i = 0; i < results.size(); ++i) {
      if (!results[i]) continue;
      auto [r, err] = exec::CreateReceipt(*evmc, i, root, number, hash, *results[i]);
      if (!err && r) receipts.push_back(std::move(r));
    }
    // Counted first, since the receipts are moved away in the next call.
    const size_t n = receipts.size();
    evmc->SetReceipt(hash, std::move(receipts));
    return n;
  }
  Result<Restored> RestoreContractChain(const types::Digest& hash, size_t limit, bool baseMayLackParent,
                                        std::vector<types::Digest>* unread) override {
    std::vector<evm::common::Hash> unreadBlocks;
    Result<size_t> n = evmc->RestoreContractChain(esHashOf(hash), static_cast<int>(limit), baseMayLackParent,
                                                  unread ? &unreadBlocks : nullptr);
    // Handed over before the error check, because the caller needs the unread states when the
    // restore fails.
    if (unread)
      for (const evm::common::Hash& b : unreadBlocks) unread->push_back(esDigestOf(b));
    if (!n.ok()) return n.error();
    Restored r;
    r.count = *n;
    // Nothing restored leaves the context's last state hash and block height as they were.
    if (r.count == 0) return r;
    vmchain::VmContractChain* chain = evmc->GetContractChain();
    const evm::common::Hash h = esHashOf(hash);
    evmc->SetLastStateHash(h);
    vmchain::BlockPtr at = chain ? chain->GetBlockFromHash(h) : nullptr;
    // The next block follows the restored one: after block 41 the height is 42. When the chain
    // does not hold the block, heights start at 1.
    r.nextHeight = at ? at->GetHeader()->NumberU64() + 1 : 1;
    evmc->SetBlockHeight(r.nextHeight);
    if (chain && !chain->GetChainArray().empty()) {
      const auto& arr = chain->GetChainArray();
      r.text = util::strfmt::Sprintf("Block[%.4X~%.4X] Height[%d~%d]", std::span<const uint8_t>(arr.front()->GetHash()),
                                     std::span<const uint8_t>(arr.back()->GetHash()), chain->GetHeightBottom(),
                                     chain->GetHeightTop());
    }
    return r;
  }

 private:
  exec::StateProc* proc() { return evmc->GetStateProc(); }
  std::shared_ptr<EVMContext> evmc;
};

}  // namespace

std::shared_ptr<IVmExecState> MakeEvmExecState(std::shared_ptr<EVMContext> evmc) {
  if (!evmc) return nullptr;
  return std::make_shared<evmExecState>(std::move(evmc));
}

}  // namespace qc::vmengine::evmengine::engine
