/*
 * Checks the member list's wire form and set operations, the member trie with its counters, and
 * the peer entries with their relay choice and connection set-up. Wire input comes from
 * MemberBytes, or is spelled out byte by byte where the exact form matters. Connections and
 * session managers come from the shared test helpers, so a case can set whether a connection is
 * hole-punched and when a set-up failure is reported. The tests share no state: each builds its
 * own lists, tries and peers.
 */
#include "network/peerxnet/fast_channel/members.h"

#include <gtest/gtest.h>

#include "network/peerxnet/fast_channel/fast_channel_test.h"

namespace qc::network::peerxnet::fast_channel {
namespace {

using testing::MakeTestConn;
using testing::MemberBytes;
using testing::RecordingSessionMgr;

TEST(MemberInfosRead, TableOfWireForms) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* err;  // nullptr: no error
    std::vector<ChMemberID> dnas;
  };
  // Three members without proofs take 2 + 3 * 6 = 20 bytes.
  Bytes threeBare = MemberBytes({{3, {}}, {1, {}}, {2, {}}});
  Bytes shortOfThree = threeBare;
  // 17 bytes leave 15 after the count, and 15 / 6 = 2 is below the 3 announced, so the list is
  // refused before a member is read.
  shortOfThree.resize(17);
  // Four members are announced and two stay: the second 9 and the DNA 0 are skipped without an
  // error.
  Bytes repeats = MemberBytes({{9, {0xaa}}, {9, {0xbb}}, {0, {0x01}}, {4, {}}});
  Bytes cutProof = MemberBytes({{5, {}}, {6, {1, 2, 3}}});
  // 16 bytes are left, 14 of them after the count, and 14 / 6 = 2 meets the count of 2. The size
  // check passes, so the error comes from the second proof, which announces 3 bytes and has 2.
  cutProof.pop_back();
  // In the last row the count word 0x7fff announces 32767 members while 6 bytes follow, room for
  // one.
  const Case cases[] = {
      {"proof-less members fill the minimum size", threeBare, nullptr, {1, 2, 3}},
      {"fewer bytes than the minimum per member", shortOfThree, "Too short bytestream", {}},
      {"repeats keep the first, DNA 0 dropped", repeats, nullptr, {4, 9}},
      {"empty list", Bytes{0, 0}, nullptr, {}},
      {"a count beyond the bytes", Bytes{0x7f, 0xff, 0, 0, 0, 1, 0, 0}, "Too short bytestream", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemberInfos got;
    types::BytesReader r(c.wire);
    Error e = got.Read(r);
    if (c.err) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.text(), c.err);
      continue;
    }
    ASSERT_FALSE(e) << e.text();
    std::vector<ChMemberID> dnas;
    for (auto& m : got.List) dnas.push_back(m.Dna);
    EXPECT_EQ(dnas, c.dnas);
  }
  // The first of two entries with one DNA is the one kept.
  MemberInfos got;
  types::BytesReader r(repeats);
  ASSERT_FALSE(got.Read(r));
  EXPECT_EQ(got.Get(9)->MemberProof, Bytes{0xaa});
  // A proof cut short fails; the members read until then stay.
  MemberInfos part;
  types::BytesReader rc(cutProof);
  EXPECT_TRUE(part.Read(rc));
  EXPECT_TRUE(part.HasDna(5));
}

