/*
 * Drives a transfer load from a node's test accounts and logs how fast its ledger stores
 * transactions. A shared base holds the set-up, the step timing, the address exchange, the initial
 * distribution and the single transfer; two subclasses decide when and how many transfers go out.
 * Prepare moves through one-time phases by round number, guarded by flags, and Process sends once
 * the start round is far enough behind. The base's counters link the two sides: Process raises
 * them, PrintInfo reports and resets them. The arithmetic of the rates sits in free functions
 * without state, so it can be checked alone.
 */
#include "run/qcnode_tn/qcnode/runner/tpsdriver.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/netsub/pxstat/pxstat.h"
#include "node/node.h"
#include "node/state/nodestate.h"
#include "run/qcnode_tn/qcnode/runner/managerlink.h"
#include "run/qcnode_tn/qcnode/runner/profreport.h"
#include "run/qcnode_tn/qcnode/runnerflags.h"
#include "test/test_common/testcommon.h"
#include "types/core/addresscodec.h"
#include "types/core/constants.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/swatch/swatch.h"

namespace qc::run::qcnode_tn::qcnode::runner {

namespace clog = util::clog;
namespace swatch = util::swatch;
namespace tc = test::test_common;
namespace ws = nodeext::websock;
using types::Address;
using types::RoundNum;

namespace {

// Seconds counted for one round, both in the logged rate and in the target-rate driver's schedule;
// it does not measure the round's real length.
constexpr int64_t TPS_ROUND_SECONDS = 120;
constexpr int64_t TPS_NS_PER_SEC = 1'000'000'000;

// A double cut to an integer, saturating (NaN gives 0).
int64_t tpsTrunc(double v) {
  // NaN has to go first: it fails both comparisons below, and casting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  // The bound lies just under 2^63 (about 9.223e18), so a value that reaches the cast fits an
  // int64_t.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Turns the start flag into a round: 0 or less gives 2, a value too large for RoundNum gives its
// maximum instead of wrapping.
RoundNum tpsStartRoundOf(int64_t flag) {
  if (flag <= 0) return 2;
  if (flag > static_cast<int64_t>(std::numeric_limits<RoundNum>::max())) return std::numeric_limits<RoundNum>::max();
  return static_cast<RoundNum>(flag);
}

types::Currency tpsCoins(int64_t n) { return types::MakeCurrency(n, types::CuUnit); }

// Needs both a non-zero algorithm and key bytes; sendOne skips an account that lacks either.
bool tpsHasSecretKey(const tc::AccountInfo& a) { return a.Sk.alg != 0 && !a.Sk.v.empty(); }

// The shared part of both drivers: set-up, the node-step timing and its
// report, the initial distribution, the announcement of the test accounts
// and one transfer.
class tpsDriverBase : public TpsTest {
 public:
  tpsDriverBase(TpsSettings s, TpsEnv env, bool byTps) : s_(std::move(s)), env_(std::move(env)), byTps_(byTps) {}

  // Clears the timers of a single step and starts the step's clock, which PrintInfo stops. The
  // sums "x-np", "x-or-peerMsg" and "x-or-ticket" are left alone, since they run on until a TPS
  // line is logged.
  void ClearProf() override {
    swatch::ClearProfAll();
    swatch::Clear("x-or-peerMsg-dur");
    swatch::Clear("x-or-ticket-dur");
    swatch::Clear("x-np-dur");
    swatch::Start("x-np-dur");
  }

  // Sets process-wide switches, so it affects more than this object. initMode comes last and gives
  // the subclass its turn once the common settings are in place.
  void Init() override {
    types::TF_CHECK_TPS = true;
    types::TF_USE_NON_RECURSIVE_RANDOM_SELECT_PEER = true;
    types::TF_INCLUDE_INTRA_PEERS_ALWAYS_IF_BROADCAST_TO_SHARD = true;
    types::TF_VC_FORCED_DISTRIBUTION = s_.forcedVcDist;
    network::netsub::pxstat::INVESTIGATESTATMESSAGE = byTps_;
    if (s_.createhost) s_.createhost->Store(true);
    tc::G_AutoActivate = true;
    tc::ENABLE_SAVING_ACCOUNTINFO = true;
    tpsPrevNextRound_ = 1;
    tpsStartRound_ = tpsStartRoundOf(s_.tpsStartRound);
    // Reads the current settings, changes two fields and writes the whole back, so that the other
    // websocket settings keep their values.
    ws::Settings w = ws::GetSettings();
    w.PrintWebSockInfo = true;
    w.DisablePrintMessageCount = !byTps_;
    ws::SetSettings(w);
    if (s_.tpsLogOnly) clog::Init(true, 1, clog::CL_WebSocket | clog::CL_TpsCheck);
    // With a threshold of 0 or less cpuProfThreshold_ stays 0, and PrintInfo then skips the
    // processing report.
    if (s_.cpuThreshold > 0) {
      cpuProfThreshold_ = s_.cpuThreshold;
      swatch::ProfileCPU = true;
    }
    if (s_.dbProf) swatch::ProfileDb = true;
    types::TF_FORCED_RESYNC_RECVLIST = static_cast<uint32_t>(s_.forcedResync);
    if (s_.forcedResync != 0) clog::Printf(clog::CL_TpsCheck, 1, false, "set option 'forcedresync'.\n");
    initMode();
  }

  // Closes the step begun by ClearProf, then reports in two stages: profiles for the current
  // round, and a TPS line once the validated round state has moved on. It gives up early while
  // addresses, the first test account, its ledger or a validated state are absent.
  void PrintInfo() override {
    swatch::Stop("x-np-dur");
    const swatch::Duration d = swatch::GetTime("x-np-dur");
    // Adds the step's time to "x-np" on leaving, whichever return is taken. On a step that logs a
    // TPS line this happens after "x-np" was read and cleared, so that step's time counts towards
    // the next line.
    struct addOnExit {
      swatch::Duration d;
      ~addOnExit() { swatch::Add("x-np", d); }
    } addNp{d};

    if (addrs().empty()) return;
    tc::AccountInfoPtr first = tc::TcnGetAccountAt(0);
    if (!first || !first->Node || !first->Node->localLedger) return;
    const std::shared_ptr<ledger::Ledger> l = first->Node->localLedger;
    const ledger::roundstate::RoundStatePtr rs = l->roundStates.GetLatestValidatedRoundState();
    if (!rs) return;
    node::Node* n = node();
    const RoundNum round = n ? n->GetRound() : 0;

    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (cpuProfThreshold_ > 0 && ms >= cpuProfThreshold_) reports().printTpsCpuProfile(round);
    // dbProfRound_ limits these reports to one per round, though this runs on every node step.
    if (dbProfRound_ < round) {
      dbProfRound_ = round;
      if (swatch::ProfileDb.load()) reports().printDbProfile(round);
      if (s_.memProfEachRound) reports().printMemProfile(round, -1);
    }

    const RoundNum next = rs->Core.NextRound;
    // Nothing is logged until NextRound has grown past the last reported one and reached the start
    // round. Skipped calls leave tpsPrevNextRound_ as it was, so the next line covers all the
    // rounds in between.
    if (static_cast<int64_t>(next) <= tpsPrevNextRound_ || next < tpsStartRound_) return;
    const int64_t epoch = static_cast<int64_t>(l->epochs.GetEpochState().GetEpoch(round));
    const int64_t stored = rs->Core.TotalAddedTxCount - prevTotalTxs_;
    // Divides by the rounds passed: with a previous NextRound of 5, a new one of 7 and 480
    // transactions added, the rate is 480 / (120 x 2) = 2.0.
    const double tps = static_cast<double>(stored) /
                       static_cast<double>(TPS_ROUND_SECONDS * (static_cast<int64_t>(next) - tpsPrevNextRound_));
    const int64_t np = std::chrono::duration_cast<std::chrono::milliseconds>(swatch::GetTime("x-np")).count();
    const int64_t orPeerMsg =
        std::chrono::duration_cast<std::chrono::milliseconds>(swatch::GetTime("x-or-peerMsg")).count();
    const int64_t orTicket =
        std::chrono::duration_cast<std::chrono::microseconds>(swatch::GetTime("x-or-ticket")).count();
    clog::Printf(clog::CL_TpsCheck, 1, false,
                 "TPS:, Chk:, epoch=, %d, round=, %d, tag= %d, tps=, %.1f, storedTxs=, %d, sentTxs=, %d, total=, %d, "
                 "np=, %d, orPeerMsg=, %d, orTicket(micro)=, %d\n",
                 epoch, static_cast<int64_t>(next) - 1, 0, tps, stored, numSentTx_, np + orPeerMsg + orTicket, np,
                 orPeerMsg, orTicket);
    // The sums and numSentTx_ restart only after they were logged, so each line covers its own
    // interval.
    swatch::Clear("x-np");
    swatch::Clear("x-or-peerMsg");
    swatch::Clear("x-or-ticket");
    numSentTx_ = 0;
    tpsPrevNextRound_ = static_cast<int64_t>(next);
    prevTotalTxs_ = rs->Core.TotalAddedTxCount;
  }

  int64_t SentSinceReport() const override { return numSentTx_; }
  int64_t Count() const override { return tpsCount_; }

 protected:
  virtual void initMode() {}

  // Asks for the node anew at each call and may give null, so callers check it before use.
  node::Node* node() const { return env_.node ? env_.node() : nullptr; }
  RoundNum currentRound() const {
    node::Node* n = node();
    return n ? n->GetRound() : 0;
  }
  ProfileReports& reports() const { return env_.reports ? *env_.reports : RunnerProfileReports(); }
  std::vector<std::string> addrs() const { return env_.addrs ? env_.addrs() : ws::GetAddrs(); }
  // n must be above 0: the modulo would divide by zero and n - 1 would wrap round. sendOne rules
  // out empty ranges before it calls. The modulo also keeps a result from the environment in
  // range.
  uint64_t randomBelow(uint64_t n) {
    if (env_.randomBelow) return env_.randomBelow(n) % n;
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
  }
  INodeManagerLink* link() const { return env_.link ? env_.link() : nullptr; }

  // Announces this node's test accounts (its host and the guests made for the test).
  bool sendGuestAddresses() {
    INodeManagerLink* l = link();
    node::Node* n = node();
    if (!l || !n) return false;
    const std::optional<Address> host = n->GetHost();
    std::vector<std::string> guests;
    for (const Address& a : env_.tpsAccounts ? env_.tpsAccounts() : std::vector<Address>{})
      guests.push_back(a.EncodeToString());
    return !linkFailed("SendGuestAddresses", lastSendErr_,
                       l->SendGuestAddresses(host ? host->EncodeToString() : std::string(), guests));
  }
  bool requestAddresses() {
    INodeManagerLink* l = link();
    if (!l) return false;
    return !linkFailed("GetAddresses", lastGetErr_, l->GetAddresses());
  }
  // A refused message is tried again at the next call; each new reason is logged once.
  static bool linkFailed(const char* what, std::string& last, const Error& err) {
    if (!err) {
      // Forgetting the reason after a success lets the same refusal be logged again if it returns
      // later.
      last.clear();
      return false;
    }
    if (err.text() != last) clog::Printf(clog::CL_TpsCheck, 1, false, "TPS:, %s: %s\n", what, err.text());
    last = err.text();
    return true;
  }

  // The amount of the initial distribution.
  types::Currency initialAmount() const {
    if (!s_.equalInitBalance) return tpsCoins(TPS_INITIAL_COINS);
    const int64_t parts = static_cast<int64_t>(tc::TcnGetAccountsLen() + addrs().size());
    return tc::GetInitialBalanceForAccount(types::GENESIS_BALANCE, parts);
  }
  // From test account 0 to every other test account; failures are not checked.
  void distributeToAccounts() {
    tc::AccountInfoPtr from = tc::TcnGetAccountAt(0);
    if (!from || !from->Node) return;
    const types::Currency amount = initialAmount();
    const size_t count = tc::TcnGetAccountsLen();
    // Starts at 1 because account 0 is the one that pays.
    for (size_t i = 1; i < count; ++i) {
      tc::AccountInfoPtr to = tc::TcnGetAccountAt(i);
      if (to) (void)from->Node->TestTransferCoinAutoFee(from->Addr, from->Sk, to->Addr, amount);
    }
  }
  // From test account 0 to every address of the other nodes.
  void distributeToAddresses() {
    tc::AccountInfoPtr from = tc::TcnGetAccountAt(0);
    if (!from || !from->Node) return;
    const types::Currency amount = initialAmount();
    for (const std::string& text : addrs()) {
      Address to{};
      // A text that does not decode as an address is skipped, and the rest are still paid.
      if (types::DecodeAddress(text, to)) continue;
      (void)from->Node->TestTransferCoinAutoFee(from->Addr, from->Sk, to, amount);
    }
  }

  // One transfer of a coin from a random test account to a random address
  // of `list`; false when it was skipped or refused.
  bool sendOne(const std::vector<std::string>& list, bool notToSelf) {
    const size_t count = tc::TcnGetAccountsLen();
    if (count == 0 || list.empty()) return false;
    tc::AccountInfoPtr from = tc::TcnGetAccountAt(static_cast<size_t>(randomBelow(count)));
    if (!from || !from->Node || !tpsHasSecretKey(*from) || !from->Node->localLedger) return false;
    auto [balance, berr] = from->Node->localLedger->GetAccountBalance(from->Addr);
    // The sender must hold at least TPS_MIN_SENDER_COINS, well above the one coin sent.
    if (berr || balance.Cmp(tpsCoins(TPS_MIN_SENDER_COINS)) < 0) return false;
    Address to{};
    if (types::DecodeAddress(list[static_cast<size_t>(randomBelow(list.size()))], to)) return false;
    if (notToSelf && to == from->Addr) return false;
    return !from->Node->TestTransferCoinAutoFee(from->Addr, from->Sk, to, tpsCoins(TPS_TRANSFER_COINS));
  }

  TpsSettings s_;
  TpsEnv env_;
  const bool byTps_;
  std::mt19937_64 rng_{std::random_device{}()};

  // The NextRound of the last TPS line; together with prevTotalTxs_ it marks where the next
  // interval starts.
  int64_t tpsPrevNextRound_ = 1;
  int64_t cpuProfThreshold_ = 0;
  // Transfers accepted since the last TPS line. The target-rate driver also sets it to 0 when it
  // restarts its allocation.
  int64_t numSentTx_ = 0;
  int64_t prevTotalTxs_ = 0;
  // These three flags mark phases that are done and are never set back, so each phase completes at
  // most once.
  bool sendGuestAddresses_ = false;
  bool getAddresses_ = false;
  bool sendInitial_ = false;
  int64_t tpsCount_ = 0;
  RoundNum dbProfRound_ = 0;
  RoundNum tpsStartRound_ = 2;
  std::string lastSendErr_, lastGetErr_;
};

// Every node but the genesis node sends `transfer` transfers on every
// `divider`-th counted call.
class tpsTestByDivider final : public tpsDriverBase {
 public:
  tpsTestByDivider(TpsSettings s, TpsEnv env) : tpsDriverBase(std::move(s), std::move(env), false) {}

  // Runs the phases by round. With start round 2: announce from round 2, ask for addresses in
  // round 5, distribute from the genesis node in round 6 and open accounts from round 7. Process
  // starts sending in round 10, leaving time for the earlier steps.
  void Prepare() override {
    const RoundNum round = currentRound();
    const int64_t start = tpsStartRound_;
    if (!sendGuestAddresses_ && round >= start) {
      if (sendGuestAddresses()) {
        sendGuestAddresses_ = true;
        clog::Printf(clog::CL_Main, 1, false, "SendGuestAddresses!!!\n");
      }
    }
    if (!getAddresses_ && round == start + 3) {
      if (requestAddresses()) {
        getAddresses_ = true;
        clog::Printf(clog::CL_Main, 1, false, "GetAddresses!!!\n");
      }
    }
    if (s_.genesis && !sendInitial_ && round == start + 4) {
      // Set before the transfers, so the distribution is not repeated at the next call even if
      // some of them fail.
      sendInitial_ = true;
      distributeToAccounts();
      distributeToAddresses();
    }
    if (round >= start + 5) (void)tc::TestOpenAccountOnInactiveAccounts(100);
  }

  // Calls made without addresses or test accounts are not counted; calls before the sending round
  // are. With a divider of 4, counts 0, 4, 8 and so on are the ones that may send.
  void Process() override {
    const std::vector<std::string> list = addrs();
    if (list.empty() || tc::TcnGetAccountsLen() == 0) return;
    const int64_t round = currentRound();
    if (!s_.genesis && round >= static_cast<int64_t>(tpsStartRound_) + 8 && TpsDividerSends(tpsCount_, s_.divider)) {
      int64_t sent = 0;
      for (int64_t i = 0; i < s_.transfer; ++i) {
        if (sendOne(list, false)) ++sent;
      }
      numSentTx_ += sent;
    }
    ++tpsCount_;
  }

 private:
  void initMode() override {
    if (s_.divider == 0) {
      clog::Printf(clog::CL_TpsCheck, 1, false,
                   "TPS:, divider 0 sends no transfers: set -divider to a value other than 0\n");
    }
  }
};

// The nodes aim together at a target rate and share it evenly.
class tpsTestByTps final : public tpsDriverBase {
 public:
  tpsTestByTps(TpsSettings s, TpsEnv env) : tpsDriverBase(std::move(s), std::move(env), true) {}

  // The manager node pays out the initial distribution, while the others open their accounts. The
  // phases overlap in rounds, and the rate setting is compared at every call, also after the
  // phases are over.
  void Prepare() override {
    node::Node* n = node();
    const int64_t round = currentRound();
    const int64_t roundTime = getRoundTime(n);
    const int64_t start = tpsStartRound_;
    if (!sendGuestAddresses_) {
      if (sendGuestAddresses()) {
        sendGuestAddresses_ = true;
        clog::Printf(clog::CL_TpsCheck, 1, false, "SendGuestAddresses!!!\n");
      }
    }
    // Here the flag means that addresses have arrived, not that they were asked for: the request
    // is repeated at each call until the list is no longer empty.
    if (!getAddresses_ && round >= start + 1) {
      const size_t have = addrs().size();
      if (have > 0) {
        getAddresses_ = true;
        clog::Printf(clog::CL_TpsCheck, 1, false, "GetAddresses result!!! len(G_addrs)=%d\n", have);
      } else {
        (void)requestAddresses();
        clog::Printf(clog::CL_TpsCheck, 1, false, "GetAddresses!!!\n");
      }
    }
    if (!managerNode_) {
      // Compares time as rounds x 120 plus the time within the round. With start round 2 the limit
      // is 240 + 295 = 535, reached in round 4 at 55 (480 + 55); the window closes when round 10
      // begins.
      if (round * TPS_ROUND_SECONDS + roundTime >= start * TPS_ROUND_SECONDS + 295 && round < start + 8) {
        clog::Printf(clog::CL_TpsCheck, 1, false, "Call TestOpenAccountOnInactiveAccounts!!! r=%d, rtime=%d\n", round,
                     roundTime);
        (void)tc::TestOpenAccountOnInactiveAccounts(100);
      }
    } else if (getAddresses_ && !sendInitial_ && round >= start + 1) {
      sendInitial_ = true;
      clog::Printf(clog::CL_TpsCheck, 1, false, "TestTransferCoinAutoFee!!! TcnGetAccounts len=%d \n",
                   tc::TcnGetAccountsLen());
      distributeToAccounts();
      clog::Printf(clog::CL_TpsCheck, 1, false, "TestTransferCoinAutoFee!!! websock.G_addrs len=%d \n", addrs().size());
      distributeToAddresses();
    }
    const std::optional<ws::TpsConfig> cfg = env_.tpsConfig ? env_.tpsConfig() : ws::GetTpsConfig();
    if (cfg) {
      std::lock_guard lk(MtxTpsNum());
      // A changed rate starts a new account of time and transfers. Keeping the old total would
      // subtract transfers made at the former rate from the new goal. With the count at 0, the
      // next Process call that gets past its checks can allocate at once.
      if (cfg->Tps != s_.tpsnum->Get() || cfg->Nodes != s_.tpsnodes->Get()) {
        s_.tpsnum->Store(cfg->Tps);
        s_.tpsnodes->Store(cfg->Nodes);
        startTime_ = n ? n->GetNetworkTime() : 0;
        numTotalSentTx_ = 0;
        numSentTx_ = 0;
        tpsCount_ = 0;
        refusalLogged_ = false;
      }
    }
  }

  void Process() override {
    const std::vector<std::string> list = addrs();
    if (list.empty() || tc::TcnGetAccountsLen() == 0) return;
    node::Node* n = node();
    const int64_t round = currentRound();
    double tpsnum = 0;
    int64_t tpsnodes = 0;
    {
      // Both values are copied under one lock, so that a rate is never paired with the node count
      // of another setting.
      std::lock_guard lk(MtxTpsNum());
      tpsnum = s_.tpsnum->Get();
      tpsnodes = s_.tpsnodes->Get();
    }
    // Without a node or world information the shard count is 0, which makes the target rate 0.
    const int64_t shards = n && n->worldInfo ? n->worldInfo->GetTotalShardCount() : 0;
    const TpsTarget target = TpsTargetOf(tpsnum, shards);

    // One allocation per 16 counted ticks, which is about a second at 60 ms a tick.
    if (!managerNode_ && round >= static_cast<int64_t>(tpsStartRound_) + 5 && tpsCount_ % 16 == 0) {
      if (!n) return;
      const node::state::NodeState state = n->DebugGetNodeSyncState();
      // Returns before the count is raised, so the next tick tries again instead of waiting for
      // another 16.
      if (state != node::state::NODE_STATE_SYNC_COMPLETE && state != node::state::NODE_STATE_STABLE) return;
      const int64_t roundTime = getRoundTime(n);
      const double cpu = env_.cpuUsage ? env_.cpuUsage() : ws::getCpuUsagePercent().first;
      // A start time of 0 means that no allocation has been made since Init; the first is then
      // worth one second.
      const int64_t diffSec = startTime_ == 0 ? 1 : (n->GetNetworkTime() - startTime_) / TPS_NS_PER_SEC;
      const TpsAllocation a = TpsAllocationOf(target, tpsnodes, diffSec, numTotalSentTx_, cpu);
      if (a.refused) {
        if (!refusalLogged_) {
          clog::Printf(clog::CL_TpsCheck, 1, false,
                       "TPS:, tpsnodes 0 cannot share the target rate: no transfers until -tpsnodes (or the "
                       "manager's Nodes) is above 0\n");
          refusalLogged_ = true;
        }
      } else {
        int64_t sent = 0;
        // A goal of 0 or below, as after sending ahead of the rate, simply sends nothing.
        for (int64_t i = 0; i < a.curGoal; ++i) {
          if (sendOne(list, true)) ++sent;
        }
        numTotalSentTx_ += sent;
        numSentTx_ += sent;
        clog::Printf(clog::CL_TpsCheck, 1, false,
                     "TPS:, Transfer:, round=%d, rtime=%d, %d->%d->%d(goal->curgoal->sent), totalSentTx=%d, "
                     "diffSec=%d, transferPerSec=%f, tpsNum=%.2f, tpsNodes=%d, tpsShardFactor=%f, targetTps=%f, "
                     "cpuUsage=%.1f\n",
                     round, roundTime, a.goal, a.curGoal, sent, numTotalSentTx_, diffSec, a.transferPerSec, tpsnum,
                     tpsnodes, target.shardFactor, target.targetTps, cpu);
        if (startTime_ == 0) startTime_ = n->GetNetworkTime();
        // Once a limit was hit, the backlog is dropped rather than made up later, and time and
        // totals start afresh. The count goes to 0 here and to 1 below, so the next allocation
        // comes 15 ticks on.
        if (a.exceeded && s_.nodeStabilityFirst) {
          clog::Printf(clog::CL_TpsCheck, 1, false, "TPS:, Resets previous allocations by exceeding the limit.\n");
          startTime_ = n->GetNetworkTime();
          numTotalSentTx_ = 0;
          numSentTx_ = 0;
          tpsCount_ = 0;
        }
      }
    }
    ++tpsCount_;
  }

 private:
  void initMode() override {
    {
      // Publishes the flags' rate as the current setting, so that Prepare finds no difference
      // until a new one arrives.
      std::lock_guard lk(MtxTpsNum());
      ws::TpsConfig c;
      c.Tps = s_.tpsnum->Get();
      c.Nodes = static_cast<int>(s_.tpsnodes->Get());
      if (env_.setTpsConfig)
        env_.setTpsConfig(c);
      else
        ws::SetTpsConfig(c);
    }
    managerNode_ = s_.genesis && s_.shard == 0;
    startTime_ = 0;
    numTotalSentTx_ = 0;
  }

  // Network time in nanoseconds from which diffSec is measured; it must restart together with
  // numTotalSentTx_, as the goal is computed from both.
  types::NetworkTime startTime_ = 0;
  int64_t numTotalSentTx_ = 0;
  bool managerNode_ = false;
  bool refusalLogged_ = false;
};

}  // namespace

// The local static is built at first use, so the lock is ready even for callers that run during
// static initialisation.
std::mutex& MtxTpsNum() {
  static std::mutex mu;
  return mu;
}

// A tpsnum of 1000.25 gives whole 1000 and shardFactor 25. With 4 shards the product 100 is the
// target; with 50 shards the product 1250 is above whole, so the target is 1000. An infinite or
// NaN tpsnum gives all zeros.
TpsTarget TpsTargetOf(double tpsnum, int64_t shards) {
  TpsTarget t;
  if (!std::isfinite(tpsnum)) return t;
  t.whole = std::trunc(tpsnum);
  t.shardFactor = std::trunc(100.0 * (tpsnum - t.whole));
  const double product = static_cast<double>(shards) * t.shardFactor;
  t.targetTps = t.whole > product ? product : t.whole;
  return t;
}

TpsAllocation TpsAllocationOf(const TpsTarget& target, int64_t tpsnodes, int64_t diffSec, int64_t numTotalSentTx,
                              double cpu) {
  TpsAllocation a;
  if (tpsnodes == 0) {
    a.refused = true;
    return a;
  }
  a.transferPerSec = 0.5 * target.targetTps / static_cast<double>(tpsnodes);
  // The goal is what should have been sent by now less what was sent. With a target of 100 and 5
  // nodes the rate is 0.5 x 100 / 5 = 10 a second; after 3 seconds with 20 sent, the goal is 30 -
  // 20 = 10.
  a.goal = tpsTrunc(static_cast<double>(diffSec) * a.transferPerSec) - numTotalSentTx;
  // Above 98 percent processor use only a tenth of the goal is sent, so a goal of 280 becomes 28.
  a.curGoal = cpu > 98 ? tpsTrunc(0.1 * static_cast<double>(a.goal)) : a.goal;
  const int64_t perTen = tpsTrunc(10 * a.transferPerSec);
  // Caps one allocation at ten seconds' worth: at 10 a second, a goal of 280 is cut to 100. A goal
  // of 1 passes even where the cap rounds down to 0, so rates far below one a second still send.
  if (a.curGoal > 1 && a.curGoal > perTen) {
    a.curGoal = perTen;
    a.exceeded = true;
  }
  // A second cap, which matters with few nodes: at whole and target 100 on one node, ten seconds'
  // worth is 500, and this cuts it to 100.
  if (a.curGoal > 1 && static_cast<double>(a.curGoal) > target.whole) {
    a.curGoal = tpsTrunc(target.whole);
    a.exceeded = true;
  }
  return a;
}

bool TpsDividerSends(int64_t tpsCount, int64_t divider) {
  // Checked first because a remainder by zero is undefined.
  if (divider == 0) return false;
  return tpsCount % divider == 0;
}

// Copies most flags once, so later changes to them go unnoticed. The last three are taken as
// cells, which lets the driver read and store the rate while it runs.
TpsSettings TpsSettingsFromFlags() {
  const RunnerFlagCells& f = RunnerFlags();
  TpsSettings s;
  s.genesis = f.genesis->Get();
  s.shard = f.shard->Get();
  s.equalInitBalance = f.eqinitbal->Get();
  s.transfer = f.transfer->Get();
  s.divider = f.divider->Get();
  s.over1msec = f.over1msec->Get();
  s.memProfEachRound = f.memprofeachround->Get();
  s.webMemProf = f.webmemprof->Get();
  s.cpuThreshold = f.cputhreshold->Get();
  s.dbProf = f.dbprof->Get();
  s.tpsLogOnly = f.tpslogonly->Get();
  s.forcedResync = f.forcedresync->Get();
  s.forcedVcDist = f.forcedvcdist->Get();
  s.tpsStartRound = f.tpsstartround->Get();
  s.nodeStabilityFirst = f.tpsnodestabilityfirst->Get();
  s.tpsnum = f.tpsnum;
  s.tpsnodes = f.tpsnodes;
  s.createhost = f.createhost;
  return s;
}

std::unique_ptr<TpsTest> NewTpsTest(TpsSettings settings, TpsEnv env) {
  // Missing rate cells are filled in so that the drivers can use them without a check; createhost
  // may stay unset, and Init tests for that.
  if (!settings.tpsnum) settings.tpsnum = std::make_shared<flags::FlagCell<double>>(0);
  if (!settings.tpsnodes) settings.tpsnodes = std::make_shared<flags::FlagCell<int64_t>>(0);
  double tpsnum = 0;
  {
    std::lock_guard lk(MtxTpsNum());
    tpsnum = settings.tpsnum->Get();
  }
  // The choice is made once: a rate that changes later does not switch the kind of driver. A NaN
  // rate fails the comparison and gives the divider driver.
  if (tpsnum > 0) return std::make_unique<tpsTestByTps>(std::move(settings), std::move(env));
  return std::make_unique<tpsTestByDivider>(std::move(settings), std::move(env));
}

}  // namespace qc::run::qcnode_tn::qcnode::runner
