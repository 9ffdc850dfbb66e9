// The node command and status handlers, the round-state, peer and shard
// queries, the host, test-node and game-chain commands, and the status
// texts the node-manager link reads.
#include "node/rpc/rpchandlers_status.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/jsonrpc/rpc_test.h"
#include "network/membus.h"
#include "node/nodedebug.h"
#include "node/rpc/dispatch/rpcdispatch_test.h"
#include "node/rpc/rpchandlers_test.h"
#include "node/txprocess/nodeview/txprocess_testtx_test.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/worldproc/world.h"
#include "types/core/addresscodec.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::node::rpc {
namespace {

using rpcquarn::RpcList;
using rpcquarn::RpcRecordPtr;
using rpcquarn::RpcValue;
using rpctest::ErrText;
using rpctest::FieldText;
using rpctest::Rec;
using rpctest::RpcHandlerFixture;

// StartBridge hands this port to enableRPC. The tests that call over HTTP read the port back with
// GetRpcPort instead of using the constant.
constexpr int STATUS_TEST_PORT = 32600;

// Gives 0 both for a null record and for a record without an error, so a test that needs the
// record itself must assert it separately.
int ErrNo(const RpcRecordPtr& r) { return r && r->Err ? ErrCode(r->Err) : 0; }

// The names come out in the record's own iteration order, so comparing the result with a list
// checks the order of the fields as well as their presence. A null record or a value that is no
// object gives an empty list.
std::vector<std::string> FieldNames(const RpcRecordPtr& r) {
  std::vector<std::string> out;
  if (r && r->Fields.Object())
    for (const auto& [k, v] : *r->Fields.Object()) out.push_back(k);
  return out;
}

// A missing field reads as -999, so an expected 0 cannot be met by a field that is absent.
int64_t FieldInt(const RpcRecordPtr& r, std::string_view key) {
  auto v = r ? r->Fields.GetInt(key) : std::nullopt;
  return v.value_or(-999);
}

// A number of a list entry (none when it is not one).
std::optional<int64_t> AsInt(const RpcValue& v) {
  // A number may be held as signed or unsigned, and std::get_if matches only the exact type held,
  // so both are tried.
  if (const auto* i = std::get_if<int64_t>(&v.v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v.v)) return static_cast<int64_t>(*u);
  return std::nullopt;
}

std::vector<std::string> TextList(const RpcValue* v) {
  std::vector<std::string> out;
  // An entry that is no text leaves a marker in its place, which keeps the length and the
  // positions of the list. A null or non-list value gives an empty list, so an expected empty
  // result does not by itself prove that the field exists.
  if (v && v->List())
    for (const RpcValue& e : *v->List()) out.push_back(e.Text() ? *e.Text() : std::string("<not a text>"));
  return out;
}

// Reaches the bus endpoint behind the node's network, on which tests switch on peer-network
// behaviour (ActAsPeerxNet) or mark a peer as relayed (SetRelayedPeer). The reference points into
// the node's network and must not be used after the node is gone.
network::MemBus::Endpoint& BusEndpoint(Node& n) {
  auto* ep = dynamic_cast<network::MemBus::Endpoint*>(n.net.DebugGetNetwork());
  EXPECT_NE(ep, nullptr);
  return *ep;
}

// The local simulated network's switch, cleared again at the end.
struct LocalSimNet {
  // The switch is global to the process. The destructor clears it even when an ASSERT leaves the
  // test early, so later tests do not inherit it. It sets false rather than the earlier value, so
  // two of these must not be nested.
  LocalSimNet() { dispatch::SetLocalSimNet(true); }
  ~LocalSimNet() { dispatch::SetLocalSimNet(false); }
};

// Starts the fixture's RPC bridge on a loopback port.
void StartBridge(RpcHandlerFixture& f) {
  // A failed ASSERT in here returns only from this helper, not from the calling test. Debug is
  // enabled because the tests over HTTP call methods with the debug_ prefix.
  rpcquarn::RpcSettings s;
  s.enableDebug = true;
  ASSERT_FALSE(f.rpc.enableRPC(true, STATUS_TEST_PORT, state::RpcFlags{}, s));
  ASSERT_TRUE(f.rpc.bridge());
}

// Stores a round state in the local ledger's chain.
void PutRoundState(Node& n, const ledger::roundstate::RoundState& rs) {
  // The state is written before its round enters the index, and both use NextRound as the key. If
  // the write fails, the ASSERT returns first, so the index does not name a round that has no
  // stored state.
  Error err = n.localLedger->storage.roundStateStorage.Write(rs.Core.NextRound, rs);
  ASSERT_FALSE(err) << err.text();
  n.localLedger->roundStates.rsChain.index.InsertPos(rs.Core.NextRound);
}

// A round state of `round` whose total count is the round, linked to the
// round before it, with one validator of weight 1 (a stored state has one).
ledger::roundstate::RoundState MakeRoundState(RoundNum round, RoundNum prev) {
  // Using the round as the total count lets a test read off which state a reported height came
  // from. The hash and link bytes keep only the low byte of a round: for round 1080 (0x438) and
  // previous round 1078, AcctHash[1] is 0x38 and PrevLink[0] is 0x36.
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = round;
  rs.Core.PrevNextRound = prev;
  rs.Core.TotalAddedTxCount = round;
  rs.Core.AcctHash[0] = 0x11;
  rs.Core.AcctHash[1] = static_cast<uint8_t>(round);
  rs.Core.PrevLink[0] = static_cast<uint8_t>(prev);
  rs.Proposer[0] = 0x42;
  rs.Validators = {{Address{}, 1, {}}};
  return rs;
}

// An entry without a NextRound shows as -1 and is not skipped, so a malformed entry makes the
// comparison fail.
std::vector<int64_t> NextRounds(const RpcRecordPtr& r) {
  std::vector<int64_t> out;
  const RpcValue* l = r ? r->Fields.Get("RoundStates") : nullptr;
  if (l && l->List())
    for (const RpcValue& e : *l->List()) out.push_back(e.GetInt("NextRound").value_or(-1));
  return out;
}

TEST(RpcStatusHandlers, WithoutNodeEachAnswersItsError) {
  RpcHandlerFixture f;
  f.haveNode = false;
  const RpcValue account = Rec({{"Account", f.g.keys.addr.EncodeToString()}});
  // Commands that read an argument get a well-formed one here, such as a valid address or an empty
  // account list. The error can then only come from the missing node and not from the input check.
  struct row {
    int fn;
    std::any data;
    std::string err;
    int code;
  } rows[] = {
      {40, {}, "node not ready, this is probably localsimnet", -1},
      {46, {}, "node not ready, this is probably localsimnet", -1},
      {47, {}, "node not ready, this is probably localsimnet", -1},
      {45, RpcValue("kill"), "node not ready", 42},
      {48, account, "node not ready", 42},
      {49, Rec({{"Accounts", RpcList{}}}), "node not ready", 42},
      {60, {}, "node not ready", 42},
      {61, account, "node not ready", 42},
      {71, account, "node not ready", 42},
      {73, {}, "node not ready", 42},
      {74, {}, "this is probably localsimnet", -1},
      {75, {}, "this is probably localsimnet", -1},
      {76, {}, "node not ready", 42},
      {77, {}, "node not ready", 42},
      {84, Rec({{"Cmd", "x"}}), "node not ready", 42},
      {85, account, "node not ready", 42},
  };
  for (const row& r : rows) {
    RpcRecordPtr rec = f.Record(r.fn, r.data);
    EXPECT_EQ(ErrText(rec), r.err) << "command " << r.fn;
    EXPECT_EQ(ErrNo(rec), r.code) << "command " << r.fn;
  }
  // The round-state list answers an empty list, the round state nothing.
  RpcRecordPtr list = f.Record(62, Rec({{"Round", 5}, {"Count", 5}}));
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->Err);
  ASSERT_TRUE(list->Fields.Get("RoundStates") && list->Fields.Get("RoundStates")->List());
  EXPECT_TRUE(list->Fields.Get("RoundStates")->List()->empty());
  // Call is used instead of Record because the answer holds no record. The outer check says that
  // the command was answered, the inner one that the answer is an empty std::any.
  auto one = f.Call(63, Rec({{"Round", 5}}));
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->has_value());
}

