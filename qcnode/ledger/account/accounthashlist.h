// A flat list of (address, leaf hash) pairs of a ledger's accounts, for
// debug tools that compare it with a trie snapshot by the two-iterator
// comparison (util/gutil/dbgutil.h).
//
// Written form: the element count as Count7, then per element the 24
// address bytes and the 32 digest bytes as they are (56 bytes each). A
// count that the bytes left cannot hold is refused before anything is
// allocated: "read overflow : <count>*56><left>".
//
// A plain value; one thread at a time.
#pragma once

#include <any>
#include <cstdint>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "util/gutil/dbgutil.h"

namespace qc::ledger::account {

struct AccountHash {
  types::Address addr{};
  types::Digest hash{};
};

inline constexpr uint64_t AccountHashSize = sizeof(types::Address) + sizeof(types::Digest);
static_assert(AccountHashSize == 56);

// Walks a list: stands before its first element; GetKey and GetData give
// the current address (GetData as `const Address*`), GetHash its digest,
// GetNode the element (`const AccountHash*`), valid after a Next that
// returned true.
class ahIterator final : public util::gutil::Iterator<types::Address, types::Digest> {
 public:
  explicit ahIterator(const std::vector<AccountHash>& r) : r(&r) {}
  bool Next() override;
  const types::Address& GetKey() override { return (*r)[static_cast<size_t>(pos)].addr; }
  const types::Digest& GetHash() override { return (*r)[static_cast<size_t>(pos)].hash; }
  std::any GetData() override { return &(*r)[static_cast<size_t>(pos)].addr; }
  std::any GetNode() override { return &(*r)[static_cast<size_t>(pos)]; }

  const std::vector<AccountHash>* r;
  int64_t pos = -1;
};

struct AccountHashList {
  std::vector<AccountHash> list;

  Error Write(types::Writer& w) const;
  // Replaces the list with the one read (its storage reused when the count
  // is the same); an element's read error ends the read.
  Error Read(types::ByteReader& r);
  ahIterator Begin() const { return ahIterator(list); }
};

}  // namespace qc::ledger::account
