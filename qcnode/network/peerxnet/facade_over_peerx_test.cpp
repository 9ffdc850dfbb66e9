// Three nodes, each a facade over an adapter and its running peer-network
// node, on the seeded lossy fake network and on loopback: every node joins
// the other two, shard broadcasts (small and large) reach each other
// handler exactly once, and the network times stay within the bound.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "network/netfacade.h"
#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/mesh_test.h"
#include "network/peerxnet/peerxnet_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet {
namespace {

using pxnet::CNode;
using pxnet::testing::Eventually;

constexpr MsgType kMeshMsg = 700;
constexpr MsgType kMeshQry = 701;
constexpr MsgType kMeshSurvey = 702;
constexpr int kMeshNodes = 3;

using testing::MeshPhase;

// One node: its facade, its adapter (closed before the facade goes) and
// the thread that ticks the facade.
struct MeshNode {
  NetFacade f;
  PeerxNetwork net;
  NodeID id;
  types::Bytes pk, sk;
  pxnet::UDPAddr at;
  std::unique_ptr<pxnet::IDatagramSocket> sock;
  std::mutex gotMu;
  std::map<uint8_t, int> got;  // handler calls by the payload's first byte
  // Query exchanges (node thread only): the keys this node's query handler
  // saw, and what its askers got back.
  std::vector<ReplyKey> queried;
  std::atomic<int> answersGot{0};
  std::atomic<int> surveyExpiries{0};
  std::atomic<int> surveyAnswerCount{-1};
  std::atomic<bool> stop{false};
  std::thread nodeThread;

  int Got(uint8_t tag) {
    std::lock_guard g(gotMu);
    auto it = got.find(tag);
    return it == got.end() ? 0 : it->second;
  }
  // Runs fn on the node thread and waits for it.
  Error OnNodeThread(std::function<Error()> fn) {
    std::promise<Error> done;
    auto fut = done.get_future();
    f.DispatchCallback({}, [&](const std::any&) -> Error {
      done.set_value(fn());
      return {};
    });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Error::Text("node thread stuck");
    return fut.get();
  }
};

struct Mesh {
  std::array<MeshNode, kMeshNodes> n;

