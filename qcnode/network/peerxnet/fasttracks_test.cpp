// Fast tracks end to end: adapters whose nodes join through a boot node set
// up a ticket (guest request, host's transit, guest's binding) and exchange
// sealed messages both ways, over the lossy fake network and on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "network/netsub/prober/utils/logcapture_test.h"
#include "network/peerxnet/mesh_test.h"
#include "network/peerxnet/peerxnet_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/util/tempwd_test.h"
#include "types/core/switches.h"

namespace qc::network::peerxnet {
namespace {

using namespace std::chrono_literals;
using pxnet::testing::Eventually;

// The adapter is handed the address of the facade beside it, so a TrackSide must not move once
// InitNetwork has run.
struct TrackSide {
  PeerxNetwork net;
  testing::RecordingFacade facade;
  NodeID id;
  types::Bytes pk, sk;
};

// What the host's answer callback was given.
struct TransitAnswer {
  // Guards the fields below, since the answer may come on another thread; readers take it as well,
  // even after Wait has returned.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool inCallThread = false;
  TicketID ticket{};
  EndpointData data;
  Error err;
  FnAsyncOnTransitReady Callback() {
    // The callback holds a bare pointer to this object, which therefore has to outlive the call.
    return [this](bool inCall, const TicketID& t, const EndpointData& d, const Error& e) {
      std::lock_guard g(mu);
      calls++;
      inCallThread = inCall;
      ticket = t;
      data = d;
      err = e;
      // Notifying under the lock keeps a waiter from returning, and its caller from destroying the
      // object, while the notification still runs.
      cv.notify_all();
    };
  }
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock g(mu);
    // The predicate looks at the counter, so an answer that came before Wait was entered is not
    // missed.
    return cv.wait_for(g, limit, [&] { return calls > 0; });
  }
};

class FastTrackCluster : public util::testing::TempWd {
 protected:
  void SetUp() override {
    TempWd::SetUp();
    // Has to come before any node is made; TearDown takes the installer out again once the sides
    // are gone.
    pxnet::phase::UseNodeParts();
  }
  void TearDown() override {
    // Every adapter is stopped before the first one is destroyed. A test may have stopped a side
    // itself, so the result is ignored.
    for (auto& s : sides) (void)s->net.Disconnect();
    sides.clear();
    pxnet::SetNodePartsInstaller(nullptr);
    TempWd::TearDown();
  }
  // One adapter per socket; the first socket's node is the boot node.
  void Start(std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks,
             std::optional<pxnet::UDPAddr> bootAt = std::nullopt) {
    // Read before the loop below, which moves the sockets away. With bootAt a test can name an
    // address where nobody answers.
    const pxnet::UDPAddr boot = bootAt ? *bootAt : socks[0]->LocalAddr();
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the first Connect.
    std::ofstream(dir / "pxnet.bootnodes.json") << "[\"" << boot.String() << "\"]";
    for (auto& sock : socks) {
      auto side = std::make_unique<TrackSide>();
      auto k = netsub::nodeid::NewNodeID();
      // A failed ASSERT leaves only Start, not the test that called it; a caller that needs all
      // sides checks their number itself.
      ASSERT_TRUE(k.ok());
      side->id = k->id;
      side->pk = k->pk;
      side->sk = k->sk;
      side->net.InitNetwork(&side->facade);
      // The socket and boot address must be in place before Connect, which starts the node.
      peerxnet::testing::SetBootNodeStarter(side->net, std::move(sock), boot);
      ASSERT_FALSE(side->net.Connect(0, side->id, side->pk, side->sk, 0));
      sides.push_back(std::move(side));
    }
  }
  bool AllConnected(std::chrono::seconds limit) {
    return Eventually(
        [&] {
          // Side 0 is skipped because it is normally the boot node, which the others join through.
          // With a single side the answer is true at once.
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
    // Each attempt makes a new request and a new answer object, so nothing of a failed attempt is
    // carried into the next one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto req = guest.net.MakeRequestDataAtDeparture();
      EXPECT_TRUE(req.ok());
      // ASSERT macros cannot be used in a function that returns a value, hence the EXPECT followed
      // by a plain return.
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
      // With peers to ask, the answer comes after the call has returned;
      // WithoutPeersTheAnswerComesInsideTheCall covers the opposite case.
      EXPECT_FALSE(answer.inCallThread);
      // Both ends must work with one ticket: the guest binds the very id the host's call returned.
      EXPECT_EQ(answer.ticket, tid);
      Error bind = guest.net.BindTransitAtDeparture(tid, answer.data);
      EXPECT_FALSE(bind) << bind.text();
      return tid;
    }
    ADD_FAILURE() << "no transit answered";
    return {};
  }
  // Sends n messages each way; every one arrives once, in its plain form.
  void ExchangeBothWays(TrackSide& guest, TrackSide& host, const TicketID& tid, int n, const std::string& round = "") {
    // The round prefix keeps the messages of a later exchange apart from earlier ones still in the
    // facade: "again g>h 0" does not start with "g>h ", so neither round counts the other's.
    const std::string gh = round + "g>h ", hg = round + "h>g ";
    auto body = [](const std::string& dir, int i) {
      // Length and filler follow from i, so a cut or mixed-up message cannot match. For i = 3 the
      // body is "g>h 3" and 111 times 'd'; for i = 0 there is no filler.
      return dir + std::to_string(i) + std::string(size_t(i * 37 % 3000), char('a' + i % 26));
    };
    auto sendAll = [&](TrackSide& from, const std::string& dir) {
      for (int i = 0; i < n; ++i) {
        const std::string b = body(dir, i);
        // The ticket's sessions may still be in the making: a refused send
        // is retried.
        Error err;
        // Up to 50 tries with 100 ms between them, about 5 seconds a message. This counts on a
        // refused send delivering nothing: a message sent twice would break the exact comparison
        // in got.
        for (int k = 0; k < 50; ++k) {
          err = from.net.SendByTicket(tid, DataSlice::FromBytes(types::Bytes(b.begin(), b.end())));
          if (!err) break;
          std::this_thread::sleep_for(100ms);
        }
        ASSERT_FALSE(err) << err.text();
      }
    };
    auto got = [&](TrackSide& at, const std::string& dir) {
      std::vector<std::string> want;
      for (int i = 0; i < n; ++i) want.push_back(body(dir, i));
      // Both lists are sorted because the order of arrival is not part of the promise. Comparing
      // whole lists still catches a missing, doubled or altered message.
      std::sort(want.begin(), want.end());
      auto seen = at.facade.ByTicket(tid);
      std::vector<std::string> mine;
      for (auto& s : seen)
        if (s.rfind(dir, 0) == 0) mine.push_back(s);
      std::sort(mine.begin(), mine.end());
      return mine == want;
    };
    // The guest speaks first, and the host answers only after it has everything, so a failure
    // points to one direction.
    sendAll(guest, gh);
    EXPECT_TRUE(Eventually([&] { return got(host, gh); }, 60s));
    sendAll(host, hg);
    EXPECT_TRUE(Eventually([&] { return got(guest, hg); }, 60s));
    EXPECT_GT(host.facade.Incoming(tid), 0u);
    CheckAirports(guest, host, tid);
  }
  // The node the host took as the ticket's transit.
  TrackSide* TransitOf(TrackSide& host, const TicketID& tid) {
    // Null is returned while the host has no airport or transit for the ticket, or when the
    // transit's id is unknown. The pointer belongs to sides and is valid until TearDown clears
    // them.
    auto ha = host.net.Node()->TicketTracks()->GetAirport(tid);
    if (!ha || !ha->Transit || !ha->Transit->GetPeerNodeId()) return nullptr;
    for (auto& s : sides)
      if (s->id == *ha->Transit->GetPeerNodeId()) return s.get();
    return nullptr;
  }
  // The host's transit holds the guest's and the host's connections (or is
  // the guest itself, holding the host's).
  void CheckAirports(TrackSide& guest, TrackSide& host, const TicketID& tid) {
    auto ha = host.net.Node()->TicketTracks()->GetAirport(tid);
    ASSERT_TRUE(ha && ha->Transit && ha->Transit->GetPeerNodeId());
    const NodeID transitId = *ha->Transit->GetPeerNodeId();
    TrackSide* transit = nullptr;
    size_t transitIndex = 0;
    // The index is kept beside the pointer only for the property recorded at the end.
    for (size_t i = 0; i < sides.size(); ++i)
      if (sides[i]->id == transitId) {
        transit = sides[i].get();
        transitIndex = i;
      }
    ASSERT_NE(transit, nullptr);
    // The host never serves as its own transit, while the guest may, as the branch below allows.
    ASSERT_NE(transit, &host);
    auto ta = transit->net.Node()->TicketTracks()->GetAirport(tid);
    ASSERT_TRUE(ta.has_value());
    // The roles are seen from each node: the transit's own airport names no further transit, only
    // the connections to the two ends.
    EXPECT_EQ(ta->Transit, nullptr);
    EXPECT_TRUE(fast_track::ConnIsPeer(ta->Host, host.id));
    // A guest that is itself the transit needs no connection to itself, so that place stays empty.
    if (transit == &guest) {
      EXPECT_EQ(ta->Guest, nullptr);
    } else {
      // With a separate transit the three airports must agree: the host's and the guest's point to
      // the transit, and the transit's points to both of them.
      EXPECT_TRUE(fast_track::ConnIsPeer(ta->Guest, guest.id));
      EXPECT_EQ(transit->net.Node()->TicketTracks()->Get(tid), nullptr);  // the transit holds no key
      auto ga = guest.net.Node()->TicketTracks()->GetAirport(tid);
      ASSERT_TRUE(ga.has_value());
      EXPECT_TRUE(fast_track::ConnIsPeer(ga->Transit, transitId));
    }
    // Which node becomes the transit can differ between runs, so the choice goes into the test
    // report. A second exchange in the same test overwrites the value.
    RecordProperty("transit", int(transitIndex));
  }
  // In the order of the sockets given to Start. The pointers keep each side at its address while
  // the vector grows.
  std::vector<std::unique_ptr<TrackSide>> sides;
};

TEST_F(FastTrackCluster, GuestAndHostTalkThroughATransitOverALossyNetwork) {
  // The rest of the test counts on sealed messages, so it stops here if fast track encryption is
  // switched off.
  ASSERT_TRUE(types::TF_ENC_FAST_TRACK);
  // Under these faults the exact comparison in ExchangeBothWays holds only if lost packets are
  // made good and doubled ones are filtered out.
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
  // Sides 2 and 3 are the ends, which leaves side 0 (the boot node) and side 1 as separate
  // transits, or the guest itself as the transit.
  TrackSide& guest = *sides[2];
  TrackSide& host = *sides[3];
  const TicketID tid = SetUpTicket(guest, host);
  ASSERT_TRUE(tid.IsFasttrack());
  ExchangeBothWays(guest, host, tid, 40);
  // A fourth node asking the transit about the same ticket, naming itself
  // as the guest, takes neither the host's nor the guest's place.
  TrackSide* transit = TransitOf(host, tid);
  ASSERT_NE(transit, nullptr);
  // If side 0 is the transit, side 1 is the intruder, and the other way round. If the guest is the
  // transit, both are free and the loop ends with the later one, side 1.
  TrackSide* intruder = nullptr;
  for (auto& s : sides)
    if (s.get() != &guest && s.get() != &host && s.get() != transit) intruder = s.get();
  ASSERT_NE(intruder, nullptr);
  auto xn = intruder->net.Node();
  fast_track::TicketTrack claim;
  claim.TicketID = tid;
  // The cast copies just the endpoint part of the node's own record; the id is then set, so that
  // the claim names the intruder as guest.
  claim.EP = static_cast<const netsub::prober::peer::Endpoint2&>(xn->Self());
  claim.EP.NodeID = intruder->id;
  msgx::Msg ask;
  ask.Type = pxenv::CMD_ASK_FASTTRACK_TRANSIT;
  ask.CBIndex = 77;
  ask.Content = msgx::EncodeContent(claim);
  {
    // Capturing starts before the request goes out, because the log line is the sign that the
    // transit has handled and refused it. The nodes share this process, so the transit's log is
    // seen here.
    netsub::prober::utils::testing::LogCapture logs;
    // The intruder may have no usable connection to the transit yet, so sending is repeated until
    // it is accepted.
    ASSERT_TRUE(Eventually([&] { return !xn->SendCmd(transit->id, ask); }, 20s));
    EXPECT_TRUE(Eventually([&] { return !logs.Find("bound to another host, refused").empty(); }, 20s));
  }
  auto ta = transit->net.Node()->TicketTracks()->GetAirport(tid);
  ASSERT_TRUE(ta.has_value());
  EXPECT_TRUE(fast_track::ConnIsPeer(ta->Host, host.id));
  EXPECT_FALSE(fast_track::ConnIsPeer(ta->Guest, intruder->id));
  // The refused claim must not have disturbed the track: the same ticket still carries messages
  // both ways, now under a new prefix.
  ExchangeBothWays(guest, host, tid, 5, "again ");
  EXPECT_TRUE(intruder->facade.ByTicket(tid).empty());
  // Only the two ends hold the ticket; nobody else heard a message by it.
  for (size_t i = 0; i < sides.size(); ++i) {
    if (i == 2 || i == 3) continue;
    EXPECT_TRUE(sides[i]->facade.ByTicket(tid).empty());
    // This holds for a separate transit too: it keeps an airport for the ticket but no entry with
    // a key.
    EXPECT_EQ(sides[i]->net.Node()->TicketTracks()->Get(tid), nullptr);
  }
  // An airport unused for its time-out ends at the next maintenance pass:
  // the ticket goes and the facade hears of it. (Late acknowledgements
  // still count as uses: the last use is moved back until none came.)
  fast_track::TripTrack* guestTracks = guest.net.Node()->TicketTracks();
  // The result of SetLastUse is ignored because the ticket may go between two polls. Asking for
  // exactly one notice also catches a ticket reported twice.
  EXPECT_TRUE(Eventually(
      [&] {
        (void)guestTracks->SetLastUse(tid, types::TimeDuration(types::GetCurrentTime()) - pxenv::TICKET_TIMEOUT);
        return guest.facade.Expired(tid) == 1;
      },
      20s));
  // Key entry and airport are looked up separately, so both are checked. The send below then fails
  // at the ticket lookup and not at the missing connection.
  EXPECT_EQ(guestTracks->Get(tid), nullptr);
  EXPECT_FALSE(guestTracks->GetAirport(tid).has_value());
  Error late = guest.net.SendByTicket(tid, DataSlice::FromBytes(types::Bytes{1}));
  ASSERT_TRUE(late);
  EXPECT_EQ(late.text(), "ticket does not exist");
  // Stopping the host ends the ticket there.
  ASSERT_FALSE(host.net.Disconnect());
  // Checked without waiting: Disconnect has to tell the facade before it returns. The node can
  // still be asked afterwards.
  EXPECT_EQ(host.facade.Expired(tid), 1u);
  EXPECT_EQ(host.net.Node()->TicketTracks()->Get(tid), nullptr);
}

TEST_F(FastTrackCluster, GuestAndHostTalkOnLoopback) {
  std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
  for (int i = 0; i < 4; ++i) {
    // Port 0 lets the system pick a free port, so the boot address is known only from the opened
    // socket, where Start reads it.
    auto s = pxnet::OpenUDPSocket(false, 0, "127.0.0.1");
    ASSERT_TRUE(s.ok());
    socks.push_back(std::move(*s));
  }
  Start(std::move(socks));
  ASSERT_TRUE(AllConnected(90s));
  // Here the boot node and side 3 are left over as separate transits.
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
  // Makes sure that the field read is the key, and that index 100 lies inside it.
  ASSERT_EQ(pk.size(), 800u);
  // XOR with a value other than zero always changes the byte and leaves the length alone.
  pk[100] ^= 0x5a;
  types::Buffer changed;
  ASSERT_FALSE(types::BinaryWrites(changed, ep, pk, random));
  TransitAnswer answer;
  auto [tid, selfCall, err] = host.net.PrepareTransitAtArrival(changed.Take(), answer.Callback());
  // The host cannot notice the change: it prepares its answer for whatever key the request holds.
  // Only the guest, which kept its own key, can tell.
  ASSERT_FALSE(err);
  ASSERT_TRUE(answer.Wait(30s));
  ASSERT_FALSE(answer.err) << answer.err.text();
  // Starts after the host's part, so that the line looked for comes from the binding: the refusal
  // is both logged and returned.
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

// One adapter whose node found no peer (its boot node does not answer).
class LoneAdapter : public FastTrackCluster {
 protected:
  void SetUp() override {
    FastTrackCluster::SetUp();
    net = pxnet::FakeNet::Make(42);
    std::vector<std::unique_ptr<pxnet::IDatagramSocket>> socks;
    socks.push_back(std::move(net->Open(pxnet::testing::Addr(1, 5600))).value());
    // The only socket sits at address 1 and nobody listens at address 9, so the node runs but
    // stays without peers.
    Start(std::move(socks), pxnet::testing::Addr(9, 5600));
    ASSERT_EQ(sides.size(), 1u);
    node = sides[0]->net.Node();
    ASSERT_NE(node, nullptr);
  }
  PeerxNetwork& Net() { return sides[0]->net; }
  testing::RecordingFacade& Facade() { return sides[0]->facade; }
  // Transit data as a host would build it for this node's request, with
  // the node itself named as the transit; the host's shared key.
  std::pair<fast_track::TransitParts, types::Bytes> HostAnswer(const RequestData& req) {
    // Plays the host's half of the key exchange. The ciphertext made for the guest's public key
    // goes into the transit data, while the key stays with the caller for comparison. Random is
    // passed back unchanged, since the guest finds its pending request by it.
    auto parts = fast_track::ReadRequestData(req);
    EXPECT_TRUE(parts.ok());
    auto [key, cipherText] = netsub::nodeid::PostQuantumPrepareKeyExchangeMessage(parts->PK);
    return {fast_track::TransitParts{parts->EP, parts->PK, cipherText, parts->Random}, key};
  }
  std::shared_ptr<pxnet::FakeNet> net;
  // A second reference beside the adapter's own, so the tests can look into the node's ticket
  // stores directly.
  std::shared_ptr<pxnet::CNode> node;
};

TEST_F(LoneAdapter, RequestDataThatCannotBeServed) {
  auto own = Net().MakeRequestDataAtDeparture();
  ASSERT_TRUE(own.ok());
  // Key and random value have the lengths of a real request, so the empty endpoint is the only
  // thing wrong with it.
  auto noEndpoint = fast_track::WriteRequestData({types::Bytes{}, types::Bytes(800, 1), types::Bytes(32, 2)});
  ASSERT_TRUE(noEndpoint.ok());
  struct Case {
    const char* what;
    types::Bytes req;
    const char* err;  // null: any codec error
    bool selfCall;
  };
  const Case cases[] = {
      {"nothing", {}, "reqData is nil", false},
      {"not request data", {0x80, 0x01, 0x02}, nullptr, false},
      {"no endpoint", *noEndpoint, "empty endpoint", false},
      {"the node's own request", *own, "self call", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    auto [tid, selfCall, err] =
        Net().PrepareTransitAtArrival(c.req, [&](bool, const TicketID&, const EndpointData&, const Error&) { calls++; });
    ASSERT_TRUE(err);
    if (c.err) {
      EXPECT_EQ(err.text(), c.err);
    }
    // The node's own request is flagged as well as refused, which lets a caller tell it from a
    // broken one.
    EXPECT_EQ(selfCall, c.selfCall);
    EXPECT_EQ(tid, TicketID{});
    // A request refused in the return value never reaches the callback, so a caller hears of each
    // failure in one place.
    EXPECT_EQ(calls, 0);
  }
  // The node's own request waits in the temporary store; a refused request must add nothing to
  // this one.
  EXPECT_TRUE(node->TicketTracks()->GetIDList().empty());
}

TEST_F(LoneAdapter, WithoutPeersTheAnswerComesInsideTheCall) {
  // A request from another node.
  fast_track::RequestParts other;
  netsub::prober::peer::Endpoint2 ep;
  ep.NodeID = NodeID{};
  // Any id other than the node's own will do; with its own the request would be refused as a self
  // call.
  ep.NodeID->fill(0x77);
  ep.Endpoint.IP = "127.0.0.8";
  ep.Endpoint.Port = 5600;
  other.EP = *fast_track::WriteEndpoint(ep);
  other.PK = netsub::nodeid::PostQuantumMakeKeyPair().first;
  other.Random = types::Bytes(32, 9);
  TransitAnswer answer;
  auto [tid, selfCall, err] = Net().PrepareTransitAtArrival(*fast_track::WriteRequestData(other), answer.Callback());
  // The call itself succeeds and gives a ticket. The failure is reported through the callback
  // alone, with an empty ticket, and the prepared ticket is gone by then.
  EXPECT_FALSE(err);
  EXPECT_FALSE(selfCall);
  EXPECT_TRUE(tid.IsFasttrack());
  // No Wait is needed, as the callback has run by the time the call returns.
  std::lock_guard g(answer.mu);
  EXPECT_EQ(answer.calls, 1);
  EXPECT_TRUE(answer.inCallThread);
  EXPECT_EQ(answer.ticket, TicketID{});
  EXPECT_EQ(answer.err.text(), "ticket does not exist");
  EXPECT_EQ(node->TicketTracks()->Get(tid), nullptr);
}

TEST_F(LoneAdapter, GuestBindingRefusesWhatDoesNotFitItsRequest) {
  auto req = Net().MakeRequestDataAtDeparture();
  ASSERT_TRUE(req.ok());
  const auto answer = HostAnswer(*req);
  const fast_track::TransitParts& good = answer.first;
  const types::Bytes& hostKey = answer.second;
  // Each variant starts from a fresh copy of the good data, so a case differs from it in a single
  // field. A change that does nothing gives the fitting data.
  auto variant = [&](std::function<void(fast_track::TransitParts&)> change) {
    fast_track::TransitParts p = good;
    change(p);
    return *fast_track::WriteTransitData(p);
  };
  TicketID tid{};
  // The first byte holds the ticket's kind: 1 for a fast track, 2 for a channel. The other byte
  // just makes the id distinct.
  tid[0] = 1;
  tid[5] = 0x33;
  struct Case {
    const char* what;
    types::Bytes data;
    const char* err;
  };
  const Case cases[] = {
      {"no data", {}, "transitEPData is nil"},
      {"short random value", variant([](auto& p) { p.Random.resize(31); }), "random value is too short"},
      {"unknown random value", variant([](auto& p) { p.Random[0] ^= 1; }), "ticketPtr is nil"},
      {"another public key", variant([](auto& p) { p.PK[400] ^= 1; }), "ticket.PK != pk"},
      {"no ciphertext", variant([](auto& p) { p.EncMsg.clear(); }), "encMsg is nil"},
      {"unreadable endpoint", variant([](auto& p) { p.EP = types::Bytes{7}; }), nullptr},
  };
  // All cases run against one pending request. The good binding at the end shows that none of the
  // refusals used it up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = Net().BindTransitAtDeparture(tid, c.data);
    ASSERT_TRUE(err);
    if (c.err) {
      EXPECT_EQ(err.text(), c.err);
    }
    EXPECT_EQ(node->TicketTracks()->Get(tid), nullptr);
  }
  // A channel ticket is no fast track.
  TicketID channel = tid;
  channel[0] = 2;
  EXPECT_TRUE(Net().BindTransitAtDeparture(channel, variant([](auto&) {})));
  // The fitting data: both ends hold the same key.
  ASSERT_FALSE(Net().BindTransitAtDeparture(tid, variant([](auto&) {})));
  auto t = node->TicketTracks()->Get(tid);
  ASSERT_NE(t, nullptr);
  // The guest got its key from the ciphertext and the host got its own when making it; equal
  // values prove the exchange.
  EXPECT_EQ(t->SymmetricKey, hostKey);
  EXPECT_EQ(t->SymmetricKey.size(), 32u);
}

TEST_F(LoneAdapter, OldTemporaryTicketServesOneBindingMore) {
  auto req = Net().MakeRequestDataAtDeparture();
  ASSERT_TRUE(req.ok());
  auto [parts, hostKey] = HostAnswer(*req);
  const types::Bytes data = *fast_track::WriteTransitData(parts);
  // The pending request is stored under its own random value read as a ticket id, which is how a
  // binding finds it.
  const TicketID temp = netsub::nodeid::BinStrToTicketID(
      std::string_view(reinterpret_cast<const char*>(parts.Random.data()), parts.Random.size()));
  // A null result would mean that no such entry exists. The change moves the entry's time 11
  // seconds back and returns the same pointer, which keeps it in the store.
  ASSERT_NE(node->TicketTracksTemp()->Modify(temp,
                                             [](const fast_track::TicketTrackPtr& t) {
                                               t->InputTime -= std::chrono::seconds(11);
                                               return t;
                                             }),
            nullptr);
  TicketID tid{};
  tid[0] = 1;
  tid[3] = 0x44;
  EXPECT_FALSE(Net().BindTransitAtDeparture(tid, data));
  // The first binding took the aged entry out, so the same data now fails just as an unknown
  // random value does.
  Error again = Net().BindTransitAtDeparture(tid, data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.text(), "ticketPtr is nil");
}

TEST_F(LoneAdapter, TicketMessagesInAndOut) {
  auto req = Net().MakeRequestDataAtDeparture();
  ASSERT_TRUE(req.ok());
  auto [parts, hostKey] = HostAnswer(*req);
  TicketID tid{};
  tid[0] = 1;
  tid[7] = 0x55;
  // The data names this node itself as the transit, so the ticket has its key but no connection to
  // send over.
  ASSERT_FALSE(Net().BindTransitAtDeparture(tid, *fast_track::WriteTransitData(parts)));
  // Out: no ticket, or a ticket whose airport leads nowhere.
  TicketID unknown = tid;
  unknown[7] = 0x56;
  Error e1 = Net().SendByTicket(unknown, DataSlice::FromBytes(types::Bytes{1}));
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.text(), "ticket does not exist");
  // The ticket is found this time, so the error comes from the later step, the choice of a
  // connection.
  Error e2 = Net().SendByTicket(tid, DataSlice::FromBytes(types::Bytes{1}));
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.text(), "targetConn is nil");

