// The account import step machine against stand-ins for its two nodes and
// the child's context: the importer and the import's record are the real
// ones, the parent's queue runs through the importer's Update.
#include "nodeext/immigratenode/importsteps.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nodeext/immigratenode/immigrate_test.h"
#include "nodeext/immigratenode/importsteps_test.h"
#include "types/tx/txkinds.h"

namespace qc::nodeext::immigratenode {
namespace {

using steptest::ChildFake;
using steptest::Range;
using steptest::SECOND;
using steptest::StepNodesFake;


class ImportStepsTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    target[0] = 0x12;
    target[1] = 0x34;
    Fresh();
  }
  // A download the fake holds keeps its import alive (the import holds the
  // fake): dropped with the case.
  void TearDown() override {
    if (nodes) nodes->pendingDownload = nullptr;
    ScratchDirTest::TearDown();
  }
  // A new importer, nodes and child for the next case.
  void Fresh() {
    if (nodes) nodes->pendingDownload = nullptr;
    imp = std::make_unique<AccountImporter>();
    nodes = std::make_shared<StepNodesFake>();
    child = std::make_shared<ChildFake>();
    proc = nullptr;
    imp->SetCreateNodeFunc([this](AccountImporter&, InstantContext::Proc p, const types::Address&) {
      proc = std::move(p);
      return child;
    });
  }
  AccountImporter& importer() { return *imp; }
  void Start(const std::string& url = "") {
    auto made = ImportAccount(importer(), target, nullptr, url,
                              [this](AccountImporter&, InstantContext*) -> ImportNodesPtr { return nodes; });
    ASSERT_TRUE(made.ok()) << made.error().text();
    Tick();  // host set-up and the first synced tick
    ASSERT_TRUE(child->state.has_value());
  }
  // One tick of the child: its queued calls, then the step procedure.
  void Tick() {
    std::vector<std::function<void()>> now = std::move(child->queue);
    child->queue.clear();
    for (auto& f : now) f();
    if (!child->closed && proc) proc(*child);
  }
  // One pass (11 s later on both clocks) and the parent's queued work.
  void Pass() {
    nodes->childTime += 11 * SECOND;
    nodes->parentTime += 11 * SECOND;
    Tick();
    importer().Update();
  }
  ImportAccountState& State() { return *std::any_cast<ImportAccountStatePtr>(child->state); }
  std::string Log() {
    std::ifstream in("node_" + nodes->nodeId + ".log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Logged(const std::string& part) { return Log().find(part) != std::string::npos; }
  // Passes until the step is left or the bound is reached.
  void PassUntilStepIsNot(int64_t step, int bound) {
    for (int i = 0; i < bound && State().getStep() == step && !child->closed; ++i) Pass();
  }

  std::unique_ptr<AccountImporter> imp;
  types::Address target{};
  std::shared_ptr<StepNodesFake> nodes;
  std::shared_ptr<ChildFake> child;
  InstantContext::Proc proc;
};

TEST_F(ImportStepsTest, StartAndFirstTicks) {
  Start();
  EXPECT_EQ(State().getStep(), STEP_BECOME_HOST);
  EXPECT_EQ(State().getMessage(), "SET_HOST/IN_SYNC");
  EXPECT_EQ(State().getNodeId(), nodes->nodeId);
  EXPECT_EQ(importer().getLogFileName(target), "node_" + nodes->nodeId + ".log");
  EXPECT_EQ(State().target, target);
  EXPECT_EQ(State().progressStepTime, 9000 * SECOND);
  // No pass within 10 s of the host set-up; the first after it.
  nodes->childTime += 10 * SECOND;
  Tick();
  EXPECT_EQ(nodes->createHost, 0);
  nodes->childTime += 1;
  Tick();
  EXPECT_EQ(nodes->createHost, 1);
  EXPECT_EQ(State().getMessage(), "BECOME_HOST");
  EXPECT_TRUE(Logged("ProcessStep[1] BecomeHost[12340000]")) << Log();
}

TEST_F(ImportStepsTest, LogFileOfAnEarlierChildIsReplaced) {
  {
    std::ofstream old("node_" + nodes->nodeId + ".log");
    old << "left by an earlier child\n";
  }
  Start();
  Pass();
  EXPECT_FALSE(Logged("left by an earlier child"));
  EXPECT_TRUE(Logged("BecomeHost[12340000]"));
}

TEST_F(ImportStepsTest, ProposalPostponesTheNextPass) {
  Start();
  nodes->childTime += 8 * SECOND;
  nodes->proposeOnce = true;
  Tick();  // the proposal resets the pass timer
  nodes->childTime += 8 * SECOND;
  Tick();
  EXPECT_EQ(nodes->createHost, 0);
  nodes->childTime += 3 * SECOND;
  Tick();
  EXPECT_EQ(nodes->createHost, 1);
}

TEST_F(ImportStepsTest, UnsyncedChildNeitherAdvancesNorTimesOut) {
  nodes->synced = false;
  Start();
  nodes->parentTime += 3 * IMPORT_STEP_TIMEOUT_NS;
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_EQ(State().getStep(), STEP_BECOME_HOST);
  EXPECT_EQ(State().getMessage(), "SET_HOST/IN_SYNC");
  EXPECT_FALSE(child->closed);
  EXPECT_EQ(importer().GetProcessResult(target), nullptr);
  EXPECT_FALSE(std::filesystem::exists("node_" + nodes->nodeId + ".log"));
}

TEST_F(ImportStepsTest, StepTimeout) {
  struct Case {
    int64_t step;
    types::NetworkTime elapsed;  // at the pass, since the step's clock started
    std::string text;            // empty: no time-out
  };
  const Case cases[] = {
      {STEP_BECOME_HOST, 2400000000000LL, ""},
      {STEP_BECOME_HOST, 2400000000001LL, "[BECOME_HOST] timeout 40 min"},
      {STEP_BECOME_GUEST_FIND, 2459999999999LL, "[BECOME_GUEST_FIND] timeout 40 min"},
      {STEP_COMPLETE, 2460000000000LL, "[COMPLETE] timeout 41 min"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.empty() ? "no time-out" : c.text);
    Fresh();
    Start();
    State().setStep(c.step);
    State().progressStepTime = nodes->parentTime + 11 * SECOND - c.elapsed;
    Pass();
    ProcessResultPtr r = importer().GetProcessResult(target);
    if (c.text.empty()) {
      EXPECT_EQ(r, nullptr);
      EXPECT_FALSE(child->closed);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Message, "Timeout Closed Node");
    EXPECT_EQ(r->Err.text(), c.text);
    EXPECT_TRUE(child->closed);
    EXPECT_TRUE(Logged(c.text));
  }
}

TEST_F(ImportStepsTest, HostWaitingEndsWhenTheChildHoldsTheAccount) {
  Start();
  State().setStep(STEP_BECOME_HOST_WAITING);
  nodes->holding = false;
  Pass();
  EXPECT_TRUE(Logged("ProcessStep[2] HoldingAccount[12340000]: Failed"));
  nodes->holding = true;
  nodes->prevValidated = 0;
  Pass();
  EXPECT_TRUE(Logged("ProcessStep[2] GetLatestValidatedRound Failed: "));
  EXPECT_EQ(State().getStep(), STEP_BECOME_HOST_WAITING);
  nodes->prevValidated = 99;
  nodes->childRange = Range(0, 4);
  State().incRetryCount();
  Pass();
  EXPECT_EQ(State().getStep(), STEP_BECOME_GUEST);
  EXPECT_EQ(State().progressStepTime, nodes->childTime);
  EXPECT_EQ(State().getRetryCount(), 0);
  EXPECT_TRUE(Logged("ProcessStep[2] GetAccountTxBlockEndPosition = 4"));
  EXPECT_TRUE(Logged("ProcessStep[2] BecomeHost HoldTxChain: 0 [TX_TRANSFER_COIN] - 4 [TX_TRANSFER_COIN]")) << Log();
}

TEST_F(ImportStepsTest, BecomeGuestOfAnAccountThatWasAGuest) {
  nodes->guest = true;  // a guest already when the import begins
  Start();
  EXPECT_TRUE(State().getExitingGuest());
  State().setStep(STEP_BECOME_GUEST);
  Pass();
  EXPECT_EQ(nodes->createGuest, 1);
  EXPECT_EQ(State().getStep(), STEP_BECOME_GUEST);
  EXPECT_EQ(State().getMessage(), "BECOME_GUEST");
  // A new import of an account that is a guest and was not one before goes on.
  State().setExitingGuest(false);
  nodes->parentRange = Range(0, 6);
  Pass();
  EXPECT_EQ(nodes->createGuest, 1);
  EXPECT_EQ(State().getStep(), STEP_COMPLETE);
}

TEST_F(ImportStepsTest, GuestWaitRetriesAfterFourRounds) {
  struct Case {
    types::RoundNum tryRound, curRound;
    bool retry;
  };
  const Case cases[] = {
      {100, 103, false},
      {100, 104, true},
      {0xFFFFFFFEu, 1, false},  // 3 rounds across the wrap
      {0xFFFFFFFEu, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.curRound);
    Fresh();
    nodes->guest = true;  // a guest whose old record is not settled: keeps waiting
    Start();
    State().setStep(STEP_BECOME_GUEST_FIND);
    State().setMessage("BECOME_GUEST", c.tryRound);
    State().setProposedTx(types::TX_BECOME_GUEST, testing::MakeTx(types::TX_BECOME_GUEST, 3));
    nodes->round = c.curRound;
    Pass();
    EXPECT_EQ(nodes->settleCalls, 1);
    if (!c.retry) {
      EXPECT_EQ(State().getStep(), STEP_BECOME_GUEST_FIND);
      EXPECT_TRUE(Logged("ProcessStep[4] Waiting"));
      EXPECT_NE(State().getBecomeGuestTx(), nullptr);
      continue;
    }
    EXPECT_EQ(State().getStep(), STEP_BECOME_GUEST);
    EXPECT_EQ(State().getRetryCount(), 1);
    EXPECT_EQ(State().getBecomeGuestTx(), nullptr);
    EXPECT_TRUE(Logged("ProcessStep[3] Timeout Retry(1) BecomeGuest")) << Log();
  }
}

TEST_F(ImportStepsTest, SettledGuestChoosesTransferOrCompletion) {
  struct Case {
    HoldRange parent;
    int64_t next;
  };
  const Case cases[] = {
      {Range(0, 5), STEP_COMPLETE},
      {Range(3, 5), STEP_TRANSFER_HOLD_CHAIN},
      {Range(0, 0), STEP_TRANSFER_HOLD_CHAIN},
      {HoldRange{nullptr, nullptr, Error::Text("read failed")}, STEP_TRANSFER_HOLD_CHAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    Fresh();
    Start();
    nodes->guest = true;
    State().setStep(STEP_BECOME_GUEST_FIND);
    State().setMessage("BECOME_GUEST", nodes->round);
    nodes->parentRange = c.parent;
    nodes->childRange = Range(2, 9);
    Pass();
    // Only a settled guest ends the wait.
    EXPECT_EQ(State().getStep(), STEP_BECOME_GUEST_FIND);
    nodes->settled = true;
    Pass();
    EXPECT_EQ(State().getStep(), c.next);
    ASSERT_NE(State().getHoldTxHeight(), nullptr);
    EXPECT_EQ(State().getHoldTxHeight()->bottom, 2);
    EXPECT_EQ(State().getHoldTxHeight()->top, 9);
    EXPECT_TRUE(Logged("Target account joined as guest [12340000]"));
  }
}

TEST_F(ImportStepsTest, TransferWaitsForTheParentsChain) {
  Start();
  State().setStep(STEP_TRANSFER_HOLD_CHAIN);
  Pass();  // no recorded range: nothing changes
  EXPECT_EQ(State().getStep(), STEP_TRANSFER_HOLD_CHAIN);
  auto h = std::make_shared<HoldTxHeight>();
  h->bottom = 0;
  h->top = 8;
  State().setHoldTxHeight(h);
  nodes->parentRange = Range(3, 8);
  Pass();
  EXPECT_TRUE(Logged("ProcessStep[5] Waiting TransferHoldAccount TXS: 0 - 8 (3 - 8)")) << Log();
  nodes->parentRange = Range(0, 8);
  Pass();
  EXPECT_EQ(State().getStep(), STEP_COMPLETE);
  EXPECT_TRUE(Logged("ParentNode HoldTxChain: 0 [TX_TRANSFER_COIN] - 8 [TX_TRANSFER_COIN]"));
}

TEST_F(ImportStepsTest, CompletesOnTheTwentiethPassAndClosesTheChild) {
  Start();
  State().setStep(STEP_COMPLETE);
  for (int i = 0; i < IMPORT_COMPLETE_PASSES - 1; ++i) Pass();
  EXPECT_EQ(State().getStep(), STEP_COMPLETE);
  Pass();
  EXPECT_EQ(State().getStep(), STEP_CLOSING);
  EXPECT_EQ(State().getMessage(), "CLOSE_NODE");
  EXPECT_EQ(nodes->resetParent, 1);
  EXPECT_EQ(importer().GetProcessResult(target), nullptr);
  EXPECT_FALSE(child->closed);
  Tick();  // the closing call runs before the step procedure
  ProcessResultPtr r = importer().GetProcessResult(target);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Message, "Completed");
  EXPECT_FALSE(r->Err);
  EXPECT_TRUE(child->closed);
  EXPECT_TRUE(Logged("ProcessStep[8] Close Child Node"));
}

TEST_F(ImportStepsTest, EmptyStorageAddress) {
  Start();
  auto h = std::make_shared<HoldTxHeight>();
  h->bottom = 5;
  h->top = 9;
  State().setHoldTxHeight(h);
  State().setStep(STEP_TRANSFER_HOLD_CHAIN);
  Pass();
  EXPECT_EQ(State().getStep(), STEP_DOWNLOAD_TXS);
  Pass();
  EXPECT_EQ(State().getStep(), STEP_COMPLETE);
  EXPECT_TRUE(Logged("ProcessStep[6] Download Txs Failed: Storage is empty"));
  EXPECT_TRUE(nodes->downloads.empty());
}

// A download that fails, or whose transactions the parent refuses, is the
// import's recorded result, not "Completed"; and the result waits for the
// download's answer.
TEST_F(ImportStepsTest, DownloadOutcomeIsRecorded) {
  struct Case {
    Error download;
    Error restore;
    std::string message, err, line;
  };
  const Case cases[] = {
      {Error::Text("http status 404"), Error(), "ImportTxs Failed", "http status 404",
       "ProcessStep[7] ImportTxs Failed: http status 404"},
      {Error(), Error::Text("broken link at height 2"), "HoldTxChain Import Failed", "broken link at height 2",
       "ProcessStep[7] HoldTxChain Import Failed: broken link at height 2"},
      {Error(), Error(), "Completed", "", "ProcessStep[7] HoldTxChain Import: Success"},
  };
  const std::string url = "http://127.0.0.1:1/txs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fresh();
    nodes->restoreErr = c.restore;
    Start(url);
    State().setStep(STEP_DOWNLOAD_TXS);
    Pass();
    EXPECT_EQ(State().getStep(), STEP_COMPLETE);
    ASSERT_EQ(nodes->downloads, std::vector<std::string>{url});
    EXPECT_TRUE(Logged("ProcessStep[7] Downloading Txs: " + url));
    // Twenty passes counted from the first of step 6, but no result before
    // the download has answered.
    for (int i = 0; i < IMPORT_COMPLETE_PASSES + 2; ++i) Pass();
    EXPECT_EQ(State().getStep(), STEP_COMPLETE);
    std::vector<types::TxPtr> txs;
    if (!c.download) txs = {testing::MakeTx(types::TX_TRANSFER_COIN, 0), testing::MakeTx(types::TX_TRANSFER_COIN, 3)};
    ASSERT_TRUE(nodes->pendingDownload);
    nodes->pendingDownload(txs, c.download);
    importer().Update();
    EXPECT_TRUE(Logged(c.line)) << Log();
    if (!c.download) {
      EXPECT_EQ(nodes->restored.size(), 2u);
      EXPECT_TRUE(Logged("ProcessStep[7] Downloaded Txs: 0 [TX_TRANSFER_COIN] ~ 3 [TX_TRANSFER_COIN]"));
    }
    Pass();
    EXPECT_EQ(State().getStep(), STEP_CLOSING);
    Tick();
    ProcessResultPtr r = importer().GetProcessResult(target);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(r->Err.text(), c.err);
    EXPECT_TRUE(child->closed);
    EXPECT_EQ(nodes->downloads.size(), 1u);
  }
}

TEST_F(ImportStepsTest, ChildEndsEarly) {
  // The synced child's ledger does not know the account.
  nodes->rep.second = Error::Text("account not found");
  Start();
  ProcessResultPtr r = importer().GetProcessResult(target);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Message, "GetAccountTargetRepresentative");
  EXPECT_EQ(r->Err.text(), "GetAccountTargetRepresentative: account not found");
  EXPECT_TRUE(child->closed);

