/*
 * Drives VmNetFacade without a network: tests build packets with makeMessage, feed them through
 * ReceiveVmBroadcast or dispatchReceiveByTicket, and read what the facade sends out of the carried
 * list of a scripted node channel. The packet and sync element tests at the top need no facade,
 * while the later ones mostly share FacadeFixture, which makes a new facade for each test.
 * Handlers run inside the receiving or sending call, so their effects are checked right after it.
 * Only expiry needs time to pass, and c.Run moves that on. Byte values and counts are written out
 * in full, so a change to the packet layout or to the suspension bounds shows up here as a
 * failure.
 */
#include "vmengine/evmengine/vmprotocol/vmnetfacade.h"

#include <gtest/gtest.h>

#include "types/core/switches.h"
#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmprotocol/vmprotocol_test.h"

namespace qc::vmengine::evmengine::vmprotocol {
namespace {

using network::kSec;

// Takes ints so that callers can mix decimal and hex literals without narrowing errors; each value
// keeps only its low 8 bits.
Bytes hexBytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// All bytes are equal, so looking at the first byte of a key field is enough to tell which key was
// written there.
Digest fillDigest(uint8_t v) {
  Digest d{};
  d.fill(v);
  return d;
}

TEST(VmPacket, HeaderPerProtocol) {
  const Digest ck = fillDigest(0xC1), k = fillDigest(0xD2);
  struct Case {
    vmNetProtocol pr;
    size_t headerLen;  // bytes before the payload length
  };
  // Every packet starts with one protocol byte and a two-byte id, 3 bytes in all, and each key
  // adds 32: a query or an answer has 3 + 32 = 35 and a reply 3 + 64 = 67.
  for (const Case& c : {Case{vmpBroadcast, 3}, Case{vmpQuery, 35}, Case{vmpReply, 67}, Case{vmpAnswer, 35}}) {
    SCOPED_TRACE(int(c.pr));
    const Bytes payload = hexBytes({7, 8, 9});
    // Both keys are passed for every protocol; makeMessage writes only those the protocol carries,
    // as the size check below proves.
    const Bytes m = makeMessage(c.pr, 601, &ck, &k, payload);
    ASSERT_EQ(m.size(), c.headerLen + 2 + 3);
    EXPECT_EQ(m[0], c.pr);
    // The id is big-endian: 601 is 0x0259, so 0x02 comes first.
    EXPECT_EQ(m[1], 0x02);
    EXPECT_EQ(m[2], 0x59);
    if (c.pr == vmpReply) {  // ckey first, then key
      EXPECT_EQ(m[3], 0xC1);
      EXPECT_EQ(m[35], 0xD2);
    } else if (c.pr == vmpQuery) {
      EXPECT_EQ(m[3], 0xD2);
    } else if (c.pr == vmpAnswer) {
      // An answer carries only the key of the query or reply it responds to, in the place where a
      // query carries its own key. A mix-up of the two would keep the length right, so the byte
      // itself is checked.
      EXPECT_EQ(m[3], 0xC1);
    }
    VmPacket p;
    ASSERT_FALSE(ParseVmPacket(m, p));
    EXPECT_EQ(p.protocol, c.pr);
    EXPECT_EQ(p.id, 601);
    EXPECT_EQ(Bytes(p.payload.begin(), p.payload.end()), payload);
    // Key fields are compared only where the protocol carries them; nothing is asserted about the
    // others.
    if (packetHasCKey(c.pr)) {
      EXPECT_EQ(p.ckey, ck);
    }
    if (packetHasKey(c.pr)) {
      EXPECT_EQ(p.key, k);
    }
    // every cut inside the header or the payload fails and names no payload
    for (size_t cut = 0; cut < m.size(); ++cut) {
      VmPacket q;
      EXPECT_TRUE(ParseVmPacket(ByteView(m).first(cut), q)) << cut;
    }
  }
  // A broadcast needs no keys, so null pointers are accepted, and an empty payload still writes
  // its two-byte length of zero.
  EXPECT_EQ(makeMessage(vmpBroadcast, 601, nullptr, nullptr, {}), hexBytes({1, 2, 0x59, 0, 0}));
}

TEST(VmPacket, PayloadLengthForms) {
  struct Case {
    size_t len;
    Bytes field;
  };
  // Lengths up to 0x7FFF take two bytes. Longer ones set the top bit of the first two bytes, keep
  // the low 15 bits there and put the rest, shifted down by 15, in two more bytes. For 0x12345 the
  // low 15 bits are 0x2345, which becomes 0xA345, and the rest is 2, giving A3 45 00 02. 0x7FFF
  // and 0x8000 sit on either side of the switch.
  for (const Case& c : {Case{0x7FFF, hexBytes({0x7F, 0xFF})}, Case{0x8000, hexBytes({0x80, 0, 0, 1})},
                        Case{0x12345, hexBytes({0xA3, 0x45, 0, 2})}}) {
    Bytes payload(c.len, 0x5A);
    const Bytes m = makeMessage(vmpBroadcast, 616, nullptr, nullptr, payload);
    ASSERT_EQ(m.size(), 3 + c.field.size() + c.len);
    EXPECT_EQ(Bytes(m.begin() + 3, m.begin() + 3 + static_cast<long>(c.field.size())), c.field);
    VmPacket p;
    ASSERT_FALSE(ParseVmPacket(m, p));
    EXPECT_EQ(p.payload.size(), c.len);
  }
}

TEST(VmPacket, LengthBeyondBytesIsOverflow) {
  Bytes m = makeMessage(vmpBroadcast, 601, nullptr, nullptr, hexBytes({1, 2, 3, 4}));
  // Cuts two of the four payload bytes but leaves the length field at 4, hence the 4>2 in the
  // error text: declared against remaining.
  m.resize(m.size() - 2);
  VmPacket p;
  Error err = ParseVmPacket(m, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read overflow : 4>2");
  // a huge declared length on a short packet is refused before any copy
  const Bytes big = hexBytes({1, 2, 0x59, 0xFF, 0xFF, 0xFF, 0xFF, 1});
  EXPECT_TRUE(ParseVmPacket(big, p));
  // bytes after the payload are ignored
  Bytes tail = makeMessage(vmpBroadcast, 601, nullptr, nullptr, hexBytes({9}));
  tail.push_back(0xEE);
  ASSERT_FALSE(ParseVmPacket(tail, p));
  EXPECT_EQ(p.payload.size(), 1u);
}

TEST(VmSyncElements, NamesAndSets) {
  struct Case {
    VmSyncElements e;
    const char* name;
  };
  // Only a single known bit has a name. 65 is 64 + 1, a valid set but not one element, so it
  // prints as unknown, just like the bit 256 above the named ones.
  for (const Case& c : {Case{0, "(none)"}, Case{1, "vseApplySyncedData"}, Case{2, "vseContractStates"},
                        Case{4, "vseAccounts"}, Case{8, "vseConsensusState"}, Case{16, "vseRSChain"},
                        Case{32, "vseLatestRS"}, Case{64, "vseWaitForChannel"}, Case{128, "vseWait5Sec"},
                        Case{65, "65 - UnknownSyncElement"}, Case{256, "256 - UnknownSyncElement"}})
    EXPECT_EQ(SyncElementString(c.e), c.name);
  // True only when 64 is the sole element left; any other pending bit, even 128, makes it false.
  EXPECT_TRUE(IsWaitingForChannel(64));
  EXPECT_FALSE(IsWaitingForChannel(64 | 1));
  EXPECT_FALSE(IsWaitingForChannel(64 | 128));
  // Both ends are included and may come in either order: 16 to 32 gives 16 + 32 = 48, and 64 to 1
  // gives the same 127 as 1 to 64. The top-bit case checks that the walk over the bits ends when
  // there is no higher bit to shift to.
  EXPECT_EQ(GetSyncElementsBetween(16, 32), 48u);
  EXPECT_EQ(GetSyncElementsBetween(1, 32), 63u);
  EXPECT_EQ(GetSyncElementsBetween(64, 1), 127u);
  EXPECT_EQ(GetSyncElementsBetween(1, 64), 127u);
  EXPECT_EQ(GetSyncElementsBetween(0x80000000u, 0x80000000u), 0x80000000u);
  // 125 is 127 without bit 2, vseContractStates; the resync set includes it. Neither set has the
  // 128 bit.
  EXPECT_EQ(GetSyncFullElements(), 125u);
  EXPECT_EQ(GetSyncElementsForResync(), 127u);
}

// One facade on the bus with a scripted engine side.
struct FacadeFixture : ::testing::Test {
  network::BusCluster c;
  network::NetFacade* nf = nullptr;
  Address vmeId = TestVmeAddress(1);
  ScriptedNodeChannel node;
  // Declared after c, vmeId and node because the facade keeps pointers to them: members are
  // destroyed in reverse order, so the facade goes first.
  std::unique_ptr<VmNetFacade> f;
  int tag = 3;

  void SetUp() override {
    nf = &c.Add(0, 1);
    f = VmNetFacade::MakeVmNetFacade(&vmeId, nf);
    f->Tag = &tag;
    f->Init(&node, VMSG_JOIN_CHANNEL, &vmeId, "VMSG_JOIN_CHANNEL");
  }
  // Returns a shared pointer that the test keeps in a local, since the send calls take only a raw
  // pointer to the message.
  static std::shared_ptr<network::MarshalWrapper> raw(Bytes b) {
    return std::make_shared<network::MarshalWrapper>(std::move(b));
  }
  // Uses EXPECT rather than ASSERT because a function that returns a value cannot hold a fatal
  // assertion. With nothing carried it records a failure and returns a default packet instead of
  // reading the back of an empty list.
  VmPacket lastCarried() {
    VmPacket p;
    EXPECT_FALSE(node.carried.empty());
    if (!node.carried.empty()) {
      EXPECT_FALSE(ParseVmPacket(node.carried.back(), p));
    }
    return p;
  }
};

TEST_F(FacadeFixture, ProtocolAndHandlerChecks) {
  // 0 and 5 lie just outside the four protocols, of which broadcast is 1. The byte is patched into
  // a finished packet, so everything else in it is valid.
  for (int pr : {0, 5}) {
    Bytes m = makeMessage(vmpBroadcast, 601, nullptr, nullptr, {});
    m[0] = static_cast<uint8_t>(pr);
    Error err = f->ReceiveVmBroadcast(m);
    ASSERT_TRUE(err) << pr;
    EXPECT_EQ(err.text(), "invalid protocol");
  }
  // unregistered broadcast: ignored; unregistered query: refused
  EXPECT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpBroadcast, 611, nullptr, nullptr, {})));
  const Digest k = fillDigest(4);
  Error err = f->ReceiveVmBroadcast(makeMessage(vmpQuery, 611, nullptr, &k, {}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "no handler");
  auto msg = raw({1});
  // Sending a query needs a registered handler too, because the handler entry holds the contexts
  // and the expiry time. The refusal comes before anything is sent, so the carried list stays
  // empty.
  err = f->SendQuery(611, msg.get(), nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "no handler");
  EXPECT_TRUE(node.carried.empty());
}

TEST_F(FacadeFixture, OwnBroadcastRunsHandlerFirstThenCarrier) {
  std::vector<Bytes> got;
  // Notes how many packets had been carried at the moment the handler ran; a 0 proves the order,
  // which the final counts alone could not.
  std::vector<size_t> carriedAtHandler;
  f->SetMessageHandler(601, 0, [&](const network::Message& m) -> Error {
    got.emplace_back(m.Data.View().begin(), m.Data.View().end());
    carriedAtHandler.push_back(node.carried.size());
    return {};
  });
  auto msg = raw({0xAB, 0xCD});
  ASSERT_FALSE(f->BroadcastToContractRunners(601, msg.get()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], hexBytes({0xAB, 0xCD}));
  ASSERT_EQ(node.carried.size(), 1u);
  EXPECT_EQ(carriedAtHandler, std::vector<size_t>{0});  // the handler ran before the packet left
  EXPECT_EQ(node.carried[0], makeMessage(vmpBroadcast, 601, nullptr, nullptr, hexBytes({0xAB, 0xCD})));
  // the carrier's error reaches the sender
  node.carryErr = Error::Text("carrier down");
  Error err = f->BroadcastToContractRunners(601, msg.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "carrier down");
}

TEST_F(FacadeFixture, SuspensionHoldsAndReplaysInOrder) {
  std::vector<std::pair<MsgType, uint8_t>> seen;
  // Makes a handler that records the id and first byte. The id is captured by value because the
  // parameter is gone once h returns, while seen is captured by reference.
  auto h = [&](MsgType id) {
    return [&, id](const network::Message& m) -> Error {
      seen.emplace_back(id, m.Data.View().empty() ? 0 : m.Data.View()[0]);
      return {};
    };
  };
  f->SetMessageHandler(616, 0, h(616));
  f->SetMessageHandler(617, VmSuspendSync, h(617));
  // This id has two flags, 2 | 4 = 6, so it stays held as long as either one is set.
  f->SetMessageHandler(620, VmSuspendSync | 4, h(620));
  f->SuspendMessage(VmSuspendSync, true);
  f->SuspendMessage(4, true);
  auto in = [&](MsgType id, uint8_t v) {
    ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpBroadcast, id, nullptr, nullptr, hexBytes({v}))));
  };
  // 616 has no flags and is handled at once, overtaking the 617 sent before it; arrival order
  // holds only among the held messages.
  in(617, 1);
  in(616, 2);
  in(620, 3);
  in(617, 4);
  ASSERT_EQ(seen, (std::vector<std::pair<MsgType, uint8_t>>{{616, 2}}));
  EXPECT_EQ(f->SuspendedCount(), 3u);
  f->SuspendMessage(8, false);  // not set: nothing replays
  EXPECT_EQ(seen.size(), 1u);
  // The state falls from 6 to 2. 617 has flag 2 and 620 has 6, and both still meet it, so a lift
  // replays only messages whose flags no longer meet what remains set.
  f->SuspendMessage(4, false);  // 617 still held by flag 2, and 620 too
  EXPECT_EQ(seen.size(), 1u);
  f->SuspendMessage(4, true);
  // The state falls from 6 to 4: 617 (flag 2) is free and replays as 1 then 4, while 620 (flags 6)
  // is kept although it arrived between them.
  f->SuspendMessage(VmSuspendSync, false);  // 617s replay in order; 620 waits for flag 4
  ASSERT_EQ(seen, (std::vector<std::pair<MsgType, uint8_t>>{{616, 2}, {617, 1}, {617, 4}}));
  EXPECT_EQ(f->SuspendedCount(), 1u);
  f->SuspendMessage(4, false);
  ASSERT_EQ(seen.back(), (std::pair<MsgType, uint8_t>{620, 3}));
  EXPECT_EQ(f->SuspendedCount(), 0u);
}