TEST(RpcStatusHandlers, NodeCommandOnTheBusNetwork) {
  RpcHandlerFixture f;
  // The bridge is started first so that the empty queue at the end shows the commands were
  // refused, and not merely that there was nowhere to put them.
  StartBridge(f);
  // The rows fix the order of the checks: six unknown words give "too many arguments" and not
  // "invalid command", so the words are counted before the name is looked up. Text of blanks only
  // counts as no command. A row with neither result nor error is a known command that this node
  // does not take.
  struct row {
    std::any data;
    std::string result, err;
  } rows[] = {
      {RpcValue("kill a b c d"), "", "too many arguments"},
      {RpcValue("x y z w v u"), "", "too many arguments"},
      {RpcValue(""), "", "invalid command"},
      {RpcValue(" \t\n "), "", "invalid command"},
      {RpcValue("frobnicate"), "", "invalid command"},
      {Rec({{"Cmd", "kill"}}), "", "invalid input parameters"},
      {std::any(), "", "invalid input parameters"},
      // Runner commands are taken only on the peer network.
      {RpcValue("kill"), "", ""},
      {RpcValue("resync"), "", ""},
      // Commands of a run without node, refused on a running node.
      {RpcValue("stop"), "", ""},
      {RpcValue("restart"), "", ""},
      {RpcValue("deletedb"), "", ""},
      {RpcValue("changedelay 5"), "", ""},
  };
  for (const row& r : rows) {
    // The pointer form of any_cast gives null for an empty std::any, and Text() gives null for a
    // record, so both kinds of non-text input get the fallback label instead of throwing.
    const std::string* t = std::any_cast<RpcValue>(&r.data) ? std::any_cast<RpcValue>(&r.data)->Text() : nullptr;
    const std::string label = t ? "\"" + *t + "\"" : "<not a text>";
    RpcRecordPtr rec = f.Record(45, r.data);
    ASSERT_TRUE(rec) << label;
    EXPECT_EQ(rec->Name, "RpcNodeCmdResult");
    EXPECT_EQ(FieldText(rec, "Result"), r.result) << label;
    EXPECT_EQ(ErrText(rec), r.err) << label;
  }
  EXPECT_TRUE(f.rpc.CheckRpcNodeCmd().empty()) << "nothing was queued";
}

TEST(RpcStatusHandlers, NodeCommandQueuesRunnerCommandsOnThePeerNetwork) {
  RpcHandlerFixture f;
  // From here the bus endpoint presents itself as the peer network, with an empty address list.
  // This is the condition under which a running node accepts kill, resync and renode.
  BusEndpoint(f.n).ActAsPeerxNet({});
  // Without a bridge nothing can be queued: nothing is promised.
  EXPECT_EQ(FieldText(f.Record(45, RpcValue("kill")), "Result"), "");
  StartBridge(f);
  EXPECT_EQ(ErrText(f.Record(45, RpcValue("kill a b c d"))), "too many arguments");
  // The two blanks are deliberate: the command must be split into the words "kill" and "now", with
  // no empty word between them, as the queue check below shows.
  EXPECT_EQ(FieldText(f.Record(45, RpcValue("kill  now")), "Result"), "ok");
  EXPECT_EQ(FieldText(f.Record(45, RpcValue("resync")), "Result"), "ok");
  EXPECT_EQ(FieldText(f.Record(45, RpcValue("stop")), "Result"), "") << "not a command of a running node";
  // Each call takes one command off the queue, oldest first, already split into words. The refused
  // "kill a b c d" and "stop" must not appear, nor the "kill" sent before the bridge was started.
  EXPECT_EQ(f.rpc.CheckRpcNodeCmd(), (std::vector<std::string>{"kill", "now"}));
  EXPECT_EQ(f.rpc.CheckRpcNodeCmd(), (std::vector<std::string>{"resync"}));
  EXPECT_TRUE(f.rpc.CheckRpcNodeCmd().empty());

  // With RPC switched off the queue is not read.
  EXPECT_EQ(FieldText(f.Record(45, RpcValue("renode")), "Result"), "ok");
  // The "renode" accepted just above has not been read yet when RPC goes off, so the empty answer
  // below is not due to an empty queue beforehand.
  state::RpcFlags off;
  off.rpc = false;
  ASSERT_FALSE(f.rpc.enableRPC(false, -1, off));
  EXPECT_TRUE(f.rpc.CheckRpcNodeCmd().empty());

  // The kill request is read once.
  EXPECT_FALSE(f.rpc.CheckKillFromRPC());
  // The bridge is used here after RPC was switched off, so this step relies on enableRPC(false)
  // leaving the bridge object in place.
  f.rpc.bridge()->SetShouldKill();
  EXPECT_TRUE(f.rpc.CheckKillFromRPC());
  EXPECT_FALSE(f.rpc.CheckKillFromRPC());
  // An info object with a null bridge must answer both questions with "nothing" and must not
  // follow the pointer.
  dispatch::NodeRpcInfo noBridge{nullptr};
  EXPECT_FALSE(noBridge.CheckKillFromRPC());
  EXPECT_TRUE(noBridge.CheckRpcNodeCmd().empty());
}

TEST(RpcStatusHandlers, NodeCommandOfALocalSimulatedNetworkWithoutNode) {
  RpcHandlerFixture f;
  f.haveNode = false;
  // Both conditions are needed for stop, restart and deletedb: the local simulated network's
  // switch is on and there is no node. The bus test above sends the same commands to a running
  // node and gets an empty result.
  LocalSimNet sim;
  StartBridge(f);
  // The hook is shared by the whole process. Clearing it first makes the "did not set" row
  // independent of tests that ran earlier.
  SetChangeTestLoopDelayCallback(nullptr);
  struct row {
    const char* text;
    std::string result, err;
  } rows[] = {
      {"stop", "ok", ""},
      {"restart now", "ok", ""},
      {"deletedb", "ok", ""},
      {"kill", "", ""},  // no node: nothing to end
      {"changedelay 7", "", "did not set changeTestLoopDelay callback"},
      {"a b c d e", "", "too many arguments"},
  };
  for (const row& r : rows) {
    RpcRecordPtr rec = f.Record(45, RpcValue(r.text));
    EXPECT_EQ(FieldText(rec, "Result"), r.result) << r.text;
    EXPECT_EQ(ErrText(rec), r.err) << r.text;
  }
  // Only the three commands answered with "ok" reach the queue, in the order sent. "kill" was
  // answered with an empty result, and "changedelay" failed for want of a hook; neither leaves
  // anything behind.
  EXPECT_EQ(f.rpc.CheckRpcNodeCmd(), (std::vector<std::string>{"stop"}));
  EXPECT_EQ(f.rpc.CheckRpcNodeCmd(), (std::vector<std::string>{"restart", "now"}));
  EXPECT_EQ(f.rpc.CheckRpcNodeCmd(), (std::vector<std::string>{"deletedb"}));
  EXPECT_TRUE(f.rpc.CheckRpcNodeCmd().empty());

  std::vector<int64_t> delays;
  // The hook holds a reference to the local vector, so it must be removed before this test
  // returns.
  SetChangeTestLoopDelayCallback([&delays](int64_t d) { delays.push_back(d); });
  struct delayRow {
    const char* text;
    std::string result, err;
  } delayRows[] = {
      {"changedelay 7", "ok", ""},
      {"changedelay -3", "ok", ""},
      {"changedelay", "", "invalid input parameters.(strconv error)"},
      {"changedelay 7ms", "", "invalid input parameters.(strconv error)"},
      {"changedelay 99999999999999999999", "", "invalid input parameters.(strconv error)"},
  };
  // The whole argument must be one number: a missing argument, a trailing unit and a value of
  // twenty digits, which is beyond the int64_t maximum of 9223372036854775807, all end in the same
  // error. A negative number is accepted.
  for (const delayRow& r : delayRows) {
    RpcRecordPtr rec = f.Record(45, RpcValue(r.text));
    EXPECT_EQ(FieldText(rec, "Result"), r.result) << r.text;
    EXPECT_EQ(ErrText(rec), r.err) << r.text;
  }
  // The hook ran only for the two rows that were answered with "ok"; the arguments that failed to
  // parse never reached it.
  EXPECT_EQ(delays, (std::vector<int64_t>{7, -3}));
  SetChangeTestLoopDelayCallback(nullptr);
}

