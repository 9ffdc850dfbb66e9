/*
 * Checks that the proposal and vote records survive writing and reading back, that damaged input
 * is refused, and that the signing form leaves the signature out. The codec calls return an Error
 * that tests true on failure, so ASSERT_FALSE and EXPECT_FALSE stand for success here.
 */
#include "node/txprocess/resolver/conflictinfomsg.h"

#include <gtest/gtest.h>

#include "node/txprocess/nodeview/txprocess_testtx_test.h"

namespace qc::node::txprocess::resolver {
namespace {

// Only the signature depends on signByte, so two proposals made with different bytes differ in
// Sign alone.
MsgProposeTx cmProposal(uint8_t signByte) {
  MsgProposeTx m;
  m.TxOwner = types::testutil::A(1);
  m.Tx = nodeview::tptest::FlexTx(3, types::testutil::D(4), 5);
  m.TxShard = 2;
  m.Sender = types::testutil::A(6);
  m.Sign.fill(signByte);
  m.RefConfirmedRound = 17;
  RefListProof p;
  p.Key = types::testutil::Ref(3);
  p.Proof.Shard = 1;
  p.Proof.Round = 9;
  m.RefListProofs.push_back(p);
  return m;
}

types::Bytes cmBytes(const MsgProposeTx& m) {
  types::Buffer b;
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

TEST(ProposalRecord, RoundTripAndKeys) {
  const auto m = cmProposal(0x11);
  const auto bytes = cmBytes(m);
  types::BytesReader r(bytes);
  MsgProposeTx back;
  ASSERT_FALSE(back.Unmarshal(r));
  // The whole input must be consumed; a field written but not read would leave bytes here.
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(cmBytes(back), bytes);
  EXPECT_EQ(*back.MessageKey(), *m.MessageKey());

  // A copy with another signature signs the same bytes but is another message.
  const auto forged = cmProposal(0x22);
  EXPECT_EQ(*forged.SignHash(), *m.SignHash());
  EXPECT_NE(*forged.MessageKey(), *m.MessageKey());
}

TEST(ProposalRecord, RefusesShortAndOverlongInput) {
  const auto bytes = cmBytes(cmProposal(0x11));
  // The cuts fall before any data, inside the 24-byte owner, right after RefConfirmedRound (24 + 4
  // + 24 + 64 + 4 = 120) where the first optional's marker is due, and one byte short of the full
  // record.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{120}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    types::BytesReader r(types::ByteView(bytes.data(), cut));
    MsgProposeTx m;
    EXPECT_TRUE(m.Unmarshal(r));
  }
  // A list count that the remaining bytes cannot hold is refused before allocating.
  MsgProposeTx m = cmProposal(0x11);
  m.RefListProofs.clear();
  auto b = cmBytes(m);
  const size_t countAt = 24 + 4 + 24 + 64 + 4 + 4;  // after the four absent optionals
  ASSERT_EQ(b[countAt], 0);
  // The count byte, at offset 124, now claims 127 entries, which need at least 127 * 52 = 6604
  // bytes, while only the transaction follows.
  b[countAt] = 0x7F;
  types::BytesReader r(b);
  MsgProposeTx back;
  EXPECT_TRUE(back.Unmarshal(r));
}

TEST(VoteRecords, RoundTripAndSigningForm) {
  MsgConflictVoteAck ack;
  ack.TxOwner = types::testutil::A(2);
  ack.TxShard = 1;
  ack.Round = 44;
  ack.Seq = 3;
  ack.Tx = nodeview::tptest::VSignTx(8, types::testutil::D(1), 9);
  ack.Sender = types::testutil::A(7);
  ack.Sign.fill(0x5A);
  types::Buffer b;
  ASSERT_FALSE(ack.Marshal(b));
  types::BytesReader r(b.View());
  MsgConflictVoteAck back;
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(back.Seq, 3u);
  // Compared with IsSameTx because reading builds a new transaction object, so the pointers
  // differ.
  EXPECT_TRUE(types::IsSameTx(back.Tx.get(), ack.Tx.get()));
  auto s = ack.Serialize();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->size(), 72u);

  MsgConflictVoteReq req;
  req.TxOwner = ack.TxOwner;
  req.Height = 8;
  req.Txs = {ack.Tx, nodeview::tptest::FlexTx(8, types::testutil::D(1), 10)};
  types::Buffer rb;
  ASSERT_FALSE(req.Marshal(rb));
  types::BytesReader rr(rb.View());
  MsgConflictVoteReq rback;
  ASSERT_FALSE(rback.Unmarshal(rr));
  EXPECT_EQ(rback.Txs.size(), 2u);
}

}  // namespace
}  // namespace qc::node::txprocess::resolver
