// The holder's records and the recording of leads and follows.
#include "ledger/recvinfo/recvinfo_test.h"

#include "ledger/recvinfo/recvinfodef_test.h"
#include "util/clog/clog.h"

namespace qc::ledger::recvinfo {
namespace {

using namespace ::testing;
using namespace recvtest;

using HolderTest = HolderFixture;

TEST_F(HolderTest, ReceiversSharingTwentyBytesKeepSeparateLists) {
  const Address a = RAddr(2, 0, 1);
  const Address b = RAddr(2, 0, 2);  // same first 20 bytes, other creation hour
  ASSERT_TRUE(std::equal(a.begin(), a.begin() + 20, b.begin()));
  TxPtr toA = Transfer(a, 0, 5);
  TxPtr toB = Transfer(b, 1, 5);
  l.Push(sender, toA);
  l.Push(sender, toB);
  ASSERT_TRUE(h.addTxLead(RI_RECEIVE, sender, toA).second);
  ASSERT_TRUE(h.addTxLead(RI_RECEIVE, sender, toB).second);
  auto [la, oka] = h.getTxInfo(RI_RECEIVE, a);
  auto [lb, okb] = h.getTxInfo(RI_RECEIVE, b);
  ASSERT_TRUE(oka && okb);
  ASSERT_EQ(la->size(), 1u);
  ASSERT_EQ(lb->size(), 1u);
  EXPECT_EQ((*la)[0]->TxiLead->Tx, toA);
  EXPECT_EQ((*lb)[0]->TxiLead->Tx, toB);
  EXPECT_EQ(h.accountInfos.at(a)->addr, a);
  EXPECT_EQ(h.accountInfos.at(b)->addr, b);

  // The lookup needs the full address; a class byte alone differs too.
  EXPECT_FALSE(getRecvInfo(h.accountInfos, RAddr(2, 2, 1)).second);
  EXPECT_EQ(h.checkKnownReceiverAddress(a), std::make_pair(true, false));
  EXPECT_EQ(h.checkKnownReceiverAddress(RAddr(2, 0, 3)), std::make_pair(false, true));
  EXPECT_EQ(h.checkKnownReceiverAddress(RAddr(9)), std::make_pair(false, false));
}

TEST_F(HolderTest, SortedReceiversByClassMask) {
  for (uint8_t cls : {2, 0, 3, 2, 1}) {
    const Address r = RAddr(static_cast<uint8_t>(10 - cls * 2 + (cls == 2 ? h.accountInfos.size() : 0)), cls);
    h.prepareAccountInfo(r);
  }
  std::vector<Address> contracts = getSortedReceivers(h.accountInfos, ADDR_MASK_CONTRACT);
  ASSERT_EQ(contracts.size(), 2u);
  EXPECT_TRUE(contracts[0] < contracts[1]);
  for (const Address& c : contracts) EXPECT_EQ(c.GetClass(), 2);
  EXPECT_EQ(h.GetSynthAccountList().size(), 1u);
  EXPECT_EQ(h.GetVmEngineAccountList().size(), 1u);
  EXPECT_EQ(getSortedReceivers(h.accountInfos, ADDR_MASK_ALL).size(), 5u);
}

TEST_F(HolderTest, SameLeadTwiceIsRecordedOnce) {
  TxPtr lead = Transfer(receiver, 3, 5);
  l.Push(sender, lead);
  auto [e1, added1] = h.addTxLead(RI_RECEIVE, sender, lead);
  auto [e2, added2] = h.addTxLead(RI_RECEIVE, sender, lead);
  EXPECT_TRUE(added1);
  EXPECT_FALSE(added2);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(h.getTxInfo(RI_RECEIVE, receiver).first->size(), 1u);
}

TEST_F(HolderTest, ListsStaySortedBySenderThenHeight) {
  for (TxHeight height : {5, 1, 3}) {
    for (uint8_t s : {7, 4}) {
      TxPtr lead = Transfer(receiver, height, 5, 1, s);
      l.Push(RAddr(s), lead);
      ASSERT_TRUE(h.addTxLead(RI_RECEIVE, RAddr(s), lead).second);
    }
  }
  const TxRecvInfos& list = *h.getTxInfo(RI_RECEIVE, receiver).first;
  ASSERT_EQ(list.size(), 6u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(Compare(*list[i - 1], *list[i]), 0);
  EXPECT_EQ(findTxRecvInfo(list, RAddr(7), 3).second, 4);
  EXPECT_EQ(findTxRecvInfo(list, RAddr(7), 4).first, nullptr);
  EXPECT_EQ(findTxRecvInfo(list, RAddr(7), 4).second, 5);
}

// An entry put into a sorted list lands where sorting the list with it
// appended puts it, for keys before, between, after and equal to those there.
TEST_F(HolderTest, InsertedEntriesLandWhereASortPutsThem) {
  auto entry = [&](uint8_t s, TxHeight height) {
    auto e = std::make_shared<txRecvInfo>();
    e->Sender = RAddr(s);
    e->TxiLead = std::make_shared<TxiState>();
    e->TxiLead->Tx = Transfer(receiver, height, 5, 1, s);
    return e;
  };
  const std::vector<std::pair<uint8_t, TxHeight>> orders[] = {
      {},
      {{4, 1}},
      {{7, 5}, {4, 1}, {7, 3}, {4, 9}, {5, 2}},
      {{4, 3}, {4, 3}, {4, 2}, {4, 3}},  // equal keys keep their order of arrival
      {{9, 1}, {8, 1}, {7, 1}, {6, 1}},
      {{1, 1}, {1, 2}, {1, 3}, {2, 1}},
  };
  for (const auto& order : orders) {
    TxRecvInfos inserted, sorted;
    for (auto [s, height] : order) {
      TxRecvInfoPtr e = entry(s, height);
      insertTxRecvInfo(inserted, e);
      sorted.push_back(e);
      sortTxRecvInfos(sorted);
      ASSERT_EQ(inserted, sorted) << "after " << int(s) << "/" << height;
    }
  }
}

// A second lead at the same height replaces the first only while the first
// is not confirmed by the latest validated round and the second is the one
// in the sender's chain; the replaced entry then hashes as the new lead.
TEST_F(HolderTest, ReplacedLeadHashesAsTheNewTransaction) {
  TxPtr oldLead = Transfer(receiver, 3, 5, 1, 1);
  TxPtr newLead = Transfer(receiver, 3, 5, 2, 2);
  l.Push(sender, oldLead);
  auto [entry, added] = h.addTxLead(RI_RECEIVE, sender, oldLead);
  ASSERT_TRUE(added);

  // Not in the chain: kept.
  EXPECT_FALSE(h.addTxLead(RI_RECEIVE, sender, newLead).second);

  // The old lead was stamped beyond the latest validated round (under the
  // consensus lock) and is held in hashed form.
  entry->TxiLead->ConfirmedRound = 12;
  entry->TxiLead->Hash = *types::CalculateLinkHash(oldLead.get());
  l.Push(sender, newLead);
  auto [replaced, ok] = h.addTxLead(RI_RECEIVE, sender, newLead);
  ASSERT_TRUE(ok);
  ASSERT_EQ(replaced, entry);
  EXPECT_EQ(entry->TxiLead->Tx, newLead);
  EXPECT_EQ(entry->TxiLead->ConfirmedRound, 0u);
  EXPECT_FALSE(entry->TxiLead->Hash.has_value());
  EXPECT_EQ(entry->GetLeadTxLink(), shortLinkOf(newLead.get()));

  auto fresh = std::make_shared<txRecvInfo>();
  fresh->Sender = sender;
  fresh->TxiLead = std::make_shared<TxiState>(newLead, 14);
  entry->TxiLead->ConfirmedRound = 14;
  EXPECT_EQ(entry->calculateHash(RI_RECEIVE, 15, 15), fresh->calculateHash(RI_RECEIVE, 15, 15));
  EXPECT_NE(entry->calculateHash(RI_RECEIVE, 15, 15), types::BlankDigest);

  // Confirmed by the latest validated round: a third lead is refused.
  entry->TxiLead->ConfirmedRound = 9;
  TxPtr third = Transfer(receiver, 3, 5, 3, 3);
  l.Push(sender, third);
  auto [none, refused] = h.addTxLead(RI_RECEIVE, sender, third);
  EXPECT_FALSE(refused);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(entry->TxiLead->Tx, newLead);
}

TEST_F(HolderTest, FollowRules) {
  TxPtr lead = Transfer(receiver, 3, 5);
  l.Push(sender, lead);
  auto [entry, added] = h.addTxLead(RI_RECEIVE, sender, lead);
  ASSERT_TRUE(added);
  TxPtr follow = ActivateLead(0, 11, sender, lead);
  l.Push(receiver, follow);
  // Lead not confirmed yet.
  EXPECT_FALSE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, follow));
  entry->TxiLead->ConfirmedRound = 10;
  // Not in the receiver's chain at that height.
  TxPtr other = ActivateLead(1, 11, sender, lead, 9);
  EXPECT_FALSE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, other));
  EXPECT_TRUE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, follow));
  EXPECT_EQ(entry->TxiFollow->Tx, follow);
  // A second, different follow is not recorded.
  l.Push(receiver, other);
  EXPECT_FALSE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, other));
  EXPECT_EQ(entry->TxiFollow->Tx, follow);
  // A follow whose lead has no entry.
  TxPtr stray = Activate(2, 11, RAddr(40), 0);
  l.Push(receiver, stray);
  EXPECT_FALSE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, stray));
}