// Both statuses show the waiting store's entries, what it let go and its
// bound, and the proposals taken in unrelayed for their age, as the resolver
// counts them: the concise one is what a joined node serves (it serves no
// debug namespace).
TEST(RpcStatusHandlers, BothStatusesCountWaitingTransactionsAndOldProposals) {
  RpcHandlerFixture f;
  txprocess::resolver::ConflictResolver* cr = f.n.impl.GetConflictResolver();
  ASSERT_TRUE(cr);
  txprocess::resolver::NonPushedTxStore& store = cr->NonPushed();
  // The bound must be set before the entries are added: two entries then fill the store, and the
  // next two offers are refused.
  store.SetBound(2);
  // Two lone entries, each its account's next: nothing can be let go for
  // an offer.
  auto flex = [](types::TxHeight h, uint8_t salt) {
    return txprocess::nodeview::tptest::FlexTx(h, types::testutil::D(salt), salt);
  };
  // The accounts differ (7 and 9), so each entry stands alone at its own account. The later offers
  // for accounts 7 and 8 then cover an account that has an entry and one that has none.
  ASSERT_TRUE(store.Add(types::testutil::A(7), flex(5, 1), nullptr, 0));
  ASSERT_TRUE(store.Add(types::testutil::A(9), flex(5, 2), nullptr, 0));
  // Refused: one of an account with an entry (marked), one of an account
  // with nothing waiting (at a bound of 2 the marks' share is none: no mark,
  // counted).
  EXPECT_FALSE(store.Add(types::testutil::A(7), flex(7, 1), nullptr, 0));
  EXPECT_FALSE(store.Add(types::testutil::A(8), flex(9, 3), nullptr, 0));
  // The entries and the mark age out.
  store.RemoveOld(txprocess::resolver::NonPushedTxStore::MaxAge + 1);
  const auto tx = txprocess::nodeview::tptest::FlexTx(1, types::testutil::D(2), 2);
  // The proposal is not relayed because of its age, and the call adds one to ProposalsTooOld.
  // Without this step that counter would stay at 0 and its row below would prove nothing.
  EXPECT_EQ(cr->PropagateProposeTx(nullptr, 30'000'000'001, *tx, nullptr, 2),
            txprocess::resolver::ConflictResolver::Relay::TooOld);
  // The numbers follow from the steps above: two refused offers give WaitingTxsLetGo 2, two aged
  // entries give WaitingTxsExpired 2 and leave WaitingTxs 0, account 7's mark aged out gives
  // WaitingTxsMarksExpired 1, and account 8, which got no mark, gives WaitingTxsMarksLetGo 1.
  const std::pair<const char*, int64_t> want[] = {
      {"WaitingTxs", 0},           {"WaitingTxsLetGo", 2},      {"WaitingTxsExpired", 2}, {"WaitingTxsMarksExpired", 1},
      {"WaitingTxsMarksLetGo", 1}, {"WaitingTxsBound", 2},      {"ProposalsTooOld", 1},
  };
  for (int command : {40, 46}) {
    RpcRecordPtr status = f.Record(command, {});
    ASSERT_TRUE(status);
    for (const auto& [name, value] : want) EXPECT_EQ(FieldInt(status, name), value) << name << " of command " << command;
  }
}

TEST(RpcStatusHandlers, StatusRecords) {
  RpcHandlerFixture f;
  // The build time belongs to the process and not to the node, which is why the end of this test
  // puts "not_set" back.
  SetBuildTime("20240101-abc");
  // The world's round (40) and the stored round state (30) differ on purpose, so a report that
  // mixed up Round and RsNextRound would be noticed.
  f.n.worldInfo->SetRound(40);
  PutRoundState(f.n, MakeRoundState(30, 29));

  RpcRecordPtr concise = f.Record(40, {});
  RpcRecordPtr full = f.Record(46, {});
  ASSERT_TRUE(concise && full);
  // The comparison covers the order of the fields too, so a new status field has to be entered
  // here at the place where the handler puts it.
  EXPECT_EQ(FieldNames(concise),
            (std::vector<std::string>{"NodeID", "Host", "Reliable", "Round", "Epoch", "ShardID", "NetworkID",
                                      "TotalHeight", "IntraPeerCount", "InterPeerCount", "SyncState", "DetailState",
                                      "PresyncState", "BuildTime", "RsNextRound", "WrsNextRound", "WaitingTxs",
                                      "WaitingTxsLetGo", "WaitingTxsExpired", "WaitingTxsAskedAgain",
                                      "WaitingTxsMarksExpired", "WaitingTxsMarksLetGo", "WaitingTxsBound",
                                      "ProposalsTooOld", "VmeRpcPorts"}));
  EXPECT_EQ(FieldNames(full),
            (std::vector<std::string>{"NodeID",         "BaseTime",      "Host",         "Reliable",
                                      "RoundTime",      "RoundCycle",    "PrunedRound",  "Round",
                                      "Epoch",          "VmRound",       "VmEpoch",      "ShardID",
                                      "HomeShardID",    "TotalShard",    "NetworkID",    "TotalHeight",
                                      "VmTotalHeight",  "IntraPeerCount", "InterPeerCount", "SyncState",
                                      "DetailState",    "PresyncState",  "BuildTime",    "AvgTxTime",
                                      "RsNextRound",    "VmRsNextRound", "VmRsHeight",   "WrsNextRound",
                                      "WrsHeight",      "WaitingTxs",    "WaitingTxsLetGo", "WaitingTxsExpired",
                                      "WaitingTxsAskedAgain", "WaitingTxsMarksExpired", "WaitingTxsMarksLetGo",
                                      "WaitingTxsBound", "ProposalsTooOld", "VmeRpcPorts"}));
  // The fields common to both reports are checked in one loop, so the concise and the full record
  // cannot drift apart in the values they give.
  for (const RpcRecordPtr& r : {concise, full}) {
    EXPECT_FALSE(r->Err);
    EXPECT_EQ(FieldText(r, "NodeID"), f.n.GetNodeID().ToHex());
    EXPECT_EQ(FieldText(r, "NodeID").size(), 64u);
    EXPECT_EQ(FieldText(r, "Host"), f.g.keys.addr.EncodeToString());
    EXPECT_EQ(r->Fields.GetBool("Reliable"), true) << "the genesis account";
    EXPECT_EQ(FieldInt(r, "Round"), 40);
    // The height is a text and not a number because it can carry brackets, as the placeholder case
    // further down shows.
    EXPECT_EQ(FieldText(r, "TotalHeight"), "30");
    EXPECT_EQ(FieldInt(r, "RsNextRound"), 30);
    EXPECT_EQ(FieldText(r, "BuildTime"), "20240101-abc");
    EXPECT_EQ(FieldText(r, "SyncState"), state::NodeStateString(f.n.impl.State().GetNodeState()));
    EXPECT_EQ(FieldInt(r, "NetworkID"), f.n.net.GetNetworkID());
  }
  EXPECT_EQ(FieldInt(full, "RoundCycle"), 120);
  EXPECT_EQ(FieldInt(full, "VmEpoch"), 0);
  EXPECT_EQ(FieldInt(full, "TotalShard"), 1);
  EXPECT_EQ(FieldInt(full, "HomeShardID"), 0);
  EXPECT_EQ(FieldText(full, "VmTotalHeight"), "") << "no VM engine";
  for (const RpcRecordPtr& r : {concise, full}) {
    const RpcValue* ports = r->Fields.Get("VmeRpcPorts");
    ASSERT_TRUE(ports && ports->List());
    EXPECT_TRUE(ports->List()->empty()) << "no VM engine";
  }
  EXPECT_EQ(FieldText(full, "AvgTxTime"), "0");
  for (const RpcRecordPtr& r : {concise, full}) {
    for (const char* name : {"WaitingTxs", "WaitingTxsLetGo", "WaitingTxsExpired", "WaitingTxsAskedAgain",
                             "WaitingTxsMarksExpired", "WaitingTxsMarksLetGo", "ProposalsTooOld"})
      EXPECT_EQ(FieldInt(r, name), 0) << name;
    // The bound is a setting and not a counter, so a new node shows its default here while the
    // counters above are 0.
    EXPECT_EQ(FieldInt(r, "WaitingTxsBound"), static_cast<int64_t>(Node::DefaultWaitingTxBound));
  }
  const int64_t start = f.n.impl.WorldCtxPtr()->GetRoundStartTime();
  // BaseTime is counted back to the start of round 1. The world is in round 40, so 39 cycles of
  // 120 seconds, 4680 seconds, come off the start of the current round. That start is in
  // nanoseconds and is first cut to whole seconds.
  EXPECT_EQ(FieldInt(full, "BaseTime"), 1514764800 + start / 1'000'000'000 - 39 * 120);

  // A placeholder on top: the count of the validated round state in force.
  ledger::roundstate::RoundState blank;
  blank.Core.NextRound = 35;
  blank.Core.PrevNextRound = 30;
  // The placeholder claims 99 so that a report taking its count would be caught. The expected
  // height is "(30)": the number comes from round state 30 below it, and the brackets show that
  // the top state did not supply it. RsNextRound still follows the top state, 35.
  blank.Core.TotalAddedTxCount = 99;
  blank.Validators = {{Address{}, 1, {}}};
  PutRoundState(f.n, blank);
  EXPECT_EQ(FieldText(f.Record(40, {}), "TotalHeight"), "(30)");
  EXPECT_EQ(FieldInt(f.Record(40, {}), "RsNextRound"), 35);

  // Without a host.
  f.n.ClearHostAccount();
  // Shard 0 was also the answer while the host was set, so it is "N/A" and the cleared Reliable
  // flag that tell the two cases apart.
  RpcRecordPtr noHost = f.Record(46, {});
  EXPECT_EQ(FieldText(noHost, "Host"), "N/A");
  EXPECT_EQ(FieldInt(noHost, "HomeShardID"), 0);
  EXPECT_EQ(noHost->Fields.GetBool("Reliable"), false);
  // Restores the process-wide default for the tests that follow. It is reached only when no ASSERT
  // above has failed.
  SetBuildTime("not_set");
}

TEST(RpcStatusHandlers, RoundStateList) {
  RpcHandlerFixture f;
  // Every second round from 1002 to 1080: 40 states.
  for (RoundNum r = 1002; r <= 1080; r += 2) {
    // Each state links to the one two rounds earlier, so the odd rounds are real gaps. The first
    // state, 1002, links to 1000, which is not stored, and the walk back has to end there.
    ledger::roundstate::RoundState rs = MakeRoundState(r, r - 2);
    // Only the newest state gets two validators, with 3 + 4 = 7 as the expected weight, and an
    // incentive. The state below it keeps the defaults and serves as the contrast in the checks at
    // the end.
    if (r == 1080) {
      rs.Validators = {{Address{}, 3, {}}, {Address{}, 4, {}}};
      rs.Core.Incentive = std::make_shared<ledger::roundstate::IncentiveInfo>();
      rs.Core.Incentive->TotalIncentive = types::MakeCurrency(1234, types::CuUnit);
    }
    PutRoundState(f.n, rs);
  }
  // A precondition of the rows below: if the genesis ledger held an older state, the lists that
  // are expected to end at 1002 or to be empty would go on.
  ASSERT_FALSE(f.n.localLedger->roundStates.GetRoundState(1001)) << "the genesis ledger has no state below";
  // Builds the expected rounds, newest first in steps of two: evens(1080, 3) is 1080, 1078, 1076.
  auto evens = [](int64_t from, int n) {
    std::vector<int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(from - 2 * i);
    return v;
  };
  // A list starts at the newest state at or below the round asked for, so 1079 starts at 1078 and
  // 5000 at 1080. The count is capped at 30 although 40 states are stored, and a count of zero or
  // less gives an empty list.
  struct row {
    int64_t round, count;
    std::vector<int64_t> want;
  } rows[] = {
      {1080, 50, evens(1080, 30)},  // at most 30, none repeated
      {1081, 3, evens(1080, 3)},
      {1079, 2, evens(1078, 2)},
      {5000, 1, {1080}},
      {-1, 1, {1080}},  // beyond the range: the latest
      {1080, 0, {}},
      {1080, -4, {}},
  };
  for (const row& r : rows) {
    RpcRecordPtr rec = f.Record(62, Rec({{"Round", r.round}, {"Count", r.count}}));
    ASSERT_TRUE(rec);
    EXPECT_EQ(NextRounds(rec), r.want) << r.round << "/" << r.count;
  }
  // Ten states are asked for but only 1004 and 1002 exist at or below the round, so the answer is
  // short and is not padded.
  EXPECT_EQ(NextRounds(f.Record(62, Rec({{"Round", 1004}, {"Count", 10}}))), evens(1004, 2)) << "ends at the first";
  EXPECT_TRUE(NextRounds(f.Record(62, Rec({{"Round", 1001}, {"Count", 10}}))).empty());
  EXPECT_TRUE(NextRounds(f.Record(62, Rec({{"Round", 0}, {"Count", 10}}))).empty());
  EXPECT_TRUE(NextRounds(f.Record(62, RpcValue("text"))).empty()) << "not a record: round 0, count 0";

  RpcRecordPtr top = f.Record(62, Rec({{"Round", 1080}, {"Count", 2}}));
  // Both pointers lead into the list owned by `top`, so that record has to stay alive while they
  // are used.
  const RpcValue* first = &top->Fields.Get("RoundStates")->List()->at(0);
  const RpcValue* second = &top->Fields.Get("RoundStates")->List()->at(1);
  ledger::roundstate::RoundStatePtr stored = f.n.localLedger->roundStates.GetRoundState(1080);
  ASSERT_TRUE(stored);
  EXPECT_EQ(first->GetInt("PrevNextRound"), 1078);
  EXPECT_EQ(first->GetText("StateHash"), stored->Core.AcctHash.EncodeToString());
  EXPECT_EQ(first->GetInt("TotalHeight"), 1080);
  EXPECT_EQ(first->GetText("PrevLink"), stored->Core.PrevLink.EncodeToString());
  // This hash is calculated from the whole state by CalculateLinkHash, whereas StateHash above is
  // the stored account hash. The two must not be exchanged.
  EXPECT_EQ(first->GetText("CurrentRSBlockHash"), stored->CalculateLinkHash().EncodeToString());
  EXPECT_EQ(first->GetText("Proposer"), stored->Proposer.EncodeToString());
  EXPECT_EQ(first->GetInt("ValidatorsWeight"), 7);
  // The amount is given as text with 18 more digits than the unit it was made in: 1234 becomes
  // 1234 followed by 18 zeros. A state without an incentive gives an empty text and not "0".
  EXPECT_EQ(first->GetText("TotalIncentive"), "1234000000000000000000") << "in the smallest unit";
  EXPECT_EQ(second->GetText("TotalIncentive"), "") << "no incentive";
  EXPECT_EQ(second->GetInt("ValidatorsWeight"), 1);
}

TEST(RpcStatusHandlers, RoundStateDetail) {
  RpcHandlerFixture f;
  // The states are ten rounds apart, which leaves a gap in which to ask for a round that has no
  // state of its own.
  ledger::roundstate::RoundState a = MakeRoundState(2000, 1998);
  ledger::roundstate::RoundState b = MakeRoundState(2010, 2000);
  Address voter{};
  voter[0] = 7;
  types::VSign sign{};
  sign[0] = 9;
  b.Validators = {{voter, 5, sign}, {Address{}, 6, {}}};
  b.Core.Incentive = std::make_shared<ledger::roundstate::IncentiveInfo>();
  b.Core.Incentive->TotalIncentive = types::MakeCurrency(77, types::CuUnit);
  // The incentive's numbers all differ from one another, so a field filled from the wrong source
  // would show in the checks below.
  b.Core.Incentive->StartRound = 1;
  b.Core.Incentive->EndRound = 360;
  b.Core.Incentive->NewEpoch = 2;
  b.Core.Incentive->NewEpochRound = 361;
  b.Core.Incentive->PivotSummaryHash[0] = 0x55;
  PutRoundState(f.n, a);
  PutRoundState(f.n, b);

  // Gives null when the command is not answered and also when it is answered with an empty value;
  // otherwise it unwraps the record.
  auto detail = [&f](int64_t round) -> RpcRecordPtr {
    auto got = f.Call(63, Rec({{"Round", round}}));
    if (!got || !got->has_value()) return nullptr;
    return std::any_cast<RpcRecordPtr>(*got);
  };
  EXPECT_FALSE(detail(0)) << "round 0: no record";
  // Round 2005 lies between the two states, so the answer is the newest one not above it, 2000.
  // That state has no incentive: the flag is false and the amount is an empty text.
  RpcRecordPtr inGap = detail(2005);
  ASSERT_TRUE(inGap);
  EXPECT_EQ(inGap->Name, "RoundStateDetail");
  EXPECT_EQ(FieldInt(inGap, "NextRound"), 2000);
  EXPECT_EQ(inGap->Fields.GetBool("IncentiveExist"), false);
  EXPECT_EQ(FieldText(inGap, "TotalIncentive"), "");

  // A round above the newest state gives the newest state, 2010. Its weight is the sum over its
  // validators, 5 + 6 = 11.
  RpcRecordPtr d = detail(2100);
  ASSERT_TRUE(d);
  EXPECT_EQ(FieldInt(d, "NextRound"), 2010);
  EXPECT_EQ(FieldInt(d, "PrevNextRound"), 2000);
  EXPECT_EQ(FieldText(d, "Hash"), b.Core.AcctHash.EncodeToString());
  EXPECT_EQ(FieldInt(d, "TotalHeight"), 2010);
  EXPECT_EQ(FieldText(d, "Proposer"), b.Proposer.EncodeToString());
  EXPECT_EQ(FieldInt(d, "ValidatorsWeight"), 11);
  const RpcValue* v = d->Fields.Get("Validators");
  ASSERT_TRUE(v && v->List());
  ASSERT_EQ(v->List()->size(), 2u);
  EXPECT_EQ(v->List()->at(0).GetText("Voter"), voter.EncodeToString());
  EXPECT_EQ(v->List()->at(0).GetInt("Weight"), 5);
  EXPECT_EQ(v->List()->at(0).GetText("Sign"), sign.EncodeToString());
  EXPECT_EQ(v->List()->at(1).GetInt("Weight"), 6);
  EXPECT_EQ(d->Fields.GetBool("IncentiveExist"), true);
  EXPECT_EQ(FieldText(d, "TotalIncentive"), "77000000000000000000");
  EXPECT_EQ(FieldInt(d, "StartRound"), 1);
  EXPECT_EQ(FieldInt(d, "EndRound"), 360);
  EXPECT_EQ(FieldInt(d, "NewEpoch"), 2);
  EXPECT_EQ(FieldInt(d, "NewEpochRound"), 361);
  EXPECT_EQ(FieldText(d, "PivotSummaryHash"), b.Core.Incentive->PivotSummaryHash.EncodeToString());
}

TEST(RpcStatusHandlers, OwnerBalanceAndHeights) {
  RpcHandlerFixture f;
  RpcRecordPtr bal = f.Record(60, {});
  ASSERT_TRUE(bal);
  EXPECT_FALSE(bal->Err) << ErrText(bal);
  const RpcValue* list = bal->Fields.Get("Balances");
  ASSERT_TRUE(list && list->List());
  ASSERT_EQ(list->List()->size(), 1u);
  EXPECT_EQ(list->List()->at(0).GetText("Account"), f.g.keys.addr.EncodeToString());
  EXPECT_EQ(list->List()->at(0).GetText("Balance"), types::GENESIS_BALANCE.String());

  RpcRecordPtr heights = f.Record(73, {});
  ASSERT_TRUE(heights);
  const RpcValue* h = heights->Fields.Get("Heights");
  ASSERT_TRUE(h && h->List());
  // The entry is looked up by its address because the place of the account in the list is not part
  // of what is tested.
  bool found = false;
  for (const RpcValue& e : *h->List()) {
    if (e.GetText("Account") != f.g.keys.addr.EncodeToString()) continue;
    found = true;
    EXPECT_EQ(e.GetInt("Height"), f.n.localLedger->DebugGetAccountChainHeight(f.g.keys.addr));
    // Only the presence of the valid height is checked; its value is left open.
    EXPECT_TRUE(e.GetInt("ValidHeight").has_value());
  }
  EXPECT_TRUE(found) << "the genesis account is listed";

  // A host the local ledger does not know: an empty list and no error.
  f.n.ClearHostAccount();
  // The new host has freshly made keys, so the genesis ledger holds no account for it. The old
  // host had to be cleared first, because a node that has a host refuses another one.
  const std::string stranger = gentest::AccountKeys().addr.EncodeToString();
  ASSERT_EQ(ErrText(f.Record(71, Rec({{"Account", stranger}}))), "");
  bal = f.Record(60, {});
  EXPECT_FALSE(bal->Err);
  ASSERT_TRUE(bal->Fields.Get("Balances") && bal->Fields.Get("Balances")->List());
  EXPECT_TRUE(bal->Fields.Get("Balances")->List()->empty());

  f.n.ClearHostAccount();
  // Having no host at all is an error, in contrast to the host unknown to the ledger just above,
  // which gives an empty list. Callers can tell the two apart.
  EXPECT_EQ(ErrText(f.Record(60, {})), "not yet to set host");
}

TEST(RpcStatusHandlers, ShardOfAnAccount) {
  RpcHandlerFixture f;
  Address observer{};  // class 6: its home shard is in its first two bytes
  observer[0] = 0x00;
  // The two bytes are read with the high one first: 0x00 and 0x05 make shard 5. The single-shard
  // test node holds shard 0, so the same address also covers the case that is not acceptable.
  observer[1] = 0x05;
  observer[23] = 6;
  const std::string host = f.g.keys.addr.EncodeToString();
  struct row {
    std::any data;
    int64_t shard;
    bool acceptable;
    // Commands 61 and 85 get the same input and name the same shard, but their texts differ when
    // the parameter is no record, hence one column for each.
    std::string err61, err85;
  } rows[] = {
      {Rec({{"Account", host}}), 0, true, "", ""},
      {Rec({{"Account", observer.EncodeToString()}}), 5, false, "", ""},
      {Rec({{"Account", "not an address"}}), 0, false, "invalid addr", "invalid addr"},
      {Rec({{"Account", 12}}), 0, false, "invalid addr", "invalid addr"},
      {RpcValue(host), 0, false, "invalid parameters", "invalid input parameters"},
  };
  for (const row& r : rows) {
    RpcRecordPtr of = f.Record(61, r.data);
    RpcRecordPtr home = f.Record(85, r.data);
    EXPECT_EQ(ErrText(of), r.err61);
    EXPECT_EQ(ErrText(home), r.err85);
    // An answer with an error is checked by its text only; the shard fields are compared just for
    // the valid addresses.
    if (!r.err61.empty()) continue;
    EXPECT_EQ(FieldInt(of, "Shard"), r.shard);
    EXPECT_EQ(of->Fields.GetBool("Acceptable"), r.acceptable);
    EXPECT_EQ(FieldInt(home, "HomeShard"), r.shard);
  }
}

TEST(RpcStatusHandlers, KeysAndBalancesOfAccounts) {
  RpcHandlerFixture f;
  const gentest::AccountKeys& keys = f.g.keys;
  const state::DebugKeys dk = keys.Debug();
  // The node gets its debug keys through this lookup. For any address but the host's it returns an
  // empty set, which is what the stranger's request below relies on.
  f.n.GetIDebug()->DebugSetNormalKeyCallback([&keys, dk](const Address& a) {
    return a == keys.addr ? dk : state::DebugKeys{};
  });
  const std::string host = keys.addr.EncodeToString();
  RpcRecordPtr k = f.Record(48, Rec({{"Account", host}}));
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->Err);
  EXPECT_EQ(FieldText(k, "Account"), host);
  EXPECT_EQ(FieldText(k, "MSecretKey"), types::EncodeBytesToCrcBase32(dk.msk));
  EXPECT_EQ(FieldText(k, "MPublicKey"), types::EncodeBytesToCrcBase32(dk.mpk));
  EXPECT_EQ(FieldText(k, "NSecretKey"), types::EncodeBytesToCrcBase32(dk.nsk));
  EXPECT_EQ(FieldText(k, "NPublicKey"), types::EncodeBytesToCrcBase32(dk.npk));
  // Guards the comparisons above: if the keys were empty on both sides, they would match without
  // proving anything.
  EXPECT_FALSE(FieldText(k, "MSecretKey").empty());

  RpcRecordPtr other = f.Record(48, Rec({{"Account", gentest::AccountKeys().addr.EncodeToString()}}));
  for (const char* key : {"MSecretKey", "MPublicKey", "NSecretKey", "NPublicKey"})
    EXPECT_EQ(FieldText(other, key), "") << "unknown to the lookup: " << key;
  EXPECT_EQ(ErrNo(f.Record(48, Rec({{"Account", "zz"}}))), util::cerrors::E_InvalidAddr);
  EXPECT_EQ(ErrText(f.Record(48, RpcValue(host))), "invalid parameters");

  const std::string unknown = gentest::AccountKeys().addr.EncodeToString();
  // The answer must keep one balance for each requested entry, in the same order. Bad text, an
  // unknown account and a number each give "-1" in their own place, and the host asked for twice
  // is answered twice.
  RpcRecordPtr b = f.Record(49, Rec({{"Accounts", RpcList{host, "garbage", unknown, 5, host}}}));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Err);
  const std::string genesis = types::GENESIS_BALANCE.String();
  EXPECT_EQ(TextList(b->Fields.Get("Balances")), (std::vector<std::string>{genesis, "-1", "-1", "-1", genesis}));
  // A missing Accounts field counts as an empty list and is no error, unlike an Accounts field of
  // the wrong type, which is refused below.
  EXPECT_TRUE(TextList(f.Record(49, Rec({}))->Fields.Get("Balances")).empty());
  EXPECT_EQ(ErrText(f.Record(49, RpcValue(host))), "invalid input parameter");
  EXPECT_EQ(ErrText(f.Record(49, Rec({{"Accounts", host}}))), "invalid input parameter");
}

