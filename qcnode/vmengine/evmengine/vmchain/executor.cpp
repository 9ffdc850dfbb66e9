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

void BlockExecutor::SetBlock(const vmtypes::Block& block) {
  funcLogs_ = block.FuncLogs();
  funcLogCount_ = 0;
  blockHeader_ = block.GetHeader();
}

std::pair<Hash, Error> BlockExecutor::ApplyTransactions(const Hash& prevRoot, const vmtypes::Block& block) {
  if (!levelDB_) return {Hash{}, Error::Text("DB is Nil")};
  stateCache_ = evm::core::state::NewDatabaseWithNodeDB(levelDB_, newNodeDatabase(levelDB_));
  auto st = evm::core::state::StateDB::New(prevRoot, stateCache_, nullptr);
  if (!st.ok()) return {Hash{}, st.error()};
  stateDB_ = std::move(*st);
  evmState_ = std::make_unique<EvmState>(*stateDB_);
  SetBlock(block);

  (void)parent_->ApplyTransactions(*this, block.GetTransactions(), nullptr);

  auto committed = stateDB_->Commit(true);
  if (!committed.ok()) {
    std::printf("%s", util::strfmt::Sprintf("[EVM] Failed Evm Commit StateDB :: %s\n", committed.error().text()).c_str());
    return {Hash{}, committed.error()};
  }
  const Hash root = *committed;
  const uint64_t height = block.NumberU64();
  const Hash& want = blockHeader_->Root;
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

std::unique_ptr<vm::EVM> BlockExecutor::OpenEvm(const evm::core::Message& msg) {
  txMsg_ = msg;
  if (!evmState_) return nullptr;
  return parent_->NewEvm(*evmState_, txMsg_, MakeBlockContext(txMsg_));
}

std::optional<BlockExecutor::entry> BlockExecutor::nextFuncLog(VmFuncType wanted) {
  if (funcLogs_.empty()) {
    contractLog("CallTrasactions: VMCallFuncLog Nothing: %d", wanted);
    return std::nullopt;
  }
  if (funcLogCount_ >= static_cast<int>(funcLogs_.size())) {
    contractLog("CallTrasactions: VMCallFuncLog Counter Over: %d,%d", wanted, funcLogCount_);
    return std::nullopt;
  }
  const auto& e = funcLogs_[static_cast<size_t>(funcLogCount_++)];
  if (e.empty()) {
    // An entry without a type byte matches no wanted type.
    mismatch(wanted, 0xff);
    return std::nullopt;
  }
  return entry{e[0], std::span<const uint8_t>(e).subspan(1)};
}

void BlockExecutor::mismatch(VmFuncType wanted, VmFuncType got) {
  contractLog("CallTrasactions: VMCallFuncLog(%d) Error:%d!=%d", funcLogCount_ - 1, wanted, got);
}

std::optional<std::span<const uint8_t>> BlockExecutor::getFuncLog(VmFuncType wanted) {
  auto e = nextFuncLog(wanted);
  if (!e) return std::nullopt;
  if (e->type != wanted) {
    mismatch(wanted, e->type);
    return std::nullopt;
  }
  return e->payload;
}

bool BlockExecutor::CanTransfer(vm::StateDB&, const Address&, const BigInt& amount) {
  if (isZero(amount)) return true;
  auto p = getFuncLog(FuncCanTransfer);
  return p && PayloadFlag(*p) != 0;
}

void BlockExecutor::Transfer(vm::StateDB&, const Address&, const Address&, const BigInt&) {}

Result<BigInt> BlockExecutor::GetBalance(vm::StateDB&, const Address&) {
  auto p = getFuncLog(FuncGetBalance);
  if (!p) return Error::Text("GetBalance Failed");
  return PayloadInt(*p);
}

Result<BigInt> BlockExecutor::GetTokenAmount(vm::StateDB&, const Address&) {
  auto p = getFuncLog(FuncGetTokenAmount);
  if (!p) return Error::Text("GetTokenAmount Failed");
  return PayloadInt(*p);
}

Result<BigInt> BlockExecutor::TokenPVSS(vm::StateDB&, const Address&, const BigInt&) {
  auto p = getFuncLog(FuncTokenPVSS);
  if (!p) return Error::Text("TokenPVSS Failed");
  return PayloadInt(*p);
}

Result<Address> BlockExecutor::CreateToken(vm::StateDB&, const BigInt&, const BigInt&) {
  auto p = getFuncLog(FuncCreateToken);
  if (p) {
    const Address a = PayloadAddress(*p);
    if (a != Address{}) return a;
  }
  return Error::Text("CreateToken Failed");
}

Error BlockExecutor::TransferToken(vm::StateDB&, const Address&, const Address&, const std::optional<Address>&,
                                   const BigInt& amount) {
  if (isZero(amount)) return Error();
  auto p = getFuncLog(FuncTransferToken);
  if (p && PayloadFlag(*p) != 0) return Error();
  return errFuncLogFailed();
}

vm::TokenTransferFunc BlockExecutor::GetTransferTokenFunc(const Address& target) {
  const types::Address vmeId = parent_->GetVmeId();
  if (std::equal(target.begin(), target.begin() + 23, vmeId.begin())) {
    return [this](vm::StateDB& st, const Address& f, const Address& t, const std::optional<Address>& token,
                  const BigInt& v) { return DepositWithdrawToVmeContract(st, f, t, token, v); };
  }
  return [this](vm::StateDB& st, const Address& f, const Address& t, const std::optional<Address>& token,
                const BigInt& v) { return TransferToken(st, f, t, token, v); };
}

Error BlockExecutor::DepositWithdrawToVmeContract(vm::StateDB& st, const Address& sender, const Address& recipient,
                                                  const std::optional<Address>& token, const BigInt& amount) {
  if (token && *token == Address{}) {
    const Address from = txMsg_.From();
    const BigInt value = txMsg_.Value() ? *txMsg_.Value() : BigInt(0);
    if (!isZero(amount) && evm::common::math::Sign(value) > 0 && value >= amount) {
      // Deposit: 7/1 credited in the EVM state, 7/0 kept outside, 7/2 the
      // outside store failed (the recording hook failed too). A missing or
      // mismatched entry credits as the recording node would without an
      // outside store; a divergence shows in the block's root.
      const Address target = recipient == Address{} ? from : recipient;
      auto e = nextFuncLog(FuncDepositWithdraw);
      if (e && e->type == FuncDepositWithdraw) {
        const uint8_t flag = PayloadFlag(e->payload);
        if (flag == FlagNotApplied) return Error();
        if (flag != FlagApplied) return errFuncLogFailed();
      } else if (e) {
        mismatch(FuncDepositWithdraw, e->type);
      }
      st.AddBalance(target, amount);
      return Error();
    }
    if (recipient == from) {
      // Withdrawal: 8/1 done in the EVM state, 8/0 done outside, 7/0 the
      // withdrawal failed on the recording node.
      auto e = nextFuncLog(FuncWithdraw);
      if (e && e->type == FuncWithdraw) {
        if (PayloadFlag(e->payload) == FlagNotApplied) return Error();
      } else if (e && e->type == FuncDepositWithdraw && PayloadFlag(e->payload) == FlagNotApplied) {
        return errFuncLogFailed();
      } else if (e) {
        mismatch(FuncWithdraw, e->type);
      }
      st.SubBalance(recipient, amount);
      return Error();
    }
  }
  return TransferToken(st, sender, recipient, token, amount);
}

}  // namespace qc::vmengine::evmengine::vmchain
