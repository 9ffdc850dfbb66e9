// The opening of an account's transaction chain: the account classes (an
// address's last byte) with their names, the kinds that open a chain of
// each class, and what an opening by activation must say of the address it
// opens. The ledger's push of an opening and the account sync's restore of
// a chain's first transaction both check through these, so that a node
// takes from its peers' answers exactly the openings it takes when it
// applies them itself.
//
// Constant tables and pure functions: any thread may use them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "types/core/address.h"
#include "types/tx/tx.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/error.h"

namespace qc::types::inline tx {

// One account class: its name and the kinds that open its chain (none:
// the class takes no chain of its own). Keyless classes hold only
// transactions the network makes, with no signature of a key.
struct AccountClassRow {
  AccountClass cls;
  const char* name;
  std::array<TxType, 2> openings;
  uint8_t openingCount;
  bool keyless;
};

// Every class, at its number: a user account opens with its genesis
// transaction or its opening, a synthetic account, a contract and a VM
// engine with the activation that opens them; the token and asset ids and
// the observer take no chain.
inline constexpr std::array<AccountClassRow, Max_AccountClass> kAccountClasses = {{
    {AccountClass_User, "user", {TX_GENESIS_ACCOUNT, TX_OPEN_ACCOUNT}, 2, false},
    {AccountClass_Synthetic, "synthetic account", {TX_ACTIVATE_OPEN_SA}, 1, true},
    {AccountClass_Contract, "contract", {TX_ACTIVATE_OPEN_CONTRACT}, 1, true},
    {AccountClass_VmEngine, "VM engine", {TX_ACTIVATE_OPEN_VME}, 1, true},
    {AccountClass_UserToken, "user token", {}, 0, false},
    {AccountClass_ContractToken, "contract token", {}, 0, false},
    {AccountClass_Observer, "observer", {}, 0, false},
    {AccountClass_AssetNFT, "asset NFT", {}, 0, false},
    {AccountClass_AssetToken, "asset token", {}, 0, false},
}};

// The row of a class; none beyond the last class.
constexpr const AccountClassRow* AccountClassOf(AccountClass c) {
  return c < kAccountClasses.size() ? &kAccountClasses[c] : nullptr;
}

// The class of account whose chain the kind opens; none for a kind that
// opens no chain.
constexpr std::optional<AccountClass> ChainOpenedBy(TxType t) {
  for (const AccountClassRow& r : kAccountClasses)
    for (uint8_t i = 0; i < r.openingCount; ++i)
      if (r.openings[i] == t) return r.cls;
  return std::nullopt;
}

// Whether the class's chains hold only transactions with no key's
// signature (made by the network): synthetic accounts, contracts and VM
// engines.
constexpr bool IsKeylessAccountClass(AccountClass c) {
  const AccountClassRow* r = AccountClassOf(c);
  return r && r->keyless;
}

// The refusal of a chain for an address whose class takes none, naming the
// class ("an account of class 4 (user token) has no transaction chain"); a
// number beyond the classes is named as such.
std::string NoChainForClass(AccountClass c);

// The push's checks of an opening by activation against the address it
// opens, which need nothing of the ledger: the address's class is the one
// the kind opens ("addr is not in proper range"), an engine's opening names
// the engine ("sysId != addr") and a contract's the contract ("addr
// mismatch"). A record that is not its kind's is an invalid transaction
// (E_InvalidTx).
Error CheckOpeningAddress(const Address& addr, const TxData& tx);

}  // namespace qc::types::tx
