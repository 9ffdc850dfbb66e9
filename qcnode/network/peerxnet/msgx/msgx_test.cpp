/*
 * Checks the message envelope from the inside out: the header bytes, then the body that MsgOut and
 * EncryptMsg build and MsgIn takes apart, then the relay hash and the content codec. On the wire a
 * body is one prefix byte, whose bit 0 means encrypted and bit 1 compressed, followed by the
 * header and content in the form those bits name. The encryption, compression and statistics
 * switches are global state shared by both directions, so tests that change them use the Envelope
 * fixture. An Error converts to true on failure, which is why success is written as EXPECT_FALSE.
 */
#include "network/peerxnet/msgx/msgx.h"

#include <gtest/gtest.h>

#include "network/netsub/pxstat/pxstat.h"
#include "network/peerxnet/util/util.h"

namespace qc::network::peerxnet::msgx {
namespace {

using netsub::datatrain::Chunk;
using netsub::nodeid::NodeID;
using types::Bytes;

Bytes header(const Msg& m) {
  types::Buffer b;
  EXPECT_FALSE(m.marshalHeader(b));
  return b.Take();
}

// Fills the id with consecutive values from b, so ids made from different b differ in every byte
// and a shifted or swapped field shows up in a comparison.
NodeID someId(uint8_t b) {
  NodeID id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(b + i);
  return id;
}

// Keeps each part as a chunk of its own, even an empty one, so a test decides where the chunk
// boundaries fall.
DataSlice chunks(std::initializer_list<Bytes> parts) {
  DataSlice d;
  for (const Bytes& p : parts) d.AppendChunk(Chunk(p));
  return d;
}

// Restores the switches each test changes.
class Envelope : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so a changed switch can't leak into the next test.
  void TearDown() override {
    pxenv::ENCRYPT_MSG = true;
    pxenv::COMPRESS_MSG = false;
    netsub::pxstat::INVESTIGATESTATMESSAGE = false;
  }
  krypto::Cipher key = krypto::AesNewCipher(Bytes(32, 0x33));
};

TEST(Header, ByteVectors) {
  Msg plain;
  plain.Type = pxenv::CMD_PING;
  const Bytes h0 = header(plain);
  EXPECT_EQ(h0, (Bytes{0x00, 0x27, 0x6A, 0x00, 0x00}));  // flag, 10090, empty sender id
  // A full sender id adds its 32 bytes after the two-byte length: 1 flag + 2 type + 2 length + 32
  // = 37.
  plain.SenderID = someId(1).AsBinStr();
  const Bytes h1 = header(plain);
  EXPECT_EQ(h1.size(), 37u);
  EXPECT_EQ(h1[0], 0);

  Msg m3;
  m3.Type = pxenv::CMD_PONG;
  m3.Sids = SIDs{1, -1};
  m3.CBIndex = 7;
  // Flag 0x03 is 0x01 for Sids plus 0x02 for CBIndex. The integers are big-endian and follow the
  // sender id in that order, with -1 as four 0xFF bytes.
  EXPECT_EQ(header(m3), (Bytes{0x03, 0x27, 0x6B, 0x00, 0x00, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 7}));

  Msg m8;
  m8.Type = pxenv::CMD_PING;
  m8.Error = 9;
  const Bytes h8 = header(m8);
  EXPECT_EQ(h8[0], 0x08);
  // The error code is the last field of the header, two bytes wide, announced by flag 0x08.
  EXPECT_EQ(Bytes(h8.end() - 2, h8.end()), (Bytes{0x00, 0x09}));

  Msg relay;
  relay.Type = pxenv::CMD_BLOCK;
  relay.CBIndex = 1;
  relay.Relay = Relay{};
  relay.Relay->SenderID = someId(5).AsBinStr();
  const Bytes hr = header(relay);
  EXPECT_EQ(hr[0], 0x06);
  // Flag 0x06 is CBIndex (0x02) plus Relay (0x04). The sizes are 5 for the fixed part with an
  // empty sender id, 4 for CBIndex and 91 for the relay, so 100 bytes in all.
  EXPECT_EQ(hr.size(), 5u + 4 + (16 + 32 + 4 + (2 + 32) + 4 + 1));
}

TEST(Header, ReadBackAndFreshValues) {
  Msg m;
  m.Type = pxenv::CMD_BLOCK;
  m.Sids = SIDs{3, 4};
  m.SenderID = someId(9).AsBinStr();
  m.CBIndex = -5;
  m.Relay = Relay{{1, 2, 3}, someId(2), 6, someId(3).AsBinStr(), 7, 2};
  m.Error = 12;
  const Bytes h = header(m);
  types::BytesReader r(h);
  Msg back;
  back.Content = chunks({{1}});
  ASSERT_FALSE(back.unmarshalHeader(r));
  EXPECT_EQ(back.Type, m.Type);
  EXPECT_EQ(back.Sids, m.Sids);
  EXPECT_EQ(back.SenderID, m.SenderID);
  EXPECT_EQ(back.CBIndex, m.CBIndex);
  EXPECT_EQ(back.Relay, m.Relay);
  EXPECT_EQ(back.Error, m.Error);
  // Flag bits 4 to 7 are ignored; absent parts stay absent.
  Bytes high = {0xF0, 0x27, 0x9A, 0x00, 0x00};
  types::BytesReader hr(high);
  // back still holds Sids, Relay and CBIndex -5 from the first read, so the checks below prove
  // that reading a header clears the optional fields it doesn't carry.
  ASSERT_FALSE(back.unmarshalHeader(hr));
  EXPECT_FALSE(back.Sids);
  EXPECT_FALSE(back.Relay);
  EXPECT_EQ(back.CBIndex, 0);
  // Cuts the header at each length short of the full one; with all optional parts present, a cut
  // inside any field must give an error, not a partial success.
  for (size_t n = 0; n < h.size(); ++n) {
    types::BytesReader cut(types::ByteView(h.data(), n));
    EXPECT_TRUE(back.unmarshalHeader(cut)) << n;
  }
}

TEST_F(Envelope, RoundTripsUnderAllFourSwitchSettings) {
  const NodeID me = someId(40);
  Msg m;
  m.Type = pxenv::CMD_UPDATE_NODE;
  m.SenderID = someId(7).AsBinStr();
  m.CBIndex = 3;
  m.Content = chunks({Bytes(900, 'x'), Bytes{1, 2, 3}});
  struct Case {
    bool enc, cmp;
    uint8_t prefix;
  } cases[] = {{false, false, 0x00}, {true, false, 0x01}, {false, true, 0x02}, {true, true, 0x03}};
  for (const auto& c : cases) {
    pxenv::ENCRYPT_MSG = c.enc;
    pxenv::COMPRESS_MSG = c.cmp;
    auto pm = MsgOut(m);
    ASSERT_TRUE(pm.ok());
    // IsEncrypt holds even in the cases with ENCRYPT_MSG off: it follows the message, while the
    // switch takes effect in EncryptMsg.
    EXPECT_TRUE(pm->IsEncrypt());
    auto body = EncryptMsg(*pm, key.get());
    ASSERT_TRUE(body.ok()) << body.error().text();
    const Bytes wire = body->Bytes();
    EXPECT_EQ(wire[0], c.prefix);
    // With both bits clear the body is the prefix byte followed by the unchanged output of MsgOut,
    // which already has the header in front of the content.
    if (!c.enc && !c.cmp) {
      EXPECT_EQ(Bytes(wire.begin() + 1, wire.end()), pm->Content.Bytes());
    }
    auto back = MsgIn(wire, key.get(), me);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->Type, m.Type);
    EXPECT_EQ(back->SenderID, m.SenderID);
    EXPECT_EQ(back->CBIndex, 3);
    EXPECT_EQ(back->Content.Bytes(), m.Content.Bytes());
  }
}

