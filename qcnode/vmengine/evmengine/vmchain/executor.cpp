/*
 * Runs a block's transactions again on an EVM state opened at a given root, and writes the new
 * trie to the database when the result matches the header. ApplyTransactions opens the state,
 * loads the recorded entries through SetBlock and lets the parent context run the transactions;
 * OpenEvm builds an EVM whose block context calls the hooks here. The hooks share one cursor over
 * the entries, so an answer depends on the order of calls and not on which account is asked about.
 */
#include "vmengine/evmengine/vmchain/executor.h"

#include <algorithm>
#include <cstdio>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/core/state/database.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/vmchain/evmstate.h"
#include "vmengine/evmengine/vmtypes/address.h"
#include "vmengine/evmengine/vmtypes/amount.h"

namespace qc::vmengine::evmengine::vmchain {

namespace {

using evm::common::Address;
using evm::common::BigInt;
using evm::common::Hash;
namespace vm = evm::core::vm;

const Error& errFuncLogFailed() {
  static const Error e = Error::Text("FuncLog Failed");
  return e;
}

bool isZero(const BigInt& v) { return evm::common::math::Sign(v) == 0; }

// The block hash whole in upper-case hex.
std::string hashText(const Hash& h) { return util::strfmt::Sprintf("%X", hashBytes(h)); }

}  // namespace

BlockExecutor::BlockExecutor(VmeContext& parent, std::shared_ptr<evm::ethdb::Database> levelDB)
    : parent_(&parent), levelDB_(std::move(levelDB)) {}
BlockExecutor::~BlockExecutor() = default;
BlockExecutor::BlockExecutor(BlockExecutor&&) noexcept = default;

BlockExecutor NewBlockExecutor(VmeContext& parent, std::shared_ptr<evm::ethdb::Database> levelDB) {
  return BlockExecutor(parent, std::move(levelDB));
}

template <class... A>
void BlockExecutor::contractLog(std::string_view format, const A&... args) {
  parent_->Test_SaveContractLog(types::Address{}, util::strfmt::Sprintf(format, args...));
}

// Rewinds the cursor together with the list; an old count would skip the first entries of the new
// block. Pointers handed out by nextFuncLog end here, because the vector they point into is
// replaced.
void BlockExecutor::SetBlock(const vmtypes::Block& block) {
  funcLogs_ = block.FuncLogs();
  funcLogCount_ = 0;
  blockHeader_ = block.GetHeader();
}

// A failure up to the state commit returns the zero hash; a wrong root or a failed database write
// returns the computed root beside the error. Callers must test the error, not the hash.
std::pair<Hash, Error> BlockExecutor::ApplyTransactions(const Hash& prevRoot, const vmtypes::Block& block,
                                                        const ApplyTxCallback& onTx) {
  if (!levelDB_) return {Hash{}, Error::Text("DB is Nil")};
  stateCache_ = evm::core::state::NewDatabaseWithNodeDB(levelDB_, newNodeDatabase(levelDB_));
  auto st = evm::core::state::StateDB::New(prevRoot, stateCache_, nullptr);
  if (!st.ok()) return {Hash{}, st.error()};
  stateDB_ = std::move(*st);
  // Built on *stateDB_, so it has to be renewed whenever stateDB_ is replaced, and before OpenEvm,
  // which returns null without it.
  evmState_ = std::make_unique<EvmState>(*stateDB_);
  SetBlock(block);

  (void)parent_->ApplyTransactions(*this, block.GetTransactions(), onTx);

  // The result of running the transactions is dropped above; acceptance rests on the root computed
  // here. levelDB_ gets the new nodes from the TrieDB commit further down.
  auto committed = stateDB_->Commit(true);
  if (!committed.ok()) {
    std::printf("%s", util::strfmt::Sprintf("[EVM] Failed Evm Commit StateDB :: %s\n", committed.error().text()).c_str());
    return {Hash{}, committed.error()};
  }
  const Hash root = *committed;
  const uint64_t height = block.NumberU64();
  const Hash& want = blockHeader_->Root;
  // Must stay ahead of the trie commit: returning here keeps the nodes of a refused state out of
  // the database.
  if (root != want) {
    contractLog("BlockExecutor::ApplyTransactions(%d) Failed: Block[%s]->Root[%.4X]!=[%.4X]", height,
                hashText(block.GetHash()), hashBytes(want), hashBytes(root));
    return {root, Error::Text("Block Trie Root Hash Error")};
  }
  contractLog("BlockExecutor::ApplyTransactions(%d) Block[%s]->Root[%.4X]: TxCount(%d)", height,
              hashText(block.GetHash()), hashBytes(root), block.GetTransactions().size());
  if (Error err = stateCache_->TrieDB()->Commit(root, true)) {
    contractLog("BlockExecutor::ApplyTransactions(%d) Commit Error Block[%s]->Root[%.4X]: %s", height,
                hashText(block.GetHash()), hashBytes(want), err.text());
    return {root, err};
  }
  return {root, Error()};
}

evm::core::state::StateDB* BlockExecutor::GetStateDB() { return stateDB_.get(); }

vm::BlockContext BlockExecutor::MakeBlockContext(const evm::core::Message& msg) {
  vm::BlockContext ctx;
  ctx.CanTransfer = [this](vm::StateDB& st, const Address& a, const BigInt& v) { return CanTransfer(st, a, v); };
  ctx.Transfer = [this](vm::StateDB& st, const Address& f, const Address& t, const BigInt& v) {
    Transfer(st, f, t, v);
  };
  ctx.GetHash = [](uint64_t) { return Hash{}; };
  ctx.Origin = msg.From();
  ctx.GasPrice = msg.GasPrice() ? *msg.GasPrice() : BigInt(0);
  // Every runner replays with the same coinbase: the engine's own id, not
  // the host of the replaying node, so the state root does not depend on
  // which node replays.
  ctx.Coinbase = vmtypes::ToEvmAddress(parent_->GetVmeId());
  ctx.GasLimit = replayGasLimit;
  // The EVM sees the height plus one, so block 20 runs with number 21. The addition is done on a
  // BigInt and cannot wrap at 64 bits.
  const uint64_t height = blockHeader_ ? blockHeader_->NumberU64() : 0;
  ctx.BlockNumber = evm::common::math::BigFromU64(height) + 1;
  ctx.Time = blockHeader_ ? blockHeader_->Time : 0;
  ctx.Difficulty = BigInt(1);
  ctx.GetBalance = [this](vm::StateDB& st, const Address& a) { return GetBalance(st, a); };
  ctx.CreateToken = [this](vm::StateDB& st, const BigInt& seed, const BigInt& amount) {
    return CreateToken(st, seed, amount);
  };
  ctx.TransferToken = GetTransferTokenFunc(msg.To() ? *msg.To() : Address{});
  ctx.GetTokenAmount = [this](vm::StateDB& st, const Address& t) { return GetTokenAmount(st, t); };
  ctx.TokenPVSS = [this](vm::StateDB& st, const Address& a, const BigInt& seed) { return TokenPVSS(st, a, seed); };
  return ctx;
}

// Message and deposit rule are set before the state check, so a caller without an open state gets
// null but the hooks are ready for that message.
std::unique_ptr<vm::EVM> BlockExecutor::OpenEvm(const evm::core::Message& msg) {
  txMsg_ = msg;
  // Each transaction's deposits draw on what it carries.
  const BigInt carried = txMsg_.Value() ? *txMsg_.Value() : BigInt(0);
  // Replaces the previous transaction's rule and with it the amount already drawn. A missing or
  // negative value counts as 0.
  depositRule_.emplace(vmtypes::CurrencyFromBig(evm::common::math::Sign(carried) > 0 ? carried : BigInt(0)),
                       vmtypes::FromEvmAddress(txMsg_.From()));
  if (!evmState_) return nullptr;
  return parent_->NewEvm(*evmState_, txMsg_, MakeBlockContext(txMsg_));
}

// Moves the cursor whatever type the entry has; the wanted type serves the log lines. Once the
// list is used up the cursor stays at its size, however many hooks still ask.
const vmtypes::VmCallFuncLog* BlockExecutor::nextFuncLog(VmFuncType wanted) {
  if (funcLogs_.empty()) {
    contractLog("CallTrasactions: VMCallFuncLog Nothing: %d", wanted);
    return nullptr;
  }
  if (funcLogCount_ >= static_cast<int>(funcLogs_.size())) {
    contractLog("CallTrasactions: VMCallFuncLog Counter Over: %d,%d", wanted, funcLogCount_);
    return nullptr;
  }
  return &funcLogs_[static_cast<size_t>(funcLogCount_++)];
}

// The cursor is already past the entry, hence the minus one: with the fourth entry just taken it
// is 4 and the line names index 3.
void BlockExecutor::mismatch(VmFuncType wanted, VmFuncType got) {
  contractLog("CallTrasactions: VMCallFuncLog(%d) Error:%d!=%d", funcLogCount_ - 1, wanted, got);
}

// An entry of the wrong type is spent all the same, so the next hook starts with the one after it.
// The returned span owns no bytes; the hooks decode it at once.
std::optional<std::span<const uint8_t>> BlockExecutor::getFuncLog(VmFuncType wanted) {
  const vmtypes::VmCallFuncLog* raw = nextFuncLog(wanted);
  if (!raw) return std::nullopt;
  auto e = vmtypes::DecodeFuncLog(*raw);
  if (!e) {
    // An entry without a type byte matches no wanted type.
    mismatch(wanted, 0xff);
    return std::nullopt;
  }
  if (e->Type != wanted) {
    mismatch(wanted, e->Type);
    return std::nullopt;
  }
  return e->Payload;
}

// A zero amount takes no entry; taking one would shift the answers of the hooks that follow. A
// missing or foreign entry reads as a refusal.
bool BlockExecutor::CanTransfer(vm::StateDB&, const Address&, const BigInt& amount) {
  if (isZero(amount)) return true;
  auto p = getFuncLog(vmtypes::VmFuncCanTransfer);
  return p && vmtypes::FuncLogFlag(*p);
}

void BlockExecutor::Transfer(vm::StateDB&, const Address&, const Address&, const BigInt&) {}

Result<BigInt> BlockExecutor::GetBalance(vm::StateDB&, const Address&) {
  auto p = getFuncLog(vmtypes::VmFuncGetBalance);
  if (!p) return Error::Text("GetBalance Failed");
  return vmtypes::FuncLogUint(*p);
}

Result<BigInt> BlockExecutor::GetTokenAmount(vm::StateDB&, const Address&) {
  auto p = getFuncLog(vmtypes::VmFuncGetTokenAmount);
  if (!p) return Error::Text("GetTokenAmount Failed");
  return vmtypes::FuncLogUint(*p);
}

Result<BigInt> BlockExecutor::TokenPVSS(vm::StateDB&, const Address&, const BigInt&) {
  auto p = getFuncLog(vmtypes::VmFuncTokenPVSS);
  if (!p) return Error::Text("TokenPVSS Failed");
  return vmtypes::FuncLogUint(*p);
}

// A recorded zero address gives the same error as a missing entry, though it does use up its
// entry.
Result<Address> BlockExecutor::CreateToken(vm::StateDB&, const BigInt&, const BigInt&) {
  auto p = getFuncLog(vmtypes::VmFuncCreateToken);
  if (p) {
    const Address a = vmtypes::ToEvmAddress(vmtypes::FuncLogAddress(*p));
    if (a != Address{}) return a;
  }
  return Error::Text("CreateToken Failed");
}

Error BlockExecutor::TransferToken(vm::StateDB&, const Address&, const Address&, const std::optional<Address>&,
                                   const BigInt& amount) {
  if (isZero(amount)) return Error();
  auto p = getFuncLog(vmtypes::VmFuncTransferToken);
  if (p && vmtypes::FuncLogFlag(*p)) return Error();
  return errFuncLogFailed();
}

// Compares the first 23 bytes, so a target that differs from the engine's id in the last byte
// alone still gets the deposit hook.
vm::TokenTransferFunc BlockExecutor::GetTransferTokenFunc(const Address& target) {
  const types::Address vmeId = parent_->GetVmeId();
  if (std::equal(target.begin(), target.begin() + 23, vmeId.begin())) {
    return [this](vm::StateDB& st, const Address& f, const Address& t, const std::optional<Address>& token,
                  const BigInt& v) { return DepositWithdrawToVmeContract(st, f, t, token, v); };
  }
  return [this](vm::StateDB& st, const Address& f, const Address& t, const std::optional<Address>& token,
                const BigInt& v) { return TransferToken(st, f, t, token, v); };
}

Error BlockExecutor::replayDepositWithdraw(vmtypes::DepositWithdrawKind kind, vm::StateDB& st, const Address& target,
                                           const BigInt& amount) {
  using vmtypes::DepositWithdrawKind;
  using vmtypes::DepositWithdrawOutcome;
  const bool deposit = kind == DepositWithdrawKind::Deposit;
  const VmFuncType wanted = deposit ? vmtypes::VmFuncDepositWithdraw : vmtypes::VmFuncWithdrawDone;
  // A missing or foreign entry moves the balance as the recording node does
  // without an outside store; a divergence shows in the block's root.
  vmtypes::VmCallFuncLog entry =
      vmtypes::EncodeDepositWithdraw(deposit ? DepositWithdrawOutcome::Credited : DepositWithdrawOutcome::Debited);
  // Taken without getFuncLog's type check, because ReplayDepositWithdraw decides what fits: a
  // withdrawal also accepts 7/0, as a failure, which a comparison with the wanted type would
  // reject.
  if (const vmtypes::VmCallFuncLog* raw = nextFuncLog(wanted)) {
    if (vmtypes::ReplayDepositWithdraw(kind, *raw).ok()) {
      entry = *raw;
    } else {
      mismatch(wanted, raw->empty() ? 0xff : (*raw)[0]);
    }
  }
  // Dereferenced unchecked because entry is either the recorded one that has just replayed without
  // error or the default encoded above for the same kind.
  const vmtypes::DepositWithdrawEffect eff = *vmtypes::ReplayDepositWithdraw(kind, entry);
  // Settled ahead of the failure return, so the rule hears of a failed deposit too. With 50
  // carried, a credited 40 leaves 10 for later deposits.
  if (deposit) depositRule_->Settle(entry, vmtypes::CurrencyFromBig(amount));
  if (eff.Failed) return errFuncLogFailed();
  // The sign of BalanceChange picks the direction and the amount argument gives the size. A zero
  // change, as for 7/0, leaves the EVM balance alone.
  if (eff.BalanceChange > 0) st.AddBalance(target, amount);
  if (eff.BalanceChange < 0) st.SubBalance(target, amount);
  return Error();
}

Error BlockExecutor::DepositWithdrawToVmeContract(vm::StateDB& st, const Address& sender, const Address& recipient,
                                                  const std::optional<Address>& token, const BigInt& amount) {
  if (!depositRule_) depositRule_.emplace(types::Currency(), vmtypes::FromEvmAddress(txMsg_.From()));
  std::optional<types::Address> tok;
  if (token) tok = vmtypes::FromEvmAddress(*token);
  const types::Address to = vmtypes::FromEvmAddress(recipient);
  const auto kind = depositRule_->Classify(tok, to, vmtypes::CurrencyFromBig(amount));
  switch (kind) {
    case vmtypes::DepositWithdrawKind::Deposit:
      // Credits the account the rule names, which need not be the recipient: for a zero recipient
      // it is the transaction's sender. A withdrawal debits the recipient itself.
      return replayDepositWithdraw(kind, st, vmtypes::ToEvmAddress(depositRule_->Depositor(to)), amount);
    case vmtypes::DepositWithdrawKind::Withdraw:
      return replayDepositWithdraw(kind, st, recipient, amount);
    case vmtypes::DepositWithdrawKind::Plain:
      break;
  }
  // Wants a token transfer entry, so a call the recording node classified differently meets an
  // entry of the wrong type here.
  return TransferToken(st, sender, recipient, token, amount);
}

}  // namespace qc::vmengine::evmengine::vmchain
