/*
 * Checks the peer records from four sides: exact wire bytes and sizes, round trips and refused
 * input, the text and address helpers with the list operations, and the JSON form. Most tests
 * start from fullPeer, which fills every field with a value other than its default, so that a
 * field lost on the way shows up as an inequality. written turns a record into the bytes that the
 * reading tests then feed back, whole, cut short or into a record that already holds data.
 */
#include "network/netsub/prober/peer/peer.h"

#include <gtest/gtest.h>

namespace qc::network::netsub::prober::peer {
namespace {

using types::TimeSecond;

// T decides which Write runs: for a PeerWithoutID it is the one that hides Peer::Write and leaves
// the ID out.
template <class T>
Bytes written(const T& v) {
  types::Buffer b;
  EXPECT_FALSE(v.Write(b));
  return b.Take();
}

// Marks both ends of the id, so a shortened or shifted id does not compare equal. idOf(5) has 5 in
// byte 0 and 6 in byte 31.
nodeid::NodeID idOf(uint8_t first) {
  nodeid::NodeID id{};
  id[0] = first;
  id[31] = static_cast<uint8_t>(first + 1);
  return id;
}

// The FromID differs from the ID by 10 in its first byte, so a mix-up of the two ids would be
// noticed.
Peer fullPeer(uint8_t first) {
  Peer p;
  p.ID = idOf(first);
  p.NodeID = p.ID;
  p.Endpoint = {"10.1.2.3", 30803};
  p.BootViewAddr = {"203.0.113.9", 40000};
  p.ForwardedPort = 30804;
  p.LocalAddr = IntAddr{{"192.168.1.5", "10.0.0.7"}, 30803};
  p.SID = 2;
  p.LocalEpStr = "192.168.1.5:30803";
  p.FromID = idOf(static_cast<uint8_t>(first + 10));
  p.Credit = 3600;
  p.TnsBaseClass = -3;
  p.LastAliveTime = 42 * TimeSecond;
  return p;
}

TEST(PeerWire, ByteVectors) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  Peer empty;
  empty.SID = 0;
  // The port 30803 is 0x7853 and takes four bytes ahead of the two-byte text length. An empty
  // Endpoint2 takes 1 + 6 + 6 + 4 + 1 = 18 bytes: two presence bytes, two empty endpoints and the
  // forwarded port.
  std::vector<Case> cases = {
      {"endpoint", written(Endpoint{"1.2.3.4", 30803}),
       {0x00, 0x00, 0x78, 0x53, 0x00, 0x07, '1', '.', '2', '.', '3', '.', '4'}},
      {"empty endpoint2", written(Endpoint2{}),
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"intaddr", written(IntAddr{{"a"}, 1}), {0x01, 0x00, 0x01, 'a', 0, 0, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  const Bytes pe = written(empty);
  // The sum is ID 32, Endpoint2 18, SID 4, LocalEpStr 2, FromID 32, Credit 4, TnsBaseClass 2 and
  // LastAliveTime 8.
  ASSERT_EQ(pe.size(), 102u);  // the smallest Peer
  EXPECT_EQ(Bytes(pe.begin(), pe.begin() + 32), Bytes(32, 0));
}

TEST(PeerWire, RoundTripsGiveEqualRecords) {
  const Peer p = fullPeer(0x0a);
  const Bytes b = written(p);
  types::BytesReader r(b);
  Peer q;
  ASSERT_FALSE(q.Read(r));
  // Nothing may be left over: a field written but not read would show here.
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(q, p);

  DiscoveredNodes d{fullPeer(1), Peers{fullPeer(2), fullPeer(3)}};
  const Bytes db = written(d);
  types::BytesReader dr(db);
  DiscoveredNodes e;
  ASSERT_FALSE(e.Read(dr));
  EXPECT_EQ(e.Sender, d.Sender);
  EXPECT_EQ(e.Peers, d.Peers);
}

TEST(PeerWire, BodyWithoutIdKeepsTheId) {
  PeerWithoutID w;
  static_cast<Peer&>(w) = fullPeer(5);
  const Bytes body = written(w);
  // The body is shorter by exactly the 32 bytes of the ID.
  EXPECT_EQ(body.size(), written(fullPeer(5)).size() - 32);
  Peer target;
  target.ID = idOf(0x77);
  // A stale value that the read must replace, while the ID set just above must stay.
  target.SID = 9;
  types::BytesReader r(body);
  ASSERT_FALSE(target.readBodyInfo(r));
  EXPECT_EQ(target.ID, idOf(0x77));
  Peer want = fullPeer(5);
  want.ID = idOf(0x77);
  EXPECT_EQ(target, want);

  PeerWithoutID pw;
  types::BytesReader r2(body);
  ASSERT_FALSE(pw.Read(r2));
  Peer& bound = BindIDToPeer(pw, idOf(0x66));
  // Equal addresses show that the Peer is a view of pw and not a copy, so it must not outlive pw.
  EXPECT_EQ(&bound, static_cast<Peer*>(&pw));
  EXPECT_EQ(bound.ID, idOf(0x66));
  EXPECT_EQ(bound.Endpoint, fullPeer(5).Endpoint);
}

TEST(PeerWire, ReadsGiveFreshRecords) {
  // A list read over a list of the same length keeps nothing of the old
  // records: optional parts absent on the wire are absent after the read.
  Peers old{fullPeer(1), fullPeer(2)};
  // Two bare peers without NodeID or LocalAddr, read over two full ones: reading into the old
  // elements without a reset would leave their optional parts in place.
  Peers incoming(2);
  incoming[0].ID = idOf(7);
  incoming[1].ID = idOf(8);
  const Bytes b = written(incoming);
  types::BytesReader r(b);
  ASSERT_FALSE(old.Read(r));
  EXPECT_EQ(old, incoming);
  EXPECT_FALSE(old[0].LocalAddr.has_value());
  EXPECT_FALSE(old[0].NodeID.has_value());

  // Keeps just the Endpoint2 part of the full peer.
  Endpoint2 e = fullPeer(1);
  const Bytes eb = written(Endpoint2{});
  types::BytesReader er(eb);
  ASSERT_FALSE(e.Read(er));
  EXPECT_EQ(e, Endpoint2{});
}

TEST(PeerWire, PeersCountThatCannotFitFailsFirst) {
  Bytes b = {3};
  b.resize(201, 0);  // count 3 with 200 bytes left: 270 > 200
  Peers l{fullPeer(1)};
  types::BytesReader r(b);
  EXPECT_EQ(l.Read(r).text(), "read overflow");
  // The refused count leaves the list as it was, because the check stands before clear.
  EXPECT_EQ(l.size(), 1u);
  // The count byte alone has been consumed.
  EXPECT_EQ(r.Len(), 200);
  // An enormous count must be refused before resize tries to make room for it.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  types::BytesReader hr(huge);
  EXPECT_EQ(l.Read(hr).text(), "read overflow");
}

TEST(PeerWire, CutInputsFailWithoutCrash) {
  const Bytes b = written(Peers{fullPeer(1), fullPeer(2)});
  // Each proper prefix is tried, from no bytes at all up to one byte short of the full text; each
  // must end in an error.
  for (size_t n = 0; n < b.size(); ++n) {
    types::BytesReader r(types::ByteView(b.data(), n));
    Peers l;
    EXPECT_TRUE(l.Read(r)) << n;
  }
}

TEST(Endpoint, EmptinessTextsAndAddresses) {
  EXPECT_TRUE((Endpoint{"10.0.0.1", 0}).IsEmpty());
  EXPECT_TRUE((Endpoint{"", 30803}).IsEmpty());
  EXPECT_TRUE((Endpoint{"10.0.0.1", -1}).IsEmpty());
  EXPECT_FALSE((Endpoint{"10.0.0.1", 1}).IsEmpty());
  EXPECT_EQ((Endpoint{"10.1.2.3", 30803}).String(), "10.1.2.3:30803");
  // The plain text has no brackets around an IPv6 address, whereas the text of the UDPAddr below
  // does.
  EXPECT_EQ((Endpoint{"::1", 5}).String(), "::1:5");
  EXPECT_EQ((Endpoint{"10.1.2.3", 30803}).StringWithPort(7), "10.1.2.3:7");
  EXPECT_TRUE((Endpoint{"a", 1}).Equal(Endpoint{"a", 1}));
  EXPECT_FALSE((Endpoint{"a", 1}).Equal2("a", 2));
  EXPECT_EQ((Endpoint{"::1", 30803}).ToUDPAddr().String(), "[::1]:30803");
  EXPECT_EQ((Endpoint{"1.2.3.4", 9}).ToUDPAddr().String(), "1.2.3.4:9");
  // The IP does not parse, so the address has a port alone.
  EXPECT_EQ((Endpoint{"nonsense", 9}).ToUDPAddr().String(), ":9");
}

TEST(Endpoint, IsPrivateIP) {
  struct Case {
    const char* ip;
    bool want;
    bool err;
  } cases[] = {
      {"10.0.0.1", true, false},     {"172.16.0.1", true, false},   {"172.31.255.255", true, false},
      {"172.32.0.1", false, false},  {"192.168.0.1", true, false},  {"192.169.0.1", false, false},
      {"8.8.8.8", false, false},     {"::1", false, false},         {"::ffff:10.1.1.1", true, false},
      {"fd00::1", false, false},     {"10.0.0.1:80", false, true},  {"", false, true},
  };
  for (const auto& c : cases) {
    auto r = IsPrivateIP(c.ip);
    if (c.err) {
      EXPECT_EQ(r.error().text(), std::string("invalid IP address: ") + c.ip);
    } else {
      ASSERT_TRUE(r.ok()) << c.ip;
      EXPECT_EQ(*r, c.want) << c.ip;
    }
  }
  EXPECT_TRUE(*(Endpoint{"192.168.3.3", 1}).IsInternalIP());
}

TEST(Peers, ListOperations) {
  Peers l;
  const Peer a = fullPeer(1), b = fullPeer(2);
  EXPECT_TRUE(l.PushIfAbsent(a));
  EXPECT_TRUE(l.PushIfAbsent(b));
  EXPECT_FALSE(l.PushIfAbsent(a));
  EXPECT_EQ(l.Len(), 2);
  auto f = l.Find(b.ID);
  ASSERT_TRUE(f);
  f->SID = 99;
  EXPECT_EQ(l[1].SID, 2);  // a copy
  EXPECT_FALSE(l.Find(idOf(50)));
  // The list is now a, b, a, so RemoveId has two entries to drop and leaves b alone.
  l.PushBack(a);
  l.RemoveId(a.ID);
  ASSERT_EQ(l.Len(), 1);
  EXPECT_EQ(l[0].ID, b.ID);
  l.PushBack(a);
  // PopBack takes from the front: out of b, a it returns b, the entry that has waited longest.
  EXPECT_EQ(l.PopBack().ID, b.ID);
  ASSERT_EQ(l.Len(), 1);
  EXPECT_EQ(l[0].ID, a.ID);
  l.PushBack(b);
  l.Swap(0, 1);
  EXPECT_EQ(l[0].ID, b.ID);
}

TEST(Peers, Texts) {
  Peer p;
  p.ID[0] = 0x0a;
  p.ID[1] = 0x1b;
  p.ID[2] = 0x2c;
  p.ID[3] = 0x3d;
  p.SID = 2;
  p.Endpoint = {"10.1.2.3", 30803};
  // The precision of 4 shows the first four bytes of the ID as eight hex digits.
  EXPECT_EQ(p.String(), "N[0a1b2c3d]:SID[2] localEp[] ep:[10.1.2.3:30803]");
  Peers l{p, p};
  EXPECT_EQ(l.String(), "len:2[" + p.String() + "][" + p.String() + "]");
  EXPECT_EQ(Peers{}.String(), "len:0");
  Peer fresh;
  EXPECT_EQ(fresh.SID, -1);
  Peer c = fullPeer(3);
  const nodeid::NodeID keep = c.ID;
  // Clear belongs to Endpoint2 and resets that part alone, even when called on a Peer.
  c.Clear();
  EXPECT_EQ(c.GetEndpoint2(), Endpoint2{});
  EXPECT_EQ(c.ID, keep);
  EXPECT_EQ(c.SID, 2);
}

TEST(PeersJSON, RoundTripAndKeyOrder) {
  // The second, default peer supplies the null cases for NodeID and LocalAddr.
  Peers l{fullPeer(1), Peer{}};
  const std::string j = PeersToJSON(l);
  // rfind from position 0 can match at the very start only, so this tests a prefix.
  EXPECT_EQ(j.rfind("[{\"NodeID\":[1,0,", 0), 0u) << j.substr(0, 40);
  const size_t ep = j.find("\"Endpoint\""), bv = j.find("\"BootViewAddr\""), la = j.find("\"LastAliveTime\"");
  EXPECT_TRUE(ep < bv && bv < la);
  EXPECT_NE(j.find("\"NodeID\":null"), std::string::npos);
  EXPECT_NE(j.find("\"LocalAddr\":null"), std::string::npos);
  EXPECT_NE(j.find("\"LastAliveTime\":42000000000"), std::string::npos);
  auto back = PeersFromJSON(j);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, l);
}

TEST(PeersJSON, BadInputIsRefused) {
  // In order: empty text, cut text, an object in place of the array, an entry that is no object,
  // missing keys, and a NodeID of the wrong length.
  const char* bad[] = {"", "{", "{}", "[1]", "[{\"NodeID\":null}]",
                       "[{\"NodeID\":[1,2],\"Endpoint\":{\"IP\":\"a\",\"Port\":1}}]"};
  for (const char* b : bad) EXPECT_FALSE(PeersFromJSON(b).ok()) << b;
  std::string j = PeersToJSON(Peers{fullPeer(1)});
  const std::string credit = "\"Credit\":3600";
  // Credit is read as an unsigned number, so a single negative value fails the whole list.
  j.replace(j.find(credit), credit.size(), "\"Credit\":-1");
  EXPECT_FALSE(PeersFromJSON(j).ok());
  EXPECT_TRUE(PeersFromJSON("null")->empty());
  // Texts from the wire need not be UTF-8: they are written replaced, never thrown on.
  Peer odd;
  odd.LocalEpStr = "\xff\xfe:1";
  EXPECT_TRUE(PeersFromJSON(PeersToJSON(Peers{odd})).ok());
  EXPECT_TRUE(PeersFromJSON("[]")->empty());
}

TEST(IP, ParseAndText) {
  EXPECT_EQ(ParseIP("1.2.3.4"), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(ParseIP("::1")->size(), 16u);
  EXPECT_FALSE(ParseIP("1.2.3.4:5"));
  EXPECT_FALSE(ParseIP("[::1]"));
  EXPECT_FALSE(ParseIP("1.2.3"));
  // An IPv4-mapped address prints as plain IPv4.
  EXPECT_EQ(IPString(*ParseIP("::ffff:1.2.3.4")), "1.2.3.4");
  EXPECT_EQ(IPString(*ParseIP("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(IPString({}), "<nil>");
}

}  // namespace
}  // namespace qc::network::netsub::prober::peer
