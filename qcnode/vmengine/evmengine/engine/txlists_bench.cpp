// Speed of the 601 handler: a signed list of 4 accounts with 4 transactions
// each, read, its sender checked as a runner, its signature verified and the
// list merged into the receive list (lists per second).
#include <benchmark/benchmark.h>

#include "types/tx/txkinds.h"
#include "util/storage/memstorage.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/enginebench.h"
#include "vmengine/evmengine/enginedefaults_test.h"

namespace qc::vmengine::evmengine::engine {
namespace {

// The list of variant v: its transactions differ from every other variant's.
TxList benchList(int v = 0) {
  TxList l;
  for (int a = 0; a < 4; ++a) {
    types::Address addr{};
    addr.fill(static_cast<uint8_t>(a + 1));
    auto& txs = l.Map[addr];
    for (int h = 0; h < 4; ++h) {
      auto tx = std::make_shared<types::TxTransferCoin>();
      tx->Type = types::TX_TRANSFER_COIN;
      tx->Height = static_cast<types::TxHeight>(h + 1);
      tx->PrevLink.fill(static_cast<uint8_t>(h));
      tx->Target.fill(5);
      tx->Target[0] = static_cast<uint8_t>(v & 0xff);
      tx->Target[1] = static_cast<uint8_t>(v >> 8);
      tx->Amount = types::CurrencyFromI64(100 + h);
      tx->Signature.alg = types::KeyAlgorithm_Ed25519;
      tx->Signature.v.assign(64, static_cast<uint8_t>(9 + h));
      txs.push_back(tx);
    }
  }
  return l;
}

struct benchEngine {
  engine::BenchNodeVm node;
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  std::unique_ptr<engine::Context> ct;

  Error Open() {
    node.host.fill(0x11);
    auto kp = types::GenerateValidationKey(nullptr);
    if (!kp.ok()) return kp.error();
    node.keys = *kp;
    engine::MakeVmEngineArgs a;
    a.storeMaker = space->Factory();
    a.dbFolder = "bench";
    a.withEVMContext = false;  // the lists need no contract database
    auto made = engine::MakeVmEngine(a);
    if (!made.ok()) return made.error();
    ct = std::move(*made);
    types::Address id{};
    id.fill(0x22);
    return ct->Init(&node, id, false, true, nullptr);
  }

  // A signed 601 message of the list variant v.
  Result<network::Message> Message(int v) {
    engine::msgPutRecvTxList m;
    m.recvTxs = benchList(v);
    m.recvRound = 7;
    m.sender = node.host;
    auto sb = m.SigningBytes();
    auto sig = types::SignByValidationKey(&node.keys.sk, *sb);
    if (!sig.ok()) return sig.error();
    m.sign = *sig;
    types::Buffer b;
    (void)m.Marshal(b);
    network::Message msg;
    msg.Data = network::Chunk(b.Take());
    return msg;
  }
};

// The same list delivered again and again.
void BM_RecvTxListHandled(benchmark::State& state) {
  benchEngine e;
  if (e.Open()) return state.SkipWithError("no engine");
  auto msg = e.Message(0);
  if (!msg.ok()) return state.SkipWithError("sign failed");
  for (auto _ : state)
    if (e.ct->onReceivePutRecvTxList(*msg)) state.SkipWithError("refused");
  state.counters["lists_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("target >= 10k/s");
}
BENCHMARK(BM_RecvTxListHandled);

// Every list seen for the first time (new transactions, a new signature),
// all from one runner.
constexpr int firstSeenLists = 2048;
void BM_RecvTxListFirstSeen(benchmark::State& state) {
  benchEngine e;
  if (e.Open()) return state.SkipWithError("no engine");
  std::vector<network::Message> msgs;
  msgs.reserve(firstSeenLists);
  for (int v = 0; v < firstSeenLists; ++v) {
    auto msg = e.Message(v);
    if (!msg.ok()) return state.SkipWithError("sign failed");
    msgs.push_back(std::move(*msg));
  }
  size_t i = 0;
  for (auto _ : state)
    if (e.ct->onReceivePutRecvTxList(msgs[i++ % msgs.size()])) state.SkipWithError("refused");
  state.counters["lists_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("target >= 10k/s");
}
BENCHMARK(BM_RecvTxListFirstSeen)->Iterations(firstSeenLists);

}  // namespace
}  // namespace qc::vmengine::evmengine::engine
