/*
 * Turns the answers a contract call got from outside the EVM into short byte entries and reads
 * them back on replay. The plain decoders cut or pad a payload of unexpected length and report no
 * error, while ReplayDepositWithdraw refuses bytes that do not fit the call's kind. For a call to
 * the engine's own contract the path is Classify, an entry from EncodeDepositWithdraw, then
 * Settle, which lowers left_ and so changes what the next Classify answers.
 */
#include "vmengine/evmengine/vmtypes/funclog.h"

#include <algorithm>
#include <array>

#include "vmengine/evmengine/vmtypes/address.h"

namespace qc::vmengine::evmengine::vmtypes {

namespace {

VmCallFuncLog funcLogWith(VmFuncType t, std::span<const uint8_t> payload) {
  VmCallFuncLog e;
  e.reserve(1 + payload.size());
  e.push_back(t);
  e.insert(e.end(), payload.begin(), payload.end());
  return e;
}

// The sign is dropped, so -5 and 5 give the same entry and a reader cannot tell them apart.
BigInt magnitude(const BigInt& v) { return v < 0 ? BigInt(-v) : v; }

}  // namespace

VmCallFuncLog EncodeFuncLogFlag(VmFuncType t, bool flag) { return VmCallFuncLog{t, static_cast<uint8_t>(flag ? 1 : 0)}; }

VmCallFuncLog EncodeFuncLogUint(VmFuncType t, const BigInt& v) {
  std::vector<uint8_t> b = evm::common::math::BigBytes(magnitude(v));
  return funcLogWith(t, b);
}

VmCallFuncLog EncodeFuncLogAddress(VmFuncType t, const types::Address& a) { return funcLogWith(t, a); }

VmCallFuncLog EncodeFuncLogWord(VmFuncType t, const BigInt& v) {
  BigInt w = magnitude(v);
  // Cuts w in place to its low 256 bits so that it fits the 32 bytes filled below: 2^256 + 7 is
  // written as 7.
  evm::common::math::U256(w);
  std::array<uint8_t, 32> b{};
  evm::common::math::BigFillBytes(w, b);
  return funcLogWith(t, b);
}

// Payload is a view into e, not a copy, so e must outlive the returned entry.
std::optional<FuncLogEntry> DecodeFuncLog(const VmCallFuncLog& e) {
  if (e.empty()) return std::nullopt;
  return FuncLogEntry{e[0], std::span<const uint8_t>(e).subspan(1)};
}

bool FuncLogFlag(std::span<const uint8_t> payload) { return !payload.empty() && payload[0] != 0; }

BigInt FuncLogUint(std::span<const uint8_t> payload) {
  if (payload.size() > 32) payload = payload.subspan(payload.size() - 32);
  return evm::common::math::BigFromBytes(payload);
}

types::Address FuncLogAddress(std::span<const uint8_t> payload) {
  types::Address a{};
  if (payload.size() > a.size()) payload = payload.subspan(payload.size() - a.size());
  // After the cut above the offset cannot be negative; a 2-byte payload starts at 24 - 2 = 22 and
  // fills bytes 22 and 23.
  std::copy(payload.begin(), payload.end(), a.begin() + static_cast<std::ptrdiff_t>(a.size() - payload.size()));
  return a;
}

VmCallFuncLog EncodeDepositWithdraw(DepositWithdrawOutcome o) {
  switch (o) {
    case DepositWithdrawOutcome::Credited: return {VmFuncDepositWithdraw, 1};
    case DepositWithdrawOutcome::KeptOutside: return {VmFuncDepositWithdraw, 0};
    case DepositWithdrawOutcome::DepositStoreFailed: return {VmFuncDepositWithdraw, 2};
    case DepositWithdrawOutcome::Debited: return {VmFuncWithdrawDone, 1};
    case DepositWithdrawOutcome::WithdrawnOutside: return {VmFuncWithdrawDone, 0};
    // Same bytes as KeptOutside; only the call's kind, given to ReplayDepositWithdraw, tells the
    // two apart.
    case DepositWithdrawOutcome::WithdrawRefused: return {VmFuncDepositWithdraw, 0};
  }
  return {VmFuncDepositWithdraw, 0};
}

Result<DepositWithdrawEffect> ReplayDepositWithdraw(DepositWithdrawKind k, const VmCallFuncLog& e) {
  const Error mismatch = Error::Text("deposit/withdrawal entry mismatch");
  if (e.size() != 2) return mismatch;
  const uint8_t t = e[0], v = e[1];
  if (k == DepositWithdrawKind::Deposit && t == VmFuncDepositWithdraw) {
    if (v == 1) return DepositWithdrawEffect{+1, false};
    if (v == 0) return DepositWithdrawEffect{0, false};
    if (v == 2) return DepositWithdrawEffect{0, true};
  }
  if (k == DepositWithdrawKind::Withdraw) {
    if (t == VmFuncWithdrawDone && v == 1) return DepositWithdrawEffect{-1, false};
    if (t == VmFuncWithdrawDone && v == 0) return DepositWithdrawEffect{0, false};
    if (t == VmFuncDepositWithdraw && v == 0) return DepositWithdrawEffect{0, true};
  }
  return mismatch;
}

DepositWithdrawRule::DepositWithdrawRule(types::Currency carried, const types::Address& from)
    : left_(std::move(carried)), from_(from) {}

DepositWithdrawKind DepositWithdrawRule::Classify(const std::optional<types::Address>& token,
                                                  const types::Address& recipient,
                                                  const types::Currency& amount) const {
  if (!token || *token != types::Address{}) return DepositWithdrawKind::Plain;
  // Tested before the sender check, so a sender paying itself deposits while the amount fits: with
  // 100 left, 60 is a deposit; with 40 left, the same call is a withdrawal.
  if (amount.Sign() != 0 && left_.Sign() > 0 && left_.Cmp(amount) >= 0) return DepositWithdrawKind::Deposit;
  if (recipient == from_) return DepositWithdrawKind::Withdraw;
  return DepositWithdrawKind::Plain;
}

types::Address DepositWithdrawRule::Depositor(const types::Address& recipient) const {
  return recipient == types::Address{} ? from_ : recipient;
}

// Meant for a call that Classify named a Deposit, with the same amount: the 7/0 of a refused
// withdrawal would read here as kept outside and use up left_. The fit is not tested again before
// the subtraction.
void DepositWithdrawRule::Settle(const VmCallFuncLog& e, const types::Currency& amount) {
  Result<DepositWithdrawEffect> eff = ReplayDepositWithdraw(DepositWithdrawKind::Deposit, e);
  if (!eff.ok() || eff->Failed) return;
  left_.Sub_Set(amount);
}

evm::core::vm::TokenPVSSFunc MakeRunnerTokenPVSS(const BigInt& blockNumber, uint64_t time,
                                                  const types::Address& vmeId) {
  evm::core::vm::BlockContext ctx;
  ctx.BlockNumber = blockNumber;
  ctx.Time = time;
  ctx.Coinbase = ToEvmAddress(vmeId);
  return evm::core::vm::DeterministicTokenPVSS(ctx);
}

}  // namespace qc::vmengine::evmengine::vmtypes
