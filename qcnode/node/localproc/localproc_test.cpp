// The local context on an in-process shard: its message table, the round
// hook with its pending jobs, the consensus hooks, and the node fake's
// ledger folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "node/localproc/localproc.h"
#include "node/localproc/nodelfake_test.h"
#include "node/localproc/testshard_test.h"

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

TEST(LocalContextInit, BindsTheWholeMessageTable) {
  TestShard shard(1);
  const std::vector<LocalMsgRegistration>& table = LocalMessageTable();
  ASSERT_EQ(table.size(), 16u);
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].id, 300 + i);
    EXPECT_EQ(network::MsgTypeString(table[i].id), table[i].name);
    EXPECT_EQ(shard.Facade(0).IsSurvey(table[i].id), table[i].kind == LocalMsgKind::Survey) << table[i].id;
  }
  // The consensus registered its own messages first.
  EXPECT_EQ(network::MsgTypeString(MSG_PROPOSE_ROUND_STATE), "MSG_PROPOSE_ROUND_STATE");
  EXPECT_EQ(shard.Node(0).CallCount("GetJoinChannelContext"), 1u);
  EXPECT_FALSE(shard.Ctx(0).testChannelContext);
  EXPECT_FALSE(shard.Ctx(0).HasConfirmingIncentiveInfo());
}

// Each message of the table, sent by node 0, reaches its handler on node 1;
// plain messages also reach node 0's own handler, queries and surveys do not.
TEST(LocalContextInit, EveryMessageReachesItsHandlerOnAnotherNode) {
  TestShard shard(4);
  for (const LocalMsgRegistration& r : LocalMessageTable()) {
    // The directory queries are built; their tests send real records.
    if (r.id == MSG_REQUEST_ACCOUNT_DIRECTORY || r.id == MSG_REQUEST_ACCOUNT_EXISTENCE) continue;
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
    EXPECT_EQ(shard.Node(1).PrintedCount(handler), before1 + 1) << r.name;
    EXPECT_EQ(shard.Node(0).PrintedCount(handler), before0 + (r.callSelf ? 1 : 0)) << r.name;
  }
}

// The suspendable messages wait while the facade holds them back and are
// handled once it lets them through; the others are handled at once.
TEST(LocalContextInit, SuspendableMessagesWaitWhileSuspended) {
  TestShard shard(2);
  shard.Facade(1).SuspendMessage(network::St_Stable, true);
  for (const LocalMsgRegistration& r : LocalMessageTable()) {
    if (r.kind != LocalMsgKind::Message) continue;
    lcPayload p(static_cast<uint8_t>(r.id + 1));
    ASSERT_FALSE(shard.Facade(0).BroadcastIM(r.id, &p));
  }
  shard.Settle();
  for (const LocalMsgRegistration& r : LocalMessageTable()) {
    if (r.kind != LocalMsgKind::Message) continue;
    EXPECT_EQ(shard.Node(1).PrintedCount(lcHandlerOf(r.id)), r.suspendable ? 0u : 1u) << r.name;
  }
  shard.Facade(1).SuspendMessage(network::St_Stable, false);
  shard.Settle();
  for (const LocalMsgRegistration& r : LocalMessageTable()) {
    if (r.kind != LocalMsgKind::Message) continue;
    EXPECT_EQ(shard.Node(1).PrintedCount(lcHandlerOf(r.id)), 1u) << r.name;
  }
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

}  // namespace
}  // namespace qc::node::localproc
