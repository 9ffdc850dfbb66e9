// Catch-up of a fresh engine from a peer, both on LevelDB folders in /tmp,
// seconds per catch-up:
// - the accounts of 10,000 contracts: two engines on the in-memory bus, the
//   fresh one runs its accounts element against the peer (histogram, the
//   peer's difference, the apply), checked against the peer's accounts root;
// - 1,000 contract blocks: the fresh engine holds the first block, the peer
//   plans and packs the rest as its answerer does, the reply's written form
//   goes to the block sync, which checks, re-executes (an engine that runs
//   nothing), stores and installs them; checked against the peer's newest.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/sync/evmblocksync_test.h"
#include "vmengine/evmengine/sync/vmaccountsync.h"
#include "vmengine/evmengine/vmchain/storagedb_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::sync {
namespace {

namespace lt = ledger::testing;
namespace vt = vmledger::testing;

constexpr types::RoundNum benchOpenRound = 1, benchGoalRound = 2;

types::Address benchContract(uint32_t i) {
  types::Address a = vt::ContractAddr(200);
  a[18] = static_cast<uint8_t>(i >> 16);
  a[19] = static_cast<uint8_t>(i >> 8);
  a[20] = static_cast<uint8_t>(i);
  return a;
}

sync::VmEngineSyncContext& benchSync(engine::EngineUnderTest& e) { return *dynamic_cast<sync::VmEngineSyncContext*>(e.ct->SyncContext()); }

// Two engines on one in-memory bus, each on its own LevelDB folder, whose
// packets reach each other through their nodes' carriers. The peer has `n`
// contracts opened in one round, closed by a signed round state.
struct benchAccountsPeers {
  lt::TempDir dir;
  engine::TestFtBus net;
  engine::EngineUnderTest a;
  std::optional<engine::EngineUnderTest> b;
  types::RoundNum lastA = benchOpenRound, lastB = benchGoalRound + 1;
  std::deque<std::pair<engine::Context*, types::Bytes>> carried;
  vmledger::VmRoundState rs;
  types::Digest root{};
  Error err;

  void setUp(engine::EngineUnderTest& e, const std::string& name, int tag, uint8_t host) {
    e.realSync = true;
    e.storeMaker = lt::Ldb();
    e.dbFolder = dir.path + "/" + name;
    e.tag = tag;
    e.Make(&net.Add(), 10, nullptr, lt::Addr(host));
    if (!e.ct) return;
    vt::DefaultVoters().Bind(e.ct->Ledger());
    benchSync(e).ClearPendingSyncElements();
    (void)sync::bindAccountsSync(*e.ct, benchSync(e));
  }

  explicit benchAccountsPeers(uint32_t n) {
    ::qc::ledger::store::EnableStorage(true);
    setUp(a, "peer", 1, 1);
    if (!a.ct) {
      err = Error::Text("peer engine not made");
      return;
    }
    vmledger::VmLedger& l = a.ct->Ledger();
    l.SetLastRoundPtr(&lastA);
    for (uint32_t i = 0; i < n && !err; ++i) {
      types::TxCreateContract ref;
      auto tx = l.CreateVmTxActivateOpenContract(benchOpenRound, benchContract(i), &ref,
                                                 vt::resultOf(i + 1, static_cast<uint8_t>(i)),
                                                 types::BinData(types::Bytes{static_cast<uint8_t>(i), 1}));
      if (!tx.ok()) err = tx.error();
      else err = l.PushVmAccountTx(benchContract(i), *tx).second;
    }
    if (err) return;
    lastA = benchGoalRound;
    root = l.GetAccountsSnapshot(benchGoalRound)->GetRootHash();
    rs = vt::MakeRS(1, benchGoalRound, nullptr, root, &vt::DefaultVoters());
    auto [res, perr] = l.PushRoundState(rs, rs.SignInfo.Validators, {});
    if (perr) err = perr;
    else if (res != ledger::rsresult::WRITE_RS_OK) err = Error::Text("round state not written");
    lastA = benchGoalRound + 1;
  }
  ~benchAccountsPeers() {
    for (engine::EngineUnderTest* e : {&a, b ? &*b : nullptr})
      if (e && e->ct) {
        e->ct->Ledger().SetLastRoundPtr(nullptr);
        e->ct->Ledger().CloseStorage();
      }
  }