TEST(MemberInfosWrite, CountFormAndRoundTrip) {
  MemberInfos a;
  a.AppendIfMissing(0x1a, {1, 2, 3, 4, 5});
  a.AppendIfMissing(7, {});
  types::Buffer w;
  ASSERT_FALSE(a.Write(w));
  // A two-byte count, then for each member a four-byte DNA, a two-byte proof length and the proof.
  // DNA 7 comes first though it was added second.
  EXPECT_EQ(w.Data(), (Bytes{0, 2, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0x1a, 0, 5, 1, 2, 3, 4, 5}));
  MemberInfos back;
  types::BytesReader r(w.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back, a);

  MemberInfos big;
  // 0x8000 is the first count that does not fit in 15 bits. The entries are put in directly, which
  // keeps the list sorted because d ascends.
  for (ChMemberID d = 1; d <= 0x8000; ++d) big.List.emplace_back(d, Bytes{});
  types::Buffer wb;
  ASSERT_FALSE(big.Write(wb));
  EXPECT_EQ(wb.Len(), 4u + 0x8000u * 6u);
  // The first word holds the low 15 bits of the count, here 0, under a set top bit; the second
  // holds the rest, 0x8000 >> 15 = 1.
  EXPECT_EQ(Bytes(wb.Data().begin(), wb.Data().begin() + 4), (Bytes{0x80, 0x00, 0x00, 0x01}));
  MemberInfos bigBack;
  types::BytesReader rb(wb.View());
  ASSERT_FALSE(bigBack.Read(rb));
  EXPECT_EQ(bigBack.Len(), 0x8000u);
}

// Adding and merging treat a repeated DNA in opposite ways, and DNA 5 shows both: its proof 05
// survives an addition with ff, then gives way to 55 in the merge.
TEST(MemberInfosList, AppendMergeRemoveAndTexts) {
  MemberInfos a;
  EXPECT_FALSE(a.AppendIfMissing(0, {1}));
  EXPECT_TRUE(a.AppendIfMissing(5, {0x05}));
  EXPECT_TRUE(a.AppendIfMissing(2, {0x02}));
  EXPECT_FALSE(a.AppendIfMissing(5, {0xff}));
  EXPECT_EQ(a.Get(5)->MemberProof, Bytes{0x05});
  EXPECT_EQ(a.Get(3), nullptr);

  MemberInfos b;
  b.AppendIfMissing(5, {0x55});
  b.AppendIfMissing(9, {0x09});
  a.Merge(b);
  ASSERT_EQ(a.Len(), 3u);
  EXPECT_EQ(a.Get(5)->MemberProof, Bytes{0x55});
  EXPECT_EQ(a.String(), "len:3[0002:02][0005:55][0009:09]");
  a.Remove(5);
  // 4 is not listed, and removing it changes nothing.
  a.Remove(4);
  EXPECT_EQ(a.String(), "len:2[0002:02][0009:09]");

  MemberInfos empty;
  empty.Merge(b);
  EXPECT_EQ(empty, b);

  // The precision of 4 pads the DNA to four digits but cuts the proof to its first four bytes, so
  // the final 05 is not shown.
  EXPECT_EQ(MemberInfo(0x1a, {1, 2, 3, 4, 5}).String(), "001a:01020304");
  EXPECT_TRUE(MemberInfo(1, {7}).EqualInfo(MemberInfo(2, {7})));
  EXPECT_FALSE(MemberInfo(1, {7}).EqualInfo(MemberInfo(1, {8})));
}

TEST(MemberTrie, KeyBitsOrderAndCounters) {
  struct BitCase {
    ChMemberID key;
    int64_t pos;
    int bit;
  };
  // Position 0 is the top bit and 31 the lowest. Positions outside the key, here -1 and 32, read
  // as 0.
  for (const BitCase& c : std::vector<BitCase>{{0x80000000u, 0, 1}, {1, 31, 1}, {1, 32, 0}, {0xffffffffu, -1, 0},
                                               {0x7fffffffu, 0, 0}, {0x40000000u, 1, 1}}) {
    EXPECT_EQ(UIntKeyTraits::KeyBitAt(c.key, c.pos), c.bit) << c.key << "@" << c.pos;
  }
  EXPECT_EQ(UIntKeyTraits::KeyBitLimit(7), 32);

  MemberInfoTrie t;
  for (ChMemberID d : {0x90000000u, 3u, 0x10u, 0xffffffffu}) t.Add(d, MemberInfo(d, {1}));
  EXPECT_EQ(t.addCount, 4u);
  std::vector<ChMemberID> order;
  auto it = t.Begin();
  while (it.Next()) order.push_back(it.GetKey());
  // The order is unsigned: as signed numbers, 0x90000000 and 0xffffffff would come before 3.
  EXPECT_EQ(order, (std::vector<ChMemberID>{3, 0x10, 0x90000000u, 0xffffffffu}));
  EXPECT_TRUE(t.Remove(3));
  EXPECT_FALSE(t.Remove(3));
  // The counter follows calls, not members removed: the second Remove(3) found nothing and still
  // raised it.
  EXPECT_EQ(t.removeCount, 2u);
  t.Add_(8, MemberInfo(8, {}));  // the trie's own operations do not count
  t.Remove_(8);
  EXPECT_EQ(t.addCount, 4u);
  EXPECT_EQ(t.removeCount, 2u);
  // Four members were added and one was removed; Add_ and Remove_ on 8 cancel out.
  EXPECT_EQ(t.GetCount(), 3u);
}

