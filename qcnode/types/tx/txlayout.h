// The field lists of the transaction bodies (types/tx/txbody.h) in wire order,
// shared by their stored form (txbody.cpp) and their JSON form (txjson.cpp).
// Private to the package's .cpp files.
#pragma once

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "types/tx/txbody.h"

namespace qc::types::inline tx::txlayout {

// ---------------------------------------------------------------------------
// Field descriptors. Each names one field, or one group of fields (the name
// is its JSON key), and writes it (stored or hash form) and reads it (stored
// form).

// A value written by the codec; storedOnly fields are left out of the hash form.
template <class C, class M>
struct Plain {
  const char* name;
  M C::*p;
  // Looked at by write alone. Read has no such test because the bytes it gets are the stored form,
  // where the field is present; the hash form of such a record cannot be read back.
  bool storedOnly = false;
  Error write(const C& c, Writer& w, bool readable) const {
    // An empty Error means success, so writeFields goes on to the next field. Nothing is written
    // in place of the field: in the hash form of TxBecomeGuest, RequesterProofHash is followed at
    // once by PrevVPKey.
    if (storedOnly && !readable) return {};
    return BinaryWrites(w, c.*p);
  }
  Error read(C& c, ByteReader& r) const { return BinaryReads(r, c.*p); }
};

// An optional value behind a presence byte.
template <class C, class M>
struct Opt {
  const char* name;
  std::shared_ptr<M> C::*p;
  bool storedOnly = false;
  Error write(const C& c, Writer& w, bool readable) const {
    // The presence byte goes with the value, so a stored-only optional leaves no byte in the hash
    // form, whether the pointer is set or null. Other optionals have their presence byte in both
    // forms.
    if (storedOnly && !readable) return {};
    return BinaryWriteOptional(w, c.*p, BWriteFn);
  }
  Error read(C& c, ByteReader& r) const { return BinaryReadOptional(r, c.*p, BReadFn); }
};

// A list of heights: Count7 count, then 4 bytes each.
template <class C>
struct Heights {
  const char* name;
  std::vector<TxHeight> C::*p;
  Error write(const C& c, Writer& w, bool) const { return BinaryWriteFlatSlice(w, c.*p); }
  Error read(C& c, ByteReader& r) const { return BinaryReadFlatSlice(r, c.*p); }
};

// The token group: flag byte, then list, TokenHash and TokenProof as flagged.
template <class C, class L>
struct Tokens {
  const char* name;
  L C::*list;
  std::optional<Digest> C::*hash;
  std::shared_ptr<MerkleProofMulti> C::*proof;
  Error write(const C& c, Writer& w, bool) const {
    // The proof is lent as a raw pointer and the record keeps it; a record without one passes
    // null. One call takes all three parts because the flag byte stands before the list, so what
    // follows must be known before the list is written.
    return WriteTxTokenValues(w, c.*list, c.*hash, (c.*proof).get());
  }
  Error read(C& c, ByteReader& r) const {
    (c.*list).clear();
    std::unique_ptr<MerkleProofMulti> pr;
    Error err = ReadTxTokenValues(r, c.*list, c.*hash, pr);
    // Moved over before err is looked at, so the old proof is gone even when the read fails. After
    // an error the record may hold part of the new group and is not fit for use.
    c.*proof = std::move(pr);
    return err;
  }
};

// An asset object in its transaction form.
template <class C>
struct Object {
  const char* name;
  AssetObject C::*p;
  // The one descriptor that passes the form on to its value, so any difference between the two
  // forms is the object's own matter. The others drop their field whole or write it alike in both.
  Error write(const C& c, Writer& w, bool readable) const { return (c.*p).TxWrite(w, readable); }
  Error read(C& c, ByteReader& r) const { return (c.*p).TxRead(r); }
};

// A list of asset transfers with a codec of its own. That codec is not told which form is being
// written, so the list is the same in the stored form and the hash form.
template <class C>
struct TransferList {
  const char* name;
  AssetTransferList C::*p;
  Error write(const C& c, Writer& w, bool) const { return (c.*p).write(w); }
  Error read(C& c, ByteReader& r) const { return (c.*p).read(r); }
};

// A proof that is always written (a record without one is refused) and
// always read into a new value.
template <class C>
struct Proof {
  const char* name;
  std::shared_ptr<MerkleProofMulti> C::*p;
  Error write(const C& c, Writer& w, bool) const {
    // No presence byte could tell a reader that the proof is missing, so null has to be an error.
    // The fields before the proof are already in the writer by then, so its content is of no use
    // after this error.
    if (!(c.*p)) return ErrNilValue("AssetProof");
    return (c.*p)->Write(w);
  }
  Error read(C& c, ByteReader& r) const {
    // Read needs an object to fill. It gets a new one, not the one already there, because the old
    // proof may be shared with another record, which must not change with this one.
    c.*p = std::make_shared<MerkleProofMulti>();
    return (c.*p)->Read(r);
  }
};

// F, S, O and OS let a list entry give just a name and a member pointer, with the types deduced
// from the pointer. F would accept a shared_ptr member too, with M as the pointer type, so a field
// gets its presence byte only if its entry says O or OS.
template <class C, class M>
Plain<C, M> F(const char* name, M C::*p) {
  return {name, p, false};
}
template <class C, class M>
Plain<C, M> S(const char* name, M C::*p) {
  return {name, p, true};
}
template <class C, class M>
Opt<C, M> O(const char* name, std::shared_ptr<M> C::*p) {
  return {name, p, false};
}
// Used for KeyBind, whose KeyBindHash is written in both forms, so the hash form still depends on
// the key binding through that digest.
template <class C, class M>
Opt<C, M> OS(const char* name, std::shared_ptr<M> C::*p) {
  return {name, p, true};
}
template <class C, class L>
Tokens<C, L> TG(const char* name, L C::*list, std::optional<Digest> C::*hash,
                std::shared_ptr<MerkleProofMulti> C::*proof) {
  return {name, list, hash, proof};
}
// #List turns the member's name into the JSON key, so the two cannot drift apart: QC_TG(R,
// TokenBalances) gives TG("TokenBalances", &R::TokenBalances, &R::TokenHash, &R::TokenProof). The
// record must name its other two members exactly TokenHash and TokenProof.
#define QC_TG(C, List) TG(#List, &C::List, &C::TokenHash, &C::TokenProof)

template <class C, class T>
Error writeFields(const C& c, Writer& w, bool readable, const T& fs) {
  Error err;
  // The fold over && runs from left to right and stops at the first failure, which gives both the
  // wire order and the error returned. Each step stores the field's result in err and yields true
  // when it is empty. With a null AssetProof, TxTransferAssetObject writes Balance, Target,
  // AssetHash and AssetObjects, then stops with the proof's error.
  std::apply([&](const auto&... f) { (void)((err = f.write(c, w, readable), !err) && ...); }, fs);
  return err;
}
template <class C, class T>
Error readFields(C& c, ByteReader& r, const T& fs) {
  Error err;
  // Each field starts where the one before it left the reader, so nothing more can be read after a
  // failure. The fields before the failing one then hold new values, those after it their old
  // ones.
  std::apply([&](const auto&... f) { (void)((err = f.read(c, r), !err) && ...); }, fs);
  return err;
}
// ---------------------------------------------------------------------------
// The field lists, in wire order.

template <class C>
struct Layout;

// Specialises Layout for one record; a type with no list fails to compile where fields() is
// called. R stands for the record inside the entries. The tuple is a local static, built once at
// the first call, which the language makes thread-safe. The arguments are variadic because the
// commas in an entry such as Heights<R>{"Spent", &R::Spent} split it, and __VA_ARGS__ joins the
// pieces again.
#define QC_LAYOUT(C, ...)                            \
  template <>                                        \
  struct Layout<C> {                                 \
    static const auto& fields() {                    \
      using R = C;                                   \
      static const auto f = std::make_tuple(__VA_ARGS__); \
      return f;                                      \
    }                                                \
  };

// An entry's place is part of the format: moving, adding or dropping one changes the stored bytes
// and, unless it is stored-only, the hash form, so data already stored would no longer read back.
// Renaming one changes its JSON key. A new record whose whole body is its list also goes into
// QC_TX_LAID_OUT, or the definitions made from that macro leave it out.
QC_LAYOUT(TxGenesisAccount, F("Balance", &R::Balance), F("Addr", &R::Addr), F("Key", &R::Key),
          F("ValidateKey", &R::ValidateKey), F("KeyBindHash", &R::KeyBindHash), OS("KeyBind", &R::KeyBind))
QC_LAYOUT(TxOpenAccount, F("RefLink", &R::RefLink), F("Balance", &R::Balance), F("Addr", &R::Addr),
          F("Host", &R::Host), F("Key", &R::Key), F("ValidateKey", &R::ValidateKey),
          F("KeyBindHash", &R::KeyBindHash), F("TokenBalances", &R::TokenBalances), F("TokenHash", &R::TokenHash),
          F("Args", &R::Args), OS("KeyBind", &R::KeyBind))
QC_LAYOUT(TxBecomeHost, F("Balance", &R::Balance), F("PrevHost", &R::PrevHost), F("ValidateKey", &R::ValidateKey))
QC_LAYOUT(TxBecomeGuest, F("TargetHost", &R::TargetHost), F("Balance", &R::Balance), F("PrevHost", &R::PrevHost),
          F("RequesterProofHash", &R::RequesterProofHash), S("RequesterProof", &R::RequesterProof),
          O("PrevVPKey", &R::PrevVPKey))
QC_LAYOUT(TxTransferCoin, F("Target", &R::Target), F("Amount", &R::Amount), F("Balance", &R::Balance))
QC_LAYOUT(TxTransferCoinExpress, F("Source", &R::Source), F("Target", &R::Target), F("Amount", &R::Amount))
QC_LAYOUT(TxActivateCoin, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          Heights<R>{"Spent", &R::Spent})
QC_LAYOUT(TxActivateIncentive, F("EarnedShard", &R::EarnedShard), F("EarnedRound", &R::EarnedRound),
          F("Amount", &R::Amount), F("Balance", &R::Balance), F("VoteCastCount", &R::VoteCastCount),
          F("PivotHash", &R::PivotHash), F("Proof", &R::Proof))
QC_LAYOUT(TxChangeKeypair, F("NewKey", &R::NewKey), F("Balance", &R::Balance), F("KeyBindHash", &R::KeyBindHash),
          OS("KeyBind", &R::KeyBind))
QC_LAYOUT(TxPostData, F("Balance", &R::Balance), F("Label", &R::Label), F("Data", &R::Data),
          F("DataProof", &R::DataProof), F("DataHash", &R::DataHash), F("PrevStoredData", &R::PrevStoredData))
QC_LAYOUT(TxCreateToken, F("Balance", &R::Balance), F("TokenBalance", &R::TokenBalance),
          F("TokenProof", &R::TokenProof), F("TokenHash", &R::TokenHash), F("LockupAmount", &R::LockupAmount))
QC_LAYOUT(TxBurnToken, F("Amount", &R::Amount), F("Balance", &R::Balance), F("Token", &R::Token),
          F("TokenProof", &R::TokenProof), F("TokenHash", &R::TokenHash))
QC_LAYOUT(TxTransferToken, F("Target", &R::Target), F("Amount", &R::Amount), F("Balance", &R::Balance),
          QC_TG(R, Tokens))
QC_LAYOUT(TxActivateToken, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          QC_TG(R, Tokens))
QC_LAYOUT(TxCreateAssetObject, F("Balance", &R::Balance), F("AssetHash", &R::AssetHash),
          F("AssetProof", &R::AssetProof), F("LockupAmount", &R::LockupAmount), Object<R>{"Object", &R::Object})
QC_LAYOUT(TxTransferAssetObject, F("Balance", &R::Balance), F("Target", &R::Target), F("AssetHash", &R::AssetHash),
          TransferList<R>{"AssetObjects", &R::AssetObjects}, Proof<R>{"AssetProof", &R::AssetProof})
QC_LAYOUT(TxActivateAssetObject, F("RefLink", &R::RefLink), F("Balance", &R::Balance),
          F("AssetHash", &R::AssetHash), TransferList<R>{"AssetObjects", &R::AssetObjects},
          Proof<R>{"AssetProof", &R::AssetProof})
QC_LAYOUT(TxBurnAssetObject, F("Balance", &R::Balance), F("Target", &R::Target), F("AssetHash", &R::AssetHash),
          TransferList<R>{"AssetObjects", &R::AssetObjects}, Proof<R>{"AssetProof", &R::AssetProof})
QC_LAYOUT(TxRevoke, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          QC_TG(R, TokenBalances), O("Optional", &R::Optional))
QC_LAYOUT(TxCloseAccount, F("Target", &R::Target), F("Amount", &R::Amount), F("TokenAmounts", &R::TokenAmounts),
          F("AssetProofObjects", &R::AssetProofObjects))
QC_LAYOUT(TxActivateAllAssets, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          F("AssetProofObjects", &R::AssetProofObjects), O("AssetHash", &R::AssetHash), QC_TG(R, Tokens))
QC_LAYOUT(TxProvideScript, F("Target", &R::Target), F("TargetAfterTimeLock", &R::TargetAfterTimeLock),
          F("Amount", &R::Amount), F("Balance", &R::Balance), F("TimeLock", &R::TimeLock), F("Args", &R::Args),
          F("ScriptProvide", &R::ScriptProvide), F("ScriptAccept", &R::ScriptAccept), QC_TG(R, Tokens))
QC_LAYOUT(TxAcceptScript, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          F("Args", &R::Args), F("SignTypeN", &R::SignTypeN), QC_TG(R, TokenBalances))
QC_LAYOUT(TxAcceptScriptAfterTimeLock, F("RefLink", &R::RefLink), F("Amount", &R::Amount),
          F("Balance", &R::Balance), QC_TG(R, TokenBalances))
QC_LAYOUT(TxCreateSynthAccount, F("Target", &R::Target), F("Amount", &R::Amount), F("Balance", &R::Balance))
QC_LAYOUT(TxActivateOpenSynthAccount, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance),
          F("Addr", &R::Addr))
