/*
 * Checks the notice path from registry calls through BuildNotifySubscribers to bytes and back,
 * then the caps, the user message with its proof of work, and the duplicate-subscriber hashes.
 * Expected indexes and sizes are worked out by hand from the sort order and the wire layout, so a
 * change to either must be matched here. Error converts to true on failure, hence EXPECT_FALSE on
 * calls that must succeed and EXPECT_TRUE on those that must be refused.
 */
#include "node/txprocess/subscribe/subscribemsg.h"

#include <gtest/gtest.h>

#include "crypto/pow/pow.h"
#include "network/netfacade.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/tx/txsamples_test.h"

namespace qc::node::txprocess::subscribe {
namespace {

namespace tu = types::testutil;

types::Bytes smBytes(const MsgNotifySubscribers& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

types::Bytes smText(std::string_view s) { return types::Bytes(s.begin(), s.end()); }

std::shared_ptr<types::TxTransferCoin> smTransfer(types::TxHeight h) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = h;
  return tx;
}

// from and fromHeight name the transfer being activated; h is the height of the activation itself.
std::shared_ptr<types::TxActivateCoin> smActivation(types::TxHeight h, const types::Address& from,
                                                    types::TxHeight fromHeight) {
  auto tx = std::make_shared<types::TxActivateCoin>();
  tx->Type = types::TX_ACTIVATE_COIN;
  tx->Height = h;
  tx->RefLink.RefAddr = from;
  tx->RefLink.RefIndex = fromHeight;
  return tx;
}

TEST(SubscriberNotice, EmptyNoticeIsFiftyBytesAndRoundTrips) {
  ChangedAccountsInfo reg;
  // A prune sets one height and no list entry, which gives a record whose notice has all counts 0.
  reg.registerPrune(tu::A(1), 7);
  auto all = reg.takeAll();
  ASSERT_EQ(all.size(), 1u);
  const auto notices = BuildNotifySubscribers(33, all[0].first, all[0].second);
  ASSERT_EQ(notices.size(), 1u);
  const auto bytes = smBytes(notices[0]);
  EXPECT_EQ(bytes.size(), NOTIFY_EMPTY_SIZE);
  types::BytesReader r(bytes);
  MsgNotifySubscribers back;
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(back.round, 33u);
  EXPECT_EQ(back.addr, tu::A(1));
  // Untouched heights travel as -1, so this also checks that the signed value survives the wire.
  EXPECT_EQ(back.height, -1);
  EXPECT_EQ(back.rewind, -1);
  EXPECT_EQ(back.prunedHeight, 7);
  EXPECT_EQ(reg.size(), 0u);
}

// Events are registered out of order on purpose, so the result shows the sorting of the builder
// and not the order of the calls.
TEST(SubscriberNotice, OwnerIndexesFollowTheSortedReceivedThenWithdrawnLists) {
  const auto me = tu::A(1), s2 = tu::A(2), s3 = tu::A(3), s4 = tu::A(4);
  ChangedAccountsInfo reg;
  reg.registerRecv(me, s3, *smTransfer(5));
  reg.registerRecv(me, s2, *smTransfer(9));
  reg.registerRecv(me, s4, *smTransfer(1));
  // Activated in either order of the events: listed once, in actvTx.
  reg.registerPush(me, *smActivation(20, s4, 1));
  // This activation comes before its transfer is registered on the next line; the later
  // registerRecv must not reset 21 to -1.
  reg.registerPush(me, *smActivation(21, s2, 8));
  reg.registerRecv(me, s2, *smTransfer(8));
  reg.registerPush(me, *smActivation(19, me, 3));  // lower height: `height` stays 21
  reg.registerUnrecv(me, s3, 6, tu::D(6));
  reg.registerUnrecv(me, tu::A(0), 2, tu::D(2));
  reg.registerRewind(me, 12);
  reg.registerRewind(me, 10);
  reg.registerRewind(me, 11);
  reg.registerPrune(me, 3);
  reg.registerPrune(me, 2);
  auto all = reg.takeAll();
  ASSERT_EQ(all.size(), 1u);
  const auto n = BuildNotifySubscribers(40, me, all[0].second);
  ASSERT_EQ(n.size(), 1u);
  const auto& m = n[0];
  // Sorted received list: not activated first ((s2,9), (s3,5)), then by activation
  // height ((me,3)@19, (s4,1)@20, (s2,8)@21); withdrawn: (A0,2), (s3,6).
  EXPECT_EQ(m.addrTable, (std::vector<types::Address>{s2, s3, me, s4, tu::A(0)}));
  ASSERT_EQ(m.recvTx.size(), 2u);
  EXPECT_EQ(m.recvTx[0].Owner, 0);
  EXPECT_EQ(m.recvTx[0].Height, 9);
  EXPECT_EQ(m.recvTx[1].Owner, 1);
  ASSERT_EQ(m.actvTx.size(), 3u);
  EXPECT_EQ(m.actvTx[0].Key.Owner, 2);
  EXPECT_EQ(m.actvTx[0].ActivatedHeight, 19);
  EXPECT_EQ(m.actvTx[1].Key.Owner, 3);
  // s2 got index 0 from its received entry (s2, 9) and reuses it here, so five table rows serve
  // seven entries.
  EXPECT_EQ(m.actvTx[2].Key.Owner, 0);
  EXPECT_EQ(m.actvTx[2].Key.Height, 8);
  ASSERT_EQ(m.unRecvTx.size(), 2u);
  EXPECT_EQ(m.unRecvTx[0].Key.Owner, 4);
  EXPECT_EQ(m.unRecvTx[1].Key.Owner, 1);  // s3 keeps its index
  EXPECT_EQ(m.unRecvTx[1].TxHash, tu::D(6));
  EXPECT_EQ(m.height, 21);
  EXPECT_EQ(m.rewind, 10);
  EXPECT_EQ(m.prunedHeight, 3);

  const auto bytes = smBytes(m);
  // 50 + 120 + 12 + 30 + 76 = 288 bytes.
  EXPECT_EQ(bytes.size(), NOTIFY_EMPTY_SIZE + 5 * 24 + 2 * 6 + 3 * 10 + 2 * 38);
  types::BytesReader r(bytes);
  MsgNotifySubscribers back;
  ASSERT_FALSE(back.Unmarshal(r));
  // Writing the decoded notice again and comparing bytes covers all fields without comparing them
  // one by one.
  EXPECT_EQ(smBytes(back), bytes);
  const auto ev = back.ToEvents();
  EXPECT_EQ(ev.Top, 21);
  EXPECT_EQ(ev.AddrTable.size(), 5u);
}

TEST(SubscriberNotice, ReaderRefusesBadCountsAndOwnerIndexes) {
  MsgNotifySubscribers m;
  m.addr = tu::A(1);
  m.addrTable = {tu::A(2)};
  m.recvTx = {{0, 4}};
  m.unRecvTx = {{{0, 5}, tu::D(1)}};
  // The valid base is 118 bytes: 50 of header, one address of 24, one received entry of 6 and one
  // withdrawn entry of 38.
  const auto good = smBytes(m);
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> patch;
  };
  // Offset 40 is the address count, after round (4), addr (24) and three heights (12). Offset 74
  // is the owner of the received entry and 80 that of the withdrawn one. Both count patches
  // already fail the length check, as 32768 addresses alone need 786432 bytes.
  const Case cases[] = {
      {"owner past the table", 50 + 24, {0x00, 0x01}},
      {"negative owner", 50 + 24, {0xff, 0xff}},
      {"withdrawn owner past the table", 50 + 24 + 6, {0x00, 0x07}},
      {"counts beyond the bytes", 40, {0xff, 0xff}},
      {"more owners than an index can name", 40, {0x80, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = good;
    std::copy(c.patch.begin(), c.patch.end(), b.begin() + static_cast<std::ptrdiff_t>(c.at));
    types::BytesReader r(b);
    MsgNotifySubscribers back;
    EXPECT_TRUE(back.Unmarshal(r));
  }
  // Cuts below 50 end inside the header. From 56 on the header reads, but fewer than the 68 bytes
  // its counts call for remain.
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    types::BytesReader r(types::ByteView(good.data(), cut));
    MsgNotifySubscribers back;
    EXPECT_TRUE(back.Unmarshal(r)) << cut;
  }
}

TEST(SubscriberNotice, WriterRefusesWhatSixteenBitCountsCannotCarry) {
  MsgNotifySubscribers m;
  m.addrTable.assign(NOTIFY_MAX_OWNERS + 1, tu::A(2));
  types::Buffer b;
  EXPECT_TRUE(m.Marshal(b));
  // The table goes back to one entry so that the next refusal comes from the list limit and not
  // from the owner limit.
  m.addrTable.assign(1, tu::A(2));
  m.recvTx.assign(NOTIFY_MAX_LIST + 1, {0, 1});
  EXPECT_TRUE(m.Marshal(b));
  m.recvTx.clear();
  // The counts are fine here; the refusal comes from writing the message itself, after the header
  // and the address.
  m.msg.push_back({1, types::Bytes(types::MaxSubscribeMsgSize + 1, 1)});
  EXPECT_TRUE(m.Marshal(b));
}

TEST(SubscriberNotice, LargeRecordsSplitIntoNoticesThatEachWrite) {
  accountChangedEvent ev;
  // 40000 senders: more than one owner table holds.
  for (int i = 0; i < 40000; ++i) {
    types::Address a{};
    a[0] = static_cast<uint8_t>(i >> 8);
    a[1] = static_cast<uint8_t>(i);
    ev.recvTx.emplace(types::TxKey{a, 1}, -1);
    // The same sender appears in the received and the activated part, so its index has to be right
    // in whichever notice each entry lands.
    ev.recvTx.emplace(types::TxKey{a, 2}, 30);
  }
  ev.msg.push_back({1, smText("hello")});
  ev.msg.push_back({2, types::Bytes(types::MaxSubscribeMsgSize + 1, 7)});
  // Three notices result. The first takes 32767 received entries; the second takes the other 7233
  // and then 25534 activated ones, which fills its table with 32767 senders; the third takes the
  // remaining 14466 activated entries and the short message.
  const auto notices = BuildNotifySubscribers(5, tu::A(9), ev);
  ASSERT_GT(notices.size(), 1u);
  size_t recv = 0, actv = 0, msgs = 0;
  for (const auto& n : notices) {
    types::Buffer b;
    ASSERT_FALSE(n.Marshal(b));
    types::BytesReader r(b.View());
    MsgNotifySubscribers back;
    ASSERT_FALSE(back.Unmarshal(r));
    recv += n.recvTx.size();
    actv += n.actvTx.size();
    msgs += n.msg.size();
    // Every index names the sender of its entry in this notice's own table.
    for (const auto& k : n.recvTx) {
      // Resolving the index through the notice's own table would expose an index left over from an
      // earlier notice; the totals below show that no entry was lost or doubled.
      auto it = ev.recvTx.find({n.addrTable.at(static_cast<size_t>(k.Owner)), k.Height});
      ASSERT_NE(it, ev.recvTx.end());
      EXPECT_EQ(it->second, -1);
    }
    for (const auto& k : n.actvTx) {
      auto it = ev.recvTx.find({n.addrTable.at(static_cast<size_t>(k.Key.Owner)), k.Key.Height});
      ASSERT_NE(it, ev.recvTx.end());
      EXPECT_EQ(it->second, k.ActivatedHeight);
    }
  }
  EXPECT_EQ(recv, 40000u);
  EXPECT_EQ(actv, 40000u);
  EXPECT_EQ(msgs, 1u);  // the over-long message cannot be carried
}

TEST(SubscriberRegistry, UserMessagesAreKeptOnceAndTheRegistryIsCapped) {
  ChangedAccountsInfo reg;
  reg.registerSendMsg(tu::A(1), {5, smText("hi")});
  reg.registerSendMsg(tu::A(1), {6, smText("hi")});  // same bytes, other nonce
  reg.registerSendMsg(tu::A(1), {7, smText("ho")});
  ASSERT_NE(reg.find(tu::A(1)), nullptr);
  EXPECT_EQ(reg.find(tu::A(1))->msg.size(), 2u);
  // The nonce of the first registration is kept, not the later one.
  EXPECT_EQ(reg.find(tu::A(1))->msg[0].Work, 5u);

  // 65546 different addresses against 65536 places, one of them already taken, so some must be
  // refused. The index needs three bytes because it passes 65535.
  for (size_t i = 0; i < ChangedAccountsInfo::MaxAccounts + 10; ++i) {
    types::Address a{};
    a[0] = static_cast<uint8_t>(i >> 16);
    a[1] = static_cast<uint8_t>(i >> 8);
    a[2] = static_cast<uint8_t>(i);
    a[3] = 1;
    reg.registerPrune(a, 1);
  }
  EXPECT_EQ(reg.size(), ChangedAccountsInfo::MaxAccounts);
  EXPECT_GT(reg.dropped(), 0u);
  // Known records still take events.
  reg.registerPrune(tu::A(1), 4);
  // The registry is full at this point, yet an account it already holds is still updated.
  EXPECT_EQ(reg.find(tu::A(1))->prunedHeight, 4);
  (void)reg.takeAll();
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_EQ(reg.dropped(), 0u);
}

TEST(SubscriberUserMsg, RoundTripAndProofOfWorkOverAddressAndBytes) {
  const auto addr = tu::A(3);
  // Short messages make inputs below 32 bytes; the proof of work pads them
  // with zeros, and every side uses exactly address ‖ message.
  crypto::pow::MemPow own;
  // A separately built table of the same size must accept the nonce too, so the result does not
  // hang on the shared instance.
  own.Init(network::MEM_POW_TABLE_SIZE, false);
  for (const std::string_view text : {std::string_view(""), std::string_view("hi"), std::string_view("a longer chat line")}) {
    SCOPED_TRACE(std::string(text));
    const auto msg = smText(text);
    uint64_t nonce = 0;
    while (!VerifySubscriberUserMsgMPOW(addr, msg, nonce)) ASSERT_LT(++nonce, 1'000'000u);
    // The inputs are 24, 26 and 42 bytes long, so the first two are below 32 and the last is
    // above.
    const auto in = SubscriberUserMsgPowInput(addr, msg);
    EXPECT_EQ(in.size(), 24 + msg.size());
    EXPECT_TRUE(own.VerifyProofOfWork(in, MEM_POW_THRESHOLD, SUBSCRIBER_USERMSG_POW_ACCESS_COUNT, nonce));
    // The nonce belongs to this address and these bytes only.
    EXPECT_FALSE(VerifySubscriberUserMsgMPOW(tu::A(4), msg, nonce));
    // One more zero byte must spoil the nonce even where short inputs are filled with zeros, so
    // the padded bytes alone may not decide the result.
    auto padded = msg;
    padded.push_back(0);
    EXPECT_FALSE(VerifySubscriberUserMsgMPOW(addr, padded, nonce));

    MsgNotifySubscriberUserMsg m{nonce, addr, msg};
    types::Buffer b;
    ASSERT_FALSE(m.Marshal(b));
    // Nonce, address and a 2-byte length make 34 bytes, so the longest text here gives 52.
    EXPECT_EQ(b.Len(), 8 + 24 + 2 + msg.size());
    types::BytesReader r(b.View());
    MsgNotifySubscriberUserMsg back;
    ASSERT_FALSE(back.Unmarshal(r));
    EXPECT_EQ(back.work, nonce);
    EXPECT_EQ(back.published, addr);
    EXPECT_EQ(back.msg, msg);
  }
}

TEST(DupSubscriber, ProofAndGoalDependOnBothAddresses) {
  const auto host = tu::A(1), p1 = tu::A(2), p2 = tu::A(3);
  // Builds the 48-byte input by hand, host first, to pin the order in which the proof hashes the
  // two addresses.
  types::Buffer in;
  ASSERT_FALSE(types::BinaryWrites(in, host, p1));
  EXPECT_EQ(DupSubscriberProof(host, p1), types::GetDigest(in.View()));
  EXPECT_EQ(DupSubscriberGoal(DupSubscriberProof(host, p1)), types::GetDigest(DupSubscriberProof(host, p1)));
  EXPECT_NE(DupSubscriberGoal(DupSubscriberProof(host, p1)), DupSubscriberGoal(DupSubscriberProof(host, p2)));
  MsgReqFindDupSubscriber q{DupSubscriberGoal(DupSubscriberProof(host, p1))};
  types::Buffer b;
  ASSERT_FALSE(q.Marshal(b));
  EXPECT_EQ(b.Len(), 32u);
  types::BytesReader r(b.View());
  MsgReqFindDupSubscriber back;
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(back.goalHash, q.goalHash);
  // One byte short of a digest: the read must fail and not accept a partial hash.
  types::BytesReader shortR(types::ByteView(b.Data().data(), 31));
  EXPECT_TRUE(back.Unmarshal(shortR));
}

}  // namespace
}  // namespace qc::node::txprocess::subscribe
