// The local context on an in-process shard: its message table, the round
// hook with its pending jobs, the consensus hooks, and the node fake's
// ledger folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "network/protocol/joinchannelctx.h"
#include "node/localproc/committee/committeechannelfake_test.h"
#include "node/localproc/localproc.h"
#include "node/localproc/nodelfake_test.h"
#include "node/localproc/testshard_test.h"
#include "node/localproc/transshard/transshardproc.h"

namespace qc::node::localproc {
namespace {

using lctest::FakeNodeL;
using lctest::TestShard;

// A payload of a few bytes; the handlers of this test only log.
struct lcPayload final : network::IMarshal {
  Bytes data;
  explicit lcPayload(uint8_t seed) : data{seed, 1, 2, 3, 4, 5, 6, 7} {}
  Error Marshal(types::Writer& w) const override { return w.Write(data); }
};

// The handler's name as its log line begins.
const char* lcHandlerOf(MsgType id) {
  switch (id) {
    case 300: return "onReceiveNotifyAccountDirectory:";
    case 301: return "onReceiveNotifyAccountDirectoryUpdate:";
    case 302: return "onReceiveRequestAccountDirectory:";
    case 303: return "onReceiveRequestAccountExistence:";
    case 304: return "onReceiveConfirmedAccountEnterShard:";
    case 305: return "onReceiveUnconfirmedAccountEnterShard:";
    case 306: return "onReceiveConfirmedNodeEnterShard:";
    case 307: return "onReceiveUnconfirmedNodeEnterShard:";
    case 308: return "onReceiveTransferHoldAccount:";
    case 309: return "onReceiveRequestMissingHoldAccount:";
    case 310: return "onReceiveRequestAccountOldTx:";
    case 311: return "onReceiveNotifyUpdateRecvList:";
    case 312: return "onReceiveNotifyUpdateMontList:";
    case 313: return "onReceiveNotifyAccountFinishPendingAF:";
    case 314: return "onReceiveQueryDataTrade:";
    case 315: return "onReceivePropagatePreviewVtxList:";
  }
  return "";
}

// The messages whose handlers are built: their tests send real records.
bool lcIsBuilt(MsgType id) {
  switch (id) {
    case MSG_NOTIFY_ACCOUNT_DIRECTORY:
    case MSG_NOTIFY_ACCOUNT_DIRECTORY_UPDATE:
    case dir::MSG_REQUEST_ACCOUNT_DIRECTORY:
    case dir::MSG_REQUEST_ACCOUNT_EXISTENCE:
    case MSG_TRANSFER_HOLD_ACCOUNT:
    case MSG_REQUEST_MISSING_HOLD_ACCOUNT:
    case MSG_REQUEST_ACCOUNT_OLD_TX:
    case MSG_PROPAGATE_PREVIEW_VTX_LIST:
    case MSG_NOTIFY_ACCOUNT_FINISH_PENDING_AF:
    case MSG_CONFIRMED_ACCOUNT_ENTER_SHARD:
    case MSG_UNCONFIRMED_ACCOUNT_ENTER_SHARD:
    case MSG_NOTIFY_UPDATE_RECV_LIST:
    case MSG_NOTIFY_UPDATE_MONT_LIST:
    case MSG_CONFIRMED_NODE_ENTER_SHARD:
    case MSG_UNCONFIRMED_NODE_ENTER_SHARD:
    case MSG_REQUEST_DATA_TRADE:
      return true;
  }
  return false;
}

TEST(LocalContextInit, BindsTheWholeMessageTable) {
  TestShard shard(1);
  const std::vector<LocalMsgRegistration>& table = LocalMessageTable();
  ASSERT_EQ(table.size(), 16u);
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].id, 300 + i);
    EXPECT_STRNE(network::ListedMsgName(table[i].id), "") << table[i].id;
    EXPECT_EQ(shard.Facade(0).IsSurvey(table[i].id), table[i].kind == LocalMsgKind::Survey) << table[i].id;
  }
  // The consensus registered its own messages first.
  EXPECT_EQ(network::MsgTypeString(consensus::MSG_PROPOSE_ROUND_STATE), "MSG_PROPOSE_ROUND_STATE");
  EXPECT_EQ(shard.Node(0).CallCount("GetJoinChannelContext"), 1u);
  EXPECT_FALSE(shard.Ctx(0).testChannelContext);
  EXPECT_FALSE(shard.Ctx(0).HasConfirmingIncentiveInfo());
}

