// Alive flags after a split and held chains that miss transactions.
#include <gtest/gtest.h>

#include "ledger/directory/directory_test.h"
#include "node/localproc/localproc.h"
#include "node/localproc/localprocaf.h"
#include "node/localproc/testshard_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc {
namespace {

// Checks the two pure helpers for held chains with tables of cases, and the receiver of message
// 313 with notices it must refuse or drop. afRuns builds run lists from inclusive bottom and top
// pairs, and afMessage wraps a record as a network message. The last test reuses one record and
// changes its rounds step by step, so the order of its steps matters.
util::chunklist::HeightChunks afRuns(std::initializer_list<std::pair<int32_t, int32_t>> runs) {
  util::chunklist::HeightChunks c;
  for (const auto& [b, t] : runs) c.AddNewPosRange(b, t);
  return c;
}

TEST(HeldChainCompleteness, HeldRunsAgainstTheLedgersRuns) {
  // The row with held 3-9 and ledger 4-9 fails only because the held run does not start at 0. The
  // row with a held gap fails although its one ledger run is covered, because two held runs are
  // never complete.
  struct Row {
    const char* name;
    util::chunklist::HeightChunks held, ledger;
    bool complete;
  } rows[] = {
      {"one run covers both ledger runs", afRuns({{0, 9}}), afRuns({{0, 5}, {7, 9}}), true},
      {"held chain above 0", afRuns({{3, 9}}), afRuns({{0, 5}, {7, 9}}), false},
      {"held chain above 0, ledger inside", afRuns({{3, 9}}), afRuns({{4, 9}}), false},
      {"a ledger run past the held top", afRuns({{0, 9}}), afRuns({{0, 10}}), false},
      {"a single height at the held top", afRuns({{0, 9}}), afRuns({{9, 9}}), true},
      {"a ledger run above the held chain", afRuns({{0, 9}}), afRuns({{11, 12}}), false},
      {"held gaps", afRuns({{0, 4}, {6, 9}}), afRuns({{0, 4}}), false},
      {"nothing in the ledger", afRuns({{0, 2}}), afRuns({}), true},
      {"nothing held", afRuns({}), afRuns({{0, 2}}), false},
  };
  for (const Row& r : rows) EXPECT_EQ(HeldChainComplete(r.held, r.ledger), r.complete) << r.name;
}

TEST(HeldChainCompleteness, RequestsAreSpacedExponentiallyAndBounded) {
  // A count of 64 or 1000 is capped at 16, a spacing of 65536: 70000 rounds are enough, 60000 are
  // not. The count of -5 is raised to 0, a spacing of 1.
  struct Row {
    RoundNum r, last;
    int64_t count;
    bool due;
  } rows[] = {
      {10, 0, 0, true},  {10, 9, 0, true},  {10, 9, 1, false}, {11, 9, 1, true},  {12, 9, 2, false},
      {13, 9, 2, true},  {9, 10, 0, false},  // a record from the future is not a reason to ask
      // Counts far beyond the width of the round stay bounded: once in
      // 2^16 rounds at the least.
      {70000, 0, 64, true}, {70000, 0, 1000, true}, {70000, 10000, 1000, false}, {4000000000u, 0, -5, true},
  };
  for (const Row& r : rows) EXPECT_EQ(MissingHoldRequestDue(r.r, r.last, r.count), r.due) << r.r << " " << r.last << " " << r.count;
}

network::MessagePtr afMessage(const msgNotifyAccountFinishPendingAF& rec) {
  Result<network::MessagePtr> m = network::MakeMessageIM(MSG_NOTIFY_ACCOUNT_FINISH_PENDING_AF, &rec, 0, 0);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : nullptr;
}

TEST(AliveFlagSettling, NoticesWithoutAUsableProofAreRefused) {
  lctest::TestShard shard(1);
  LocalContext& c = shard.Ctx(0);
  msgNotifyAccountFinishPendingAF rec;
  rec.addr[0] = 8;
  rec.round = 20;
  rec.proofRound = 20;
  EXPECT_EQ(c.onReceiveNotifyAccountFinishPendingAF(afMessage(rec)).text(), "invalid dir proof");
  rec.proof = types::MerkleProof{};
  // A proof is now present but one round older than the notice, so the same refusal comes from the
  // second half of the condition.
  rec.proofRound = 19;
  EXPECT_EQ(c.onReceiveNotifyAccountFinishPendingAF(afMessage(rec)).text(), "invalid dir proof");
  // Against a state that does not hold it: mismatched.
  ledger::world::WorldInfo& w = shard.At(0).world;
  // Pushing a state for round 15 lets the check reach a verdict; without it the notice would count
  // as pending and return no error.
  auto rs = std::make_shared<RoundState>(shard.genesis.rs->DeepCopy());
  rs->Core.NextRound = 15;
  rs->Core.AcctHash[0] = 1;
  ASSERT_FALSE(w.GetShardInfo(0)->pushRS(rs, w.GetShardsStorage()));
  rec.proofRound = 15;
  rec.round = 15;
  EXPECT_EQ(c.onReceiveNotifyAccountFinishPendingAF(afMessage(rec)).text(), "dir proof mismatched");
  // A proof round whose state has not arrived: dropped without an error.
  rec.proofRound = 25;
  // The proof round of 25 is not below 20, so the notice passes the round test and ends in the
  // pending branch.
  rec.round = 20;
  EXPECT_FALSE(c.onReceiveNotifyAccountFinishPendingAF(afMessage(rec)));
  // A cut record.
  types::Buffer b;
  ASSERT_FALSE(rec.Marshal(b));
  // 30 bytes hold the address (24), the round (4) and half of the working shard, so decoding stops
  // inside that field.
  Result<network::MessagePtr> cut =
      network::MakeMessage(MSG_NOTIFY_ACCOUNT_FINISH_PENDING_AF, types::Bytes(b.Data().begin(), b.Data().begin() + 30), 0, 0);
  ASSERT_TRUE(cut.ok());
  EXPECT_TRUE(c.onReceiveNotifyAccountFinishPendingAF(*cut));
}

}  // namespace
}  // namespace qc::node::localproc
