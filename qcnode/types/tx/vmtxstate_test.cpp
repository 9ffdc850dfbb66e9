/*
 * Checks the written forms, hashes, builder and small records of VM transaction states. Most tests
 * start from one sample state built through VtxBuilder, then change single fields to see which
 * form or comparison notices. Byte positions in the tests follow the wire layout, so a change to a
 * written form shows up here as a shifted offset or length.
 */
#include "types/tx/vmtxstate.h"

#include <gtest/gtest.h>

#include "util/cerrors/cerrors.h"

namespace qc::types {
namespace {

// Only the first byte differs between ids, so their sort order follows b.
TokenID tid(uint8_t b) {
  TokenID t{};
  t[0] = b;
  return t;
}
Address addr(uint8_t b) {
  Address a{};
  a[0] = b;
  return a;
}

// The token ids enter in the order 3, 1, 3, 2, which makes Build both sort and drop a duplicate.
// No own change is recorded, so even with write access the first transfer is the one to addr(5).
VmTxState sampleState(StateAccessType at) {
  VtxBuilder b;
  b.RefLink.RefAddr = addr(9);
  b.RefLink.RefIndex = 3;
  b.RefTxRound = 100;
  b.VmRound = 7;
  b.AccessType = at;
  b.Balance = CurrencyFromI64(500);
  b.TokenBalances = {{tid(3), CurrencyFromI64(30)}};
  b.NewTokens = {{tid(1), CurrencyFromI64(10)}};
  b.Transfers.push_back({addr(5), CurrencyFromI64(20), {{tid(3), CurrencyFromI64(2)}}});
  b.RetAmount = CurrencyFromI64(4);
  b.RetTokens = {{tid(2), CurrencyFromI64(1)}};
  b.Result = BinData{1, 2, 3};
  return *b.Build(11);
}

Bytes stored(const VmTxState& s) {
  Buffer b;
  EXPECT_FALSE(s.Write(b));
  return b.Take();
}

TEST(VmTxStateTest, BuildSortsTokenTableAndTakesCallerHeight) {
  VmTxState s = sampleState(AccessType_None);
  ASSERT_EQ(s.TokenIdTable.size(), 3u);
  EXPECT_EQ(s.TokenIdTable[0], tid(1));
  EXPECT_EQ(s.TokenIdTable[2], tid(3));
  // Token 3 is the last of the sorted table 1, 2, 3, hence index 2 wherever it is used.
  EXPECT_EQ(s.TokenBalances[0].Index, 2);
  EXPECT_EQ(s.Transfers[0].Tokens[0].Index, 2);
  EXPECT_EQ(s.RetTokens[0].Index, 1);
  EXPECT_EQ(s.NewTokens[0].Index, 0);
  // The height comes from the caller, never from process state: two builds
  // of one builder give the same hash form.
  EXPECT_EQ(s.Height, 11);
  EXPECT_EQ(*sampleState(AccessType_None).CalculateHash(), *s.CalculateHash());
}

TEST(VmTxStateTest, ReadBackAndFormDifferences) {
  VmTxState s = sampleState(AccessType_Read);
  // A nonzero value, so losing ExecIndex on the way would show.
  s.ExecIndex = 4;
  Bytes b = stored(s);
  Buffer h;
  ASSERT_FALSE(s.WriteForHash(h));
  // The stored form is the hash form and one byte of ExecIndex.
  EXPECT_EQ(b.size(), h.Len() + 1);
  VmTxState back;
  BytesReader r(b);
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(r.Len(), 0);
  EXPECT_TRUE(back.Equal(s));
  // Bytes are compared besides Equal, because Equal does not look at VmRound and RetAmount.
  EXPECT_EQ(stored(back), b);
  EXPECT_EQ(back.MarshalJSON(), s.MarshalJSON());
  VmTxState fromJson;
  ASSERT_FALSE(fromJson.UnmarshalJSON(s.MarshalJSON()));
  EXPECT_EQ(stored(fromJson), b);
}

// The smallest transfer is 27 bytes (blank target, zero amount, no tokens).
// A state with two of them leaves 2 * 27 + 1 bytes after the count, which a
// 28-byte minimum would refuse.
TEST(VmTxStateTest, SmallestTransfersAtTheEndAreRead) {
  TransferInfo t;
  Buffer tb;
  ASSERT_FALSE(t.Write(tb));
  EXPECT_EQ(tb.Len(), TransferInfoMinSize);
  VmTxState s;
  s.Transfers.resize(2);
  Bytes b = stored(s);
  VmTxState back;
  BytesReader r(b);
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.Transfers.size(), 2u);
  EXPECT_EQ(r.Len(), 0);
  // A count the bytes left cannot hold is refused before anything is read.
  Bytes lying = b;
  // Counted from the end: one byte of ExecIndex, 54 bytes of transfers, then the count byte. Three
  // transfers would need 81 bytes, but only 55 follow the count.
  lying[lying.size() - 2 * 27 - 2] = 3;
  BytesReader lr(lying);
  EXPECT_TRUE(back.Read(lr));
}

TEST(VmTxStateTest, HashAndPreviewHash) {
  VmTxState a = sampleState(AccessType_None);
  VmTxState b = a;
  // Without access the preview form holds no balance, so only the full hash moves. Under read
  // access the same difference reaches both hashes.
  b.Balance = CurrencyFromI64(501);
  EXPECT_NE(*a.CalculateHash(), *b.CalculateHash());
  EXPECT_EQ(*a.CalculatePreviewHash(), *b.CalculatePreviewHash());
  a.AccessType = b.AccessType = AccessType_Read;
  EXPECT_NE(*a.CalculatePreviewHash(), *b.CalculatePreviewHash());

  // Changes the three fields that the preview form omits all at once; the full hash must still see
  // them.
  VmTxState c = a, d = a;
  d.VmRound = 99;
  d.Height = 99;
  d.VMStateHash.fill(1);
  EXPECT_EQ(*c.CalculatePreviewHash(), *d.CalculatePreviewHash());
  EXPECT_NE(*c.CalculateHash(), *d.CalculateHash());
  // ExecIndex belongs to neither hash form, only to the stored bytes.
  VmTxState e = a;
  e.ExecIndex = 3;
  EXPECT_EQ(*a.CalculateHash(), *e.CalculateHash());
  EXPECT_EQ(*a.CalculatePreviewHash(), *e.CalculatePreviewHash());
  EXPECT_NE(stored(a), stored(e));

  // Pins what Equal passes over, VmRound and RetAmount, against ExecIndex, which it does compare.
  VmTxState f = a;
  f.VmRound = 1;
  f.RetAmount = CurrencyFromI64(77);
  EXPECT_TRUE(f.Equal(a));
  EXPECT_FALSE(e.Equal(a));
}

TEST(VmTxStateTest, AddIncAmountInfoToSelfAndReceivers) {
  VtxBuilder b;
  b.AccessType = AccessType_Write;
  b.Balance = CurrencyFromI64(100);
  b.TokenBalances = {{tid(1), CurrencyFromI64(5)}};
  // The balance went from 40 to 100, so the own change is 60.
  b.AddIncAmountInfoToSelf(CurrencyFromI64(40), {});
  ASSERT_EQ(b.Transfers.size(), 1u);
  EXPECT_TRUE(b.Transfers[0].Target.IsBlank());
  EXPECT_EQ(b.Transfers[0].Amount, CurrencyFromI64(60));
  b.Transfers.push_back({addr(5), CurrencyFromI64(1), {}});
  // The own change is replaced, not added: 100 less 90 gives 10, and the transfer to addr(5) keeps
  // its place behind it.
  b.AddIncAmountInfoToSelf(CurrencyFromI64(90), {});
  ASSERT_EQ(b.Transfers.size(), 2u);
  EXPECT_EQ(b.Transfers[0].Amount, CurrencyFromI64(10));
  // With read access the call does nothing, so the copied 10 stays although the difference would
  // now be 100.
  VtxBuilder none = b;
  none.AccessType = AccessType_Read;
  none.AddIncAmountInfoToSelf(CurrencyFromI64(0), {});
  EXPECT_EQ(none.Transfers[0].Amount, CurrencyFromI64(10));

  b.RefLink.RefAddr = addr(9);
  b.RetAmount = CurrencyFromI64(3);
  auto s = b.Build(0);
  // The caller and addr(5); the own change at index 0 is left out.
  auto recv = s->GetReceivers();
  ASSERT_EQ(recv.size(), 2u);
  EXPECT_EQ(recv[1], addr(5));
  EXPECT_FALSE(s->IsTransferTarget(Address{}));
  // 100 of balance, 1 to addr(5) and 3 returned; the own change of 10 is already in the balance.
  EXPECT_EQ(s->CalculateTotalBalance(), CurrencyFromI64(104));
  // The same blank first entry is an ordinary transfer once the access type is no longer write, so
  // it now counts as a receiver.
  s->AccessType = AccessType_Read;
  EXPECT_EQ(s->GetReceivers().size(), 3u);
  EXPECT_TRUE(s->IsTransferTarget(Address{}));
  // The caller gets RetAmount even when a transfer names it too.
  s->Transfers.push_back({addr(9), CurrencyFromI64(50), {}});
  EXPECT_EQ(s->GetReceivedAmountTo(addr(9)), CurrencyFromI64(3));
  EXPECT_EQ(s->GetReceivedAmountTo(addr(5)), CurrencyFromI64(1));
  EXPECT_EQ(s->GetReceivedAmountTo(addr(6)), Currency());
}

TEST(VmTxStateTest, EngineBlockAndSmallRecords) {
  VmEngineBlock blk;
  blk.Height = 2;
  Buffer b0;
  ASSERT_FALSE(blk.Write(b0));
  EXPECT_EQ(b0.Len(), 45u);
  EXPECT_EQ(b0.Data().back(), 0);
  blk.Rewards.resize(2);
  blk.Rewards[1].Weight = 7;
  Buffer b2;
  ASSERT_FALSE(blk.Write(b2));
  // Each reward takes 26 bytes, a 24-byte address and a 2-byte weight.
  EXPECT_EQ(b2.Len(), 45u + 52u);
  VmEngineBlock back;
  BytesReader r(b2.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_TRUE(back.Equal(blk));
  VmEngineBlock fromJson;
  ASSERT_FALSE(fromJson.UnmarshalJSON(blk.MarshalJSON()));
  EXPECT_TRUE(fromJson.Equal(blk));

  Bytes bad = b0.Data();
  // The count is the last byte of an empty block. Bytes for eleven rewards are appended so that
  // the limit of ten causes the refusal, not short input.
  bad.back() = 11;
  bad.resize(bad.size() + 11 * 26);
  BytesReader rb(bad);
  EXPECT_EQ(ErrCode(back.Read(rb)), util::cerrors::E_InvalidRewardCount);
  blk.Rewards.resize(11);
  Buffer b11;
  EXPECT_EQ(ErrCode(blk.Write(b11)), util::cerrors::E_InvalidRewardCount);

  RefVtx rv;
  rv.Height = 1;
  rv.VtxLinkHash.fill(0xEE);
  rv.RefTxLink.RefIndex = 2;
  Buffer rvb;
  ASSERT_FALSE(rv.Write(rvb));
  ASSERT_EQ(rvb.Len(), 72u);
  // Height takes the first four bytes.
  EXPECT_EQ(rvb.Data()[4], 0xEE);  // VtxLinkHash before RefTxLink

  VtxRec rec;
  rec.Vtx = std::make_shared<VmTxState>(sampleState(AccessType_None));
  Buffer recb;
  ASSERT_FALSE(rec.Write(recb));
  // The leading zero says that no proof follows; the rest is exactly the stored state.
  EXPECT_EQ(recb.Data()[0], 0);
  EXPECT_EQ(Bytes(recb.Data().begin() + 1, recb.Data().end()), stored(*rec.Vtx));
  VtxRec recBack;
  BytesReader rr(recb.View());
  ASSERT_FALSE(recBack.Read(rr));
  EXPECT_TRUE(Equal(&rec, &recBack));
  EXPECT_TRUE(VtxRec().Write(recb));

  PreviewVtxList pl;
  pl.VtxList.push_back(rec.Vtx);
  Buffer plb;
  ASSERT_FALSE(pl.Write(plb));
  PreviewVtxList plBack;
  BytesReader pr(plb.View());
  ASSERT_FALSE(plBack.Read(pr));
  ASSERT_EQ(plBack.VtxList.size(), 1u);
  Bytes lying = plb.Data();
  // The list count sits right behind the 24-byte address.
  lying[24] = 5;  // five states announced, one present
  BytesReader lr(lying);
  EXPECT_TRUE(plBack.Read(lr));

  // The smaller SysId has the larger balance, which shows that only SysId decides the order.
  VmeLockBalance l1{addr(1), CurrencyFromI64(3)}, l2{addr(2), {}};
  EXPECT_LT(CmpVmeLockBalance(l1, l2), 0);
  EXPECT_EQ(CmpKeyVmeLockBalance(addr(2), l2), 0);
  VmeLockBalance lj;
  ASSERT_FALSE(lj.UnmarshalJSON(l1.MarshalJSON()));
  EXPECT_EQ(lj.LockBalance, l1.LockBalance);
}

}  // namespace
}  // namespace qc::types