// Peers flood the suspendable ids (broadcasts and queries) for a whole sync:
// the held messages stay within their count and byte bounds, the oldest go,
// every drop is counted, and the legitimate messages sent last are handled
// once the sync completes.
TEST_F(FacadeFixture, HeldMessagesStayBoundedUnderAFloodAndTheNewestGetThrough) {
  struct Case {
    const char* name;
    size_t payloadSize;
    size_t flood;  // messages sent before the legitimate ones
    size_t kept;   // how many the bounds hold
  };
  // 128 + 65536 = 65664 bytes per large message, so 16 MiB holds 255 of them.
  const size_t perBig = VmSuspendedEventCharge + 64 * 1024;
  // Each case hits one bound only. 4096 small messages charge 4096 * 136 = 557056 bytes, far below
  // the byte bound, and 255 large ones are far below the count bound. The floods are three times
  // what fits: 12288 and 765 messages.
  const Case cases[] = {
      {"many small messages pass the count bound", 8, 3 * VmSuspendedEventsMax, VmSuspendedEventsMax},
      {"large messages pass the byte bound", 64 * 1024, 3 * (VmSuspendedBytesMax / perBig),
       VmSuspendedBytesMax / perBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new facade for each case starts the drop counter at zero and leaves behind the handlers of
    // the previous case, which refer to that iteration's own seen vector.
    f = VmNetFacade::MakeVmNetFacade(&vmeId, nf);
    f->Init(&node, VMSG_JOIN_CHANNEL, &vmeId, "VMSG_JOIN_CHANNEL");
    std::vector<Bytes> seen;
    auto keep = [&](ByteView m) { seen.emplace_back(m.begin(), m.end()); };
    f->SetMessageHandler(617, VmSuspendSync, [&](const network::Message& m) -> Error {
      keep(m.Data.View());
      return {};
    });
    f->SetQueryHandler(618, types::TimeDuration(10 * kSec), VmSuspendSync, false,
                       [&](const ReplyKey&, const PeerRef&, ByteView m) -> Error {
                         keep(m);
                         return {};
                       });
    f->SuspendMessage(VmSuspendSync, true);
    auto send = [&](size_t i, Bytes payload) {
      // The key byte wraps at 256, so queries in a long flood repeat keys. They are still held and
      // replayed one by one: the later check that seen has exactly the kept size would fail if
      // equal keys were merged.
      const Digest k = fillDigest(static_cast<uint8_t>(i));
      const Bytes m = i % 2 ? makeMessage(vmpQuery, 618, nullptr, &k, payload)
                            : makeMessage(vmpBroadcast, 617, nullptr, nullptr, payload);
      ASSERT_FALSE(f->ReceiveVmBroadcast(m));
    };
    size_t maxCount = 0, maxBytes = 0;
    for (size_t i = 0; i < c.flood; ++i) {
      Bytes junk(c.payloadSize, 0xEE);
      send(i, std::move(junk));
      // The peak is sampled after each message, so passing a bound midway would show even if a
      // later trim brought the queue back down.
      maxCount = std::max(maxCount, f->SuspendedCount());
      maxBytes = std::max(maxBytes, f->SuspendedBytes());
    }
    EXPECT_EQ(maxCount, c.kept);
    EXPECT_LE(maxBytes, VmSuspendedBytesMax);
    // Drops are 12288 - 4096 = 8192 in the small case and 765 - 255 = 510 in the large one.
    EXPECT_EQ(f->SuspendedDropCount(), c.flood - c.kept);
    // the legitimate work of the current round, sent last
    send(0, Bytes(c.payloadSize, 0x01));
    // Index 0 made a broadcast and index 1 makes a query, so both kinds are tried at the full
    // queue. Their payloads are as large as the junk, so each pushes out exactly one old message,
    // which is the + 2 in the drop count below.
    send(1, Bytes(c.payloadSize, 0x02));
    EXPECT_EQ(f->SuspendedCount(), c.kept);
    EXPECT_LE(f->SuspendedBytes(), VmSuspendedBytesMax);
    EXPECT_EQ(f->SuspendedDropCount(), c.flood - c.kept + 2);
    EXPECT_TRUE(seen.empty());
    f->SuspendMessage(VmSuspendSync, false);
    ASSERT_EQ(seen.size(), c.kept);
    // The last two replayed are the last two sent, in the order sent, so broadcasts and queries
    // share one queue.
    EXPECT_EQ(seen[seen.size() - 2], Bytes(c.payloadSize, 0x01));
    EXPECT_EQ(seen.back(), Bytes(c.payloadSize, 0x02));
    EXPECT_EQ(f->SuspendedCount(), 0u);
    // The byte charge must return to zero with the count; a charge left behind would shrink the
    // room for later messages.
    EXPECT_EQ(f->SuspendedBytes(), 0u);
  }
}

// A message larger than the byte bound by itself is not held and pushes
// nothing out; messages kept back by another flag at a replay stay bounded.
TEST_F(FacadeFixture, AnOversizedMessageIsNotHeldAndKeptMessagesStayBounded) {
  std::vector<uint8_t> seen;
  f->SetMessageHandler(617, VmSuspendSync, [&](const network::Message& m) -> Error {
    seen.push_back(m.Data.View().empty() ? 0 : m.Data.View()[0]);
    return {};
  });
  f->SetMessageHandler(620, VmSuspendSync | 4, [&](const network::Message&) -> Error { return {}; });
  // Several flags can be set in one call; the state becomes 6.
  f->SuspendMessage(VmSuspendSync | 4, true);
  ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpBroadcast, 617, nullptr, nullptr, hexBytes({7}))));
  ASSERT_FALSE(f->ReceiveVmBroadcast(
      makeMessage(vmpBroadcast, 617, nullptr, nullptr, Bytes(VmSuspendedBytesMax, 0x09))));
  EXPECT_EQ(f->SuspendedCount(), 1u);
  // The payload alone equals the byte bound, and the fixed charge of 128 takes it over. It counts
  // as a drop, yet the small message held before it stays.
  EXPECT_EQ(f->SuspendedDropCount(), 1u);
  EXPECT_EQ(f->SuspendedBytes(), VmSuspendedEventCharge + 1);
  // One 617 is already held, so 4106 more make 4107 for 4096 places: 11 are pushed out, the 617
  // first as the oldest.
  for (size_t i = 0; i < VmSuspendedEventsMax + 10; ++i)
    ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpBroadcast, 620, nullptr, nullptr, hexBytes({3}))));
  EXPECT_EQ(f->SuspendedCount(), VmSuspendedEventsMax);
  // lifting flag 2 replays nothing that is left (617 was pushed out) and
  // keeps the 620s, still within the bound
  f->SuspendMessage(VmSuspendSync, false);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(f->SuspendedCount(), VmSuspendedEventsMax);
  // Each kept message is still charged 128 + 1 = 129 bytes after the replay pass, so messages kept
  // back are neither charged twice nor let off.
  EXPECT_EQ(f->SuspendedBytes(), VmSuspendedEventsMax * (VmSuspendedEventCharge + 1));
  // 1 oversized message plus the 11 pushed out; the replay pass itself drops nothing.
  EXPECT_EQ(f->SuspendedDropCount(), 12u);
}