TEST_F(Envelope, FastTrackBlocksAreNeverEncryptedHere) {
  Msg m;
  m.Type = pxenv::CMD_FT_BLOCK;
  m.SenderID = someId(1).AsBinStr();
  m.Content = chunks({{9, 9}});
  auto pm = MsgOut(m);
  ASSERT_TRUE(pm.ok());
  EXPECT_FALSE(pm->IsEncrypt());
  const Bytes wire = EncryptMsg(*pm, key.get())->Bytes();
  EXPECT_EQ(wire[0], 0x00);
  pxenv::COMPRESS_MSG = true;
  // Only encryption is skipped for this type; the compression switch still applies, giving prefix
  // 0x02.
  EXPECT_EQ(EncryptMsg(*pm, key.get())->Bytes()[0], 0x02);
  // ...and a keyed connection takes them.
  auto back = MsgIn(wire, key.get(), someId(2));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Content.Bytes(), (Bytes{9, 9}));
}

TEST_F(Envelope, UnencryptedBodiesAreRefusedOnceAKeyIsSet) {
  Msg m;
  m.Type = pxenv::CMD_PING;
  pxenv::ENCRYPT_MSG = false;
  const Bytes plainWire = EncryptMsg(*MsgOut(m), key.get())->Bytes();
  EXPECT_EQ(plainWire[0], 0x00);
  pxenv::ENCRYPT_MSG = true;
  // The switch is read when the body arrives, not when it was made: the same bytes are refused or
  // taken below depending only on the key and ENCRYPT_MSG.
  EXPECT_EQ(MsgIn(plainWire, key.get(), someId(1)).error().text(), "unencrypted message on an encrypted connection");
  // Without a key (before the exchange) the same body is taken.
  EXPECT_TRUE(MsgIn(plainWire, nullptr, someId(1)).ok());
  // With encryption switched off for the network, keyed connections carry plain bodies.
  pxenv::ENCRYPT_MSG = false;
  EXPECT_TRUE(MsgIn(plainWire, key.get(), someId(1)).ok());
}

