// The EVM key-value store over a node store that the kill-and-reopen runs
// drive the block database through.
#include "vmengine/evmengine/vmchain/storagedb_test.h"

#include <gtest/gtest.h>

#include "ledger/store/testsupport_test.h"
#include "util/storage/faultstore_test.h"
#include "vmengine/evmengine/evm/core/rawdb/accessors.h"

namespace qc::vmengine::evmengine::vmchain {
namespace {

namespace lt = ledger::testing;

// A key the store lacks is absent; a read the store fails is that failure,
// for Has as for Get, and so for what reads through them (ReadPresent, which
// the engine's records are read with): never a missing key. Before, Has took
// a failed read as a key the store lacks, and a record whose read failed
// read as not stored.
TEST(VmChainStoreKV, AReadTheStoreFailsIsThatFailureNotAMissingKey) {
  lt::TempDir dir;
  util::storage::faulttest::StoreFaults faults;
  auto db = testing::OpenStoreDB(dir.path, util::storage::faulttest::FaultFactory(lt::Ldb(), &faults));
  ASSERT_TRUE(db.ok()) << db.error().text();
  const Bytes stored{'k'}, lacked{'n'}, value{'v', '1'};
  ASSERT_FALSE((*db)->Put(stored, value));
  struct readCase {
    const char* name;
    const Bytes* key;
    bool failing;  // every read of the store fails
  };
  const readCase cases[] = {
      {"a stored key", &stored, false},
      {"a key the store lacks", &lacked, false},
      {"a stored key whose read fails", &stored, true},
      {"a lacked key whose read fails", &lacked, true},
  };
  const std::string failure = dir.path + "/evm: Input/output error";
  for (const readCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    faults.reads = rc.failing ? "/evm" : "";
    const bool present = rc.key == &stored;
    Result<bool> has = (*db)->Has(*rc.key);
    Result<Bytes> got = (*db)->Get(*rc.key);
    Result<std::optional<Bytes>> read = evm::rawdb::ReadPresent(**db, *rc.key);
    if (rc.failing) {
      ASSERT_FALSE(has.ok()) << "a failed read taken as " << (*has ? "present" : "absent");
      EXPECT_EQ(has.error().text(), failure);
      ASSERT_FALSE(got.ok());
      EXPECT_FALSE(util::storage::IsNotStored(got.error()));
      ASSERT_FALSE(read.ok()) << "a failed read taken as " << (*read ? "a value" : "no record");
      EXPECT_EQ(read.error().text(), failure);
    } else {
      EXPECT_EQ(has.value_or(!present), present);
      EXPECT_EQ(got.ok(), present);
      if (!present) {
        EXPECT_TRUE(util::storage::IsNotStored(got.error())) << got.error().text();
      }
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_EQ(*read, present ? std::optional<Bytes>(value) : std::nullopt);
    }
  }
  faults.reads.clear();
  (void)(*db)->Close();
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmchain
