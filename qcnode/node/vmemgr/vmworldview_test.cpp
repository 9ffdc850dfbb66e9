/*
 * Builds a four-shard world on in-memory storage and checks that the view answers as the world
 * does. Storage is enabled and set before the shards are made, and the world is declared before
 * the view that borrows it.
 */
#include "node/vmemgr/vmworldview.h"

#include <gtest/gtest.h>

#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::vmemgr {
namespace {

TEST(WorldVmViewTest, AnswersFromTheWorldInfo) {
  ledger::store::EnableStorage(true);
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  const util::testsupport::TempFolder dir("vmworldview");
  ledger::world::WorldInfo world;
  world.Tag = std::make_shared<const int64_t>(0);
  world.Init();
  ASSERT_FALSE(world.SetStorage(space->Factory(), (dir / "w").string(), false));
  world.SetStorageWritable(true);
  ASSERT_FALSE(world.InitShards(4, 4, nullptr));
  WorldVmView v(&world);
  EXPECT_EQ(v.GetShardCount(), 4);
  // The lowest and highest byte fills and two between them; the expected home uses the same count
  // of 4.
  for (uint8_t b : {0x00, 0x37, 0x80, 0xFF}) {
    types::Address a{};
    a.fill(b);
    EXPECT_EQ(v.CalculateHomeShard(a), ledger::world::CalculateHomeShard(a, 4)) << int(b);
  }
  // A shard the world has, without a validated round state yet, and one it has not.
  EXPECT_EQ(v.GetLatestValidatedNextRound(2), std::optional<types::RoundNum>(0));
  // Shards run from 0 to 3, so 4 is the first one out of range.
  EXPECT_EQ(v.GetLatestValidatedNextRound(4), std::nullopt);
  EXPECT_EQ(v.GetLatestValidatedNextRound(-1), std::nullopt);
  ledger::store::TxListWithShardProof p;
  p.CheckRound = 5;
  auto [ok, err] = v.VerifyTxShardProof(7, p);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(err);
  EXPECT_FALSE(v.IsReliableNodeHost(types::Address{}, 1));
}

}  // namespace
}  // namespace qc::node::vmemgr
