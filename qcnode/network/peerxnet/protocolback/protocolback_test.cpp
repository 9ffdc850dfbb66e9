#include "network/peerxnet/protocolback/protocolback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qc::network::peerxnet::protocolback {
namespace {

using namespace std::chrono_literals;
using netsub::nodeid::NodeID;

struct PbNode final : taskstat::ICNode {
  NodeID id{};
  NodeID GetNodeID() const override { return id; }
};

NodeID pbId(uint8_t b) {
  NodeID id{};
  id[0] = b;
  id[31] = b;
  return id;
}

ConnPtr pbConn(const NodeID* peer, uint32_t connId) {
  ConnPtr c = udpx::UDPConn::Make(nullptr, netsub::prober::peer::UDPAddr{}, connId);
  if (peer) c->PeerNodeId.store(std::make_shared<const NodeID>(*peer));
  return c;
}

// Waits (bounded) until pred holds.
template <class P>
bool pbEventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(Protocolback, IndexesStartAtOneAndWrapToOne) {
  Protocolback pb;
  EXPECT_EQ(pb.AddCallback(nullptr), 1);
  EXPECT_EQ(pb.AddCallback(nullptr), 2);
  pb.Init();
  int oldCalls = 0;
  EXPECT_EQ(pb.AddCallback([&](auto&&...) { ++oldCalls; }), 1);  // replaces the entry at 1 uncalled
  EXPECT_EQ(pb.Len(), 2u);
  pb.SetLastIndex(INT32_MAX - 1);
  EXPECT_EQ(pb.AddCallback(nullptr), INT32_MAX);
  int newCalls = 0;
  EXPECT_EQ(pb.AddCallback([&](auto&&...) { ++newCalls; }), 1);
  EXPECT_TRUE(pb.CallCallback(1, "", {}, nullptr, pxenv::RUNMODE_TASK));
  EXPECT_EQ(oldCalls, 0);
  EXPECT_EQ(newCalls, 1);
}

TEST(Protocolback, AnAnswerFiresOnceWithItsArguments) {
  Protocolback pb;
  std::string gotSender;
  types::Bytes gotContent;
  ConnPtr gotConn;
  pxenv::ThreadRunMode gotMode = pxenv::RUNMODE_TASK;
  int calls = 0;
  const int32_t i = pb.AddCallback([&](const std::string& s, const types::Bytes& c, const ConnPtr& conn,
                                       pxenv::ThreadRunMode m) {
    ++calls;
    gotSender = s;
    gotContent = c;
    gotConn = conn;
    gotMode = m;
  });
  ConnPtr conn = pbConn(nullptr, 7);
  EXPECT_FALSE(pb.CallCallback(i + 1, "x", {}, conn, pxenv::RUNMODE_TASK));
  EXPECT_TRUE(pb.CallCallback(i, "abc", {1, 2}, conn, pxenv::RUNMODE_MAINTHREAD));
  EXPECT_FALSE(pb.CallCallback(i, "abc", {1, 2}, conn, pxenv::RUNMODE_MAINTHREAD));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(gotSender, "abc");
  EXPECT_EQ(gotContent, (types::Bytes{1, 2}));
  EXPECT_EQ(gotConn, conn);
  EXPECT_EQ(gotMode, pxenv::RUNMODE_MAINTHREAD);
  EXPECT_EQ(pb.Len(), 0u);
  // Removed entries answer nothing.
  const int32_t j = pb.AddCallback([&](auto&&...) { ++calls; });
  pb.RemoveCallback(j);
  EXPECT_FALSE(pb.CallCallback(j, "", {}, nullptr, pxenv::RUNMODE_TASK));
  EXPECT_EQ(calls, 1);
}

TEST(Protocolback, AnswersAreBoundToTheAskedPeer) {
  const NodeID asked = pbId(1), other = pbId(2);
  ConnPtr askedConn = pbConn(&asked, 1), otherConn = pbConn(&other, 2), bootConn = pbConn(nullptr, 3);
  struct Case {
    const char* name;
    bool bindPeer;
    int bindConn;  // 0 none, 1 the boot connection
    std::string sender;
    int answerConn;  // 0 none, 1 asked, 2 other, 3 boot
    bool accepted;
  };
  const Case cases[] = {
      {"unbound takes any answer", false, 0, other.AsBinStr(), 2, true},
      {"asked peer over its connection", true, 0, asked.AsBinStr(), 1, true},
      {"another peer claiming the asked id", true, 0, asked.AsBinStr(), 2, false},
      {"another peer", true, 0, other.AsBinStr(), 2, false},
      {"no connection: the sender id decides", true, 0, asked.AsBinStr(), 0, true},
      {"no connection, wrong sender", true, 0, other.AsBinStr(), 0, false},
      {"bound connection", false, 1, "", 3, true},
      {"another connection than the bound one", false, 1, "", 2, false},
  };
  const ConnPtr answerConns[] = {nullptr, askedConn, otherConn, bootConn};
  for (const Case& c : cases) {
    Protocolback pb;
    int calls = 0;
    Binding bind;
    if (c.bindPeer) bind.Peer = asked;
    if (c.bindConn == 1) bind.Conn = bootConn;
    const int32_t i = pb.AddCallback([&](auto&&...) { ++calls; }, bind);
    EXPECT_EQ(pb.CallCallback(i, c.sender, {}, answerConns[c.answerConn], pxenv::RUNMODE_TASK), c.accepted)
        << c.name;
    EXPECT_EQ(calls, c.accepted ? 1 : 0) << c.name;
    // A refused answer leaves the entry for the right peer.
    EXPECT_EQ(pb.Len(), c.accepted ? 0u : 1u) << c.name;
  }
}

TEST(Protocolback, TimedEntryReplyOrTimeout) {
  PbNode node;
  node.id = pbId(9);
  Protocolback pb;
  std::atomic<int> replies{0}, timeouts{0};
  std::atomic<int32_t> timedOutIndex{0};
  std::atomic<int> timedOutMode{-1};
  const int32_t answered = pb.AddTimedCallback(
      node, 60 * types::TimeSecond, [&](auto&&...) { ++replies; }, [&](int32_t, pxenv::ThreadRunMode) { ++timeouts; });
  EXPECT_TRUE(pb.CallCallback(answered, "", {}, nullptr, pxenv::RUNMODE_TASK));
  EXPECT_EQ(pb.PendingTimeouts(), 0u);
  const int32_t silent = pb.AddTimedCallback(node, 20 * types::TimeMillisecond, [&](auto&&...) { ++replies; },
                                             [&](int32_t idx, pxenv::ThreadRunMode m) {
                                               timedOutIndex = idx;
                                               timedOutMode = m;
                                               ++timeouts;
                                             });
  ASSERT_TRUE(pbEventually([&] { return timeouts.load() == 1; }));
  EXPECT_EQ(timedOutIndex.load(), silent);
  EXPECT_EQ(timedOutMode.load(), pxenv::RUNMODE_TASK);
  EXPECT_FALSE(pb.CallCallback(silent, "", {}, nullptr, pxenv::RUNMODE_TASK));
  EXPECT_EQ(replies.load(), 1);
  EXPECT_EQ(timeouts.load(), 1);
  EXPECT_EQ(pb.Len(), 0u);
  EXPECT_TRUE(pbEventually([&] { return taskstat::Get(node.id.AsBinStr(), "AddTimedCallback")->Num == 0; }));
}

TEST(Protocolback, ReplyAndTimeoutRacingFireExactlyOne) {
  PbNode node;
  node.id = pbId(10);
  Protocolback pb;
  constexpr int N = 300;
  std::vector<std::atomic<int>> fired(N);
  std::vector<int32_t> idx(N);
  for (int k = 0; k < N; ++k) {
    idx[k] = pb.AddTimedCallback(
        node, (k % 5) * types::TimeMillisecond, [&fired, k](auto&&...) { fired[k]++; },
        [&fired, k](int32_t, pxenv::ThreadRunMode) { fired[k]++; });
  }
  std::thread answerer([&] {
    for (int k = 0; k < N; ++k) {
      pb.CallCallback(idx[k], "", {}, nullptr, pxenv::RUNMODE_TASK);
      if (k % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  answerer.join();
  ASSERT_TRUE(pbEventually([&] { return pb.PendingTimeouts() == 0; }));
  for (int k = 0; k < N; ++k) EXPECT_EQ(fired[k].load(), 1) << k;
}

TEST(Protocolback, ClearCancelsEntriesAndTimeouts) {
  PbNode node;
  node.id = pbId(11);
  Protocolback pb;
  std::atomic<int> calls{0};
  const int32_t plain = pb.AddCallback([&](auto&&...) { ++calls; });
  const int32_t timed = pb.AddTimedCallback(node, 30 * types::TimeMillisecond, [&](auto&&...) { ++calls; },
                                            [&](int32_t, pxenv::ThreadRunMode) { ++calls; });
  pb.Clear();
  EXPECT_EQ(pb.Len(), 0u);
  EXPECT_EQ(pb.PendingTimeouts(), 0u);
  EXPECT_FALSE(pb.CallCallback(plain, "", {}, nullptr, pxenv::RUNMODE_TASK));
  EXPECT_FALSE(pb.CallCallback(timed, "", {}, nullptr, pxenv::RUNMODE_TASK));
  std::this_thread::sleep_for(80ms);  // past the limit: nothing may fire into the owner
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(taskstat::Get(node.id.AsBinStr(), "AddTimedCallback")->Num, 0u);
}

TEST(Protocolback, DestroyingTheTableWaitsForARunningTimeout) {
  PbNode node;
  std::atomic<bool> inside{false}, finished{false};
  {
    Protocolback pb;
    pb.AddTimedCallback(node, 1 * types::TimeMillisecond, nullptr, [&](int32_t, pxenv::ThreadRunMode) {
      inside = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    ASSERT_TRUE(pbEventually([&] { return inside.load(); }));
  }
  EXPECT_TRUE(finished.load());
}

TEST(Protocolback, EntriesExpireAfterTheirLifetime) {
  Protocolback pb(20 * types::TimeMillisecond);
  int calls = 0;
  const int32_t i = pb.AddCallback([&](auto&&...) { ++calls; });
  ASSERT_TRUE(pbEventually([&] { return pb.Len() == 0; }));
  EXPECT_FALSE(pb.CallCallback(i, "", {}, nullptr, pxenv::RUNMODE_TASK));
  EXPECT_EQ(calls, 0);
}

TEST(Protocolback, TimeoutBeyondTheLifetimeStillReports) {
  PbNode node;
  Protocolback pb(10 * types::TimeMillisecond);
  std::atomic<int> timeouts{0};
  const int32_t i = pb.AddTimedCallback(node, 60 * types::TimeMillisecond, nullptr,
                                        [&](int32_t, pxenv::ThreadRunMode) { ++timeouts; });
  ASSERT_TRUE(pbEventually([&] { return pb.Len() == 0; }));
  EXPECT_FALSE(pb.CallCallback(i, "", {}, nullptr, pxenv::RUNMODE_TASK));  // a late answer finds nothing
  ASSERT_TRUE(pbEventually([&] { return timeouts.load() == 1; }));
}

TEST(Protocolback, CallbacksMayUseTheTable) {
  PbNode node;
  Protocolback pb;
  std::atomic<int32_t> chained{0};
  const int32_t i = pb.AddCallback([&](auto&&...) { chained = pb.AddCallback(nullptr); });
  EXPECT_TRUE(pb.CallCallback(i, "", {}, nullptr, pxenv::RUNMODE_TASK));
  EXPECT_GT(chained.load(), 0);
  std::atomic<bool> done{false};
  pb.AddTimedCallback(node, 1 * types::TimeMillisecond, nullptr, [&](int32_t, pxenv::ThreadRunMode) {
    pb.AddCallback(nullptr);
    pb.Clear();  // from the timer task itself: must not wait for itself
    done = true;
  });
  ASSERT_TRUE(pbEventually([&] { return done.load(); }));
}

}  // namespace
}  // namespace qc::network::peerxnet::protocolback