QC_LAYOUT(TxPostDataSynthAccount, F("Target", &R::Target), F("Amount", &R::Amount), F("Balance", &R::Balance),
          F("Label", &R::Label), F("Data", &R::Data))
QC_LAYOUT(TxActivateDataSynthAccount, F("RefLink", &R::RefLink), F("Amount", &R::Amount),
          F("Balance", &R::Balance), F("Label", &R::Label), F("PrevStoredData", &R::PrevStoredData),
          F("Data", &R::Data))
QC_LAYOUT(TxLockStakeForVme, F("VmeId", &R::VmeId), F("LockAmount", &R::LockAmount),
          F("LockBalance", &R::LockBalance), F("Balance", &R::Balance))
QC_LAYOUT(TxUnlockStake, F("VmeId", &R::VmeId), F("UnlockAmount", &R::UnlockAmount),
          F("LockBalance", &R::LockBalance), F("Balance", &R::Balance))
QC_LAYOUT(TxCreateVmEngine, F("Balance", &R::Balance), F("SysId", &R::SysId), F("SysType", &R::SysType),
          F("LockAmount", &R::LockAmount), F("LockBalance", &R::LockBalance))
QC_LAYOUT(TxActivateOpenVmEngine, F("RefLink", &R::RefLink), F("SysType", &R::SysType), F("SysId", &R::SysId))
QC_LAYOUT(TxVmEngineBlock, F("Block", &R::Block))
QC_LAYOUT(TxCreateContract, F("Target", &R::Target), F("FuelLimit", &R::FuelLimit), F("Amount", &R::Amount),
          F("Balance", &R::Balance), F("Until", &R::Until), F("SysId", &R::SysId), F("SysType", &R::SysType),
          F("Code", &R::Code), QC_TG(R, Tokens))
