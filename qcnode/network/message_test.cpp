/*
 * Pins the wire form byte by byte and checks that decoding returns the same fields, then covers
 * regions, protocol setters, name binding, debug classes, wait events and channel names. Most
 * tests build a message, encode it and compare either the raw bytes or the message decoded from
 * them. Misuse is checked twice: by the returned error and by the number of Should reports that
 * ShouldCounter sees. Names bound here stay in the process-wide registry after their test ends, so
 * other tests should not reuse id 3001 under another name.
 */
#include "network/message.h"

#include <gtest/gtest.h>

#include "util/assert/assert.h"
#include "util/clog/logcapture_test.h"

namespace qc::network {
namespace {

constexpr NetworkTime kMinute = 60'000'000'000;

Bytes encodeBytes(const Message& m) { return encodeMessage(m).Bytes(); }

// Counts failed Should checks while alive.
struct ShouldCounter {
  int count = 0;
  ShouldCounter() {
    util::assert::SetQuietMode(false);
    // The callback holds this, so the counter must stay where it was built until its destructor
    // removes the callback.
    util::assert::SetDialog([this](std::string_view, std::string_view) {
      ++count;
      return util::assert::Answer::Continue;
    });
  }
  ~ShouldCounter() {
    util::assert::SetDialog(nullptr);
    // Quiet mode is switched on whatever it was before, so a test that needs it off after this
    // scope must set it again.
    util::assert::SetQuietMode(true);
  }
};

TEST(Message, WireFormOfAPeerMessage) {
  // The time is one nanosecond short of minute 6, which shows that minutes are cut off and not
  // rounded.
  auto m = MakeMessage(600, {0xAA, 0xBB}, 77, 5 * kMinute + 59'999'999'999);
  ASSERT_TRUE(m.ok());
  // Word 0x0258, time word 5 << 1, empty region, payload of 2 bytes; the
  // origin id is not carried by protocol 0.
  EXPECT_EQ(encodeBytes(**m), (Bytes{0x02, 0x58, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x02, 0xAA, 0xBB}));
}

TEST(Message, FlagsByteTable) {
  struct Case {
    uint32_t traceTag;
    bool pow;
    Bytes afterTimeWord;  // the bytes between the time word and the region
  };
  const Case cases[] = {
      {0, false, {}},
      {0x01020304, false, {0x02, 0x01, 0x02, 0x03, 0x04}},
      {0, true, {0x01, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 7}},
      {0x01020304, true, {0x03, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 7}},
  };
  for (const auto& c : cases) {
    Message m;
    m.idrec = 600;
    m.createTimeInMin = 3;
    m.traceTag = c.traceTag;
    // Nonce 9 and round 7 fill 8 and 4 bytes, so with the flags byte this case adds 13 bytes.
    if (c.pow) m.pow = std::make_shared<PowData>(PowData{9, 7});
    const Bytes b = encodeBytes(m);
    const bool hasFlags = c.traceTag != 0 || c.pow;
    // Byte 5 is the low byte of the time word: 3 << 1 is 6, and bit 0 makes it 7 when a flags byte
    // follows.
    EXPECT_EQ(b[5], hasFlags ? 0x07 : 0x06) << c.traceTag;
    // Six bytes of message word and time word come before the optional part. The last three are
    // the empty region (2) and the zero payload length (1).
    EXPECT_EQ(Bytes(b.begin() + 6, b.end() - 3), c.afterTimeWord);
    MessagePtr back = decodeMessage(Chunk(b));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->traceTag, c.traceTag);
    EXPECT_EQ(back->pow != nullptr, c.pow);
    if (c.pow) {
      EXPECT_EQ(back->pow->round, 7u);
    }
    EXPECT_EQ(back->createTimeInMin, 3u);
  }
}

TEST(Message, FlagsByteZeroIsValid) {
  // Time word 7 means minute 3 with a flags byte, and that byte is 0. The writer does not produce
  // this form, as it leaves out an empty flags byte, but the reader must accept it.
  const Bytes b = {0x02, 0x58, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x42};
  MessagePtr m = decodeMessage(Chunk(b));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->createTimeInMin, 3u);
  EXPECT_EQ(m->traceTag, 0u);
  EXPECT_FALSE(m->pow);
  EXPECT_EQ(m->Data.size(), 1u);
}

TEST(Message, OriginIdOnlyForQueriesAndReturnQueries) {
  for (uint8_t p = 0; p < 8; ++p) {
    Message m;
    m.idrec = 600;
    m.originId = 0xDEADBEEF;
    // An Error is false on success, so ASSERT_FALSE here means the setter worked.
    ASSERT_FALSE(m.SetProtocolToLocal(p));
    const Bytes b = encodeBytes(m);
    const bool carried = p == PROTOCOL_QUERY || p == PROTOCOL_RETURNQUERY;
    // The bare message takes 2 + 4 + 2 + 1 = 9 bytes, and the origin id adds 4.
    EXPECT_EQ(b.size(), carried ? 13u : 9u) << int(p);
    MessagePtr back = decodeMessage(Chunk(b));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->originId, carried ? 0xDEADBEEF : 0u);
  }
}

