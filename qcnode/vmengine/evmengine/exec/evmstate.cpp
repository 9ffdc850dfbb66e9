/*
 * Answers the EVM's coin and token questions from the engine's store and records the answers in
 * the block's function log, so a replay can read them back in order. BindHooks puts the methods
 * into a block context; the EVM then calls them during execution, and they meet in addFuncLog,
 * which drops entries when there is no log. Token transfers to the engine's own contract take a
 * second path, where one DepositWithdrawRule, kept for the whole execution, sorts them into
 * deposits, withdrawals and plain transfers. The inputs such as v, funcLogs, from, caddr and
 * amount must be set before the hooks run. Apart from that, a mutex-guarded table maps call
 * selectors to debug names.
 */
#include "vmengine/evmengine/exec/evmstate.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "types/core/addresscodec.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/vmtypes/address.h"
#include "vmengine/evmengine/vmtypes/amount.h"

namespace qc::vmengine::evmengine::exec {

namespace {

using vmtypes::DepositWithdrawKind;
using vmtypes::DepositWithdrawOutcome;
using vmtypes::EncodeDepositWithdraw;
using vmtypes::FromEvmAddress;
using vmtypes::ToEvmAddress;

// std::copy checks no bounds, so this and evmOf rely on both types having the same length.
TokenID tokenOf(const EvmAddress& a) {
  TokenID t;
  std::copy(a.begin(), a.end(), t.begin());
  return t;
}

EvmAddress evmOf(const TokenID& t) {
  EvmAddress a;
  std::copy(t.begin(), t.end(), a.begin());
  return a;
}

Currency toCurrency(const BigInt& v) { return vmtypes::CurrencyFromBig(v); }
BigInt toBig(const Currency& c) { return vmtypes::BigFromCurrency(c); }

// Guards funcNames. Both are function-local statics, built on first use, so a name can be
// registered even during static initialisation.
std::mutex& funcNameMu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::string>& funcNames() {
  static std::map<std::string, std::string> names;
  return names;
}

// Only the first four bytes count, so a bare selector and full call data give the same key: 12 34
// ab cd 00 01 becomes "1234ABCD".
std::string selectorKey(types::ByteView b) { return util::strfmt::Sprintf("%.4X", b); }

}  // namespace

// Compares bytes 0 to 22 and leaves out the byte at index 23, so two addresses that differ only
// there still match.
bool IsVmeOwnContract(const types::Address& vmeId, const types::Address& contract) {
  return std::equal(vmeId.begin(), vmeId.begin() + 23, contract.begin());
}

void evmTransferState::addFuncLog(VmCallFuncLog entry) {
  if (!funcLogs || entry.empty()) return;
  // Runs before the push, so the index passed is the position the entry is about to take: 0 for
  // the first one. The entry must also still be intact here, as the push moves it away.
  if (funcLogCallBack) funcLogCallBack(funcLogs->size(), entry[0], entry);
  funcLogs->push_back(std::move(entry));
}

// Built on first use from amount and from; later changes to those fields don't reach it. Keeping
// one instance lets the deposits of an execution count against the same carried amount.
vmtypes::DepositWithdrawRule& evmTransferState::rule() {
  if (!rule_) rule_.emplace(amount, from);
  return *rule_;
}

bool evmTransferState::CanTransfer(StateDB&, const EvmAddress& addr, const BigInt& value) {
  // Zero passes without a log entry, so a replay must not expect one for it.
  if (value == 0) return true;
  if (!v) return false;  // a view has no coin to move
  const bool ok = v->GetCoin(FromEvmAddress(addr)).Cmp(toCurrency(value)) >= 0;
  addFuncLog(vmtypes::EncodeFuncLogFlag(vmtypes::VmFuncCanTransfer, ok));
  return ok;
}

// Writes no function log entry; a refused movement shows only in transferErr.
void evmTransferState::Transfer(StateDB&, const EvmAddress& sender, const EvmAddress& recipient, const BigInt& value) {
  if (!funcLogs || !v || value == 0) return;
  std::printf("%s", util::strfmt::Sprintf("[EVM] transfer sender(%s) -> recipient(%s) : %s\n", sender.Hex(), recipient.Hex(),
                                    value.get_str())
                        .c_str());
  Error err = v->TransferCoin(FromEvmAddress(sender), FromEvmAddress(recipient), toCurrency(value));
  // Keeps the first failure; later ones don't overwrite it.
  if (err && !transferErr) transferErr = std::move(err);
}

Result<BigInt> evmTransferState::GetBalance(StateDB&, const EvmAddress& addr) {
  // A view reads 0 here, and addFuncLog then records nothing.
  BigInt b = v ? toBig(v->GetCoin(FromEvmAddress(addr))) : BigInt(0);
  addFuncLog(vmtypes::EncodeFuncLogUint(vmtypes::VmFuncGetBalance, b));
  return b;
}

Result<EvmAddress> evmTransferState::CreateToken(StateDB&, const BigInt& seed, const BigInt& value) {
  if (!funcLogs || !v) return Error::Text("Cannot in view contract");
  // Only the low byte of the seed selects the index: seed 0x1234 gives 0x34, that is 52.
  const BigInt low = seed & BigInt(0xFF);
  const uint8_t index = static_cast<uint8_t>(low.get_ui());
  auto [id, err] = v->CreateToken(index, toCurrency(value));
  if (!err && id != TokenID{}) {
    util::clog::Printf(util::clog::CL_Contract, 3, false, "EVM : CreateToken : %s\n", types::EncodeBytesToCrcBase32(id));
    addFuncLog(vmtypes::EncodeFuncLogAddress(vmtypes::VmFuncCreateToken, FromEvmAddress(evmOf(id))));
    return evmOf(id);
  }
  // The zero address stands for failure in the log, so a failed creation still takes up its one
  // entry and the order of later entries holds.
  addFuncLog(vmtypes::EncodeFuncLogAddress(vmtypes::VmFuncCreateToken, types::Address{}));
  return Error::Text("CreateToken Failed");
}

Error evmTransferState::TransferToken(StateDB&, const EvmAddress& sender, const EvmAddress& recipient,
                                      const std::optional<EvmAddress>& token, const BigInt& value) {
  // Nothing to move counts as success and leaves no entry.
  if (!funcLogs || !v || !token || value == 0) return {};
  // The store receives the magnitude, so a value of -5 moves 5.
  Error err = v->TransferToken(FromEvmAddress(sender), FromEvmAddress(recipient), tokenOf(*token),
                               toCurrency(value < 0 ? BigInt(-value) : value));
  util::clog::Printf(util::clog::CL_Contract, 3, false, "EVM : TransferToken (%s) To: %s\n", token->Hex(),
               types::EncodeBytesToCrcBase32(FromEvmAddress(recipient)));
  // Logged for success and failure alike, with the flag telling them apart.
  addFuncLog(vmtypes::EncodeFuncLogFlag(vmtypes::VmFuncTransferToken, !err));
  return err;
}

// Moves no coin itself: it only records the depositor's share, either in the outside store or as
// EVM balance. A store failure is still settled and logged before the error is returned.
Error evmTransferState::deposit(StateDB& db, const types::Address& depositor, const BigInt& value, const Currency& c) {
  VmCallFuncLog entry;
  Error err;
  if (extTransferDB) {
    auto [got, e] = extTransferDB->Deposit(depositor, value);
    err = e;
    entry = EncodeDepositWithdraw(e ? DepositWithdrawOutcome::DepositStoreFailed : DepositWithdrawOutcome::KeptOutside);
  } else {
    db.AddBalance(ToEvmAddress(depositor), value);
    entry = EncodeDepositWithdraw(DepositWithdrawOutcome::Credited);
  }
  // Settle reads the entry, so it has to come before the move into addFuncLog.
  rule().Settle(entry, c);
  addFuncLog(std::move(entry));
  return err;
}

Error evmTransferState::withdraw(StateDB& db, const types::Address& recipient, const BigInt& value, const Currency& c) {
  const Error notEnough = Error::Text("Withdraw not enough balance");
  // Logs the refusal and hands the error back, so that each refused path writes exactly one entry.
  auto refuse = [&](Error e) {
    addFuncLog(EncodeDepositWithdraw(DepositWithdrawOutcome::WithdrawRefused));
    return e;
  };
  if (!v) return Error::Text("Cannot in view contract");
  // Checked for both paths below: the contract must hold the full requested coin, even if the
  // outside store later grants less.
  if (v->GetCoin(caddr).Cmp(c) < 0) return refuse(notEnough);
  if (extTransferDB) {
    auto [got, e] = extTransferDB->Withdraw(recipient, value);
    if (e) return refuse(e);
    // With 100 asked, an answer of 150 pays out 100, while an answer of 60 pays out 60 and still
    // succeeds.
    if (got > value) got = value;  // never more than was asked
    if (got != 0) {
      if (Error te = v->TransferCoin(caddr, recipient, toCurrency(got))) return refuse(te);
    }
    addFuncLog(EncodeDepositWithdraw(DepositWithdrawOutcome::WithdrawnOutside));
    return {};
  }
  // The withdrawer takes back at most its share: its balance in the EVM.
  if (db.GetBalance(ToEvmAddress(recipient)) < value) return refuse(notEnough);
  // The coin moves first, so a refused transfer leaves the withdrawer's EVM balance untouched.
  if (Error te = v->TransferCoin(caddr, recipient, c)) return refuse(te);
  db.SubBalance(ToEvmAddress(recipient), value);
  addFuncLog(EncodeDepositWithdraw(DepositWithdrawOutcome::Debited));
  return {};
}

Error evmTransferState::DepositWithdrawToVmeContract(StateDB& db, const EvmAddress& sender,
                                                     const EvmAddress& recipient,
                                                     const std::optional<EvmAddress>& token, const BigInt& value) {
  std::optional<types::Address> tok;
  if (token) tok = FromEvmAddress(*token);
  const types::Address to = FromEvmAddress(recipient);
  const Currency c = toCurrency(value);
  // An absent token stays absent in tok, which keeps it distinct from the zero address that names
  // the native coin.
  switch (rule().Classify(tok, to, c)) {
    case DepositWithdrawKind::Deposit:
      return deposit(db, rule().Depositor(to), value, c);
    case DepositWithdrawKind::Withdraw:
      return withdraw(db, to, value, c);
    case DepositWithdrawKind::Plain:
      break;
  }
  return TransferToken(db, sender, recipient, token, value);
}

Result<BigInt> evmTransferState::GetTokenAmount(StateDB&, const EvmAddress& token) {
  const TokenID tok = tokenOf(token);
  BigInt got;
  // With an outside store, the zero token asks for the share of from, the account behind the
  // execution; otherwise the holding of the contract caddr is read.
  if (tok == TokenID{} && extTransferDB) {
    auto [found, err] = extTransferDB->Search(from);
    if (err) {
      // The EVM reads no amount, that is 0: so does a replay of the entry.
      addFuncLog(vmtypes::EncodeFuncLogUint(vmtypes::VmFuncGetTokenAmount, BigInt(0)));
      return err;
    }
    got = found;
  } else {
    got = v ? toBig(v->GetToken(caddr, tok)) : BigInt(0);
  }
  addFuncLog(vmtypes::EncodeFuncLogUint(vmtypes::VmFuncGetTokenAmount, got));
  return got;
}

Result<BigInt> evmTransferState::TokenPVSS(StateDB& db, const EvmAddress& addr, const BigInt& seed) {
  if (!pvss) return Error::Text("TokenPVSS Failed");
  Result<BigInt> val = pvss(db, addr, seed);
  // A failed hook returns before logging, so only computed values enter the log.
  if (!val.ok()) return val;
  addFuncLog(vmtypes::EncodeFuncLogWord(vmtypes::VmFuncTokenPVSS, *val));
  return val;
}

// The choice is made now, not at each call, so vmeId and caddr must be final before BindHooks
// runs.
evm::core::vm::TokenTransferFunc evmTransferState::GetTransferTokenFunc() {
  if (IsVmeOwnContract(vmeId, caddr))
    return [this](StateDB& db, const EvmAddress& f, const EvmAddress& t, const std::optional<EvmAddress>& tok,
                  const BigInt& a) { return DepositWithdrawToVmeContract(db, f, t, tok, a); };
  return [this](StateDB& db, const EvmAddress& f, const EvmAddress& t, const std::optional<EvmAddress>& tok,
                const BigInt& a) { return TransferToken(db, f, t, tok, a); };
}

void evmTransferState::BindHooks(evm::core::vm::BlockContext& ctx) {
  ctx.CanTransfer = [this](StateDB& db, const EvmAddress& a, const BigInt& x) { return CanTransfer(db, a, x); };
  ctx.Transfer = [this](StateDB& db, const EvmAddress& s, const EvmAddress& r, const BigInt& x) {
    Transfer(db, s, r, x);
  };
  ctx.GetBalance = [this](StateDB& db, const EvmAddress& a) { return GetBalance(db, a); };
  ctx.CreateToken = [this](StateDB& db, const BigInt& s, const BigInt& x) { return CreateToken(db, s, x); };
  ctx.TransferToken = GetTransferTokenFunc();
  ctx.GetTokenAmount = [this](StateDB& db, const EvmAddress& t) { return GetTokenAmount(db, t); };
  ctx.TokenPVSS = [this](StateDB& db, const EvmAddress& a, const BigInt& s) { return TokenPVSS(db, a, s); };
}

std::string getFuncToString(types::ByteView input) {
  // From 8 bytes on, head and tail can't overlap: 01 to 08 gives "01020304...05060708", while 01
  // to 07 is printed whole. The check also keeps size() - 4 from wrapping below zero.
  if (input.size() < 8) return util::strfmt::Sprintf("%x", input);
  return util::strfmt::Sprintf("%.4X...%X", input, input.subspan(input.size() - 4));
}

void SetDebugFuncName(types::ByteView selector, const std::string& name) {
  std::lock_guard<std::mutex> g(funcNameMu());
  funcNames()[selectorKey(selector)] = name;
}

// Takes no lock here, because GetDebugFuncNameByKey locks the mutex itself and std::mutex can't be
// locked twice by one thread.
std::optional<std::string> GetDebugFuncName(types::ByteView input) { return GetDebugFuncNameByKey(selectorKey(input)); }

std::optional<std::string> GetDebugFuncNameByKey(const std::string& key) {
  std::lock_guard<std::mutex> g(funcNameMu());
  auto it = funcNames().find(key);
  if (it == funcNames().end()) return std::nullopt;
  // Returns a copy, which stays valid if another thread replaces the name after the lock is
  // released.
  return it->second;
}

}  // namespace qc::vmengine::evmengine::exec
