// Catch-up of a fresh engine from a peer, both on LevelDB folders in /tmp,
// seconds per catch-up:
// - the accounts of 10,000 contracts: the histogram the fresh engine sends,
//   the peer's difference, the reply's written form read back and applied,
//   checked against the peer's accounts root;
// - 1,000 contract blocks: the fresh engine holds the first block, the peer
//   plans and packs the rest as its answerer does, the reply's written form
//   goes to the block sync, which checks, re-executes (an engine that runs
//   nothing), stores and installs them; checked against the peer's newest.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evmblocksync_test.h"
#include "vmengine/evmengine/evmengine_test.h"
#include "vmengine/evmengine/vmaccountsync.h"
#include "vmengine/evmengine/vmledger/histogram.h"
#include "vmengine/evmengine/vmchain/storagedb_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine {
namespace {

namespace lt = ledger::testing;
namespace vt = vmledger::testing;

// Two rounds are enough: the contracts are opened in the first, and the accounts root, the round
// state and the histogram all belong to the second.
constexpr types::RoundNum benchOpenRound = 1, benchGoalRound = 2;

// Bytes 18 to 20 hold the index, high byte first, so indexes below 2^24 give distinct addresses:
// 10,000 is 0x2710 and sets them to 0x00, 0x27, 0x10.
types::Address benchContract(uint32_t i) {
  types::Address a = vt::ContractAddr(200);
  a[18] = static_cast<uint8_t>(i >> 16);
  a[19] = static_cast<uint8_t>(i >> 8);
  a[20] = static_cast<uint8_t>(i);
  return a;
}

// The peer: `n` contracts opened in one round, closed by a signed round state.
struct benchPeer {
  lt::TempDir dir;
  std::optional<vt::LedgerOn> on;
  vmledger::VmRoundState rs;
  types::Digest root{};
  Error err;

