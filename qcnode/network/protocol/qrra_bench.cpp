// QRRA exchanges per second between two nodes on the in-memory bus, with
// the requester signing and the replier verifying every request.
#include <benchmark/benchmark.h>

#include "network/protocol/protocol_test.h"
#include "network/protocol/qrra.h"

namespace qc::network::protocol {
namespace {

using namespace qc::network::protocol::testing;

constexpr MsgType kBenchQuery = network::MSG_USER + 70;

// Each iteration is one whole exchange: node 0 asks, node 1 replies with its key, gets the signed
// request and echoes the detail as its answer.
void BM_QRRAExchange(benchmark::State& state) {
  PtCluster c;
  c.Add();
  c.Add();
  for (int i = 0; i < 2; ++i) {
    NetFacade* f = &c.F(static_cast<size_t>(i));
    PtNode* me = c.nodes[static_cast<size_t>(i)].get();
    f->SetQueryHandler(kBenchQuery, types::TimeDuration(10 * kSec), 0, false, nullptr, nullptr,
                       [f, me, i](const ReplyKey& k, const PeerRef&, ByteView d) -> Error {
                         // Node 0 never replies, which leaves node 1 as the one possible replier.
                         if (i == 0) return {};
                         testing::PtQuery q;
                         types::BytesReader r(d);
                         if (Error e = q.Unmarshal(r)) return e;
                         return ReplyQRRA(f, nullptr, me->keys.pk, q.caller, k,
                                          [](ByteView detail, WaitEvent, const ResponsePtr& resp) -> Error {
                                            network::MarshalWrapper w(Bytes(detail.begin(), detail.end()));
                                            return resp->SendResponse({}, &w, nullptr, nullptr);
                                          });
                       });
  }
  c.Settle();
  PtNode& asker = *c.nodes[0];
  uint32_t serial = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    testing::PtQuery q;
    q.caller = asker.keys.pk;
    ++serial;
    // The serial number is spread over four bytes, lowest first, so that query bodies differ: 258
    // gives {2, 1, 0, 0}.
    q.body = {static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial >> 16),
              static_cast<uint8_t>(serial >> 24)};
    network::MarshalWrapper detail(Bytes{1, 2, 3});
    bool got = false;
    (void)SendQRRA_SelectFirstN(
        1, asker.f.get(), nullptr, &asker.keys.sk, kBenchQuery, &q, &detail,
        [&got](ByteView, WaitEvent) -> Error {
          got = true;
          return {};
        },
        nullptr);
    // Stops as soon as the answer is in and gives up after 8 steps; an exchange that takes longer
    // is not counted as answered.
    for (int i = 0; i < 8 && !got; ++i) c.Settle(1);
    if (got) ++answered;
    // let the exchange's contexts age out now and then
    if (serial % 512 == 0) c.Run(12 * kSec, 4 * kSec);
  }
  // The rate is built from answered exchanges, not iterations; the plain count beside it can be
  // compared with the iteration count to spot lost ones.
  state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  state.counters["answered"] = static_cast<double>(answered);
}
BENCHMARK(BM_QRRAExchange)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace qc::network::protocol
