// Six nodes on loopback that joined through a boot node; in each iteration
// every node sends a burst of small blocks to the next node of the ring and
// the iteration ends when all of them arrived.
// Counters: blocks_per_s (received blocks per second) and p50_ms / p99_ms
// (latency from the send call to the receiver's queue). Target: p99 under
// 20 ms on an unloaded machine without loss.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "util/osfile/osfile.h"

namespace qc::network::peerxnet::pxnet::phase {
namespace {

using Clock = std::chrono::steady_clock;

// A failed step leaves the constructor early with ok false; the nodes started until then stay in
// the list for the destructor to stop.
struct BenchCluster {
  std::filesystem::path dir;
  std::vector<std::shared_ptr<CNode>> nodes;
  bool ok = false;

  BenchCluster() {
    // The process id keeps benchmark processes running at the same time out of each other's
    // directory.
    dir = std::filesystem::temp_directory_path() / ("pxbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    qc::util::osfile::SetWd(dir.string());
    UseNodeParts();
    std::vector<std::unique_ptr<IDatagramSocket>> socks;
    UDPAddr boot;
    for (int i = 0; i < 6; ++i) {
      // Port 0 lets the system pick a free port. The boot address is thus known only once the
      // first socket is open, so the sockets come before the boot list and the nodes.
      auto s = OpenUDPSocket(false, 0, "127.0.0.1");
      if (!s.ok()) return;
      if (i == 0) boot = (*s)->LocalAddr();
      socks.push_back(std::move(*s));
    }
    // The temporary stream closes at the end of this statement, so the list is on disk before the
    // first node starts.
    std::ofstream(dir / "pxnet.bootnodes.json") << "[\"" << boot.String() << "\"]";
    for (auto& s : socks) {
      auto r = testing::StartTestNode(std::move(s), boot);
      if (!r.ok()) return;
      nodes.push_back(*r);
    }
    ok = testing::Eventually(
        [&] {
          for (auto& n : nodes)
            if (!n->IsConnected()) return false;
          return true;
        },
        std::chrono::seconds(90));
  }
  ~BenchCluster() {
    for (auto& n : nodes) testing::StopTestNode(n);
    SetNodePartsInstaller(nullptr);
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and shared by both burst sizes, so joining happens once and outside the
// timed loop.
BenchCluster& benchCluster() {
  static BenchCluster c;
  return c;
}

void BM_SixNodeRing(benchmark::State& state) {
  BenchCluster& cl = benchCluster();
  if (!cl.ok) {
    state.SkipWithError("cluster did not connect");
    return;
  }
  const int burst = static_cast<int>(state.range(0));
  const size_t n = cl.nodes.size();
  std::vector<double> lat;
  int64_t received = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      CNode& from = *cl.nodes[i];
      // The remainder closes the ring: node 5 sends to node 0.
      CNode& to = *cl.nodes[(i + 1) % n];
      for (int k = 0; k < burst; ++k) {
        // Sender and receiver share one process and its steady clock, so the stamp can be
        // subtracted directly on arrival.
        const int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        types::Bytes body(16, 0);
        std::memcpy(body.data(), &stamp, sizeof stamp);
        PublishBlock blk;
        blk.Data = std::vector<DataSlice>{DataSlice::FromBytes(std::move(body))};
        blk.Includeid = {to.GetNodeID()};
        (void)from.SendBlock(blk);
      }
    }
    int64_t got = 0;
    // Bounds the wait when a block is lost; the iteration then ends with a lower count.
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (got < burst * static_cast<int64_t>(n) && Clock::now() < end) {
      for (auto& node : cl.nodes) {
        // Does not block, so an empty queue cannot delay the reading, and so the measured latency,
        // of the others.
        auto b = node->ReceiveC.TryRecv();
        if (!b) continue;
        ++got;
        if (b->Data.size() != 1 || b->Data[0].View().size() < 8) continue;
        int64_t stamp = 0;
        std::memcpy(&stamp, b->Data[0].View().data(), sizeof stamp);
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        lat.push_back(static_cast<double>(now - stamp) / 1e6);
      }
      std::this_thread::yield();
    }
    received += got;
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::sort(lat.begin(), lat.end());
  // Takes the sorted sample at p times the count, rounded down and held to the last index. A burst
  // of 1 gives 6 blocks in each of 20 iterations, 120 samples: p50 is index 60 and p99 index 118,
  // the second largest.
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * double(lat.size())))]; };
  state.counters["blocks_per_s"] = seconds > 0 ? double(received) / seconds : 0;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
}
BENCHMARK(BM_SixNodeRing)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::phase

