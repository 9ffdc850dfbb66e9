// Blocks through two adapters on loopback: throughput (blocks/s) and the
// p99 latency from SendToPeer to the facade's receive, without loss.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "network/peerxnet/peerxnet_test.h"
#include "util/osfile/osfile.h"

namespace qc::network::peerxnet {
namespace {

using Clock = std::chrono::steady_clock;

// A facade that records the arrival time of each numbered message.
class TimingFacade final : public IFacadeNetworkReceiver {
 public:
  NetworkTime GetNetworkTime() override { return NetworkTime(types::GetCurrentTime()); }
  Error OnPeerConnect(NodeID, ShardNum, const std::string&, int16_t) override {
    connected++;
    return {};
  }
  Error OnPeerDisconnect(NodeID) override { return {}; }
  Error OnReceiveFromPeer(NodeID, const Chunk& data) override {
    if (data.size() < 8) return {};
    int64_t sent = 0;
    std::memcpy(&sent, data.data(), 8);
    const int64_t now = Clock::now().time_since_epoch().count();
    std::lock_guard g(mu);
    latencies.push_back(now - sent);
    return {};
  }
  std::atomic<int> connected{0};
  std::mutex mu;
  std::vector<int64_t> latencies;
};

void BM_BlocksOverLoopback(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("pxbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  qc::util::osfile::SetWd(dir.string());
  testing::Side a, b;
  auto sa = pxnet::OpenUDPSocket(false, 0, "127.0.0.1");
  auto sb = pxnet::OpenUDPSocket(false, 0, "127.0.0.1");
  if (!sa.ok() || !sb.ok()) {
    state.SkipWithError("no loopback socket");
    return;
  }
  a.at = (*sa)->LocalAddr();
  b.at = (*sb)->LocalAddr();
  a.sock = std::move(*sa);
  b.sock = std::move(*sb);
  testing::PreparePair(a, b);
  TimingFacade timing;
  b.net.InitNetwork(&timing);
  if (a.net.Connect(0, a.id, a.pk, a.sk, 0) || b.net.Connect(0, b.id, b.pk, b.sk, 0) ||
      !pxnet::testing::Eventually([&] { return a.facade.Connects(b.id) == 1 && timing.connected.load() == 1; },
                                  std::chrono::seconds(60))) {
    state.SkipWithError("nodes did not connect");
    return;
  }
  const size_t batch = size_t(state.range(0));
  size_t total = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < batch; i++) {
      types::Bytes msg(200, 0x5a);
      const int64_t now = Clock::now().time_since_epoch().count();
      std::memcpy(msg.data(), &now, 8);
      (void)a.net.SendToPeer(b.id, false, {DataSlice::FromBytes(std::move(msg))});
    }
    total += batch;
    const bool all = pxnet::testing::Eventually(
        [&] {
          std::lock_guard g(timing.mu);
          return timing.latencies.size() >= total;
        },
        std::chrono::seconds(60));
    if (!all) {
      state.SkipWithError("blocks lost");
      break;
    }
  }
  std::vector<int64_t> lat;
  {
    std::lock_guard g(timing.mu);
    lat = timing.latencies;
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p99_ms"] = double(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1e6;
    state.counters["p50_ms"] = double(lat[lat.size() / 2]) / 1e6;
  }
  state.counters["blocks_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  (void)a.net.Disconnect();
  (void)b.net.Disconnect();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_BlocksOverLoopback)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace qc::network::peerxnet