TEST_F(FacadeFixture, SharedQueryContextTakesFirstAnswerOnly) {
  // The handler may be null because this node only asks here; the registration is still needed for
  // the contexts and the 10 second expiry.
  f->SetQueryHandler(605, types::TimeDuration(10 * kSec), 0, false, nullptr);
  std::vector<std::string> events;
  // Builds a callback tagged with its caller, so the event list shows who was called and in what
  // order.
  auto onRet = [&](const char* who) {
    return [&, who](const ReplyKey&, const PeerRef&, ByteView m, WaitEvent) -> Error {
      events.push_back(std::string(who) + ":" + std::to_string(m.empty() ? 0 : m[0]));
      return {};
    };
  };
  auto onExp = [&](const char* who) {
    return [&, who](int, int, WaitEvent) { events.push_back(std::string(who) + ":expired"); };
  };
  auto q = raw({0x11, 0x22});
  ASSERT_FALSE(f->SendQuery(605, q.get(), onRet("a"), onExp("a")));
  c.Run(2 * kSec, kSec);
  // Joins the context the first call opened 2 seconds ago. The query is still sent again, hence
  // two carried packets with one key.
  ASSERT_FALSE(f->SendQuery(605, q.get(), onRet("b"), onExp("b")));
  ASSERT_EQ(node.carried.size(), 2u);
  VmPacket p1, p2;
  ASSERT_FALSE(ParseVmPacket(node.carried[0], p1));
  ASSERT_FALSE(ParseVmPacket(node.carried[1], p2));
  EXPECT_EQ(p1.protocol, vmpQuery);
  EXPECT_EQ(p1.key, p2.key);
  EXPECT_EQ(p1.key, types::GetDigest(hexBytes({0x11, 0x22})));
  // This one answer reaches both callers, in the order they joined; the second answer finds the
  // context already answered and is dropped.
  ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpAnswer, 605, &p1.key, nullptr, hexBytes({7}))));
  ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpAnswer, 605, &p1.key, nullptr, hexBytes({8}))));
  EXPECT_EQ(events, (std::vector<std::string>{"a:7", "b:7"}));
  // 15 seconds is past both timers, the first due at 10 and the second at 12 seconds after the
  // first call.
  c.Run(15 * kSec, kSec);
  EXPECT_EQ(events.size(), 2u);  // no expiry after an answer
  // the context is gone: a late answer is ignored
  ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpAnswer, 605, &p1.key, nullptr, hexBytes({9}))));
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(FacadeFixture, SurveyKeysEachCallAndReportsExpiry) {
  f->SetSurveyHandler(631, types::TimeDuration(30 * kSec), 0, false, nullptr);
  std::vector<std::string> events;
  auto q = raw({0x31});
  for (const char* who : {"a", "b"})
    ASSERT_FALSE(f->SendQuery(
        631, q.get(),
        [&, who](const ReplyKey& k, const PeerRef&, ByteView m, WaitEvent) -> Error {
          // The t suffix would mark a reply key with a ticket. None of the expected events has it,
          // because these packets came by the carrier.
          events.push_back(std::string(who) + ":" + std::to_string(m[0]) + (k.Ticket ? "t" : ""));
          return {};
        },
        [&, who](int ans, int rep, WaitEvent) {
          // Expiry receives the answer count first, then the reply count.
          events.push_back(std::string(who) + ":exp" + std::to_string(ans) + "/" + std::to_string(rep));
        }));
  ASSERT_EQ(node.carried.size(), 2u);
  VmPacket pa, pb;
  ASSERT_FALSE(ParseVmPacket(node.carried[0], pa));
  ASSERT_FALSE(ParseVmPacket(node.carried[1], pb));
  // Same id and same payload, so only the fresh key per call can make these differ.
  ASSERT_NE(pa.key, pb.key);
  const Digest rk = fillDigest(0x77);
  ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpAnswer, 631, &pa.key, nullptr, hexBytes({1}))));
  ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpAnswer, 631, &pa.key, nullptr, hexBytes({2}))));
  // In a reply the first key names the asker's context, here b's, and the second is the replier's
  // own key, under which it waits for an answer.
  ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpReply, 631, &pb.key, &rk, hexBytes({3}))));
  EXPECT_EQ(events, (std::vector<std::string>{"a:1", "a:2", "b:3"}));
  c.Run(31 * kSec, kSec);
  // A survey reports its expiry even after responses arrived, unlike a shared query: a saw 2
  // answers and 0 replies, b saw 0 and 1.
  EXPECT_EQ(events, (std::vector<std::string>{"a:1", "a:2", "b:3", "a:exp2/0", "b:exp0/1"}));
  // a reply after the context ended is ignored
  ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpReply, 631, &pb.key, &rk, hexBytes({4}))));
  EXPECT_EQ(events.size(), 5u);
}

