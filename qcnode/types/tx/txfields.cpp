/*
 * Answers what a transaction says about a balance, a target, a key or a token list, whatever its
 * kind, from one table with a row per kind. An accessor calls fieldOf with a column; that looks up
 * the kind's function in an array indexed by Type, and the function reads the record and lets the
 * column's From shape the answer, or gives the column's None. Pointers in an answer lead into the
 * transaction or to shared constants, so they must not outlive the transaction. Two functions go
 * further: SetBalanceOfTx writes through the pointer it finds, and DetachKeyBindInfoFromTx copies
 * the record.
 */
#include "types/tx/txfields.h"

#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>

#include "types/core/constants.h"

namespace qc::types::inline tx {

namespace {

// The record of each kind, from the list of kinds.
template <TxType K>
struct KindRecord;
// Fee-paying twins map two kinds to one record. The general template has no body, so naming a kind
// that the list lacks does not compile.
#define QC_TX_KIND_RECORD(CODE, NAME, RECORD, ...) \
  template <>                                      \
  struct KindRecord<NAME> {                        \
    using type = RECORD;                           \
  };
QC_TX_KINDS(QC_TX_KIND_RECORD)
#undef QC_TX_KIND_RECORD

TokenValues extractA(const TokenValueABs& l) {
  // Keeps the A value, the amount that moves. The B value is the balance afterwards, which
  // EnumTokenBalancesFromTx reports: an entry with A = 30 and B = 70 counts here as 30.
  TokenValues out;
  out.reserve(l.size());
  for (const auto& e : l) out.push_back(TokenValuePair{e.TokenID, e.TokenValueA});
  return out;
}

// The account the caller names: the owner asking for its representative,
// the receiver of a contract's activation.
struct NamedAccount {};
// A tag that carries no data: it selects Pick::From(NamedAccount), for rows whose account is known
// only to the caller.
constexpr NamedAccount kNamedAccount;

// A field's place (none: nullptr) or the named account.
struct AccountPick {
  // Three states matter: named set means the caller's account, an addr means the record's own
  // field, and neither means that the kind has no such account. GetRefVtxInfoFromTx tells the last
  // from the first.
  bool named = false;
  const Address* addr = nullptr;
  const Address* Of(const Address* named_) const { return named ? named_ : addr; }
};

// The columns of the field list. Each says what its accessor answers
// (Out), its none result (None) and how a row's values make an answer
// (From, one overload per form the records hold the field in).
namespace column {

// Answers with the field's address, not a copy. A row must therefore pass a field or a lasting
// constant; the address of a computed value would dangle as soon as Get returns.
template <class T>
struct Place {
  using Out = const T*;
  static Out None() { return nullptr; }
  static Out From(const T& v) { return &v; }
};
// Has no way to say "absent": a kind without the column gives the same answer as a record that
// holds a default value.
template <class T>
struct Copy {
  using Out = T;
  static Out None() { return T(); }
  static Out From(const T& v) { return v; }
};
struct Pick {
  using Out = AccountPick;
  static Out None() { return {}; }
  static Out From(NamedAccount) { return {true, nullptr}; }
  static Out From(const Address& a) { return {false, &a}; }
};

// 1. Amounts and balances. A closed account's balance is the shared zero
// (it writes no balance field).
struct Balance : Place<Currency> {};
// A plain copy, where ReceivedAmount is a place: the accessor for received amounts also reports
// whether the kind has one, and that needs the null pointer.
struct SentAmount : Copy<Currency> {};
struct ReceivedAmount : Place<Currency> {};
struct Incentive {
  using Out = IncentiveInfo;
  static Out None() { return {}; }
  // The leading true marks the answer as present; the none result leaves the whole struct at its
  // defaults.
  static Out From(ShardNum shard, RoundNum round, const Currency& amount) { return {true, shard, round, amount}; }
};
struct Lock {
  using Out = LockBalanceInfo;
  // The balance pointer leads to the shared zero here, so callers can read it without a null
  // check. The address is null and has to be checked.
  static Out None() { return {false, nullptr, &Currency_0}; }
  static Out From(const Address& vme, const Currency& lock) { return {true, &vme, &lock}; }
  // Serves TX_REVOKE, whose lock part is optional: without one the answer is the same as for a
  // kind that has no lock column.
  static Out From(const std::shared_ptr<VmeLockBalance>& o) {
    return o ? Out{true, &o->SysId, &o->LockBalance} : None();
  }
};
struct Gathered : Place<Currency> {};
// The round from which the lead may be revoked, then what a revoke gives
// back: fuel, amount, lock.
struct Revocable {
  using Out = RevocableInfo;
  static Out None() { return {0, &Currency_0, &Currency_0, &Currency_0}; }
  // Keeps the addresses of its three amounts, so rows pass record fields or Currency_0. The round
  // is a value and may be computed, as in r.Round + 4.
  static Out From(RoundNum from, const Currency& fuel, const Currency& amount, const Currency& lock) {
    return {from, &fuel, &amount, &lock};
  }
};

// 2. Addresses.
struct Addr : Place<Address> {};
struct Target : Place<Address> {};
struct Contract : Place<Address> {};
struct PrevHost : Place<Address> {};
struct Representative : Pick {};

// 3. Keys. A validation key with an account beside it counts only for that
// account; for any other the key is blank.
struct Key {
  using Out = std::pair<const FlexPublicKey*, const Digest*>;
  static Out None() { return {nullptr, nullptr}; }
  // The two pointers are set together or null together, so testing the key is enough before using
  // the hash.
  static Out From(const FlexPublicKey& key, const Digest& bindHash) { return {&key, &bindHash}; }
};
struct ValidateKey {
  struct Out {
    const VPublicKey* key = nullptr;
    // Null when the key counts for whoever asks. TX_OPEN_ACCOUNT sets it to the record's Host, and
    // GetValidateKeyFromTx makes the comparison.
    const Address* onlyFor = nullptr;
  };
  static Out None() { return {}; }
  static Out From(const VPublicKey& key) { return {&key, nullptr}; }
  static Out From(const VPublicKey& key, const Address& onlyFor) { return {&key, &onlyFor}; }
};

// 4. References: the lead a follow answers, the contract of a VM transaction.
struct RefTx : Place<RefTxInfo> {};
struct VtxContract : Pick {};

// 5. Tokens. The balances a transaction sets, in the form its record holds
// them; AtValue: each token of a list at one value.
struct AtValue {
  // Used for TX_CLOSE_ACCOUNT, which names its tokens with the amounts sent while the balance left
  // of each is zero.
  const TokenValues* ids;
  const Currency* value;
};
struct TokenBalances {
  using Out = std::variant<std::monostate, const TokenValues*, const TokenValuePair*, const TokenValueAB*,
                           const TokenValueABs*, const VmTxState*, AtValue>;
  static Out None() { return {}; }
  // The pointer's type picks the variant's alternative. A record that holds its tokens in a form
  // not listed in Out fails to compile here, and a new form also needs an overload in Walk.
  template <class L>
  static Out From(const L& l) {
    return &l;
  }
  static Out From(const TokenValues& ids, const Currency& value) { return AtValue{&ids, &value}; }
};
struct TokenHash {
  using Out = const Digest*;
  static Out None() { return nullptr; }
  static Out From(const Digest& d) { return &d; }
  // Points into the optional itself, so the answer ends when the record's TokenHash is reset.
  static Out From(const std::optional<Digest>& d) { return d ? &*d : nullptr; }
};
struct SentTokens {
  using Out = TokenValues;
  static Out None() { return {}; }
  static Out From(const TokenValues& l) { return l; }
  static Out From(const TokenValueABs& l) { return extractA(l); }
};
struct ReceivedTokens {
  using Out = std::pair<TokenValues, bool>;
  // The flag tells a kind without received tokens from one whose list is merely empty; SentTokens
  // makes no such difference.
  static Out None() { return {TokenValues(), false}; }
  static Out From(const TokenValues& l) { return {l, true}; }
  static Out From(const TokenValueABs& l) { return {extractA(l), true}; }
};

// 6. Asset objects.
struct AssetHash {
  using Out = const Digest*;
  static Out None() { return nullptr; }
  static Out From(const Digest& d) { return &d; }
  // Null when the record carries no hash, the same answer as for a kind without the column.
  static Out From(const std::shared_ptr<Digest>& d) { return d.get(); }
};

// 7. Stored data and scripts.
struct StoredDataHash : Place<Digest> {};
struct StoredData {
  using Out = StoredDataView;
  static Out None() { return {}; }
  static Out From(const BinData& data, TxHeight label, TxHeight prev) { return {ByteView(data), label, prev}; }
};
struct CoreScript {
  using Out = CoreScriptView;
  static Out None() { return {}; }
  static Out From(const BinData& provide, const BinData& accept, const std::vector<BinData>& args) {
    return {ByteView(provide), ByteView(accept), &args};
  }
  // For TX_ACCEPT_SCRIPT, which brings arguments only: both script views stay empty, and the
  // arguments pointer is set.
  static Out From(const std::vector<BinData>& args) { return {ByteView(), ByteView(), &args}; }
};

// 8. VM engines and contracts.
struct VmType {
  using Out = std::pair<bool, BinData>;
  static Out None() { return {false, BinData()}; }
  static Out From(const BinData& t) { return {true, t}; }
};
struct VmBlock : Place<VmEngineBlock> {};
struct FuelLimit {
  using Out = const Currency*;
  // Falls back to the shared zero, so the pointer is not null even for a kind without a fuel
  // limit.
  static Out None() { return &Currency_0; }
  static Out From(const Currency& c) { return &c; }
};
struct ContractState {
  using Out = std::pair<const Digest*, TxHeight>;
  // A height of -1 goes with the null hash, so a height of 0 is not mistaken for "none".
  static Out None() { return {nullptr, -1}; }
  static Out From(const Digest& d, TxHeight h) { return {&d, h}; }
};
struct ContractCode {
  using Out = std::tuple<const Address*, BinData, BinData>;
  static Out None() { return {nullptr, {}, {}}; }
  // The type and the code are copied into the answer; only the address still points into the
  // record.
  static Out From(const Address& id, const BinData& type, const BinData& code) { return {&id, type, code}; }
};
struct RewardedHeight : Place<BlockHeight> {};

}  // namespace column

// The fields of every kind: one row per kind, in code order. Cells:
//   F(column, values of the kind's record r...): read from the record; the
//     none result when the record is not the kind's;
//   C(column, values...): fixed by the kind alone; the record is not read.
// A column missing from a row is that accessor's none result for the kind.
// clang-format off
#define QC_TX_FIELDS(X, F, C) \
  X(TX_GENESIS_ACCOUNT, F(Balance, r.Balance) F(Addr, r.Addr) C(Representative, kNamedAccount) \
    F(Key, r.Key, r.KeyBindHash) F(ValidateKey, r.ValidateKey)) \
  X(TX_OPEN_ACCOUNT, F(Balance, r.Balance) F(ReceivedAmount, r.Balance) F(Addr, r.Addr) \
    F(Representative, r.Host) F(Key, r.Key, r.KeyBindHash) F(ValidateKey, r.ValidateKey, r.Host) \
    F(RefTx, r.RefLink) F(TokenHash, r.TokenHash) F(TokenBalances, r.TokenBalances) \
    F(ReceivedTokens, r.TokenBalances)) \
  X(TX_BECOME_HOST, F(Balance, r.Balance) F(PrevHost, r.PrevHost) C(Representative, kNamedAccount) \
    F(ValidateKey, r.ValidateKey)) \
  X(TX_BECOME_GUEST, F(Balance, r.Balance) F(PrevHost, r.PrevHost) F(Representative, r.TargetHost) \
    C(ValidateKey, BlankVPublicKey)) \
  X(TX_TRANSFER_COIN, F(Balance, r.Balance) F(SentAmount, r.Amount) F(Target, r.Target)) \
  X(TX_TRANSFER_COIN_FEE, F(Balance, r.Balance) F(SentAmount, r.Amount) F(Target, r.Target)) \
  X(TX_TRANSFER_COIN_EXPRESS, F(SentAmount, r.Amount) F(Target, r.Target)) \
  X(TX_ACTIVATE_COIN, F(Balance, r.Balance) F(ReceivedAmount, r.Amount) F(RefTx, r.RefLink)) \
  X(TX_ACTIVATE_INCENTIVE, F(Balance, r.Balance) F(Incentive, r.EarnedShard, r.EarnedRound, r.Amount)) \
  X(TX_CHANGE_KEYPAIR, F(Balance, r.Balance) F(Key, r.NewKey, r.KeyBindHash)) \
  X(TX_POST_DATA, F(Balance, r.Balance) F(StoredDataHash, r.DataHash) \
    F(StoredData, r.Data, r.Label, r.PrevStoredData)) \
  X(TX_POST_DATA_FEE, F(Balance, r.Balance) F(StoredDataHash, r.DataHash) \
    F(StoredData, r.Data, r.Label, r.PrevStoredData)) \
  X(TX_CREATE_TOKEN, F(Balance, r.Balance) F(TokenHash, r.TokenHash) F(TokenBalances, r.TokenBalance)) \
  X(TX_CREATE_TOKEN_FEE, F(Balance, r.Balance) F(TokenHash, r.TokenHash) F(TokenBalances, r.TokenBalance)) \
  X(TX_BURN_TOKEN, F(TokenHash, r.TokenHash) F(TokenBalances, r.Token)) \
  X(TX_TRANSFER_TOKEN, F(Balance, r.Balance) F(Target, r.Target) F(TokenHash, r.TokenHash) \
    F(TokenBalances, r.Tokens) F(SentTokens, r.Tokens)) \
  X(TX_TRANSFER_TOKEN_FEE, F(Balance, r.Balance) F(Target, r.Target) F(TokenHash, r.TokenHash) \
    F(TokenBalances, r.Tokens) F(SentTokens, r.Tokens)) \
  X(TX_ACTIVATE_TOKEN, F(Balance, r.Balance) F(RefTx, r.RefLink) F(TokenHash, r.TokenHash) \
    F(TokenBalances, r.Tokens) F(ReceivedTokens, r.Tokens)) \
  X(TX_CREATE_ASSETOBJECT, F(Balance, r.Balance) F(AssetHash, r.AssetHash)) \
  X(TX_CREATE_ASSETOBJECT_FEE, F(Balance, r.Balance) F(AssetHash, r.AssetHash)) \
  X(TX_TRANSFER_ASSETOBJECT, F(Balance, r.Balance) F(Target, r.Target) F(AssetHash, r.AssetHash)) \
  X(TX_TRANSFER_ASSETOBJECT_FEE, F(Balance, r.Balance) F(Target, r.Target) F(AssetHash, r.AssetHash)) \
  X(TX_ACTIVATE_ASSETOBJECT, F(Balance, r.Balance) F(RefTx, r.RefLink) F(AssetHash, r.AssetHash)) \
  X(TX_BURN_ASSETOBJECT, F(AssetHash, r.AssetHash)) \
  X(TX_REVOKE, F(Balance, r.Balance) F(ReceivedAmount, r.Amount) F(Lock, r.Optional) F(RefTx, r.RefLink) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.TokenBalances) F(ReceivedTokens, r.TokenBalances)) \
  X(TX_CLOSE_ACCOUNT, C(Balance, Currency_0) F(SentAmount, r.Amount) F(Target, r.Target) \
    F(TokenBalances, r.TokenAmounts, Currency_0) F(SentTokens, r.TokenAmounts) C(AssetHash, BlankDigest)) \
  X(TX_ACTIVATE_ALL_ASSETS, F(Balance, r.Balance) F(ReceivedAmount, r.Amount) F(RefTx, r.RefLink) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.Tokens) F(ReceivedTokens, r.Tokens) F(AssetHash, r.AssetHash)) \
  X(TX_PROVIDE_SCRIPT, F(Balance, r.Balance) F(SentAmount, r.Amount) \
    F(Revocable, r.Round + r.TimeLock, Currency_0, r.Amount, Currency_0) F(Target, r.Target) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.Tokens) F(SentTokens, r.Tokens) \
    F(CoreScript, r.ScriptProvide, r.ScriptAccept, r.Args)) \
  X(TX_ACCEPT_SCRIPT, F(Balance, r.Balance) F(ReceivedAmount, r.Amount) F(RefTx, r.RefLink) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.TokenBalances) F(ReceivedTokens, r.TokenBalances) \
    F(CoreScript, r.Args)) \
  X(TX_ACCEPT_SCRIPT_AFTER_TIMELOCK, F(Balance, r.Balance) F(ReceivedAmount, r.Amount) F(RefTx, r.RefLink) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.TokenBalances) F(ReceivedTokens, r.TokenBalances)) \
  X(TX_CREATE_SA, F(Balance, r.Balance) F(SentAmount, r.Amount) \
    F(Revocable, r.Round + 3, Currency_0, r.Amount, Currency_0) F(Target, r.Target)) \
  X(TX_CREATE_SA_FEE, F(Balance, r.Balance) F(SentAmount, r.Amount) \
    F(Revocable, r.Round + 3, Currency_0, r.Amount, Currency_0) F(Target, r.Target)) \
  X(TX_ACTIVATE_OPEN_SA, F(Balance, r.Balance) F(ReceivedAmount, r.Amount) F(Addr, r.Addr) \
    C(ValidateKey, BlankVPublicKey) F(RefTx, r.RefLink)) \
  X(TX_POST_DATA_SA, F(Balance, r.Balance) F(SentAmount, r.Amount) F(Target, r.Target)) \
  X(TX_POST_DATA_SA_FEE, F(Balance, r.Balance) F(SentAmount, r.Amount) F(Target, r.Target)) \
  X(TX_ACTIVATE_DATA_SA, F(Balance, r.Balance) F(ReceivedAmount, r.Amount) F(RefTx, r.RefLink) \
    F(StoredData, r.Data, r.Label, r.PrevStoredData)) \
  X(TX_LOCK_STAKE_FOR_VME, F(Balance, r.Balance) F(Lock, r.VmeId, r.LockBalance)) \
  X(TX_UNLOCK_STAKE, F(Balance, r.Balance) F(Lock, r.VmeId, r.LockBalance)) \
  X(TX_CREATE_VME, F(Balance, r.Balance) F(Lock, r.SysId, r.LockBalance) \
    F(Revocable, r.Round + 4, Currency_0, Currency_0, r.LockAmount) F(Target, r.SysId)) \
  X(TX_ACTIVATE_OPEN_VME, F(Addr, r.SysId) F(RefTx, r.RefLink) F(VmType, r.SysType)) \
  X(TX_VME_BLOCK, F(VmBlock, r.Block)) \
  X(TX_CREATE_CONTRACT, F(Balance, r.Balance) F(SentAmount, r.Amount) \
    F(Revocable, r.Until, r.FuelLimit, r.Amount, Currency_0) F(Target, r.Target) F(Contract, r.Target) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.Tokens) F(SentTokens, r.Tokens) F(FuelLimit, r.FuelLimit) \
    F(ContractCode, r.SysId, r.SysType, r.Code)) \
  X(TX_CREATE_CONTRACT_FEE, F(Balance, r.Balance) F(SentAmount, r.Amount) \
    F(Revocable, r.Until, r.FuelLimit, r.Amount, Currency_0) F(Target, r.Target) F(Contract, r.Target) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.Tokens) F(SentTokens, r.Tokens) F(FuelLimit, r.FuelLimit) \
    F(ContractCode, r.SysId, r.SysType, r.Code)) \
  X(TX_CALL_CONTRACT, F(Balance, r.Balance) F(SentAmount, r.Amount) \
    F(Revocable, r.Round + 4, r.FuelLimit, r.Amount, Currency_0) F(Target, r.Target) F(Contract, r.Target) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.Tokens) F(SentTokens, r.Tokens) F(FuelLimit, r.FuelLimit)) \
  X(TX_CALL_CONTRACT_FEE, F(Balance, r.Balance) F(SentAmount, r.Amount) \
    F(Revocable, r.Round + 4, r.FuelLimit, r.Amount, Currency_0) F(Target, r.Target) F(Contract, r.Target) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.Tokens) F(SentTokens, r.Tokens) F(FuelLimit, r.FuelLimit)) \
  X(TX_ACTIVATE_OPEN_CONTRACT, F(Balance, r.VmResult.Balance) F(ReceivedAmount, r.Amount) \
    F(Gathered, r.Gathered) F(Addr, r.Addr) F(RefTx, r.VmResult.RefLink) C(VtxContract, kNamedAccount) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.VmResult) F(ReceivedTokens, r.TokenAmounts) \
    F(ContractState, r.VmResult.VMStateHash, r.VmResult.Height) F(ContractCode, r.SysId, r.SysType, r.Code)) \
  X(TX_ACTIVATE_CALL_CONTRACT, F(Balance, r.VmResult.Balance) F(ReceivedAmount, r.Amount) \
    F(Gathered, r.Gathered) F(RefTx, r.VmResult.RefLink) C(VtxContract, kNamedAccount) \
    F(TokenHash, r.TokenHash) F(TokenBalances, r.VmResult) F(ReceivedTokens, r.TokenAmounts) \
    F(ContractState, r.VmResult.VMStateHash, r.VmResult.Height)) \
  X(TX_ACTIVATE_CONTRACT_TRANSFER, F(Balance, r.Balance) F(ReceivedAmount, r.Amount) \
    F(RefTx, r.RefVmResult.RefTxLink) F(VtxContract, r.Contract) F(TokenHash, r.TokenHash) \
    F(TokenBalances, r.TokenBalances) F(ReceivedTokens, r.TokenBalances)) \
  X(TX_ACTIVATE_CONTRACT_RESULT, F(Balance, r.Balance) F(ReceivedAmount, r.Amount) \
    F(RefTx, r.RefVmResult.RefTxLink) F(VtxContract, r.Contract) F(TokenHash, r.TokenHash) \
    F(TokenBalances, r.TokenBalances) F(ReceivedTokens, r.TokenBalances)) \
  X(TX_CONTRACT_TRANSFER_REWARD, F(SentAmount, r.RewardAmount) F(Gathered, r.Gathered) F(Target, r.Target) \
    F(RewardedHeight, r.RefHeight)) \
  X(TX_ACTIVATE_CONTRACT_REWARD, F(Balance, r.Balance) F(ReceivedAmount, r.Amount) F(RefTx, r.RefLink)) \
  X(TX_LEAD_VTX, F(SentAmount, r.Amount) C(Revocable, 4294967295u, Currency_0, Currency_0, Currency_0) \
    F(Target, r.Target) F(Contract, r.Contract) F(VtxContract, r.Contract) F(SentTokens, r.TokenAmount)) \
  X(TX_FINALIZE, )