  // The child refuses the host account: closed, nothing recorded.
  Fresh();
  nodes->takeHostErr = Error::Text("bad key");
  Start();
  EXPECT_TRUE(child->closed);
  EXPECT_EQ(importer().GetProcessResult(target), nullptr);
  EXPECT_EQ(State().getStep(), STEP_SET_HOST);
}

TEST_F(ImportStepsTest, TargetRepresentativeChangesAreLogged) {
  Start();
  types::Address r1{}, r2{};
  r1[0] = 0xAB;
  r2[0] = 0xCD;
  nodes->rep.first = r1;
  Pass();
  EXPECT_TRUE(Logged("TargetRepresentative[12340000]: [AB000000]")) << Log();
  nodes->rep.first = r2;
  Pass();
  EXPECT_TRUE(Logged("TargetRepresentative[12340000] Changed: [AB000000]->[CD000000]"));
  nodes->rep.second = Error::Text("gone");
  Pass();
  EXPECT_TRUE(Logged("TargetRepresentative[12340000] Failed: gone"));
  EXPECT_EQ(State().getTargetRepresentative(), types::Address{});
}

TEST(ImportAccountStart, FailsWithoutAChildNode) {
  AccountImporter importer;
  types::Address target{};
  target[0] = 1;
  auto nodes = std::make_shared<StepNodesFake>();
  const auto make = [nodes](AccountImporter&, InstantContext*) -> ImportNodesPtr { return nodes; };
  Result<InstantContextPtr> none = ImportAccount(importer, target, nullptr, "", make);
  EXPECT_FALSE(none.ok());
  importer.SetCreateNodeFunc([](AccountImporter&, InstantContext::Proc, const types::Address&) { return nullptr; });
  Result<InstantContextPtr> refused = ImportAccount(importer, target, nullptr, "", make);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(importer.GetProcessResult(target), nullptr);
  EXPECT_EQ(importer.GetNodeContext(target), nullptr);
}

