// Three nodes, each a facade over its running peer-network node, on the
// seeded fake network with one datagram in five lost: every QRRA,
// fast-track and survey exchange ends, and each caller's final callback
// (its answer or its expiry) runs exactly once. And a channel of sixteen
// members joined with decoys over twenty nodes on loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "network/netfacade.h"
#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/mesh_test.h"
#include "network/peerxnet/peerxnet_test.h"
#include "network/peerxnet/pxnet/dgram.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/protocol/fasttrack.h"
#include "network/protocol/joinchannelctx.h"
#include "network/protocol/protocol_test.h"
#include "network/protocol/surveysync.h"
#include "util/cerrors/cerrors.h"

namespace qc::network::protocol {
namespace {

namespace px = qc::network::peerxnet;
namespace pxn = qc::network::peerxnet::pxnet;
using pxn::CNode;
using pxn::testing::Eventually;

constexpr MsgType kPxQrra = network::MSG_USER + 80;
constexpr MsgType kPxFt = network::MSG_USER + 81;
constexpr MsgType kPxSurvey = network::MSG_USER + 82;
constexpr int kPxNodes = 3;

struct PxNode {
  NetFacade f;
  px::PeerxNetwork net;
  network::NodeID id;
  Bytes pk, sk;
  types::VKeyPair vk;
  pxn::UDPAddr at;
  std::unique_ptr<pxn::IDatagramSocket> sock;
  TicketHolder holder;
  SurveySyncContext survey;
  std::atomic<bool> stop{false};
  std::thread nodeThread;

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

// Per exchange: how often its final callbacks ran (node 0's thread writes,
// the test reads after the threads stopped or under the lock).
struct PxTally {
  std::mutex mu;
  std::map<int, int> finals;
  void Final(int ex) {
    std::lock_guard g(mu);
    ++finals[ex];
  }
  int Ended() {
    std::lock_guard g(mu);
    return static_cast<int>(finals.size());
  }
};

struct PxMesh {
  std::array<PxNode, kPxNodes> n;

  Error serveQuery(int i, bool fast, const ReplyKey& k, const PeerRef& peer, ByteView d) {
    if (i == 0) return {};
    PxNode& me = n[i];
    testing::PtQuery q;
    types::BytesReader r(d);
    auto answer = [i](ByteView detail, WaitEvent, const ResponsePtr& resp) -> Error {
      Bytes a{0xE0, static_cast<uint8_t>(i)};
      a.insert(a.end(), detail.begin(), detail.end());
      network::MarshalWrapper w(a);
      return resp->SendResponse({}, &w, nullptr, nullptr);
    };
    if (!fast) {
      if (Error e = q.Unmarshal(r)) return e;
      return ReplyQRRA(&me.f, nullptr, me.vk.pk, q.caller, k, answer);
    }
    auto [reqData, err] = UnmarshalWithReqData(r, q);
    if (err) return err;
    return ReplyFasttrack(&me.f, peer, nullptr, reqData, me.vk.pk, q.caller, k, answer);
  }