// Each message of the table, sent by node 0, reaches its handler on node 1;
// plain messages also reach node 0's own handler, queries and surveys do not.
TEST(LocalContextInit, EveryMessageReachesItsHandlerOnAnotherNode) {
  TestShard shard(4);
  for (const LocalMsgRegistration& r : LocalMessageTable()) {
    if (lcIsBuilt(r.id)) continue;
    const std::string handler = lcHandlerOf(r.id);
    const size_t before0 = shard.Node(0).PrintedCount(handler);
    const size_t before1 = shard.Node(1).PrintedCount(handler);
    lcPayload p(static_cast<uint8_t>(r.id));
    if (r.kind == LocalMsgKind::Message) {
      ASSERT_FALSE(shard.Facade(0).BroadcastIM(r.id, &p)) << r.id;
    } else {
      ASSERT_FALSE(shard.Facade(0).SendQuery(r.id, &p, nullptr, nullptr)) << r.id;
    }
    shard.Settle();
    EXPECT_EQ(shard.Node(1).PrintedCount(handler), before1 + 1) << network::ListedMsgName(r.id);
    EXPECT_EQ(shard.Node(0).PrintedCount(handler), before0 + (r.callSelf ? 1 : 0)) << network::ListedMsgName(r.id);
  }
}

// The suspendable messages wait while the facade holds them back and are
// handled once it lets them through; the others are handled at once.
TEST(LocalContextInit, SuspendableMessagesWaitWhileSuspended) {
  TestShard shard(2);
  shard.Facade(1).SuspendMessage(network::St_Stable, true);
  for (const LocalMsgRegistration& r : LocalMessageTable()) {
    if (r.kind != LocalMsgKind::Message || lcIsBuilt(r.id)) continue;
    lcPayload p(static_cast<uint8_t>(r.id + 1));
    ASSERT_FALSE(shard.Facade(0).BroadcastIM(r.id, &p));
  }
  // A receive-list update whose source round state has not arrived: it
  // waits in the pending list once handled.
  transshard::msgNotifyUpdateRecvList recv;
  recv.round = 50;
  ASSERT_FALSE(shard.Facade(0).BroadcastIM(MSG_NOTIFY_UPDATE_RECV_LIST, &recv));
  shard.Settle();
  for (const LocalMsgRegistration& r : LocalMessageTable()) {
    if (r.kind != LocalMsgKind::Message || lcIsBuilt(r.id)) continue;
    EXPECT_EQ(shard.Node(1).PrintedCount(lcHandlerOf(r.id)), r.suspendable ? 0u : 1u) << network::ListedMsgName(r.id);
  }
  EXPECT_TRUE(shard.Ctx(1).pendingUpdateRecvListMsgs.empty());
  shard.Facade(1).SuspendMessage(network::St_Stable, false);
  shard.Settle();
  for (const LocalMsgRegistration& r : LocalMessageTable()) {
    if (r.kind != LocalMsgKind::Message || lcIsBuilt(r.id)) continue;
    EXPECT_EQ(shard.Node(1).PrintedCount(lcHandlerOf(r.id)), 1u) << network::ListedMsgName(r.id);
  }
  EXPECT_EQ(shard.Ctx(1).pendingUpdateRecvListMsgs.size(), 1u);
}

// ---- the round hook ----

