#include <gtest/gtest.h>

#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::TempDir;
using testing::DefaultVoters;
using testing::LedgerOn;
using testing::MakeRS;

// A local chain of round states at heights 1..4 for rounds 10, 12, 14, 16.
struct SyncEnv {
  TempDir dir;
  LedgerOn on{dir.path};
  VmLedger& l = *on.ledger;
  std::vector<VmRoundState> chain;
  SyncEnv() {
    on.last = 1000;
    const VmRoundState* prev = nullptr;
    for (BlockHeight h = 1; h <= 4; ++h) {
      chain.push_back(rs(h, 8 + 2 * h, prev));
      EXPECT_FALSE(l.PushRoundState(chain.back(), chain.back().SignInfo.Validators, {}).second);
      prev = &chain.back();
    }
  }
  static VmRoundState rs(BlockHeight h, RoundNum round, const VmRoundState* prev, uint8_t variant = 0) {
    VmRoundState s = MakeRS(h, round, prev, types::BlankDigest, nullptr);
    s.Core.CStateHash = testing::D(static_cast<uint8_t>(round + variant));
    s.SignInfo.Validators = DefaultVoters().Sign(s);
    return s;
  }
  // Every stored round state's bytes by height.
  std::map<BlockHeight, types::Bytes> dump() {
    std::map<BlockHeight, types::Bytes> out;
    std::vector<BlockHeight> keys;
    EXPECT_FALSE(l.storage.roundStateStorage.GetKeys(keys));
    for (BlockHeight k : keys) out[k] = l.storage.roundStateStorage.Dump(k).value();
    return out;
  }
};

TEST(VmRSSync, ListsAndProofs) {
  SyncEnv e;
  EXPECT_TRUE(e.l.GetRoundStateList(5, nullptr, 9, nullptr).empty());
  auto all = e.l.GetRoundStateList(2, nullptr, 3, nullptr);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->Core.Height, 3u);
  EXPECT_EQ(all[1]->Core.Height, 2u);
  const Digest link3 = e.chain[2].CalculateLinkHash();
  EXPECT_EQ(e.l.GetRoundStateList(1, nullptr, 3, &link3).size(), 3u);
  const Digest wrong = testing::D(1);
  EXPECT_TRUE(e.l.GetRoundStateList(1, &wrong, 3, nullptr).empty());

  const Digest from1 = e.chain[0].CalculateLinkHash();
  auto p12 = e.l.GenerateRoundStateProof(nullptr, 1, &from1, 2, &from1);
  ASSERT_TRUE(p12);
  EXPECT_EQ(p12->GetCount(), 0);
  const Digest prev4 = e.chain[3].Core.PrevLink;
  auto p14 = e.l.GenerateRoundStateProof(nullptr, 1, &from1, 4, &prev4);
  ASSERT_TRUE(p14);
  EXPECT_EQ(p14->GetCount(), 2);
  EXPECT_EQ(p14->ComputeProof(from1, false), prev4);
  EXPECT_FALSE(e.l.GenerateRoundStateProof(nullptr, 1, &from1, 4, &from1));
}

TEST(VmRSSync, ConnectsReplacesTopAndGoesOn) {
  SyncEnv e;
  // A competing state for round 16 linked to height 3, then round 18 on it.
  VmRoundState alt4 = SyncEnv::rs(4, 16, &e.chain[2], 1);
  VmRoundState r5 = SyncEnv::rs(5, 18, &alt4);
  int marks = 0;
  EXPECT_EQ(e.l.RestoreRoundStateChain({r5, alt4}, [&](RoundNum) { ++marks; }), 2u);
  EXPECT_EQ(marks, 2);
  EXPECT_EQ(e.l.GetLatestNextRound(), 18u);
  EXPECT_EQ(e.l.GetRoundState(4)->CalculateLinkHash(), alt4.CalculateLinkHash());
  EXPECT_EQ(e.dump().size(), 5u);
  // The same competing state as the last entry is passed over; so is a list
  // of older states.
  VmRoundState alt5 = SyncEnv::rs(5, 18, &alt4, 2);
  EXPECT_EQ(e.l.RestoreRoundStateChain({alt5}, nullptr), 0u);
  EXPECT_EQ(e.l.RestoreRoundStateChain({e.chain[0], e.chain[1]}, nullptr), 0u);
  EXPECT_EQ(e.l.GetLatestNextRound(), 18u);
}

TEST(VmRSSync, GapReplacesTheChainOnlyWhenVerified) {
  SyncEnv e;
  VmRoundState g1 = SyncEnv::rs(7, 30, nullptr);
  g1.Core.PrevNextRound = 25;
  g1.Core.PrevLink = testing::D(3);
  g1.SignInfo.Validators = DefaultVoters().Sign(g1);
  VmRoundState g2 = SyncEnv::rs(8, 32, &g1);
  EXPECT_EQ(e.l.RestoreRoundStateChain({g1, g2}, nullptr), 2u);
  auto after = e.dump();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.begin()->first, 7u);
  EXPECT_EQ(e.l.GetLatestNextRound(), 32u);
}

