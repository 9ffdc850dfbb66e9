#include "network/peerxnet/fast_channel/hearing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace qc::network::peerxnet::fast_channel {
namespace {

constexpr int64_t kHeardSec = 1'000'000'000;
constexpr types::LocalTime kLearntAt = 1'000 * kHeardSec;

// A member learnt at kLearntAt, health passes at the given seconds after it
// (each asks the members due first), and what is heard meanwhile: the pass
// (if any) that drops it.
TEST(MemberHearing, WhoIsDroppedAndWhen) {
  constexpr ChMemberID dna = 0x42;
  struct heardAt {
    int64_t sec;
    bool own;
  };
  const struct {
    const char* name;
    std::vector<int64_t> passes;  // seconds after the learning
    std::vector<heardAt> heard;
    int64_t learntAgainAt;  // < 0: never
    int droppedAtPass;      // index into passes, -1: never
  } cases[] = {
      {"never heard: dropped at the first pass past the time", {12, 24, 36, 48, 60}, {}, -1, 3},
      {"never heard, passes 15 s apart: within the bound", {5, 20, 35, 50}, {}, -1, 3},
      {"a list naming it again renews nothing", {12, 24, 36, 48}, {}, 30, 3},
      {"its own word every 70 s keeps it", {12, 24, 36, 48, 60, 72, 84, 96, 108, 120, 132, 144, 156, 168, 180},
       {{10, true}, {80, true}, {150, true}},
       -1,
       -1},
      {"a keep-health or a peer's word keeps it", {12, 24, 36, 48, 60}, {{20, false}, {45, false}}, -1, -1},
      {"heard once: dropped 150 s and three passes after it",
       {12, 24, 36, 48, 60, 72, 84, 96, 108, 120, 132, 144, 156, 168, 180},
       {{20, true}},
       -1,
       14},
      {"asked at the pass past 30 s, dropped only 10 s after that", {20, 44, 50, 56}, {}, -1, 3},
      {"an answer to the ask keeps it", {12, 24, 36, 48, 60}, {{40, false}}, -1, -1},
      {"a starved node's few passes drop nothing", {50, 100}, {}, -1, -1},
      {"the third pass of a starved node drops it", {50, 100, 101}, {}, -1, 2},
      {"three passes within the time drop nothing", {1, 2, 3, 4}, {}, -1, -1},
  };
  for (const auto& c : cases) {
    MemberHearing h;
    h.Learnt(dna, kLearntAt);
    int dropped = -1;
    size_t next = 0;
    for (size_t p = 0; p < c.passes.size(); ++p) {
      const int64_t at = c.passes[p];
      for (; next < c.heard.size() && c.heard[next].sec <= at; ++next)
        h.Heard(dna, c.heard[next].own, kLearntAt + c.heard[next].sec * kHeardSec);
      if (c.learntAgainAt >= 0 && c.learntAgainAt <= at) h.Learnt(dna, kLearntAt + c.learntAgainAt * kHeardSec);
      // As at the node's pass: the asks first, then the drops.
      (void)h.TakeDueAsks(kLearntAt + at * kHeardSec, nullptr);
      const std::vector<ChMemberID> out = h.Pass({dna}, kLearntAt + at * kHeardSec);
      if (!out.empty() && dropped < 0) dropped = static_cast<int>(p);
    }
    EXPECT_EQ(dropped, c.droppedAtPass) << c.name;
  }
}

// Records follow the members held; the own word alone tells a peer that
// sends words from one that sends none.
TEST(MemberHearing, RecordsFollowTheMembersAndWordlessPeersAreTold) {
  MemberHearing h;
  h.Learnt(1, kLearntAt);
  h.Learnt(2, kLearntAt);
  // A member held without a record (taken in while the records were
  // cleared) is given one at the pass, not dropped at once; the others
  // need their three passes.
  EXPECT_TRUE(h.Pass({1, 2, 3}, kLearntAt + 100 * kHeardSec).empty());
  EXPECT_EQ(h.Len(), 3u);
  EXPECT_EQ(h.TakeDueAsks(kLearntAt + 100 * kHeardSec, nullptr).size(), 2u);
  (void)h.Pass({1, 2, 3}, kLearntAt + 110 * kHeardSec);
  EXPECT_EQ(h.Pass({1, 2, 3}, kLearntAt + 120 * kHeardSec), (std::vector<ChMemberID>{1, 2}));
  // One no more held loses its record.
  (void)h.Pass({1, 3}, kLearntAt + 121 * kHeardSec);
  EXPECT_EQ(h.Len(), 2u);
  h.Forget(3);
  EXPECT_EQ(h.Len(), 1u);

  MemberHearing w;
  w.Learnt(7, kLearntAt);
  w.Learnt(8, kLearntAt);
  for (int64_t s = 5; s <= 60; s += 5) {
    w.Heard(7, false, kLearntAt + s * kHeardSec);  // keep-health only
    w.Heard(8, s % 15 == 0, kLearntAt + s * kHeardSec);
  }
  // Without any word: told 35 s after it was learnt (its first word comes
  // within 20 s and a pass); with words: 130 s after the last one.
  EXPECT_FALSE(w.Wordless(7, kLearntAt + 34 * kHeardSec));
  EXPECT_TRUE(w.Wordless(7, kLearntAt + 36 * kHeardSec));
  EXPECT_FALSE(w.Wordless(8, kLearntAt + 189 * kHeardSec));
  EXPECT_TRUE(w.Wordless(8, kLearntAt + 190 * kHeardSec));
  // Learnt is not heard; a claim or a keep-health is.
  MemberHearing e;
  e.Learnt(9, kLearntAt);
  EXPECT_FALSE(e.EverHeard(9));
  e.Heard(9, false, kLearntAt);
  EXPECT_TRUE(e.EverHeard(9));
  EXPECT_FALSE(w.Wordless(9, kLearntAt + 61 * kHeardSec)) << "no record, no word to give";
}

// A member speaks for others beyond its channel peers up to the bound at a
// time: past it the word is refused and the member stays unheard (and is
// dropped); once the old words are 45 s old it may speak for new ones.
TEST(MemberHearing, AMemberSpeaksForABoundedNumberOfOthers) {
  constexpr ChMemberID sender = 0x1, other = 0x2;
  const auto at = [](int64_t sec) { return kLearntAt + sec * kHeardSec; };
  MemberHearing h;
  std::vector<ChMemberID> held{sender, other};
  for (ChMemberID m = 100; m <= 100 + MAX_MEMBERS_VOUCHED_PER_SENDER; ++m) {
    h.Learnt(m, kLearntAt);
    held.push_back(m);
  }
  const ChMemberID past = 100 + MAX_MEMBERS_VOUCHED_PER_SENDER;
  for (ChMemberID m = 100; m < past; ++m) EXPECT_TRUE(h.VouchedBeyondPeers(sender, m, at(30))) << m;
  EXPECT_FALSE(h.VouchedBeyondPeers(sender, past, at(30)));
  EXPECT_TRUE(h.VouchedBeyondPeers(sender, 100, at(31))) << "one it speaks for already";
  std::vector<ChMemberID> dropped;
  for (int64_t sec : {12, 24, 36, 48}) {
    (void)h.TakeDueAsks(at(sec), nullptr);
    dropped = h.Pass(held, at(sec));
  }
  EXPECT_EQ(dropped, (std::vector<ChMemberID>{past})) << "the one refused stays unheard";
  // Each sender has its own bound; and 45 s on, the first may speak for
  // another one.
  EXPECT_TRUE(h.VouchedBeyondPeers(other, past, at(49)));
  EXPECT_FALSE(h.VouchedBeyondPeers(sender, past + 1, at(74)));
  EXPECT_TRUE(h.VouchedBeyondPeers(sender, past + 1, at(76)));
}

// Past the bound of asks a pass makes, the members due are left unasked
// (counted) until the next pass, and dropped all the same: one that answers
// is heard.
TEST(MemberHearing, AsksPastTheBoundOfAPassAreCountedAndDropNoLessMembers) {
  const auto at = [](int64_t sec) { return kLearntAt + sec * kHeardSec; };
  constexpr size_t many = MAX_UNHEARD_ASKS_PER_PASS + 8;
  MemberHearing h;
  std::vector<ChMemberID> held;
  for (ChMemberID m = 1; m <= many; ++m) {
    h.Learnt(m, kLearntAt);
    held.push_back(m);
  }
  size_t unasked = 99;
  EXPECT_TRUE(h.TakeDueAsks(at(29), &unasked).empty());
  EXPECT_EQ(unasked, 0u);
  const std::vector<ChMemberID> asked = h.TakeDueAsks(at(31), &unasked);
  EXPECT_EQ(asked.size(), MAX_UNHEARD_ASKS_PER_PASS);
  EXPECT_EQ(unasked, 8u);
  EXPECT_EQ(h.TakeDueAsks(at(35), &unasked).size(), 8u) << "those left unasked are asked at the next pass";
  EXPECT_EQ(unasked, 0u);
  h.Heard(asked.front(), false, at(33));
  std::vector<ChMemberID> dropped;
  for (int64_t sec : {12, 24, 46}) dropped = h.Pass(held, at(sec));
  EXPECT_EQ(dropped.size(), many - 1);
  EXPECT_EQ(std::count(dropped.begin(), dropped.end(), asked.front()), 0) << "it answered";
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
