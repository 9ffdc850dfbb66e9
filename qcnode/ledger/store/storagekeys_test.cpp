/*
 * Checks the key layouts of address-keyed tables over an in-memory store. One test compares the
 * bytes of a prefixed key; the other runs the listers over a single table that holds 20-, 24- and
 * 25-byte keys at once. The addresses are built from seeds, so the expected order of each list can
 * be told from the seeds alone.
 */
#include "ledger/store/storagekeys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "util/storage/memstorage.h"

namespace qc::ledger::store {
namespace {

using util::storage::Bytes;

// Counts up from the seed, so the first byte decides the key order: skAddr(1) holds 1 to 24 and
// sorts before skAddr(9) and skAddr(50).
types::Address skAddr(uint8_t seed) {
  types::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed + i);
  return a;
}

Bytes skText(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(StorageKeys, PrefixByteBeforeTheAddress) {
  const types::Address a = skAddr(1);
  const Bytes k = MakeIdAddrKey('s', a);
  ASSERT_EQ(k.size(), 25u);
  EXPECT_EQ(k[0], 0x73);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), k.begin() + 1));
}

// Each lister takes the keys of its own layout, in key order, and passes
// over the others; without a store it lists nothing and keeps the list.
TEST(StorageKeys, ListersPickTheirLayout) {
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  util::storage::BaseStorage table;
  table.SetStorage(space->Factory()());
  ASSERT_FALSE(table.Open("mem/keys", 2));
  table.SetWritable(true);
  auto put = [&](const Bytes& k, std::string_view v) { return table.GetDataStorage()->Write(k, skText(v)); };
  const types::Address a1 = skAddr(1), a2 = skAddr(50), a3 = skAddr(9);
  // a2 goes in before a1 here, and a3 before a1 below, so a lister that returned insertion order
  // would fail the comparisons.
  ASSERT_FALSE(put(Bytes(a2.begin(), a2.end()), "acc2"));
  ASSERT_FALSE(put(Bytes(a1.begin(), a1.end()), "acc1"));
  ASSERT_FALSE(put(MakeIdAddrKey(98, a3), "id98-a3"));
  ASSERT_FALSE(put(MakeIdAddrKey(98, a1), "id98-a1"));
  ASSERT_FALSE(put(MakeIdAddrKey(97, a2), "id97-a2"));
  // Twenty bytes of 0x33; the length alone makes it a key address.
  ASSERT_FALSE(put(Bytes(20, 0x33), "keyaddr"));

  std::vector<types::Address> plain;
  ASSERT_FALSE(GetAddrKeys(table, plain));
  EXPECT_EQ(plain, (std::vector<types::Address>{a1, a2}));

  std::vector<types::Address> with98;
  ASSERT_FALSE(GetIdAddrKeys(table, 98, with98));
  EXPECT_EQ(with98, (std::vector<types::Address>{a1, a3}));

  std::vector<types::KeyAddress> kas;
  ASSERT_FALSE(GetKeyAddrKeys(table, kas));
  ASSERT_EQ(kas.size(), 1u);
  EXPECT_EQ(kas[0][0], 0x33);

  util::storage::BaseStorage none;
  std::vector<types::Address> kept{a3};
  EXPECT_FALSE(GetAddrKeys(none, kept));
  EXPECT_FALSE(GetIdAddrKeys(none, 98, kept));
  EXPECT_EQ(kept, (std::vector<types::Address>{a3}));
}

}  // namespace
}  // namespace qc::ledger::store
