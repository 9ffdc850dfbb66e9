/*
 * Pins the wire layout of the VM-engine messages and checks that their readers refuse truncated or
 * overstated input. Tests serialize a message through vmmWrite, compare its size or exact bytes,
 * and in most cases read those bytes back into a fresh message. Read and Write return an error
 * that converts to true on failure, so EXPECT_FALSE around them means success.
 */
#include "node/vmemgr/vmemsgs.h"

#include <gtest/gtest.h>

#include "types/tx/txkinds.h"

namespace qc::node::vmemgr {
namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion needs a void function; after a failed
// write the caller still gets whatever the buffer holds.
template <class T>
types::Bytes vmmWrite(const T& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Write(b));
  return b.Take();
}

TEST(VmeMsgsTest, BlockWithResultsLayoutAndRoundTrip) {
  msgPropagateVmeBlockWithVtx m;
  m.vmId.fill(1);
  m.signer.fill(2);
  m.sign.fill(3);
  types::Bytes noBlock = vmmWrite(m);
  // vmId, signer, sign, an empty list (00 00) and an absent block (00).
  ASSERT_EQ(noBlock.size(), 24 + 24 + 64 + 2 + 1u);
  // The three fills differ so that these offsets prove the field order: vmId at 0, signer at 24,
  // sign at 24 + 24 = 48.
  EXPECT_EQ(noBlock[0], 1);
  EXPECT_EQ(noBlock[24], 2);
  EXPECT_EQ(noBlock[48], 3);
  EXPECT_EQ(noBlock.back(), 0);

  m.block = std::make_shared<types::VmEngineBlock>();
  m.block->Height = 12;
  m.block->Rewards.push_back(types::VmReward{m.signer, 5});
  types::Bytes data = vmmWrite(m);
  msgPropagateVmeBlockWithVtx back;
  types::BytesReader r(data);
  ASSERT_FALSE(back.Read(r));
  ASSERT_NE(back.block, nullptr);
  EXPECT_TRUE(back.block->Equal(*m.block));
  EXPECT_EQ(back.sign, m.sign);
  // Nothing may be left over: the reader has to consume exactly what Write produced.
  EXPECT_EQ(r.Len(), 0);

  // Each cut is shorter than the full message, so every sampled prefix, the empty one included,
  // has to fail. The step of 7 samples the lengths rather than trying them all.
  for (size_t cut = 0; cut < data.size(); cut += 7) {
    types::Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
    msgPropagateVmeBlockWithVtx t;
    types::BytesReader rp(part);
    EXPECT_TRUE(t.Read(rp)) << cut;
  }
}

TEST(VmeMsgsTest, RevokeNoticeCarriesTheRevokedTransaction) {
  msgNotifyContractRevokeTx m;
  m.shard = -2;
  types::TxBase base;
  base.Type = types::TX_TRANSFER_COIN;
  base.Height = 4;
  m.refTx = types::CreateTxData(base);
  types::Bytes data = vmmWrite(m);
  // The shard is a big-endian 32-bit two's complement number, so -2 gives FF FF FF FE; the fifth
  // byte, 0, marks the absent proof.
  EXPECT_EQ((types::Bytes(data.begin(), data.begin() + 5)), (types::Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0}));
  msgNotifyContractRevokeTx back;
  types::BytesReader r(data);
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.shard, -2);
  EXPECT_EQ(back.proof, nullptr);
  ASSERT_NE(back.refTx, nullptr);
  EXPECT_EQ(back.refTx->Height, 4);

  msgNotifyContractRevokeTx none;
  types::Buffer b;
  EXPECT_EQ(none.Write(b).code(), 29);  // a revoke notice without its transaction
}

TEST(VmeMsgsTest, InProgressReplyGuardsItemCounts) {
  msgReplyInProgressVmeResults m;
  auto item = std::make_shared<vmeResultItem>();
  item->key.BlockHeight = 3;
  m.done.push_back(item);
  types::Bytes data = vmmWrite(m);
  // One count byte for each of the two lists, then a single item without results, which takes
  // exactly the minimum size.
  EXPECT_EQ(data.size(), 1 + 1 + VmeResultItemMinSize);
  msgReplyInProgressVmeResults back;
  types::BytesReader r(data);
  ASSERT_FALSE(back.Read(r));
  EXPECT_TRUE(back.pending.empty());
  ASSERT_EQ(back.done.size(), 1u);
  EXPECT_EQ(back.done[0]->key.BlockHeight, 3u);

  // 100 pending items need 2,900 bytes.
  types::Bytes claim{100};
  // The count byte 100 is followed by one byte less than 100 * 29 = 2,900.
  claim.insert(claim.end(), 2'899, 0);
  msgReplyInProgressVmeResults t;
  types::BytesReader rc(claim);
  EXPECT_TRUE(t.Read(rc));
  // The length is untouched after the count, so the refusal comes before any item is read.
  EXPECT_EQ(rc.Len(), 2'899);
}

TEST(VmeMsgsTest, ExecNoticeWithoutProof) {
  msgNotifyContractExecTx m;
  m.shard = 7;
  EXPECT_EQ(vmmWrite(m), (types::Bytes{0, 0, 0, 7, 0}));
  const types::Bytes bad{0, 0, 0, 7, 1};  // a proof promised, none follows
  msgNotifyContractExecTx t;
  types::BytesReader r(bad);
  EXPECT_TRUE(t.Read(r));
}

}  // namespace
}  // namespace qc::node::vmemgr