TEST(StateRecordView, SharesTheImportRecord) {
  auto state = std::make_shared<ImportAccountState>();
  StateRecord rec(state);
  types::TxPtr tx = testing::MakeTx(types::TX_BECOME_GUEST, 4);
  ASSERT_TRUE(rec.SetUnsignedTx(types::Digest{}, tx));
  ASSERT_NE(state->GetUnsignedTx(), nullptr);
  rec.SetSucceededTx(types::TX_BECOME_GUEST, tx);
  EXPECT_EQ(state->GetUnsignedTx(), nullptr);
  EXPECT_EQ(state->getBecomeGuestTx(), tx);
  EXPECT_EQ(rec.GetSucceededTx(types::TX_BECOME_GUEST), tx);
  EXPECT_EQ(rec.GetSucceededTx(types::TX_BECOME_HOST), nullptr);
  // A second transaction of a succeeded kind is refused.
  EXPECT_FALSE(rec.SetUnsignedTx(types::Digest{}, testing::MakeTx(types::TX_BECOME_GUEST, 5)));
  rec.SetStep(STEP_BECOME_GUEST_FIND);
  EXPECT_EQ(state->getStep(), STEP_BECOME_GUEST_FIND);
  rec.SetExitingGuest(true);
  EXPECT_TRUE(state->getExitingGuest());
  rec.SetProgressStepTime(77);
  EXPECT_EQ(state->progressStepTime, 77);
  EXPECT_FALSE(rec.TakeProposeTx().has_value());
}

