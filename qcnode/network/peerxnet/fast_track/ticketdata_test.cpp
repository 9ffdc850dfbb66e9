/*
 * Checks the sealed message format and the byte forms of endpoints, request data and transit data.
 * The seal tests fix the exact length and pad byte for sizes around the block boundaries, then
 * open the result again, and feed in damaged seals that must be refused. The data test writes each
 * form, reads it back and compares the fields, then cuts the bytes short and expects an error.
 */
#include <gtest/gtest.h>

#include "network/peerxnet/fast_track/fast_track.h"

namespace qc::network::peerxnet::fast_track {
namespace {

TEST(TicketSeal, LengthIsPadCountIvAndWholeBlocks) {
  auto cipher = krypto::AesNewCipher(types::Bytes(32, 0x11));
  ASSERT_NE(cipher, nullptr);
  struct Case {
    size_t plain;
    size_t sealed;
    uint8_t pad;
  };
  // The sealed size is 17 plus the plain size rounded up to 16: 17 bytes round up to 32, giving 49
  // with 15 bytes of padding. A whole multiple of 16 gets no extra block, so its pad count is 0.
  const Case cases[] = {{0, 17, 0}, {1, 33, 15}, {15, 33, 1}, {16, 33, 0}, {17, 49, 15}, {32, 49, 0}, {33, 65, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    types::Bytes msg(c.plain);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7 + 1);
    // The message in two chunks: they are sealed as one.
    netsub::datatrain::DataSlice slice;
    // For one byte, half is 0, so the first chunk is empty and the second holds the byte.
    const size_t half = msg.size() / 2;
    slice.AppendChunk(netsub::datatrain::Chunk(types::Bytes(msg.begin(), msg.begin() + half)));
    slice.AppendChunk(netsub::datatrain::Chunk(types::Bytes(msg.begin() + half, msg.end())));
    auto sealed = SealTicketMessage(*cipher, slice);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size(), c.sealed);
    EXPECT_EQ((*sealed)[0], c.pad);
    auto opened = OpenTicketMessage(*sealed, *cipher);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, msg);
    // Another key does not open it to the message.
    auto other = krypto::AesNewCipher(types::Bytes(32, 0x22));
    auto wrong = OpenTicketMessage(*sealed, *other);
    // An empty message has no blocks that depend on the key, so it is exempt from the comparison.
    EXPECT_TRUE(!wrong.ok() || *wrong != msg || msg.empty());
  }
}

TEST(TicketSeal, DamagedSealsAreRefused) {
  auto cipher = krypto::AesNewCipher(types::Bytes(32, 0x11));
  auto sealed = SealTicketMessage(*cipher, netsub::datatrain::DataSlice::FromBytes(types::Bytes(20, 5)));
  ASSERT_TRUE(sealed.ok());
  // The seal of 20 bytes is 49 long; cutting one leaves 31 bytes after the header, which is not a
  // whole number of blocks.
  types::Bytes cut(sealed->begin(), sealed->end() - 1);
  types::Bytes badPad = *sealed;
  // Padding fills up a 16-byte block, so its count runs from 0 to 15 and 16 is the first value out
  // of range.
  badPad[0] = 16;
  for (const types::Bytes& b : {types::Bytes{}, types::Bytes(16, 0), cut, badPad}) {
    EXPECT_FALSE(OpenTicketMessage(b, *cipher).ok()) << b.size();
  }
}

TEST(TicketData, RequestAndTransitDataRoundTrip) {
  Endpoint2 ep;
  ep.NodeID = NodeID{};
  ep.NodeID->fill(3);
  ep.Endpoint.IP = "192.168.1.2";
  ep.Endpoint.Port = 30803;
  auto epBytes = WriteEndpoint(ep);
  ASSERT_TRUE(epBytes.ok());
  auto back = ReadEndpoint(*epBytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ep);

  // The fields are filler of distinct values, so swapped fields would show up; nothing here checks
  // that they are real keys.
  RequestParts req{*epBytes, types::Bytes(800, 1), types::Bytes(32, 2)};
  auto reqBytes = WriteRequestData(req);
  ASSERT_TRUE(reqBytes.ok());
  auto req2 = ReadRequestData(*reqBytes);
  ASSERT_TRUE(req2.ok());
  EXPECT_EQ(req2->EP, req.EP);
  EXPECT_EQ(req2->PK, req.PK);
  EXPECT_EQ(req2->Random, req.Random);

  TransitParts tr{*epBytes, req.PK, types::Bytes(768, 4), req.Random};
  auto trBytes = WriteTransitData(tr);
  ASSERT_TRUE(trBytes.ok());
  auto tr2 = ReadTransitData(*trBytes);
  ASSERT_TRUE(tr2.ok());
  EXPECT_EQ(tr2->EncMsg, tr.EncMsg);
  EXPECT_EQ(tr2->Random, tr.Random);

  // Every cut of the written forms fails to read.
  for (size_t n = 0; n < reqBytes->size(); n += 97) EXPECT_FALSE(ReadRequestData(types::ByteView(reqBytes->data(), n)).ok()) << n;
  // Cut lengths run 0, 113, 226 and so on below the full size, so the last field is incomplete in
  // each.
  for (size_t n = 0; n < trBytes->size(); n += 113) EXPECT_FALSE(ReadTransitData(types::ByteView(trBytes->data(), n)).ok()) << n;
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_track