// clang-format on

// Each row of the field list is a class of its kind: one Get per cell,
// overloaded on the column.
template <TxType K>
struct FieldRow;
// Type and the C++ record are checked apart: when a transaction's Type does not fit its record
// class, the cast yields null and the answer is None, where a static cast would read foreign
// memory. The cell's expressions are written in terms of r, so that name is part of the contract
// with the table. As r refers to the caller's transaction, addresses taken from it stay valid
// after Get returns.
#define QC_TX_FIELD_READ(COL, ...)                                                  \
  static column::COL::Out Get(column::COL, const TxData& tx) {                      \
    const R* p = dynamic_cast<const R*>(&tx);                                       \
    if (!p) return column::COL::None();                                             \
    const R& r = *p;                                                                \
    return column::COL::From(__VA_ARGS__);                                          \
  }
// There is no r in scope, so a cell that names a record field does not compile. The answer comes
// from the kind alone, even if the record is of another class.
#define QC_TX_FIELD_FIXED(COL, ...) \
  static column::COL::Out Get(column::COL, const TxData&) { return column::COL::From(__VA_ARGS__); }
// Makes the row's record type available as R, which the read cells and detachKeyBind use.
// TX_FINALIZE has no cells, so its class holds R and nothing else.
#define QC_TX_FIELD_ROW(KIND, ...)          \
  template <>                               \
  struct FieldRow<KIND> {                   \
    using R = KindRecord<KIND>::type;       \
    __VA_ARGS__                             \
  };
