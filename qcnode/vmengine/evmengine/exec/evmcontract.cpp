/*
 * Runs transactions one after another on a context's EVM state and turns their outcomes into
 * results and receipts. ApplyTransactionsFrom tags the state with a transaction's hash and index,
 * calls ExecuteTx and hands the outcome to the callback; CreateReceipt looks the logs up by the
 * same hash, so the tagging has to come first. ExecuteTx builds one message from a native or a
 * legacy Ethereum transaction, has the context open an EVM for it, prepares the state, then
 * creates or calls. The message nonce and the log hooks are process-wide and shared by all runs.
 */
#include "vmengine/evmengine/exec/evmcontract.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <typeinfo>

#include "types/core/addresscodec.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/vm/contract.h"
#include "vmengine/evmengine/evm/core/vm/contracts.h"
#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/exec/evmstate.h"
#include "vmengine/evmengine/vmtypes/address.h"
#include "vmengine/evmengine/vmtypes/amount.h"

namespace qc::vmengine::evmengine::exec {

namespace strfmt = util::strfmt;

// Returned by reference so that callers can set it; ExecuteTx puts the current value into the
// messages it builds. It is apart from the sender's account nonce, which is read from the state.
uint64_t& MessageNonce() {
  static uint64_t nonce = 0;
  return nonce;
}

// The sign is dropped before scaling, so values of 3 and -3 both give 30000 gas. Only the low 64
// bits of the product are kept.
uint64_t convGas_Quarn2EVM(const types::Currency& fuel) {
  evm::common::BigInt v = vmtypes::BigFromCurrency(fuel);
  if (sgn(v) < 0) v = -v;
  v *= 10000;
  return evm::common::math::BigLow64(v);
}

namespace {

using evm::common::BigInt;
namespace evmvm = evm::core::vm;

std::span<const uint8_t> execBytes(const auto& b) { return std::span<const uint8_t>(b.data(), b.size()); }

bool execBeginsWithFourZeros(const evm::common::Address& a) { return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0; }

// The sign is applied after the low 64 bits are taken. This serves log text only, where a larger
// amount shows cut to 64 bits.
int64_t execInt64(const BigInt& v) { return static_cast<int64_t>(evm::common::math::BigLow64(v)) * (sgn(v) < 0 ? -1 : 1); }

// Names the context's dynamic type. __cxa_demangle allocates its answer with malloc, hence the
// free, which also accepts the null of a failed call; the mangled name is then used instead.
std::string execTypeName(const vmchain::StateContext& ctx) {
  const char* mangled = typeid(ctx).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : mangled;
  std::free(d);
  return out;
}

// Tested from the newest fork down, because the rules of a later fork also have the earlier flags
// set; the other order would pick too old a list.
const std::vector<evm::common::Address>& execPrecompiles(const evm::params::Rules& r) {
  if (r.IsBerlin) return evmvm::PrecompiledAddressesBerlin;
  if (r.IsIstanbul) return evmvm::PrecompiledAddressesIstanbul;
  if (r.IsByzantium) return evmvm::PrecompiledAddressesByzantium;
  return evmvm::PrecompiledAddressesHomestead;
}

// A token ID travels through the EVM as an address with the same bytes. The assertion keeps the
// copy from overrunning the address or leaving part of it unset.
evm::common::Address execTokenAddr(const types::TokenID& id) {
  static_assert(sizeof(evm::common::Address) == sizeof(types::TokenID));
  evm::common::Address a;
  std::memcpy(a.data(), id.data(), id.size());
  return a;
}

}  // namespace

// The reference is mutable, so the hooks can be replaced; ExecuteTx therefore tests each one for
// being empty before it calls it.
ExecContractLog& ContractLogHooks() {
  // The contract debug trace: its switch, its package-level writer and the
  // debug names of called functions.
  static ExecContractLog hooks{
      [] { return Test_ContractLog.load(); },
      [](const types::Address& a, const std::string& text) { Test_SaveContractLog(a, text); },
      [](const std::vector<uint8_t>& input) { return getFuncToString(input); },
      [](const std::string& key) { return GetDebugFuncNameByKey(key); },
  };
  return hooks;
}

// Only a transaction naming exactly one token carries a token. None or several give the zero ID
// and amount 0, and one ID without an amount gives that ID with amount 0.
std::pair<types::TokenID, BigInt> getQuarnTokenFromTx(const vmtypes::Transaction& tx) {
  std::pair<types::TokenID, BigInt> out{types::TokenID{}, BigInt(0)};
  if (tx.TokensID.size() == 1) {
    out.first = tx.TokensID[0];
    if (!tx.TokenAmounts.empty()) out.second = tx.TokenAmounts[0];
  }
  return out;
}

std::string getMsgLog(const evm::core::Message& msg) {
  const evm::common::Address to = msg.To() ? *msg.To() : evm::common::Address{};
  std::string s;
  // If either address begins with four zero bytes, both are printed longer, since a short prefix
  // would show nothing but zeros. Creations take this form, their destination being the zero
  // address.
  if (!execBeginsWithFourZeros(msg.From()) && !execBeginsWithFourZeros(to))
    s = strfmt::Sprintf("From[%.4X] To[%.4X]", execBytes(msg.From()), execBytes(to));
  else
    s = strfmt::Sprintf("From[%.8X] To[%.8X]", execBytes(msg.From()), execBytes(to));
  if (msg.Value() && sgn(*msg.Value()) != 0) s += strfmt::Sprintf(" Amount(%d)", execInt64(*msg.Value()));
  // Tests the pointers, not the values: messages from ExecuteTx set both, so their lines show a
  // token part even when it is zero, unlike the amount above.
  if (msg.TokenID() || msg.TokenValue()) {
    const evm::common::Address id = msg.TokenID() ? *msg.TokenID() : evm::common::Address{};
    const uint64_t amount = msg.TokenValue() ? evm::common::math::BigLow64(*msg.TokenValue()) : 0;
    s += strfmt::Sprintf(" Token[%.4X](%d)", execBytes(id), amount);
  }
  s += strfmt::Sprintf(" Gas(%d)", msg.Gas() ? evm::common::math::BigLow64(*msg.Gas()) : 0);
  if (msg.GasPrice() && sgn(*msg.GasPrice()) != 0)
    s += strfmt::Sprintf(" GasPrince(%d)", evm::common::math::BigLow64(*msg.GasPrice()));
  if (msg.Nonce() != 0) s += strfmt::Sprintf(" nonce(%d)", msg.Nonce());
  return s;
}

// A null result means the transaction was refused before the EVM ran. Once it has run, the result
// is present even on failure, with the same error in its Err, so callers must check the pointer
// and the error separately.
ExecOutcome ExecuteTx(vmchain::StateContext& ctx, const vmtypes::TransactionPtr& txp) {
  if (!txp) return {nullptr, Error::Text("no transaction")};
  const vmtypes::Transaction& tx = *txp;
  // 1-3. Sender, destination, data, amount, gas and token.
  const evm::common::Address from = vmtypes::ToEvmAddress(tx.Sender);
  const evm::common::Address contract = vmtypes::ToEvmAddress(tx.Contract);
  const BigInt amount = tx.Amount.value_or(BigInt(0));
  uint64_t gasLimit = convGas_Quarn2EVM(vmtypes::CurrencyFromBig(tx.FuelLimit.value_or(BigInt(0))));
  auto [tokenID, tokenAmount] = getQuarnTokenFromTx(tx);

  // 4. Kind.
  const bool legacy = tx.TxType == TX_LEGACY_TYPE;
  bool creation = false;
  if (legacy) {
    // A missing Inner is refused here too, as dynamic_cast of null gives null.
    auto* vme = dynamic_cast<const vmtypes::VmeTransaction*>(tx.Inner.get());
    if (!vme) return {nullptr, ErrLegacyTxType};
    const auto to = vme->To();
    // A legacy transaction creates a contract when its destination is absent or all zeros.
    creation = !to || *to == vmtypes::EthAddress{};
    // Replaces the limit converted from fuel: a legacy transaction states its gas directly, so the
    // factor of 10000 must not apply.
    gasLimit = vme->Gas();
  } else {
    creation = tx.TxType == TX_CREATE_CONTRACT_KIND || tx.TxType == TX_CREATE_CONTRACT_FEE_KIND;
  }

  // 5. The message.
  const evm::core::Message msg(std::make_shared<const evm::common::Address>(creation ? evm::common::Address{} : contract),
                               from, MessageNonce(), std::make_shared<const BigInt>(amount),
                               std::make_shared<const BigInt>(0),
                               std::make_shared<const BigInt>(static_cast<unsigned long>(gasLimit)), tx.CallFunc, false,
                               {}, std::make_shared<const evm::common::Address>(execTokenAddr(tokenID)),
                               std::make_shared<const BigInt>(tokenAmount));

  // 6. The EVM and the state.
  evm::core::state::StateDB* st = ctx.GetStateDB();
  if (!st) return {nullptr, Error::Text("no state to execute on")};
  // The chain configuration is checked here because the rules in step 8 are read from it.
  std::unique_ptr<evmvm::EVM> vm = ctx.OpenEvm(msg);
  if (!vm || !vm->ChainConfig()) return {nullptr, Error::Text("no EVM to execute on")};

  // 7. The message line of the contract log.
  IEvmExecContext* ec = dynamic_cast<IEvmExecContext*>(&ctx);
  const ExecContractLog& hooks = ContractLogHooks();
  const bool logOn = hooks.On && hooks.On();
  // An all-zero transaction hash is what marks a view.
  const bool view = tx.TxHash == evm::common::Hash{};
  const char* label = creation ? (legacy ? "<Legacy>ContractCreate" : "CreateContract")
                               : (view ? "ViewContract" : (legacy ? "<Legacy>CallContract" : "CallContract"));
  auto save = [&](const std::string& text) {
    if (ec)
      ec->Test_SaveContractLog(tx.Contract, text);
    else if (hooks.Save)
      hooks.Save(tx.Contract, text);
  };
  // A view (eth_call, debug_viewContract) is any client's to make at will:
  // its line is written at most once every 10 s for each kind of context,
  // the ones between counted.
  static util::clog::CountedLines views(util::clog::CL_Contract, util::clog::L_NORMAL_INFO);
  // Note is reached only for views, so real transactions are neither held back nor counted. The
  // key joins label and context type, which keeps one kind of view from silencing another.
  if (logOn && (!view || views.Note(strfmt::Sprintf("<%s::%s> lines", label, execTypeName(ctx))))) {
    const std::string fn = hooks.FuncText ? hooks.FuncText(tx.CallFunc) : std::string();
    if (!ec) {
      save(strfmt::Sprintf("<%s::%s> Func[%s] %s", label, execTypeName(ctx), fn, getMsgLog(msg)));
    } else if (creation) {
      save(strfmt::Sprintf("<%s> %s %s", label, ec->DebugTxInfo(), getMsgLog(msg)));
    } else {
      const std::string key = strfmt::Sprintf("%.4X", execBytes(tx.CallFunc));
      std::optional<std::string> name = hooks.FuncName ? hooks.FuncName(key) : std::nullopt;
      if (name)
        save(strfmt::Sprintf("<%s> %s Func[%s]::{ %s } %s", label, ec->DebugTxInfo(), fn, *name, getMsgLog(msg)));
      else
        save(strfmt::Sprintf("<%s> %s Func[%s] %s", label, ec->DebugTxInfo(), fn, getMsgLog(msg)));
    }
  }

  // 8. Preparation.
  const evmvm::BlockContext& bc = vm->Context;
  const evm::params::Rules rules = vm->ChainConfig()->GetRules(bc.BlockNumber, bc.Random.has_value(), bc.Time);
  // Has to precede execution, as it sets up the state's per-transaction access data. For a
  // creation the destination passed is the zero address.
  st->Prepare(rules, from, bc.Coinbase, *msg.To(), execPrecompiles(rules), {});

  // 9. Execution.
  auto result = std::make_shared<vmtypes::ExecutionResult>();
  result->Tx = txp;
  evmvm::AccountRef caller(from);
  // These optionals are filled even without a token, so the native calls then get the zero ID and
  // amount 0 rather than no value.
  const std::optional<evm::common::Address> tokenAddr = *msg.TokenID();
  const std::optional<BigInt> tokenValue = *msg.TokenValue();
  uint64_t left = 0;
  Error err;
  if (creation) {
    // Legacy creation takes its address from the EVM's answer and passes no token; native creation
    // hands in the address the transaction names.
    evmvm::CreateResult r = legacy ? vm->Create(caller, tx.CallFunc, gasLimit, amount)
                                   : vm->CreateQuarn(contract, caller, tx.CallFunc, gasLimit, amount, tokenAddr,
                                                     tokenValue);
    result->ContractAddress = vmtypes::FromEvmAddress(r.contractAddr);
    result->ReturnData = std::move(r.ret);
    left = r.leftOverGas;
    err = r.err;
    if (!err && logOn)
      save(strfmt::Sprintf("Registered Contract: %x (%s)", execBytes(r.contractAddr),
                           types::EncodeBytesToCrcBase32(execBytes(r.contractAddr))));
  } else {
    // Raised before the call, outside the snapshot the call reverts to, so a failed call still
    // uses up a nonce. Views pass here too, on the state their context supplies.
    st->SetNonce(from, st->GetNonce(from) + 1);
    evmvm::CallResult r = legacy ? vm->Call(caller, contract, tx.CallFunc, gasLimit, amount)
                                 : vm->CallQuarn(caller, contract, tx.CallFunc, gasLimit, amount, tokenAddr, tokenValue);
    result->ReturnData = std::move(r.ret);
    left = r.leftOverGas;
    err = r.err;
  }
  // 10. Failure line: a view's is counted as its message line is (the same
  // kind of context, and the error's kind).
  if (err && logOn &&
      (!view || views.Note(strfmt::Sprintf("<%s::%s> Failed : %s", label, execTypeName(ctx),
                                           util::clog::ErrorKind(err.text())))))
    save(strfmt::Sprintf("%s Failed : %s", label, util::clog::OutsideText(err.text())));

  // 11. Gas figures.
  result->LeftGas = left;
  // Unsigned, so it relies on the EVM never returning more gas than it was given. With a limit of
  // 30000 and 12000 left, 18000 is used.
  result->UsedGas = gasLimit - left;
  result->Err = err;

  // 12. The address map of a native creation.
  if (creation && !legacy && ec) {
    // Keyed by the Ethereum form of the address, so the native one can be found from it. Contexts
    // without a map are skipped.
    if (auto* conv = ec->ContractAddrConvMap()) (*conv)[vmtypes::AddrQuarnToEth(tx.Contract)] = tx.Contract;
  }
  return {result, err};
}

// True says that the list was not empty, not that its transactions succeeded; their errors reach
// only the callback.
bool ApplyTransactions(vmchain::StateContext& ctx, const vmtypes::Transactions& txs,
                       const vmchain::ApplyTxCallback& callback) {
  if (txs.empty()) return false;
  (void)ApplyTransactionsFrom(ctx, txs, 0, nullptr, callback);
  return true;
}

// Returns the index to resume from. With five transactions, from = 2 and `more` refusing after the
// first, index 2 runs and 3 is returned. A start at or past the end comes back unchanged.
size_t ApplyTransactionsFrom(vmchain::StateContext& ctx, const vmtypes::Transactions& txs, size_t from,
                             const std::function<bool()>& more, const vmchain::ApplyTxCallback& callback) {
  size_t i = from;
  while (i < txs.size()) {
    // Logs emitted during the run are filed under this hash and index. A null entry skips the
    // tagging, and ExecuteTx then reports it as an error.
    if (evm::core::state::StateDB* st = ctx.GetStateDB(); st && txs[i])
      st->SetTxContext(txs[i]->TxHash, static_cast<int>(i));
    ExecOutcome out = ExecuteTx(ctx, txs[i]);
    // The index is the position in the whole list, not counted from `from`. The result pointer is
    // null for a refused transaction and otherwise borrowed: the shared result is released when
    // this pass ends.
    if (callback) callback(static_cast<int>(i), txs[i], out.first.get(), out.second);
    ++i;
    // Asked only after a transaction is done, so a call with work left always advances by at least
    // one.
    if (more && !more()) break;
  }
  return i;
}

std::pair<std::shared_ptr<evm::core::types::Receipt>, Error> CreateReceipt(
    vmchain::StateContext& ctx, uint64_t txIndex, const evm::common::Hash& root, const BigInt& blockNumber,
    const evm::common::Hash& blockHash, const vmtypes::ExecutionResult& result) {
  auto r = std::make_shared<evm::core::types::Receipt>();
  const evm::common::Hash txHash = result.Tx ? result.Tx->TxHash : evm::common::Hash{};
  r->Type = result.Tx ? result.Tx->TxType : 0;
  r->PostState.assign(root.begin(), root.end());
  r->Status = result.Err ? evm::core::types::ReceiptStatusFailed : evm::core::types::ReceiptStatusSuccessful;
  r->CumulativeGasUsed = result.UsedGas;
  // Finds the logs by the hash they were tagged with before execution. Without a state the receipt
  // has no logs.
  if (evm::core::state::StateDB* st = ctx.GetStateDB())
    r->Logs = st->GetLogs(txHash, evm::common::math::BigLow64(blockNumber), blockHash);
  // Computed from the receipt's logs, so it must follow their assignment.
  r->Bloom = evm::core::types::CreateBloom({r});
  r->TxHash = txHash;
  // Only creations set an address in the result; receipts of calls keep the default.
  if (result.ContractAddress) r->ContractAddress = vmtypes::ToEvmAddress(*result.ContractAddress);
  r->GasUsed = result.UsedGas;
  r->TransactionIndex = txIndex;
  return {r, Error()};
}

}  // namespace qc::vmengine::evmengine::exec