// Makes the world view's latest world round state one of round `next`, over
// the shard round states 1 .. next - 1 of shard 0.
void lcSetLatestWRS(ledger::world::WorldInfo& w, RoundNum next) {
  ledger::world::ShardInfo& s = *w.GetShardInfo(0);
  std::shared_ptr<RoundState> prev;
  for (RoundNum r = 1; r < next; ++r) {
    auto rs = std::make_shared<RoundState>();
    rs->Core.NextRound = r;
    rs->Core.AcctHash[0] = static_cast<uint8_t>(r);
    rs->Validators.push_back(VoteInfo{consensus::rstest::MemberAddr(1), 1, {}});
    if (prev) {
      rs->Core.PrevNextRound = prev->Core.NextRound;
      rs->Core.PrevLink = prev->CalculateLinkHash();
    }
    ASSERT_FALSE(s.pushRS(rs, w.GetShardsStorage()));
    prev = rs;
  }
  ASSERT_TRUE(w.storeShardInfo(0));
  auto wrs = std::make_shared<ledger::world::WorldRoundState>();
  wrs->Core.Height = 1;
  wrs->Core.NextRound = next;
  wrs->Core.RoundDiffs = ledger::difflist::DiffList({1});
  wrs->Core.RootHash = prev->Core.AcctHash;
  const ledger::world::WRSPushResult r = w.PushWorldRoundState(wrs, nullptr);
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_TRUE(w.GetLatestWorldRoundState());
  ASSERT_EQ(w.GetLatestWorldRoundState()->GetRound(), next);
}

// The pending jobs the node logged, in order, as "job(round)".
std::vector<std::string> lcJobsRun(const FakeNodeL& n) {
  static const char* const jobs[] = {"ProcessPendingShardMessages(", "tryRecoverMissingHoldAccounts(",
                                     "checkAndNotifyAccountKeyInfo(", "processAccountMoveShardEvents(",
                                     "tryRecoverHoldAccountOldTx("};
  std::vector<std::string> out;
  for (const lctest::PrintedLine& l : n.printed)
    for (const char* j : jobs)
      if (l.text.rfind(j, 0) == 0) out.push_back(l.text.substr(0, l.text.find(')') + 1));
  return out;
}

TEST(LocalRoundHook, AReadyNodeRunsTheRoundsJobsAtOnce) {
  struct caseRow {
    RoundNum wrsNext;  // 0: no world round state
    RoundNum round;
    std::vector<std::string> jobs;
  };
  const caseRow cases[] = {
      {0, 7, {"tryRecoverMissingHoldAccounts(7)", "checkAndNotifyAccountKeyInfo(7)", "processAccountMoveShardEvents(6)"}},
      {3, 7,
       {"ProcessPendingShardMessages(4)", "ProcessPendingShardMessages(5)", "ProcessPendingShardMessages(6)",
        "tryRecoverMissingHoldAccounts(7)", "checkAndNotifyAccountKeyInfo(7)", "processAccountMoveShardEvents(6)"}},
      {6, 7, {"tryRecoverMissingHoldAccounts(7)", "checkAndNotifyAccountKeyInfo(7)", "processAccountMoveShardEvents(6)"}},
      {9, 7, {"tryRecoverMissingHoldAccounts(7)", "checkAndNotifyAccountKeyInfo(7)", "processAccountMoveShardEvents(6)"}},
  };
  for (const caseRow& c : cases) {
    TestShard shard(1);
    FakeNodeL& n = shard.Node(0);
    if (c.wrsNext) lcSetLatestWRS(shard.At(0).world, c.wrsNext);
    n.round = c.round;
    shard.At(0).world.SetRound(c.round);
    n.printed.clear();
    EXPECT_FALSE(shard.Ctx(0).OnChangeRound(c.round));
    EXPECT_EQ(lcJobsRun(n), c.jobs) << "latest world round " << c.wrsNext;
    EXPECT_EQ(n.CallCount("AddSyncCompleteCallback"), 0u);
  }
}

// The old-transaction recovery of a round runs once, 15 to 74 seconds after
// the round hook.
TEST(LocalRoundHook, OldTransactionRecoveryIsDelayed) {
  TestShard shard(1);
  FakeNodeL& n = shard.Node(0);
  n.round = 3;
  EXPECT_FALSE(shard.Ctx(0).OnChangeRound(3));
  const std::string line = "tryRecoverHoldAccountOldTx(";
  shard.RunFor(14, [] { return false; });
  EXPECT_EQ(n.PrintedCount(line), 0u);
  shard.RunFor(61, [] { return false; });
  EXPECT_EQ(n.PrintedCount(line), 1u);
  shard.RunFor(120, [] { return false; });
  EXPECT_EQ(n.PrintedCount(line), 1u);
}

