/*
 * Tests the preview broadcast at two levels: the written form of its record alone, then its path
 * through a three-node in-process shard into each node's preview pools. Small builders make the
 * engine address, contracts, transaction states and lists, and a stub runner check in each ledger
 * decides whose previews are accepted. A shard test first fills the stubs' contract lists, then
 * broadcasts from one node, calls Settle and reads the pool sizes node by node. The last test
 * leaves previews aside and reads the vote credits of a node's local context.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ledger/vmpreview/contract_preview.h"
#include "node/localproc/contractproc.h"
#include "node/localproc/testshard_test.h"

namespace qc::node::localproc {
namespace {

using lctest::TestShard;

// Only the first and the last of the 24 bytes are set, so kCpContractA and kCpContractB differ in
// byte 0 alone.
Address cpAddr(uint8_t b, uint8_t cls) {
  Address a{};
  a[0] = b;
  a[23] = cls;
  return a;
}

const Address kCpVmId = cpAddr(90, 3);
const Address kCpContractA = cpAddr(1, 2);
const Address kCpContractB = cpAddr(2, 2);

// The reference index follows the height: height 0 gives 3 and height 1 gives 4. The hash fills
// one byte, enough to tell two states apart.
std::shared_ptr<types::VmTxState> cpVtx(types::TxHeight height, uint8_t hash) {
  auto v = std::make_shared<types::VmTxState>();
  v->RefLink.RefAddr = cpAddr(50, 0);
  v->RefLink.RefIndex = height + 3;
  v->RefTxRound = 1;
  v->RefTimeoutLimit = 50;
  v->Height = height;
  v->Balance = types::CurrencyFromI64(1);
  v->VMStateHash[0] = hash;
  return v;
}

std::shared_ptr<types::PreviewVtxList> cpList(const Address& contract,
                                              std::vector<std::shared_ptr<types::VmTxState>> vtxs) {
  auto p = std::make_shared<types::PreviewVtxList>();
  p->Addr = contract;
  p->VtxList = std::move(vtxs);
  return p;
}

// Accepts previews of the given VM engine for the contracts it lists.
class CpRunnerCheck final : public ledger::IVmRunnerCheck {
 public:
  // Both gates must pass: the sender is the engine, and the contract is listed. The round plays no
  // part.
  bool IsVmRunner(const Address& sender, const Address& contract, RoundNum) override {
    if (sender != kCpVmId) return false;
    for (const Address& a : contracts)
      if (a == contract) return true;
    return false;
  }
  // Starts empty, which refuses all contracts, so a test must fill it before it broadcasts.
  std::vector<Address> contracts;
};

// A contract without any preview result counts as 0, just like one with an empty pool.
size_t cpPoolSize(ledger::Ledger& l, const Address& contract) {
  ledger::AccountVmPreviewResultPtr r = l.GetAccountVmPreviewResult(contract);
  return r ? r->VtxPool.size() : 0;
}

// EXPECT is used because ASSERT needs a void function; after a failed write the bytes so far are
// still returned.
types::Bytes cpWrite(const msgPropagatePreviewVtxList& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Data();
}

TEST(PreviewVtxRecord, RoundTripAndRefusedCounts) {
  msgPropagatePreviewVtxList m;
  m.vmId = kCpVmId;
  m.results = {cpList(kCpContractA, {cpVtx(0, 1), cpVtx(1, 2)}), cpList(kCpContractB, {})};
  const types::Bytes bytes = cpWrite(m);
  msgPropagatePreviewVtxList back;
  types::BytesReader r(bytes);
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(back.vmId, kCpVmId);
  ASSERT_EQ(back.results.size(), 2u);
  EXPECT_EQ(back.results[0]->Addr, kCpContractA);
  ASSERT_EQ(back.results[0]->VtxList.size(), 2u);
  EXPECT_TRUE(back.results[0]->VtxList[1]->Equal(*m.results[0]->VtxList[1]));
  EXPECT_TRUE(back.results[1]->VtxList.empty());
  // Writing the copy again also covers the fields that are not compared one by one above.
  EXPECT_EQ(cpWrite(back), bytes);

  // A count whose entries cannot fit in the bytes left (25 each) is refused
  // before anything is made; so is a record cut short.
  struct cpCase {
    const char* name;
    types::Bytes data;
  };
  types::Bytes bigCount(kCpVmId.begin(), kCpVmId.end());
  // A count below 128 fits one 7-bit group, so this single byte is the whole count. Two entries
  // need 50 bytes.
  bigCount.push_back(2);  // two entries announced
  bigCount.insert(bigCount.end(), 49, 0);  // one byte short of two
  // Forty bytes hold the vmId (24), the count (1) and 15 bytes of the first address; ten do not
  // even complete the vmId.
  const cpCase cases[] = {
      {"count beyond the bytes", bigCount},
      {"cut inside the first entry", types::Bytes(bytes.begin(), bytes.begin() + 40)},
      {"no vmId", types::Bytes(bytes.begin(), bytes.begin() + 10)},
  };
  for (const cpCase& c : cases) {
    msgPropagatePreviewVtxList bad;
    types::BytesReader rr(c.data);
    EXPECT_TRUE(bad.Unmarshal(rr)) << c.name;
  }
  // A null entry is not written.
  msgPropagatePreviewVtxList withNull;
  withNull.results = {nullptr};
  types::Buffer b;
  EXPECT_TRUE(withNull.Marshal(b));
}

class PreviewPropagation : public ::testing::Test {
 protected:
  PreviewPropagation() : shard(3) {
    for (size_t i = 0; i < shard.Size(); ++i) shard.Node(i).local->SetVmRunnerCheck(&checks[i]);
  }
  // The ledgers hold plain pointers into checks, and checks is destroyed before shard because it
  // is declared after it. The pointers are therefore cleared here, while both still exist.
  ~PreviewPropagation() override {
    for (size_t i = 0; i < shard.Size(); ++i) shard.Node(i).local->SetVmRunnerCheck(nullptr);
  }
  TestShard shard;
  CpRunnerCheck checks[3];
};

TEST_F(PreviewPropagation, EveryNodeOfTheShardTheSenderIncludedFilesThePreviews) {
  for (auto& c : checks) c.contracts = {kCpContractA, kCpContractB};
  ASSERT_FALSE(shard.Ctx(1).PropagatePreviewVtxList(
      kCpVmId, {cpList(kCpContractA, {cpVtx(0, 1), cpVtx(1, 2)}), cpList(kCpContractB, {cpVtx(0, 3)})}));
  shard.Settle();
  for (size_t i = 0; i < shard.Size(); ++i) {
    EXPECT_EQ(cpPoolSize(*shard.Node(i).local, kCpContractA), 2u) << "node " << i;
    EXPECT_EQ(cpPoolSize(*shard.Node(i).local, kCpContractB), 1u) << "node " << i;
  }
}

TEST_F(PreviewPropagation, ARefusedPreviewDoesNotStopTheRest) {
  // Contract A is not run by the engine: its preview is refused, the ones
  // after it are filed.
  for (auto& c : checks) c.contracts = {kCpContractB};
  ASSERT_FALSE(shard.Ctx(0).PropagatePreviewVtxList(
      kCpVmId, {cpList(kCpContractA, {cpVtx(0, 1)}), cpList(kCpContractB, {cpVtx(0, 2), cpVtx(1, 3)})}));
  shard.Settle();
  for (size_t i = 0; i < shard.Size(); ++i) {
    EXPECT_EQ(cpPoolSize(*shard.Node(i).local, kCpContractA), 0u) << "node " << i;
    EXPECT_EQ(cpPoolSize(*shard.Node(i).local, kCpContractB), 2u) << "node " << i;
    // Two lists arrive but one such line is expected, so only the refused list prints it.
    EXPECT_EQ(shard.Node(i).PrintedCount("onReceivePropagatePreviewVtxList, contract:"), 1u) << "node " << i;
  }
}

TEST_F(PreviewPropagation, WaitsWhileSuspendedAndIgnoresEmptyOrUnreadableMessages) {
  for (auto& c : checks) c.contracts = {kCpContractA};
  shard.Facade(2).SuspendMessage(network::St_Stable, true);
  ASSERT_FALSE(shard.Ctx(0).PropagatePreviewVtxList(kCpVmId, {}));
  ASSERT_FALSE(shard.Ctx(0).PropagatePreviewVtxList(kCpVmId, {cpList(kCpContractA, {cpVtx(0, 1)})}));
  // Three bytes are too few for the 24-byte vmId, so the receivers cannot read this record.
  network::MarshalWrapper junk(types::Bytes{1, 2, 3});
  ASSERT_FALSE(shard.Facade(0).BroadcastIM(MSG_PROPAGATE_PREVIEW_VTX_LIST, &junk));
  shard.Settle();
  EXPECT_EQ(cpPoolSize(*shard.Node(1).local, kCpContractA), 1u);
  EXPECT_EQ(cpPoolSize(*shard.Node(2).local, kCpContractA), 0u);
  shard.Facade(2).SuspendMessage(network::St_Stable, false);
  shard.Settle();
  // The message held back during the suspension is filed now, not lost.
  EXPECT_EQ(cpPoolSize(*shard.Node(2).local, kCpContractA), 1u);
}

TEST(LocalDebugHooks, VoteCreditsOfThePivotStateInForce) {
  TestShard shard(3);
  LocalContext& c = shard.Ctx(1);
  // The committee's pivot state: credit 5 per member, in force from round 1.
  EXPECT_EQ(c.DebugGetTotalVoteCredit(), 15u);
  EXPECT_EQ(c.DebugGetCurrentVoteCredit(), 5u);
  EXPECT_EQ(&c.DebugGetConsensusContext(), &c.csc);
  EXPECT_EQ(c.csc.getNodeID().size(), 4u);
  // No pivot state for the round: both are 0.
  shard.Node(1).epoch.pivotStates.clear();
  EXPECT_EQ(c.DebugGetTotalVoteCredit(), 0u);
  EXPECT_EQ(c.DebugGetCurrentVoteCredit(), 0u);
}

}  // namespace
}  // namespace qc::node::localproc
