/*
 * Runs the shared storage contract against the in-memory store, then checks what that store does
 * without a space and how prefix limits are computed.
 */
#include "util/storage/memstorage.h"

#include "util/storage/contract_test.h"

namespace qc::util::storage {
namespace {

struct MemMaker {
  std::shared_ptr<MemStorageSpace> space = std::make_shared<MemStorageSpace>();
  // Initialised from space, so it must stay declared after it; stores from Fresh then see the same
  // tables.
  StorageFactory factory = space->Factory();
  std::shared_ptr<IDataStorage> Fresh() { return factory(); }
  std::string Path(const std::string& name) { return "mem/" + name; }
};

using namespace contract;
INSTANTIATE_TYPED_TEST_SUITE_P(Mem, StorageContract, MemMaker);

TEST(MemStorage, StoresWithoutASpaceStartEmptyOnEachOpen) {
  MemDataStorage s;
  ASSERT_FALSE(s.Open("a", 0));
  ASSERT_FALSE(s.Write(contract::S("k"), contract::S("v")));
  s.Close();
  ASSERT_FALSE(s.Open("a", 0));
  EXPECT_EQ(s.GetKeyCount(), 0);
  // An Error is true on failure: without a space there is no existing data to open read-only.
  EXPECT_TRUE(s.OpenReadOnly("a"));
}

TEST(MemStorage, PrefixRangeLimits) {
  using contract::B;
  struct Case {
    Bytes prefix;
    bool hasLimit;
    Bytes limit;
  };
  const Case cases[] = {
      {B({0x61, 0xFF}), true, B({0x62})},
      {B({0x61, 0x02}), true, B({0x61, 0x03})},
      {B({0x01, 0xFF, 0xFF}), true, B({0x02})},
      {B({0xFF, 0xFF}), false, {}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    PrefixRange r = MakePrefixRange(c.prefix);
    EXPECT_EQ(r.start, c.prefix);
    EXPECT_EQ(r.hasLimit, c.hasLimit);
    EXPECT_EQ(r.limit, c.limit);
  }
}

}  // namespace
}  // namespace qc::util::storage