// A syncing node runs the jobs when sync completes, and only those of the
// world's current round: the callbacks of older rounds do nothing.
TEST(LocalRoundHook, ASyncingNodeRunsOnlyTheCurrentRoundsJobsAfterSync) {
  TestShard shard(1);
  FakeNodeL& n = shard.Node(0);
  n.nodeStateReady = false;
  for (RoundNum r : {5u, 6u, 7u}) {
    n.round = r;
    shard.At(0).world.SetRound(r);
    EXPECT_FALSE(shard.Ctx(0).OnChangeRound(r));
  }
  EXPECT_EQ(n.syncCompleteCallbacks.size(), 3u) << "an empty id adds a callback every round";
  EXPECT_TRUE(lcJobsRun(n).empty());
  n.nodeStateReady = true;
  n.CompleteSync();
  const std::vector<std::string> want = {"tryRecoverMissingHoldAccounts(7)", "checkAndNotifyAccountKeyInfo(7)",
                                         "processAccountMoveShardEvents(6)"};
  EXPECT_EQ(lcJobsRun(n), want);

  // The world's round decides, not the node's clock.
  n.printed.clear();
  n.nodeStateReady = false;
  n.round = 5;
  shard.At(0).world.SetRound(9);
  EXPECT_FALSE(shard.Ctx(0).OnChangeRound(8));
  n.CompleteSync();
  EXPECT_TRUE(lcJobsRun(n).empty()) << "round 8 is before the world's round 9";
}

// Round 0 still runs (or queues) the jobs, before the consensus refuses the
// round; there is no previous round to process.
TEST(LocalRoundHook, RoundZeroRunsTheJobsAndReportsUninitialized) {
  for (bool ready : {true, false}) {
    TestShard shard(1);
    FakeNodeL& n = shard.Node(0);
    lcSetLatestWRS(shard.At(0).world, 3);
    n.nodeStateReady = ready;
    n.round = 0;
    shard.At(0).world.SetRound(0);
    EXPECT_EQ(shard.Ctx(0).OnChangeRound(0).text(), "uninitialized state");
    n.CompleteSync();
    const std::vector<std::string> want = {"tryRecoverMissingHoldAccounts(0)", "checkAndNotifyAccountKeyInfo(0)"};
    EXPECT_EQ(lcJobsRun(n), want) << "ready " << ready;
  }
}

// Callbacks that outlive the context find it gone and do nothing.
TEST(LocalRoundHook, LateCallbacksOfAGoneContextOnlyLog) {
  TestShard shard(1);
  FakeNodeL& n = shard.Node(0);
  n.round = 4;
  EXPECT_FALSE(shard.Ctx(0).OnChangeRound(4));  // the delayed recovery is queued
  n.nodeStateReady = false;
  n.round = 5;
  shard.At(0).world.SetRound(5);
  EXPECT_FALSE(shard.Ctx(0).OnChangeRound(5));  // a sync-complete callback is queued
  ASSERT_EQ(n.syncCompleteCallbacks.size(), 1u);
  shard.At(0).ctx.reset();
  n.printed.clear();
  n.CompleteSync();
  shard.RunFor(80, [] { return false; });
  EXPECT_TRUE(lcJobsRun(n).empty());
}

// A local-shard message that reaches a node whose context is gone is
// dropped by the facade's handler without touching the context.
TEST(LocalRoundHook, MessagesForAGoneContextAreDropped) {
  TestShard shard(2);
  shard.At(1).ctx.reset();
  shard.Node(1).printed.clear();
  lcPayload p(9);
  // A message whose handler calls itself too, so the sender shows it went:
  // an unconfirmed account part that waits for its confirmed part.
  transshard::msgUnconfirmedAccountEnterShard part;
  part.round = 5;
  ASSERT_FALSE(shard.Facade(0).BroadcastIM(MSG_UNCONFIRMED_ACCOUNT_ENTER_SHARD, &part));
  ASSERT_FALSE(shard.Facade(0).SendQuery(MSG_REQUEST_DATA_TRADE, &p, nullptr, nullptr));
  shard.Settle();
  EXPECT_EQ(shard.Ctx(0).pendingUnconfirmedAccountEnterMsgs.size(), 1u);
  EXPECT_TRUE(shard.Node(1).printed.empty());
}

