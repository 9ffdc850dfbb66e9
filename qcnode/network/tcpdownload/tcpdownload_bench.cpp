// Bulk download throughput on loopback beside a plain TCP copy of the same
// number of bytes in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "network/tcpdownload/client.h"
#include "network/tcpdownload/server.h"

namespace qc::network::tcpdownload {
namespace {

constexpr size_t kBenchBytes = 16 << 20;

// The shift term changes every 2048 bytes, so blocks differ although i * 131 repeats modulo 256:
// b[0] is 0, b[1] is 131 and b[2048] is 1.
Bytes benchBody() {
  Bytes b(kBenchBytes);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 131 + (i >> 11));
  return b;
}

// Times whole downloads, each with its own request, against one server and one client that live
// through all iterations.
void BM_BulkDownload(benchmark::State& state) {
  const auto shared = std::make_shared<const Bytes>(benchBody());
  const Bytes& body = *shared;
  Result<types::FlexKeyPair> key = types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  if (!key.ok()) {
    state.SkipWithError("no key");
    return;
  }
  TcpDownloadServer srv;
  srv.SetIpPort("127.0.0.1:0");
  srv.SetNodeKey(key->pk, key->sk);
  // Runs inside ProcessReceive and hands out the shared buffer, so the 16 MiB body is not copied
  // for each reply.
  srv.SetHandler([&](const Bytes& k, const Bytes&) { return srv.SendReplyShared(k, shared); });
  if (srv.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  TcpDownloadClient cli;
  cli.SetConfigPath("/nonexistent-dir/tcpserver.cfg");
  (void)cli.Start("127.0.0.1:1");
  // The server bound port 0, so its real port is known only after Start.
  cli.SetIpPort("127.0.0.1:" + std::to_string(srv.ListenPort()), 0, key->pk, false);
  uint64_t n = 0;
  for (auto _ : state) {
    std::atomic<int> done{0};
    bool ok = false;
    Bytes req(8);
    // The counter in little-endian order makes requests differ within a run: 258 gives 02 01 and
    // six zeros.
    for (int i = 0; i < 8; ++i) req[size_t(i)] = uint8_t(n >> (8 * i));
    ++n;
    (void)cli.SendRequest(
        req, 0, false, 10 * types::TimeSecond,
        [&](const Bytes& b) {
          // ok is written before the atomic done, so the loop that sees done also sees ok. Only
          // the size is compared.
          ok = b.size() == body.size();
          done = 1;
        },
        [&] { done = 1; });
    // The processing thread's polls, every 200 us (the node polls far less
    // often; the pause keeps the poll from competing with the transfer).
    for (int spins = 0; !done && spins < 200000; ++spins) {
      srv.ProcessReceive();
      cli.CheckReqData();
      // 200000 pauses of 200 us make at least 40 s, well beyond the request's own 10 s limit.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ok) {
      state.SkipWithError("download failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
// Real time, because the transfer runs on other threads while this one mostly sleeps.
BENCHMARK(BM_BulkDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline has no framing, digest or signature, but each iteration includes a new connection
// and a new thread.
void BM_PlainTcpCopy(benchmark::State& state) {
  const Bytes body = benchBody();
  Result<std::unique_ptr<TcpListener>> l = TcpListener::Listen("127.0.0.1:0");
  if (!l.ok()) {
    state.SkipWithError("no listener");
    return;
  }
  const std::string addr = "127.0.0.1:" + std::to_string((*l)->Port());
  for (auto _ : state) {
    std::thread sender([&] {
      std::shared_ptr<TcpConn> c;
      // Bounded, so the sender ends and join returns even if the dial fails.
      for (int i = 0; i < 100 && !c; ++i) {
        Result<std::shared_ptr<TcpConn>> a = (*l)->Accept(100);
        if (a.ok()) c = *a;
      }
      if (!c) return;
      c->SetDeadlineIn(std::chrono::seconds(10));
      // The last piece may be shorter than IO_CHUNK.
      for (size_t at = 0; at < body.size(); at += IO_CHUNK)
        if (c->WriteAll(ByteView(body).subspan(at, std::min(IO_CHUNK, body.size() - at)))) return;
      c->CloseWrite();
    });
    Result<std::shared_ptr<TcpConn>> c = TcpConn::Dial(addr, std::chrono::seconds(5));
    Bytes got;
    if (c.ok()) {
      (*c)->SetDeadlineIn(std::chrono::seconds(10));
      got.resize(body.size());
      for (size_t at = 0; at < got.size(); at += IO_CHUNK)
        if ((*c)->ReadFull(got.data() + at, std::min(IO_CHUNK, got.size() - at))) break;
    }
    // Joined before any break, since destroying a joinable std::thread terminates the program.
    sender.join();
    // Also catches a failed dial, which leaves got empty.
    if (got != body) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_PlainTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qc::network::tcpdownload
