/*
 * Checks that TracePrint delivers a trace line, with or without arguments, to an object that only
 * shares the Print signature and does not derive from Traits.
 */
#include "network/consensus/traits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::network::consensus {
namespace {

// Records what reaches a Print hook, formatted as the node's logger would.
struct PrintRecorder {
  struct Line {
    uint64_t flag;
    unsigned level;
    std::string text;
  };
  std::vector<Line> lines;
  std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format, util::clog::Args args) {
    // Formatting happens inside the call because the argument array that TracePrint packs lives
    // only until Print returns.
    lines.push_back({flag, level, util::strfmt::Format(format, args)});
    return {static_cast<int>(lines.back().text.size()), {}};
  }
};

TEST(ConsensusTraits, TraceLinesReachThePrintHookUnderTheConsensusCategory) {
  PrintRecorder rec;
  Digest key{};
  key[0] = 0xab;
  key[1] = 0x01;
  Address voter{};
  voter[0] = 0x7f;
  // The %.2x verb is expected to show the first two bytes in hex, so 0x7f followed by a zero byte
  // prints as 7f00.
  TracePrint(rec, 9, "csc%d r%d s%d prevoteState, stage:%d, voter:%.2x, cand:%.2x\n", 0, RoundNum{12}, ShardNum{-1},
             VoteStage{2}, voter, key);
  TracePrint(rec, 3, "rs candidate does not exist\n");
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0].flag, 4u);
  EXPECT_EQ(rec.lines[0].level, 9u);
  EXPECT_EQ(rec.lines[0].text, "csc0 r12 s-1 prevoteState, stage:2, voter:7f00, cand:ab01\n");
  EXPECT_EQ(rec.lines[1].level, 3u);
  EXPECT_EQ(rec.lines[1].text, "rs candidate does not exist\n");
}

}  // namespace
}  // namespace qc::network::consensus
