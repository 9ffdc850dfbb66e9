// Intake of one VM engine block (message 509) carrying 1,000 results, one per
// account, each with its Merkle proof: decoding, the check of every record
// against the root, the signature, storing and activating the results into
// the receive lists. Items per second counts results.
#include <benchmark/benchmark.h>

#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmemgr_test.h"
#include "types/assets/merkle.h"
#include "types/contractlog/contractlog.h"

namespace qc::node::vmemgr {
namespace {

// Results, Merkle leaves and accounts share one index i from 0 to 999, so changing this count
// resizes all of them together.
constexpr int vbResults = 1000;

// Puts n in the first two bytes, high byte first, and the class in the last. The largest n used
// here, 1001, gives 0x03 0xE9; above 65535 numbers would repeat.
Address vbAddr(int n, uint8_t cls) {
  Address a{};
  a[0] = static_cast<uint8_t>(n >> 8);
  a[1] = static_cast<uint8_t>(n);
  a[23] = cls;
  return a;
}

struct vbSetup {
  types::VKeyPair keys = *types::GenerateValidationKey(nullptr);
  Address engine = vbAddr(0, types::AccountClass_VmEngine);
  Address signer = vbAddr(1, types::AccountClass_User);
  types::Bytes payload;
  std::vector<Address> accounts;

  vbSetup() {
    std::vector<std::shared_ptr<types::VmTxState>> states;
    std::vector<types::Digest> leaves;
    for (int i = 0; i < vbResults; ++i) {
      // Numbers 0 and 1 belong to the engine and the signer, so the accounts run from 2 to 1001.
      accounts.push_back(vbAddr(i + 2, types::AccountClass_Contract));
      auto s = std::make_shared<types::VmTxState>();
      s->RefLink.RefAddr = signer;
      s->RefLink.RefIndex = i + 1;
      s->Height = 1;
      states.push_back(s);
      // Leaves are pushed in the order of states, because the proof generated below for leaf i is
      // attached to states[i].
      leaves.push_back(*s->CalculateHash());
    }
    auto tree = types::MerkleTree::BuildMerkleTreeFromDigestArray(leaves);
    msgPropagateVmeBlockWithVtx m;
    m.vmId = engine;
    m.block = std::make_shared<types::VmEngineBlock>();
    m.block->Height = 1;
    m.block->RootHash = *tree->GetRootHash();
    for (int i = 0; i < vbResults; ++i) {
      auto rec = std::make_shared<types::VtxRec>();
      rec->Vtx = states[static_cast<size_t>(i)];
      rec->Proof = std::make_shared<types::MerkleProof>(tree->GenerateProof(nullptr, i));
      m.vtxList.Map[accounts[static_cast<size_t>(i)]].push_back(rec);
    }
    m.signer = signer;
    types::Buffer bb;
    (void)m.block->Write(bb);
    // The signature covers the written block alone, not vtxList. The results are tied to it
    // through RootHash, which must therefore be set before the block is written.
    m.sign = *types::SignByValidationKey(&keys.sk, bb.View());
    types::Buffer out;
    (void)m.Write(out);
    payload = out.Take();
  }
};

void BM_BlockIntake1000Results(benchmark::State& state) {
  types::contractlog::EnableLog = false;
  static vbSetup setup;
  int64_t recorded = 0;
  for (auto _ : state) {
    // Each iteration gets a new manager and an empty ledger, so no intake meets results stored by
    // the one before; building them stays outside the timing.
    state.PauseTiming();
    testutil::FakeNode node;
    testutil::FakeLedger ledger;
    testutil::FakeWorld world;
    testutil::FakeChannel channel;
    int tag = 0;
    node.ledger = &ledger;
    node.world = &world;
    node.pubKeys[setup.signer] = setup.keys.pk;
    ledger.engines[setup.engine] = VmIdInfo{setup.engine, "EVM", setup.signer};
    for (const Address& a : setup.accounts) ledger.accounts.insert(a);
    auto mgr = VmEngineManager::InitVmEngineManager(&node, &tag, &channel, nullptr);
    state.ResumeTiming();
    (void)mgr->onReceivePropagateVmeBlockWithVtx(setup.payload);
    recorded += static_cast<int64_t>(ledger.recorded.size());
  }
  // The intake's return value is dropped, so this sum is what shows that each iteration recorded
  // all 1,000 results.
  if (recorded != static_cast<int64_t>(state.iterations()) * vbResults) state.SkipWithError("results were lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * vbResults);
}
BENCHMARK(BM_BlockIntake1000Results)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::node::vmemgr