QC_LAYOUT(TxCallContract, F("Target", &R::Target), F("FuelLimit", &R::FuelLimit), F("Amount", &R::Amount),
          F("Balance", &R::Balance), F("Func", &R::Func), F("ArgData", &R::ArgData), QC_TG(R, Tokens))
QC_LAYOUT(TxActivateOpenContract, F("VmResult", &R::VmResult), F("FuelLimit", &R::FuelLimit),
          F("Amount", &R::Amount), F("TokenAmounts", &R::TokenAmounts), F("TokenHash", &R::TokenHash),
          F("Gathered", &R::Gathered), F("Addr", &R::Addr), F("SysId", &R::SysId), F("SysType", &R::SysType),
          F("Code", &R::Code))
QC_LAYOUT(TxActivateCallContract, F("VmResult", &R::VmResult), F("FuelLimit", &R::FuelLimit),
          F("Amount", &R::Amount), F("Func", &R::Func), F("ArgData", &R::ArgData), F("Gathered", &R::Gathered),
          QC_TG(R, TokenAmounts))
QC_LAYOUT(TxActivateContractTransfer, F("Contract", &R::Contract), F("RefVmResult", &R::RefVmResult),
          F("Amount", &R::Amount), F("Balance", &R::Balance), QC_TG(R, TokenBalances))
