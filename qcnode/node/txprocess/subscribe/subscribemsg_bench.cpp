// Costs of the subscription paths: a user message's proof-of-work check, a
// nonce search for a short message, and writing and reading a change notice
// of 1000 entries.
#include <benchmark/benchmark.h>

#include "node/txprocess/subscribe/subscribemsg.h"

namespace {

using namespace qc::node::txprocess::subscribe;

// Distinct for n from 0 to 65535; larger values repeat, as only the low 16 bits are stored.
qc::types::Address sbAddr(int n) {
  qc::types::Address a{};
  a[0] = static_cast<uint8_t>(n >> 8);
  a[1] = static_cast<uint8_t>(n);
  return a;
}

void BM_SubscriberUserMsgVerify(benchmark::State& st) {
  const auto addr = sbAddr(7);
  const qc::types::Bytes msg{'h', 'e', 'l', 'l', 'o'};
  uint64_t nonce = 0;
  while (!VerifySubscriberUserMsgMPOW(addr, msg, nonce)) ++nonce;  // builds the table once
  for (auto _ : st) benchmark::DoNotOptimize(VerifySubscriberUserMsgMPOW(addr, msg, nonce));
}
BENCHMARK(BM_SubscriberUserMsgVerify);

// Each pass uses another address, so the time averages over searches of different length instead
// of repeating one. The call before the loop keeps first-use setup out of the timing.
void BM_SubscriberUserMsgSearch(benchmark::State& st) {
  int salt = 0;
  (void)VerifySubscriberUserMsgMPOW(sbAddr(0), {}, 0);
  for (auto _ : st) {
    const auto addr = sbAddr(++salt);
    uint64_t nonce = 0;
    while (!VerifySubscriberUserMsgMPOW(addr, {}, nonce)) ++nonce;
    benchmark::DoNotOptimize(nonce);
  }
}
BENCHMARK(BM_SubscriberUserMsgSearch)->Unit(benchmark::kMillisecond);

// For n = 1000 this gives 300 senders, 500 received, 500 activated and 250 withdrawn entries. That
// fits one notice of 24750 bytes, which is why the benchmarks use only notices[0].
accountChangedEvent sbEvent(int n) {
  accountChangedEvent ev;
  for (int i = 0; i < n; ++i) {
    ev.recvTx.emplace(qc::types::TxKey{sbAddr(i % 300), i}, i % 2 ? -1 : i);
    if (i % 4 == 0) ev.unRecvTx.emplace(qc::types::TxKey{sbAddr(i % 300), i}, qc::types::Digest{});
  }
  return ev;
}

// Times sorting and index building together with the writing; the event itself is built once
// outside.
void BM_SubscriberNoticeEncode(benchmark::State& st) {
  const auto ev = sbEvent(1000);
  for (auto _ : st) {
    auto notices = BuildNotifySubscribers(5, sbAddr(9), ev);
    qc::types::Buffer b;
    (void)notices[0].Marshal(b);
    benchmark::DoNotOptimize(b.Len());
  }
}
BENCHMARK(BM_SubscriberNoticeEncode);

void BM_SubscriberNoticeDecode(benchmark::State& st) {
  const auto notices = BuildNotifySubscribers(5, sbAddr(9), sbEvent(1000));
  qc::types::Buffer b;
  (void)notices[0].Marshal(b);
  for (auto _ : st) {
    // Reading consumes the reader, so each pass needs a new one over the same bytes.
    qc::types::BytesReader r(b.View());
    MsgNotifySubscribers m;
    benchmark::DoNotOptimize(m.Unmarshal(r));
  }
}
BENCHMARK(BM_SubscriberNoticeDecode);

}  // namespace