TEST_F(HolderTest, TimedOutLeadTakesAFollowOnlyInTheTimeoutList) {
  TxPtr lead = ProvideScript(receiver, sender, 2, 5, 3);  // can activate before round 8
  l.Push(sender, lead);
  auto [entry, added] = h.addTxLead(RI_RECEIVE, sender, lead);
  ASSERT_TRUE(added);
  entry->TxiLead->ConfirmedRound = 6;
  TxPtr late = ActivateLead(0, 8, sender, lead);
  l.Push(receiver, late);
  EXPECT_FALSE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, late));

  // The timeout entry belongs to the after-time-lock target (the sender here).
  auto [tentry, tadded] = h.addTxLead(RI_TIMEOUT, sender, lead);
  ASSERT_TRUE(tadded);
  tentry->TxiLead->ConfirmedRound = 9;
  TxPtr early = Revoke(0, 7, sender, 2);
  l.Push(sender, early);
  EXPECT_FALSE(h.addTxFollowToTxRecvList(RI_TIMEOUT, sender, early));
  TxPtr revoke = Revoke(1, 9, sender, 2);
  l.Push(sender, revoke);
  EXPECT_TRUE(h.addTxFollowToTxRecvList(RI_TIMEOUT, sender, revoke));
}

TEST_F(HolderTest, RemovalRefusals) {
  l.lock = 7;
  struct Case {
    RoundNum leadConfirmed;
    RoundNum given;
    bool sameTx;
    bool removed;
  } cases[] = {
      {0, 10, true, true},    // unconfirmed
      {9, 10, true, false},   // confirmed at given - 1
      {10, 10, true, true},   // confirmed at the given round
      {5, 0, true, false},    // under the consensus lock
      {12, 0, true, false},   // given 0: every confirmed lead stays (0 - 1 wraps)
      {0, 10, false, false},  // another transaction
  };
  for (const Case& c : cases) {
    RecvInfoHolder hh;
    hh.Reset(nullptr, &l);
    TxPtr lead = Transfer(receiver, 3, 5);
    auto [entry, added] = hh.addTxLead(RI_RECEIVE, sender, lead);
    ASSERT_TRUE(added);
    entry->TxiLead->ConfirmedRound = c.leadConfirmed;
    TxPtr asked = c.sameTx ? lead : Transfer(receiver, 3, 5, 9, 9);
    EXPECT_EQ(hh.removeTxLead(RI_RECEIVE, sender, asked, c.given), c.removed)
        << c.leadConfirmed << " " << c.given << " " << c.sameTx;
    // The only entry of the receiver takes the record with it.
    EXPECT_EQ(hh.accountInfos.count(receiver) == 0, c.removed);
  }
}

