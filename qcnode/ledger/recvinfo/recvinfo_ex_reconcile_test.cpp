/*
 * Exercises how two nodes whose receive lists have diverged find the difference and repair it, by
 * a list of key hashes or by an IBLT. The first tests take the steps singly: counting target
 * entries, sizing the table, answering a hash list, choosing rounds and finding the last matching
 * round. The fixture then runs them in order between one answerer and two askers, with messages
 * passed through their written form. Q takes A's confirmed snapshot first and applies the
 * difference on top, its earlier lists at hand. Success is measured by the receive hash of the
 * hash round, and a refused answer must leave Q's lists as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo_ex_test.h"

namespace qc::ledger::recvinfo {

using roundstate::RoundState;

namespace {

using recvtest::StampRoundStates;
using recvtest::SyncLead;
using recvtest::SyncNode;
using recvtest::TestAddr;
using recvtest::WireCopy;

// Separate senders keep keys apart: height 1 from rcS1 and height 1 from rcS2 are two entries. The
// tests use this to give one side entries that the other lacks.
const Address rcA = TestAddr(2), rcB = TestAddr(3), rcS1 = TestAddr(11), rcS2 = TestAddr(12), rcS3 = TestAddr(13);

// A node with n target entries for one receiver, all confirmed at 5.
void rcFill(SyncNode& n, int count) {
  // Heights run from 1 to count, so no key occurs twice. Round 5 lies between the last match round
  // 4 and the hash round 10 used by the tests, which makes each entry a target.
  for (int i = 0; i < count; ++i) n.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, i + 1, 5));
}

TEST(RecvReconcile, IbltSizeFollowsTheTargetCount) {
  struct Case {
    // The sizes fit 3 * (entries / 20 + 1) in whole numbers: 19 entries give 3 * 1 = 3, 20 give 3
    // * 2 = 6 and 1000 give 3 * 51 = 153. An empty target still gets 3 cells.
    int entries, size;
  } cases[] = {{0, 3}, {1, 3}, {19, 3}, {20, 6}, {39, 6}, {40, 9}, {100, 18}, {1000, 153}};
  for (const Case& c : cases) {
    SyncNode n;
    rcFill(n, c.entries);
    EXPECT_EQ(n.h.CounttxRecvInfosSyncTarget(4, 10), c.entries);
    EXPECT_EQ(n.h.EstimateRecvInfosIbltSize(4, 10), c.size) << c.entries;
  }
}

// A sync target past what a hash list carries: the list the asker sends
// when the answerer's IBLT does not decode cannot be written (its count is
// 16 bits), so such a sync compares from no round (the whole lists by
// rounds); one entry fewer and it compares from the last matching round.
TEST(RecvReconcile, ATargetPastAHashListsCountIsSyncedAsWholeLists) {
  SyncNode n;
  // The entries go straight into the holder's own list, in rising height order. The reference
  // stays in use below, where pop_back shortens the same list that the next calls read.
  TxRecvInfos& list = n.h.prepareAccountInfo(rcA)->getTxRecvInfos(RI_RECEIVE);
  const int over = static_cast<int>(RecvInfoMaxCount16) + 1;
  for (int i = 0; i < over; ++i) list.push_back(SyncLead(rcA, rcS1, i + 1, 5));
  ASSERT_EQ(n.h.CounttxRecvInfosSyncTarget(4, 10), over);
  types::Buffer b;
  // Write returns an error that tests as true on failure, so this line expects a refusal, and the
  // EXPECT_FALSE on the shorter list expects success.
  EXPECT_TRUE(n.h.GenerateRecvInfosHashList(4, 10).Write(b));
  EXPECT_EQ(n.h.ReconcileFromRound(4, 10), 0u);
  list.pop_back();
  types::Buffer fits;
  EXPECT_FALSE(n.h.GenerateRecvInfosHashList(4, 10).Write(fits));
  EXPECT_EQ(n.h.ReconcileFromRound(4, 10), 4u);
  // With no last matching round to start from, the result is 0 although the list now fits.
  EXPECT_EQ(n.h.ReconcileFromRound(0, 10), 0u);
}

// The answer to the hash list of an asker far behind: what the asker lacks
// since the last matching round goes in the difference's Less list, which
// its 16-bit count bounds like the asker's own list; past it the difference
// does not fit and cannot be written (the answerer then sends its whole
// lists). The asker's entries of its own go in More.
TEST(RecvReconcile, ADifferenceForAnAskerFarBehindFitsItsCountsOrIsRefused) {
  // 65535 is the largest value of a 16-bit count and 65536 the first that fails. The limit holds
  // for each list by itself: 65535 entries in Less with 10 in More still fit, though together they
  // are 65545.
  struct Case {
    int askerOwn, answerer;
    bool fits;
  } cases[] = {
      {0, 65536, false}, {10, 65536, false}, {0, 70000, false}, {10, 70000, false},
      {0, 65535, true},  {10, 65535, true},
  };
  for (const Case& c : cases) {
    SyncNode a, q;
    TxRecvInfos& list = a.h.prepareAccountInfo(rcA)->getTxRecvInfos(RI_RECEIVE);
    for (int i = 0; i < c.answerer; ++i) list.push_back(SyncLead(rcA, rcS1, i + 1, 5));
    // The asker's entries come from another sender than the answerer's, so the two sides share no
    // key. Nothing can land in Diff, and the sizes of Less and More are exactly the two entry
    // counts.
    for (int i = 0; i < c.askerOwn; ++i) q.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS2, i + 1, 5));
    const std::string name = std::to_string(c.askerOwn) + " of the asker's own, " + std::to_string(c.answerer);
    RecvInfoHashListDiff d = a.h.GenerateRecvInfosHashListDiff(false, 4, 10, WireCopy(q.h.GenerateRecvInfosHashList(4, 10)));
    // The difference is built in full even when it is too large to send. FitsCounts then gives the
    // same verdict as Write, so a caller can ask before writing.
    EXPECT_EQ(d.Less.size(), static_cast<size_t>(c.answerer)) << name;
    EXPECT_EQ(d.More.size(), static_cast<size_t>(c.askerOwn)) << name;
    EXPECT_EQ(d.FitsCounts(), c.fits) << name;
    types::Buffer b;
    EXPECT_EQ(d.Write(b).text(), c.fits ? "" : "too many elements for a 16-bit count") << name;
  }
}

// Targets are counted between last match round 10 and hash round 16. Height 4, confirmed at 20,
// and height 5, unconfirmed, drop out in every case, so 3 is the highest count possible here.
TEST(RecvReconcile, TargetEntries) {
  SyncNode n;
  n.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 1, 5));        // before the last match round
  n.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 2, 5, 12));    // its follow after it
  n.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 3, 11));       // lead after it
  n.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 4, 20));       // not confirmed by hashRound - 1
  n.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 5, 0));        // not confirmed
  struct Case {
    const char* name;
    // These two flags decide whether unchanged entries count. For a receiver alive at round 10 but
    // not valid at 16, just the changes after 10 count: the follow at 12 and the lead at 11,
    // giving 2. In the other cases height 1, confirmed at 5, counts as well, giving 3.
    bool aliveAtLastMatch, validAtHash;
    int targets;
  } cases[] = {
      {"valid receiver: every counting entry", true, true, 3},
      {"not valid, alive at the last match: changes only", true, false, 2},
      {"came alive since the last match: every counting entry", false, false, 3},
  };
  for (const Case& c : cases) {
    // One node serves all cases, so both ledger tables are emptied before each is set up;
    // otherwise a receiver marked invalid in the second case would stay so in later ones.
    n.l.aliveFrom.clear();
    if (c.aliveAtLastMatch) n.l.aliveFrom[rcA] = 1;
    n.l.invalidAt.clear();
    if (!c.validAtHash) n.l.invalidAt.insert({rcA, 16});
    EXPECT_EQ(n.h.CounttxRecvInfosSyncTarget(10, 16), c.targets) << c.name;
  }
}

TEST(RecvReconcile, HashListAnswers) {
  SyncNode a, q;
  for (SyncNode* n : {&a, &q}) n->l.aliveFrom[rcA] = 1;
  for (TxHeight h = 1; h <= 3; ++h) a.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, h, 11));
  RecvInfoHashList same = a.h.GenerateRecvInfosHashList(10, 16);
  ASSERT_EQ(same.list.size(), 3u);
  // More and Diff print positions in the asker's hash list. Less prints heights of the answerer's
  // entries, because the asker has no position for a key it lacks.
  auto text = [](const RecvInfoHashListDiff& d) {
    std::string out = "more:";
    for (uint16_t p : d.More) out += std::to_string(p) + " ";
    out += "diff:";
    for (const rihlDiff& x : d.Diff) out += std::to_string(x.i) + " ";
    out += "less:";
    for (const rihlLess& x : d.Less) out += std::to_string(x.txi->GetKey().Height) + " ";
    return out;
  };
  RecvInfoHashList changed = same;
  // One flipped bit in the hash leaves the key at position 1 alone. The key is then found on both
  // sides, and the answer is Diff 1 rather than one entry in More and one in Less.
  changed.list[1].hash[0] ^= 1;
  RecvInfoHashList extra = same;
  // The new key takes position 3, behind the three that A knows, which is why the expected answer
  // is "more:3".
  extra.list.push_back(RecvInfoKeyHash{createRecvInfoKey(rcA, rcS2, 1), {}});
  RecvInfoHashList gap = same;
  gap.list.erase(gap.list.begin());
  struct Case {
    const char* name;
    SyncNode* answerer;
    bool useIblt;
    RoundNum lastMatch;
    RecvInfoHashList asked;
    std::string want;
    // The round in the answer shows whether hash lists were compared: it is 16 in the first six
    // cases. Without a last match round, or when the IBLT way is asked for, it stays 0 and all
    // three lists are empty.
    RoundNum hashRound;
  } cases[] = {
      {"equal", &a, false, 10, same, "more:diff:less:", 16},
      {"empty list of Q", &a, false, 10, {}, "more:diff:less:1 2 3 ", 16},
      {"A without targets", &q, false, 10, same, "more:0 1 2 diff:less:", 16},
      {"other hash", &a, false, 10, changed, "more:diff:1 less:", 16},
      {"key only Q has", &a, false, 10, extra, "more:3 diff:less:", 16},
      {"key only A has", &a, false, 10, gap, "more:diff:less:1 ", 16},
      {"no last match round", &a, false, 0, same, "more:diff:less:", 0},
      {"IBLT way", &a, true, 10, same, "more:diff:less:", 0},
  };
  for (const Case& c : cases) {
    RecvInfoHashListDiff d = c.answerer->h.GenerateRecvInfosHashListDiff(c.useIblt, c.lastMatch, 16, c.asked);
    EXPECT_EQ(text(d), c.want) << c.name;
    EXPECT_EQ(d.hashRound, c.hashRound) << c.name;
  }
}

// Rounds are picked where the receive hash changes, since rounds with equal hashes need no sync of
// their own. In the first case 13 repeats the hash of 12 and is left out, which gives 12, 14 and
// 15.
TEST(RecvReconcile, RoundsOfASyncFromScratch) {
  auto rs = [](RoundNum r, uint8_t hash) {
    auto s = std::make_shared<RoundState>();
    s->Core.NextRound = r;
    // A non-zero account hash keeps the state from counting as blank; blank states are skipped
    // when receive hashes are compared.
    s->Core.AcctHash[0] = 1;
    s->Core.RecvHash[0] = hash;
    return s;
  };
  auto list = [](const std::shared_ptr<SyncRounds>& s) {
    // No list and an empty list are different results. With hash round 11 the first change, at 12,
    // comes too late and the list is empty. With pruned round 11 the chain ends at 12, below 13,
    // and no list is returned at all.
    if (!s) return std::string("absent");
    std::string out;
    for (const SyncRound& r : s->srs) out += std::to_string(r.round) + " ";
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<RoundNum, uint8_t>> chain;
    RoundNum pruned, hashRound;
    std::string want;
  } cases[] = {
      {"hash changes listed", {{10, 1}, {11, 1}, {12, 2}, {13, 2}, {14, 3}, {15, 4}}, 10, 15, "12 14 15 "},
      {"never changes after the first", {{10, 1}, {11, 1}, {12, 2}, {13, 2}, {14, 2}}, 10, 14, "12 "},
      {"first above the hash round", {{10, 1}, {11, 1}, {12, 2}}, 10, 11, ""},
      {"up to the hash round", {{10, 1}, {11, 1}, {12, 2}, {13, 3}, {14, 4}}, 10, 13, "12 13 "},
      {"first below pruned + 2", {{10, 1}, {11, 1}, {12, 2}}, 11, 13, "absent"},
  };
  for (const Case& c : cases) {
    SyncNode n;
    n.l.pruned = c.pruned;
    for (auto [r, h] : c.chain) n.l.roundStates[r] = rs(r, h);
    EXPECT_EQ(list(n.h.ListRecvValidatedRoundsIncPolka(c.hashRound)), c.want) << c.name;
  }
  SyncNode n;
  n.l.pruned = 10;
  for (auto [r, h] : cases[0].chain) n.l.roundStates[r] = rs(r, h);
  std::shared_ptr<SyncRounds> ref;
  // With the last argument false the result is one try and ref stays null. With true the round
  // list is built into ref, and its three open rounds 12, 14 and 15 give a count of 3.
  EXPECT_EQ(n.h.CountRecvSyncTries(ref, 15, false).first, 1);
  EXPECT_FALSE(ref);
  auto [count, err] = n.h.CountRecvSyncTries(ref, 15, true);
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 3);
  ASSERT_TRUE(ref);
  // Once each round is marked as received the count is 1, not 0.
  for (SyncRound& s : ref->srs) s.received = true;
  EXPECT_EQ(n.h.CountRecvSyncTries(ref, 15, true).first, 1);
  SyncNode m;
  m.l.pruned = 11;
  for (auto [r, h] : cases[4].chain) m.l.roundStates[r] = rs(r, h);
  std::shared_ptr<SyncRounds> none;
  auto [c2, err2] = m.h.CountRecvSyncTries(none, 13, true);
  // When no round list can be made, the error comes with a count of 1, so the count alone does not
  // show the failure.
  EXPECT_EQ(util::cerrors::ErrCode(err2), 85);
  EXPECT_EQ(c2, 1);
}

TEST(RecvReconcile, MatchingReceiveHashesSkipBlankAndForeignRoundStates) {
  SyncNode n;
  n.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 1, 5));
  n.l.pruned = 4;
  // The stamps are taken from the entry just put, so every round agrees at first and each later
  // result comes from one deliberate change.
  StampRoundStates(n, {4, 6, 8, 10, 12}, {});
  EXPECT_EQ(n.h.DoAllRecvHashesMatch(12, false), std::make_pair(true, RoundNum{12}));
  // A blank round state and one stored under another round are not compared.
  n.l.roundStates[10]->Core.RecvHash[0] ^= 1;
  n.l.roundStates[10]->Core.AcctHash = Digest{};
  EXPECT_EQ(n.h.DoAllRecvHashesMatch(12, false), std::make_pair(true, RoundNum{12}));
  // With the account hash back, the changed receive hash of round 10 counts again. The result is
  // false with 8, the nearest stamped round below the mismatch.
  n.l.roundStates[10]->Core.AcctHash[0] = 1;
  EXPECT_EQ(n.h.DoAllRecvHashesMatch(12, true), std::make_pair(false, RoundNum{8}));
  n.l.roundStates[10]->Core.NextRound = 9;
  EXPECT_EQ(n.h.DoAllRecvHashesMatch(12, false), std::make_pair(true, RoundNum{12}));
  // Without any round state to compare, the result is false with round 0, not a match.
  n.l.roundStates.clear();
  EXPECT_EQ(n.h.DoAllRecvHashesMatch(12, false), std::make_pair(false, RoundNum{0}));
}

// An entry confirmed before the last match round, its receiver alive at both
// rounds, with a follow that is not in the chain and was never confirmed:
// only the follow goes.
TEST(RecvReconcile, MoreDropsAFollowTheChainLacks) {
  SyncNode q;
  q.l.aliveFrom[rcA] = 1;
  q.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 1, 5, 0));
  // This pointer shares the entry with the holder, so the checks below see what the call does to
  // the entry in place.
  TxRecvInfoPtr e = q.h.accountInfos[rcA]->txRecvInfos[0];
  e->TxiFollow = std::make_shared<TxiState>(recvtest::ActivateLead(11, 4, rcS1, e->TxiLead->Tx), 0);
  EXPECT_FALSE(q.h.ApplyRecvInfoMore(rcA, rcS1, 1, 10, 16));
  ASSERT_EQ(q.h.accountInfos[rcA]->txRecvInfos.size(), 1u);
  EXPECT_FALSE(e->TxiFollow);
  EXPECT_EQ(e->TxiLead->ConfirmedRound, 5u);
  EXPECT_TRUE(q.l.rewinds.empty());
  // Keys the holder does not know change nothing.
  EXPECT_FALSE(q.h.ApplyRecvInfoMore(rcB, rcS1, 1, 10, 16));
  EXPECT_FALSE(q.h.ApplyRecvInfoMore(rcA, rcS1, 9, 10, 16));
}

// The answerer's lists; the askers diverged after round 12: one entry A
// lacks, one A has that they lack, one with another follow round.
class ReconcileTest : public ::testing::Test {
 protected:
  // The lists part at round 13, where A has an entry from rcS2 and the askers one from rcS3. A
  // round's receive hash covers what was confirmed before it, so 12 is the last round to match and
  // 14 the first to differ.
  void SetUp() override {
    a.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 1, 5));
    a.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 2, 9, 11));
    a.put(RI_RECEIVE, rcA, SyncLead(rcA, rcS2, 1, 13));
    a.put(RI_RECEIVE, rcB, SyncLead(rcB, rcS1, 3, 11, 15));
    a.put(RI_TIMEOUT, rcA, SyncLead(rcA, rcS2, 4, 10));
    a.putIncentive(rcB, recvtest::TestIncentiveInfo(1, 6, 12));
    for (SyncNode* q : {&q1, &q2}) {
      q->put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 1, 5));
      q->put(RI_RECEIVE, rcA, SyncLead(rcA, rcS1, 2, 9, 11));
      q->put(RI_RECEIVE, rcA, SyncLead(rcA, rcS3, 7, 13));
      q->put(RI_RECEIVE, rcB, SyncLead(rcB, rcS1, 3, 11, 14));
      q->put(RI_TIMEOUT, rcA, SyncLead(rcA, rcS2, 4, 10));
      q->putIncentive(rcB, recvtest::TestIncentiveInfo(1, 6, 12));
    }
    for (SyncNode* n : {&a, &q1, &q2}) {
      n->l.pruned = 4;
      n->l.aliveFrom[rcA] = n->l.aliveFrom[rcB] = 1;
    }
    // Stamping comes after the lists are filled because the hashes are computed from A's lists.
    // The askers receive the same round states, which their own lists fail to give from round 14
    // on.
    StampRoundStates(a, {4, 6, 8, 10, 12, 14, 16}, {&q1, &q2});
  }
  // Q's side of a repair once A's answer is there: the confirmed snapshot
  // replaces Q's map, then the difference is applied.
  template <class F>
  AppliedDiff applyOn(SyncNode& q, F&& apply) {
    // Copying the map copies pointers, so old and the holder's earlier accounts are the same
    // objects. Putting old back after an error restores the lists only if apply left those objects
    // unchanged.
    AccountRecvInfoMap old = q.h.accountInfos;
    q.h.accountInfos = *WireCopy(*a.h.GetConfirmedSnapshot(16, true)).accountInfos;
    AppliedDiff d = apply(old);
    if (d.err) q.h.accountInfos = old;
    // Trees built on the earlier lists must not serve the next hash comparison, whichever map is
    // now in place.
    q.h.ClearAllRecvHashMerkleTree();
    return d;
  }
  AppliedDiff byHashList(SyncNode& q, RoundNum lmr, const std::function<void(RecvInfoHashListDiff&)>& tamper = {}) {
    // Positions in the answer refer to this list, so the same object is handed to the apply step.
    // A list generated again after the snapshot was taken over would number other entries.
    RecvInfoHashList mine = q.h.GenerateRecvInfosHashList(lmr, 16);
    RecvInfoHashListDiff answer = a.h.GenerateRecvInfosHashListDiff(false, lmr, 16, WireCopy(mine));
    RecvInfoHashListDiff got = WireCopy(answer);
    if (tamper) tamper(got);
    return applyOn(q, [&](const AccountRecvInfoMap& old) {
      return q.h.ApplyRecvInfosHashListDiff(old, &mine, &got, lmr, 16);
    });
  }
  AppliedDiff byIblt(SyncNode& q, RoundNum lmr, int cells) {
    RecvInfoIblt table = a.h.GenerateRecvInfosIblt(lmr, 16, cells);
    types::Buffer b;
    EXPECT_FALSE(table.Write(b));
    types::BytesReader r(b.View());
    Result<RecvInfoIblt> theirs = types::iblt::ReadIBLT<RecvInfoKey, ShortDigest>(r);
    EXPECT_TRUE(theirs.ok());
    // Q compares A's table with its own targets and learns three sets of keys: those that differ,
    // those it lacks and those A lacks. A is asked about the first two; More stays with Q.
    IbltDiffResult found = q.h.ExtractRecvInfosIbltDiff(lmr, 16, *theirs);
    EXPECT_TRUE(found.ok);
    if (!found.ok) return AppliedDiff{{}, {}, Error::Text("not decoded")};
    RecvInfoIbltDiff answer = a.h.GenerateRecvInfoListIbltSnapshot(found.diff, found.less, 16);
    types::Buffer ab;
    EXPECT_FALSE(answer.Write(ab));
    RecvInfoIbltDiff got;
    // The lists Q found are put in place before Read adds A's answer to them. They are copied, so
    // reading does not touch the ones the answer was generated from.
    got.Diff = std::make_shared<RecvDiffList>(*found.diff);
    got.Less = std::make_shared<RecvDiffList>(*found.less);
    got.More = found.more;
    types::BytesReader ar(ab.View());
    EXPECT_FALSE(got.Read(ar));
    return applyOn(q, [&](const AccountRecvInfoMap& old) { return q.h.ApplyRecvInfosIbltDiff(old, &got, lmr, 16); });
  }
  // The written form of all lists serves as a fingerprint: equal bytes before and after mean that
  // a refused repair changed nothing.
  types::Bytes listsOf(SyncNode& n) {
    types::Buffer b;
    EXPECT_FALSE(n.h.GetSnapshot(false)->Write(b));
    return b.Take();
  }
  SyncNode a, q1, q2;
};

TEST_F(ReconcileTest, AskersRepairByHashListAndByIblt) {
  for (SyncNode* q : {&q1, &q2}) EXPECT_EQ(q->h.DoAllRecvHashesMatch(16, false), std::make_pair(false, RoundNum{12}));
  AppliedDiff d1 = byHashList(q1, 12);
  ASSERT_FALSE(d1.err) << d1.err.text();
  AppliedDiff d2 = byIblt(q2, 12, 30);
  ASSERT_FALSE(d2.err) << d2.err.text();
  for (AppliedDiff* d : {&d1, &d2}) {
    ASSERT_EQ(d->less.size(), 1u);
    EXPECT_EQ(d->less[rcA][0]->Sender, rcS2);
    ASSERT_EQ(d->diff.size(), 1u);
    // The second part of the pair is Q's earlier version of the entry, with its follow at 14; A's
    // version has 15.
    EXPECT_EQ(d->diff[rcB][0].second->TxiFollow->ConfirmedRound, 14u);
  }
  for (SyncNode* q : {&q1, &q2}) {
    EXPECT_EQ(q->h.DoAllRecvHashesMatch(16, true), std::make_pair(true, RoundNum{16}));
    // The entry only Q had left through the entry point.
    EXPECT_FALSE(q->h.getTxRecvInfo(RI_RECEIVE, rcA, rcS3, 7));
  }
}

// The whole repair through the entry point: the confirmed snapshot and the
// hash-list answer, then the match check after the sync.
TEST_F(ReconcileTest, EntryPointAppliesTheAnswer) {
  RecvInfoHashList mine = q1.h.GenerateRecvInfosHashList(12, 16);
  RecvInfoHashListDiff got = WireCopy(a.h.GenerateRecvInfosHashListDiff(false, 12, 16, WireCopy(mine)));
  RecvInfoListSnapshot snap = WireCopy(*a.h.GetConfirmedSnapshot(16, true));
  RecvInfoHashListDiff forged = got;
  // Position 1 is an entry that both nodes hold. Claiming it as Q's own would remove it, and the
  // receive hash would no longer come out.
  forged.More.push_back(1);
  // The failing call gets its own copy of the snapshot, so the later call with the genuine answer
  // starts from an unused one.
  RecvInfoListSnapshot snap2 = WireCopy(snap);
  const types::Bytes before = listsOf(q1);
  EXPECT_TRUE(q1.h.ApplyRecvInfos(false, nullptr, 16, 12, false, nullptr, &mine, &forged, &snap2));
  EXPECT_EQ(listsOf(q1), before);
  ASSERT_FALSE(q1.h.ApplyRecvInfos(false, nullptr, 16, 12, false, nullptr, &mine, &got, &snap));
  EXPECT_EQ(q1.h.DoAllRecvHashesMatch(16, true), std::make_pair(true, RoundNum{16}));
}

TEST_F(ReconcileTest, ForgedAnswersChangeNothing) {
  const types::Bytes before = listsOf(q1);
  struct Case {
    const char* name;
    std::function<void(RecvInfoHashListDiff&)> tamper;
    // The text shows which check stops the answer. Positions and keys are checked first; a change
    // that passes them, such as a lead moved from round 13 to 14, is caught by the receive hash of
    // round 16.
    std::string err;
  } cases[] = {
      {"position outside the hash list", [](RecvInfoHashListDiff& d) { d.More.push_back(40); },
       "receive-list difference position outside the hash list - position:40"},
      {"diff position outside", [](RecvInfoHashListDiff& d) { d.Diff[0].i = 9; },
       "receive-list difference position outside the hash list - position:9"},
      {"diff entry under another key", [](RecvInfoHashListDiff& d) { d.Diff[0].i = 0; },
       "receive-list difference entry does not match its key"},
      {"genuine entry claimed as Q's only", [](RecvInfoHashListDiff& d) { d.More.push_back(1); },
       "receive-list difference does not give the receive hash - round:16"},
      {"entry of A changed",
       [](RecvInfoHashListDiff& d) { d.Less[0].txi->TxiLead->ConfirmedRound = 14; },
       "receive-list difference does not give the receive hash - round:16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byHashList(q1, 12, c.tamper).err.text(), c.err) << c.name;
    // The same q1 goes through every case, so a change left behind by one refusal would also spoil
    // the next.
    EXPECT_EQ(listsOf(q1), before) << c.name;
    EXPECT_TRUE(q1.l.rewinds.empty()) << c.name;
  }
  EXPECT_EQ(q1.h.ApplyRecvInfosHashListDiff({}, nullptr, nullptr, 12, 16).err.text(), "no receive-list difference");
  // A table larger than Q's target could ask for is not decoded.
  RecvInfoIblt big(5000);
  EXPECT_FALSE(q1.h.ExtractRecvInfosIbltDiff(12, 16, big).ok);
  // Three cells are too few for the three keys on which the lists differ, so decoding fails and is
  // reported through ok.
  RecvInfoIblt small = a.h.GenerateRecvInfosIblt(12, 16, 3);
  EXPECT_FALSE(q1.h.ExtractRecvInfosIbltDiff(12, 16, small).ok);
}

}  // namespace
}  // namespace qc::ledger::recvinfo