TEST(RpcStatusHandlers, BlocksGuestsDumpAndPeers) {
  RpcHandlerFixture f;
  EXPECT_EQ(FieldText(f.Record(47, {}), "Blocks"), f.n.localLedger->DebugGetRepr());
  EXPECT_FALSE(FieldText(f.Record(47, {}), "Blocks").empty());

  RpcRecordPtr guests = f.Record(74, {});
  EXPECT_FALSE(guests->Err);
  EXPECT_TRUE(TextList(guests->Fields.Get("Accounts")).empty()) << "the host is not a guest";

  RpcRecordPtr dump = f.Record(76, {});
  const std::vector<std::string> accounts = TextList(dump->Fields.Get("Accounts"));
  EXPECT_NE(std::find(accounts.begin(), accounts.end(), f.g.keys.addr.EncodeToString()), accounts.end());
  // Txs runs parallel to Accounts by index, so both lists must have the same length even when the
  // ledger's log category has not been switched on.
  EXPECT_EQ(TextList(dump->Fields.Get("Txs")).size(), accounts.size());
  {
    // With the ledger's log category on, each account comes with the dump of its chain.
    const uint64_t flags = util::clog::detail::logFlags.load();
    // The category is added to the flags already set. The flags are global to the process, so the
    // saved value is put back a few lines below, before any ASSERT can leave the block.
    util::clog::SetLogFlags(util::clog::Bits(flags | util::clog::CL_Ledger.value()));
    RpcRecordPtr full = f.Record(76, {});
    // The expected dump is made while the category is still on, so that it comes about under the
    // same setting as the handler's answer.
    const std::string hostDump = f.n.localLedger->DebugDumpAccount(f.g.keys.addr, 0);
    util::clog::SetLogFlags(util::clog::Bits(flags));
    const std::vector<std::string> names = TextList(full->Fields.Get("Accounts"));
    const std::vector<std::string> dumps = TextList(full->Fields.Get("Txs"));
    ASSERT_EQ(dumps.size(), names.size());
    const auto host = std::find(names.begin(), names.end(), f.g.keys.addr.EncodeToString());
    ASSERT_NE(host, names.end());
    // The host's position in the list of names picks its dump, which checks the pairing of the two
    // lists and not just that the text occurs somewhere.
    const std::string& text = dumps[static_cast<size_t>(host - names.begin())];
    EXPECT_EQ(text, hostDump);
    EXPECT_EQ(text.rfind("DebugDumpAccount N", 0), 0u) << text;
  }

  RpcRecordPtr peers = f.Record(75, {});
  ASSERT_TRUE(peers);
  EXPECT_FALSE(peers->Err);
  const RpcValue* info = peers->Fields.Get("PeersInfo");
  ASSERT_TRUE(info && info->IsObject());
  // With no peers the lists must still be present and empty; a client can read them without first
  // testing whether they exist.
  for (const char* list : {"IPs", "DirectConns", "NodeIds", "Shards", "Dists"}) {
    ASSERT_TRUE(info->Get(list) && info->Get(list)->List()) << list;
    EXPECT_TRUE(info->Get(list)->List()->empty()) << list;
  }
  EXPECT_EQ(info->GetText("Self"), f.n.GetNodeID().ToHex());
  EXPECT_EQ(info->GetInt("SelfShard"), 0);

  // The same command is sent before and after the endpoint takes on the peer network's role, so
  // the only difference between refusal and answer is the kind of network.
  EXPECT_EQ(ErrText(f.Record(77, {})), "this RPC method can be called only on the node using peerxnetwork");
  BusEndpoint(f.n).ActAsPeerxNet({"10.0.0.1", "10.0.0.7"});
  EXPECT_EQ(TextList(f.Record(77, {})->Fields.Get("IPs")), (std::vector<std::string>{"10.0.0.1", "10.0.0.7"}));
}