TEST_F(HolderTest, FollowRemovalRefusedWhenConfirmedBeforeTheRound) {
  TxPtr lead = Transfer(receiver, 3, 5);
  auto [entry, added] = h.addTxLead(RI_RECEIVE, sender, lead);
  ASSERT_TRUE(added);
  entry->TxiLead->ConfirmedRound = 10;
  TxPtr follow = ActivateLead(0, 11, sender, lead);
  l.Push(receiver, follow);
  ASSERT_TRUE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, follow));
  entry->TxiFollow->ConfirmedRound = 12;
  EXPECT_FALSE(h.removeTxFollowFromTxRecvList(RI_RECEIVE, receiver, follow, 13));
  EXPECT_FALSE(h.removeTxFollowFromTxRecvList(RI_RECEIVE, receiver, ActivateLead(0, 11, sender, lead, 5), 12));
  EXPECT_TRUE(h.removeTxFollowFromTxRecvList(RI_RECEIVE, receiver, follow, 12));
  EXPECT_EQ(entry->TxiFollow, nullptr);
}

// Two records with the same signature bytes but different bodies are the
// same transaction for IsSameTx, not for the holder.
TEST_F(HolderTest, SameTransactionMeansTheSameSignedHash) {
  TxPtr lead = Transfer(receiver, 3, 5);
  auto [entry, added] = h.addTxLead(RI_RECEIVE, sender, lead);
  ASSERT_TRUE(added);
  entry->TxiLead->ConfirmedRound = 10;
  TxPtr follow = ActivateLead(0, 11, sender, lead);
  static_cast<types::TxActivateCoin*>(follow.get())->VSignature[0] = 0x77;
  TxPtr forged = follow->Clone();
  static_cast<types::TxActivateCoin*>(forged.get())->Amount = types::CurrencyFromI64(999);
  forged->ClearHashCache();
  ASSERT_TRUE(types::IsSameTx(follow.get(), forged.get()));
  EXPECT_FALSE(isSameSignedTx(follow.get(), forged.get()));
  l.Push(receiver, follow);
  ASSERT_TRUE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, follow));
  EXPECT_FALSE(h.removeTxFollowFromTxRecvList(RI_RECEIVE, receiver, forged, 11));
  EXPECT_NE(entry->TxiFollow, nullptr);
  EXPECT_TRUE(h.removeTxFollowFromTxRecvList(RI_RECEIVE, receiver, follow, 11));
}