// ---- the consensus hooks ----

TEST(LocalConsensusHooks, ForwardToTheEmbeddedConsensus) {
  TestShard shard(1);
  LocalContext& c = shard.Ctx(0);
  FakeNodeL& n = shard.Node(0);
  // The failed-sortition rounds are emptied, not dropped.
  for (auto clear : {+[](LocalContext& x) { x.ClearSortitionFailRound(); },
                     +[](LocalContext& x) { x.ResetConsensusContext(); }}) {
    c.csc.sortitionFailures.RegisterFailure(8, consensus::rstest::MemberAddr(9), 0);
    c.csc.sortitionFailures.RegisterFailure(9, consensus::rstest::MemberAddr(9), 0);
    (void)c.csc.sortitionFailures.CloseRoundsBefore(10);
    ASSERT_FALSE(c.csc.sortitionFailures.Rounds().empty());
    clear(c);
    EXPECT_TRUE(c.csc.sortitionFailures.Rounds().empty());
  }
  // A written round state keeps its own votes; the push's error is passed on.
  RoundState rs = *n.chain.at(1);
  rs.Core.NextRound = 2;
  rs.Core.PrevNextRound = 1;
  rs.Core.PrevLink = n.chain.at(1)->CalculateLinkHash();
  rs.Validators = {VoteInfo{consensus::rstest::MemberAddr(1), 280, {}}};
  EXPECT_FALSE(c.WriteRoundState(rs, {}, {}));
  ASSERT_TRUE(n.chain.count(2));
  EXPECT_EQ(n.chain.at(2)->Validators.size(), 1u);
  n.pushError = Error::Text("disk full");
  rs.Core.NextRound = 3;
  EXPECT_EQ(c.WriteRoundState(rs, {}, {}).text(), "disk full");
  // Without channel services there is no channel to join and nothing to
  // send, which is not an error.
  EXPECT_EQ(c.JoinCommitteeChannel(2).text(), "no committee channel");
  lcPayload p(1);
  EXPECT_FALSE(c.BroadcastToCommitteeChannel(consensus::MSG_PROPOSE_ROUND_STATE, &p));
}

// With the node's channel services the context runs the committee channel:
// joins go to the local shard's channel, and broadcasts go over the
// connected channel only.
TEST(LocalConsensusHooks, TheCommitteeChannelOfTheNodesServices) {
  TestShard shard(1, false);
  committee::cctest::ccFakeNet net;
  committee::cctest::ccNoProofs proofs;
  shard.Node(0).channelNet = &net;
  shard.Node(0).channelProofs = &proofs;
  shard.InitContext(shard.At(0));
  LocalContext& c = shard.Ctx(0);
  ASSERT_TRUE(c.committeeChannel);
  EXPECT_EQ(network::MsgTypeString(consensus::MSG_JOIN_CHANNEL_FOR_COMMITTEE), "MSG_JOIN_CHANNEL_FOR_COMMITTEE");
  lcPayload p(2);
  EXPECT_FALSE(c.JoinCommitteeChannel(12));
  ASSERT_EQ(net.joins.size(), 1u);
  EXPECT_EQ(net.joins[0].shard, net.local);
  EXPECT_EQ(net.joins[0].envRound, 12u) << "the join is for the given round";
  EXPECT_FALSE(c.BroadcastToCommitteeChannel(consensus::MSG_PROPOSE_ROUND_STATE, &p));
  EXPECT_TRUE(net.sends.empty()) << "a channel that is not connected is not used, and nothing else is";
  net.states[committee::cctest::ccTicket(static_cast<uint8_t>(net.local))] = network::CHSTATE_CONNECTED;
  EXPECT_FALSE(c.BroadcastToCommitteeChannel(consensus::MSG_PROPOSE_ROUND_STATE, &p));
  ASSERT_EQ(net.sends.size(), 1u);
  EXPECT_EQ(net.sends[0].first, "channel");
}

