// The receive lists' text forms, their counts, the old-entry report, the
// receive-hash cache trim and the raising of the receive-list log switches.
#include "ledger/recvinfo/recvinfo_debug.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo_test.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "ledger/store/testsupport_test.h"
#include "types/core/switches.h"
#include "util/assert/assertspy_test.h"

namespace qc::ledger::recvinfo {
namespace {

using namespace recvtest;

// Splits at newlines and drops them. Text that ends in a newline gives no empty last element, so
// the size equals the number of printed lines; an unterminated tail still counts as a line.
std::vector<std::string> rdtLines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) out.push_back(text.substr(from, nl - from));
  if (from < text.size()) out.push_back(text.substr(from));
  return out;
}

TEST(RecvInfoDump, ReceiveEntriesFirstThenTimedOutOnes) {
  const Address receiver = TestAddr(10), sender = TestAddr(2);
  auto acc = std::make_shared<accountRecvInfo>();
  acc->addr = receiver;
  // The numbers after the sender are height, confirmed round and round, in that order: 3, 5, 4
  // prints as height 3, round 4, confirmedRound 5. The second entry has confirmed round 0, which
  // the dump prints like any other value.
  acc->txRecvInfos = {TestEntry(sender, 3, 5, 4), TestEntry(sender, 4, 0, 6)};
  acc->txRecvInfos[0]->TxiFollow = std::make_shared<TxiState>(TestFollow(1, 8, sender, 3), 9);
  acc->timeoutRecvInfos = {TestEntry(sender, 7, 6, 2)};
  AccountRecvInfoMap m{{receiver, acc}};

  const std::vector<std::string> lines = rdtLines(debugDumpTxRecvInfos(7, m));
  // One header, two receive entries and one timed-out entry.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "tag : [0007] > DebugDumpTxRecvInfos");
  // 10 * 7 + 1 = 0x47 and 2 * 7 + 1 = 0x0f: the first two bytes of each address.
  EXPECT_EQ(lines[1],
            "tag : [0007] txRecvInfos > type:0, receiver : [0a47] > sender : 020f, type : send height : 3 round : 4 "
            "confirmedRound : 5, type : actv height : 1 round : 8 confirmedRound : 9");
  EXPECT_EQ(lines[2],
            "tag : [0007] txRecvInfos > type:0, receiver : [0a47] > sender : 020f, type : send height : 4 round : 6 "
            "confirmedRound : 0");
  EXPECT_EQ(lines[3],
            "tag : [0007] txRecvInfos > type:1, receiver : [0a47] > sender : 020f, type : send height : 7 round : 2 "
            "confirmedRound : 6");

  // Counts the same map: the followed entry is still one of the two receive entries.
  const RecvInfoCounts c = CountTxRecvInfos(m);
  EXPECT_EQ(c.countTx, 2);
  EXPECT_EQ(c.countTimeout, 1);
  EXPECT_EQ(c.countIncentive, 0);
  EXPECT_EQ(debugDumpTxRecvInfos(3, {}), "tag : [0003] > DebugDumpTxRecvInfos\n") << "an empty map: the header alone";
}

TEST(RecvInfoDump, VmLeadAndBareEntry) {
  const Address receiver = TestAddr(10);
  // The two heights differ on purpose in the expected text: 2 belongs to the lead transaction, 42
  // to the VM state.
  TxRecvInfoPtr vm = TestVtxEntry(TestAddr(4), 2, 12);
  // A VM lead shows its VM state after the lead transaction.
  EXPECT_EQ(DebugDumpTxRecvInfo(1, 0, receiver, *vm),
            "tag : [0001] txRecvInfos > type:0, receiver : [0a47] > sender : 041d, type : send height : 2 round : 4 "
            "confirmedRound : 12, type : sendVm height : 42 VmId : 5a77 confirmedRound : 12\n");
  // With no lead, VM lead or follow, the line must end right after the sender, without a trailing
  // separator.
  txRecvInfo bare;
  bare.Sender = TestAddr(4);
  EXPECT_EQ(DebugDumpTxRecvInfo(1, 1, receiver, bare),
            "tag : [0001] txRecvInfos > type:1, receiver : [0a47] > sender : 041d\n");
}

