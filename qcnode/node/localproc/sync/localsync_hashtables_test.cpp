#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "ledger/ledger.h"
#include "node/localproc/sync/localsyncelems.h"
#include "node/localproc/testshard_test.h"
#include "types/assets/merkle.h"

namespace qc::node::localproc::sync {
namespace {

using lctest::TestShard;

Digest htDig(uint8_t a, uint8_t b) {
  Digest d{};
  d[0] = a;
  d[1] = b;
  return d;
}

ledger::VmPreviewHashTable htTable(RoundNum round, uint8_t seed) {
  ledger::VmPreviewHashTable t;
  t.hmtRound = round;
  t.hmt = std::shared_ptr<types::MerkleTree>(
      types::MerkleTree::BuildMerkleTreeFromDigestArray({htDig(seed, 1), htDig(seed, 2), htDig(seed, 3)}));
  return t;
}

// Round states 2, 3 and 4 over round 1; rounds 2 and 4 carry preview hashes
// (the roots of the tables of seeds 2 and 4), round 3 none.
struct htChain {
  std::vector<ledger::roundstate::RoundState> states;
  std::vector<ledger::VmPreviewHashTable> tables{htTable(2, 2), htTable(4, 4)};
  htChain() {
    for (RoundNum r = 2; r <= 4; ++r) {
      ledger::roundstate::RoundState rs;
      rs.Core.NextRound = r;
      rs.Core.PrevNextRound = r - 1;
      rs.Core.AcctHash = htDig(static_cast<uint8_t>(r), 9);
      if (r == 2) rs.Core.VmPreviewHash = tables[0].GetRootHash();
      if (r == 4) rs.Core.VmPreviewHash = tables[1].GetRootHash();
      states.push_back(rs);
    }
  }
  void PushTo(ledger::Ledger& l) const {
    for (const ledger::roundstate::RoundState& rs : states) l.roundStates.rsChain.pushRoundState(&rs);
  }
  const ledger::roundstate::RoundState& Goal() const { return states.back(); }
};

struct htOutcome {
  std::optional<Error> done;
  int expired = 0;
};

class VmPreviewTableSync : public ::testing::Test {
 protected:
  VmPreviewTableSync() : shard(2, true, true) {
    chain.PushTo(Requester());
    chain.PushTo(Answerer());
  }
  ledger::Ledger& Requester() { return *shard.Node(0).local; }
  ledger::Ledger& Answerer() { return *shard.Node(1).local; }

  htOutcome Run() {
    htOutcome out;
    LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
    Error err = RequestVmPreviewHashTableSync(
        *sc, th, chain.Goal(), [&out](Error e) { out.done = e; }, [&out] { ++out.expired; });
    EXPECT_FALSE(err) << err.text();
    shard.RunFor(120, [&] { return out.done.has_value() || out.expired > 0; });
    return out;
  }