// First of two uses of the table: here each cell becomes a Get overload, below each row shrinks to
// its kind code for the order check.
QC_TX_FIELDS(QC_TX_FIELD_ROW, QC_TX_FIELD_READ, QC_TX_FIELD_FIXED)
#undef QC_TX_FIELD_ROW
#undef QC_TX_FIELD_FIXED
#undef QC_TX_FIELD_READ

// Every kind has its row, once, in code order, and the list has no other.
#define QC_TX_FIELD_KIND(KIND, ...) KIND,
#define QC_TX_FIELD_SKIP(...)
constexpr TxType kFieldRowKinds[] = {QC_TX_FIELDS(QC_TX_FIELD_KIND, QC_TX_FIELD_SKIP, QC_TX_FIELD_SKIP)};
#undef QC_TX_FIELD_SKIP
#undef QC_TX_FIELD_KIND
// Compares each row's kind with its position. Two swapped rows, say 4 and 5, would keep the count
// right and be caught only here.
constexpr bool fieldRowsInPlace() {
  for (int i = 0; i < TX_END; ++i)
    if (kFieldRowKinds[i] != i) return false;
  return true;
}
// Together the two checks rule out gaps and duplicates: there are TX_END rows, and row i is kind
// i. A new kind therefore needs its row before the build passes, even an empty one.
static_assert(std::size(kFieldRowKinds) == TX_END, "QC_TX_FIELDS has one row per kind");
static_assert(fieldRowsInPlace(), "every QC_TX_FIELDS row stands at its kind's code");

