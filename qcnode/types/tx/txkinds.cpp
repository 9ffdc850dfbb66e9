/*
 * Turns the kind list of QC_TX_KINDS into run-time lookups. Code to name indexes kTxKinds
 * directly, name to code goes through a hash map built on first use, and the factory is a switch
 * expanded from the same list. The class tests read the row's class bits, so a new row reaches
 * them all.
 */
#include "types/tx/txkinds.h"

#include <array>
#include <unordered_map>

#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"

namespace qc::types::inline tx {

namespace {

// Each row at its code: the codes are 0..52 in order, each once.
constexpr bool kindsInPlace() {
  // TxKindOf indexes by code, so a misplaced row would answer with another kind's name and
  // classes.
  for (int i = 0; i < TX_END; ++i) {
    if (kTxKinds[i].code != i) return false;
  }
  return true;
}
static_assert(kindsInPlace(), "every QC_TX_KINDS row stands at its code");
static_assert(TX_END == 53);

const std::unordered_map<std::string_view, TxType>& nameMap() {
  // Built once and never freed, so it stays usable during static destruction. The keys view the
  // table's string literals.
  static const auto* m = [] {
    auto* g_mapNameToTxType = new std::unordered_map<std::string_view, TxType>();
    for (int i = 0; i < TX_END; ++i) (*g_mapNameToTxType)[kTxKinds[i].name] = static_cast<TxType>(i);
    return g_mapNameToTxType;
  }();
  return *m;
}

template <class R>
TxPtr make(const TxBase& base) {
  auto r = std::make_shared<R>();
  // Assigns the header part alone; the record's own fields keep their initial values.
  static_cast<TxBase&>(*r) = base;
  return r;
}

}  // namespace

std::string TxTypeString(TxType t) {
  const TxKindRow* k = TxKindOf(t);
  return k ? k->name : "Unknown TX type";
}

std::string TxTypeMarshalJSON(TxType t) { return "\"" + TxTypeString(t) + "\""; }

Error TxTypeUnmarshalJSON(std::string_view data, TxType& t) {
  std::string s;
  s.reserve(data.size());
  for (char c : data)
    if (c != '"') s.push_back(c);
  auto it = nameMap().find(s);
  // "Unknown TX type" is no key, so that output does not read back.
  if (it == nameMap().end()) return util::cerrors::New(util::cerrors::E_UnknownTxType);
  t = it->second;
  return {};
}

std::string GetTxTypeString(const TxData* tx) { return tx ? TxTypeString(tx->Type) : "nil"; }

TxPtr CreateTxData(const TxBase& base) {
  switch (base.Type) {
#define QC_TX_KIND_FACTORY(CODE, NAME, RECORD, ...) \
  case NAME:                                     \
    return make<RECORD>(base);
    QC_TX_KINDS(QC_TX_KIND_FACTORY)
#undef QC_TX_KIND_FACTORY
    default:
      return nullptr;
  }
}

bool IsBranchingTx(const TxData& tx) { return TxKindIs(tx.Type, TxKindRow::BRANCHING); }

bool IsJoiningTx(const TxData& tx) { return TxKindIs(tx.Type, TxKindRow::JOINING); }

bool IsSyntheticTimeStampTx(const TxData& tx) { return TxKindIs(tx.Type, TxKindRow::SYNTHETIC_TIME_STAMP); }

}  // namespace qc::types::tx