  TestShard shard;
  htChain chain;
  network::protocol::SyncConnHolder th;
};

TEST_F(VmPreviewTableSync, FetchesTheTablesAndReachesTheGoalHash) {
  ASSERT_FALSE(Answerer().ApplyVmPreviewHashTable(chain.tables, 2));
  htOutcome out = Run();
  ASSERT_TRUE(out.done.has_value());
  EXPECT_FALSE(*out.done) << out.done->text();
  auto [h, err] = Requester().CalculateVmPreviewHash(4);
  EXPECT_FALSE(err);
  EXPECT_EQ(h, chain.Goal().Core.VmPreviewHash);
  EXPECT_EQ(Requester().GetVmPreviewHashTable().size(), 2u);
}

TEST_F(VmPreviewTableSync, AtTheGoalAlreadySendsNothing) {
  ASSERT_FALSE(Requester().ApplyVmPreviewHashTable(chain.tables, 2));
  std::optional<Error> done;
  LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
  ASSERT_FALSE(RequestVmPreviewHashTableSync(*sc, th, chain.Goal(), [&](Error e) { done = e; }, [] {}));
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);
  shard.Settle();
  EXPECT_EQ(shard.Node(1).PrintedCount("onReceiveRequestVmPreviewHashTableSync"), 0u);
}

// The answerer whose own hash at the goal round differs declines; the
// request ends by its expiry.
TEST_F(VmPreviewTableSync, AnswererWithAnotherHashDeclines) {
  ASSERT_FALSE(Answerer().ApplyVmPreviewHashTable({htTable(2, 2), htTable(4, 5)}, 2));
  htOutcome out = Run();
  EXPECT_FALSE(out.done.has_value());
  EXPECT_EQ(out.expired, 1);
  EXPECT_EQ(shard.Node(1).PrintedCount("failed to answer RequestVmPreviewHashTableSync, hash mismatch"), 1u);
}

// A lying answerer: its table of round 2 is wrong while its hash at the goal
// round is right. The requester, whose own table of round 2 is right,
// refuses the reply and keeps its own tables.
TEST_F(VmPreviewTableSync, AWrongReceivedTableChangesNothing) {
  ASSERT_FALSE(Requester().ApplyVmPreviewHashTable({htTable(2, 2)}, 2));
  ASSERT_FALSE(Answerer().ApplyVmPreviewHashTable({htTable(2, 6), htTable(4, 4)}, 2));
  htOutcome out = Run();
  ASSERT_TRUE(out.done.has_value());
  EXPECT_EQ(out.done->text(), "received incorrect data, round:2");
  size_t round2 = 0;
  for (const ledger::VmPreviewHashTable& t : Requester().GetVmPreviewHashTable()) {
    if (t.hmtRound != 2) continue;
    ++round2;
    EXPECT_EQ(t.GetRootHash(), chain.tables[0].GetRootHash());
  }
  EXPECT_EQ(round2, 1u);
}

// The checks of a received list, run directly: a wrong table is refused by
// itself even where the node's own table of its round is right, two tables
// of one round are refused, and tables the walk cannot prove are not stored.
TEST(VmPreviewTableCheck, ReceivedTablesProveThemselves) {
  TestShard shard(1);
  ledger::Ledger& l = *shard.Node(0).local;
  htChain chain;
  chain.PushTo(l);
  ASSERT_FALSE(l.ApplyVmPreviewHashTable(chain.tables, 2));  // the node's own tables are right

  struct htCase {
    const char* name;
    std::vector<ledger::VmPreviewHashTable> received;
    bool refused;
    std::vector<RoundNum> stored;
  };
  const htCase cases[] = {
      {"wrong table of round 2 beside a right own one", {htTable(2, 7), htTable(4, 4)}, true, {}},
      {"two tables of round 4", {htTable(4, 4), htTable(4, 8)}, true, {}},
      {"right tables", {htTable(4, 4), htTable(2, 2)}, false, {2, 4}},
      {"a table above the goal is dropped", {htTable(2, 2), htTable(4, 4), htTable(9, 9)}, false, {2, 4}},
      {"a table of a round whose round state has no preview hash", {htTable(3, 3), htTable(4, 4)}, true, {}},
      {"no tables: own tables stand", {}, false, {}},
  };
  for (const htCase& c : cases) {
    vmPreviewTablesCheck chk = CheckReceivedVmPreviewTables(l, chain.Goal(), c.received);
    EXPECT_EQ(static_cast<bool>(chk.err), c.refused) << c.name << ": " << chk.err.text();
    if (c.refused) {
      EXPECT_EQ(chk.err.text().rfind("received incorrect data, round:", 0), 0u) << c.name;
      continue;
    }
    std::vector<RoundNum> rounds;
    for (const auto& t : chk.tables) rounds.push_back(t.hmtRound);
    EXPECT_EQ(rounds, c.stored) << c.name;
  }
  // Without an own table, a missing table of a round with a preview hash is
  // refused too.
  ledger::Ledger& fresh = *shard.Node(0).local;
  ASSERT_FALSE(fresh.ApplyVmPreviewHashTable({}, 1));
  vmPreviewTablesCheck missing = CheckReceivedVmPreviewTables(fresh, chain.Goal(), {htTable(4, 4)});
  EXPECT_EQ(missing.err.text(), "received incorrect data, round:2");
}

TEST(VmPreviewTableRecords, RoundTripAndCountsAgainstBytes) {
  msgReplyVmPreviewHashTableSync m;
  m.shard = 3;
  m.data = {htTable(2, 2), ledger::VmPreviewHashTable{nullptr, 7}};
  types::Buffer b;
  ASSERT_FALSE(m.Marshal(b));
  msgReplyVmPreviewHashTableSync back;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(r.Len(), 0);
  ASSERT_EQ(back.data.size(), 2u);
  EXPECT_EQ(back.data[0].GetRootHash(), m.data[0].GetRootHash());
  EXPECT_EQ(back.data[1].hmtRound, 7u);
  EXPECT_EQ(back.data[1].GetRootHash(), types::BlankDigest);
  // Shard, then a count of 3 with 14 bytes left (needs 15).
  types::Bytes tooMany = {0, 0, 0, 3, 3};
  tooMany.insert(tooMany.end(), 14, 0);
  msgReplyVmPreviewHashTableSync bad;
  types::BytesReader rb(tooMany);
  EXPECT_TRUE(bad.Unmarshal(rb));

  msgReplyExpressTxRefListSync x;
  x.shard = 1;
  x.bottomRound = 5;
  x.bottomPrevLink = htDig(1, 2);
  types::Buffer bx;
  ASSERT_FALSE(x.Marshal(bx));
  EXPECT_EQ(bx.Len(), 4u + 4u + 32u + 1u);
  msgReplyExpressTxRefListSync xback;
  types::BytesReader rx(bx.View());
  ASSERT_FALSE(xback.Unmarshal(rx));
  EXPECT_EQ(xback.bottomRound, 5u);
  EXPECT_EQ(xback.bottomPrevLink, x.bottomPrevLink);
  types::Bytes xMany(bx.Data().begin(), bx.Data().end());
  xMany.back() = 2;
  xMany.insert(xMany.end(), 179, 0);  // two records need 180
  msgReplyExpressTxRefListSync xbad;
  types::BytesReader rxb(xMany);
  EXPECT_TRUE(xbad.Unmarshal(rxb));
}

}  // namespace
}  // namespace qc::node::localproc::sync
