/*
 * Checks the list comparisons by building small maps, running them through the code and turning
 * the results into short texts that a table can hold. The cmp helpers build entries, records and
 * maps, and cmpText prints a result as receiver bytes with entry heights. Receive entries are run
 * twice, once as receive lists and once as timeout lists, while incentive entries have their own
 * table and printers. The last test checks the count over a less map built by hand.
 */
#include "ledger/recvinfo/recvinfo_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfodef_test.h"

namespace qc::ledger::recvinfo {
namespace {

using namespace recvtest;

// The incentive list comes before the timeout list in the arguments, so a timeout-only record
// needs two empty lists first.
AccountRecvInfoPtr cmpAccount(const Address& a, TxRecvInfos txs, IncentiveRecvInfos incs = {}, TxRecvInfos tmo = {}) {
  auto acc = std::make_shared<accountRecvInfo>();
  acc->addr = a;
  acc->txRecvInfos = std::move(txs);
  acc->incentiveRecvInfos = std::move(incs);
  acc->timeoutRecvInfos = std::move(tmo);
  return acc;
}

// Each record is stored under its own full address, so of two records with the same address the
// later one replaces the earlier.
AccountRecvInfoMap cmpMap(std::vector<AccountRecvInfoPtr> accs) {
  AccountRecvInfoMap m;
  for (auto& a : accs) m[a->addr] = a;
  return m;
}

// "receiver:height,height;receiver:..." of a list map, receivers by their
// first byte, heights of each entry's key.
std::string cmpText(const TxRecvInfoListMap& m) {
  // Only the first address byte is printed, so two receivers that differ in later bytes look the
  // same in the text. An empty list still prints its receiver, as in "1:;", which keeps it apart
  // from a receiver that is not there at all.
  std::string out;
  for (const auto& [addr, list] : m) {
    out += std::to_string(addr[0]) + ":";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + std::to_string(list[i]->GetKey().Height);
    out += ";";
  }
  return out;
}
// Only the first record of a pair is printed; the second was matched by key. The text therefore
// shows which entries differ, not in what way.
std::string cmpText(const TxRecvInfoPairMap& m) {
  std::string out;
  for (const auto& [addr, pairs] : m) {
    out += std::to_string(addr[0]) + ":";
    for (size_t i = 0; i < pairs.size(); ++i) out += (i ? "," : "") + std::to_string(pairs[i].first->GetKey().Height);
    out += ";";
  }
  return out;
}

// A follow of 0 leaves TxiFollow null, so it means no follow and not a follow confirmed in round
// 0.
TxRecvInfoPtr cmpEntry(uint8_t sender, TxHeight h, RoundNum lead, RoundNum follow = 0) {
  TxRecvInfoPtr e = TestEntry(TestAddr(sender), h, lead);
  if (follow) e->TxiFollow = std::make_shared<TxiState>(TestFollow(3, 20, e->Sender, h), follow);
  return e;
}

TEST(RecvListComparison, ReceiveEntriesMoreLessDiff) {
  const Address r1 = TestAddr(1), r2 = TestAddr(2);
  // The same first 20 bytes as r1, another full address.
  const Address r1b = TestAddr(1, 9);
  // The entries are shared by several cases below, so a variant has to be made from a clone and
  // never by changing these.
  const TxRecvInfoPtr e4 = cmpEntry(5, 4, 10), e6 = cmpEntry(5, 6, 10), e7 = cmpEntry(6, 7, 10, 12);
  TxRecvInfoPtr e4later = e4->clone();
  e4later->SetLeadConfirmedRound(11, false);
  TxRecvInfoPtr e7other = e7->clone();
  // This needs clone to give the copy a TxiFollow of its own. If both records shared one, e7 would
  // change as well and the case with another follow round would find no difference.
  e7other->TxiFollow->ConfirmedRound = 13;
  struct Case {
    const char* name;
    AccountRecvInfoMap a, b;
    std::string more, less, diff;
  } cases[] = {
      {"equal lists", cmpMap({cmpAccount(r1, {e4, e6})}), cmpMap({cmpAccount(r1, {e4->clone(), e6->clone()})}), "", "",
       ""},
      {"account only in the first", cmpMap({cmpAccount(r1, {e4, e6})}), {}, "1:4,6;", "", ""},
      {"account only in the second", {}, cmpMap({cmpAccount(r2, {e7})}), "", "2:7;", ""},
      {"empty list only in the first", cmpMap({cmpAccount(r1, {})}), {}, "", "", ""},
      {"empty list only in the second", {}, cmpMap({cmpAccount(r1, {})}), "", "1:;", ""},
      {"entries on one side of a shared account", cmpMap({cmpAccount(r1, {e4, e7})}), cmpMap({cmpAccount(r1, {e6})}),
       "1:4,7;", "1:6;", ""},
      {"equal keys, other lead round", cmpMap({cmpAccount(r1, {e4, e6})}), cmpMap({cmpAccount(r1, {e4later, e6})}), "",
       "", "1:4;"},
      {"equal keys, other follow round", cmpMap({cmpAccount(r2, {e7})}), cmpMap({cmpAccount(r2, {e7other})}), "", "",
       "2:7;"},
      {"equal keys, follow on one side", cmpMap({cmpAccount(r2, {e7})}), cmpMap({cmpAccount(r2, {cmpEntry(6, 7, 10)})}),
       "", "", "2:7;"},
      {"same key address, other full address", cmpMap({cmpAccount(r1, {e4})}), cmpMap({cmpAccount(r1b, {e4})}), "1:4;",
       "1:4;", ""},
  };
  // The case with entries on one side shows the merge: e4 sorts before e6 and goes to more, e6
  // sorts before e7 and goes to less, and e7 is left over for more, giving "1:4,7;" and "1:6;".
  for (const Case& c : cases) {
    TxRecvInfoComparison got = compareTxRecvInfoList(c.a, c.b, 0);
    EXPECT_EQ(cmpText(got.more), c.more) << c.name;
    EXPECT_EQ(cmpText(got.less), c.less) << c.name;
    EXPECT_EQ(cmpText(got.diff), c.diff) << c.name;
    // The same walk over the timeout lists of swapped records.
    auto toTimeout = [](const AccountRecvInfoMap& m) {
      // The receive lists move to the timeout place and the receive place stays empty, so reading
      // the wrong list for riType 1 would give empty texts and fail the cases that expect entries.
      AccountRecvInfoMap out;
      for (const auto& [k, v] : m) out[k] = cmpAccount(v->addr, {}, {}, v->txRecvInfos);
      return out;
    };
    TxRecvInfoComparison tmo = compareTxRecvInfoList(toTimeout(c.a), toTimeout(c.b), 1);
    EXPECT_EQ(cmpText(tmo.more), c.more) << c.name << " (timeout)";
    EXPECT_EQ(cmpText(tmo.less), c.less) << c.name << " (timeout)";
    EXPECT_EQ(cmpText(tmo.diff), c.diff) << c.name << " (timeout)";
  }
}

// A contract's payment is matched by the referenced transaction, not by its sender.
TEST(RecvListComparison, VmLeadsMatchByReference) {
  const Address r = TestAddr(1);
  TxRecvInfoPtr v = TestVtxEntry(TestAddr(8), 6, 9);
  TxRecvInfoPtr sameRef = v->clone();
  // Only the sender changes. An empty diff therefore shows that isEqual, and not just the key
  // comparison, ignores the sender for such an entry.
  sameRef->Sender = TestAddr(3);
  TxRecvInfoComparison got = compareTxRecvInfoList(cmpMap({cmpAccount(r, {v})}), cmpMap({cmpAccount(r, {sameRef})}), 0);
  EXPECT_TRUE(got.more.empty());
  EXPECT_TRUE(got.less.empty());
  EXPECT_TRUE(got.diff.empty());
}

TEST(RecvListComparison, IncentiveEntries) {
  const Address r1 = TestAddr(1), r2 = TestAddr(2);
  // As in cmpEntry, a follow of 0 leaves the entry without one. The earned round is what the
  // printers below show, so it names the entry in the expected texts.
  auto inc = [](RoundNum earned, RoundNum follow = 0) {
    IncentiveRecvInfoPtr i = TestIncentiveInfo(1, earned, 5);
    if (follow) i->TxiFollow = std::make_shared<TxiState>(TestFollow(4, 20, TestAddr(1), 1), follow);
    return i;
  };
  auto text = [](const IncentiveRecvInfoListMap& m) {
    std::string out;
    for (const auto& [addr, list] : m) {
      out += std::to_string(addr[0]) + ":";
      for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + std::to_string(list[i]->EarnedRound);
      out += ";";
    }
    return out;
  };
  auto pairs = [](const IncentiveRecvInfoPairMap& m) {
    std::string out;
    for (const auto& [addr, list] : m) {
      out += std::to_string(addr[0]) + ":";
      for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + std::to_string(list[i].first->EarnedRound);
      out += ";";
    }
    return out;
  };
  IncentiveRecvInfoPtr i7 = inc(7), i8 = inc(8), i9 = inc(9), f7 = inc(7, 12);
  IncentiveRecvInfoPtr otherProof = inc(8);
  // Added to a separate entry with the same earned round as i8. Neither is given a follow by inc,
  // so the pair is expected in diff because of its proof, whereas f7 and i7 differ by the follow.
  otherProof->Proof.AddHash(1, Digest{});
  struct Case {
    const char* name;
    AccountRecvInfoMap a, b;
    std::string more, less, diff;
  } cases[] = {
      {"three only in the second", cmpMap({cmpAccount(r1, {})}), cmpMap({cmpAccount(r1, {}, {i7, i8, i9})}), "",
       "1:7,8,9;", ""},
      {"account only in the first, empty list", cmpMap({cmpAccount(r1, {})}), {}, "1:;", "", ""},
      {"account only in the second", {}, cmpMap({cmpAccount(r2, {}, {i9})}), "", "2:9;", ""},
      {"follow on one side", cmpMap({cmpAccount(r1, {}, {f7})}), cmpMap({cmpAccount(r1, {}, {i7})}), "", "", "1:7;"},
      {"other hash", cmpMap({cmpAccount(r1, {}, {i8})}), cmpMap({cmpAccount(r1, {}, {otherProof})}), "", "", "1:8;"},
      {"equal", cmpMap({cmpAccount(r1, {}, {i7, i8})}), cmpMap({cmpAccount(r1, {}, {i7->copy(), i8->copy()})}), "", "",
       ""},
  };
  // The rounds 10 and 30 are the same for all cases, so a differing hash comes from the entries
  // and not from the rounds. The first case has a record on both sides and goes through the merge,
  // while the one-sided cases copy the whole list, which is why an empty one gives "1:;" in more.
  for (const Case& c : cases) {
    IncentiveRecvInfoComparison got = compareIncentiveRecvInfoList(c.a, c.b, 10, 30);
    EXPECT_EQ(text(got.more), c.more) << c.name;
    EXPECT_EQ(text(got.less), c.less) << c.name;
    EXPECT_EQ(pairs(got.diff), c.diff) << c.name;
  }
  // The account with an empty incentive list is no receive-entry "more".
  EXPECT_TRUE(compareTxRecvInfoList(cmpMap({cmpAccount(r1, {})}), {}, 0).more.empty());
}

TEST(RecvListComparison, CountOfEntriesThatStillCount) {
  TxRecvInfoListMap less;
  // Five entries in two receivers: follows at 100, 99 and 101, and two without a follow, since the
  // last argument 0 means none.
  less[TestAddr(1)] = {cmpEntry(5, 1, 10, 100), cmpEntry(5, 2, 10, 99), cmpEntry(5, 3, 10), cmpEntry(5, 4, 10, 0)};
  less[TestAddr(2)] = {cmpEntry(6, 1, 10, 101)};
  // At 100 only the follow confirmed in round 99 drops out, leaving 100, 101 and the two entries
  // without a follow, so 4. The boundary is strict: a follow confirmed in the match round itself
  // is still counted.
  EXPECT_EQ(DebugCountExceptIfTxFollowConfirmedBeforeLastMatchRound(less, 100), 4);
  // With 0 every confirmed follow is left out.
  EXPECT_EQ(DebugCountExceptIfTxFollowConfirmedBeforeLastMatchRound(less, 0), 2);
}

}  // namespace
}  // namespace qc::ledger::recvinfo
