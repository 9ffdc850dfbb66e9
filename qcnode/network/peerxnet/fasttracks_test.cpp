// Fast tracks end to end: adapters whose nodes join through a boot node set
// up a ticket (guest request, host's transit, guest's binding) and exchange
// sealed messages both ways, over the lossy fake network and on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "network/netsub/prober/utils/logcapture_test.h"
#include "network/peerxnet/peerxnet_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/util/tempwd_test.h"
#include "types/switches.h"

namespace qc::network::peerxnet {
namespace {

using namespace std::chrono_literals;
using pxnet::testing::Eventually;

struct TrackSide {
  PeerxNetwork net;
  testing::RecordingFacade facade;
  NodeID id;
  types::Bytes pk, sk;
};

// What the host's answer callback was given.
struct TransitAnswer {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool inCallThread = false;
  TicketID ticket{};
  EndpointData data;
  Error err;
  FnAsyncOnTransitReady Callback() {
    return [this](bool inCall, const TicketID& t, const EndpointData& d, const Error& e) {
      std::lock_guard g(mu);
      calls++;
      inCallThread = inCall;
      ticket = t;
      data = d;
      err = e;
      cv.notify_all();
    };
  }
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock g(mu);
    return cv.wait_for(g, limit, [&] { return calls > 0; });
  }
};

class FastTrackCluster : public util::testing::TempWd {
 protected:
  void SetUp() override {
    TempWd::SetUp();
    pxnet::phase::UseNodeParts();
  }
  void TearDown() override {
    for (auto& s : sides) (void)s->net.Disconnect();
    sides.clear();
    pxnet::SetNodePartsInstaller(nullptr);
    TempWd::TearDown();
  }
  // One adapter per socket; the first socket's node is the boot node.
  void Start(std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks) {
    const pxnet::UDPAddr boot = socks[0]->LocalAddr();
    std::ofstream(dir / "pxnet.bootnodes.json") << "[\"" << boot.String() << "\"]";
    for (auto& sock : socks) {
      auto side = std::make_unique<TrackSide>();
      auto k = netsub::nodeid::NewNodeID();
      ASSERT_TRUE(k.ok());
      side->id = k->id;
      side->pk = k->pk;
      side->sk = k->sk;
      side->net.InitNetwork(&side->facade);
      auto shared = std::make_shared<std::unique_ptr<pxnet::IDatagramSocket>>(std::move(sock));
      side->net.SetNodeStarter([shared, boot](std::shared_ptr<pxconfig::NodeConfig> cfg, types::Bytes pk,
                                              types::Bytes sk, int16_t base) {
        pxnet::RunArgs a;
        a.s = pxnet::SessionMgr::WithSocket(std::move(*shared));
        a.s->MessageWorkers = 3;
        a.cfg = std::move(cfg);
        a.pk = std::move(pk);
        a.sk = std::move(sk);
        a.tnsBaseClass = base;
        a.bootnode = boot;
        a.configure = [](pxnet::CNode& c) { c.StopGrace = 100ms; };
        return pxnet::run(std::move(a));
      });
      ASSERT_FALSE(side->net.Connect(0, side->id, side->pk, side->sk, 0));
      sides.push_back(std::move(side));
    }
  }
  bool AllConnected(std::chrono::seconds limit) {
    return Eventually(
        [&] {
          for (size_t i = 1; i < sides.size(); ++i) {
            auto n = sides[i]->net.Node();
            if (!n || !n->IsConnected()) return false;
          }
          return true;
        },
        limit);
  }
  // Guest request, host preparation and the guest's binding; the ticket.
  TicketID SetUpTicket(TrackSide& guest, TrackSide& host) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto req = guest.net.MakeRequestDataAtDeparture();
      EXPECT_TRUE(req.ok());
      if (!req.ok()) return {};
      TransitAnswer answer;
      auto [tid, selfCall, err] = host.net.PrepareTransitAtArrival(*req, answer.Callback());
      EXPECT_FALSE(err) << err.text();
      EXPECT_FALSE(selfCall);
      EXPECT_TRUE(tid.IsFasttrack());
      EXPECT_TRUE(answer.Wait(30s));
      std::lock_guard g(answer.mu);
      if (answer.err) continue;  // no transit answered in time: a new request
      EXPECT_EQ(answer.calls, 1);
      EXPECT_FALSE(answer.inCallThread);
      EXPECT_EQ(answer.ticket, tid);
      Error bind = guest.net.BindTransitAtDeparture(tid, answer.data);
      EXPECT_FALSE(bind) << bind.text();
      return tid;
    }
    ADD_FAILURE() << "no transit answered";
    return {};
  }
  // Sends n messages each way; every one arrives once, in its plain form.
  void ExchangeBothWays(TrackSide& guest, TrackSide& host, const TicketID& tid, int n) {
    auto body = [](const char* dir, int i) {
      return std::string(dir) + std::to_string(i) + std::string(size_t(i * 37 % 3000), char('a' + i % 26));
    };
    auto sendAll = [&](TrackSide& from, const char* dir) {
      for (int i = 0; i < n; ++i) {
        const std::string b = body(dir, i);
        // The ticket's sessions may still be in the making: a refused send
        // is retried.
        Error err;
        for (int k = 0; k < 50; ++k) {
          err = from.net.SendByTicket(tid, DataSlice::FromBytes(types::Bytes(b.begin(), b.end())));
          if (!err) break;
          std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(err) << err.text();
      }
    };
    auto got = [&](TrackSide& at, const char* dir) {
      std::vector<std::string> want;
      for (int i = 0; i < n; ++i) want.push_back(body(dir, i));
      std::sort(want.begin(), want.end());
      auto seen = at.facade.ByTicket(tid);
      std::vector<std::string> mine;
      for (auto& s : seen)
        if (s.rfind(dir, 0) == 0) mine.push_back(s);
      std::sort(mine.begin(), mine.end());
      return mine == want;
    };
    sendAll(guest, "g>h ");
    EXPECT_TRUE(Eventually([&] { return got(host, "g>h "); }, 60s));
    sendAll(host, "h>g ");
    EXPECT_TRUE(Eventually([&] { return got(guest, "h>g "); }, 60s));
    EXPECT_GT(host.facade.incoming.count(tid), 0u);
    CheckAirports(guest, host, tid);
  }
  // The host's transit holds the guest's and the host's connections (or is
  // the guest itself, holding the host's).
  void CheckAirports(TrackSide& guest, TrackSide& host, const TicketID& tid) {
    auto ha = host.net.Node()->TicketTracks()->GetAirport(tid);
    ASSERT_TRUE(ha && ha->Transit && ha->Transit->GetPeerNodeId());
    const NodeID transitId = *ha->Transit->GetPeerNodeId();
    TrackSide* transit = nullptr;
    size_t transitIndex = 0;
    for (size_t i = 0; i < sides.size(); ++i)
      if (sides[i]->id == transitId) {
        transit = sides[i].get();
        transitIndex = i;
      }
    ASSERT_NE(transit, nullptr);
    ASSERT_NE(transit, &host);
    auto ta = transit->net.Node()->TicketTracks()->GetAirport(tid);
    ASSERT_TRUE(ta.has_value());
    EXPECT_EQ(ta->Transit, nullptr);
    EXPECT_TRUE(fast_track::ConnIsPeer(ta->Host, host.id));
    if (transit == &guest) {
      EXPECT_EQ(ta->Guest, nullptr);
    } else {
      EXPECT_TRUE(fast_track::ConnIsPeer(ta->Guest, guest.id));
      EXPECT_EQ(transit->net.Node()->TicketTracks()->Get(tid), nullptr);  // the transit holds no key
      auto ga = guest.net.Node()->TicketTracks()->GetAirport(tid);
      ASSERT_TRUE(ga.has_value());
      EXPECT_TRUE(fast_track::ConnIsPeer(ga->Transit, transitId));
    }
    RecordProperty("transit", int(transitIndex));
  }
  std::vector<std::unique_ptr<TrackSide>> sides;
};