  // In: a block by the ticket reaches the facade opened; what does not open
  // is dropped; a channel ticket is not taken as a fast track.
  auto hostCipher = krypto::AesNewCipher(hostKey);
  // Calls the handler directly, as if the block had come over conn. The ticket id travels in
  // SenderID and the sealed body in Content.
  auto ftBlockFrom = [&](const udpx::ConnPtr& conn, const TicketID& t, types::Bytes content) {
    msgx::Msg m;
    m.Type = pxenv::CMD_FT_BLOCK;
    m.SenderID = std::string(reinterpret_cast<const char*>(t.data()), t.size());
    m.Content = DataSlice::FromBytes(std::move(content));
    return pxnet::handlers::CMD_FT_BLOCK(*node, conn, m, pxenv::RUNMODE_TASK);
  };
  auto ftBlock = [&](const TicketID& t, types::Bytes content) { return ftBlockFrom(nullptr, t, std::move(content)); };
  // A node that is not the ticket's transit brings nothing, even sealed
  // with the right key; nor does any message of an unknown ticket.
  udpx::ConnPtr third = udpx::UDPConn::Make(node.get(), pxnet::testing::Addr(7, 5600), 4242);
  NodeID thirdId{};
  thirdId.fill(0x37);
  third->PeerNodeId.store(std::make_shared<const NodeID>(thirdId));
  const std::string injected = "injected";
  Error notTransit = ftBlockFrom(third, tid, *fast_track::SealTicketMessage(*krypto::AesNewCipher(hostKey),
                                                                             DataSlice::FromBytes(types::Bytes(
                                                                                 injected.begin(), injected.end()))));
  ASSERT_TRUE(notTransit);
  // The sender is checked apart from the seal: holding the right key does not make up for the
  // wrong connection.
  EXPECT_EQ(notTransit.text(), "not the ticket's transit");
  Error noTicket = ftBlock(unknown, types::Bytes(33, 0));
  ASSERT_TRUE(noTicket);
  EXPECT_EQ(noTicket.text(), "ticket does not exist");
  const std::string text = "sealed by the host";
  EXPECT_FALSE(ftBlock(tid, *fast_track::SealTicketMessage(
                                *hostCipher, DataSlice::FromBytes(types::Bytes(text.begin(), text.end())))));
  // A block that does not open is no error for the handler; the facade just never sees it.
  EXPECT_FALSE(ftBlock(tid, types::Bytes(33, 0xee)));
  TicketID channel = tid;
  channel[0] = 2;
  Error refused = ftBlock(channel, types::Bytes{1, 2});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text(), "non-fasttrack ticket type");
  // Sent after the bad blocks, so its arrival shows that they were passed over and did not stop
  // the ticket.
  const std::string last = "last";
  EXPECT_FALSE(ftBlock(tid, *fast_track::SealTicketMessage(
                                *hostCipher, DataSlice::FromBytes(types::Bytes(last.begin(), last.end())))));
  // The list must then be exactly these two texts in order, which rules out the injected and the
  // unreadable block.
  ASSERT_TRUE(Eventually([&] { return Facade().ByTicket(tid).size() >= 2; }, 10s));
  EXPECT_EQ(Facade().ByTicket(tid), (std::vector<std::string>{text, last}));
}

}  // namespace
}  // namespace qc::network::peerxnet