TEST(RpcStatusHandlers, PeersOfTheShard) {
  RpcHandlerFixture f;
  gentest::Folder otherDir;
  std::unique_ptr<Node> other = gentest::StartedNode(f.g.bus, 2, 0x11, false);
  other->TestSetupShard(1, 0);
  gentest::AccountKeys otherKeys;
  ASSERT_FALSE(other->SetHostAccount(otherKeys.addr, otherKeys.vk.sk, otherKeys.vk.pk));
  // Messages on the bus move only when it is pumped and each node then processes them. The loop
  // stops as soon as the first node sees a peer and gives up after 20 turns, so a failed meeting
  // ends in the ASSERT below and not in a hang.
  for (int i = 0; i < 20 && f.n.net.GetPeers(false).empty(); ++i) {
    f.g.bus.Pump();
    (void)f.n.net.Process();
    (void)other->net.Process();
  }
  ASSERT_EQ(f.n.net.GetPeers(false).size(), 1u) << "the two nodes see each other";
  // Marks the peer as reached through a relay, which is what makes its DirectConns entry 0 below.
  // It must come before the record is fetched.
  BusEndpoint(f.n).SetRelayedPeer(other->GetNodeID());

  RpcRecordPtr peers = f.Record(75, {});
  const RpcValue* info = peers->Fields.Get("PeersInfo");
  ASSERT_TRUE(info);
  EXPECT_EQ(TextList(info->Get("NodeIds")), (std::vector<std::string>{other->GetNodeID().ToHex()}));
  EXPECT_EQ(TextList(info->Get("IPs")), (std::vector<std::string>{f.n.net.GetPeerIP(other->GetNodeID())}));
  EXPECT_FALSE(TextList(info->Get("IPs")).at(0).empty());
  ASSERT_EQ(info->Get("DirectConns")->List()->size(), 1u);
  EXPECT_EQ(AsInt(info->Get("DirectConns")->List()->at(0)), 0) << "reached through a relay";
  EXPECT_EQ(AsInt(info->Get("Shards")->List()->at(0)), 0);
  // 0x7a and 0x11 differ first in bit 1 from the top.
  EXPECT_EQ(AsInt(info->Get("Dists")->List()->at(0)), 1);
  RpcRecordPtr status = f.Record(40, {});
  // The peer was set up in the node's own shard, so it counts as an intra-shard peer and must not
  // be counted a second time as an inter-shard one.
  EXPECT_EQ(FieldInt(status, "IntraPeerCount"), 1);
  EXPECT_EQ(FieldInt(status, "InterPeerCount"), 0);
  (void)other->EndNode();
}

