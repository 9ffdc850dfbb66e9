#include "network/peerxnet/fast_channel/hearing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qc::network::peerxnet::fast_channel {
namespace {

constexpr int64_t kHeardSec = 1'000'000'000;
constexpr types::LocalTime kLearntAt = 1'000 * kHeardSec;

types::LocalTime At(int64_t sec) { return kLearntAt + sec * kHeardSec; }

// A member learnt at kLearntAt, health passes at the given seconds after it
// (each asks the members due first, as the node's pass does), and when it is
// heard: the pass (if any) that drops it.
TEST(MemberHearing, WhoIsDroppedAndWhen) {
  constexpr ChMemberID dna = 0x42;
  const struct {
    const char* name;
    std::vector<int64_t> passes;  // seconds after the learning
    int64_t heardAt;              // < 0: never
    int64_t learntAgainAt;        // < 0: never
    int droppedAtPass;            // index into passes, -1: never
  } cases[] = {
      {"never heard: dropped at the first pass past the time", {12, 24, 36, 48, 60}, -1, -1, 3},
      {"never heard, passes 15 s apart: within the bound", {5, 20, 35, 50}, -1, -1, 3},
      {"a list naming it again renews nothing", {12, 24, 36, 48}, -1, 30, 3},
      {"asked at the pass past 30 s, dropped only 10 s after that", {20, 44, 50, 56}, -1, -1, 3},
      {"an answer to the ask keeps it", {12, 24, 36, 48, 60}, 40, -1, -1},
      {"heard once, it stays however long it is silent", {12, 24, 36, 48, 60, 200, 400, 800}, 1, -1, -1},
      {"a starved node's few passes drop nothing", {50, 100}, -1, -1, -1},
      {"the third pass of a starved node drops it", {50, 100, 101}, -1, -1, 2},
      {"three passes within the time drop nothing", {1, 2, 3, 4}, -1, -1, -1},
  };
  for (const auto& c : cases) {
    MemberHearing h;
    h.Learnt(dna, kLearntAt);
    int dropped = -1;
    bool heard = false;
    for (size_t p = 0; p < c.passes.size(); ++p) {
      const int64_t at = c.passes[p];
      if (!heard && c.heardAt >= 0 && c.heardAt <= at) {
        h.Heard(dna, At(c.heardAt));
        heard = true;
      }
      if (c.learntAgainAt >= 0 && c.learntAgainAt <= at) h.Learnt(dna, At(c.learntAgainAt));
      (void)h.TakeDueAsks(At(at), nullptr);
      const std::vector<ChMemberID> out = h.Pass({dna}, At(at));
      if (!out.empty() && dropped < 0) dropped = static_cast<int>(p);
    }
    EXPECT_EQ(dropped, c.droppedAtPass) << c.name;
  }
}

// Records follow the members held: one held without a record (taken in
// while the records were cleared) gets one at the pass and its time starts
// there; one no more held loses its record, and a word for a member not
// held yet is kept for when it is taken in.
TEST(MemberHearing, RecordsFollowTheMembersHeld) {
  MemberHearing h;
  h.Learnt(1, kLearntAt);
  h.Learnt(2, kLearntAt);
  EXPECT_TRUE(h.Pass({1, 2, 3}, At(100)).empty());
  EXPECT_EQ(h.Len(), 3u);
  EXPECT_EQ(h.TakeDueAsks(At(100), nullptr).size(), 2u) << "3 is not due yet";
  (void)h.Pass({1, 2, 3}, At(110));
  EXPECT_EQ(h.Pass({1, 2, 3}, At(120)), (std::vector<ChMemberID>{1, 2}));
  (void)h.Pass({1, 3}, At(121));
  EXPECT_EQ(h.Len(), 2u);
  h.Forget(3);
  EXPECT_EQ(h.Len(), 1u);

  MemberHearing e;
  e.Heard(9, At(0));  // its claim came before it was taken in
  e.Learnt(9, At(1));
  EXPECT_TRUE(e.EverHeard(9));
  EXPECT_TRUE(e.TakeDueAsks(At(100), nullptr).empty());
  for (int64_t sec : {50, 100, 150}) EXPECT_TRUE(e.Pass({9}, At(sec)).empty());
  e.Learnt(10, At(0));
  EXPECT_FALSE(e.EverHeard(10)) << "learnt is not heard";
}

// A member speaks for others beyond its channel peers up to the bound at a
// time: past it the word is refused and the member stays unheard (and is
// dropped); once the old words are 45 s old it may speak for new ones.
TEST(MemberHearing, AMemberSpeaksForABoundedNumberOfOthers) {
  constexpr ChMemberID sender = 0x1, other = 0x2;
  MemberHearing h;
  std::vector<ChMemberID> held{sender, other};
  h.Heard(sender, kLearntAt);
  h.Heard(other, kLearntAt);
  for (ChMemberID m = 100; m <= 100 + MAX_MEMBERS_VOUCHED_PER_SENDER; ++m) {
    h.Learnt(m, kLearntAt);
    held.push_back(m);
  }
  const ChMemberID past = 100 + MAX_MEMBERS_VOUCHED_PER_SENDER;
  for (ChMemberID m = 100; m < past; ++m) EXPECT_TRUE(h.VouchedBeyondPeers(sender, m, At(30))) << m;
  EXPECT_FALSE(h.VouchedBeyondPeers(sender, past, At(30)));
  EXPECT_TRUE(h.VouchedBeyondPeers(sender, 100, At(31))) << "one it speaks for already";
  std::vector<ChMemberID> dropped;
  for (int64_t sec : {12, 24, 36, 48}) {
    (void)h.TakeDueAsks(At(sec), nullptr);
    dropped = h.Pass(held, At(sec));
  }
  EXPECT_EQ(dropped, (std::vector<ChMemberID>{past})) << "the one refused stays unheard";
  // Each sender has its own bound; and 45 s on, the first may speak for
  // another one.
  EXPECT_TRUE(h.VouchedBeyondPeers(other, past, At(49)));
  EXPECT_FALSE(h.VouchedBeyondPeers(sender, past + 1, At(74)));
  EXPECT_TRUE(h.VouchedBeyondPeers(sender, past + 1, At(76)));
}

// Past the bound of asks a pass makes, the members due are left unasked
// (counted) until the next pass, and dropped all the same: one that answers
// is heard.
TEST(MemberHearing, AsksPastTheBoundOfAPassAreCountedAndDropNoLessMembers) {
  constexpr size_t many = MAX_UNHEARD_ASKS_PER_PASS + 8;
  MemberHearing h;
  std::vector<ChMemberID> held;
  for (ChMemberID m = 1; m <= many; ++m) {
    h.Learnt(m, kLearntAt);
    held.push_back(m);
  }
  size_t unasked = 99;
  EXPECT_TRUE(h.TakeDueAsks(At(29), &unasked).empty());
  EXPECT_EQ(unasked, 0u);
  const std::vector<ChMemberID> asked = h.TakeDueAsks(At(31), &unasked);
  EXPECT_EQ(asked.size(), MAX_UNHEARD_ASKS_PER_PASS);
  EXPECT_EQ(unasked, 8u);
  EXPECT_EQ(h.TakeDueAsks(At(35), &unasked).size(), 8u) << "those left unasked are asked at the next pass";
  EXPECT_EQ(unasked, 0u);
  h.Heard(asked.front(), At(33));
  std::vector<ChMemberID> dropped;
  for (int64_t sec : {12, 24, 46}) dropped = h.Pass(held, At(sec));
  EXPECT_EQ(dropped.size(), many - 1);
  EXPECT_EQ(std::count(dropped.begin(), dropped.end(), asked.front()), 0) << "it answered";
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_channel