// The node as the test probe channel sees it.
class lcProbeNode final : public network::protocol::INodeTest {
 public:
  explicit lcProbeNode(FakeNodeL& n) : n(n) {}
  ShardNum GetLocalShard() override { return n.GetLocalShard(); }
  network::NetFacade* GetNetFacade() override { return n.GetNetFacade(); }
  RoundNum GetRound() override { return n.GetRound(); }
  FakeNodeL& n;
};

// With a test probe context set, the round hook asks to join the probe
// channel of the round (the bus has no channels, so the join itself fails
// and is ignored), and the consensus start first tries the probe (a channel
// not joined is logged, and the consensus still starts).
TEST(LocalConsensusHooks, TheTestProbeChannelWhenSet) {
  TestShard shard(1);
  FakeNodeL& n = shard.Node(0);
  auto jct = std::make_shared<network::protocol::JoinChannelContext>();
  jct->Init();
  auto probe = std::make_shared<network::protocol::TestChannelContext>(std::make_shared<const int>(2),
                                                              std::make_shared<lcProbeNode>(n), jct, 900, 901, 902);
  shard.Ctx(0).testChannelContext = probe;
  n.round = 2;
  auto log = std::make_shared<consensus::rstest::LogCapture>();
  util::clog::SetLoggerRuntime(log);
  const Error err = shard.Ctx(0).OnChangeRound(2);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_FALSE(err);
  EXPECT_EQ(log->Count("JoinTestChannel : shard = 0, round = 2"), 1u);
  n.printed.clear();
  (void)shard.Ctx(0).StartRSConsensus(2);
  EXPECT_EQ(n.PrintedCount("SendTestChannel round 2"), 1u);
  // Without a context neither is tried.
  shard.Ctx(0).testChannelContext.reset();
  log->lines.clear();
  util::clog::SetLoggerRuntime(log);
  (void)shard.Ctx(0).OnChangeRound(3);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(log->Count("JoinTestChannel"), 0u);
}

TEST(LocalContextInit, HooksBeforeInitRefuse) {
  LocalContext c;
  EXPECT_EQ(c.OnChangeRound(3).text(), "local context not initialised");
  EXPECT_EQ(c.StartRSConsensus(3).text(), "local context not initialised");
  EXPECT_EQ(c.WriteRoundState(RoundState{}, {}, {}).text(), "local context not initialised");
  EXPECT_EQ(c.JoinCommitteeChannel(3).text(), "no committee channel");
  EXPECT_FALSE(c.HasConfirmingIncentiveInfo());
}

TEST(LocalContextInit, SkipReplyHandsTheErrorBack) {
  TestShard shard(1);
  network::ReplyKey plain;
  plain.ID = MSG_REQUEST_MISSING_HOLD_ACCOUNT;
  network::ReplyKey viaSync = plain;
  viaSync.OptTag = std::string("sync request");
  EXPECT_EQ(shard.Ctx(0).skipReply(plain, Error::Text("declined")).text(), "declined");
  EXPECT_EQ(shard.Ctx(0).skipReply(viaSync, Error::Text("declined")).text(), "declined");
  EXPECT_FALSE(shard.Ctx(0).skipReply(plain, Error{}));
}

// ---- the round-state consensus through the hooks ----

TEST(LocalShard, TheRoundHooksLetTheShardAgreeOnItsRoundStates) {
  struct caseRow {
    int size;
    int64_t skewStepMs;  // node i runs its clock (i - size / 2) steps off
  };
  for (const caseRow c : {caseRow{4, 0}, caseRow{7, 0}, caseRow{5, 700}}) {
    TestShard shard(c.size);
    for (size_t i = 0; i < shard.Size(); ++i)
      shard.SetClockSkew(i, (static_cast<int64_t>(i) - c.size / 2) * c.skewStepMs * 1'000'000);
    for (RoundNum r : {2u, 3u, 4u}) {
      ASSERT_TRUE(shard.RunRound(r)) << c.size << " nodes, skew step " << c.skewStepMs << " ms, round " << r;
      shard.ExpectAgreement(r);
    }
    for (size_t i = 0; i < shard.Size(); ++i) EXPECT_TRUE(shard.Node(i).syncErrors.empty()) << i;
  }
}