TEST_F(HolderTest, ErrorLines) {
  auto log = std::make_shared<LogLines>();
  util::clog::SetLoggerRuntime(log);
  int tagNum = 7;
  h.SetTag(&tagNum);
  TxPtr lead = Transfer(receiver, 3, 5);
  l.lock = 15;
  l.Push(receiver, ActivateLead(4, 12, sender, lead));
  auto [entry, added] = h.addTxLead(RI_RECEIVE, sender, lead);
  ASSERT_TRUE(added);
  entry->TxiLead->ConfirmedRound = 10;
  TxPtr follow = ActivateLead(0, 11, sender, lead, 1);
  TxPtr other = ActivateLead(1, 11, sender, lead, 2);
  l.Push(receiver, follow);
  l.Push(receiver, other);
  ASSERT_TRUE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, follow));
  EXPECT_FALSE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, other));
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_EQ(log->lines.size(), 3u);
  EXPECT_EQ(log->lines[0],
            "N1#07 : recvInfoEvent error > There is a follow without a recv list. > sender:0133, send tx height:3, "
            "send tx round:5, send tx type:4, receiver:0233, receive tx height:4, receive tx round:12, receive tx "
            "type:7\n");
  EXPECT_EQ(log->lines[1],
            "N1#07 : recvInfoEvent error > txFollow break consensus. > sender:0133, send tx height:3, send tx round:5, "
            "send tx type:4, receiver:0233, receive tx height:4, receive tx round:12, receive tx type:7, "
            "pruneRound:0, lvr:10, confirmedRound:20\n");
  EXPECT_EQ(log->lines[2], "N1#07 : error > txFollow conflict in addTxFollowToTxRecvList() > owner:0233, height:1\n");
}

TEST_F(HolderTest, NewLeadWithItsFollowAlreadyInTheChainRewindsTheReceiver) {
  TxPtr lead = Transfer(receiver, 3, 5);
  TxPtr follow = ActivateLead(4, 12, sender, lead);
  l.Push(receiver, follow);
  l.Push(receiver, Activate(5, 13, RAddr(50), 0));
  ASSERT_TRUE(h.addTxLead(RI_RECEIVE, sender, lead).second);
  ASSERT_EQ(l.rewinds.size(), 1u);
  EXPECT_EQ(l.rewinds[0], std::make_pair(receiver, TxHeight{4}));
  EXPECT_EQ(l.canceled.size(), 2u);

  // Under the consensus lock the chain stays; the entry is still added.
  FakeRecvLedger locked;
  locked.current = 20;
  locked.lock = 15;
  RecvInfoHolder h2;
  h2.Reset(nullptr, &locked);
  locked.Push(receiver, follow);
  EXPECT_TRUE(h2.addTxLead(RI_RECEIVE, sender, lead).second);
  EXPECT_TRUE(locked.rewinds.empty());
}

}  // namespace
}  // namespace qc::ledger::recvinfo
