// The node command and status handlers (40, 45 to 49), the round-state,
// peer and shard queries (60 to 63, 73 to 77, 85), and the host, test-node,
// test-account and game-chain commands (58, 59, 71, 84). Every one answers
// at once, on the node thread.
#include "node/rpc/rpchandlers_status.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <sstream>
#include <utility>

#include "ledger/account/account.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "network/message.h"
#include "network/netfacade.h"
#include "node/node.h"
#include "node/sync/nodesync.h"
#include "node/rpc/rpchandlers.h"
#include "nodeext/rpcquarn/fieldreader.h"
#include "node/vmemgr/vmemgr.h"
#include "node/worldproc/world.h"
#include "types/core/addresscodec.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/vmengine.h"

namespace qc::node::rpc {

namespace {

namespace rstclog = util::clog;
namespace rstcerr = util::cerrors;
using rpch::RpcObject;
using rpch::RpcRecordPtr;
using rpch::RpcValue;
using rpcquarn::FieldReader;
using rpcquarn::MakeRecord;
using rpcquarn::OnFail;
using rpcquarn::RpcList;

constexpr const char* RST_NOT_READY_LOCALSIMNET = "node not ready, this is probably localsimnet";
constexpr const char* RST_LOCALSIMNET = "this is probably localsimnet";
constexpr int64_t RST_UNIX_TIME_ORIGIN = 1514764800;  // 2018-01-01 00:00:00 UTC
constexpr int64_t RST_ROUND_SECONDS = 120;
constexpr int RST_MAX_RS_LIST = 30;
constexpr int RST_MAX_RS_TRIES = 30;
constexpr size_t RST_MAX_CMD_WORDS = 4;

RpcValue rstInt(int64_t v) { return RpcValue(v); }

// ---- process-wide state: build time, hooks, account seed ----

struct rstGlobals {
  std::mutex mu;
  std::string buildTime = "not_set";
  CreateNodeCallback createNode;
  CreateAccountCallback createAccount;
  ChangeTestLoopDelayCallback changeTestLoopDelay;
  std::atomic<int64_t> accountSeed{123456789};
};

rstGlobals& rstG() {
  static rstGlobals g;
  return g;
}

template <class T>
T rstHook(T rstGlobals::*member) {
  rstGlobals& g = rstG();
  std::lock_guard lk(g.mu);
  return g.*member;
}

// ---- small readers ----

// A round number parameter: a negative value or one beyond the round range
// stands for the latest round.
RoundNum rstRoundParam(FieldReader& r, std::string_view key) {
  const int64_t v = r.OptInt<int64_t>(key);
  if (v < 0 || v > static_cast<int64_t>(types::MaxRoundNum)) return types::MaxRoundNum;
  return static_cast<RoundNum>(v);
}

// The round-state reads refuse no field: what does not read is 0.
FieldReader rstLenient(const RpcValue* rec) { return FieldReader(rec, {}, FieldReader::Rule::Lenient); }

Error rstInvalidAddr() { return rstcerr::New(rstcerr::E_InvalidAddr); }

std::string rstNodeIdHex(const network::NodeID& id) { return id.ToHex(); }

network::INetDebug* rstNetDebug(Node& n) { return n.net.GetINetDebug(); }

bool rstOnPeerxNet(Node& n) {
  network::INetDebug* d = rstNetDebug(n);
  return d && d->DebugIsPeerxNet();
}

vmengine::IDebugVmEngine* rstVmDebug(Node& n) {
  vmengine::IVmEngine* e = n.DebugGetVmEngine(nullptr);
  return e ? e->GetIDebug() : nullptr;
}

// ---- status (40, 46) ----

// (next round, total-height text) of the local ledger's latest round state.
std::pair<RoundNum, std::string> getLatestRSInfo(Node& n) {
  if (!n.localLedger) return {0, ""};
  ledger::roundstate::LedgerRoundStates& rs = n.localLedger->roundStates;
  ledger::roundstate::RoundStatePtr latest = rs.GetLatestRoundState();
  if (!latest) return {0, ""};
  std::string text = std::to_string(latest->Core.TotalAddedTxCount);
  if (latest->IsBlank()) {
    if (ledger::roundstate::RoundStatePtr v = rs.GetValidatedRoundState(n.GetRound()))
      text = "(" + std::to_string(v->Core.TotalAddedTxCount) + ")";
  }
  return {latest->Core.NextRound, text};
}

std::string getNodeStateDetail(Node& n) {
  std::string text;
  const int8_t state = n.impl.State().GetNodeState();
  if (state == state::NODE_STATE_IN_SYNC || state == state::NODE_STATE_IN_RESYNC) {
    if (const state::SyncContextPtr& main = n.impl.State().GetMainSync()) {
      text = main->GetRunningSyncElement().String();
      if (auto* sc = dynamic_cast<sync::syncContext*>(main.get())) text += sc->GetRunningSyncElementDescription();
    }
  }
  if (vmengine::IDebugVmEngine* d = rstVmDebug(n)) {
    const vmengine::VmEngineSyncState s = d->DebugGetSyncState();
    if (s.InSync) {
      if (!text.empty()) text += " - ";
      text += s.Detail;
    }
  }
  return text;
}

std::string getNodePresyncState(Node& n) {
  const state::SyncContextPtr& p = n.impl.State().GetPresync();
  if (!p) return {};
  const SyncElements running = p->GetRunningSyncElement();
  return running.v != 0 ? running.String() : std::string();
}

// [{"VmeId", "Port"}] of the engines made here that serve on a TCP port.
RpcValue rstEngineRpcPorts(Node& n) {
  RpcList out;
  if (n.vmm)
    for (const auto& [id, port] : n.vmm->RpcPorts())
      out.emplace_back(RpcObject{{"VmeId", RpcValue(id.EncodeToString())}, {"Port", rstInt(port)}});
  return out;
}

struct rstStatusField {
  const char* name;
  bool concise;
  RpcValue value;
};

std::vector<rstStatusField> rstStatusFields(Node& n, bool full) {
  const RoundNum round = n.GetRound();
  const std::optional<Address> host = n.GetHost();
  ledger::world::WorldInfo* wi = n.worldInfo.get();
  const ShardNum shardCount = wi ? wi->GetTotalShardCount() : 0;

  int64_t baseTime = 0;
  if (round != 0) {
    worldproc::WorldContext* w = n.impl.WorldCtxPtr();
    const types::NetworkTime start = w ? w->GetRoundStartTime() : 0;
    baseTime = RST_UNIX_TIME_ORIGIN + start / 1'000'000'000 - (static_cast<int64_t>(round) - 1) * RST_ROUND_SECONDS;
  }
  const bool reliable = host && wi && wi->IsReliableNodeHost(*host, round);
  const ShardNum homeShard = host ? ledger::world::CalculateHomeShard(*host, shardCount) : 0;

  int64_t vmRound = 0, vmRsNextRound = 0, vmRsHeight = 0;
  std::string vmTotalHeight;
  std::string avgTxTime;
  if (full) {
    if (vmengine::IVmEngine* e = n.DebugGetVmEngine(nullptr)) {
      vmTotalHeight = "0";
      if (vmengine::IDebugVmEngine* d = e->GetIDebug()) {
        const vmengine::VmEngineState s = d->DebugGetState();
        vmRound = s.VmRound;
        vmRsNextRound = s.RsVmRound;
        vmRsHeight = s.RsHeight;
        vmTotalHeight = std::to_string(s.TotalHeight);
      }
    }
    avgTxTime = std::to_string(n.GetAvrageTxTransferTime().ns / 1'000'000);
  }

  const Node::WaitingTxFigures waiting = n.GetWaitingTxFigures();
  const int intra = n.net.GetPeerCount(false, false);
  const int all = n.net.GetPeerCount(true, false);
  auto [rsNextRound, totalHeight] = getLatestRSInfo(n);
  int64_t wrsNextRound = 0, wrsHeight = 0;
  if (wi) {
    if (const ledger::world::WorldRoundStatePtr& wrs = wi->GetLatestWorldRoundState()) {
      wrsNextRound = wrs->Core.NextRound;
      wrsHeight = wrs->Core.Height;
    }
  }

  return {
      {"NodeID", true, RpcValue(rstNodeIdHex(n.GetNodeID()))},
      {"BaseTime", false, rstInt(baseTime)},
      {"Host", true, RpcValue(host ? host->EncodeToString() : std::string("N/A"))},
      {"Reliable", true, RpcValue(reliable)},
      {"RoundTime", false, rstInt(getTimeInRound(n))},
      {"RoundCycle", false, rstInt(RST_ROUND_SECONDS)},
      {"PrunedRound", false, rstInt(n.localLedger ? n.localLedger->prunedRound : 0)},
      {"Round", true, rstInt(round)},
      {"Epoch", true, rstInt(n.DebugGetEpoch())},
      {"VmRound", false, rstInt(vmRound)},
      {"VmEpoch", false, rstInt(0)},
      {"ShardID", true, rstInt(n.net.GetLocalShard())},
      {"HomeShardID", false, rstInt(homeShard)},
      {"TotalShard", false, rstInt(shardCount)},
      {"NetworkID", true, rstInt(n.net.GetNetworkID())},
      {"TotalHeight", true, RpcValue(totalHeight)},
      {"VmTotalHeight", false, RpcValue(vmTotalHeight)},
      {"IntraPeerCount", true, rstInt(intra)},
      {"InterPeerCount", true, rstInt(all - intra)},
      {"SyncState", true, RpcValue(state::NodeStateString(n.impl.State().GetNodeState()))},
      {"DetailState", true, RpcValue(getNodeStateDetail(n))},
      {"PresyncState", true, RpcValue(getNodePresyncState(n))},
      {"BuildTime", true, RpcValue(n.config.GetOwnBuildTime().value_or(GetBuildTime()))},
      {"AvgTxTime", false, RpcValue(avgTxTime)},
      {"RsNextRound", true, rstInt(rsNextRound)},
      {"VmRsNextRound", false, rstInt(vmRsNextRound)},
      {"VmRsHeight", false, rstInt(vmRsHeight)},
      {"WrsNextRound", true, rstInt(wrsNextRound)},
      {"WrsHeight", false, rstInt(wrsHeight)},
      // The waiting store's figures in both: a joined node serves no debug
      // namespace.
      {"WaitingTxs", true, rstInt(waiting.Waiting)},
      {"WaitingTxsLetGo", true, rstInt(waiting.LetGo)},
      {"WaitingTxsExpired", true, rstInt(waiting.Expired)},
      {"WaitingTxsAskedAgain", true, rstInt(waiting.AskedAgain)},
      {"WaitingTxsMarksExpired", true, rstInt(waiting.MarksExpired)},
      {"WaitingTxsMarksLetGo", true, rstInt(waiting.MarksLetGo)},
      {"WaitingTxsBound", true, rstInt(waiting.Bound)},
      {"ProposalsTooOld", true, rstInt(waiting.ProposalsTooOld)},
      // Where each engine made here serves its Ethereum-style front end, so
      // that a client finds the one it names (several nodes of a machine
      // each search the ports from the same number).
      {"VmeRpcPorts", true, rstEngineRpcPorts(n)},
  };
}

RpcRecordPtr rstStatus(Node* n, bool full) {
  const char* name = full ? rpcquarn::rec::RpcGetNodeStatusResult : rpcquarn::rec::RpcGetConciseNodeStatusResult;
  if (!n) return rpch::Fail(name, RST_NOT_READY_LOCALSIMNET);
  RpcObject fields;
  for (rstStatusField& f : rstStatusFields(*n, full))
    if (full || f.concise) fields.emplace_back(f.name, std::move(f.value));
  return MakeRecord(name, std::move(fields));
}

// ---- node command (45) ----

RpcRecordPtr rstNodeCmdAnswer(std::string result, Error err = {}) {
  return MakeRecord(rpcquarn::rec::RpcNodeCmdResult, {{"Result", RpcValue(std::move(result))}, {"IP", ""}, {"Port", 0}},
                    std::move(err));
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> rstAtoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

RpcRecordPtr Node2RpcNodeCmd(dispatch::NodeRpcInfo& rpc, Node* n, const std::any& data) {
  const bool simNet = dispatch::IsLocalSimNet();
  if (!n && !simNet) return rstNodeCmdAnswer("", rpch::NodeNotReady());
  const std::string* text = nullptr;
  if (const auto* v = std::any_cast<RpcValue>(&data)) text = v->Text();
  else text = std::any_cast<std::string>(&data);
  if (!text) return rstNodeCmdAnswer("", Error::Text("invalid input parameters"));

  std::vector<std::string> words;
  std::istringstream in(*text);
  for (std::string w; words.size() <= RST_MAX_CMD_WORDS && in >> w;) words.push_back(std::move(w));
  if (words.size() > RST_MAX_CMD_WORDS) return rstNodeCmdAnswer("", Error::Text("too many arguments"));
  if (words.empty()) return rstNodeCmdAnswer("", Error::Text("invalid command"));

  auto queue = [&rpc](std::vector<std::string> cmd) {
    const std::shared_ptr<rpcquarn::RpcInfo> bridge = rpc.bridge();
    if (!bridge) return false;
    bridge->PushCmd(std::move(cmd));
    return true;
  };
  const std::string& first = words[0];
  if (first == "kill" || first == "renode" || first == "resync") {
    if (n && rstOnPeerxNet(*n) && queue(words)) return rstNodeCmdAnswer("ok");
    return rstNodeCmdAnswer("");
  }
  if (first == "stop" || first == "restart" || first == "deletedb") {
    if (simNet && !n && queue(words)) return rstNodeCmdAnswer("ok");
    return rstNodeCmdAnswer("");
  }
  if (first == "changedelay") {
    if (!simNet || n) return rstNodeCmdAnswer("");
    ChangeTestLoopDelayCallback cb = rstHook(&rstGlobals::changeTestLoopDelay);
    if (!cb) return rstNodeCmdAnswer("", Error::Text("did not set changeTestLoopDelay callback"));
    std::optional<int64_t> delay = words.size() > 1 ? rstAtoi(words[1]) : std::nullopt;
    if (!delay) return rstNodeCmdAnswer("", Error::Text("invalid input parameters.(strconv error)"));
    cb(*delay);
    return rstNodeCmdAnswer("ok");
  }
  return rstNodeCmdAnswer("", Error::Text("invalid command"));
}

// ---- blocks, keys, balances (47 to 49) ----

RpcRecordPtr Node2RpcGetNodeBlocks(Node* n, const std::any&) {
  if (!n) return rpch::Fail(rpcquarn::rec::RpcGetNodeBlocksResult, RST_NOT_READY_LOCALSIMNET);
  return MakeRecord(rpcquarn::rec::RpcGetNodeBlocksResult, {{"Blocks", RpcValue(n->DebugGetRepr())}});
}

std::string rstCrcText(const types::Bytes& b) { return b.empty() ? std::string() : types::EncodeBytesToCrcBase32(b); }

// Secret keys: answered only to the debug namespace; never logged.
RpcRecordPtr Node2RpcGetKeys(Node* n, const std::any& data) {
  constexpr const char* name = rpcquarn::rec::RpcGetKeysResult;
  if (!n) return rpch::Fail(name, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rpch::Fail(name, "invalid parameters");
  FieldReader r(*p);
  const Address addr = r.NeedAddress("Account", rstInvalidAddr());
  if (Error e = r.Failure()) return rpch::Fail(name, e);
  const state::DebugKeys keys = n->DebugGetKeys(addr);
  return MakeRecord(name, {{"Account", RpcValue(r.OptText("Account"))},
                           {"MSecretKey", RpcValue(rstCrcText(keys.msk))},
                           {"MPublicKey", RpcValue(rstCrcText(keys.mpk))},
                           {"NSecretKey", RpcValue(rstCrcText(keys.nsk))},
                           {"NPublicKey", RpcValue(rstCrcText(keys.npk))}});
}

RpcRecordPtr Node2RpcAccountsBalances(Node* n, const std::any& data) {
  constexpr const char* name = rpcquarn::rec::RpcGetAccountsBalancesResult;
  if (!n) return rpch::Fail(name, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rpch::Fail(name, "invalid input parameter");
  FieldReader r(*p);
  const RpcList& accounts = r.OptList("Accounts", "invalid input parameter");
  if (Error e = r.Failure()) return rpch::Fail(name, e);
  // Each entry is a balance, or -1 for what is no account of this shard.
  RpcList balances;
  for (const RpcValue& a : accounts) {
    const std::string* text = a.Text();
    Address addr{};
    std::string entry = "-1";
    if (text && !addr.DecodeFromString(*text) && n->localLedger) {
      auto [bal, err] = n->localLedger->GetAccountBalance(addr);
      if (!err) entry = bal.String();
    }
    balances.emplace_back(std::move(entry));
  }
  return MakeRecord(name, {{"Balances", RpcValue(std::move(balances))}});
}

// ---- round states (62, 63) ----

int64_t rstValidatorsWeight(const ledger::roundstate::RoundState& rs) {
  int64_t w = 0;
  for (const ledger::roundstate::VoteInfo& v : rs.Validators) w += v.Weight;
  return w;
}

RpcValue rstAbstract(const ledger::roundstate::RoundState& rs) {
  const ledger::roundstate::IncentiveInfo* inc = rs.GetIncentive();
  return RpcValue(RpcObject{
      {"NextRound", rstInt(rs.Core.NextRound)},
      {"PrevNextRound", rstInt(rs.Core.PrevNextRound)},
      {"StateHash", RpcValue(rs.Core.AcctHash.EncodeToString())},
      {"TotalHeight", rstInt(rs.Core.TotalAddedTxCount)},
      {"PrevLink", RpcValue(rs.Core.PrevLink.EncodeToString())},
      {"CurrentRSBlockHash", RpcValue(rs.CalculateLinkHash().EncodeToString())},
      {"Proposer", RpcValue(rs.Proposer.EncodeToString())},
      {"ValidatorsWeight", rstInt(rstValidatorsWeight(rs))},
      {"TotalIncentive", RpcValue(inc ? inc->TotalIncentive.String() : std::string())},
  });
}

RpcRecordPtr Node2RpcGetRoundStatesList(Node* n, const std::any& data) {
  RpcList list;
  auto answer = [&list] {
    return MakeRecord(rpcquarn::rec::RsListResult, {{"RoundStates", RpcValue(std::move(list))}});
  };
  if (!n || !n->localLedger) return answer();
  FieldReader r = rstLenient(rpch::Params(data));
  const RoundNum round = rstRoundParam(r, "Round");
  const int64_t count = r.OptInt<int64_t>("Count");
  ledger::roundstate::LedgerRoundStates& chain = n->localLedger->roundStates;
  ledger::roundstate::RoundStatePtr found = chain.GetRoundState(round);
  if (!found) return answer();
  RoundNum next = found->Core.NextRound;
  if (round != 0 && round < next) next = round;
  for (int64_t tries = std::min<int64_t>(count, RST_MAX_RS_LIST); next != 0 && tries > 0; --tries) {
    if (ledger::roundstate::RoundStatePtr rs = chain.GetRoundState(next)) {
      list.push_back(rstAbstract(*rs));
      next = std::min(rs->Core.NextRound, next) - 1;
    } else {
      --next;
    }
  }
  return answer();
}

RpcRecordPtr rstDetail(const ledger::roundstate::RoundState& rs) {
  RpcList validators;
  for (const ledger::roundstate::VoteInfo& v : rs.Validators)
    validators.emplace_back(RpcObject{{"Voter", RpcValue(v.Voter.EncodeToString())},
                                      {"Weight", rstInt(v.Weight)},
                                      {"Sign", RpcValue(v.Sign.EncodeToString())}});
  const ledger::roundstate::IncentiveInfo* inc = rs.GetIncentive();
  return MakeRecord(rpcquarn::rec::RoundStateDetail,
                    {{"NextRound", rstInt(rs.Core.NextRound)},
                     {"PrevNextRound", rstInt(rs.Core.PrevNextRound)},
                     {"Hash", RpcValue(rs.Core.AcctHash.EncodeToString())},
                     {"TotalHeight", rstInt(rs.Core.TotalAddedTxCount)},
                     {"Proposer", RpcValue(rs.Proposer.EncodeToString())},
                     {"ValidatorsWeight", rstInt(rstValidatorsWeight(rs))},
                     {"Validators", RpcValue(std::move(validators))},
                     {"IncentiveExist", RpcValue(inc != nullptr)},
                     {"TotalIncentive", RpcValue(inc ? inc->TotalIncentive.String() : std::string())},
                     {"StartRound", rstInt(inc ? inc->StartRound : 0)},
                     {"EndRound", rstInt(inc ? inc->EndRound : 0)},
                     {"NewEpoch", rstInt(inc ? inc->NewEpoch : 0)},
                     {"NewEpochRound", rstInt(inc ? inc->NewEpochRound : 0)},
                     {"PivotSummaryHash", RpcValue(inc ? inc->PivotSummaryHash.EncodeToString() : std::string())}});
}

// The record, or nothing when no round state is found.
std::any Node2RpcGetRoundState(Node* n, const std::any& data) {
  if (!n || !n->localLedger) return {};
  FieldReader r = rstLenient(rpch::Params(data));
  RoundNum round = rstRoundParam(r, "Round");
  for (int tries = 0; tries < RST_MAX_RS_TRIES && round != 0; ++tries, --round) {
    if (ledger::roundstate::RoundStatePtr rs = n->localLedger->roundStates.GetRoundState(round))
      return std::any(rstDetail(*rs));
  }
  return {};
}

// ---- owner balance, heights, shards (60, 73, 61, 85) ----

RpcRecordPtr Node2RpcOwnerBalances(Node* n, const std::any&) {
  constexpr const char* name = rpcquarn::rec::BalancesResult;
  if (!n) return rpch::Fail(name, rpch::NodeNotReady());
  const std::optional<Address> host = n->GetHost();
  if (!host) return rpch::Fail(name, "not yet to set host");
  RpcList balances;
  auto [bal, err] = n->localLedger ? n->localLedger->GetAccountBalance(*host)
                                   : std::pair<Currency, Error>{Currency{}, Error::Text("no local ledger")};
  if (err) {
    const util::strfmt::Arg args[] = {util::strfmt::Arg(err.text())};
    if (rpch::RefusalLineDue("GetOwnerBalances", err.text()))
      (void)n->impl.Print(rstclog::CL_RPC.value(), 5, "GetOwnerBalances err=%s\n", args);
  } else {
    balances.emplace_back(
        RpcObject{{"Account", RpcValue(host->EncodeToString())}, {"Balance", RpcValue(bal.String())}});
  }
  return MakeRecord(name, {{"Balances", RpcValue(std::move(balances))}});
}

RpcRecordPtr Node2RpcAllHeights(Node* n, const std::any&) {
  constexpr const char* name = rpcquarn::rec::AllHeightsResult;
  if (!n) return rpch::Fail(name, rpch::NodeNotReady());
  RpcList heights;
  if (ledger::Ledger* l = n->localLedger.get()) {
    const RoundNum validated = l->GetLatestValidatedRound();
    ledger::store::AccountsStorage& st = l->getAccountsStorage();
    // Values are copied while each account is at hand.
    (void)l->debugEnumAccounts([&](const ledger::account::AccountPtr& a) {
      const TxHeight atValidated = std::get<0>(a->getRoundTxHeight(validated, false, st));
      heights.emplace_back(RpcObject{{"Account", RpcValue(a->Addr().EncodeToString())},
                                     {"Height", rstInt(a->getTxChainHeight())},
                                     {"ValidHeight", rstInt(atValidated)}});
    });
  }
  return MakeRecord(name, {{"Heights", RpcValue(std::move(heights))}});
}

ShardNum rstHomeShard(Node& n, const Address& addr) {
  return ledger::world::CalculateHomeShard(addr, n.worldInfo ? n.worldInfo->GetTotalShardCount() : 0);
}

RpcRecordPtr Node2RpcGetShardOfAccount(Node* n, const std::any& data) {
  constexpr const char* name = rpcquarn::rec::RpcGetShardOfAccountResult;
  if (!n) return rpch::Fail(name, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rpch::Fail(name, "invalid parameters");
  FieldReader r(*p);
  const Address addr = r.NeedAddress("Account", rstInvalidAddr());
  if (Error e = r.Failure()) return rpch::Fail(name, e);
  const ShardNum shard = rstHomeShard(*n, addr);
  return MakeRecord(name, {{"Shard", rstInt(shard)}, {"Acceptable", RpcValue(shard == n->GetLocalShard())}});
}

RpcRecordPtr Node2RpcGetHomeShard(Node* n, const std::any& data) {
  constexpr const char* name = rpcquarn::rec::RpcGetHomeShardResult;
  if (!n) return rpch::Fail(name, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rpch::Fail(name, "invalid input parameters");
  FieldReader r(*p);
  const Address addr = r.NeedAddress("Account", rstInvalidAddr());
  if (Error e = r.Failure()) return rpch::Fail(name, e);
  return MakeRecord(name, {{"HomeShard", rstInt(rstHomeShard(*n, addr))}});
}

// ---- guests, peers, dump, peer pool (74 to 77) ----

RpcRecordPtr Node2RpcGetGuestsInfo(Node* n, const std::any&) {
  constexpr const char* name = rpcquarn::rec::RpcGetGuestsInfoResult;
  if (!n) return rpch::Fail(name, RST_LOCALSIMNET);
  RpcList accounts;
  if (n->holdTxChain)
    for (const Address& a : n->holdTxChain->GetAddrList(false)) accounts.emplace_back(a.EncodeToString());
  return MakeRecord(name, {{"Accounts", RpcValue(std::move(accounts))}});
}

// The hypercube distance of two shards: the 1 bits of their XOR.
int64_t rstShardDistance(ShardNum own, ShardNum other) {
  int32_t x = own ^ other;
  int64_t d = 0;
  while (x != 0) {
    d += x & 1;
    x /= 2;
  }
  return d;
}

RpcRecordPtr Node2RpcDumpAllAccounts(Node* n, const std::any&) {
  constexpr const char* name = rpcquarn::rec::ResultDumpAccounts;
  if (!n) return rpch::Fail(name, rpch::NodeNotReady());
  RpcList accounts, txs;
  if (ledger::Ledger* l = n->localLedger.get()) {
    std::vector<std::string> acc, dumps;
    l->DebugGetAllAccountsTx(acc, dumps);
    for (std::string& a : acc) accounts.emplace_back(std::move(a));
    for (std::string& d : dumps) txs.emplace_back(std::move(d));
  }
  return MakeRecord(name, {{"Accounts", RpcValue(std::move(accounts))}, {"Txs", RpcValue(std::move(txs))}});
}

RpcRecordPtr Node2RpcGetPeerPool(Node* n, const std::any&) {
  constexpr const char* name = rpcquarn::rec::PeerPoolResult;
  if (!n) return rpch::Fail(name, rpch::NodeNotReady());
  network::INetDebug* d = rstNetDebug(*n);
  if (!d || !d->DebugIsPeerxNet())
    return rpch::Fail(name, "this RPC method can be called only on the node using peerxnetwork");
  RpcList ips;
  for (std::string& ip : d->DebugGetPeerIPList()) ips.emplace_back(std::move(ip));
  return MakeRecord(name, {{"IPs", RpcValue(std::move(ips))}});
}

// ---- host and game chain (71, 84) ----

RpcRecordPtr Node2RpcSetHost(Node* n, const std::any& data) {
  constexpr const char* name = rpcquarn::rec::SetHostResult;
  if (!n) return rpch::Fail(name, rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  if (!p) return rpch::Fail(name, "wrong input parameter");
  // The failure names the text as given.
  FieldReader r(*p);
  const std::string text = r.OptText("Account");
  const Address addr = r.NeedAddress("Account", OnFail::Decoder());
  if (Error e = r.Failure()) return rpch::Fail(name, util::strfmt::Sprintf("%s: [%s]", e.text(), text));
  Result<types::VKeyPair> vk = n->generateVKeyPair(addr);
  if (!vk.ok()) return rpch::Fail(name, vk.error());
  if (Error e = n->SetHostAccount(addr, vk->sk, vk->pk)) return rpch::Fail(name, e);
  return MakeRecord(name);
}

std::any Node2RpcRiruVeruvCmd(dispatch::NodeRpcInfo& rpc, Node* n, const std::any& data) {
  constexpr const char* name = rpcquarn::rec::RpcRiruVeruvCmdResult;
  if (!n) return std::any(rpch::Fail(name, rpch::NodeNotReady()));
  const dispatch::RiruVeruvCmdFunc& fn = rpc.GetRiruVeruvCmdFunc();
  if (!fn) return std::any(rpch::Fail(name, "RiruVeruvFunc not found"));
  const RpcValue* p = rpch::Params(data);
  if (!p) return std::any(rpch::Fail(name, "invalid input parameters"));
  RpcRecordPtr r = fn(*p);
  return r ? std::any(std::move(r)) : std::any();
}

// ---- test nodes and accounts (58, 59) ----

RpcRecordPtr Node2RpcDebugCreateNode(const std::any& data) {
  constexpr const char* name = rpcquarn::rec::RpcCreateNodeResult;
  CreateNodeCallback cb = rstHook(&rstGlobals::createNode);
  if (!cb) return rpch::Fail(name, "did not set createNode callback");
  const RpcValue* p = rpch::Params(data);
  if (!p) return rpch::Fail(name, "wrong input parameter");
  FieldReader r(*p, {}, FieldReader::Rule::Lenient);
  DebugCreatedNodes made = cb(r.OptInt<int64_t>("NumNodes"), r.OptBool("CreateHost"));
  RpcList ids, ports;
  for (std::string& id : made.nodeIds) ids.emplace_back(std::move(id));
  for (int64_t port : made.rpcPorts) ports.emplace_back(port);
  return MakeRecord(name,
                    {{"NodeIDs", RpcValue(std::move(ids))}, {"RpcPorts", RpcValue(std::move(ports))},
                     {"Success", RpcValue(made.success)}},
                    made.err);
}

// The hook's keys are handed to the debug namespace only; never logged.
RpcRecordPtr Node2RpcDebugCreateAccount() {
  constexpr const char* name = rpcquarn::rec::RpcCreateAccountResult;
  CreateAccountCallback cb = rstHook(&rstGlobals::createAccount);
  if (!cb) return rpch::Fail(name, "did not set createAccount callback");
  DebugCreatedAccount made = cb(++rstG().accountSeed);
  return MakeRecord(name,
                    {{"Account", RpcValue(std::move(made.account))},
                     {"MSecretKey", RpcValue(std::move(made.mSecretKey))},
                     {"MPublicKey", RpcValue(std::move(made.mPublicKey))},
                     {"NSecretKey", RpcValue(std::move(made.nSecretKey))},
                     {"NPublicKey", RpcValue(std::move(made.nPublicKey))}},
                    made.err);
}

}  // namespace

// ---- public ----

RpcRecordPtr Node2RpcGetConciseNodeStatus(Node* n) { return rstStatus(n, false); }
RpcRecordPtr Node2RpcGetNodeStatus(Node* n) { return rstStatus(n, true); }

uint32_t getTimeInRound(Node& n) {
  worldproc::WorldContext* w = n.impl.WorldCtxPtr();
  const types::NetworkTime start = w ? w->GetRoundStartTime() : 0;
  const types::NetworkTime since = n.net.GetNetworkTime() - start;
  return since > 0 ? static_cast<uint32_t>(since / 1'000'000'000) : 0;
}

RpcRecordPtr Node2RpcGetPeersInfo(Node* n) {
  constexpr const char* name = rpcquarn::rec::RpcGetPeersInfoResult;
  if (!n) return rpch::Fail(name, RST_LOCALSIMNET);
  network::INetDebug* d = rstNetDebug(*n);
  const network::NodeID self = n->GetNodeID();
  const ShardNum own = n->net.GetLocalShard();
  RpcList ips, direct, ids, shards, dists;
  auto add = [&](const network::NodeID& id, ShardNum shard, int64_t dist) {
    ips.emplace_back(n->net.GetPeerIP(id));
    direct.emplace_back(rstInt(d && d->DebugIsRelayConnected(id).first ? 0 : 1));
    ids.emplace_back(rstNodeIdHex(id));
    shards.emplace_back(rstInt(shard));
    dists.emplace_back(dist);
  };
  for (const network::PeerRef& p : n->net.GetPeers(false))
    if (p) add(p->id, own, self.CalcDistance(p->id));
  auto [external, externalShards] = n->net.DebugGetExternalPeers();
  for (size_t i = 0; i < external.size(); ++i) {
    if (!external[i]) continue;
    const ShardNum shard = i < externalShards.size() ? externalShards[i] : -1;
    add(external[i]->id, shard, rstShardDistance(own, shard));
  }
  return MakeRecord(name, {{"PeersInfo", RpcValue(RpcObject{{"IPs", RpcValue(std::move(ips))},
                                                            {"DirectConns", RpcValue(std::move(direct))},
                                                            {"NodeIds", RpcValue(std::move(ids))},
                                                            {"Shards", RpcValue(std::move(shards))},
                                                            {"Dists", RpcValue(std::move(dists))},
                                                            {"Self", RpcValue(rstNodeIdHex(self))},
                                                            {"SelfShard", rstInt(own)}})}});
}

std::string ChannelStatsText(std::vector<network::DebugChannelStat> stats) {
  std::stable_sort(stats.begin(), stats.end(),
                   [](const network::DebugChannelStat& a, const network::DebugChannelStat& b) {
                     if (a.State.Kind != b.State.Kind) return a.State.Kind < b.State.Kind;
                     return a.Ticket < b.Ticket;
                   });
  std::string out;
  for (const network::DebugChannelStat& s : stats) {
    network::DebugChannelState cs;
    cs.Kind = s.State.Kind;
    cs.Ticket = s.Ticket;
    cs.DNA = s.State.DNA;
    cs.EnvProof = s.State.EnvProof;
    cs.MemberProof = s.State.MemberProof;
    const std::string letter = network::ChannelKindString(s.State.Kind).substr(0, 1);
    const std::string conns = s.ConnCount > 0 ? util::strfmt::Sprintf("%d/", s.ConnCount) : std::string();
    const std::string decoys =
        s.State.MyDecoyCount > 0 ? util::strfmt::Sprintf("(%d)", s.State.MyDecoyCount) : std::string();
    if (!out.empty()) out += ", ";
    out += util::strfmt::Sprintf("%s:%s:%s%d%s", letter, network::CallChannelToStringFn(cs), conns,
                                 s.State.MemberCount, decoys);
  }
  return out;
}

std::string Node2RpcGetAllChannelStats(Node* n) {
  if (!n) return {};
  network::INetDebug* d = rstNetDebug(*n);
  return d ? ChannelStatsText(d->DebugGetAllChannelStats()) : std::string();
}

void SetBuildTime(const std::string& buildTime) {
  {
    std::lock_guard lk(rstG().mu);
    rstG().buildTime = buildTime;
  }
  rstclog::Printf(rstclog::CL_Main, 1, false, "build time=%s\n", buildTime);
}

std::string GetBuildTime() { return rstHook(&rstGlobals::buildTime); }

void SetDebugCreateNodeCallback(CreateNodeCallback cb) {
  std::lock_guard lk(rstG().mu);
  rstG().createNode = std::move(cb);
}

void SetDebugCreateAccountCallback(CreateAccountCallback cb) {
  std::lock_guard lk(rstG().mu);
  rstG().createAccount = std::move(cb);
}

void SetChangeTestLoopDelayCallback(ChangeTestLoopDelayCallback cb) {
  std::lock_guard lk(rstG().mu);
  rstG().changeTestLoopDelay = std::move(cb);
}

void InstallStatusRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  using AtOnce = std::function<std::any(Node*, const std::any&)>;
  auto install = [&rpc, &node](int fn, AtOnce h) {
    rpc.SetHandler(fn, [node, h = std::move(h)](const std::any& data, const dispatch::RpcSink& onResult) {
      onResult(h(node ? node() : nullptr, data));
    });
  };
  auto rec = [](RpcRecordPtr (*f)(Node*, const std::any&)) {
    return AtOnce([f](Node* n, const std::any& d) { return std::any(f(n, d)); });
  };
  dispatch::NodeRpcInfo* info = &rpc;
  install(rpcquarn::cmd::quarn_GetConciseNodeStatus, [](Node* n, const std::any&) { return std::any(Node2RpcGetConciseNodeStatus(n)); });
  install(rpcquarn::cmd::debug_NodeCmd, [info](Node* n, const std::any& d) { return std::any(Node2RpcNodeCmd(*info, n, d)); });
  install(rpcquarn::cmd::debug_GetNodeStatus, [](Node* n, const std::any&) { return std::any(Node2RpcGetNodeStatus(n)); });
  install(rpcquarn::cmd::debug_GetNodeBlocks, rec(Node2RpcGetNodeBlocks));
  install(rpcquarn::cmd::debug_GetKeys, rec(Node2RpcGetKeys));
  install(rpcquarn::cmd::debug_GetAccountsBalances, rec(Node2RpcAccountsBalances));
  install(rpcquarn::cmd::debug_CreateNode, [](Node*, const std::any& d) { return std::any(Node2RpcDebugCreateNode(d)); });
  install(rpcquarn::cmd::debug_CreateAccount, [](Node*, const std::any&) { return std::any(Node2RpcDebugCreateAccount()); });
  install(rpcquarn::cmd::quarn_GetOwnerBalance, rec(Node2RpcOwnerBalances));
  install(rpcquarn::cmd::quarn_GetShardOfAccount, rec(Node2RpcGetShardOfAccount));
  install(rpcquarn::cmd::quarn_GetRoundStatesList, rec(Node2RpcGetRoundStatesList));
  install(rpcquarn::cmd::quarn_GetRoundState, Node2RpcGetRoundState);
  install(rpcquarn::cmd::quarn_SetHost, rec(Node2RpcSetHost));
  install(rpcquarn::cmd::debug_AllHeights, rec(Node2RpcAllHeights));
  install(rpcquarn::cmd::debug_GetGuestsInfo, rec(Node2RpcGetGuestsInfo));
  install(rpcquarn::cmd::debug_GetPeersInfo, [](Node* n, const std::any&) { return std::any(Node2RpcGetPeersInfo(n)); });
  install(rpcquarn::cmd::debug_DumpAllAccounts, rec(Node2RpcDumpAllAccounts));
  install(rpcquarn::cmd::debug_GetPeerPool, rec(Node2RpcGetPeerPool));
  install(rpcquarn::cmd::debug_RiruVeruvCmd, [info](Node* n, const std::any& d) { return Node2RpcRiruVeruvCmd(*info, n, d); });
  install(rpcquarn::cmd::debug_GetHomeShard, rec(Node2RpcGetHomeShard));
}

}  // namespace qc::node::rpc