TEST_F(FacadeFixture, ReplyAndAnswerOfAReceivedQuery) {
  std::optional<ReplyKey> got;
  f->SetQueryHandler(606, types::TimeDuration(10 * kSec), 0, false,
                     [&](const ReplyKey& k, const PeerRef& peer, ByteView) -> Error {
                       EXPECT_FALSE(peer);
                       got = k;
                       return {};
                     });
  // Not the digest of the payload, yet the query is accepted: the receiver uses the key in the
  // packet as it stands.
  const Digest qk = fillDigest(0x42);
  ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpQuery, 606, nullptr, &qk, hexBytes({5}))));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Ticket);  // came by the carrier
  auto rmsg = raw({6});
  int answers = 0;
  // A reply opens a context of its own under a new key, sent as the packet's key, while ckey
  // returns the key of the query. The answer injected below names that new key and so reaches this
  // callback.
  ASSERT_FALSE(f->SendReply(*got, rmsg.get(),
                            [&](const ReplyKey&, const PeerRef&, ByteView m, WaitEvent) -> Error {
                              EXPECT_EQ(m[0], 9);
                              ++answers;
                              return {};
                            },
                            nullptr));
  VmPacket p = lastCarried();
  EXPECT_EQ(p.protocol, vmpReply);
  EXPECT_EQ(p.ckey, qk);
  // the querier answers the reply under the replier's key
  ASSERT_FALSE(f->ReceiveVmBroadcast(makeMessage(vmpAnswer, 606, &p.key, nullptr, hexBytes({9}))));
  EXPECT_EQ(answers, 1);
  auto amsg = raw({0xA});
  // The received reply key still works after a reply was sent with it; the answer goes out under
  // the original query key.
  ASSERT_FALSE(f->SendAnswer(*got, amsg.get()));
  p = lastCarried();
  EXPECT_EQ(p.protocol, vmpAnswer);
  EXPECT_EQ(p.ckey, qk);
}