// A column's cell of one kind, or none when the row lacks the column.
template <class Col>
using CellFn = typename Col::Out (*)(const TxData&);
template <TxType K, class Col>
typename Col::Out callCell(const TxData& tx) {
  // The column object is empty and serves only to pick the overload. Columns with a common base,
  // such as Balance and Gathered, are still separate types and do not convert to each other, so
  // one cannot answer for the other.
  return FieldRow<K>::Get(Col{}, tx);
}
// Whether the row of kind K has the column (a compile-time answer: the
// sanitizer builds do not take a function address's comparison as one).
template <TxType K, class Col>
constexpr bool kHasCell = requires(const TxData& tx) { FieldRow<K>::Get(Col{}, tx); };
template <TxType K, class Col>
constexpr CellFn<Col> cellOf() {
  // Demands that the row's class is complete. Without this, a kind with no row would merely fail
  // the kHasCell test and look like a kind that lacks the column.
  static_assert(sizeof(FieldRow<K>) > 0);
  // The branch not taken is discarded at compile time, so callCell is not instantiated for a Get
  // that does not exist.
  if constexpr (kHasCell<K, Col>)
    return &callCell<K, Col>;
  else
    return nullptr;
}
// The column over all kinds, indexed by code.
template <class Col>
constexpr std::array<CellFn<Col>, TX_END> kColumn = {
#define QC_TX_FIELD_CELL(CODE, NAME, ...) cellOf<NAME, Col>(),
    QC_TX_KINDS(QC_TX_FIELD_CELL)
#undef QC_TX_FIELD_CELL
};