namespace qc::node::vmemgr {
namespace {

TEST(VmeMsgsTest, SmallPayloadLayouts) {
  forwardBQ f{512, types::BinData{9, 8}};
  // The id 512 is 0x0200 in two big-endian bytes, followed by a two-byte length of 2 and the
  // payload.
  EXPECT_EQ(vmmWrite(f), (types::Bytes{0x02, 0x00, 0x00, 0x02, 9, 8}));

  msgNotifyContractCallFailReason fail;
  fail.contract.fill(1);
  fail.caller.fill(2);
  fail.index = 5;
  fail.reason = types::BinData{'n', 'o'};
  types::Bytes fb = vmmWrite(fail);
  ASSERT_EQ(fb.size(), 24 + 24 + 4 + 2 + 2u);
  // The index fills bytes 48 to 51 in big-endian order, so its low byte is the last one.
  EXPECT_EQ(fb[51], 5);
  msgNotifyContractCallFailReason fback;
  types::BytesReader fr(fb);
  ASSERT_FALSE(fback.Read(fr));
  EXPECT_EQ(fback.reason, fail.reason);

  msgReplyContractAccountInfo info;
  info.vmId.fill(3);
  info.sysType = types::BinData{'E', 'V', 'M'};
  types::Bytes ib = vmmWrite(info);
  // The creator takes its 24 bytes even when unset, after the two-byte length and three letters of
  // sysType.
  ASSERT_EQ(ib.size(), 24 + 2 + 3 + 24u);
  msgReplyContractAccountInfo iback;
  types::BytesReader ir(ib);
  ASSERT_FALSE(iback.Read(ir));
  EXPECT_EQ(iback.sysType, info.sysType);
  EXPECT_EQ(iback.creator, types::Address{});
}

TEST(VmeMsgsTest, BlockProofNoticeGuardsCounts) {
  msgNotifyVmEngineBlockProof m;
  m.shard = 1;
  m.data.push_back(vmeBlockProofPair{});
  m.data[0].vmId.fill(6);
  types::Bytes data = vmmWrite(m);
  EXPECT_EQ(data, ([] {
              types::Bytes b{0, 0, 0, 1, 0, 1};
              b.insert(b.end(), 24, 6);
              b.insert(b.end(), {0, 0});
              return b;
            }()));
  msgNotifyVmEngineBlockProof back;
  types::BytesReader r(data);
  ASSERT_FALSE(back.Read(r));
  ASSERT_EQ(back.data.size(), 1u);
  EXPECT_EQ(back.data[0].vmId, m.data[0].vmId);

  // An engine promising 1,000 proofs with too few bytes left.
  types::Bytes claim{0, 0, 0, 1, 0, 1};
  claim.insert(claim.end(), 24, 6);
  // 0x03E8 is 1,000; the zeros after it stop one byte short of that many minimum-size proofs.
  claim.insert(claim.end(), {0x03, 0xE8});
  claim.insert(claim.end(), 1000 * TxListWithShardProofMinSize - 1, 0);
  msgNotifyVmEngineBlockProof t;
  types::BytesReader rc(claim);
  EXPECT_TRUE(t.Read(rc));
  EXPECT_EQ(rc.Len(), static_cast<int64_t>(1000 * TxListWithShardProofMinSize - 1));
  // The engine whose proof count was refused must not remain in the message half read.
  EXPECT_TRUE(t.data.empty());

  msgNotifyVmePreviewResults p;
  p.vmId.fill(2);
  p.results.push_back(std::make_shared<types::PreviewVtxList>());
  types::Bytes pb = vmmWrite(p);
  msgNotifyVmePreviewResults pback;
  types::BytesReader pr(pb);
  ASSERT_FALSE(pback.Read(pr));
  EXPECT_EQ(pback.results.size(), 1u);
}

}  // namespace
}  // namespace qc::node::vmemgr