TEST_F(Envelope, BadBodiesAreRefused) {
  const NodeID me = someId(1);
  EXPECT_EQ(MsgIn(Bytes{}, key.get(), me).error().text(), "error in null msg");
  // The prefix alone is valid, but no header follows it, so the failure comes from the header
  // reader.
  EXPECT_TRUE(MsgIn(Bytes{0x00}, key.get(), me).error());
  EXPECT_EQ(MsgIn(Bytes{0x01}, key.get(), me).error().text(), "invalid ciphertext size");
  EXPECT_EQ(MsgIn(Bytes{0x02, 1, 2, 3}, key.get(), me).error().text(), "error in unzip msg");
  Msg m;
  m.Type = pxenv::CMD_PING;
  Bytes wire = EncryptMsg(*MsgOut(m), key.get())->Bytes();
  ASSERT_EQ(wire[0], 0x01);
  Bytes badPad = wire;
  // Index 0 is the prefix, so the CBC body starts at index 1. The rest of the body stays intact,
  // which ties the error to the pad length.
  badPad[1] = 16;  // the pad length byte of the CBC body
  EXPECT_EQ(MsgIn(badPad, key.get(), me).error().text(), "invalid padding");
  Bytes otherKey = wire;
  EXPECT_FALSE(MsgIn(otherKey, krypto::AesNewCipher(Bytes(32, 0x44)).get(), me).ok());
  // An encrypted body on a connection without a key reaches the header reader as it is.
  auto raw = MsgIn(wire, nullptr, me);
  // Ciphertext may or may not happen to parse as a header, so either outcome is accepted, as long
  // as it isn't taken for the ping that was sent.
  if (raw.ok()) {
    EXPECT_NE(raw->Type, pxenv::CMD_PING);
  }
  Msg zero;
  // A message whose Type was left at its default is stopped in MsgOut, before anything is encoded.
  EXPECT_EQ(MsgOut(zero).error().text(), "unknown message event");
}

TEST_F(Envelope, ContentRefersToTheReceivedBuffer) {
  pxenv::ENCRYPT_MSG = false;
  Msg m;
  m.Type = pxenv::CMD_PING;
  m.Content = chunks({{5, 6, 7}});
  auto ib = Chunk(EncryptMsg(*MsgOut(m), nullptr)->Bytes());
  auto back = MsgIn(ib, nullptr, someId(1));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Content.Chunks().size(), 1u);
  // Compares addresses, not bytes: the three content bytes must be the tail of ib itself, so MsgIn
  // made no copy. This needs a plain body, hence the switch above.
  EXPECT_EQ(back->Content.Chunks()[0].data(), ib.data() + ib.size() - 3);
  Msg empty;
  empty.Type = pxenv::CMD_PING;
  auto e = MsgIn(EncryptMsg(*MsgOut(empty), nullptr)->Bytes(), nullptr, someId(1));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->Content.IsEmpty());
}