// The column's answer for tx: none for no transaction, a code outside the
// list or a kind without the column.
template <class Col>
typename Col::Out fieldOf(const TxData* tx) {
  // The range is tested before Type becomes an array index, as a header can hold codes outside the
  // list, negative ones included.
  if (!tx || tx->Type < 0 || tx->Type >= TX_END) return Col::None();
  // The array is filled in the order of QC_TX_KINDS, so Type finds the right entry only while that
  // list stands in code order.
  const CellFn<Col> f = kColumn<Col>[tx->Type];
  return f ? f(*tx) : Col::None();
}

}  // namespace

std::pair<bool, Currency> GetBalanceFromTx(const TxData* tx) {
  // A closed account answers true with zero, since its cell points to Currency_0. Only a kind
  // without the column, or a record that does not fit, answers false.
  if (const Currency* b = fieldOf<column::Balance>(tx)) return {true, *b};
  return {false, Currency()};
}

// Uses the same lookup as GetBalanceFromTx, so it changes exactly the field that a later read
// returns. For TX_ACTIVATE_OPEN_CONTRACT that is the Balance inside VmResult.
bool SetBalanceOfTx(TxData* tx, const Currency& balance) {
  const Currency* b = fieldOf<column::Balance>(tx);
  // Compares addresses, not amounts: a record whose own balance happens to be zero can still be
  // set. Without the test the write below would change the zero shared by everyone. Any other
  // constant put in the Balance column would need the same guard.
  if (!b || b == &Currency_0) return false;  // none, or a closed account's fixed zero
  *const_cast<Currency*>(b) = balance;
  // The balance is part of the hashed body, so a hash cached before the change would no longer
  // match.
  tx->ClearHashCache();
  return true;
}

