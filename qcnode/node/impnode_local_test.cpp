#include "node/impnode_local.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "network/message.h"
#include "node/impnode.h"
#include "node/localproc/consensus/rsconsensus.h"
#include "node/nodefour_test.h"

namespace qc::node {
namespace {

using fourtest::FourNodeBus;
using fourtest::FourSecond;

types::Address lnTestAddr(uint8_t b) {
  types::Address a{};
  a[0] = 0xb0;
  a[1] = b;
  return a;
}

ledger::roundstate::VoteInfo lnTestVote(uint8_t voter, uint8_t sign, uint16_t weight) {
  ledger::roundstate::VoteInfo v;
  v.Voter = lnTestAddr(voter);
  v.Sign[0] = sign;
  v.Weight = weight;
  return v;
}

// One started node of the bus with its local view.
struct lnStarted {
  FourNodeBus bus{1};
  Node& node() { return bus.NodeAt(0); }
  impNodeLocal& view() { return node().impl.LocalView(); }
  lnStarted() { EXPECT_FALSE(bus.Start(0)); }
};

TEST(NodeLocalTest, TheLocalContextIsMadeAtStartOverTheNodesObjects) {
  lnStarted s;
  impNodeLocal& v = s.view();
  ASSERT_TRUE(v.ContextReady());
  // The consensus and the local-shard messages are bound by the context's Init.
  EXPECT_EQ(network::MsgTypeString(localproc::consensus::MSG_PROPOSE_ROUND_STATE), "MSG_PROPOSE_ROUND_STATE");
  EXPECT_EQ(network::MsgTypeString(localproc::MSG_NOTIFY_ACCOUNT_DIRECTORY), "MSG_NOTIFY_ACCOUNT_DIRECTORY");
  EXPECT_EQ(v.GetLocalLedger(), s.node().localLedger);
  EXPECT_EQ(v.GetWorldInfo(), s.node().worldInfo.get());
  EXPECT_EQ(v.GetHoldTxChain(), s.node().holdTxChain.get());
  EXPECT_EQ(v.GetNetFacade(), &s.node().net);
  EXPECT_EQ(v.Context().node, &v);
  EXPECT_EQ(v.Context().GetTag(), s.node().Tag);
  EXPECT_FALSE(v.IsVerbose());
  s.node().SetVerbose(true);
  EXPECT_TRUE(v.IsVerbose());
}

TEST(NodeLocalTest, SyncSlotsFollowTheMainSync) {
  lnStarted s;
  impNodeLocal& v = s.view();
  EXPECT_FALSE(v.IsBlockedSyncReply(localproc::consensus::seRSChain));
  EXPECT_FALSE(v.HasSyncElements(network::protocol::SyncElements(localproc::consensus::seRSChain)));
  v.StartSync(localproc::consensus::seEpochState);
  ASSERT_TRUE(s.bus.At(0).sync);
  EXPECT_EQ(s.bus.At(0).sync->pending.v, localproc::consensus::seEpochState);
  EXPECT_TRUE(v.IsBlockedSyncReply(localproc::consensus::seEpochState));
  EXPECT_FALSE(v.IsBlockedSyncReply(localproc::consensus::seRSChain));
  EXPECT_TRUE(v.IsInSync());
  v.EnqueueSyncErrors(0);
  v.EnqueueSyncErrors(0x10);
  EXPECT_EQ(s.bus.At(0).sync->errors, std::vector<uint32_t>{0x10}) << "a zero code is no error";
  s.bus.At(0).CompleteSync();
  EXPECT_FALSE(v.IsBlockedSyncReply(localproc::consensus::seEpochState));
  EXPECT_FALSE(v.IsInSync());
}

TEST(NodeLocalTest, SwapPutsTheNewLedgerAtTheLocalPathAndOnlyOtherLedgersAreDeleted) {
  lnStarted s;
  impNodeLocal& v = s.view();
  s.node().impl.SetLocalShard(0);
  const localproc::LedgerPtr before = v.GetLocalLedger();
  ASSERT_TRUE(before);
  const std::string dbFolder = s.node().impl.GetDBFolder();
  Result<localproc::LedgerPtr> next = v.MakeLedger("/l2", true);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ((*next)->GetDBFolder(), dbFolder + "/l2");
  (*next)->SetShard(1);
  (*next)->SetStorageWritable(true);  // as the local context prepares it

  localproc::LedgerPtr old = v.SwapLedgerWith(*next);
  EXPECT_EQ(old, before);
  EXPECT_EQ(v.GetLocalLedger(), *next);
  EXPECT_EQ(v.GetLocalShard(), 1);
  EXPECT_EQ(s.node().holdTxChain->GetLocalShard(), 1);
  EXPECT_EQ((*next)->GetDBFolder(), dbFolder + "/l");
  EXPECT_EQ(old->GetDBFolder(), dbFolder + "/old");
  EXPECT_TRUE((*next)->IsStorageWritable()) << "writes after the swap reach disk";
  EXPECT_TRUE(std::filesystem::exists(dbFolder + "/old"));
  EXPECT_FALSE(std::filesystem::exists(dbFolder + "/l2"));
  EXPECT_EQ(s.bus.At(0).sync->ledgerRef, *next) << "the main sync follows the swap";

  Error err = v.DeleteLedger(v.GetLocalLedger());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "cannot delete local ledger!");
  EXPECT_FALSE(v.DeleteLedger(old));
  EXPECT_FALSE(std::filesystem::exists(dbFolder + "/old"));
  EXPECT_TRUE(std::filesystem::exists(dbFolder + "/l"));
  // The deleted ledger stays usable for queued work for 120 s, then is emptied.
  s.bus.RunFor(110, nullptr);
  EXPECT_TRUE(old->IsAvailable());
  s.bus.RunFor(15, nullptr);
  EXPECT_FALSE(old->IsAvailable());
  EXPECT_TRUE(v.GetLocalLedger()->IsAvailable());
}

TEST(NodeLocalTest, NewVoterSignaturesAreCheckedOnlyForVotesTheOwnCopyLacks) {
  struct voteCase {
    const char* name;
    bool ownCopy;
    std::vector<ledger::roundstate::VoteInfo> own;
    std::vector<ledger::roundstate::VoteInfo> received;
    bool want;
  };
  const std::vector<voteCase> cases = {
      {"no own copy, no votes", false, {}, {}, true},
      {"no own copy, votes", false, {}, {lnTestVote(1, 1, 10)}, false},
      {"every vote known", true, {lnTestVote(1, 1, 10), lnTestVote(2, 2, 20)}, {lnTestVote(2, 2, 20)}, true},
      {"known but for the weight", true, {lnTestVote(1, 1, 10)}, {lnTestVote(1, 1, 99)}, true},
  };
  lnStarted s;
  for (const voteCase& c : cases) {
    ledger::roundstate::RoundState own;
    own.Core.NextRound = 5;
    own.Validators = c.own;
    std::vector<bool> results;
    s.view().VerifyRSNewVoterSigns(4, c.ownCopy ? &own : nullptr, c.received,
                                   [&](bool ok) { results.push_back(ok); });
    ASSERT_EQ(results.size(), 1u) << c.name << ": answered at once";
    EXPECT_EQ(results[0], c.want) << c.name;
  }
}

TEST(NodeLocalTest, NewVotesWithoutKnownKeysFailOnceAllLookupsEnded) {
  lnStarted s;
  ledger::roundstate::RoundState own;
  own.Core.NextRound = 5;
  own.Validators = {lnTestVote(1, 1, 10)};
  // Two new votes of accounts the ledger does not know, one known vote.
  const std::vector<ledger::roundstate::VoteInfo> received = {lnTestVote(7, 7, 10), lnTestVote(1, 1, 10),
                                                              lnTestVote(8, 8, 10)};
  std::vector<bool> results;
  s.view().VerifyRSNewVoterSigns(4, &own, received, [&](bool ok) { results.push_back(ok); });
  (void)s.bus.RunFor(90, [&] { return !results.empty(); });
  s.bus.RunFor(30, nullptr);
  ASSERT_EQ(results.size(), 1u) << "one answer for the whole check";
  EXPECT_FALSE(results[0]);
}

TEST(NodeLocalTest, SubProposersWithoutAKeyAtHandAreDroppedWithoutWaiting) {
  lnStarted s;
  ledger::roundstate::SubProposer known;
  known.Proposer = lnTestAddr(1);
  known.VrfProof = types::BinData{1, 2, 3};
  ledger::roundstate::SubProposer fresh;
  fresh.Proposer = lnTestAddr(2);
  fresh.VrfProof = types::BinData{4, 5, 6};
  ledger::roundstate::RoundState own;
  own.Core.NextRound = 6;
  own.SubProposers = {known};

  ledger::roundstate::RoundState same = own;
  EXPECT_TRUE(s.view().verifyNewSubProposers(&own, &same).empty());
  ASSERT_EQ(same.SubProposers.size(), 1u) << "nothing new: unchanged";

  ledger::roundstate::RoundState next = own;
  next.SubProposers = {known, fresh};
  EXPECT_TRUE(s.view().verifyNewSubProposers(&own, &next).empty());
  EXPECT_TRUE(next.SubProposers.empty()) << "the list is the verified new ones";
  EXPECT_TRUE(s.view().verifyNewSubProposers(nullptr, &next).empty());
  // A late answer of the lookup finds the check closed.
  s.bus.RunFor(40, nullptr);
}

TEST(NodeLocalTest, TheRoundChangeReachesTheShardConsensusOverTheLocalLedger) {
  lnStarted s;
  localproc::LedgerPtr l = s.view().GetLocalLedger();
  ASSERT_TRUE(l);
  const types::Bytes msg{1, 2, 3};
  l->roundStates.AddProposedTx(lnTestAddr(4), 1, 8, msg);
  l->roundStates.AddProposedTx(lnTestAddr(4), 2, 9, msg);
  // The round change goes to the local context, whose consensus drops the
  // ledger's proposals two rounds old.
  s.node().impl.RoundWork().OnChangeRound(10);
  EXPECT_EQ(l->roundStates.etcTxInfos.proposedTxKeys.count(8), 0u);
  EXPECT_EQ(l->roundStates.etcTxInfos.proposedTxKeys.count(9), 1u);
}

TEST(NodeLocalTest, TransactionsWithProofNeedTheQueryServices) {
  lnStarted s;
  std::optional<Error> done;
  s.view().RequestTxDataWithProof(lnTestAddr(3), 0, 2, true, nullptr, [&](const Error& err) { done = err; });
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  EXPECT_EQ(std::string(done->text()).rfind(std::string(ErrNotAvailableText), 0), 0u) << done->text();
}

}  // namespace
}  // namespace qc::node
