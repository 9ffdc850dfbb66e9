/*
 * Checks how a receiver's transfers and incentives are cut into round windows, and how the cuts
 * are assembled into snapshots. Table cases set up a fake ledger, clone one entry through the
 * holder and compare short strings that show which parts landed in which window. Each cut yields
 * hashed lists and unhashed lists per window plus one full list, and the source entries must come
 * out unchanged. The last test runs the same cut through whole snapshots for several receivers,
 * where validity decides who has a window.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/recvinfo_test.h"
#include "ledger/recvinfodef_test.h"

namespace qc::ledger {
namespace {

using recvtest::FakeRecvLedger;
using recvtest::TestAddr;
using recvtest::TestEntry;
using recvtest::TestFollow;
using recvtest::TestIncentiveInfo;

// The parts of each clone of a list: "h<height>:" and L, V, F for the lead,
// VM state and follow present; a lead in hashed form is "l".
std::string rxexParts(const TxRecvInfos& list) {
  // An empty list gives an empty string, which is how the tables say that a window receives
  // nothing.
  std::string out;
  for (const TxRecvInfoPtr& e : list) {
    if (!out.empty()) out += " ";
    out += "h" + std::to_string(e->GetKey().Height) + ":";
    if (e->TxiLead) out += e->TxiLead->Hash ? "l" : "L";
    if (e->VtxiLead) out += "V";
    if (e->TxiFollow) out += "F";
  }
  return out;
}

// Zero for follow or vtx leaves that part out. The lead is always built, and lead 0 stands for one
// not yet confirmed.
TxRecvInfoPtr rxexEntry(TxHeight h, RoundNum lead, RoundNum follow = 0, RoundNum vtx = 0) {
  TxRecvInfoPtr e = TestEntry(TestAddr(5), h, lead);
  if (follow) e->TxiFollow = std::make_shared<TxiState>(TestFollow(2, 9, e->Sender, h), follow);
  if (vtx) {
    e->VtxiLead = std::make_shared<VtxiState>();
    e->VtxiLead->Vtx = recvtest::TestVtx(TestAddr(6), 1, 3);
    e->VtxiLead->VmId = TestAddr(90);
    e->VtxiLead->ConfirmedRound = vtx;
  }
  return e;
}

// The current round of 100 lies above the windows used in the tables, so a test that needs the
// current round to cut a search short lowers it itself.
class RoundCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    l.current = 100;
    h.Reset(nullptr, &l);
  }
  FakeRecvLedger l;
  RecvInfoHolder h;
  const Address receiver = TestAddr(2);
};

TEST_F(RoundCutTest, TransferPartsPlacedOncePerWindow) {
  // A window {15, 11, 14} belongs to round 15 and covers rounds 11 to 14, both ends included. With
  // lead 10 and follow 14, window 10..10 gets "h1:L" and window 11..14 gets "h1:LF", so the later
  // window repeats the lead in full. If no window covers the lead, as with lead 5 and window
  // 11..12, the window still shows "L" but the full list carries the hashed "l".
  struct Case {
    const char* name;
    TxRecvInfoPtr entry;
    std::vector<ReceiverRounds> windows;
    std::vector<RoundNum> awakeRounds;
    RoundNum pruned;
    bool inclPrunedR;
    std::vector<std::string> hashed, unhashed;
    std::string full;
  } cases[] = {
      {"lead, then follow in a later window", rxexEntry(1, 10, 14), {{11, 10, 10}, {15, 11, 14}}, {}, 0, false,
       {"h1:L", "h1:LF"}, {"", ""}, "h1:LF"},
      {"follow placed before the last window", rxexEntry(1, 10, 12), {{11, 10, 10}, {13, 11, 12}, {15, 13, 14}}, {}, 0,
       false, {"h1:L", "h1:LF", ""}, {"", "", ""}, "h1:LF"},
      {"lead and follow in one window", rxexEntry(1, 11, 12), {{13, 11, 12}, {15, 13, 14}}, {}, 0, false,
       {"h1:LF", ""}, {"", ""}, "h1:LF"},
      {"follow only: the lead travels hashed", rxexEntry(1, 5, 12), {{13, 11, 12}}, {}, 0, false, {"h1:LF"}, {""},
       "h1:lF"},
      {"VM state after the lead", rxexEntry(1, 10, 0, 12), {{11, 10, 10}, {13, 11, 12}}, {}, 0, false,
       {"h1:L", "h1:LV"}, {"", ""}, "h1:LV"},
      {"awake: settled before the window", rxexEntry(1, 3, 5), {{20, 15, 19}}, {17}, 0, false, {""}, {"h1:LF"},
       "h1:LF"},
      {"awake: open lead placed once", rxexEntry(1, 3), {{20, 15, 19}, {25, 20, 24}}, {17, 22}, 0, false,
       {"h1:L", ""}, {"", ""}, "h1:L"},
      {"awake: follow in the window", rxexEntry(1, 3, 16), {{20, 15, 19}}, {17}, 0, false, {"h1:LF"}, {""},
       "h1:LF"},
      {"first window reaches back to the pruned round", rxexEntry(1, 7, 40), {{45, 44, 44}}, {}, 40, true,
       {"h1:LF"}, {""}, "h1:LF"},
      {"without the pruned-round reach", rxexEntry(1, 7, 40), {{45, 44, 44}}, {}, 40, false, {""}, {""}, ""},
      {"unconfirmed lead", rxexEntry(1, 0), {{11, 10, 10}}, {}, 0, false, {""}, {""}, ""},
  };
  for (const Case& c : cases) {
    // The fixture's ledger serves all the cases in turn, so the pruned round and the awake rounds
    // are set afresh; otherwise an awake round of one case would change the next.
    l.pruned = c.pruned;
    l.awakeAt.clear();
    for (RoundNum r : c.awakeRounds) l.awakeAt.insert({receiver, r});
    RoundClones<TxRecvInfos> got = h.cloneTxEachRound(receiver, c.windows, c.inclPrunedR, 0, {c.entry}, true);
    // Fatal on a mismatch, because the loop below indexes the result by window.
    ASSERT_EQ(got.rInfos.size(), c.windows.size()) << c.name;
    for (size_t i = 0; i < c.windows.size(); ++i) {
      EXPECT_EQ(rxexParts(got.rInfos[i]), c.hashed[i]) << c.name << " window " << i;
      EXPECT_EQ(rxexParts(got.rUnhashedInfos[i]), c.unhashed[i]) << c.name << " window " << i;
    }
    // The full list merges the windows: parts placed in separate windows meet in one entry here.
    EXPECT_EQ(rxexParts(got.fInfo), c.full) << c.name;
    // The source entry keeps all its parts.
    EXPECT_TRUE(c.entry->TxiLead && !c.entry->TxiLead->Hash) << c.name;
  }
}

// An awake window whose end is the end of the round space still ends.
TEST_F(RoundCutTest, AwakeSearchStopsAtTheCurrentRound) {
  l.current = 30;
  EXPECT_FALSE(h.IsAccountAwakeBetween(receiver, 25, 0xFFFFFFFFu));
  // The end is capped at the current round, so rounds 25 to 30 are asked, which makes six.
  // Counting up to 0xFFFFFFFF with an inclusive test would wrap to 0 and go on.
  EXPECT_EQ(l.awakeAsked.size(), 6u);
  // A range whose start is above its end is empty and gives false.
  EXPECT_FALSE(h.IsAccountAwakeBetween(receiver, 26, 25));
  l.awakeAt.insert({receiver, 27});
  EXPECT_TRUE(h.IsAccountAwakeBetween(receiver, 25, 0xFFFFFFFFu));
  // Round 27 is the only one the ledger holds as awake, so the round passed in decides here: 42
  // lies in 40..45 and 46 does not.
  EXPECT_TRUE(h.isAwakeBetween({40, 40, 45}, 42, receiver));
  EXPECT_FALSE(h.isAwakeBetween({40, 40, 45}, 46, receiver));
}

TEST_F(RoundCutTest, IncentivePayouts) {
  // A follow of 0 means none. When addShard is set it decides the window: a payout added in 30
  // with shard round 32 skips window 29..31 and lands in 32..33. When it is 0, the round in add
  // counts.
  auto inc = [](RoundNum add, RoundNum addShard, RoundNum follow) {
    IncentiveRecvInfoPtr i = TestIncentiveInfo(1, 3, add, addShard);
    if (follow) i->TxiFollow = std::make_shared<TxiState>(TestFollow(4, 9, TestAddr(1), 1), follow);
    return i;
  };
  // The hash flag sits on the incentive itself here, not on a lead. Each item ends with a space,
  // hence the trailing blanks in the expected strings.
  auto parts = [](const IncentiveRecvInfos& list) {
    std::string out;
    for (const IncentiveRecvInfoPtr& e : list) out += std::string(e->Hash ? "p" : "P") + (e->TxiFollow ? "F" : "") + " ";
    return out;
  };
  struct Case {
    const char* name;
    IncentiveRecvInfoPtr entry;
    std::vector<ReceiverRounds> windows;
    bool awake;
    std::vector<std::string> hashed, unhashed;
    std::string full;
  } cases[] = {
      {"payout round is the shard's", inc(30, 32, 0), {{32, 29, 31}, {34, 32, 33}}, false, {"", "P "}, {"", ""}, "P "},
      {"payout, then follow", inc(10, 0, 14), {{11, 10, 10}, {15, 11, 14}}, false, {"P ", "PF "}, {"", ""}, "PF "},
      {"follow only: the payout travels hashed", inc(5, 0, 14), {{15, 11, 14}}, false, {"PF "}, {""}, "pF "},
      {"awake: settled", inc(5, 0, 8), {{20, 15, 19}}, true, {""}, {"PF "}, "PF "},
      {"awake: open payout", inc(5, 0, 0), {{20, 15, 19}}, true, {"P "}, {""}, "P "},
  };
  for (const Case& c : cases) {
    l.awakeAt.clear();
    // Marks the first round of each window as awake, which is enough to make the whole window
    // count as awake.
    if (c.awake)
      for (const ReceiverRounds& w : c.windows) l.awakeAt.insert({receiver, w.from});
    RoundClones<IncentiveRecvInfos> got = h.cloneIncenEachRound(receiver, c.windows, false, 0, {c.entry}, true);
    for (size_t i = 0; i < c.windows.size(); ++i) {
      EXPECT_EQ(parts(got.rInfos[i]), c.hashed[i]) << c.name << " window " << i;
      EXPECT_EQ(parts(got.rUnhashedInfos[i]), c.unhashed[i]) << c.name << " window " << i;
    }
    EXPECT_EQ(parts(got.fInfo), c.full) << c.name;
    // Hashing the payout for the full list must happen on a clone; a flag set on the source would
    // change the holder's own entry.
    EXPECT_FALSE(c.entry->Hash) << c.name;
  }
}

// Snapshots of a round set: receivers valid at no round are left out, a
// round without a window for a receiver leaves it out of that round only,
// and without fullFlag the full snapshot stays empty.
TEST_F(RoundCutTest, SnapshotsOfARoundSet) {
  // A window runs from the previous validated round up to the round before its own, so 12 covers
  // 10..11 and 14 covers 12..13. Round 10 is validated but not requested, and serves as the start
  // of the first window.
  l.validated = {10, 12, 14};
  const Address a = TestAddr(2), b = TestAddr(3), gone = TestAddr(4);
  AccountRecvInfoMap m;
  for (const Address& x : {a, b, gone}) {
    auto acc = std::make_shared<accountRecvInfo>();
    acc->addr = x;
    // With leads in 10 and 11, a follow in 12 and a payout in 10, three items fall in the first
    // window and one in the second.
    acc->txRecvInfos = {rxexEntry(1, 10, 12), rxexEntry(2, 11)};
    acc->incentiveRecvInfos = {TestIncentiveInfo(1, 3, 10)};
    m[x] = acc;
  }
  l.invalidReceivers = {gone};
  // b loses window 10..11, and with it both leads and the payout. The follow in round 12 is what
  // remains.
  l.invalidAt = {{b, 12}};
  DistributedRounds dr;
  dr.rounds = {12, 14};
  // Both passes cut the same map, so the second would also show damage done by the first. The
  // per-round results must not depend on the flag.
  for (bool full : {true, false}) {
    auto [fs, rss] = h.CreateDistributedSnapshotBetween(dr, m, full);
    ASSERT_EQ(rss.size(), 2u);
    EXPECT_EQ(fs.snapshot->accountInfos->size(), full ? 2u : 0u);
    // a: both transfers and the payout; b: the follow of its first transfer.
    EXPECT_EQ(fs.count, full ? 3 + 1 : 0);
    // Round 12 (window 10..11): a's lead 1 and incentive, b absent.
    EXPECT_EQ(rss[0].snapshot->accountInfos->count(a), 1u);
    EXPECT_EQ(rss[0].snapshot->accountInfos->count(b), 0u);
    EXPECT_EQ(rss[0].count, 3);
    EXPECT_EQ(rxexParts(rss[0].snapshot->accountInfos->at(a)->txRecvInfos), "h1:L h2:L");
    // Round 14 (window 12..13): a's follow; b's first window, all of it.
    EXPECT_EQ(rxexParts(rss[1].snapshot->accountInfos->at(a)->txRecvInfos), "h1:LF");
    EXPECT_EQ(rxexParts(rss[1].snapshot->accountInfos->at(b)->txRecvInfos), "h1:LF");
    EXPECT_EQ(rss[1].count, 1 + 1);
    if (full) {
      // No window of b covers the lead of round 10, so the full snapshot carries it hashed, while
      // the round 14 snapshot above has it in full.
      EXPECT_EQ(rxexParts(fs.snapshot->accountInfos->at(b)->txRecvInfos), "h1:lF");
    }
    for (const RecvSnapshot& s : rss) EXPECT_EQ(s.snapshot->accountInfos->count(gone), 0u);
  }
  // The holder's own lists are untouched by the cut.
  EXPECT_TRUE(m[a]->txRecvInfos[0]->TxiFollow);
}

}  // namespace
}  // namespace qc::ledger