// A node whose context goes away in the middle of a round keeps its facade:
// the consensus messages, answers and timers that still reach it find the
// context gone, and the others finish the round.
TEST(LocalShard, AContextGoneMidRoundIsNotReached) {
  TestShard shard(4);
  for (size_t i = 0; i < shard.Size(); ++i) {
    shard.Node(i).round = 2;
    shard.Node(i).roundStart = shard.Facade(i).GetNetworkTime() - 40 * consensus::rstest::BusSecond;
    ASSERT_FALSE(shard.Ctx(i).OnChangeRound(2));
    (void)shard.Ctx(i).StartRSConsensus(2);
  }
  shard.Settle();
  shard.At(3).ctx.reset();
  auto othersWrote = [&] {
    for (size_t i = 0; i < 3; ++i)
      if (!shard.Node(i).chain.count(2)) return false;
    return true;
  };
  EXPECT_TRUE(shard.RunFor(150, othersWrote));
  shard.RunFor(60, [] { return false; });
  EXPECT_FALSE(shard.Node(3).chain.count(2));
}

// A committee channel join that reaches a node whose context is gone does
// not reach its channel.
TEST(LocalShard, AJoinForAGoneChannelIsNotHandled) {
  TestShard shard(2, false);
  committee::cctest::ccFakeNet net[2];
  committee::cctest::ccNoProofs proofs[2];
  for (size_t i = 0; i < 2; ++i) {
    shard.Node(i).channelNet = &net[i];
    shard.Node(i).channelProofs = &proofs[i];
    shard.InitContext(shard.At(i));
  }
  shard.At(1).ctx.reset();
  lcPayload p(3);
  ASSERT_FALSE(shard.Facade(0).SendQuery(consensus::MSG_JOIN_CHANNEL_FOR_COMMITTEE, &p, nullptr, nullptr));
  shard.Settle();
  EXPECT_TRUE(net[1].joins.empty());
}

TEST(LocalNodeFake, LedgersLiveInFoldersOfTheNode) {
  TestShard shard(1);
  FakeNodeL& n = shard.Node(0);
  Result<LedgerPtr> l2 = n.MakeLedger("/l2", true);
  ASSERT_TRUE(l2.ok()) << l2.error().text();
  const std::string folder = (*l2)->GetDBFolder();
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_EQ(n.DeleteLedger(n.local).text(), "cannot delete local ledger!");
  EXPECT_EQ(n.DeleteLedger(nullptr).text(), "cannot delete local ledger!");
  LedgerPtr before = n.local;
  LedgerPtr old = n.SwapLedgerWith(*l2);
  EXPECT_EQ(old, before);
  EXPECT_EQ(n.local, *l2);
  EXPECT_FALSE(n.DeleteLedger(old));
  EXPECT_FALSE(std::filesystem::exists(old->GetDBFolder()));
  EXPECT_TRUE(std::filesystem::exists(folder));
}

// Sync-complete and split-done callbacks: a non-empty id is queued once, an
// empty id every time; each runs once.
TEST(LocalNodeFake, CallbackIdsAreRegisteredOnce) {
  consensus::rstest::Committee committee(1);
  FakeNodeL n(committee, 0);
  int ran = 0;
  for (const char* id : {"TransHA:abcd", "TransHA:abcd", "", ""}) {
    n.AddSyncCompleteCallback(id, [&ran] { ++ran; });
    n.AddSplitShardDoneCallback(id, [&ran] { ran += 10; });
  }
  n.CompleteSync();
  EXPECT_EQ(ran, 3);
  n.CompleteSplit();
  EXPECT_EQ(ran, 33);
  n.CompleteSync();
  n.CompleteSplit();
  EXPECT_EQ(ran, 33);
}

}  // namespace
}  // namespace qc::node::localproc