TEST_F(FacadeFixture, CallSelfAnswersOwnQueryWithoutSending) {
  f->SetSurveyHandler(632, types::TimeDuration(40 * kSec), 0, true, nullptr);
  // With callSelf set, SendQuery runs this handler on the node's own query, and the answer given
  // inside it comes back to the asker before SendQuery returns. 4 goes in and 5 comes out without
  // any time passing or any packet leaving.
  f->SetQueryHandler(618, types::TimeDuration(10 * kSec), 0, true,
                     [&](const ReplyKey& k, const PeerRef& peer, ByteView m) -> Error {
                       EXPECT_TRUE(peer);  // the node's own record
                       network::MarshalWrapper a(Bytes{static_cast<uint8_t>(m[0] + 1)});
                       return f->SendAnswer(k, &a);
                     });
  int got = 0;
  auto q = raw({4});
  ASSERT_FALSE(f->SendQuery(
      618, q.get(),
      [&](const ReplyKey&, const PeerRef&, ByteView m, WaitEvent) -> Error {
        got = m[0];
        return {};
      },
      nullptr));
  EXPECT_EQ(got, 5);
  EXPECT_TRUE(node.carried.empty());
}

TEST_F(FacadeFixture, OpenChannelRenewWindow) {
  // no ticket: a join is tried (no host here, so nothing is joined)
  auto [r0, e0] = f->OpenVmeChannel(100);
  // 1 means that no ticket was held and a join was tried. That is not an error even when the join
  // comes to nothing.
  EXPECT_EQ(r0, 1);
  EXPECT_FALSE(e0);
  EXPECT_EQ(f->GetVmeChannelState()->State, 0);
  TicketID t{};
  t[0] = 2;
  t[5] = 9;
  // Plants a channel ticket joined at round 100, so the rounds below stand 0, 15, 20 and 40 past
  // the join.
  ChContextTestPeer::SetTicket(f->Channel(), t, 100);
  // The limit is random, so fixed outcomes are checked repeatedly: up to 15 rounds past the join
  // the ticket is kept (0), and from 20 on it is renewed (2).
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(f->OpenVmeChannel(100).first, 0);
    EXPECT_EQ(f->OpenVmeChannel(115).first, 0);
    EXPECT_EQ(f->OpenVmeChannel(120).first, 2);
    EXPECT_EQ(f->OpenVmeChannel(140).first, 2);
  }
  // at 16 past the join the limit is drawn each call: both outcomes occur
  std::set<int> seen;
  // Stops as soon as both outcomes were seen; 400 is only a cap.
  for (int i = 0; i < 400 && seen.size() < 2; ++i) seen.insert(f->OpenVmeChannel(116).first);
  EXPECT_EQ(seen, (std::set<int>{0, 2}));
}

