/*
 * Checks the byte layout, size limit and comparison of subscribe messages, the encoded sizes of
 * the indexed key records, and that the shared no-op processor keeps none of its arguments.
 * Messages pass through an in-memory buffer, so the tests can compare exact bytes or lengths and
 * read the same bytes back.
 */
#include "types/tx/eventproc.h"

#include <gtest/gtest.h>

namespace qc::types {
namespace {

TEST(SubscribeMsg, WireForm) {
  SubscribeMsg m{1, Bytes{0x41, 0x42}};
  Buffer w;
  ASSERT_FALSE(m.Write(w));
  EXPECT_EQ(w.Data(), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0x41, 0x42}));
  BytesReader r(w.View());
  // Starts with other values, so the read has to replace both the nonce and the longer old Msg.
  SubscribeMsg back{9, Bytes{7, 7, 7}};
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.Work, 1u);
  EXPECT_EQ(back.Msg, m.Msg);

  SubscribeMsg empty{5, {}};
  Buffer e;
  ASSERT_FALSE(empty.Write(e));
  EXPECT_EQ(e.Len(), 10u);
  BytesReader re(e.View());
  ASSERT_FALSE(back.Read(re));
  EXPECT_TRUE(back.Msg.empty());
}

TEST(SubscribeMsg, ShortInputAndLimits) {
  // The header announces five bytes but only two follow.
  Bytes announced{0, 0, 0, 0, 0, 0, 0, 1, 0, 5, 1, 2};
  BytesReader r(announced);
  SubscribeMsg m;
  EXPECT_TRUE(m.Read(r));
  // One byte short of the 10-byte header.
  Bytes nine(9, 0);
  BytesReader r9(nine);
  EXPECT_TRUE(m.Read(r9));

  SubscribeMsg big{0, Bytes(MaxSubscribeMsgSize + 1, 1)};
  Buffer w;
  EXPECT_EQ(big.Write(w).text(), "subscribe message too long");
  EXPECT_EQ(w.Len(), 0u);
  // Exactly 65,535 bytes is still accepted.
  big.Msg.pop_back();
  EXPECT_FALSE(big.Write(w));
  EXPECT_EQ(w.Len(), 10u + MaxSubscribeMsgSize);
}

TEST(SubscribeMsg, IsEqualIgnoresWork) {
  SubscribeMsg a{1, Bytes{1, 2}}, b{2, Bytes{1, 2}}, c{1, Bytes{1, 3}}, d{1, Bytes{1}};
  EXPECT_TRUE(a.IsEqual(b));
  EXPECT_FALSE(a.IsEqual(c));
  EXPECT_FALSE(a.IsEqual(d));
}

TEST(SubscribeEvents, KeySizes) {
  EXPECT_EQ(SizeOf<IndexedTxKey>(), 6);
  EXPECT_EQ(SizeOf<IndexedTxKeyActivated>(), 10);
  EXPECT_EQ(SizeOf<IndexedTxKeyUnreceived>(), 38);
  Buffer w;
  // The owner index -2 goes out as ff fe: two's complement, high byte first.
  ASSERT_FALSE(BinaryWrites(w, IndexedTxKeyActivated{{-2, 7}, 9}));
  EXPECT_EQ(w.Data(), (Bytes{0xff, 0xfe, 0, 0, 0, 7, 0, 0, 0, 9}));
}

TEST(DummyEventProc, DoesNothingAndKeepsNothing) {
  IEventProc* p = DummyEventProc;
  Address a{};
  // A transaction handle whose owner count shows whether a copy was kept.
  auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares owner's count while pointing at null, so no TxData has to be
  // built.
  TxPtr tx(owner, static_cast<TxData*>(nullptr));
  SubscribeEvents evt;
  evt.AddrTable.push_back(a);
  evt.Top = 5;
  p->OnAddTx(a, tx);
  p->OnCancelTxList(a, {tx, tx});
  p->OnConfirmWRS(3);
  p->OnCriticalError("stop");
  p->OnHolderKeyChange(a, BlankNPublicKey, 1);
  p->OnHolderValidationKeyChange(a, BlankVPublicKey);
  p->OnNotifySubscriber(a, evt);
  p->OnPushRS(0, 1, true);
  p->OnReceiveTx(a, a, tx);
  p->OnRewindTx(a, 2);
  p->OnTimeoutTx(a, tx);
  EXPECT_EQ(owner.use_count(), 2);  // owner and tx: no copy was kept
  EXPECT_EQ(evt.AddrTable.size(), 1u);
  EXPECT_EQ(evt.Top, 5);
}

}  // namespace
}  // namespace qc::types