  void Start() {
    for (PxNode& me : n) {
      auto k = network::netsub::nodeid::NewNodeID();
      ASSERT_TRUE(k.ok());
      me.id = k->id;
      me.pk = k->pk;
      me.sk = k->sk;
      auto v = types::GenerateValidationKey(nullptr);
      ASSERT_TRUE(v.ok());
      me.vk = *v;
    }
    for (int i = 0; i < kPxNodes; i++) {
      PxNode& me = n[i];
      ASSERT_FALSE(me.f.Init(&me.net));
      me.f.GetPrecheckInfo([](network::PrecheckInfo& p) {
        p.TotalShardCount = 1;
        p.LocalShard = 0;
      });
      me.f.SetLocalShard(0, 0);
      me.f.SetQueryHandler(kPxQrra, types::TimeDuration(10 * testing::kSec), 0, false, nullptr, nullptr,
                           [this, i](const ReplyKey& k, const PeerRef& p, ByteView d) {
                             return serveQuery(i, false, k, p, d);
                           });
      me.f.SetQueryHandler(kPxFt, types::TimeDuration(10 * testing::kSec), 0, false, nullptr, nullptr,
                           [this, i](const ReplyKey& k, const PeerRef& p, ByteView d) {
                             return serveQuery(i, true, k, p, d);
                           });
      me.survey.InitSurveySync(std::make_shared<NetFacadeSV>(&me.f), kPxSurvey, false, true, nullptr,
                               [i](ByteView) -> std::tuple<Digest, std::optional<Bytes>, Error> {
                                 Digest d{};
                                 d[0] = 0xD1;
                                 return {d, Bytes{static_cast<uint8_t>(i)}, Error{}};
                               });
      px::testing::SetMeshNodeStarter(n, i);
    }
    for (PxNode& me : n) ASSERT_FALSE(me.f.Connect(0, me.id, me.pk, me.sk, 0));
  }
  bool AllJoined() { return px::testing::MeshAllJoined(n); }
  void StartTicks() { px::testing::MeshStartTicks(n); }
  void Stop() { px::testing::MeshStop(n); }
  ~PxMesh() { Stop(); }
};

// The peer-network nodes keep their files below the working folder: run
// them in a fresh one and remove it afterwards.
struct PxWorkFolder {
  std::filesystem::path old, dir;
  PxWorkFolder() {
    old = std::filesystem::current_path();
    dir = std::filesystem::path(::testing::TempDir()) / ("np_overpeerx_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
  }
  ~PxWorkFolder() {
    std::error_code ec;
    std::filesystem::current_path(old, ec);
    std::filesystem::remove_all(dir, ec);
  }
};

TEST(ProtocolOverPeerNetwork, EveryExchangeEndsOnceAtOneLossInFive) {
  PxWorkFolder folder;
  pxn::FaultPlan plan;
  plan.drop = 0.2;
  auto fnet = pxn::FakeNet::Make(44, plan);
  PxMesh mesh;
  for (int i = 0; i < kPxNodes; i++) {
    mesh.n[i].at = pxn::testing::Addr(static_cast<uint8_t>(20 + i), 4400);
    auto s = fnet->Open(mesh.n[i].at);
    ASSERT_TRUE(s.ok());
    mesh.n[i].sock = std::move(s).value();
  }
  ASSERT_NO_FATAL_FAILURE(mesh.Start());
  ASSERT_TRUE(Eventually([&] { return mesh.AllJoined(); }, std::chrono::seconds(90)));
  mesh.StartTicks();

  PxTally tally;
  PxNode& asker = mesh.n[0];
  constexpr int kQrra = 6, kFt = 6, kSurveys = 2;
  std::atomic<int> answers{0};
  // Exchanges go one after another from the node thread, a second apart.
  for (int e = 0; e < kQrra + kFt + kSurveys; ++e) {
    ASSERT_FALSE(asker.OnNodeThread([&, e]() -> Error {
      if (e >= kQrra + kFt)
        return asker.survey.RequestSurveySync(
            {},
            [&, e](const PeerRef&, const Digest&, ByteView, LocalTime, LocalTime) {
              tally.Final(e);
              return true;
            },
            [&, e] {
              tally.Final(e);
              return true;
            });
      testing::PtQuery q;
      q.caller = asker.vk.pk;
      q.body = {static_cast<uint8_t>(e)};
      network::MarshalWrapper detail(Bytes{0x42});
      // an answer and an expiry, or a second answer, would count twice
      auto onAnswer = [&, e](ByteView, WaitEvent) -> Error {
        ++answers;
        tally.Final(e);
        return {};
      };
      auto onExpire = [&, e](int, int, int, WaitEvent) { tally.Final(e); };
      if (e < kQrra)
        return SendQRRA_SelectFirstN(1, &asker.f, nullptr, &asker.vk.sk, kPxQrra, &q, &detail, onAnswer, onExpire);
      return asker.holder.SendFasttrack_SelectFirstN(1, &asker.f, nullptr, &asker.vk.sk, kPxFt, &q, &detail,
                                                     onAnswer, onExpire);
    })) << e;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const int total = kQrra + kFt + kSurveys;
  EXPECT_TRUE(Eventually([&] { return tally.Ended() == total; }, std::chrono::seconds(90)));
  // past every wait of the exchanges (query 10 s, ticket steps 20 s)
  std::this_thread::sleep_for(std::chrono::seconds(25));
  mesh.Stop();
  for (int e = 0; e < total; ++e) EXPECT_TRUE(tally.finals.count(e)) << "exchange " << e << " never ended";
  ASSERT_EQ(tally.Ended(), total);
  for (const auto& [e, count] : tally.finals) EXPECT_EQ(count, 1) << "exchange " << e;
  EXPECT_GT(answers.load(), 0);
}


// A channel of sixteen members joined through the join context over
// peer-network nodes on real loopback sockets, with four more nodes that
// only serve as decoys.
constexpr MsgType kJdJoin = network::MSG_USER + 83;
constexpr MsgType kJdDecoy = network::MSG_USER + 84;
constexpr int kJdMembers = 16;
constexpr int kJdOutsiders = 4;
constexpr int kJdNodes = kJdMembers + kJdOutsiders;

// Member proofs of the test channel: 0x01 followed by anything.
void jdVerify(ChMemberID, const Bytes& proof, const Bytes&, network::FnVerifyAnswer answer) {
  answer(!proof.empty() && proof[0] == 0x01);
}

struct JdNode {
  NetFacade f;
  px::PeerxNetwork net;
  network::NodeID id;
  Bytes pk, sk;
  pxn::UDPAddr at;
  std::unique_ptr<pxn::IDatagramSocket> sock;
  std::shared_ptr<JoinChannelContext> ctx = std::make_shared<JoinChannelContext>();
  std::atomic<int> asksHandled{0};
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::thread nodeThread;

  // Runs fn on the node's processing thread and waits for it.
  template <class T>
  std::optional<T> OnNode(std::function<T()> fn) {
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    f.DispatchCallback({}, [done, fn](const std::any&) -> Error {
      done->set_value(fn());
      return {};
    });
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }
};

struct JdMesh {
  std::vector<std::unique_ptr<JdNode>> n;
  const Bytes seed{'<', 'j', 'd', '-', 't', 'e', 's', 't', '>'};

  JdMesh() {
    for (int i = 0; i < kJdNodes; ++i) n.push_back(std::make_unique<JdNode>());
  }
  ~JdMesh() { Stop(); }

  void Prepare(int i) {
    JdNode& me = *n[static_cast<size_t>(i)];
    auto s = pxn::OpenUDPSocket(false, 0, "127.0.0.1");
    ASSERT_TRUE(s.ok());
    me.sock = std::move(s).value();
    me.at = me.sock->LocalAddr();
    auto k = network::netsub::nodeid::NewNodeID();
    ASSERT_TRUE(k.ok());
    me.id = k->id;
    me.pk = k->pk;
    me.sk = k->sk;
    me.ctx->Init();
    ASSERT_FALSE(me.f.Init(&me.net));
    me.f.Tag = i;
    me.f.GetPrecheckInfo([](network::PrecheckInfo& p) {
      p.TotalShardCount = 1;
      p.LocalShard = 0;
    });
    me.f.SetLocalShard(0, 0);
    NetFacade* fp = &me.f;
    std::weak_ptr<JoinChannelContext> w = me.ctx;
    me.f.SetPowSurveyHandler(kJdJoin, types::TimeDuration(JOIN_CHANNEL_EXPIRE_DURATION), 0, false, nullptr, 0, 0,
                             types::TimeDuration(0), DefPrecheckMsgJoinChannel,
                             [fp, w](const ReplyKey& key, const PeerRef& peer, ByteView payload) -> Error {
                               auto c = w.lock();
                               if (!c) return {};
                               return c->ReceiveJoinChannel(key, fp, peer, nullptr, payload, std::nullopt).second;
                             });
    JdNode* raw = &me;
    me.f.SetPeerMessageHandler(kJdDecoy, 0, false,
                               [raw, fp, w](const PeerRef& peer, const network::MessagePtr& m, network::NetworkTime) {
                                 auto c = w.lock();
                                 if (!c) return Error();
                                 auto r = c->ReceiveAskDecoyJoin(
                                     fp, peer, m->Data.View(), [] { return std::optional<Bytes>(Bytes{0xE1}); },
                                     jdVerify);
                                 ++raw->asksHandled;
                                 return r.second;
                               });
  }
  void Start(int i) {
    JdNode& me = *n[static_cast<size_t>(i)];
    me.net.SetNodeStarter([this, i](std::shared_ptr<px::pxconfig::NodeConfig> cfg, types::Bytes pk, types::Bytes sk,
                                    int16_t base) {
      JdNode& self = *n[static_cast<size_t>(i)];
      pxn::RunArgs args;
      args.s = pxn::SessionMgr::WithSocket(std::move(self.sock));
      args.s->MessageWorkers = 3;
      args.cfg = cfg;
      args.pk = std::move(pk);
      args.sk = std::move(sk);
      args.tnsBaseClass = base;
      args.bootnode = n[static_cast<size_t>(kJdNodes - 1)]->at;
      args.configure = [](CNode& c) { c.StopGrace = std::chrono::milliseconds(100); };
      return pxn::run(std::move(args));
    });
    me.started.store(true);
    ASSERT_FALSE(me.f.Connect(0, me.id, me.pk, me.sk, 0));
    me.nodeThread = std::thread([&me] {
      while (!me.stop.load()) {
        (void)me.f.Process();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Every node of `which` has at least `least` peers.
  bool Meshed(const std::vector<int>& which, int least) {
    for (int i : which) {
      auto c = n[static_cast<size_t>(i)]->OnNode<int>(
          [&] { return n[static_cast<size_t>(i)]->f.GetPeerCount(false, false); });
      if (!c || *c < least) return false;
    }
    return true;
  }
  std::pair<TicketID, Error> Join(int i) {
    JdNode& me = *n[static_cast<size_t>(i)];
    auto r = me.OnNode<std::pair<TicketID, Error>>([&] {
      return me.ctx->JoinChannel(
          seed, &me.f, nullptr, kJdJoin, kJdDecoy, network::CHKIND_TEST, false, Bytes{0x55}, Bytes{0xE1},
          // The maker is part of the proof: a decoy proof made for a node
          // that is a member itself must not pass for its own proof.
          [i](const TicketID&, ChMemberID dna, const Bytes&, const Bytes&) {
            return std::pair<Bytes, Error>{Bytes{0x01, static_cast<uint8_t>(i), static_cast<uint8_t>(dna)}, Error()};
          },
          nullptr, jdVerify);
    });
    if (!r) return {TicketID{}, Error::Text("node thread stuck")};
    return *r;
  }
  struct JdState {
    int8_t state = network::CHSTATE_NONE;
    int members = 0;
    ChMemberID dna = 0;
    bool decoy = false;
    size_t decoys = 0;
  };
  JdState State(int i, const TicketID& t) {
    JdNode& me = *n[static_cast<size_t>(i)];
    return me
        .OnNode<JdState>([&] {
          auto st = me.f.GetChannelState(t);
          return JdState{st->State, st->MemberCount, st->DNA, me.ctx->HoldsDecoy(t), me.ctx->DecoyChannelCount()};
        })
        .value_or(JdState{});
  }
  void Stop() {
    for (auto& me : n) {
      me->stop.store(true);
      if (me->nodeThread.joinable()) me->nodeThread.join();
    }
    for (auto& me : n)
      if (me->started.load()) (void)me->f.CloseNetwork();
  }
};

// The nodes run the node's own parts (relay, boot join, channel upkeep).
struct JdNodeParts {
  JdNodeParts() { pxn::phase::UseNodeParts(); }
  ~JdNodeParts() { pxn::SetNodePartsInstaller(nullptr); }
};

TEST(ProtocolOverPeerNetwork, SixteenMembersJoinWithDecoysAndExtraDecoyAsksAreIgnored) {
  PxWorkFolder folder;
  JdNodeParts parts;
  JdMesh mesh;
  for (int i = 0; i < kJdNodes; ++i) ASSERT_NO_FATAL_FAILURE(mesh.Prepare(i));
  std::ofstream(folder.dir / "pxnet.bootnodes.json") << "[\"" << mesh.n[kJdNodes - 1]->at.String() << "\"]";
  // First the outsiders and one member. Decoys are asked of random peers,
  // and a peer that is a member already ignores the ask; alone in its
  // channel, this member asks when its join survey expires unanswered, and
  // then every peer it can ask is an outsider.
  std::vector<int> early = {0};
  for (int i = kJdMembers; i < kJdNodes; ++i) early.push_back(i);
  for (auto it = early.rbegin(); it != early.rend(); ++it) ASSERT_NO_FATAL_FAILURE(mesh.Start(*it));
  ASSERT_TRUE(Eventually([&] { return mesh.Meshed(early, static_cast<int>(early.size()) - 1); }, std::chrono::seconds(120)));

  const auto first = mesh.Join(0);
  ASSERT_FALSE(first.second) << first.second.text();
  const TicketID ticket = first.first;
  ASSERT_NE(ticket, TicketID{});
  ASSERT_EQ(mesh.State(0, ticket).state, network::CHSTATE_ALONE);
  ASSERT_TRUE(Eventually([&] { return mesh.n[0]->ctx->DecoysRequested(ticket).has_value(); },
                         std::chrono::seconds(60)));
  EXPECT_EQ(mesh.n[0]->ctx->DecoysRequested(ticket), GetNumDecoy(network::CHKIND_TEST));
  int firstDecoy = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        for (int i = kJdMembers; i < kJdNodes; ++i) {
          auto st = mesh.State(i, ticket);
          if (mesh.n[static_cast<size_t>(i)]->asksHandled.load() > 0 && st.decoy &&
              st.state != network::CHSTATE_NONE)
            firstDecoy = i;
        }
        return firstDecoy >= 0;
      },
      std::chrono::seconds(30)));
  int asked = 0;
  for (int i = kJdMembers; i < kJdNodes; ++i) asked += mesh.n[static_cast<size_t>(i)]->asksHandled.load();
  EXPECT_EQ(asked, GetNumDecoy(network::CHKIND_TEST));
  // The decoy counts as a member but not as a distinct one.
  ASSERT_TRUE(Eventually([&] { return mesh.State(0, ticket).members == 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(mesh.State(0, ticket).state, network::CHSTATE_ALONE);

  // The second member's join may ask a decoy too, of the first member or
  // of an outsider.
  ASSERT_NO_FATAL_FAILURE(mesh.Start(1));
  early.push_back(1);
  ASSERT_TRUE(Eventually([&] { return mesh.Meshed(early, static_cast<int>(early.size()) - 1); }, std::chrono::seconds(120)));
  auto connected = [&](int i) { return mesh.State(i, ticket).state == network::CHSTATE_CONNECTED; };
  auto [t1, e1] = mesh.Join(1);
  ASSERT_FALSE(e1) << e1.text();
  ASSERT_EQ(t1, ticket);
  ASSERT_TRUE(Eventually([&] { return connected(0) && connected(1); }, std::chrono::seconds(60)));
  ASSERT_TRUE(Eventually([&] { return mesh.n[1]->ctx->DecoysRequested(ticket).has_value(); },
                         std::chrono::seconds(30)));

  std::vector<int> all;
  for (int i = 0; i < kJdNodes; ++i) all.push_back(i);
  for (int i = 2; i < kJdMembers; ++i) ASSERT_NO_FATAL_FAILURE(mesh.Start(i));
  ASSERT_TRUE(Eventually([&] { return mesh.Meshed(all, 1); }, std::chrono::seconds(180)));
  for (int i = 2; i < kJdMembers; ++i) {
    // A node that another member's join just asked to be a decoy has that
    // join pending: its own join answers "pending request" until the
    // pending one ends, and is asked again.
    std::pair<TicketID, Error> joined;
    ASSERT_TRUE(Eventually(
        [&] {
          joined = mesh.Join(i);
          return util::cerrors::ErrCode(joined.second) != util::cerrors::E_PendingRequest;
        },
        std::chrono::seconds(60)))
        << "member " << i;
    auto [t, e] = joined;
    ASSERT_FALSE(e) << "member " << i << ": " << e.text();
    ASSERT_EQ(t, ticket) << "member " << i;
    ASSERT_TRUE(Eventually([&] { return connected(i); }, std::chrono::seconds(60))) << "member " << i;
  }
  auto everyMemberSeesAll = [&] {
    for (int i = 0; i < kJdMembers; ++i) {
      auto st = mesh.State(i, ticket);
      if (st.state != network::CHSTATE_CONNECTED || st.members < kJdMembers) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually(everyMemberSeesAll, std::chrono::seconds(120)));
  for (int i = 0; i < kJdMembers; ++i) EXPECT_FALSE(mesh.State(i, ticket).decoy) << "member " << i;

  // The outsiders asked hold the channel as decoys, and are in it.
  std::vector<int> decoys;
  ASSERT_TRUE(Eventually(
      [&] {
        decoys.clear();
        for (int i = kJdMembers; i < kJdNodes; ++i) {
          auto st = mesh.State(i, ticket);
          if (st.decoy && st.state != network::CHSTATE_NONE) decoys.push_back(i);
        }
        return std::find(decoys.begin(), decoys.end(), firstDecoy) != decoys.end();
      },
      std::chrono::seconds(60)))
      << "decoy " << firstDecoy;
  // In the rounds of another phase a decoy of a large channel stays and
  // rejoins; in its own phase it leaves the channel and its entry.
  for (int i : decoys) {
    const auto st = mesh.State(i, ticket);
    const RoundNum other = static_cast<RoundNum>(8 + ((st.dna + 1) & 3u));
    ASSERT_TRUE(mesh.n[static_cast<size_t>(i)]->OnNode<bool>([&] {
      mesh.n[static_cast<size_t>(i)]->ctx->ProcessDecoyChannels(&mesh.n[static_cast<size_t>(i)]->f, other);
      return true;
    }));
    EXPECT_TRUE(mesh.State(i, ticket).decoy) << "decoy " << i;
    const RoundNum own = static_cast<RoundNum>(12 + (st.dna & 3u));
    ASSERT_TRUE(mesh.n[static_cast<size_t>(i)]->OnNode<bool>([&] {
      mesh.n[static_cast<size_t>(i)]->ctx->ProcessDecoyChannels(&mesh.n[static_cast<size_t>(i)]->f, own);
      return true;
    }));
    const auto after = mesh.State(i, ticket);
    EXPECT_FALSE(after.decoy) << "decoy " << i;
    EXPECT_EQ(after.state, network::CHSTATE_NONE) << "decoy " << i;
  }

  // One member sends an outsider more decoy asks, for channels of its own,
  // than a peer may make in one round: only the capped number is taken.
  JdNode& asker = *mesh.n[3];
  JdNode& target = *mesh.n[kJdNodes - 1];
  const size_t before = mesh.State(kJdNodes - 1, ticket).decoys;
  const int handledBefore = target.asksHandled.load();
  constexpr int kAsks = MAX_DECOY_ASKS_PER_PEER_ROUND + 3;
  ASSERT_TRUE(asker.OnNode<bool>([&] {
    PeerRef to = asker.f.GetNodePID(target.id);
    if (!to) return false;
    for (int k = 0; k < kAsks; ++k) {
      msgAskDecoyJoin a;
      a.msgId = kJdJoin;
      a.channelSeed = Bytes{0x77, static_cast<uint8_t>(k)};
      a.channelKind = network::CHKIND_TEST;
      a.ticketId = asker.f.MakeChannelTicket(asker.id, a.channelSeed, a.channelKind).first;
      a.userData = Bytes{0x55};
      a.decoyMemberProof = Bytes{0x01, static_cast<uint8_t>(k)};
      auto m = asker.f.MakeMessageIM(kJdDecoy, &a, 0);
      if (!m.ok() || asker.f.SendToPeer(to, *m)) return false;
    }
    return true;
  }).value_or(false));
  ASSERT_TRUE(Eventually([&] { return target.asksHandled.load() - handledBefore >= kAsks; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(mesh.State(kJdNodes - 1, ticket).decoys, before + MAX_DECOY_ASKS_PER_PEER_ROUND);
  mesh.Stop();
}

}  // namespace
}  // namespace qc::network::protocol
