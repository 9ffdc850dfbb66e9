#include <gtest/gtest.h>

#include "ledger/directory/directory_test.h"

namespace qc::ledger::directory {

using types::Address;
using types::KeyAddress;
using types::ShardNum;

namespace {

TEST(DirectoryOnDisk, ReadStoreAndDelete) {
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  testing::DirEnv env(space->Factory(), "mem");
  const Address a = testing::Addr(1), b = testing::Addr(2), c = testing::Addr(3);
  env.Add(a, 5, 6);
  env.Add(b, 5, 7);
  // A record that cannot be read is skipped without stopping the load.
  const KeyAddress ck = c.GetKeyAddress();
  ASSERT_FALSE(env.st.dirStorage.GetDataStorage()->Write(types::ByteView(ck.data(), ck.size()), types::Bytes{1, 2, 3}));
  DirectoryInfo fresh;
  ShardNum shard = 0;
  ASSERT_FALSE(fresh.Init(&env.st, &shard, nullptr));
  EXPECT_FALSE(fresh.readDirectory(2));
  ASSERT_EQ(fresh.directory.size(), 2u);
  EXPECT_EQ(fresh.directory.count(a.GetKeyAddress()), 1u);
  EXPECT_EQ(fresh.directory.at(b.GetKeyAddress())->shardChain->info.WorkingShard.Round, 7u);
  EXPECT_FALSE(fresh.directory.count(c.GetKeyAddress()));

  // An entry still in memory is neither deleted nor reported deleted; one
  // that is not in memory cannot be stored.
  EXPECT_FALSE(fresh.deleteDirectoryAccount(a.GetKeyAddress()));
  EXPECT_TRUE(env.st.dirStorage.Dump(a.GetKeyAddress()).ok());
  EXPECT_FALSE(fresh.storeDirectoryAccount(c.GetKeyAddress()));
  fresh.directory.erase(a.GetKeyAddress());
  EXPECT_TRUE(fresh.deleteDirectoryAccount(a.GetKeyAddress()));
  EXPECT_FALSE(env.st.dirStorage.Dump(a.GetKeyAddress()).ok());
  EXPECT_TRUE(fresh.storeDirectoryAccount(b.GetKeyAddress()));
}

}  // namespace
}  // namespace qc::ledger::directory