TEST_F(FacadeFixture, JoinMessageAlwaysByCarrier) {
  TicketID t{};
  t[0] = 2;
  ChContextTestPeer::SetTicket(f->Channel(), t, 1);
  // A null callback is accepted: the broadcast below returns no error and is still carried.
  f->SetMessageHandler(601, 0, nullptr);
  auto m = raw({});
  ASSERT_FALSE(f->BroadcastToContractRunners(601, m.get()));
  // the channel is not connected on this bus: the carrier takes it
  ASSERT_EQ(node.carried.size(), 1u);
  EXPECT_EQ(node.carried[0], hexBytes({1, 2, 0x59, 0, 0}));
  // This test registers no handler for the join id and an unregistered query would be refused, so
  // Init must have set one. Both callbacks may be null.
  ASSERT_FALSE(f->SendQuery(VMSG_JOIN_CHANNEL, m.get(), nullptr, nullptr));
  ASSERT_EQ(node.carried.size(), 2u);
  EXPECT_EQ(node.carried[1][0], vmpQuery);
}

TEST_F(FacadeFixture, RawTicketBytesGoToTheTicketHandler) {
  TicketID ft{};
  // A first byte of 1 marks a fast-track ticket and 2 a channel ticket; setTicketHandler depends
  // on it, as the end of this test shows.
  ft[0] = 1;
  ft[1] = 0x33;
  std::vector<Bytes> got;
  int expired = 0;
  (void)f->setTicketHandler(
      ft, types::TimeDuration(20 * kSec), types::TimeDuration(0),
      [&](const TicketID&, ByteView b, WaitEvent) { got.emplace_back(b.begin(), b.end()); },
      [&](const TicketID&, WaitEvent) { ++expired; });
  ASSERT_TRUE(f->HasFtHandler(ft));
  // A leading 0 byte marks raw ticket data and is stripped before the handler sees the rest. It
  // cannot be confused with a packet, since 0 is no valid protocol.
  f->dispatchReceiveByTicket(ft, hexBytes({0, 5, 6}), WaitEvent{});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], hexBytes({5, 6}));
  TicketID other = ft;
  other[2] = 1;
  f->dispatchReceiveByTicket(other, hexBytes({0, 7}), WaitEvent{});  // none: dropped
  // Empty data has no leading byte to look at; it is ignored without calling the handler.
  f->dispatchReceiveByTicket(ft, {}, WaitEvent{});
  EXPECT_EQ(got.size(), 1u);
  // Expiry calls onExpire and also removes the entry, so the ticket takes no more data afterwards.
  f->dispatchTicketExpire(ft, WaitEvent{});
  EXPECT_EQ(expired, 1);
  EXPECT_FALSE(f->HasFtHandler(ft));
  // a channel ticket is no fast-track ticket
  TicketID chT{};
  chT[0] = 2;
  Error err = f->setTicketHandler(chT, types::TimeDuration(kSec), types::TimeDuration(0),
                                  [](const TicketID&, ByteView, WaitEvent) {}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "non fasttrack ticket");
}