TEST(Message, RegionsAndProtocolSetters) {
  Message m;
  m.idrec = 601;
  ASSERT_FALSE(m.SetProtocolToWorld(PROTOCOL_BROADCAST, 5));
  EXPECT_EQ(m.ref.Size(), 6);
  // Shard 5 is bit 5 of the first byte, 0x20. Bits count from the low end.
  EXPECT_EQ(m.ref.Bytes(), Bytes{0x20});
  EXPECT_FALSE(m.HasDest());
  ASSERT_FALSE(m.SetProtocolToWorld(PROTOCOL_BROADCAST, -1));
  EXPECT_EQ(m.ref.Size(), 0);
  EXPECT_TRUE(m.ref.Bytes().empty());

  const Bitset r = GetRegion({3, 9});
  EXPECT_EQ(r.Size(), 10);
  // Shard 3 is 0x08 in the first byte, and shard 9 is bit 1 of the second, 0x02.
  EXPECT_EQ(r.Bytes(), (Bytes{0x08, 0x02}));
  EXPECT_EQ(GetRegion({}).Size(), 1);
  EXPECT_EQ(GetRegion({}).GetFirstSetIndex(), -1);
  EXPECT_EQ(GetRegion({-4, 2}).Bytes(), Bytes{0x04});
  EXPECT_EQ(GetSingleRegion(-1).Size(), 0);

  // Destination flag with an empty region: no destination.
  ASSERT_FALSE(m.SetProtocolTo(PROTOCOL_BROADCAST, Bitset()));
  EXPECT_FALSE(m.HasDest());
  ASSERT_FALSE(m.SetProtocolTo(PROTOCOL_BROADCAST, GetSingleRegion(2)));
  EXPECT_TRUE(m.HasDest());
  EXPECT_EQ(m.GetID(), 601);
  m.ChangeProtocol(PROTOCOL_PULL_BMSG);
  // ChangeProtocol touches only bits 12-14, so the destination set under the earlier protocol
  // survives.
  EXPECT_TRUE(m.HasDest());
  EXPECT_TRUE(m.IsPulledMessage());
}

TEST(Message, ProgrammingErrorsAreReportedAndReturned) {
  ShouldCounter sc;
  EXPECT_TRUE(MakeMessage(4095, {}, 0, kMinute).ok());
  auto bad = MakeMessage(4096, {}, 0, kMinute);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "message id range overflow");
  Message m;
  EXPECT_EQ(m.SetProtocolToLocal(8).text(), "protocol range overflow");
  EXPECT_EQ(m.SetProtocolTo(9, Bitset()).text(), "protocol range overflow");
  EXPECT_EQ(m.SetProtocolToWorld(8, 0).text(), "protocol range overflow");
  // The range check runs before any assignment, so three failed setters leave the word at 0.
  EXPECT_EQ(m.idrec, 0);
  // One report comes from MakeMessage and three from the setters.
  EXPECT_EQ(sc.count, 4);

  EXPECT_FALSE(DebugBindString(3001, "MSG_TEST_A"));
  // Binding the same pair again must succeed, so that repeated registration does no harm.
  EXPECT_FALSE(DebugBindString(3001, "MSG_TEST_A"));
  // The conflict is a line of the log, ended.
  auto log = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(log);
  const Error e = DebugBindString(3001, "MSG_TEST_B");
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(e.text(), "message conflict");
  EXPECT_EQ(log->Count("message id(3001) in conflict : 'MSG_TEST_A' & 'MSG_TEST_B'\n"), 1u);
  // The first name stays after a conflict.
  EXPECT_EQ(MsgTypeString(3001), "MSG_TEST_A");
  EXPECT_EQ(sc.count, 5);
  EXPECT_EQ(MsgTypeString(321), "321");

  // A listed id has its listed name without any binding, takes that name
  // again, and no other.
  EXPECT_EQ(MsgTypeString(msgid::VMSG_PUT_RECVTXLIST), "VMSG_PUT_RECVTXLIST");
  EXPECT_FALSE(DebugBindString(msgid::VMSG_PUT_RECVTXLIST, "VMSG_PUT_RECVTXLIST"));
  // Capturing stdout keeps whatever the expected conflict prints out of the test output.
  testing::internal::CaptureStdout();
  const Error listed = DebugBindString(msgid::VMSG_PUT_RECVTXLIST, "MSG_TEST_C");
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(listed.text(), "message conflict");
  EXPECT_EQ(MsgTypeString(msgid::VMSG_PUT_RECVTXLIST), "VMSG_PUT_RECVTXLIST");
  EXPECT_EQ(sc.count, 6);
  // Binding fills only the runtime registry, so the compiled list still has no name for 3001.
  EXPECT_STREQ(ListedMsgName(3001), "");
}