Currency GetSentAmountFromLeadTx(const TxData* tx) { return fieldOf<column::SentAmount>(tx); }

// For TX_OPEN_ACCOUNT the amount is the record's Balance, as an account opens with what it
// receives.
std::pair<Currency, bool> GetReceivedAmountFromFollowTx(const TxData* tx) {
  if (const Currency* a = fieldOf<column::ReceivedAmount>(tx)) return {*a, true};
  return {Currency(), false};
}

IncentiveInfo GetIncentiveInfoFromTx(const TxData* tx) { return fieldOf<column::Incentive>(tx); }

LockBalanceInfo GetLockBalanceFromTx(const TxData* tx) { return fieldOf<column::Lock>(tx); }

const Currency* GetGatheredFuelBalanceFromTx(const TxData* tx) { return fieldOf<column::Gathered>(tx); }

// How the first round is found depends on the kind. With r.Round = 100, TX_CREATE_SA gives 103,
// TX_CREATE_VME and TX_CALL_CONTRACT give 104, and TX_PROVIDE_SCRIPT with a TimeLock of 20 gives
// 120. TX_CREATE_CONTRACT answers its Until field, and TX_LEAD_VTX the largest 32-bit value with
// nothing to give back.
RevocableInfo GetRevocableInfoFromTx(const TxData* tx) { return fieldOf<column::Revocable>(tx); }

