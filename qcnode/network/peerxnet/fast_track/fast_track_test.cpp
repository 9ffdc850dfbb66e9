/*
 * Drives tickets, airports and the binding steps of the three roles on test nodes, and compares
 * what the node's TripTrack holds afterwards. A binding step writes an airport under a ticket id,
 * and later route, expiry and answer checks read the same record back. GetAirport counts as a use
 * and refreshes the expiry, so where it is called matters in the timed tests. Time comes from a
 * fake clock there, so the limits are checked at their exact edges.
 */
#include "network/peerxnet/fast_track/fast_track.h"

#include <gtest/gtest.h>

#include "network/netsub/prober/utils/logcapture_test.h"
#include "network/peerxnet/fast_track/fast_track_test.h"
#include "network/peerxnet/msgx/msgx.h"

namespace qc::network::peerxnet::fast_track {
namespace {

using namespace std::chrono_literals;
using netsub::nodeid::TicketID;
using testing::FakeClock;
using testing::FastTicket;
using testing::NodeOf;
using testing::TrackNode;

TEST(TicketTrackForm, WrittenAndReadKeepsOnlyIdAndEndpoint) {
  TicketTrack t;
  t.TicketID = FastTicket(5);
  t.EP.NodeID = NodeOf(3);
  t.EP.Endpoint.IP = "10.1.2.3";
  t.EP.Endpoint.Port = 30803;
  t.EP.ForwardedPort = 4000;
  // The sizes are those of real Kyber512 values, so a written form that carried even one of them
  // would pass the 100-byte limit checked below. Each field is filled with its own byte value,
  // which makes a leak into the debug text recognisable.
  t.PK = types::Bytes(800, 1);
  t.SK = types::Bytes(1632, 2);
  t.EncMsg = types::Bytes(768, 3);
  t.SymmetricKey = types::Bytes(32, 4);
  t.InputTime = types::GetNow();
  types::Buffer b;
  ASSERT_FALSE(t.Write(b));
  types::Bytes bytes = b.Take();
  // Nothing secret travels: the id and an endpoint only.
  EXPECT_LT(bytes.size(), 100u);
  // The id must stand first and unprefixed: the first 32 written bytes are compared with it
  // directly.
  EXPECT_TRUE(std::equal(t.TicketID.begin(), t.TicketID.end(), bytes.begin()));
  TicketTrack back;
  back.PK = {9};
  types::BytesReader r(bytes);
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.TicketID, t.TicketID);
  EXPECT_EQ(back.EP, t.EP);
  EXPECT_TRUE(back.SK.empty());
  EXPECT_TRUE(back.EncMsg.empty());
  EXPECT_TRUE(back.SymmetricKey.empty());
  EXPECT_EQ(back.InputTime, types::WallTime{});
  // Reading must consume exactly what Write produced, or a value that follows a ticket in the same
  // message would be read from the wrong position.
  EXPECT_EQ(r.Len(), 0);
  // The debug text shows no key.
  EXPECT_EQ(t.String().find("02020202"), std::string::npos);
  // 32 bytes of value 4 would print in hex as a run of 04, so this search finds the shared key if
  // String ever includes it. The line above does the same for the secret key, filled with 2.
  EXPECT_EQ(t.String().find("04040404"), std::string::npos);
}

TEST(TicketTrackForm, TruncatedFormsFailToRead) {
  TicketTrack t;
  t.TicketID = FastTicket(6);
  t.EP.NodeID = NodeOf(1);
  t.EP.Endpoint.IP = "127.0.0.1";
  t.EP.Endpoint.Port = 1;
  types::Buffer b;
  ASSERT_FALSE(t.Write(b));
  types::Bytes bytes = b.Take();
  // Length 0 has nothing, 31 cuts the id one byte short, 32 holds a whole id but no endpoint, and
  // the last one loses only the endpoint's final byte. The size_t casts give the list one element
  // type, which the range loop needs.
  for (size_t n : {size_t(0), size_t(31), size_t(32), bytes.size() - 1}) {
    SCOPED_TRACE(n);
    TicketTrack back;
    types::BytesReader r(types::ByteView(bytes.data(), n));
    EXPECT_TRUE(back.Read(r));
  }
}

TEST(AirportText, AbsentPartsPrintNil) {
  TrackNode n(1);
  EXPECT_EQ(AirportString(nullptr), "nil");
  AirportTrack a;
  a.Transit = n.ConnTo(2);
  // The text shows only the first four hex digits of the peer id, so the expected string is cut
  // the same way.
  const std::string hex = NodeOf(2).ToHex().substr(0, 4);
  EXPECT_EQ(a.String(), "G[nil][nil] T[127.0.0.2:8002][" + hex + "] H[nil][nil]");
}

// Notes each ticket id whose timeout callback runs. The callback captures this object's address,
// so a recorder must not be copied or moved, and it must be alive whenever the track ends an
// airport. The callback runs with the airport mutex held; CloseSessions is allowed there because
// it takes no lock, while a call such as GetAirport would block for good.
class ExpiryRecorder {
 public:
  explicit ExpiryRecorder(TripTrack& t) : track(t) {
    t.SetCallbackForTimeoutTicket([this](const TicketID& id) {
      ids.push_back(id);
      // What the adapter does while the airport still exists.
      track.CloseSessions(id);
    });
  }
  TripTrack& track;
  std::vector<TicketID> ids;
};

// Timeline: stored at 0 s, used at 179 s, checked at 358 s (179 s unused, kept) and at 359 s (180
// s unused, ended). The limit itself already counts as expired.
TEST(TripTrackExpiry, LastUseKeepsTheAirportFor180Seconds) {
  FakeClock clock;
  TrackNode n(1);
  ExpiryRecorder rec(n.tracks);
  const TicketID tid = FastTicket(1);
  n.tracks.SetAirport(tid, AirportTrack{});
  clock.Advance(179s);
  ASSERT_TRUE(n.tracks.GetAirport(tid).has_value());  // a use: the checkpoint moves
  clock.Advance(179s);
  n.tracks.CleanupTimeoutTicket(n.id);
  // Only the recorder is consulted here. A GetAirport at this point would be another use, move the
  // checkpoint to 358 s and keep the airport alive through the next cleanup.
  EXPECT_TRUE(rec.ids.empty());
  clock.Advance(1s);
  n.tracks.CleanupTimeoutTicket(n.id);
  ASSERT_EQ(rec.ids.size(), 1u);
  EXPECT_EQ(rec.ids[0], tid);
  EXPECT_FALSE(n.tracks.GetAirport(tid).has_value());
}

TEST(TripTrackExpiry, EndingsCallTheTimeoutOncePerAirport) {
  struct Case {
    const char* what;
    std::function<void(TripTrack&, const TicketID&)> end;
    bool sessionsClosed;  // the airport still existed inside the callback
  };
  // The order of callback and removal differs by ending. MarkTicketAsExpired calls back first, so
  // CloseSessions still finds the airport; ExpireTicket and ClearAllObjTrip remove it first, so
  // CloseSessions finds nothing to close.
  const Case cases[] = {
      {"traffic stopped", [](TripTrack& t, const TicketID& id) { t.MarkTicketAsExpired(id); }, true},
      {"expired ticket",
       [](TripTrack& t, const TicketID& id) {
         TicketTrack tt;
         tt.TicketID = id;
         t.ExpireTicket(tt);
       },
       false},
      {"node stop", [](TripTrack& t, const TicketID&) { t.ClearAllObjTrip(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackNode n(1);
    ExpiryRecorder rec(n.tracks);
    const TicketID tid = FastTicket(2);
    // Without an airport nothing is called.
    c.end(n.tracks, tid);
    EXPECT_TRUE(rec.ids.empty());
    n.tracks.Put(tid, std::make_shared<TicketTrack>());
    AirportTrack a;
    // Guest and host are set and the transit is absent, so a callback that still sees the airport
    // closes exactly two sessions.
    a.Guest = n.ConnTo(2);
    a.Host = n.ConnTo(3);
    n.tracks.SetAirport(tid, a);
    c.end(n.tracks, tid);
    ASSERT_EQ(rec.ids.size(), 1u);
    EXPECT_FALSE(n.tracks.GetAirport(tid).has_value());
    EXPECT_EQ(n.mgr.closed.size(), c.sessionsClosed ? 2u : 0u);
    // The ticket map is the callback's business.
    EXPECT_NE(n.tracks.Get(tid), nullptr);
    // The airport is gone by now, so ending the ticket again must stay silent and the count stays
    // at 1.
    c.end(n.tracks, tid);
    EXPECT_EQ(rec.ids.size(), 1u);
  }
}

// Unlike airports, tickets expire only when strictly older than the limit. They are made at 0 ms
// and 1 ms and checked at 10.001 s, so their ages are 10.001 s and exactly 10 s.
TEST(TripTrackExpiry, TemporaryTicketsOlderThanTenSecondsGo) {
  FakeClock clock;
  TrackNode n(1);
  auto put = [&](uint8_t k) {
    auto t = std::make_shared<TicketTrack>();
    t->TicketID = FastTicket(k);
    t->InputTime = types::GetNow();
    n.tracks.Put(t->TicketID, t);
  };
  put(1);
  clock.Advance(1ms);
  put(2);
  clock.Advance(10s);
  n.tracks.ClearTimeOutTickets();
  EXPECT_EQ(n.tracks.Get(FastTicket(1)), nullptr);  // 10.001 s
  EXPECT_NE(n.tracks.Get(FastTicket(2)), nullptr);  // exactly 10 s
}

TEST(TripTrackReceive, ReceivingCallbackRunsOutsideTheLock) {
  TrackNode n(1);
  std::vector<TicketID> got;
  n.tracks.SetCallbacksForReceiving([&](const TicketID& id) {
    got.push_back(id);
    (void)n.tracks.GetAllTicketIds();  // takes the lock: would hang inside it
  });
  n.tracks.DoCallbacksForReceiving(FastTicket(4));
  ASSERT_EQ(got.size(), 1u);
  // Clearing the callback leaves an empty std::function, and calling one throws
  // std::bad_function_call. DoCallbacksForReceiving therefore has to test it first; the count
  // staying at 1 shows that the old callback is gone as well.
  n.tracks.SetCallbacksForReceiving(nullptr);
  n.tracks.DoCallbacksForReceiving(FastTicket(4));
  EXPECT_EQ(got.size(), 1u);
}

TEST(TripTrackCipher, MadeOnceFromTheSharedKey) {
  TrackNode n(1);
  auto t = std::make_shared<TicketTrack>();
  t->SymmetricKey = types::Bytes(32, 7);
  n.tracks.Put(FastTicket(1), t);
  bool found = false;
  krypto::Cipher c1 = n.tracks.CipherOf(FastTicket(1), &found);
  ASSERT_TRUE(found);
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->KeySize(), 32u);
  // The same pointer comes back because the first call keeps the cipher in the ticket's
  // AesNewCipher; the key is not expanded again for each message.
  EXPECT_EQ(n.tracks.CipherOf(FastTicket(1)), c1);
  // found is still true from the first call, so the check below proves that a miss writes false
  // instead of leaving the flag untouched.
  EXPECT_EQ(n.tracks.CipherOf(FastTicket(2), &found), nullptr);
  EXPECT_FALSE(found);
}

// ---- binding ----

TicketTrack guestTicket(uint8_t tidByte, uint8_t guest) {
  // Id and guest are separate arguments so that two tickets can share an id yet name different
  // guests. The guest byte picks both the node id and the port: guest 2 gets port 7002.
  TicketTrack t;
  t.TicketID = FastTicket(tidByte);
  t.EP.NodeID = NodeOf(guest);
  t.EP.Endpoint.IP = "127.0.0.1";
  t.EP.Endpoint.Port = 7000 + guest;
  return t;
}

TEST(TransitBinding, HostIsTheFirstAskerAndGuestTheNamedNode) {
  TrackNode transit(1);
  // Lets the transit's session manager make the connection to the ticket's endpoint, so the guest
  // is bound during the call instead of being admitted later.
  transit.mgr.makeConns = true;
  const TicketTrack t = guestTicket(9, 2);
  ConnPtr host = transit.ConnTo(3);
  ASSERT_TRUE(BindTicketAtTransit(transit, t, host));
  auto a = transit.tracks.GetAirport(t.TicketID);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Host, host);
  ASSERT_NE(a->Guest, nullptr);
  EXPECT_TRUE(ConnIsPeer(a->Guest, NodeOf(2)));
  // The node is the transit itself, so this field stays empty here; only the guest's and the
  // host's sides hold a transit connection.
  EXPECT_EQ(a->Transit, nullptr);

  // A third node asking about the same ticket does not become its host.
  ConnPtr third = transit.ConnTo(4);
  EXPECT_FALSE(BindTicketAtTransit(transit, t, third));
  EXPECT_EQ(transit.tracks.GetAirport(t.TicketID)->Host, host);
  // Nor does a request naming another guest.
  EXPECT_FALSE(BindTicketAtTransit(transit, guestTicket(9, 4), host));
  EXPECT_TRUE(ConnIsPeer(transit.tracks.GetAirport(t.TicketID)->Guest, NodeOf(2)));
  // The host itself may ask again on a new connection.
  ConnPtr hostAgain = transit.ConnTo(3, 33);
  // Host identity is the authenticated peer id, not the connection object: peer 3 returns over a
  // different connection, is accepted, and the airport switches to the new one.
  EXPECT_TRUE(BindTicketAtTransit(transit, t, hostAgain));
  EXPECT_EQ(transit.tracks.GetAirport(t.TicketID)->Host, hostAgain);
}

TEST(TransitBinding, GuestPlacesWithoutAConnection) {
  netsub::prober::utils::testing::LogCapture logs;
  struct Case {
    const char* what;
    uint8_t guest;       // the node named in the ticket
    bool asking;         // a connection asked (else the node asked itself)
    bool makeConns;      // the guest's connection can be made
    bool guestEqualsHost;
  };
  // Binding succeeds in all three cases and leaves the guest empty. In the first the guest is this
  // node, so no connection is made although one could be. In the second guest and host are both
  // null and compare equal, which is logged. In the third the host is present, so nothing is
  // logged.
  const Case cases[] = {
      {"the transit is the guest", 1, true, true, false},
      {"no guest connection, no asking connection", 2, false, false, true},
      {"no guest connection yet", 2, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture spans the whole loop, so a line logged by an earlier case would otherwise be
    // counted for this one.
    logs.Clear();
    TrackNode transit(1);
    transit.mgr.makeConns = c.makeConns;
    const TicketTrack t = guestTicket(8, c.guest);
    ConnPtr host = c.asking ? transit.ConnTo(3) : nullptr;
    ASSERT_TRUE(BindTicketAtTransit(transit, t, host));
    auto a = transit.tracks.GetAirport(t.TicketID);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Guest, nullptr);
    EXPECT_EQ(a->Host, host);
    EXPECT_EQ(logs.Find("Guest == Host").empty(), !c.guestEqualsHost);
  }
}

TEST(TransitBinding, OneHostHoldsABoundedNumberOfAirports) {
  TrackNode transit(1);
  ConnPtr host = transit.ConnTo(3), other = transit.ConnTo(4);
  for (size_t i = 0; i < MAX_TRANSIT_AIRPORTS_PER_HOST; ++i) {
    TicketTrack t = guestTicket(uint8_t(i), 2);
    // Changes the id away from the plain FastTicket form. The same edit has to be repeated below
    // when the first airport is asked about again, or that request would name a new ticket and hit
    // the limit.
    t.TicketID[2] = 0xaa;
    ASSERT_TRUE(BindTicketAtTransit(transit, t, host)) << i;
  }
  TicketTrack more = guestTicket(200, 2);
  EXPECT_FALSE(BindTicketAtTransit(transit, more, host));
  EXPECT_FALSE(transit.tracks.GetAirport(more.TicketID).has_value());
  // Its own airports may still be asked about again; another host has room.
  TicketTrack first = guestTicket(0, 2);
  first.TicketID[2] = 0xaa;
  EXPECT_TRUE(BindTicketAtTransit(transit, first, host));
  EXPECT_TRUE(BindTicketAtTransit(transit, more, other));
  // 64 airports of the first host plus one of the other. The refused request and the repeated one
  // must not have added a record.
  EXPECT_EQ(transit.tracks.AirportCount(), MAX_TRANSIT_AIRPORTS_PER_HOST + 1);
}

TEST(TransitBinding, ConnectionToAnotherPeerIsNoGuest) {
  TrackNode transit(1);
  transit.mgr.makeConns = true;
  transit.mgr.peerOverride = NodeOf(5);  // the endpoint answers as someone else
  const TicketTrack t = guestTicket(7, 2);
  // A wrong peer at the guest's endpoint does not fail the binding. The airport is stored with its
  // host and an empty guest place, which the named node can still take through AdmitGuest.
  ASSERT_TRUE(BindTicketAtTransit(transit, t, transit.ConnTo(3)));
  EXPECT_EQ(transit.tracks.GetAirport(t.TicketID)->Guest, nullptr);
}

TEST(DepartureBinding, KeepsTheHostOfATransitOnTheSameNode) {
  TrackNode n(1);
  const TicketTrack t = guestTicket(6, 1);
  // Alone: an airport with no connection at all.
  BindTransitAtDeparture(n, t, nullptr);
  auto a = n.tracks.GetAirport(t.TicketID);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Guest || a->Transit || a->Host);
  // After the node became the ticket's transit: the host stays.
  TrackNode both(1);
  ConnPtr host = both.ConnTo(3);
  ASSERT_TRUE(BindTicketAtTransit(both, t, host));
  BindTransitAtDeparture(both, t, nullptr);
  auto b = both.tracks.GetAirport(t.TicketID);
  ASSERT_TRUE(b);
  // Departure binding has to work on the existing record. Storing a fresh airport instead would
  // drop the host connection that BindTicketAtTransit put there, and with it the way to the host.
  EXPECT_EQ(b->Host, host);
  EXPECT_EQ(b->Transit, nullptr);
  // The tuple's order is host, transit, guest, which is not the order of the fields in
  // AirportTrack. All three have the same type, so a swap would compile unnoticed.
  auto [h, tr, g] = GetConns(both, t);
  EXPECT_EQ(h, host);
  EXPECT_EQ(tr, nullptr);
  EXPECT_EQ(g, nullptr);
}

TEST(DepartureBinding, ConnsOfAnUnknownTicketAreAbsentAndLoggedOnce) {
  netsub::prober::utils::testing::LogCapture logs;
  TrackNode n(1);
  auto [h, t, g] = GetConns(n, guestTicket(1, 2));
  EXPECT_FALSE(h || t || g);
  EXPECT_EQ(logs.Find("GetConns").size(), 1u);
  EXPECT_FALSE(UpdateAirportWithTransit(n, guestTicket(1, 2), n.ConnTo(2)));
}

// ---- routes of ticket frames ----

TEST(TicketFrameRoute, OnlyTheTicketsOwnConnectionsAreServed) {
  TrackNode n(1);
  ConnPtr guest = n.ConnTo(2), host = n.ConnTo(3), third = n.ConnTo(4), transit = n.ConnTo(5);
  // Same peer as host but another connection object, so it matches only by authenticated id.
  ConnPtr hostAgain = n.ConnTo(3, 33);
  // Built directly, without a peer id. Such a connection must not match the transit merely because
  // there is no id to compare.
  ConnPtr unknownPeer = udpx::UDPConn::Make(&n, netsub::prober::peer::UDPAddr{types::Bytes{127, 0, 0, 8}, 8008}, 99);
  struct Case {
    const char* what;
    AirportTrack ap;
    ConnPtr from;
    TicketRoute route;
    ConnPtr to;
  };
  // The airport as a guest or a host keeps it: only the transit is known, and only its frames are
  // taken in.
  AirportTrack atEnd;
  atEnd.Transit = transit;
  AirportTrack atTransit;
  atTransit.Guest = guest;
  atTransit.Host = host;
  AirportTrack noGuestYet;
  noGuestYet.Host = host;
  // The guest's id is known before its connection. Until that connection appears, the host's
  // frames have nowhere to go and are refused.
  noGuestYet.GuestID = NodeOf(2);
  AirportTrack guestIsMe;
  guestIsMe.Host = host;
  guestIsMe.GuestID = n.id;
  const Case cases[] = {
      {"end: from its transit", atEnd, transit, TicketRoute::Local, nullptr},
      {"end: from a third node", atEnd, third, TicketRoute::Refuse, nullptr},
      {"end: from a connection without id", atEnd, unknownPeer, TicketRoute::Refuse, nullptr},
      {"transit: host to guest", atTransit, host, TicketRoute::Forward, guest},
      {"transit: host's new connection", atTransit, hostAgain, TicketRoute::Forward, guest},
      {"transit: guest to host", atTransit, guest, TicketRoute::Forward, host},
      {"transit: a third node", atTransit, third, TicketRoute::Refuse, nullptr},
      {"transit: host before the guest came", noGuestYet, host, TicketRoute::Refuse, nullptr},
      {"transit: the transit is the guest", guestIsMe, host, TicketRoute::Local, nullptr},
      {"transit is guest: a third node", guestIsMe, third, TicketRoute::Refuse, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TicketID tid = FastTicket(3);
    // RouteTicketFrame may call AdmitGuest on the table, so the stored airport has to agree with
    // the copy passed in. Each case overwrites the record of the one before.
    n.tracks.SetAirport(tid, c.ap);
    TicketHop hop = RouteTicketFrame(n.tracks, tid, c.ap, c.from, n.id);
    EXPECT_EQ(hop.route, c.route);
    EXPECT_EQ(hop.to, c.to);
    // A whole message is taken in exactly from where its frames are.
    EXPECT_EQ(TakesTicketFrom(c.ap, c.from, n.id), c.route == TicketRoute::Local);
  }
}

TEST(TicketFrameRoute, TheNamedGuestIsLearnedOnceAndNoOneElse) {
  TrackNode n(1);
  ConnPtr guest = n.ConnTo(2), host = n.ConnTo(3), third = n.ConnTo(4);
  const TicketID tid = FastTicket(3);
  AirportTrack ap;
  ap.Host = host;
  ap.GuestID = NodeOf(2);
  n.tracks.SetAirport(tid, ap);
  // A third connection first: refused, and it learns nothing.
  EXPECT_EQ(RouteTicketFrame(n.tracks, tid, *n.tracks.GetAirport(tid), third, n.id).route, TicketRoute::Refuse);
  EXPECT_EQ(n.tracks.GetAirport(tid)->Guest, nullptr);
  // The named guest: forwarded to the host and kept as the guest.
  TicketHop hop = RouteTicketFrame(n.tracks, tid, *n.tracks.GetAirport(tid), guest, n.id);
  // Learning and forwarding happen in one call, so the very frame that introduces the guest still
  // reaches the host.
  EXPECT_EQ(hop.route, TicketRoute::Forward);
  EXPECT_EQ(hop.to, host);
  EXPECT_EQ(n.tracks.GetAirport(tid)->Guest, guest);
  // Later the third one still has no place.
  EXPECT_EQ(RouteTicketFrame(n.tracks, tid, *n.tracks.GetAirport(tid), third, n.id).route, TicketRoute::Refuse);
  // Without a guest id nobody is learned.
  const TicketID other = FastTicket(4);
  // The connection used below belongs to the same peer 2 that was admitted above; without GuestID
  // in the airport there is nothing to match it against.
  AirportTrack bare;
  bare.Host = host;
  n.tracks.SetAirport(other, bare);
  EXPECT_EQ(RouteTicketFrame(n.tracks, other, bare, guest, n.id).route, TicketRoute::Refuse);
}

// ---- the wait for the transit's answer ----

TEST(TransitAnswer, OnlyTheAskedTicketBindsTheTransit) {
  TrackNode host(1);
  const TicketTrack t = guestTicket(5, 2);
  // Without an airport there is nothing to wait for.
  EXPECT_EQ(PrepareTransitAtArrival(host, t, [](TicketTrackPtr, ThreadRunMode) { ADD_FAILURE(); }), 0);
  host.tracks.SetAirport(t.TicketID, AirportTrack{});
  struct Case {
    const char* what;
    bool sameTicket;
    bool bound;
  };
  // The order matters, since both cases share one airport: the bound case leaves its transit
  // connection there, and the unbound one expects that place to be empty.
  const Case cases[] = {{"another ticket", false, false}, {"the asked ticket", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<TicketTrackPtr, ThreadRunMode>> answers;
    const int32_t idx = PrepareTransitAtArrival(host, t, [&](TicketTrackPtr a, ThreadRunMode m) {
      answers.emplace_back(std::move(a), m);
    });
    ASSERT_NE(idx, 0);
    // In the first case the answer carries id 6 while the wait is for id 5. The wait still ends
    // and the callback runs, but it receives no ticket and the airport keeps no transit.
    TicketTrack answer = c.sameTicket ? t : guestTicket(6, 2);
    answer.EP.NodeID = NodeOf(5);
    answer.EP.Endpoint.Port = 7005;
    ConnPtr toTransit = host.ConnTo(5);
    // Encoding carries the id and the endpoint only, so what the callback gets back is a new
    // ticket holding the transit's endpoint, here port 7005.
    const types::Bytes content = msgx::EncodeContent(answer).Bytes();
    ASSERT_TRUE(host.protocol.CallCallback(idx, NodeOf(5).AsBinStr(), content, toTransit, pxenv::RUNMODE_TASK));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].second, pxenv::RUNMODE_TASK);
    EXPECT_EQ(answers[0].first != nullptr, c.bound);
    auto a = host.tracks.GetAirport(t.TicketID);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Transit, c.bound ? toTransit : nullptr);
    if (c.bound) {
      EXPECT_EQ(answers[0].first->EP.Endpoint.Port, 7005);
    }
  }
}

