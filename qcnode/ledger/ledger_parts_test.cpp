// The Ledger's parts in its layout: each sits at an address its type's
// alignment allows (code that takes a pointer to a part counts on it).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ledger/ledger.h"

namespace qc::ledger {
namespace {

template <class... Part>
std::vector<std::string> misplacedParts(Ledger& l, PartList<Part...>) {
  std::vector<std::string> out;
  const auto check = [&](auto* part, std::size_t align, const char* name) {
    if (reinterpret_cast<std::uintptr_t>(part) % align != 0) out.emplace_back(name);
  };
  (check(static_cast<Part*>(&l), alignof(Part), typeid(Part).name()), ...);
  return out;
}

TEST(LedgerParts, EveryPartSitsWhereItsTypesAlignmentSays) {
  auto l = std::make_unique<Ledger>();
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(l.get()) % alignof(Ledger), 0u);
  EXPECT_EQ(misplacedParts(*l, LedgerParts{}), std::vector<std::string>{});
}

}  // namespace
}  // namespace qc::ledger