const Address* GetAddrFromTx(const TxData* tx) { return fieldOf<column::Addr>(tx); }

// For TX_CREATE_VME the target is the engine's SysId, the same address its lock is reported under.
const Address* GetTargetFromTx(const TxData* tx) { return fieldOf<column::Target>(tx); }

const Address* GetContractFromLeadTx(const TxData* tx) { return fieldOf<column::Contract>(tx); }

const Address* GetPrevHostFromTx(const TxData* tx) { return fieldOf<column::PrevHost>(tx); }

const Address* GetRepresentativeFromTx(const Address& owner, const TxData* tx) {
  // For TX_GENESIS_ACCOUNT and TX_BECOME_HOST this returns the address of owner itself, so owner
  // must outlive the result; a temporary passed in would leave it dangling. Other kinds give a
  // field of tx or null.
  return fieldOf<column::Representative>(tx).Of(&owner);
}

std::pair<const FlexPublicKey*, const Digest*> GetKeyFromTx(const TxData* tx) { return fieldOf<column::Key>(tx); }

std::pair<const FlexPublicKey*, ShortDigest> GetPublicKeyInfoFromTx(RoundNum round, const TxData* tx) {
  auto [key, hash] = GetKeyFromTx(tx);
  // Also catches a null tx, whose key is null, so the next line may read tx.
  if (!key) return {nullptr, BlankShortDigest};
  // A key counts from the round after its transaction: one set in round 5 is not given for round
  // 5, but is for round 6. The genesis account is exempt, so its key is available from the start.
  if (tx->Type != TX_GENESIS_ACCOUNT && !(tx->Round < round)) return {nullptr, BlankShortDigest};
  return {key, hash->GetShortDigest()};
}

// Has three answers to tell apart: null when the kind says nothing about the key, the blank key
// when it leaves the owner without one, and the record's key. TX_BECOME_GUEST gives the blank key
// by its kind alone.
const VPublicKey* GetValidateKeyFromTx(const Address& owner, const TxData* tx) {
  const auto v = fieldOf<column::ValidateKey>(tx);
  // An opened account's key counts only when it is its own host. For any other owner the answer is
  // blank, not null, since the transaction does settle the matter.
  if (v.onlyFor && !(*v.onlyFor == owner)) return &BlankVPublicKey;
  return v.key;
}

bool verifyKeyBindHash(const Address& addr, const Digest& keyBindHash, const KeyBindInfo* keyBind,
                       const FlexPublicKey* key) {
  if (!keyBind) return true;  // no bind to check; this is not an authentication (see the header)
  // Both must hold: the bind has to hash to the value in the record, and it has to verify for this
  // address and key. The hash is compared first, and a mismatch skips the second check.
  return keyBind->CalculateHash() == keyBindHash && VerifyKeyBindInfo(addr, key, *keyBind);
}

namespace {

// The kinds with a key column carry its bind: a checked copy without it.
using DetachFn = TxPtr (*)(const Address&, const TxPtr&);
template <TxType K>
TxPtr detachKeyBind(const Address& addr, const TxPtr& tx) {
  using R = typename FieldRow<K>::R;
  // A record that does not fit its Type gives null here, whereas a kind without a key comes back
  // unchanged from DetachKeyBindInfoFromTx.
  const R* r = dynamic_cast<const R*>(tx.get());
  if (!r) return nullptr;
  // Calls the row directly, as K is known. The record has already been matched, so neither pointer
  // can be null and hash may be dereferenced.
  auto [key, hash] = FieldRow<K>::Get(column::Key{}, *r);
  if (!verifyKeyBindHash(addr, *hash, r->KeyBind.get(), key)) return nullptr;
  // Other holders may share the transaction, so the bind is dropped from a copy and the original
  // keeps its own. The hash form of these records has no KeyBind, so the copy's body hashes as
  // before.
  auto copy = std::make_shared<R>(*r);
  copy->KeyBind.reset();
  return copy;
}
template <TxType K>
constexpr DetachFn detachOf() {
  // The key column is the only criterion. Giving it to a kind whose record has no KeyBind member
  // would stop the build in detachKeyBind.
  if constexpr (kHasCell<K, column::Key>)
    return &detachKeyBind<K>;
  else
    return nullptr;
}
constexpr std::array<DetachFn, TX_END> kDetach = {
#define QC_TX_FIELD_DETACH(CODE, NAME, ...) detachOf<NAME>(),
    QC_TX_KINDS(QC_TX_FIELD_DETACH)
#undef QC_TX_FIELD_DETACH
};

}  // namespace