  // Keys, handlers and node starters; then every node connects.
  void Start() {
    for (MeshNode& me : n) {
      auto k = netsub::nodeid::NewNodeID();
      ASSERT_TRUE(k.ok());
      me.id = k->id;
      me.pk = k->pk;
      me.sk = k->sk;
    }
    for (int i = 0; i < kMeshNodes; i++) {
      MeshNode& me = n[i];
      ASSERT_FALSE(me.f.Init(&me.net));
      me.f.GetPrecheckInfo([](PrecheckInfo& p) {
        p.TotalShardCount = 1;
        p.LocalShard = 0;
      });
      me.f.SetLocalShard(0, 0);
      me.f.SetMessageHandler(kMeshMsg, 0, false, false, [&me](const MessagePtr& m) -> Error {
        const ByteView d = m->Data.View();
        std::lock_guard g(me.gotMu);
        me.got[d.empty() ? 0 : d[0]]++;
        return {};
      });
      // Node 1 answers the query; nodes 1 and 2 answer the survey.
      me.f.SetQueryHandler(kMeshQry, types::TimeDuration(30'000'000'000), 0, false, nullptr, nullptr,
                           [&me, i](const ReplyKey& k, const PeerRef&, ByteView) -> Error {
                             me.queried.push_back(k);
                             if (i != 1) return {};
                             MarshalWrapper w(Bytes{0x51});
                             return me.f.SendAnswer(k, &w);
                           });
      me.f.SetSurveyHandler(kMeshSurvey, types::TimeDuration(3'000'000'000), 0, false, nullptr,
                            [&me, i](const ReplyKey& k, const PeerRef&, ByteView) -> Error {
                              if (i == 0) return {};
                              MarshalWrapper w(Bytes{static_cast<uint8_t>(i)});
                              return me.f.SendAnswer(k, &w);
                            });
      testing::SetMeshNodeStarter(n, i);
    }
    for (MeshNode& me : n) ASSERT_FALSE(me.f.Connect(0, me.id, me.pk, me.sk, 0));
  }

  bool AllJoined() { return testing::MeshAllJoined(n); }
  void StartTicks() { testing::MeshStartTicks(n); }
  void Stop() { testing::MeshStop(n); }
  ~Mesh() { Stop(); }

  // Broadcasts from node `from` into shard 0 a message whose payload
  // starts with tag and is size bytes long.
  void Broadcast(int from, uint8_t tag, size_t size) {
    MeshNode& s = n[from];
    Bytes data(size, 0x5C);
    data[0] = tag;
    ASSERT_FALSE(s.OnNodeThread([&s, &data]() -> Error {
      auto m = s.f.MakeMessage(kMeshMsg, data, 0);
      if (!m.ok()) return m.error();
      return s.f.BroadcastToShard(0, *m);
    }));
  }
};

void RunMesh(Mesh& mesh) {
  ASSERT_NO_FATAL_FAILURE(mesh.Start());
  ASSERT_TRUE(Eventually([&] { return mesh.AllJoined(); }, std::chrono::seconds(60)));
  // The first tick starts a time round with both peers known.
  mesh.StartTicks();

  struct Case {
    int from;
    uint8_t tag;
    size_t size;  // above 1024 bytes goes through knock and OK
  };
  const Case cases[] = {{0, 1, 40}, {1, 2, 1024}, {2, 3, 5000}, {0, 4, 3000}};
  for (const Case& c : cases) mesh.Broadcast(c.from, c.tag, c.size);
  for (const Case& c : cases) {
    for (int i = 0; i < kMeshNodes; i++) {
      if (i == c.from) continue;
      EXPECT_TRUE(Eventually([&] { return mesh.n[i].Got(c.tag) >= 1; }, std::chrono::seconds(30)))
          << "tag " << int(c.tag) << " node " << i;
    }
  }
  // Past the end of the first time round; late copies would show by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(TIME_SYNC_LIMIT / 1'000'000 + 500));
  for (const Case& c : cases)
    for (int i = 0; i < kMeshNodes; i++)
      EXPECT_EQ(mesh.n[i].Got(c.tag), i == c.from ? 0 : 1) << "tag " << int(c.tag) << " node " << i;

  // A shared query with two askers at node 0: both get node 1's answer, and
  // node 1 cannot answer it a second time.
  MeshNode& asker = mesh.n[0];
  auto onAnswer = [&asker](const ReplyKey&, const PeerRef&, ByteView d, WaitEvent) -> Error {
    if (d.size() == 1 && d[0] == 0x51) asker.answersGot.fetch_add(1);
    return {};
  };
  ASSERT_FALSE(asker.OnNodeThread([&]() -> Error {
    MarshalWrapper q(Bytes{0x0A, 0x0B});
    if (Error e = asker.f.SendQuery(kMeshQry, &q, onAnswer, nullptr)) return e;
    return asker.f.SendQuery(kMeshQry, &q, onAnswer, nullptr);
  }));
  EXPECT_TRUE(Eventually([&] { return asker.answersGot.load() >= 2; }, std::chrono::seconds(30)));
  MeshNode& answerer = mesh.n[1];
  EXPECT_EQ(answerer.OnNodeThread([&]() -> Error {
                      if (answerer.queried.empty()) return Error::Text("never asked");
                      MarshalWrapper again(Bytes{0x52});
                      return answerer.f.SendAnswer(answerer.queried.front(), &again);
                    }).text(),
            "already answered");
  EXPECT_EQ(asker.answersGot.load(), 2);

  // A survey: its expiry reports the answers once.
  ASSERT_FALSE(asker.OnNodeThread([&]() -> Error {
    MarshalWrapper q(Bytes{0x0C});
    return asker.f.SendQuery(
        kMeshSurvey, &q, nullptr, [&asker](int answers, int, WaitEvent) {
          asker.surveyAnswerCount.store(answers);
          asker.surveyExpiries.fetch_add(1);
        });
  }));
  EXPECT_TRUE(Eventually([&] { return asker.surveyExpiries.load() >= 1; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(asker.surveyExpiries.load(), 1);
  EXPECT_GE(asker.surveyAnswerCount.load(), 2);

  // All nodes read the same clock: the rounds may only move each offset
  // by the measurement error, and never beyond the per-round bound.
  for (int i = 0; i < kMeshNodes; i++) {
    MeshNode& me = mesh.n[i];
    EXPECT_GE(me.f.GetTimer().SyncSequence(), 1u) << i;
    const int64_t off = me.f.GetTimer().GetOffset();
    EXPECT_LE(off < 0 ? -off : off, TIME_SYNC_MAX_CHANGE) << i;
    const int64_t skew = me.f.GetNetworkTime() - types::GetCurrentTime();
    EXPECT_LE(skew < 0 ? -skew : skew, TIME_SYNC_MAX_CHANGE) << i;
  }
  mesh.Stop();
}

TEST(FacadeOverPeerNetwork, ThreeNodesOverALossyFakeNetwork) {
  pxnet::FaultPlan plan;
  plan.drop = 0.05;
  plan.duplicate = 0.05;
  plan.reorder = 0.05;
  plan.maxDelay = std::chrono::milliseconds(20);
  auto fnet = pxnet::FakeNet::Make(41, plan);
  Mesh mesh;
  for (int i = 0; i < kMeshNodes; i++) {
    mesh.n[i].at = pxnet::testing::Addr(static_cast<uint8_t>(10 + i), 4300);
    auto s = fnet->Open(mesh.n[i].at);
    ASSERT_TRUE(s.ok());
    mesh.n[i].sock = std::move(s).value();
  }
  RunMesh(mesh);
}

TEST(FacadeOverPeerNetwork, ThreeNodesOnLoopback) {
  Mesh mesh;
  for (MeshNode& me : mesh.n) {
    auto s = pxnet::OpenUDPSocket(false, 0, "127.0.0.1");
    ASSERT_TRUE(s.ok());
    me.at = (*s)->LocalAddr();
    me.sock = std::move(*s);
  }
  RunMesh(mesh);
}

}  // namespace
}  // namespace qc::network::peerxnet