  // The first error ends the loop and stays in err, which the benchmark has to check before it
  // uses the peer.
  explicit benchPeer(uint32_t n) {
    on.emplace(dir.path, lt::Ldb(), true);
    vmledger::VmLedger& l = *on->ledger;
    on->last = benchOpenRound;
    for (uint32_t i = 0; i < n && !err; ++i) {
      types::TxCreateContract ref;
      auto tx = l.CreateVmTxActivateOpenContract(benchOpenRound, benchContract(i), &ref,
                                                 vt::resultOf(i + 1, static_cast<uint8_t>(i)),
                                                 types::BinData(types::Bytes{static_cast<uint8_t>(i), 1}));
      if (!tx.ok()) err = tx.error();
      else err = l.PushVmAccountTx(benchContract(i), *tx).second;
    }
    if (err) return;
    on->last = benchGoalRound;
    // The root is read before the round state is made because it goes into it; it is also kept as
    // the value the fresh engine must reach.
    root = l.GetAccountsSnapshot(benchGoalRound)->GetRootHash();
    rs = vt::MakeRS(1, benchGoalRound, nullptr, root, &vt::DefaultVoters());
    // A push can fail in two ways, by an error or by a result code without one, so both are
    // checked.
    auto [res, perr] = l.PushRoundState(rs, rs.SignInfo.Validators, {});
    if (perr) err = perr;
    else if (res != ledger::rsresult::WRITE_RS_OK) err = Error::Text("round state not written");
  }
};

// One catch-up of a fresh engine on its own folder.
Error benchAccountsCatchUp(benchPeer& peer) {
  // Locals are destroyed in reverse order, so the folder declared first outlives the engine that
  // works in it.
  lt::TempDir dir;
  network::BusCluster c;
  ScriptedNodeVm node;
  node.host = lt::Addr(2);
  auto made = MakeVmEngine(FolderEngineArgs(&c.Add(0, 1), dir.path, lt::Ldb()));
  if (!made.ok()) return made.error();
  Context& ct = **made;
  const VmeConfig cfg;
  if (Error e = ct.Init(&node, TestEngineId(), false, true, &cfg)) return e;
  // The ledger gets a pointer to this local, not a number, so the variable has to stay alive until
  // the pointer is taken back below.
  types::RoundNum last = benchGoalRound + 1;
  ct.Ledger().SetLastRoundPtr(&last);
  vt::DefaultVoters().Bind(ct.Ledger());
  Error err;
  if (ct.Ledger().RestoreRoundStateChain({peer.rs}, nullptr) != 1) err = Error::Text("chain not restored");
  // One histogram serves both sides: the peer computes its difference from it, and applyReply gets
  // the same object, so the reply is applied against the request it answers.
  auto histo = ct.Ledger().GenerateCurrentAccountHistogram(benchGoalRound);
  if (!err && !histo.ok()) err = histo.error();
  if (!err) {
    auto diff = peer.on->ledger->GenerateAccountsHistogramDiff(*histo, benchGoalRound);
    if (!diff.ok()) err = diff.error();
    msgReplyAccountsSync sent, got;
    if (!err) {
      sent.info = std::move(*diff);
      sent.latestExecutedTxLink = peer.on->ledger->GetLatestExecutedTxLink();
      // The reply goes through its written form so that encoding and decoding are timed as well,
      // and got holds nothing that did not pass through the bytes.
      types::Buffer b;
      err = sent.Marshal(b);
      types::BytesReader r(b.Data());
      if (!err) err = got.Unmarshal(r);
    }
    if (!err) {
      VmEngineSyncContext sc;
      sc.Init(&ct, false);
      VmAccountsSync as(&ct, &sc);
      // The checks run in order and the first failure decides; the roots are compared only after
      // the reply was applied without a resync and the accounts passed inspection.
      if (as.applyReply(benchGoalRound, *histo, got).ResyncNeeded) err = Error::Text("resync needed");
      else if (Error e = ct.Ledger().InspectSyncedAccounts(benchGoalRound)) err = e;
      else if (ct.Ledger().GetAccountsSnapshot(benchGoalRound)->GetRootHash() != peer.root)
        err = Error::Text("accounts root differs from the peer's");
    }
  }
  // The engine is declared before last and so outlives it; without this reset its ledger would
  // keep a pointer to a dead variable while it is torn down.
  ct.Ledger().SetLastRoundPtr(nullptr);
  ct.Ledger().CloseStorage();
  return err;
}

void BM_AccountsCatchUp(benchmark::State& state) {
  ::qc::ledger::EnableStorage(true);
  // The peer is built ahead of the loop and stays out of the measured time, whereas creating,
  // initialising and closing the fresh engine is counted in it.
  benchPeer peer(static_cast<uint32_t>(state.range(0)));
  if (peer.err) {
    state.SkipWithError(peer.err.text().c_str());
    return;
  }
  for (auto _ : state) {
    if (Error err = benchAccountsCatchUp(peer)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.counters["accounts"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AccountsCatchUp)->Arg(10'000)->Unit(benchmark::kSecond)->Iterations(1);

// The peer's chain of blocks 0..top on its own folder.
struct benchBlockPeer {
  lt::TempDir dir;
  blocksynctest::DBPtr db;
  std::unique_ptr<vmchain::VmContractChain> chain;
  std::vector<vmchain::BlockPtr> blocks;
  Error err;

  explicit benchBlockPeer(uint64_t top) {
    auto opened = vmchain::testing::OpenStoreDB(dir.path + "/peer", lt::Ldb());
    if (!opened.ok()) {
      err = opened.error();
      return;
    }
    db = *opened;
    auto c = vmchain::NewContractChain(db);
    if (!c.ok()) {
      err = c.error();
      return;
    }
    chain = std::move(*c);
    // Both ends are included, so a top of 1,000 makes 1,001 blocks, of which the fresh engine
    // lacks 1,000.
    blocks = blocksynctest::buildChain(*db, *chain, 0, top);
  }
  // The chain was made on the database and is released before that closes; db is null if opening
  // failed.
  ~benchBlockPeer() {
    chain.reset();
    if (db) (void)db->Close();
  }
};

// The clock is stopped for the set-up and the final checks, so the time covers the sync alone.
// Each exit starts it again, because the benchmark loop expects a running timer when the iteration
// ends.
Error benchBlocksCatchUp(benchmark::State& state, benchBlockPeer& peer) {
  state.PauseTiming();
  lt::TempDir dir;
  auto opened = vmchain::testing::OpenStoreDB(dir.path, lt::Ldb());
  if (!opened.ok()) {
    state.ResumeTiming();
    return opened.error();
  }
  Error err;
  {
    blocksynctest::fakeHost host;
    host.db = *opened;
    host.chain = vmchain::NewContractChain(host.db).value();
    host.server = peer.chain.get();
    host.serverDB = peer.db.get();
    const vmchain::BlockPtr& first = peer.blocks.front();
    (void)blocksynctest::storeBlock(*host.db, 0, first->ParentHash());
    if (!host.chain->InsertBlock(first).ok()) err = Error::Text("first block refused");
    // The engine's walk stops short after its limit: no present state.
    const uint64_t top = peer.blocks.size() - 1;
    // Hashes are listed from the newest block down: with top 1,000 they are those of blocks 1000,
    // 999, 998 and so on. The limit must not exceed the number of blocks, or top - i would wrap
    // around.
    for (uint64_t i = 0; i < syncBlockMissingLimit; ++i) host.missing.push_back(blocksynctest::dig(peer.blocks[top - i]->GetHash()));
    ContractBlockSync sync(&host);
    std::vector<bool> reports;
    state.ResumeTiming();
    // The callback only records what it is told; the verdict is reached after the clock has
    // stopped.
    if (!err) err = sync.SyncStateBlock(peer.blocks.back()->GetHash(), [&](bool ok) { reports.push_back(ok); });
    if (!err) {
      // The exchange is played by hand in this thread: the host produces the peer's answer, or
      // none if it declines, and onReply hands the bytes back.
      std::optional<types::Bytes> answer = host.answer();
      if (!answer || !host.onReply) err = Error::Text("the peer declined");
      else host.onReply(*answer);
    }
    // The outcome queue is run at most four times, so a sync that never reports ends as an error
    // instead of a hang.
    for (int k = 0; k < 4 && !err && reports.empty(); ++k) sync.Outcomes().Run();
    state.PauseTiming();
    // Exactly one report of success is accepted; no report, a false one or a second one all fail
    // the run.
    if (!err && reports != std::vector<bool>{true})
      err = Error::Text(util::strfmt::Sprintf("sync failed: %s", sync.LastError().text()));
    if (!err && (!host.chain->GetLastBlock() || host.chain->GetLastBlock()->GetHash() != peer.blocks.back()->GetHash()))
      err = Error::Text("the newest block is not the peer's");
    // A right newest block does not prove the ones below it were stored, so each is looked up,
    // block 0 included.
    for (const vmchain::BlockPtr& b : peer.blocks)
      if (!err && !blocksynctest::stored(*host.db, b->GetHash())) err = Error::Text("a block of the peer is not stored");
    host.chain.reset();
    (void)host.db->Close();
  }
  state.ResumeTiming();
  return err;
}

void BM_BlocksCatchUp(benchmark::State& state) {
  benchBlockPeer peer(static_cast<uint64_t>(state.range(0)));
  if (peer.err) {
    state.SkipWithError(peer.err.text().c_str());
    return;
  }
  for (auto _ : state) {
    if (Error err = benchBlocksCatchUp(state, peer)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.counters["blocks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_BlocksCatchUp)->Arg(1'000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace qc::vmengine::evmengine