TxPtr DetachKeyBindInfoFromTx(const Address& addr, const TxPtr& tx) {
  // Returns the same pointer when there is nothing to detach, a copy when the bind is absent or
  // checks out, and null when the check fails. Null in also gives null out, so a caller has to
  // rule that out first to read null as a failure.
  if (!tx || tx->Type < 0 || tx->Type >= TX_END || !kDetach[tx->Type]) return tx;
  return kDetach[tx->Type](addr, tx);
}

const RefTxInfo* GetRefTxInfoFromTx(const TxData* tx) { return fieldOf<column::RefTx>(tx); }

std::pair<const Address*, const RefTxInfo*> GetRefVtxInfoFromTx(const TxData* tx, const Address* receiver) {
  const AccountPick c = fieldOf<column::VtxContract>(tx);
  // Must come before Of: with a null receiver, a kind that uses the named account would otherwise
  // look like one with no contract.
  if (!c.named && !c.addr) return {nullptr, nullptr};
  // Either pointer can be null on its own: the account when receiver is null, the reference for
  // TX_LEAD_VTX, which has a contract but no RefTx cell.
  return {c.Of(receiver), GetRefTxInfoFromTx(tx)};
}

const Digest* GetTokenHashFromTx(const TxData* tx) { return fieldOf<column::TokenHash>(tx); }

void EnumTokenBalancesFromTx(const TxData* tx, const std::function<bool(const TokenID&, const Currency&)>& cb) {
  // One overload per form of the TokenBalances column; std::visit refuses to compile if one is
  // missing. The callback stops the walk by returning true, and is not called at all for a kind
  // without token balances.
  struct Walk {
    const std::function<bool(const TokenID&, const Currency&)>& cb;
    void operator()(std::monostate) const {}
    void operator()(const TokenValues* l) const {
      for (const auto& e : *l)
        if (cb(e.TokenID, e.TokenValue)) return;
    }
    void operator()(const TokenValuePair* e) const { (void)cb(e->TokenID, e->TokenValue); }
    // Takes the B value, the balance after the transaction, where extractA takes the amount moved.
    void operator()(const TokenValueAB* e) const { (void)cb(e->TokenID, e->TokenValueB); }
    void operator()(const TokenValueABs* l) const {
      for (const auto& e : *l)
        if (cb(e.TokenID, e.TokenValueB)) return;
    }
    // The VM state's entries are matched to their token ids through TokenIdTable, so the walk goes
    // by index and asks for each id.
    void operator()(const VmTxState* s) const {
      for (size_t i = 0; i < s->TokenBalances.size(); ++i)
        if (cb(s->TokenBalances.GetTokenIdAt(static_cast<int>(i), s->TokenIdTable), s->TokenBalances[i].TokenValue))
          return;
    }
    // Reports each listed token with the one shared value, zero for a closed account, and not with
    // the amount in the list.
    void operator()(column::AtValue a) const {
      for (const auto& e : *a.ids)
        if (cb(e.TokenID, *a.value)) return;
    }
  };
  // Walk holds cb by reference, which is enough because the visit ends before this function
  // returns.
  std::visit(Walk{cb}, fieldOf<column::TokenBalances>(tx));
}

TokenValues GetSentTokenAmountsFromLeadTx(const TxData* tx) { return fieldOf<column::SentTokens>(tx); }

std::pair<TokenValues, bool> GetReceivedTokenAmountsFromFollowTx(const TxData* tx) {
  return fieldOf<column::ReceivedTokens>(tx);
}

// TX_CLOSE_ACCOUNT answers the blank digest and not null: it does set the asset hash, to blank,
// while null means that the transaction states none.
const Digest* GetAssetHashFromTx(const TxData* tx) { return fieldOf<column::AssetHash>(tx); }

const Digest* GetStoredDataHashFromTx(const TxData* tx) { return fieldOf<column::StoredDataHash>(tx); }

StoredDataView GetStoredDataInfoFromTx(const TxData* tx) { return fieldOf<column::StoredData>(tx); }

CoreScriptView GetCoreScriptFromTx(const TxData* tx) { return fieldOf<column::CoreScript>(tx); }

std::pair<bool, BinData> GetVmEngineTypeFromTx(const TxData* tx) { return fieldOf<column::VmType>(tx); }

const VmEngineBlock* GetVmEngineBlockFromTx(const TxData* tx) { return fieldOf<column::VmBlock>(tx); }

const Currency* GetContractFuelLimitFromTx(const TxData* tx) { return fieldOf<column::FuelLimit>(tx); }

std::pair<const Digest*, TxHeight> GetContractStateHashFromTx(const TxData* tx) {
  return fieldOf<column::ContractState>(tx);
}

// Copies the type and the code on each call, so a caller that needs them repeatedly does better to
// keep the result.
std::tuple<const Address*, BinData, BinData> GetContractCodeFromTx(const TxData* tx) {
  return fieldOf<column::ContractCode>(tx);
}

const BlockHeight* GetContractRewardedHeightFromTx(const TxData* tx) { return fieldOf<column::RewardedHeight>(tx); }

}  // namespace qc::types::tx
