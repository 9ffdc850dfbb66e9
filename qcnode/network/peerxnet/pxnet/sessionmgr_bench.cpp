// Session transport on loopback sockets.
//
// BM_SessionStreamBesideRawUDP: in each iteration one batch of large
// messages goes over an encrypted session between two managers, and the same
// number of bytes goes as raw 1280-byte UDP datagrams (the size of a full
// session packet) between two plain sockets; each part is timed on its own.
// Counters: session_MBps and raw_MBps (received payload bytes per second;
// raw datagrams lost by the kernel count as not received; the raw time
// ends with the last arrival) and their ratio.
// The session should carry at least a quarter of the raw rate and at least
// 50 MB/s.
// BM_SessionSmallMessages: 100-byte messages per second over one session.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Two running managers on loopback with a hole-punched connection; the
// receiving one counts the bytes and messages of CMD_PING that reach it.
struct SessionPair {
  FakeNode na, nb;
  std::unique_ptr<SessionMgr> a, b;
  udpx::ConnPtr conn;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t bytes = 0, messages = 0;

  bool Open() {
    auto ma = SessionMgr::newSessionMgr("udp", 0, "127.0.0.1");
    auto mb = SessionMgr::newSessionMgr("udp", 0, "127.0.0.1");
    if (!ma.ok() || !mb.ok()) return false;
    a = std::move(ma).value();
    b = std::move(mb).value();
    for (auto [m, n] : {std::pair{a.get(), &na}, std::pair{b.get(), &nb}}) {
      SessionMgr* mgr = m;
      mgr->SetCNode(n);
      n->onSignal = [mgr] { mgr->signalSender(); };
      mgr->ReceivedCallback = [this, mgr](const udpx::ConnPtr& c, const msgx::Msg& msg) {
        if (HandleSessionControl(*mgr, c, msg) || msg.Type != pxenv::CMD_PING) return;
        std::lock_guard<std::mutex> g(mu);
        bytes += uint64_t(msg.Content.Len());
        messages++;
        cv.notify_all();
      };
      mgr->Start();
    }
    conn = ConnectManagers(*a, nb.id, UDPAddr{types::Bytes{127, 0, 0, 1}, b->GetAddr().Port});
    return conn != nullptr;
  }
  ~SessionPair() {
    if (a) a->Stop();
    if (b) b->Stop();
  }
  // Sends `count` messages of `size` bytes and waits until all arrived
  // (false after 30 s).
  bool Exchange(size_t count, size_t size) {
    uint64_t goal;
    {
      std::lock_guard<std::mutex> g(mu);
      goal = messages + count;
    }
    msgx::Msg m;
    m.Type = pxenv::CMD_PING;
    m.SenderID = na.id.AsBinStr();
    m.Content = netsub::datatrain::DataSlice::FromBytes(types::Bytes(size, 0x3C));
    for (size_t i = 0; i < count; i++) {
      if (conn->Send(m)) return false;
    }
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(30), [&] { return messages >= goal; });
  }
};

// Two plain loopback sockets; the receiving side counts on its own thread.
struct RawPair {
  std::unique_ptr<IDatagramSocket> tx, rx;
  UDPAddr to;
  std::atomic<uint64_t> received{0}, datagrams{0};
  std::atomic<Clock::rep> lastArrival{0};
  std::atomic<bool> stop{false};
  std::thread reader;

  bool Open() {
    auto t = OpenUDPSocket(false, 0, "127.0.0.1");
    auto r = OpenUDPSocket(false, 0, "127.0.0.1");
    if (!t.ok() || !r.ok()) return false;
    tx = std::move(t).value();
    rx = std::move(r).value();
    to = UDPAddr{types::Bytes{127, 0, 0, 1}, rx->LocalAddr().Port};
    reader = std::thread([this] {
      std::vector<uint8_t> buf(MAX_DATAGRAM_SIZE);
      UDPAddr from;
      while (!stop.load()) {
        auto n = rx->ReadFrom(buf, from, std::chrono::milliseconds(20));
        if (n.ok()) {
          received += *n;
          datagrams++;
          lastArrival = Clock::now().time_since_epoch().count();
        }
      }
    });
    return true;
  }
  ~RawPair() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
  // Sends `count` datagrams; waits until they arrived or nothing more came
  // for 20 ms. The bytes that arrived and the seconds from the first send to
  // the last arrival.
  std::pair<uint64_t, double> Exchange(size_t count) {
    const auto t0 = Clock::now();
    const uint64_t before = received.load(), goal = datagrams.load() + count;
    const types::Bytes d(MAX_DATAGRAM_SIZE, 0x5A);
    for (size_t i = 0; i < count; i++) (void)tx->WriteTo(d, to);
    uint64_t last = datagrams.load();
    auto quiet = Clock::now();
    while (datagrams.load() < goal) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const uint64_t now = datagrams.load();
      if (now != last) {
        last = now;
        quiet = Clock::now();
      } else if (Clock::now() - quiet > std::chrono::milliseconds(20)) {
        break;
      }
    }
    const double secs = std::chrono::duration<double>(Clock::time_point(Clock::duration(lastArrival.load())) - t0).count();
    return {received.load() - before, std::max(secs, 1e-9)};
  }
};

void BM_SessionStreamBesideRawUDP(benchmark::State& st) {
  SessionPair s;
  RawPair raw;
  if (!s.Open() || !raw.Open()) {
    st.SkipWithError("cannot open loopback sockets or connect the managers");
    return;
  }
  constexpr size_t MSG = 256 * 1024, COUNT = 16;
  constexpr size_t RAW_COUNT = MSG * COUNT / MAX_DATAGRAM_SIZE;
  double sessionSecs = 0, rawSecs = 0;
  uint64_t sessionBytes = 0, rawBytes = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    if (!s.Exchange(COUNT, MSG)) {
      st.SkipWithError("session messages did not all arrive");
      return;
    }
    auto t1 = Clock::now();
    auto [got, secs] = raw.Exchange(RAW_COUNT);
    rawBytes += got;
    rawSecs += secs;
    sessionBytes += MSG * COUNT;
    sessionSecs += std::chrono::duration<double>(t1 - t0).count();
  }
  const double sessionRate = double(sessionBytes) / sessionSecs / 1e6;
  const double rawRate = double(rawBytes) / rawSecs / 1e6;
  st.counters["session_MBps"] = sessionRate;
  st.counters["raw_MBps"] = rawRate;
  st.counters["session_per_raw"] = rawRate > 0 ? sessionRate / rawRate : 0;
  st.SetBytesProcessed(int64_t(sessionBytes));
}
BENCHMARK(BM_SessionStreamBesideRawUDP)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_SessionSmallMessages(benchmark::State& st) {
  SessionPair s;
  if (!s.Open()) {
    st.SkipWithError("cannot open loopback sockets or connect the managers");
    return;
  }
  constexpr size_t COUNT = 1000;
  for (auto _ : st) {
    if (!s.Exchange(COUNT, 100)) {
      st.SkipWithError("session messages did not all arrive");
      return;
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations() * COUNT));
}
BENCHMARK(BM_SessionSmallMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