QC_LAYOUT(TxContractTransferReward, F("Target", &R::Target), F("RewardAmount", &R::RewardAmount),
          F("Gathered", &R::Gathered), F("RefHeight", &R::RefHeight))
QC_LAYOUT(TxActivateContractReward, F("RefLink", &R::RefLink), F("Amount", &R::Amount), F("Balance", &R::Balance))
QC_LAYOUT(TxLeadVtx, F("Contract", &R::Contract), F("Target", &R::Target), F("Amount", &R::Amount),
          F("TokenAmount", &R::TokenAmount))
QC_LAYOUT(TxFinalize, F("Target", &R::Target), F("Amount", &R::Amount))

// TxActivateContractResult: fields around its branch, then its tokens.
QC_LAYOUT(TxActivateContractResult, F("Contract", &R::Contract), F("CallIndex", &R::CallIndex),
          F("Balance", &R::Balance))
inline const auto& resultTokens() {
  // A tuple of one, so that writeFields and readFields take it like any other list. It stands
  // apart because the branch comes between the fields and the tokens, which is also why the record
  // is not in QC_TX_LAID_OUT. The type is spelled out since R exists only inside fields().
  static const auto t = std::make_tuple(QC_TG(TxActivateContractResult, TokenBalances));
  return t;
}


