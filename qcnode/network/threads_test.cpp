// Two receive tasks and the node thread at once (run under ThreadSanitizer
// by the tsan presets): 100k distinct messages go in, every one reaches its
// handler once, and the relayed broadcasts all reach the peer facade.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "network/facade_test.h"

namespace qc::network {
namespace {

constexpr MsgType kThrPeerMsg = 651;
constexpr MsgType kThrMsg = 652;
constexpr int kPerSender = 50'000;

TEST(Threads, TwoSendersAndTheNodeThreadLoseNothing) {
  const bool oldGossip = types::TF_GOSSIP_IN_THREAD;
  types::TF_GOSSIP_IN_THREAD = true;  // the pull-gossip task runs beside them
  {
    MemBus bus(kBusStart);
    NetFacade a, b;
    ASSERT_FALSE(a.Init(bus.NewEndpoint()));
    ASSERT_FALSE(b.Init(bus.NewEndpoint()));
    for (NetFacade* f : {&a, &b}) f->SetLocalShard(0, 0);
    ASSERT_FALSE(a.Connect(0, TestNodeID(1), {}, {}, 0));
    ASSERT_FALSE(b.Connect(0, TestNodeID(2), {}, {}, 0));
    int64_t peerMsgs = 0, broadcasts = 0, relayed = 0, alarms = 0;  // node thread only
    a.SetPeerMessageHandler(kThrPeerMsg, 0, true, [&](const PeerRef&, const MessagePtr&, NetworkTime) {
      ++peerMsgs;
      return Error();
    });
    a.SetMessageHandler(kThrMsg, 0, false, false, [&](const MessagePtr&) {
      ++broadcasts;
      return Error();
    });
    a.SetMessagePropagatePrechecker(kThrMsg, [](const Message& m, int, const PrecheckInfo& info) {
      return m.Data.size() == 12 && info.TotalShardCount == 1;
    });
    b.SetMessageHandler(kThrMsg, 0, false, false, [&](const MessagePtr&) {
      ++relayed;
      return Error();
    });
    for (int i = 0; i < 10; ++i) {
      bus.Pump();
      (void)a.Process();
      (void)b.Process();
    }
    ASSERT_EQ(a.GetPeerCount(false, false), 1);

    // Both senders play receive tasks of a's network; the messages come from
    // a node that is not a's peer, so a relays the broadcasts to b.
    auto sender = [&](int which) {
      FacadeNetworkReceiver rcv(&a);
      for (int i = 0; i < kPerSender; ++i) {
        Bytes payload(12, static_cast<uint8_t>(which));
        for (int k = 0; k < 4; ++k) payload[4 + k] = static_cast<uint8_t>(i >> (8 * k));
        MessagePtr m = *a.MakeMessage(which == 0 ? kThrPeerMsg : kThrMsg, std::move(payload), 0);
        if (which == 1) (void)m->SetProtocolTo(PROTOCOL_BROADCAST, GetSingleRegion(0));
        const DataSlice d = encodeMessage(*m);
        EXPECT_FALSE(rcv.OnReceiveFromPeer(TestNodeID(9), d.Chunks().front()));
        if (i % 5000 == 0) {
          a.DispatchCallback(std::any(i), [&alarms](const std::any&) {
            ++alarms;
            return Error();
          });
          (void)a.GetNetworkTime();
          a.GetPrecheckInfo([](PrecheckInfo& p) { p.Round++; });
        }
      }
    };
    std::thread s0(sender, 0), s1(sender, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      (void)a.Process();
      bus.Pump();
      (void)b.Process();
      if (peerMsgs == kPerSender && broadcasts == kPerSender && relayed == kPerSender) break;
      std::this_thread::yield();
    }
    s0.join();
    s1.join();
    for (int i = 0; i < 3; ++i) {
      (void)a.Process();
      bus.Pump();
      (void)b.Process();
    }
    EXPECT_EQ(peerMsgs, kPerSender);
    EXPECT_EQ(broadcasts, kPerSender);
    EXPECT_EQ(relayed, kPerSender);
    EXPECT_EQ(alarms, 2 * kPerSender / 5000);
  }
  types::TF_GOSSIP_IN_THREAD = oldGossip;
}

}  // namespace
}  // namespace qc::network