// The nodes of a real import without child or parent node answer with
// errors and empty values, never touching a node that is not there.
TEST(ImportNodesOfNodes, MissingNodesGiveErrors) {
  AccountImporter importer;
  ImportNodesPtr n = MakeImportNodes(importer, nullptr);
  types::Address a{};
  EXPECT_FALSE(n->HasHost());
  EXPECT_TRUE(n->TakeHost(a));
  EXPECT_FALSE(n->Synced());
  EXPECT_TRUE(n->TargetRepresentative(a).second);
  EXPECT_TRUE(n->ValidateKey(a, 3));
  EXPECT_TRUE(n->TxBlockEnd(a).second);
  EXPECT_EQ(n->PrevValidatedRound(3), 0u);
  EXPECT_TRUE(n->CreateBecomeHost(a, nullptr));
  EXPECT_TRUE(std::get<2>(n->GetHoldRange(ImportNodes::Child, a)));
  EXPECT_TRUE(std::get<2>(n->GetHoldRange(ImportNodes::Parent, a)));
  EXPECT_FALSE(n->FindGuest(a));
  EXPECT_TRUE(n->RestoreTxs(a, {}));
  EXPECT_EQ(n->ParentTime(), 0);
}

// The download of a real import: the explorer's answer or its error reaches
// the callback, from the download's own task.
TEST(ImportNodesOfNodes, DownloadHandsBackTheTransactions) {
  struct Got {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<types::TxPtr> txs;
    Error err;
  };
  const std::string body = R"({"data":{"content":[{"txbin":")" +
                           testing::TxBase64(*testing::MakeTx(types::TX_TRANSFER_COIN, 4)) + R"("},{"txbin":")" +
                           testing::TxBase64(*testing::MakeTx(types::TX_TRANSFER_COIN, 2)) + R"("}]}})";
  struct Case {
    int status;
    std::string err;
  };
  const Case cases[] = {{200, ""}, {404, "http status 404"}};
  testing::ExplorerStandIn server;
  AccountImporter importer;
  ImportNodesPtr n = MakeImportNodes(importer, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.Set({c.status, body, std::chrono::milliseconds(0), true});
    auto got = std::make_shared<Got>();
    n->Download(server.Url(), [got](std::vector<types::TxPtr> txs, Error err) {
      std::lock_guard lk(got->mu);
      got->txs = std::move(txs);
      got->err = std::move(err);
      got->done = true;
      got->cv.notify_all();
    });
    std::unique_lock lk(got->mu);
    got->cv.wait_for(lk, std::chrono::seconds(60), [&] { return got->done; });
    ASSERT_TRUE(got->done);
    EXPECT_EQ(got->err.text(), c.err);
    if (!c.err.empty()) continue;
    ASSERT_EQ(got->txs.size(), 2u);
    EXPECT_EQ(got->txs[0]->Height, 2);
    EXPECT_EQ(got->txs[1]->Height, 4);
  }
}

}  // namespace
}  // namespace qc::nodeext::immigratenode