TEST(RecvInfoDump, IncentiveReceiptShowsItsReceiverByReference) {
  const Address receiver = TestAddr(10);
  IncentiveRecvInfoPtr r = TestIncentiveInfo(1, 5, 6);
  EXPECT_EQ(DebugDumpIncentiveRecvInfo(2, receiver, *r),
            "tag : [0002] incentiveRounds > receiver : [&0a47] > shard : 1, earnRound : 5, addRound : 6\n");
  // The balance is read through a cast to this concrete type, so the follow has to be a real
  // TxActivateIncentive and not just a transaction with that Type value.
  auto act = std::make_shared<types::TxActivateIncentive>();
  act->Type = types::TX_ACTIVATE_INCENTIVE;
  act->Height = 3;
  act->Round = 7;
  act->Balance = types::CurrencyFromI64(1234);
  r->TxiFollow = std::make_shared<TxiState>(act, 8);
  EXPECT_EQ(DebugDumpIncentiveRecvInfo(2, receiver, *r),
            "tag : [0002] incentiveRounds > receiver : [&0a47] > shard : 1, earnRound : 5, addRound : 6, type : actv "
            "height : 3 round : 7 confirmedRound : 8, balance : 1234\n");
  auto acc = std::make_shared<accountRecvInfo>();
  acc->addr = receiver;
  acc->incentiveRecvInfos = {r};
  // The header plus the single receipt make two lines.
  const std::vector<std::string> lines = rdtLines(debugDumpIncentiveRecvInfos(2, {{receiver, acc}}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tag : [0002] > DebugDumpIncentiveRecvInfos");
}

using OldRecvInfoTest = HolderFixture;

// Leads made in rounds 279 and 280 and confirmed by round 1000: only the
// older one has waited more than 720 rounds. A followed entry and an
// unconfirmed one are never reported.
TEST_F(OldRecvInfoTest, ReportsLeadsOlderThan720Rounds) {
  // 279 + 720 = 999 lies below 1000 and is reported; 280 + 720 = 1000 does not and is the boundary
  // case.
  lead(Transfer(receiver, 1, 279), sender, 300);
  lead(Transfer(receiver, 2, 280), sender, 300);
  lead(Transfer(receiver, 3, 100), sender, 0);  // not confirmed
  // Made in round 100, this lead is old enough to be reported, so only its follow keeps it out.
  // The follow is set straight on the entry, without going through InsertTx.
  TxRecvInfoPtr followed = lead(Transfer(receiver, 4, 100), sender, 300);
  followed->TxiFollow = std::make_shared<TxiState>(Activate(0, 400, sender, 4), 401);

  std::vector<TxHeight> reported;
  std::vector<std::string> texts;
  h.CheckOldRecvInfo(1000, [&](const Address& r, const TxRecvInfoPtr& e, const std::string& text) {
    EXPECT_EQ(r, receiver);
    reported.push_back(e->TxiLead->Tx->Height);
    texts.push_back(text);
  });
  // The heights 1 to 4 identify the leads, so the list shows which one came through and not just
  // how many.
  ASSERT_EQ(reported, std::vector<TxHeight>{1});
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(texts[0].rfind("tag : [0000] txRecvInfos > type:0, receiver : ", 0), 0u) << texts[0];

  l.noUpdate.insert(receiver);  // an account this ledger may not update is passed over
  reported.clear();
  h.CheckOldRecvInfo(1000, [&](const Address&, const TxRecvInfoPtr& e, const std::string&) {
    reported.push_back(e->TxiLead->Tx->Height);
  });
  EXPECT_TRUE(reported.empty());
}

// Rounds 3 and 5 take the early return and keep all twelve trees. Round 10 drops keys 1 to 4, and
// round 12 drops 1 to 6, leaving the six from 7 to 12.
TEST_F(OldRecvInfoTest, TrimKeepsTheLastSixRoundsOfTheTreeCache) {
  struct Case {
    RoundNum round;
    RoundNum firstKept;
  } cases[] = {{3, 1}, {5, 1}, {10, 5}, {12, 7}};
  for (const Case& c : cases) {
    // Each case starts from a full cache, since the trim before it has removed keys.
    h.cachedRecvHashMerkleTree.clear();
    for (RoundNum r = 1; r <= 12; ++r) h.cachedRecvHashMerkleTree[r] = std::make_shared<RecvHashMerkleTree>();
    h.DebugTrimRecvHashTreeCache(c.round);
    ASSERT_FALSE(h.cachedRecvHashMerkleTree.empty());
    EXPECT_EQ(h.cachedRecvHashMerkleTree.begin()->first, c.firstKept) << "round " << c.round;
    // Trees of rounds after the given one must survive too: a trim at round 3 still leaves 12.
    EXPECT_EQ(h.cachedRecvHashMerkleTree.rbegin()->first, 12u) << "round " << c.round;
  }
}

TEST_F(OldRecvInfoTest, WholeReceiveListOfOneReceiver) {
  // Confirmed round 0 means unconfirmed; the full list must hold this lead as well as the
  // confirmed one.
  lead(Transfer(receiver, 1, 5), sender, 0);
  lead(Transfer(receiver, 2, 6), sender, 7);
  EXPECT_EQ(h.DebugGetAllTxRecvList(receiver).size(), 2u);
  EXPECT_TRUE(h.DebugGetAllTxRecvList(RAddr(77)).empty());
}

// The receive hash built afresh from the lists against the round state's.
TEST_F(OldRecvInfoTest, RecomputedReceiveHashAgainstTheRoundState) {
  lead(Transfer(receiver, 1, 5), sender, 8);
  // The spy records failed Should checks, so the test can look for the message that belongs to
  // each nullopt result.
  util::assert::testing::AssertSpy spy;
  // On an optional this tests for the absence of a value. A result holding false would fail here,
  // which is why the later comparisons name std::optional<bool> explicitly.
  EXPECT_FALSE(h.DebugCalcRecvHash(nullptr, 10)) << "no round state of round 10 yet";
  EXPECT_TRUE(spy.Saw("DebugCalcRecvHash - rs nil"));

  auto rs = std::make_shared<roundstate::RoundState>();
  rs->Core.NextRound = 10;
  rs->Proposer = RAddr(9);
  // The expected hash comes from the holder's own CalculateHash, so the fresh build in
  // DebugCalcRecvHash has to agree with it.
  rs->Core.RecvHash = h.CalculateHash(10);
  // A blank hash would make the comparisons below say little about the lists.
  ASSERT_NE(rs->Core.RecvHash, types::BlankDigest);
  l.roundStates[10] = rs;
  EXPECT_EQ(h.DebugCalcRecvHash(nullptr, 10), std::optional<bool>(true));
  EXPECT_EQ(h.DebugCheckCalcRecvHash(10), std::optional<bool>(true)) << "the round's own snapshot hashes the same";
  // The ledger holds the same round state object through the shared pointer, so flipping one bit
  // here is enough to make the next comparison fail.
  rs->Core.RecvHash[0] ^= 1;
  EXPECT_EQ(h.DebugCalcRecvHash(nullptr, 10), std::optional<bool>(false));

  // Round 10 has a round state by now, so the missing value can only come from the empty lists,
  // whose check runs first.
  RecvInfoHolder emptyHolder;
  emptyHolder.Reset(nullptr, &l);
  EXPECT_FALSE(emptyHolder.DebugCalcRecvHash(nullptr, 10));
  EXPECT_TRUE(spy.Saw("DebugCalcRecvHash - no recv info"));
}

// The switches and levels in force before the first raise come back after
// the last one, whatever they were, also when raises overlap.
TEST(RecvLogRaise, RestoresWhatWasThereBefore) {
  // The levels are process-wide, so they are kept here and put back at the end for the tests that
  // follow.
  const unsigned levelBefore = util::clog::GetLogLevel();
  const unsigned recvLevelBefore = util::clog::L_RecvListLog.load();
  // Two passes with the incentive switch opposite to the other two: restoring a fixed value, or
  // mixing up that switch with another, would show in one of them.
  for (bool was : {false, true}) {
    ledger::testing::ScopedSetting<bool> a(types::TF_TEST_TX_RECV_LIST_LOG, was);
    ledger::testing::ScopedSetting<bool> b(types::TF_TEST_INCENTIVE_RECV_LIST_LOG, !was);
    ledger::testing::ScopedSetting<bool> c(types::TF_TEST_RECV_HASH_DETAIL_LOG, was);
    // 4 and 6 differ from the raised values 9 and 1, so a level left unrestored is noticed.
    util::clog::SetLogLevel(4);
    util::clog::L_RecvListLog.store(6);
    {
      ScopedRecvLogRaise outer(ScopedRecvLogRaise::Level::RecvListLog1);
      EXPECT_TRUE(types::TF_TEST_TX_RECV_LIST_LOG && types::TF_TEST_INCENTIVE_RECV_LIST_LOG &&
                  types::TF_TEST_RECV_HASH_DETAIL_LOG);
      EXPECT_EQ(util::clog::L_RecvListLog.load(), 1u);
      {
        // The second raise finds the switches already on and must not save them; it sets the other
        // level to show that both come back.
        ScopedRecvLogRaise inner(ScopedRecvLogRaise::Level::Global9);
        EXPECT_EQ(util::clog::GetLogLevel(), 9u);
      }
      // Ending the inner raise takes the count from 2 to 1, which restores nothing yet.
      EXPECT_TRUE(types::TF_TEST_TX_RECV_LIST_LOG) << "still raised while the outer raise lives";
    }
    // These checks run while the ScopedSetting objects are still alive, so they see what the raise
    // put back and not what those objects restore.
    EXPECT_EQ(types::TF_TEST_TX_RECV_LIST_LOG, was);
    EXPECT_EQ(types::TF_TEST_INCENTIVE_RECV_LIST_LOG, !was);
    EXPECT_EQ(types::TF_TEST_RECV_HASH_DETAIL_LOG, was);
    EXPECT_EQ(util::clog::GetLogLevel(), 4u);
    EXPECT_EQ(util::clog::L_RecvListLog.load(), 6u);
  }
  util::clog::SetLogLevel(levelBefore);
  util::clog::L_RecvListLog.store(recvLevelBefore);
}

}  // namespace
}  // namespace qc::ledger::recvinfo