TEST(VmRSSync, RefusedListsLeaveTheStoreAsItWas) {
  struct Case {
    const char* name;
    std::function<void(std::vector<VmRoundState>&)> damage;
  };
  const Case cases[] = {
      {"a bad signature", [](std::vector<VmRoundState>& l) { l[1].SignInfo.Validators[0].Sign[9] ^= 1; }},
      {"under two thirds", [](std::vector<VmRoundState>& l) { l[0].SignInfo.Validators.resize(2); }},
      {"a repeated voter",
       [](std::vector<VmRoundState>& l) { l[1].SignInfo.Validators[2] = l[1].SignInfo.Validators[0]; }},
      {"not linked", [](std::vector<VmRoundState>& l) { l[1].Core.PrevLink = testing::D(8); }},
  };
  for (const Case& c : cases) {
    SyncEnv e;
    // Both a gap list (would wipe) and a list on top (would extend).
    VmRoundState g1 = SyncEnv::rs(7, 30, nullptr);
    g1.Core.PrevNextRound = 25;
    g1.SignInfo.Validators = DefaultVoters().Sign(g1);
    VmRoundState g2 = SyncEnv::rs(8, 32, &g1);
    VmRoundState t5 = SyncEnv::rs(5, 18, &e.chain[3]);
    VmRoundState t6 = SyncEnv::rs(6, 20, &t5);
    for (std::vector<VmRoundState> list : {std::vector<VmRoundState>{g1, g2}, std::vector<VmRoundState>{t5, t6}}) {
      c.damage(list);
      const auto before = e.dump();
      EXPECT_EQ(e.l.RestoreRoundStateChain(list, nullptr), 0u) << c.name;
      EXPECT_EQ(e.dump(), before) << c.name;
      EXPECT_EQ(e.l.GetLatestNextRound(), 16u) << c.name;
    }
  }
}

TEST(VmRSSync, OlderPreviousRoundIsAFork) {
  SyncEnv e;
  int critical = 0;
  e.l.SetCriticalErrorCallback([&](const std::string&) { ++critical; });
  VmRoundState f = SyncEnv::rs(5, 18, &e.chain[2]);  // names round 14, the local latest is 16
  EXPECT_EQ(e.l.RestoreRoundStateChain({f}, nullptr), 0u);
  EXPECT_EQ(critical, 1);
}

// A runner that starts with an empty engine knows no committee: before,
// every round state it was offered was refused ("no committee"), so it could
// never catch up. It now weighs the newest state of a linked list against
// the engine's runners as the node's world records them (more than two
// thirds of them, each with its key); the states below are bound to it by
// their links, so the early states of the engine, signed by a smaller
// committee, come along.
TEST(VmRSSync, AMemberWithoutCommitteeWeighsTheNewestStateAgainstTheRunners) {
  const testing::Voters runners(4, 2);
  // Keys of another seed; the fifth (0x44) is no runner.
  const testing::Voters others(5, 3);
  // Heights 1 and 2 signed by the first runner alone, height 3 by `signers`.
  auto chain = [&](const std::vector<int>& signers, bool strangerToo) {
    std::vector<VmRoundState> list;
    const VmRoundState* prev = nullptr;
    for (BlockHeight h = 1; h <= 3; ++h) {
      VmRoundState s = MakeRS(h, 8 + 2 * h, prev, types::BlankDigest, nullptr);
      const std::vector<VoteInfo> all = runners.Sign(s);
      if (h < 3) {
        s.SignInfo.Validators = {all[0]};
      } else {
        for (int i : signers) s.SignInfo.Validators.push_back(all[i]);
        if (strangerToo) s.SignInfo.Validators.push_back(others.Sign(s)[4]);
      }
      list.push_back(s);
      prev = &list.back();
    }
    return list;
  };
  enum Committee { none, unknownRunners, runnersKnown, committeeKnown };
  struct Case {
    const char* name;
    Committee committee;
    std::vector<int> signers;
    bool strangerToo;
    bool badSignature;
    bool taken;
  };
  const Case cases[] = {
      {"three of four runners", runnersKnown, {0, 1, 3}, false, false, true},
      {"all runners and a stranger", runnersKnown, {0, 1, 2, 3}, true, false, true},
      {"no runner check (as before)", none, {0, 1, 3}, false, false, false},
      {"the world names no runners", unknownRunners, {0, 1, 3}, false, false, false},
      {"the member knows its committee", committeeKnown, {0, 1, 3}, false, false, false},
      {"two of four runners", runnersKnown, {0, 2}, false, false, false},
      {"two runners and a stranger", runnersKnown, {0, 2}, true, false, false},
      {"a repeated runner", runnersKnown, {0, 1, 1}, false, false, false},
      {"a bad signature", runnersKnown, {0, 1, 3}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LedgerOn on{dir.path};
    on.last = 1000;
    VmLedger& l = *on.ledger;
    // No member: no key, no weight.
    l.SetRoundStateCommittee([](const Address&, RoundNum, VPKeyAnswer answer) { return answer(nullptr); },
                             [](const Address&, RoundNum) { return 0; }, [](RoundNum) { return 0; });
    if (c.committee != none) {
      l.SetRunnersWithoutCommittee(
          [&c, &runners](RoundNum) -> std::optional<VmRunnerList> {
            if (c.committee == committeeKnown || c.committee == unknownRunners) return std::nullopt;
            return VmRunnerList{runners.order, std::nullopt};
          },
          runners.Lookup());
    }
    std::vector<VmRoundState> list = chain(c.signers, c.strangerToo);
    if (c.badSignature) list[2].SignInfo.Validators[1].Sign[9] ^= 1;
    // The newest alone, as the survey's answer is judged, and the list.
    EXPECT_EQ(!l.verifyRSSignNow(list.back().SignInfo, list.back()), c.taken);
    std::vector<VmRoundState> newestFirst(list.rbegin(), list.rend());
    EXPECT_EQ(!l.VerifyLinkedRoundStates(newestFirst, true), c.taken);
    EXPECT_EQ(l.RestoreRoundStateChain(list, nullptr), c.taken ? 3u : 0u);
    EXPECT_EQ(l.GetLatestNextRound(), c.taken ? 14u : 0u);
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