// The check of the one id list refuses a repeated id and one past the range
// (the list itself passes it where network/msgids.h compiles).
constexpr MsgIdRow kIdsTwice[] = {{50, "A"}, {51, "B"}, {50, "C"}};
constexpr MsgIdRow kIdsPast[] = {{50, "A"}, {MSG_RANGE, "B"}};
// Both ends of the allowed range, 0 and MSG_RANGE - 1, must pass.
constexpr MsgIdRow kIdsFine[] = {{0, "A"}, {MSG_RANGE - 1, "B"}};
static_assert(!MsgIdsValid(kIdsTwice, std::size(kIdsTwice)));
static_assert(!MsgIdsValid(kIdsPast, std::size(kIdsPast)));
static_assert(MsgIdsValid(kIdsFine, std::size(kIdsFine)));

TEST(Message, MakeMessageIMWithAFailingPayload) {
  struct failing final : IMarshal {
    Error Marshal(types::Writer&) const override { return Error::Text("nope"); }
  } f;
  auto m = MakeMessageIM(600, &f, 0, kMinute);
  // A payload that fails to write is not an error of the Result. Only the null pointer shows it.
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(*m);
  MarshalWrapper w(Bytes{1, 2, 3});
  auto ok = MakeMessageIM(600, &w, 0, kMinute);
  ASSERT_TRUE(ok.ok() && *ok);
  EXPECT_EQ(Bytes((*ok)->Data.View().begin(), (*ok)->Data.View().end()), (Bytes{1, 2, 3}));
}

TEST(Message, DecodedPayloadSharesTheReceivedBuffer) {
  auto m = MakeMessage(600, Bytes(50, 7), 0, kMinute);
  // Taking the front chunk is enough because encodeMessage returns the whole message in one chunk.
  const Chunk c = encodeMessage(**m).Chunks().front();
  MessagePtr back = decodeMessage(c);
  ASSERT_TRUE(back);
  // Equal buffer pointers prove that the payload was not copied.
  EXPECT_EQ(back->Data.Buffer(), c.Buffer());
  EXPECT_EQ(back->Data.size(), 50u);
  // Trailing bytes are ignored.
  Bytes longer = c.Buffer() ? *c.Buffer() : Bytes();
  // The length prefix still says 50, so reading stops before the extra byte.
  longer.push_back(0xFF);
  EXPECT_TRUE(decodeMessage(Chunk(longer)));
}

TEST(Message, EveryTruncationFailsToDecode) {
  Message m;
  // The word is 0xA258. With the query protocol, trace tag, proof of work, a two-byte bitmap and a
  // payload, every optional field is present and gets cut somewhere in the loop.
  m.idrec = 0x8000 | (PROTOCOL_QUERY << 12) | 600;
  m.ref = GetRegion({1, 12});
  m.traceTag = 5;
  m.pow = std::make_shared<PowData>(PowData{1, 2});
  m.Data = Chunk(Bytes(9, 1));
  const Bytes b = encodeBytes(m);
  // The full bytes must decode first, or the failures below would prove nothing about truncation.
  ASSERT_TRUE(decodeMessage(Chunk(b)));
  for (size_t n = 0; n < b.size(); ++n)
    EXPECT_FALSE(decodeMessage(Chunk(Bytes(b.begin(), b.begin() + n)))) << n;
  // The header alone reads across chunks.
  DataSlice split;
  // The cut after 3 bytes falls inside the time word, which covers bytes 2-5, so one field has to
  // be joined from two chunks.
  split.AppendChunk(Chunk(Bytes(b.begin(), b.begin() + 3)));
  split.AppendChunk(Chunk(Bytes(b.begin() + 3, b.end())));
  MessagePtr h = decodeMessageHeader(split);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->ref.IsEqual(m.ref));
  EXPECT_EQ(h->traceTag, 5u);
}