TEST(RpcStatusHandlers, ChannelStatsText) {
  // Builds a stat with just the fields that the text uses. The first ticket byte is the same for
  // all channels and does not appear in the expected texts, which show the second byte as two hex
  // digits.
  auto channel = [](network::ChannelKind kind, uint8_t t1, int32_t members, int16_t conns, int16_t decoys) {
    network::DebugChannelStat s;
    s.State.Kind = kind;
    s.State.MemberCount = members;
    s.State.MyDecoyCount = decoys;
    s.Ticket[0] = 2;
    s.Ticket[1] = t1;
    s.ConnCount = conns;
    return s;
  };
  // Parts that are zero are left out: {kind 3, 0xab, 5 members, 2 connections} gives "R:ab:2/5",
  // while {kind 2, 0x01, 4 members, 0 connections, 3 decoys} gives "i:01:4(3)" with no slash. A
  // kind without a letter of its own shows as "_".
  struct row {
    const char* name;
    std::vector<network::DebugChannelStat> stats;
    std::string want;
  } rows[] = {
      {"none", {}, ""},
      {"a committee channel", {channel(3, 0xab, 5, 2, 0)}, "R:ab:2/5"},
      {"no connection, decoys", {channel(2, 0x01, 4, 0, 3)}, "i:01:4(3)"},
      {"ordered by kind, then ticket",
       {channel(5, 0x02, 1, 0, 0), channel(3, 0x09, 2, 1, 0), channel(3, 0x04, 3, 0, 0)},
       "R:04:3, R:09:1/2, W:02:1"},
      {"an unknown kind", {channel(12, 0x0c, 1, 0, 0)}, "_:0c:1"},
  };
  for (const row& r : rows) EXPECT_EQ(ChannelStatsText(r.stats), r.want) << r.name;
  RpcHandlerFixture f;
  EXPECT_EQ(Node2RpcGetAllChannelStats(&f.n), "") << "the bus keeps no channels";
  EXPECT_EQ(Node2RpcGetAllChannelStats(nullptr), "");
}