// Surplus goes by DNA alone, while containment also needs equal proofs. Where 3 is listed with the
// proof ee, it is no surplus, yet the containment check fails.
TEST(MemberTrie, SurplusOverListAndContainment) {
  struct Case {
    const char* name;
    std::vector<std::pair<ChMemberID, Bytes>> trie, list;
    std::vector<ChMemberID> surplus;
    bool hasAll;
  };
  const Case cases[] = {
      {"empty list", {{9, {9}}, {1, {1}}, {5, {5}}}, {}, {1, 5, 9}, true},
      {"both sides", {{1, {1}}, {5, {5}}, {9, {9}}}, {{5, {5}}}, {1, 9}, true},
      {"list entries beyond the trie", {{4, {4}}}, {{2, {2}}, {6, {6}}}, {4}, false},
      {"other proof is not surplus", {{3, {3}}, {7, {7}}}, {{3, {0xee}}}, {7}, false},
      {"empty trie", {}, {{1, {1}}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemberInfoTrie t;
    for (auto& [d, p] : c.trie) t.Add(d, MemberInfo(d, p));
    MemberInfos l;
    for (auto& [d, p] : c.list) l.AppendIfMissing(d, p);
    std::vector<ChMemberID> got;
    for (auto& m : SubtractMembers(t, l)) got.push_back(m.Dna);
    EXPECT_EQ(got, c.surplus);
    EXPECT_EQ(isTrieHasAllMemberInfos(t, l), c.hasAll);
  }
}

TEST(MemberTrie, TracePathsOfMembers) {
  MemberInfoTrie t;
  std::map<ChMemberID, std::optional<util::bitset::Bitset>> pos{{5, std::nullopt}};
  t.Add(5, MemberInfo(5, {}));
  // A lone member has no branch above it, so its value stays empty.
  EXPECT_FALSE(collectMemberPosFromTrie(t, pos)[5].has_value());
  t.Add(0x80000000u, MemberInfo(0x80000000u, {}));
  pos[0x80000000u] = std::nullopt;
  collectMemberPosFromTrie(t, pos);
  ASSERT_TRUE(pos[5].has_value());
  ASSERT_TRUE(pos[0x80000000u].has_value());
  // 5 and 0x80000000 differ in the top bit, so a single branch parts them and a path is one bit
  // long: 0 for 5, 1 for the other.
  EXPECT_EQ(pos[5]->Size(), 1);
  EXPECT_FALSE(pos[5]->IsSetAt(0));
  EXPECT_TRUE(pos[0x80000000u]->IsSetAt(0));
}

TEST(ChannelPeerList, AppendMergesOnlyWhatIsMissing) {
  ChannelPeers l;
  peer::Endpoint2 ep1;
  ep1.Endpoint = {"127.0.0.1", 4000};
  auto [p, fresh] = l.AppendIfMissing(7, ep1, nullptr, nullptr, 7);
  ASSERT_TRUE(fresh);
  // Any count above 0 would do here; it lets the reset made by the second call show.
  p->reviveCount = 3;
  EXPECT_FALSE(p->isReceivedColorMsg.load());

  // A second call: the endpoint without node id is taken whole, the connection
  // and its peer id filled in, the timer taken, the colour replaced, and the
  // revive count reset as the connection is hole-punched.
  nodeid::NodeID peerId{};
  peerId[0] = 0x42;
  ConnPtr conn = MakeTestConn(&peerId);
  conn->IsHolePunched = true;
  peer::Endpoint2 ep2;
  ep2.Endpoint = {"127.0.0.2", 5000};
  auto timer = NewLivenessTimer();
  auto [q, fresh2] = l.AppendIfMissing(7, ep2, conn, timer, 0x99);
  EXPECT_FALSE(fresh2);
  // The same shared entry comes back, so a holder of p sees the merged fields too.
  EXPECT_EQ(q, p);
  EXPECT_EQ(q->ep.Endpoint.Port, 5000);
  ASSERT_TRUE(q->ep.NodeID.has_value());
  EXPECT_EQ(*q->ep.NodeID, peerId);
  EXPECT_EQ(q->udp, conn);
  EXPECT_EQ(q->expire, timer);
  EXPECT_EQ(q->color.load(), 0x99u);
  EXPECT_EQ(q->reviveCount.load(), 0);

  // With a node id known the endpoint stays.
  peer::Endpoint2 ep3;
  ep3.Endpoint = {"127.0.0.3", 6000};
  // The null connection and timer leave those already held in place; only the colour changes, from
  // 0x99 to 1.
  l.AppendIfMissing(7, ep3, nullptr, nullptr, 1);
  EXPECT_EQ(q->ep.Endpoint.Port, 5000);
  EXPECT_EQ(l.Len(), 1u);

  // Peer 8 gets an empty endpoint and so has no node id, which the lookups below depend on.
  l.AppendIfMissing(8, {}, nullptr, nullptr, 8);
  EXPECT_EQ(l.FindWithConn(conn)->dna, 7u);
  // A connection without a peer id finds the first peer without a node id.
  EXPECT_EQ(l.FindWithConn(MakeTestConn(nullptr))->dna, 8u);
  EXPECT_EQ(l.FindWithConn(nullptr)->dna, 8u);
  EXPECT_TRUE(l.Remove(7));
  EXPECT_FALSE(l.Remove(7));
  EXPECT_EQ(l.Find(7), nullptr);
  // Peer 8 alone is left, and its absent id does not equal the connection's id.
  EXPECT_EQ(l.FindWithConn(conn), nullptr);
}

// Relay takes more than two revivals and no hole-punched connection, and the rows cover both sides
// of each condition. IsUsingRelay can also change the entry, so the count and the timer are
// checked after the call.
TEST(ChannelPeerRecord, RelayTest) {
  struct Case {
    const char* name;
    uint8_t revive;
    bool conn, punched, timer;
    bool relay;
    uint8_t reviveAfter;
  };
  const Case cases[] = {
      {"few revivals", 2, false, false, false, false, 2},
      {"revived without a connection", 3, false, false, true, true, 3},
      {"revived, connection not punched", 3, true, false, true, true, 3},
      {"revived with a punched connection", 3, true, true, true, false, 0},
      {"failed set-up", 5, true, false, false, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPeer p(4);
    p.reviveCount = c.revive;
    if (c.conn) {
      p.udp = MakeTestConn(nullptr);
      p.udp->IsHolePunched = c.punched;
    }
    // A checkpoint of 1 is far in the past, so a restart to the current time can be told from an
    // untouched timer.
    if (c.timer) p.expire = std::make_shared<PeerTimer>(1, ALIVENODE_EXPIRE_FASTCHANNEL);
    EXPECT_EQ(p.IsUsingRelay(), c.relay);
    EXPECT_EQ(p.reviveCount.load(), c.reviveAfter);
    if (c.timer) {
      // The timer moves just where the count was reset: for 3 revivals with a punched connection
      // it restarts, while in the relayed rows that have a timer it stays at 1.
      EXPECT_EQ(p.expire->checkpoint.load() != 1, !c.relay && c.revive > 2);
    }
  }
  ChannelPeer p(0x1b);
  p.color = 0x2c;
  EXPECT_EQ(p.String(), "Dna:001b Udp:nil Color:002c");
  // This peer has no timer, so the value is the current time.
  EXPECT_EQ(p.GetCheckPoint() > 0, true);
}

// Each refused row differs from the complete one in a single point, so a refusal can be traced to
// that point.
TEST(ChannelPeerConnection, OpenedOnlyForCompleteEndpoints) {
  nodeid::NodeID nid{};
  nid[0] = 9;
  auto full = [&] {
    peer::Endpoint2 e;
    e.NodeID = nid;
    e.Endpoint = {"127.0.0.1", 30900};
    return e;
  };
  struct Case {
    const char* name;
    peer::Endpoint2 ep;
    bool hasConn;
    bool asked;
  };
  peer::Endpoint2 noId = full();
  noId.NodeID.reset();
  peer::Endpoint2 noPort = full();
  noPort.Endpoint.Port = 0;
  peer::Endpoint2 noIp = full();
  noIp.Endpoint.IP.clear();
  const Case cases[] = {
      {"complete", full(), false, true},
      {"no node id", noId, false, false},
      {"port 0", noPort, false, false},
      {"empty IP", noIp, false, false},
      {"already connected", full(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSessionMgr mgr;
    ChannelPeer p(3);
    if (c.hasConn) p.udp = MakeTestConn(nullptr);
    // A null failure hook is allowed, since it is tested before it is called.
    createChannelPeerUDPConnIfMissing(p, &mgr, c.ep, nullptr);
    EXPECT_EQ(mgr.asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(p.udp, mgr.conn);
      EXPECT_EQ(p.ep, c.ep);
    } else {
      // A refused call returns before the endpoint is stored, so the entry keeps its default one.
      EXPECT_EQ(p.ep, peer::Endpoint2{});
    }
  }
}

// Covers both orders in which a failure and the return of GetCreateConn2 can come. The entry is
// marked directly in one case and through the caller's hook in the other, never both.
TEST(ChannelPeerConnection, FailedSetUpMarksThePeerForRelay) {
  nodeid::NodeID nid{};
  nid[0] = 9;
  peer::Endpoint2 ep;
  ep.NodeID = nid;
  ep.Endpoint = {"127.0.0.1", 30900};

  // Failure reported at once: the entry itself is marked.
  RecordingSessionMgr now;
  now.answerAtOnce = false;
  ChannelPeer p(3);
  int later = 0;
  // The callback runs inside the call and moves the state from 0 to 2. The hook stays unused, and
  // the function itself sets the count to 5 when it finds the 2.
  createChannelPeerUDPConnIfMissing(p, &now, ep, [&] { ++later; });
  EXPECT_EQ(p.reviveCount.load(), 5);
  EXPECT_EQ(later, 0);
  EXPECT_TRUE(p.IsUsingRelay());

  // Failure reported afterwards: the caller's hook finds the peer.
  RecordingSessionMgr deferred;
  ChannelPeer q(4);
  createChannelPeerUDPConnIfMissing(q, &deferred, ep, [&] { ++later; });
  // Nothing has failed yet: the call returned and moved the state from 0 to 1, so the count is
  // untouched.
  EXPECT_EQ(q.reviveCount.load(), 0);
  ASSERT_EQ(deferred.callbacks.size(), 1u);
  // With the state at 1 the callback can no longer claim the failure for the entry, so it runs the
  // hook.
  deferred.callbacks[0](deferred.conn, false);
  EXPECT_EQ(later, 1);
  // A report of success returns at once and leaves the hook's count at 1.
  deferred.callbacks[0](deferred.conn, true);
  EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