TEST(TransitAnswer, UnreadableAnswerEndsTheWaitWithNone) {
  TrackNode host(1);
  const TicketTrack t = guestTicket(5, 2);
  host.tracks.SetAirport(t.TicketID, AirportTrack{});
  int calls = 0;
  // Starts as a real ticket, so the null check below shows that the callback was handed none, not
  // that the variable was never assigned.
  TicketTrackPtr got = std::make_shared<TicketTrack>();
  const int32_t idx = PrepareTransitAtArrival(host, t, [&](TicketTrackPtr a, ThreadRunMode) {
    calls++;
    got = std::move(a);
  });
  // True means that a wait was found under the index, not that the answer could be decoded: three
  // bytes cannot even fill the 32-byte id.
  ASSERT_TRUE(host.protocol.CallCallback(idx, NodeOf(5).AsBinStr(), types::Bytes{1, 2, 3}, host.ConnTo(5),
                                         pxenv::RUNMODE_TASK));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, nullptr);
  // The index is spent: a second answer finds nothing.
  EXPECT_FALSE(host.protocol.CallCallback(idx, NodeOf(5).AsBinStr(), types::Bytes{1}, nullptr, pxenv::RUNMODE_TASK));
  EXPECT_EQ(calls, 1);
}

TEST(TicketReserve, FreshFastTrackIdsAndOwnEndpoint) {
  TrackNode n(1);
  auto a = ReserveTicketAtArrival(n), b = ReserveTicketAtArrival(n);
  EXPECT_EQ(a->TicketID[0], 1);
  EXPECT_NE(a->TicketID, b->TicketID);
  // The cast reduces the node's Peer to its endpoint part, the only part a ticket holds.
  EXPECT_EQ(a->EP, static_cast<const Endpoint2&>(n.Self()));
  // Reserving does not store the ticket; a caller that wants to find it by id later has to Put it.
  EXPECT_EQ(n.tracks.Get(a->TicketID), nullptr);
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_track