TEST(RpcStatusHandlers, SetHost) {
  RpcHandlerFixture f;
  // Cutting a valid address to 20 characters gives text that the decoder rejects.
  const std::string shortText = f.g.keys.addr.EncodeToString().substr(0, 20);
  Address probe{};
  // The expected message starts with the decoder's own error text, so the test fixes how the
  // handler wraps that error and does not depend on the decoder's wording.
  const Error decoderErr = probe.DecodeFromString(shortText);
  ASSERT_TRUE(decoderErr);
  EXPECT_EQ(ErrText(f.Record(71, Rec({{"Account", shortText}, {"OTP", ""}}))),
            decoderErr.text() + ": [" + shortText + "]");
  EXPECT_EQ(ErrText(f.Record(71, RpcValue("x"))), "wrong input parameter");

  // A node keeps its host: the node's refusal is passed on unchanged.
  EXPECT_EQ(ErrText(f.Record(71, Rec({{"Account", gentest::AccountKeys().addr.EncodeToString()}}))),
            "host already exists");

  f.n.ClearHostAccount();
  const gentest::AccountKeys next;
  // The request has no OTP field, and the account must be accepted without it.
  RpcRecordPtr ok = f.Record(71, Rec({{"Account", next.addr.EncodeToString()}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Name, "SetHostResult");
  EXPECT_FALSE(ok->Err) << ErrText(ok);
  ASSERT_TRUE(f.n.GetHost());
  EXPECT_EQ(*f.n.GetHost(), next.addr);
  // The request carries only an address, so the validation key has to be made by the node.
  // Comparing it with the old host's key shows that the earlier one was not kept.
  EXPECT_NE(f.n.GetHostValidatePublicKey(), f.g.keys.vk.pk) << "a fresh validation key";

  // No node id to connect under.
  f.n.ClearHostAccount();
  // The host was cleared again just before this; otherwise the request would be refused with "host
  // already exists" and would not reach the check of the node id.
  state::SetNodeIDInConfig(f.n.config, std::string(64, '0'), "0102", "0304");
  EXPECT_EQ(ErrText(f.Record(71, Rec({{"Account", gentest::AccountKeys().addr.EncodeToString()}}))),
            "invalid node id");
}

TEST(RpcStatusHandlers, GameChainCommand) {
  RpcHandlerFixture f;
  const RpcValue params = Rec({{"Uid", "u1"}, {"Cmd", "getNodeState"}, {"Param", RpcValue()}});
  EXPECT_EQ(ErrText(f.Record(84, params)), "RiruVeruvFunc not found");
  std::vector<std::string> seen;
  // The function hands back this very pointer, so the comparison below is one of identity: the
  // handler must pass the record on and not copy or rebuild it.
  const RpcRecordPtr answer = rpcquarn::MakeRecord("RpcRiruVeruvCmdResult", {{"Value", 3}});
  f.rpc.SetRpcRiruVeruvFunc([&seen, answer](const RpcValue& p) {
    seen.push_back(p.GetText("Uid").value_or("") + "/" + p.GetText("Cmd").value_or(""));
    return answer;
  });
  EXPECT_EQ(f.Record(84, params), answer) << "the game chain's record itself";
  EXPECT_EQ(ErrText(f.Record(84, RpcValue("getNodeState"))), "invalid input parameters");
  // One entry only: the call made before the function was set and the call with a plain text did
  // not reach it, so the handler checks its input before it calls the function.
  EXPECT_EQ(seen, (std::vector<std::string>{"u1/getNodeState"}));
}

TEST(RpcStatusHandlers, TestNodeAndAccountHooks) {
  RpcHandlerFixture f;
  // Both hooks are shared by the process, so they are cleared first to make sure that the "did not
  // set" errors appear whatever ran before.
  SetDebugCreateNodeCallback(nullptr);
  SetDebugCreateAccountCallback(nullptr);
  EXPECT_EQ(ErrText(f.Record(58, Rec({{"NumNodes", 2}}))), "did not set createNode callback");
  EXPECT_EQ(ErrText(f.Record(59, {})), "did not set createAccount callback");

  std::vector<std::pair<int64_t, bool>> asked;
  SetDebugCreateNodeCallback([&asked](int64_t num, bool host) {
    asked.emplace_back(num, host);
    // Success is true and an error is set at the same time. The handler must report both and must
    // not let one suppress the other.
    return DebugCreatedNodes{true, {"aa", "bb"}, {9601, 9602}, Error::Text("one slow")};
  });
  EXPECT_EQ(ErrText(f.Record(58, RpcValue("2"))), "wrong input parameter");
  RpcRecordPtr nodes = f.Record(58, Rec({{"NumNodes", 2}, {"CreateHost", true}}));
  // One entry only, so the request with a plain text was refused without calling the hook. Both
  // arguments arrive unchanged.
  EXPECT_EQ(asked, (std::vector<std::pair<int64_t, bool>>{{2, true}}));
  EXPECT_EQ(TextList(nodes->Fields.Get("NodeIDs")), (std::vector<std::string>{"aa", "bb"}));
  ASSERT_TRUE(nodes->Fields.Get("RpcPorts") && nodes->Fields.Get("RpcPorts")->List());
  EXPECT_EQ(AsInt(nodes->Fields.Get("RpcPorts")->List()->at(1)), 9602);
  EXPECT_EQ(nodes->Fields.GetBool("Success"), true);
  EXPECT_EQ(ErrText(nodes), "one slow");

  std::vector<int64_t> seeds;
  SetDebugCreateAccountCallback([&seeds](int64_t seed) {
    seeds.push_back(seed);
    return DebugCreatedAccount{"acc" + std::to_string(seed), "ms", "mp", "ns", "np", {}};
  });
  RpcRecordPtr a1 = f.Record(59, {});
  RpcRecordPtr a2 = f.Record(59, {});
  ASSERT_EQ(seeds.size(), 2u);
  // The counter goes on through the life of the process, so the exact seed is not fixed here. What
  // is checked is the lower limit and that two calls in a row get seeds one apart.
  EXPECT_GT(seeds[0], 123456789);
  EXPECT_EQ(seeds[1], seeds[0] + 1);
  EXPECT_EQ(FieldText(a2, "Account"), "acc" + std::to_string(seeds[1]));
  EXPECT_EQ(FieldNames(a1), (std::vector<std::string>{"Account", "MSecretKey", "MPublicKey", "NSecretKey",
                                                      "NPublicKey"}));
  // The hooks refer to vectors local to this test, so they must be removed before those go out of
  // scope.
  SetDebugCreateNodeCallback(nullptr);
  SetDebugCreateAccountCallback(nullptr);
}

// The answers as a client sees them through the server.
TEST(RpcStatusHandlers, OverTheWire) {
  RpcHandlerFixture f;
  StartBridge(f);
  const int port = f.rpc.GetRpcPort();
  // The loop's thread answers without touching the node: it has none.
  f.haveNode = false;
  // From Start to Stop this loop's thread answers the commands, so the setting for the missing
  // node is made before it starts and not while it runs.
  dispatch::testing::RpcLoop loop(f.rpc, std::chrono::milliseconds(20));
  loop.Start();
  using network::jsonrpc::testing::RpcCall;
  // Without a node this method answers a null result over HTTP, while debug_getNodeStatus below
  // passes the error text on to the client. The round-state list gives an empty list and not null.
  auto owner = RpcCall(port, "quarn_getOwnerBalance");
  EXPECT_NE(owner.body.find(R"("result":null)"), std::string::npos) << owner.body;
  auto status = RpcCall(port, "debug_getNodeStatus");
  EXPECT_NE(status.body.find("node not ready, this is probably localsimnet"), std::string::npos) << status.body;
  auto list = RpcCall(port, "quarn_getRoundStatesList", R"([{"Round":5,"Count":50}])");
  EXPECT_NE(list.body.find(R"("result":[])"), std::string::npos) << list.body;
  {
    // The switch covers just these calls. Each RpcCall has its reply before the block ends, so the
    // switch is not cleared while a command is still being answered.
    LocalSimNet sim;
    auto tooMany = RpcCall(port, "debug_nodeCmd", R"(["a b c d e"])");
    EXPECT_NE(tooMany.body.find("too many arguments"), std::string::npos) << tooMany.body;
    auto empty = RpcCall(port, "debug_nodeCmd", R"([""])");
    EXPECT_NE(empty.body.find("invalid command"), std::string::npos) << empty.body;
    auto stop = RpcCall(port, "debug_nodeCmd", R"(["stop"])");
    EXPECT_NE(stop.body.find(R"("Result":"ok")"), std::string::npos) << stop.body;
  }
  // The loop is stopped before the queue is read, so the two threads do not use the RPC info at
  // the same time. Only the accepted "stop" may be in the queue.
  loop.Stop();
  EXPECT_EQ(f.rpc.CheckRpcNodeCmd(), (std::vector<std::string>{"stop"}));
  f.rpc.DisableRpc();
}

// The account dumps as an HTTP client of the server gets them: each account
// with its chain's text, newest first, as the ledger makes it.
TEST(RpcStatusHandlers, AccountDumpsOverTheWire) {
  RpcHandlerFixture f;
  StartBridge(f);
  const int port = f.rpc.GetRpcPort();
  const uint64_t flags = util::clog::detail::logFlags.load();
  // The log category is switched on before the loop starts, so it is already in force when the
  // loop's thread makes the dumps.
  util::clog::SetLogFlags(util::clog::Bits(flags | util::clog::CL_Ledger.value()));
  // The loop's thread stands in for the node's: the test thread leaves the
  // node alone until the loop has stopped.
  dispatch::testing::RpcLoop loop(f.rpc, std::chrono::milliseconds(20));
  loop.Start();
  auto reply = network::jsonrpc::testing::RpcCall(port, "debug_dumpAllAccounts");
  // The order matters: the loop stops before this thread touches the ledger, the expected dump is
  // made while the log category is still on, and only then are the flags restored.
  loop.Stop();
  const std::string hostDump = f.n.localLedger->DebugDumpAccount(f.g.keys.addr, 0);
  util::clog::SetLogFlags(util::clog::Bits(flags));
  // The server is shut down and the flags are restored before the first ASSERT, so a failed check
  // cannot leave either of them behind for later tests.
  f.rpc.DisableRpc();

  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 200);
  // With exceptions switched off, a body that is no JSON gives a discarded value, and the next
  // check can then print the body.
  const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << reply.body;
  ASSERT_TRUE(body.contains("result")) << reply.body;
  const nlohmann::json& names = body["result"]["Accounts"];
  const nlohmann::json& dumps = body["result"]["Txs"];
  ASSERT_TRUE(names.is_array() && dumps.is_array()) << reply.body;
  ASSERT_EQ(names.size(), dumps.size());
  const std::string host = f.g.keys.addr.EncodeToString();
  // The size of the list stands for "not found", so the ASSERT after the loop catches a missing
  // host before `at` is used as an index.
  size_t at = names.size();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == host) at = i;
  ASSERT_LT(at, names.size()) << reply.body;
  // Without this check two empty texts would count as equal, and the comparison below would prove
  // nothing.
  EXPECT_FALSE(hostDump.empty());
  EXPECT_EQ(dumps[at].get<std::string>(), hostDump);
  EXPECT_EQ(hostDump.rfind("DebugDumpAccount N", 0), 0u) << hostDump;
  EXPECT_NE(hostDump.find(" TX_GENESIS_ACCOUNT "), std::string::npos) << hostDump;
}

}  // namespace
}  // namespace qc::node::rpc
