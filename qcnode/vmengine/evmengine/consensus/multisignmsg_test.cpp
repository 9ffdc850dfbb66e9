// The multi-signature records 620 to 624: payload and signed-bytes sizes,
// round trips, short payloads, list counts larger than the bytes left, and
// the fields the signatures do not cover.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/consensus/multisignmsg.h"

namespace qc::vmengine::evmengine::consensus {
namespace {

namespace lt = ledger::testing;

Bytes mmFill(size_t n, uint8_t v) { return Bytes(n, v); }

// The co-signers get the distinct addresses lt::Addr(10), lt::Addr(11) and so on. One signature
// byte is set, so a round trip that lost the signature would show in the rewritten bytes.
MsgSignerList4VmRSMultiSign mmList(size_t n) {
  MsgSignerList4VmRSMultiSign m;
  m.height = 7;
  m.round = 21;
  m.aggregator = lt::Addr(1);
  for (size_t i = 0; i < n; ++i) m.coSigners.push_back(lt::Addr(static_cast<uint8_t>(10 + i)));
  m.sign[0] = 5;
  return m;
}
MsgNonce4VmRSMultiSign mmNonce() {
  MsgNonce4VmRSMultiSign m;
  m.height = 7;
  m.round = 21;
  m.coSigner = lt::Addr(2);
  m.pNonce = mmFill(MsPointSize, 3);
  return m;
}
// Height and round stay zero here: the fields have fixed widths, so the sizes come out the same as
// with real values.
MsgPartialSign4VmRSMultiSign mmPartial() {
  MsgPartialSign4VmRSMultiSign m;
  m.aggregator = lt::Addr(1);
  m.coSigner = lt::Addr(2);
  m.partialSign = mmFill(MsScalarSize, 4);
  return m;
}
MsgVoteVmRSMultiSign mmVote() {
  MsgVoteVmRSMultiSign m;
  m.aggregator = lt::Addr(1);
  m.aggregatedNonce = mmFill(MsPointSize, 5);
  m.multiSign = mmFill(MsScalarSize, 6);
  m.signer = lt::Addr(3);
  return m;
}
MsgBroadcastVmRSMultiSign mmFinal(size_t cosigners, size_t votes) {
  MsgBroadcastVmRSMultiSign m;
  m.sender = lt::Addr(4);
  m.height = 7;
  m.round = 21;
  m.aggregatedNonce = mmFill(MsPointSize, 5);
  m.multiSign = mmFill(MsScalarSize, 6);
  for (size_t i = 0; i < cosigners; ++i) m.coSigners.push_back(lt::Addr(static_cast<uint8_t>(10 + i)));
  for (size_t i = 0; i < votes; ++i) m.votes.push_back(SignersInfo{lt::Addr(static_cast<uint8_t>(30 + i)), {}});
  return m;
}

// Reads bytes into a fresh record of the type and writes it again.
template <class M>
std::pair<Error, Bytes> mmReread(const Bytes& b) {
  M m;
  types::BytesReader r(b);
  Error err = m.Unmarshal(r);
  // A refused payload gives back no bytes, so a caller that expects a refusal looks at the error
  // alone.
  if (err) return {err, {}};
  // Callers pass exactly one record, so reading has to use up the whole payload.
  EXPECT_EQ(r.Len(), 0);
  return {Error{}, engine::TestWrite(m)};
}

// One record in one filling. The reread function hides the record's type, so a single loop can
// check records of different types.
struct mmCase {
  const char* name;
  Bytes payload;
  size_t size;
  size_t signedSize;
  std::function<std::pair<Error, Bytes>(const Bytes&)> reread;
};

TEST(MultiSignRecords, SizesRoundTripsAndShortPayloads) {
  const mmCase cases[] = {
      {"620 with three co-signers", engine::TestWrite(mmList(3)), 170, mmList(3).serialize().size(),
       mmReread<MsgSignerList4VmRSMultiSign>},
      {"621", engine::TestWrite(mmNonce()), 129, mmNonce().serialize().size(), mmReread<MsgNonce4VmRSMultiSign>},
      {"622", engine::TestWrite(mmPartial()), 152, mmPartial().serialize().size(), mmReread<MsgPartialSign4VmRSMultiSign>},
      {"623", engine::TestWrite(mmVote()), 185, mmVote().serialize().size(), mmReread<MsgVoteVmRSMultiSign>},
      {"624 empty", engine::TestWrite(mmFinal(0, 0)), 163, mmFinal(0, 0).serialize().size(),
       mmReread<MsgBroadcastVmRSMultiSign>},
      {"624 with lists", engine::TestWrite(mmFinal(2, 3)), 163 + 48 + 264, mmFinal(2, 3).serialize().size(),
       mmReread<MsgBroadcastVmRSMultiSign>},
  };
  // Matched to the cases by position, so both arrays must keep the same order. 620 signs 4 + 4 +
  // 24 + 3 × 24 = 104 bytes; its payload of 170 adds the 2-byte count and the 64-byte signature.
  // 624 signs 4 + 4 + 33 + 32 = 73 bytes, plus 2 × 24 and 3 × 88 for the filled lists.
  const size_t wantSigned[] = {104, 65, 88, 97, 73, 73 + 48 + 264};
  size_t k = 0;
  for (const mmCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.payload.size(), c.size);
    EXPECT_EQ(c.signedSize, wantSigned[k++]);
    auto [err, again] = c.reread(c.payload);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(again, c.payload);
    // The missing byte belongs to the last field read: the signature in 620 to 623, the vote count
    // in the empty 624, the last vote in the filled one.
    const Bytes shortBy1(c.payload.begin(), c.payload.end() - 1);
    EXPECT_TRUE(c.reread(shortBy1).first);
  }
  // The empty 624 ends with its two empty counts.
  const Bytes empty = engine::TestWrite(mmFinal(0, 0));
  // The sender (24), the signed fields (73) and the signature (64) fill bytes 0 to 160, so the two
  // counts are bytes 161 and 162.
  EXPECT_EQ(empty[161], 0);
  EXPECT_EQ(empty[162], 0);
}

TEST(MultiSignRecords, CountsBeyondTheBytesLeftFailBeforeReading) {
  // 624: a vote count of 100 with one record's bytes behind it.
  Bytes b = engine::TestWrite(mmFinal(0, 1));
  // With no co-signers the vote count stays at offset 162. 100 is below 128, so it still fits one
  // byte of the 7-bit count and moves nothing behind it.
  b[162] = 100;
  MsgBroadcastVmRSMultiSign m;
  types::BytesReader r(b);
  EXPECT_EQ(m.Unmarshal(r).text(), "read overflow : 100*88>88");
  // The refusal comes before the list is sized, so a false count leaves no blank votes behind.
  EXPECT_TRUE(m.votes.empty());
  // 620: a count of 65,535 with three addresses.
  Bytes l = engine::TestWrite(mmList(3));
  // The count follows height, round and aggregator: 4 + 4 + 24 = 32. The limit is checked against
  // everything still unread, three addresses and the signature, which makes 72 + 64 = 136 bytes.
  l[32] = 0xFF;
  l[33] = 0xFF;
  MsgSignerList4VmRSMultiSign ml;
  types::BytesReader rl(l);
  EXPECT_EQ(ml.Unmarshal(rl).text(), "read overflow : 65535*24>136");
}

TEST(MultiSignRecords, UncoveredFieldsAndUnwritableRecords) {
  // The count of 620, the signer of 623 and the sender of 624 are not signed.
  MsgVoteVmRSMultiSign v = mmVote();
  const Bytes vs = v.serialize();
  v.signer = lt::Addr(9);
  EXPECT_EQ(v.serialize(), vs);
  // The counter-check: the aggregator is covered, so changing it must change the signed bytes.
  v.aggregator = lt::Addr(9);
  EXPECT_NE(v.serialize(), vs);
  MsgBroadcastVmRSMultiSign f = mmFinal(1, 1);
  const Bytes fs = f.serialize();
  f.sender = lt::Addr(9);
  EXPECT_EQ(f.serialize(), fs);

  // Key fields of the wrong size and an over-long list are not written.
  MsgNonce4VmRSMultiSign n = mmNonce();
  n.pNonce.pop_back();
  types::Buffer b1;
  EXPECT_TRUE(n.Marshal(b1));
  MsgBroadcastVmRSMultiSign g = mmFinal(0, 0);
  g.multiSign.clear();
  types::Buffer b2;
  EXPECT_TRUE(g.Marshal(b2));
  MsgSignerList4VmRSMultiSign big = mmList(0);
  // 0x10000 is 65,536, one more than a 16-bit count can hold. The addresses may repeat, since only
  // the length matters here.
  big.coSigners.assign(0x10000, lt::Addr(1));
  types::Buffer b3;
  EXPECT_TRUE(big.Marshal(b3));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::consensus