TEST_F(FastTrackCluster, GuestAndHostTalkThroughATransitOverALossyNetwork) {
  ASSERT_TRUE(types::TF_ENC_FAST_TRACK);
  pxnet::FaultPlan plan;
  plan.drop = 0.05;
  plan.duplicate = 0.05;
  plan.reorder = 0.05;
  plan.maxDelay = 20ms;
  auto net = pxnet::FakeNet::Make(40, plan);
  std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
  for (uint8_t i = 1; i <= 4; ++i) socks.push_back(std::move(net->Open(pxnet::testing::Addr(i, 5400))).value());
  Start(std::move(socks));
  ASSERT_TRUE(AllConnected(90s));
  TrackSide& guest = *sides[2];
  TrackSide& host = *sides[3];
  const TicketID tid = SetUpTicket(guest, host);
  ASSERT_TRUE(tid.IsFasttrack());
  ExchangeBothWays(guest, host, tid, 40);
  // Only the two ends hold the ticket; nobody else heard a message by it.
  for (size_t i = 0; i < sides.size(); ++i) {
    if (i == 2 || i == 3) continue;
    EXPECT_TRUE(sides[i]->facade.ByTicket(tid).empty());
    EXPECT_EQ(sides[i]->net.Node()->TicketTracks()->Get(tid), nullptr);
  }
  // An airport unused for its time-out ends at the next maintenance pass:
  // the ticket goes and the facade hears of it. (Late acknowledgements
  // still count as uses: the last use is moved back until none came.)
  fast_track::TripTrack* guestTracks = guest.net.Node()->TicketTracks();
  EXPECT_TRUE(Eventually(
      [&] {
        (void)guestTracks->SetLastUse(tid, types::TimeDuration(types::GetCurrentTime()) - pxenv::TICKET_TIMEOUT);
        return guest.facade.Expired(tid) == 1;
      },
      20s));
  EXPECT_EQ(guestTracks->Get(tid), nullptr);
  EXPECT_FALSE(guestTracks->GetAirport(tid).has_value());
  Error late = guest.net.SendByTicket(tid, DataSlice::FromBytes(types::Bytes{1}));
  ASSERT_TRUE(late);
  EXPECT_EQ(late.text(), "ticket does not exist");
  // Stopping the host ends the ticket there.
  ASSERT_FALSE(host.net.Disconnect());
  EXPECT_EQ(host.facade.Expired(tid), 1u);
  EXPECT_EQ(host.net.Node()->TicketTracks()->Get(tid), nullptr);
}