TEST_F(Envelope, TrafficStatisticsOfOwnCommands) {
  // The counters are global, so earlier traffic would spoil the exact counts below.
  netsub::pxstat::detail::ResetForTest();
  netsub::pxstat::INVESTIGATESTATMESSAGE = true;
  const NodeID me = someId(3);
  Msg m;
  m.Type = pxenv::CMD_PING;
  m.SenderID = me.AsBinStr();
  auto body = EncryptMsg(*MsgOut(m), key.get());
  ASSERT_TRUE(MsgIn(body->Bytes(), key.get(), me).ok());
  Msg block = m;
  block.Type = pxenv::CMD_BLOCK;
  ASSERT_TRUE(MsgIn(EncryptMsg(*MsgOut(block), key.get())->Bytes(), key.get(), me).ok());
  std::lock_guard<std::mutex> g(netsub::pxstat::MtxStatMessage());
  auto& s = netsub::pxstat::GetStatMessageById(me.ToHex());
  EXPECT_EQ(s.outgoing[-2]["CMD_PING"].totalCount, 1);
  // The size counted is that of the whole body as sent, prefix and encryption included, not the
  // content length.
  EXPECT_EQ(s.outgoing[-2]["CMD_PING"].totalSize, body->Len());
  EXPECT_EQ(s.incoming[-2]["in"].totalCount, 1);  // the block is not counted here
  EXPECT_EQ(s.outgoing[-2].count("CMD_BLOCK"), 0u);
}

TEST(RelayHash, IndependentOfChunksDependentOnTargetAndType) {
  Msg a;
  a.Type = pxenv::CMD_BLOCK;
  a.Content = chunks({{1, 2, 3, 4, 5}});
  Msg b = a;
  // The same five bytes split differently, with an empty chunk between, must hash alike, so a
  // relayed message keeps its hash however it was cut into chunks.
  b.Content = chunks({{1, 2}, {}, {3, 4, 5}});
  const NodeID t = someId(8);
  EXPECT_EQ(CalculateRelayHashFromMsg(a, t), CalculateRelayHashFromMsg(b, t));
  EXPECT_NE(CalculateRelayHashFromMsg(a, t), CalculateRelayHashFromMsg(a, someId(9)));
  Msg c = a;
  c.Type = pxenv::CMD_IMM_BLOCK;
  EXPECT_NE(CalculateRelayHashFromMsg(a, t), CalculateRelayHashFromMsg(c, t));
  // Rebuilds the hash by hand: the first 16 bytes of the digest over target id, type and joined
  // content. Sender id and CBIndex don't enter into it.
  types::Buffer raw;
  (void)types::BinaryWrites(raw, t, a.Type);
  Bytes all = raw.Take();
  all.insert(all.end(), {1, 2, 3, 4, 5});
  const types::Digest d = types::GetDigest(all);
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 16, CalculateRelayHashFromMsg(a, t).begin()));
}

struct Rec {
  uint32_t a = 0;
  std::string b;
  // Write and Read must name the fields in the same order, since the encoding carries no field
  // names or tags.
  Error Write(types::Writer& w) const { return types::BinaryWrites(w, a, b); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, a, b); }
};

TEST(ContentCodec, EncodeAndDecode) {
  const DataSlice c = EncodeContent(Rec{7, "hi"});
  // The uint32 takes four big-endian bytes and the string a two-byte length before its characters.
  EXPECT_EQ(c.Bytes(), (Bytes{0, 0, 0, 7, 0, 2, 'h', 'i'}));
  Rec r;
  ASSERT_FALSE(DecodeContent(c, r));
  EXPECT_EQ(r.a, 7u);
  EXPECT_EQ(r.b, "hi");
  Rec untouched{5, "x"};
  // Empty content counts as success and leaves the target as it was, so a caller can't tell from
  // the result that nothing was decoded. Two bytes, as below, are too short for the uint32 and do
  // fail.
  EXPECT_FALSE(DecodeContent(DataSlice{}, untouched));
  EXPECT_EQ(untouched.a, 5u);
  EXPECT_TRUE(DecodeContent(chunks({{0, 0}}), untouched));
}

}  // namespace
}  // namespace qc::network::peerxnet::msgx