#undef QC_LAYOUT
#undef QC_TG

// The records whose whole body is their field list, for the definitions made
// from the lists.
// clang-format off
#define QC_TX_LAID_OUT(X) \
  X(TxGenesisAccount) \
  X(TxOpenAccount) \
  X(TxBecomeHost) \
  X(TxBecomeGuest) \
  X(TxTransferCoin) \
  X(TxTransferCoinExpress) \
  X(TxActivateCoin) \
  X(TxActivateIncentive) \
  X(TxChangeKeypair) \
  X(TxPostData) \
  X(TxCreateToken) \
  X(TxBurnToken) \
  X(TxTransferToken) \
  X(TxActivateToken) \
  X(TxCreateAssetObject) \
  X(TxTransferAssetObject) \
  X(TxActivateAssetObject) \
  X(TxBurnAssetObject) \
  X(TxRevoke) \
  X(TxCloseAccount) \
  X(TxActivateAllAssets) \
  X(TxProvideScript) \
  X(TxAcceptScript) \
  X(TxAcceptScriptAfterTimeLock) \
  X(TxCreateSynthAccount) \
  X(TxActivateOpenSynthAccount) \
  X(TxPostDataSynthAccount) \
  X(TxActivateDataSynthAccount) \
  X(TxLockStakeForVme) \
  X(TxUnlockStake) \
  X(TxCreateVmEngine) \
  X(TxActivateOpenVmEngine) \
  X(TxVmEngineBlock) \
  X(TxCreateContract) \
  X(TxCallContract) \
  X(TxActivateOpenContract) \
  X(TxActivateCallContract) \
  X(TxActivateContractTransfer) \
  X(TxContractTransferReward) \
  X(TxActivateContractReward) \
  X(TxLeadVtx) \
  X(TxFinalize)
// clang-format on

}  // namespace qc::types::tx::txlayout
