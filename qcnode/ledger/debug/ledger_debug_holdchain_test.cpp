// The jump-link proof dump and the side-by-side dump of a held account's
// last transactions.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/debug/ledgerdump.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::testing {
using debug::DebugDumpJumpLinkProof;

namespace {

std::vector<std::string> hcdtLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string hcdtHex(const Digest& d) { return util::strfmt::Sprintf("%x", d); }

TEST(HoldChainDump, ProofOfTwoHeightDigestsAndThreeSiblingsIsSevenLines) {
  EXPECT_EQ(DebugDumpJumpLinkProof(nullptr), "");
  types::HSMT::JumpLinkProof p;
  p.HeightProof = {Dig(1), Dig(2)};
  p.LinkProof.AddHash(1, Dig(3));
  p.LinkProof.AddHash(0, Dig(4));
  p.LinkProof.AddHash(1, Dig(5));
  const std::string text = DebugDumpJumpLinkProof(&p);
  const std::vector<std::string> lines = hcdtLines(text);
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], std::string(48, '>') + " JumpLinkProof start " + std::string(48, '>'));
  EXPECT_EQ(lines[1], "0th height proof:" + hcdtHex(Dig(1)));
  EXPECT_EQ(lines[2], "1th height proof:" + hcdtHex(Dig(2)));
  EXPECT_EQ(lines[3], "0th link proof:(1, &" + hcdtHex(Dig(3)) + ")");
  EXPECT_EQ(lines[4], "1th link proof:(0, &" + hcdtHex(Dig(4)) + ")");
  EXPECT_EQ(lines[5], "2th link proof:(1, &" + hcdtHex(Dig(5)) + ")");
  EXPECT_EQ(lines[6], std::string(48, '<') + " JumpLinkProof end " + std::string(50, '<'));
  EXPECT_EQ(lines[1].size(), std::string("0th height proof:").size() + 64);

  // A peer's proof whose position words are fewer than its siblings still
  // dumps, the missing bits as 0.
  types::HSMT::JumpLinkProof bad;
  bad.LinkProof.Siblings = {Dig(6), Dig(7)};
  const std::vector<std::string> badLines = hcdtLines(DebugDumpJumpLinkProof(&bad));
  ASSERT_EQ(badLines.size(), 4u);
  EXPECT_EQ(badLines[2], "1th link proof:(0, &" + hcdtHex(Dig(7)) + ")");
}

struct HoldChainFixture {
  HoldChainFixture() : l(*env.ledger) {}
  // A ledger chain of n transactions; the held chain holds the first `held`.
  void Chain(const Address& a, int n, int held) {
    OpenTestAccount(l, a, 5);
    for (int i = 0; i < n; ++i) AppendTestTx(l, a, NextTransfer(l, a, 10 + i, 1));
    ASSERT_FALSE(env.hold.AddAccount(a, 5));
    for (int h = 0; h < held; ++h) {
      Result<TxPtr> tx = l.GetAccountTx(a, h);
      ASSERT_TRUE(tx.ok());
      Error e = env.hold.InsertAccountTx(a, *tx);
      ASSERT_FALSE(e) << e.text();
    }
  }
  LedgerEnv env;
  Ledger& l;
};

TEST(HoldChainDump, LastTenHeightsNewestFirstFromBothSides) {
  HoldChainFixture f;
  const Address a = Addr(3);
  f.Chain(a, 25, 20);
  const std::vector<std::string> lines = hcdtLines(f.l.DebugDumpHoldTxChain(a));
  ASSERT_EQ(lines.size(), 2u + 10u + 5u) << "ledger heights 24..15, held 19..15";
  EXPECT_EQ(lines.front(), std::string(48, '>') + " HoldTxChain start " + std::string(48, '>'));
  EXPECT_EQ(lines.back(), std::string(48, '<') + " HoldTxChain end " + std::string(50, '<'));
  std::vector<std::string> want;
  for (int p = 24; p >= 15; --p) {
    Result<TxPtr> tx = f.l.GetAccountTx(a, p);
    ASSERT_TRUE(tx.ok());
    const Result<Digest> link = types::CalculateLinkHash(tx->get());
    ASSERT_TRUE(link.ok());
    const std::string values =
        util::strfmt::Sprintf(" tx > LinkHash:%s, round:%d", hcdtHex(*link), static_cast<int64_t>((*tx)->Round));
    if (p <= 19) want.push_back(std::to_string(p) + "th height hold" + values);
    want.push_back(std::to_string(p) + "th height ledger" + values);
  }
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), want);
}

TEST(HoldChainDump, ShortEmptyAndUnheldAccounts) {
  HoldChainFixture f;
  const Address three = Addr(3), empty = Addr(4), unheld = Addr(5);
  f.Chain(three, 3, 3);
  f.Chain(empty, 0, 0);
  OpenTestAccount(f.l, unheld, 5);
  AppendTestTx(f.l, unheld, NextTransfer(f.l, unheld, 10, 1));

  const std::vector<std::string> lines = hcdtLines(f.l.DebugDumpHoldTxChain(three));
  ASSERT_EQ(lines.size(), 8u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[1 + 2 * i].rfind(std::to_string(2 - i) + "th height hold tx > ", 0), 0u) << lines[1 + 2 * i];
    EXPECT_EQ(lines[2 + 2 * i].rfind(std::to_string(2 - i) + "th height ledger tx > ", 0), 0u) << lines[2 + 2 * i];
  }
  EXPECT_EQ(hcdtLines(f.l.DebugDumpHoldTxChain(empty)).size(), 2u) << "the two banners alone";
  EXPECT_EQ(f.l.DebugDumpHoldTxChain(unheld), "") << "known to the ledger, not held";
  EXPECT_EQ(f.l.DebugDumpHoldTxChain(Addr(6)), "") << "unknown to both";
}

}  // namespace
}  // namespace qc::ledger::testing