  // The fresh engine, which holds the peer's round state and no account.
  Error fresh() {
    b.emplace();
    setUp(*b, "fresh", 2, 2);
    if (!b->ct) return Error::Text("fresh engine not made");
    b->ct->Ledger().SetLastRoundPtr(&lastB);
    a.node.carry = [this](const types::Address&, const types::Bytes& d) { carried.emplace_back(b->ct.get(), d); };
    b->node.carry = [this](const types::Address&, const types::Bytes& d) { carried.emplace_back(a.ct.get(), d); };
    if (b->ct->Ledger().RestoreRoundStateChain({rs}, nullptr) != 1) return Error::Text("chain not restored");
    return {};
  }
  types::Digest freshRoot() {
    vmledger::VmAccountsSnapshotPtr s = b->ct->Ledger().GetAccountsSnapshot(benchGoalRound);
    return s ? s->GetRootHash() : types::BlankDigest;
  }
  // Runs the fresh engine's accounts element and the exchange it starts, in
  // a bounded number of steps.
  Error catchUp() {
    benchSync(*b).SetSyncElements(vmprotocol::vseAccounts);
    benchSync(*b).ProcessPendingSyncElements();
    for (int i = 0; i < 200 && freshRoot() != root; ++i) {
      while (!carried.empty()) {
        auto [to, data] = carried.front();
        carried.pop_front();
        to->OnReceiveVmBroadcast(data);
      }
      net.c.Settle(1);
    }
    if (freshRoot() != root) return Error::Text("accounts root differs from the peer's");
    return b->ct->Ledger().InspectSyncedAccounts(benchGoalRound);
  }
};

void BM_AccountsCatchUp(benchmark::State& state) {
  benchAccountsPeers peers(static_cast<uint32_t>(state.range(0)));
  if (peers.err) {
    state.SkipWithError(peers.err.text().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Error err = peers.fresh();
    state.ResumeTiming();
    if (!err) err = peers.catchUp();
    if (err) {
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
  sync::blocksynctest::DBPtr db;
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
    blocks = sync::blocksynctest::buildChain(*db, *chain, 0, top);
  }
  ~benchBlockPeer() {
    chain.reset();
    if (db) (void)db->Close();
  }
};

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
    sync::blocksynctest::fakeHost host;
    host.db = *opened;
    host.chain = vmchain::NewContractChain(host.db).value();
    host.server = peer.chain.get();
    host.serverDB = peer.db.get();
    const vmchain::BlockPtr& first = peer.blocks.front();
    (void)sync::blocksynctest::storeBlock(*host.db, 0, first->ParentHash());
    if (!host.chain->InsertBlock(first).ok()) err = Error::Text("first block refused");
    // The engine's walk stops short after its limit: no present state.
    const uint64_t top = peer.blocks.size() - 1;
    for (uint64_t i = 0; i < sync::syncBlockMissingLimit; ++i) host.missing.push_back(sync::blocksynctest::dig(peer.blocks[top - i]->GetHash()));
    sync::ContractBlockSync sync(&host);
    std::vector<bool> reports;
    state.ResumeTiming();
    if (!err) err = sync.SyncStateBlock(peer.blocks.back()->GetHash(), [&](bool ok) { reports.push_back(ok); });
    if (!err) {
      std::optional<types::Bytes> answer = host.answer();
      if (!answer || !host.onReply) err = Error::Text("the peer declined");
      else host.onReply(*answer);
    }
    for (int k = 0; k < 4 && !err && reports.empty(); ++k) sync.Outcomes().Run();
    state.PauseTiming();
    if (!err && reports != std::vector<bool>{true})
      err = Error::Text(util::strfmt::Sprintf("sync failed: %s", sync.LastError().text()));
    if (!err && (!host.chain->GetLastBlock() || host.chain->GetLastBlock()->GetHash() != peer.blocks.back()->GetHash()))
      err = Error::Text("the newest block is not the peer's");
    for (const vmchain::BlockPtr& b : peer.blocks)
      if (!err && !sync::blocksynctest::stored(*host.db, b->GetHash())) err = Error::Text("a block of the peer is not stored");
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
}  // namespace qc::vmengine::evmengine::sync