TEST(Message, DebugDecodeClasses) {
  // 602 is a listed id: its name comes from the list, bound or not.
  struct Case {
    uint8_t protocol;
    std::vector<ShardNum> dest;  // empty: no destination
    int cls;
    const char* name;
  };
  const Case cases[] = {
      {PROTOCOL_BROADCAST, {2}, 0, "VMSG_PUT_RECVUNCONFIRMEDTXLIST(B)"},
      {PROTOCOL_BROADCAST, {2, 3}, 1, "VMSG_PUT_RECVUNCONFIRMEDTXLIST(B)"},
      {PROTOCOL_BROADCAST, {}, -1, "VMSG_PUT_RECVUNCONFIRMEDTXLIST(B)"},
      {PROTOCOL_QUERY, {4}, 1, "VMSG_PUT_RECVUNCONFIRMEDTXLIST(Q)"},
      {PROTOCOL_ANSWER, {}, 2, "VMSG_PUT_RECVUNCONFIRMEDTXLIST(A)"},
      {PROTOCOL_PULL_PMSG, {}, 2, "VMSG_PUT_RECVUNCONFIRMEDTXLIST(LP)"},
      {7, {}, -1, "VMSG_PUT_RECVUNCONFIRMEDTXLIST(7)"},
  };
  for (const auto& c : cases) {
    Message m;
    m.idrec = 602;
    // The region is then {2}, the local shard, but without the flag. Class -1 therefore comes from
    // the missing flag and not from an empty region.
    if (c.dest.empty()) ASSERT_FALSE(m.SetProtocolToWorld(c.protocol, 2));
    else ASSERT_FALSE(m.SetProtocolTo(c.protocol, GetRegion(c.dest)));
    const DataSlice d = encodeMessage(m);
    auto [cls, name, size] = DebugDecodeMessage(d, 2);
    EXPECT_EQ(cls, c.cls) << c.name;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(size, d.Len());
  }
  // After the 2-byte message word only one byte is left for the 4-byte time word, so the header
  // fails.
  auto [cls, name, size] = DebugDecodeMessage(DataSlice::Copy(Bytes{1, 2, 3}), 0);
  EXPECT_EQ(cls, 999);
  EXPECT_EQ(name, "invalid_data");
  EXPECT_EQ(size, 3);
}

TEST(Message, WaitEvents) {
  ShouldCounter sc;
  EXPECT_EQ(WaitEvent{}.Set(0).v, 2);
  EXPECT_TRUE(WaitEvent{1}.IsShardChanged());
  EXPECT_FALSE(WaitEvent{1}.IsSet(0));
  EXPECT_TRUE(WaitEvent{}.Set(6).IsSet(6));
  // An invalid event returns the old value unchanged, bits 0 and 1 here.
  EXPECT_EQ(WaitEvent{3}.Set(7).v, 3);
  // Even with all bits set, event 7 reads as not set, because it has no bit in the byte.
  EXPECT_FALSE(WaitEvent{0xFF}.IsSet(7));
  EXPECT_EQ(sc.count, 2);
}

TEST(Message, ChannelNames) {
  EXPECT_EQ(ChannelKindString(3), "RS__CMT");
  EXPECT_EQ(ChannelKindString(8), "USER___");
  // Kind 9 is the first one past the name table.
  EXPECT_EQ(ChannelKindString(9), "_");
  DebugChannelState s;
  s.Ticket[1] = 0xAB;
  s.Ticket[2] = 0xCD;
  s.Kind = 7;
  // This expects no formatter to be registered for kinds 7 and 3, so the default hex form is used.
  EXPECT_EQ(CallChannelToStringFn(s), "abcd");
  s.Kind = 3;
  EXPECT_EQ(CallChannelToStringFn(s), "ab");
}

}  // namespace
}  // namespace qc::network
