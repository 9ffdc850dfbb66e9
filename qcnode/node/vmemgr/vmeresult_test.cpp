/*
 * Tests the result records and the delivery of carried packets to an engine. The record tests
 * build small blocks and transaction states with two helpers and check key order, duplicates, the
 * round trip through bytes, the count guard and the merge by height. The last test runs a manager
 * on fake node parts, with an engine that logs to a journal.
 */
#include "node/vmemgr/vmeresult.h"

#include <gtest/gtest.h>

#include "node/vmemgr/vmemgr_test.h"

namespace qc::node::vmemgr {
namespace {

// The tag becomes the single byte of Result, so a test can tell which of two records with equal
// height survived.
std::shared_ptr<types::VtxRec> vmrVtx(types::TxHeight h, uint8_t tag) {
  auto rec = std::make_shared<types::VtxRec>();
  rec->Vtx = std::make_shared<types::VmTxState>();
  rec->Vtx->Height = h;
  rec->Vtx->Result = types::BinData{tag};
  return rec;
}

// Blocks from here differ in nothing but the reward weight, so unequal keys must come from that
// field.
types::VmEngineBlock vmrBlock(uint16_t weight) {
  types::VmEngineBlock b;
  b.Height = 9;
  b.VmRound = 4;
  b.Rewards.push_back(types::VmReward{types::Address{}, weight});
  return b;
}

TEST(VmeResultTest, BlocksDifferingInOneWeightSitSideBySideByKey) {
  vmeResultItem item;
  item.key = vmIdBlkHeightPair{types::Address{}, 9};
  auto a = vmeResult::Make(vmrBlock(1), 10, {});
  auto b = vmeResult::Make(vmrBlock(2), 11, {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->key, (*b)->key);
  EXPECT_TRUE(item.Insert(*a));
  EXPECT_TRUE(item.Insert(*b));
  // The round is 12 instead of 10, yet the insert is refused, because the round is not part of the
  // key.
  EXPECT_FALSE(item.Insert(*vmeResult::Make(vmrBlock(1), 12, {})));  // same block, same key
  ASSERT_EQ(item.results.size(), 2u);
  // Which block comes first depends on the hashes, so the test checks the order of the keys and
  // not that of a and b.
  EXPECT_LT(item.results[0]->key.Compare(item.results[1]->key), 0);
  EXPECT_EQ(item.Find((*b)->key), *b);

  types::Buffer w;
  ASSERT_FALSE(item.Write(w));
  vmeResultItem back;
  types::BytesReader r(w.View());
  ASSERT_FALSE(back.Read(r));
  ASSERT_EQ(back.results.size(), 2u);
  EXPECT_EQ(back.key, item.key);
  EXPECT_EQ(back.results[1]->key, item.results[1]->key);
  EXPECT_TRUE(back.results[1]->block.Equal(item.results[1]->block));
  EXPECT_EQ(r.Len(), 0);
}

TEST(VmeResultTest, CountGuardRefusesBeforeReading) {
  // 1,000 entries (7-bit count 0x87 0x68) need 82,000 bytes.
  for (size_t after : {81'999u, 82'000u}) {
    // The 28 zero bytes are the engine and height pair. The count after them is 7 * 128 + 104 =
    // 1,000, and at 82 bytes each that needs 82,000 bytes, so 81,999 is one short. With 82,000 an
    // error is still expected, but its text is left open.
    types::Bytes data(28, 0);
    data.push_back(0x87);
    data.push_back(0x68);
    data.insert(data.end(), after, 0);
    vmeResultItem item;
    types::BytesReader r(data);
    Error err = item.Read(r);
    EXPECT_TRUE(err) << after;
    if (after == 81'999u) {
      EXPECT_EQ(r.Len(), 81'999) << "nothing may be read after the count";
      EXPECT_NE(err.text().find("read overflow"), std::string::npos) << err.text();
    }
  }
}

TEST(VmeResultTest, MergeKeepsOneEntryPerHeightNewestWins) {
  types::Address acc{};
  acc.fill(1);
  vmengine::VtxRecList stored, in;
  stored.Map[acc] = {vmrVtx(1, 1), vmrVtx(3, 1)};
  // The incoming heights are out of order: 2 goes between 1 and 3, 3 replaces the stored record,
  // and 0 goes to the front. Just height 1 keeps tag 1.
  in.Map[acc] = {vmrVtx(2, 2), vmrVtx(3, 2), vmrVtx(0, 2)};
  MergeVtxRecList(stored, in);
  const auto& got = stored.Map.at(acc);
  ASSERT_EQ(got.size(), 4u);
  const types::TxHeight heights[] = {0, 1, 2, 3};
  const uint8_t tags[] = {2, 1, 2, 2};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i]->Vtx->Height, heights[i]) << i;
    EXPECT_EQ(got[i]->Vtx->Result[0], tags[i]) << i;
  }
}

TEST(VmeResultTest, CarriedPacketReachesOnlyALocalEngine) {
  testutil::FakeNode node;
  testutil::FakeChannel channel;
  testutil::FakeAccountInfo info;
  int tag = 0;
  std::vector<std::string> journal;
  vmengine::RegisterVmEngineFactory(
      [&](const vmengine::VmEngineMakeArgs& a) -> Result<std::unique_ptr<vmengine::IVmEngine>> {
    return std::unique_ptr<vmengine::IVmEngine>(std::make_unique<testutil::FakeEngine>(a, &journal));
  });
  auto mgr = VmEngineManager::InitVmEngineManager(&node, &tag, &channel, &info);
  types::Address id{};
  id.fill(7);
  mgr->SetLocalVmEngine(id);
  mgr->SetVmeConfig(id, VmeConfig{false, "EVM", id});
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, "db", false, nullptr));
  // The factory refers to the local journal, so it must not stay registered after the test; the
  // engine has been prepared by now.
  vmengine::RegisterVmEngineFactory(nullptr);

  vmengine::msgCarryVmBroadcast msg{id, types::BinData{1, 2, 3}};
  types::Buffer b;
  ASSERT_FALSE(msg.Write(b));
  ASSERT_FALSE(mgr->OnReceiveCarryVmBroadcast(b.View()));
  EXPECT_EQ(journal, (std::vector<std::string>{"07 packet 3"}));

  // A packet for an engine that is not here is no error; it just leaves the journal unchanged.
  msg.vmId.fill(8);
  types::Buffer other;
  ASSERT_FALSE(msg.Write(other));
  EXPECT_FALSE(mgr->OnReceiveCarryVmBroadcast(other.View()));
  EXPECT_EQ(journal.size(), 1u);

  // A message cut short, in contrast, must come back as an error.
  types::Bytes cut(b.Data().begin(), b.Data().begin() + 26);
  EXPECT_TRUE(mgr->OnReceiveCarryVmBroadcast(cut));
}

}  // namespace
}  // namespace qc::node::vmemgr