TEST_F(FacadeFixture, QueryByFastTrackCarriesItsTicket) {
  std::optional<ReplyKey> got;
  f->SetQueryHandler(607, types::TimeDuration(10 * kSec), 0, false,
                     [&](const ReplyKey& k, const PeerRef&, ByteView) -> Error {
                       got = k;
                       return {};
                     });
  TicketID ft{};
  ft[0] = 1;
  ft[9] = 4;
  const Digest qk = fillDigest(0x52);
  // The first byte here is a protocol, not 0, so the data is parsed as a packet although no
  // handler was set for this ticket.
  f->dispatchReceiveByTicket(ft, makeMessage(vmpQuery, 607, nullptr, &qk, hexBytes({1})), WaitEvent{});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Ticket);
  EXPECT_EQ(*got->Ticket, ft);
  // the same over the channel ticket carries none
  TicketID chT{};
  chT[0] = 2;
  chT[3] = 8;
  // Makes this the facade's own channel ticket. Queries arriving on it get a reply key without a
  // ticket, so responses take the normal route instead of being tied to one ticket.
  ChContextTestPeer::SetTicket(f->Channel(), chT, 1);
  // Cleared so that the next check cannot pass on the first query's result. The second query has
  // the same key and still reaches the handler.
  got.reset();
  f->dispatchReceiveByTicket(chT, makeMessage(vmpQuery, 607, nullptr, &qk, hexBytes({1})), WaitEvent{});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Ticket);
}

TEST(VmAdaptor, FixedAnswers) {
  Address id = TestVmeAddress(2);
  // The node facade is null; none of the calls made in this test may depend on it.
  VmNetFacade f(&id, nullptr);
  INetAdaptor* a = f.AsNetAdaptor();
  network::MarshalWrapper m(Bytes{1});
  Error err = a->SendQueryToWorld(601, &m, nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "no available channel");
  TicketID t{};
  t[0] = 1;
  EXPECT_FALSE(a->FtSendNoReplyByTicket(t));
  // a survey set through the adaptor never hands the node's own queries to itself
  ScriptedNodeChannel node;
  f.Init(&node, VMSG_JOIN_CHANNEL, &id, "VMSG_JOIN_CHANNEL");
  int calls = 0;
  // The adaptor's signature has no callSelf argument, so the query below is only carried and the
  // handler count stays 0.
  a->SetPeerSurveyHandler(630, types::TimeDuration(10 * kSec), 0, [&](const ReplyKey&, const PeerRef&, ByteView) {
    ++calls;
    return Error{};
  });
  ASSERT_FALSE(a->SendQuery(630, &m, nullptr, nullptr));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(node.carried.size(), 1u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmprotocol
