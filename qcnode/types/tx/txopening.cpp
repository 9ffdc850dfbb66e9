/*
 * Checks the table of account classes while compiling and, at run time, an opening transaction
 * against the address it opens. AccountClassOf uses the class number as an index and ChainOpenedBy
 * searches the rows, so the build fails if a row is out of place or the table disagrees with
 * IsNewAccountKind. CheckOpeningAddress tests the class first and then, for engines and contracts,
 * the address named in the record.
 */
#include "types/tx/txopening.h"

#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"

namespace qc::types::inline tx {

namespace {

// Each class at its number, and the kinds the classes list are exactly the
// kinds that open a chain, each under one class.
constexpr bool classesInPlace() {
  for (size_t i = 0; i < kAccountClasses.size(); ++i)
    if (kAccountClasses[i].cls != i) return false;
  return true;
}
static_assert(classesInPlace(), "every kAccountClasses row stands at its class");

constexpr bool openingsAreTheNewAccountKinds() {
  for (TxType t = 0; t < TX_END; ++t) {
    // A count and not a flag, so a kind listed under two classes gives 2 and fails as well. Only
    // openingCount slots are read: the unused ones are zero, which could pass for a kind.
    int listed = 0;
    for (const AccountClassRow& r : kAccountClasses)
      for (uint8_t i = 0; i < r.openingCount; ++i) listed += r.openings[i] == t ? 1 : 0;
    if (listed != (IsNewAccountKind(t) ? 1 : 0)) return false;
  }
  return true;
}
static_assert(openingsAreTheNewAccountKinds(), "every kind that opens a chain opens one class's, and no other kind");

}  // namespace

std::string NoChainForClass(AccountClass c) {
  const std::string number = std::to_string(int(c));
  if (const AccountClassRow* r = AccountClassOf(c))
    return "an account of class " + number + " (" + r->name + ") has no transaction chain";
  return "account class " + number + " is no class of account";
}

Error CheckOpeningAddress(const Address& addr, const TxData& tx) {
  const std::optional<AccountClass> opens = ChainOpenedBy(tx.Type);
  if (!opens || addr[addressClassOffset] != *opens) return Error::Text("addr is not in proper range");
  switch (tx.Type) {
    case TX_ACTIVATE_OPEN_VME: {
      const auto* t = dynamic_cast<const TxActivateOpenVmEngine*>(&tx);
      if (!t) return util::cerrors::New(util::cerrors::E_InvalidTx);
      if (t->SysId != addr) return Error::Text("sysId != addr");
      return {};
    }
    case TX_ACTIVATE_OPEN_CONTRACT: {
      const auto* t = dynamic_cast<const TxActivateOpenContract*>(&tx);
      if (!t) return util::cerrors::New(util::cerrors::E_InvalidTx);
      if (t->Addr != addr) return Error::Text("addr mismatch");
      return {};
    }
    default:
      return {};
  }
}

}  // namespace qc::types::tx