TEST_F(FastTrackCluster, GuestAndHostTalkOnLoopback) {
  std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
  for (int i = 0; i < 4; ++i) {
    auto s = pxnet::OpenUDPSocket(false, 0, "127.0.0.1");
    ASSERT_TRUE(s.ok());
    socks.push_back(std::move(*s));
  }
  Start(std::move(socks));
  ASSERT_TRUE(AllConnected(90s));
  TrackSide& guest = *sides[1];
  TrackSide& host = *sides[2];
  const TicketID tid = SetUpTicket(guest, host);
  ASSERT_TRUE(tid.IsFasttrack());
  ExchangeBothWays(guest, host, tid, 20);
}

TEST_F(FastTrackCluster, TransitDataForAnotherKeyIsRefused) {
  auto net = pxnet::FakeNet::Make(41);
  std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
  for (uint8_t i = 1; i <= 3; ++i) socks.push_back(std::move(net->Open(pxnet::testing::Addr(i, 5500))).value());
  Start(std::move(socks));
  ASSERT_TRUE(AllConnected(90s));
  TrackSide& guest = *sides[1];
  TrackSide& host = *sides[2];
  auto req = guest.net.MakeRequestDataAtDeparture();
  ASSERT_TRUE(req.ok());
  // The request's public key (the second byte string) changed on the way.
  types::BytesReader r(*req);
  types::BinData ep, pk, random;
  ASSERT_FALSE(types::BinaryReads(r, ep, pk, random));
  ASSERT_EQ(pk.size(), 800u);
  pk[100] ^= 0x5a;
  types::Buffer changed;
  ASSERT_FALSE(types::BinaryWrites(changed, ep, pk, random));
  TransitAnswer answer;
  auto [tid, selfCall, err] = host.net.PrepareTransitAtArrival(changed.Take(), answer.Callback());
  ASSERT_FALSE(err);
  ASSERT_TRUE(answer.Wait(30s));
  ASSERT_FALSE(answer.err) << answer.err.text();
  netsub::prober::utils::testing::LogCapture logs;
  Error bind = guest.net.BindTransitAtDeparture(tid, answer.data);
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind.text(), "ticket.PK != pk");
  EXPECT_FALSE(logs.Find("ticket.PK != pk").empty());
  // Nothing was stored: the guest cannot send by the ticket.
  EXPECT_EQ(guest.net.Node()->TicketTracks()->Get(tid), nullptr);
  Error send = guest.net.SendByTicket(tid, DataSlice::FromBytes(types::Bytes{1, 2, 3}));
  ASSERT_TRUE(send);
  EXPECT_EQ(send.text(), "ticket does not exist");
}

}  // namespace
}  // namespace qc::network::peerxnet
