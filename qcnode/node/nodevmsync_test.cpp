// Four full nodes over the real peer network on loopback, each with its own
// LevelDB folders, run one VM engine with contract calls, every engine with
// its catch-up sync. One node is stopped while the others agree on more VM
// round states and started again from its folders: its engine comes back
// with what it stored. The second test kills the node
// instead (its socket cut, so its peers hear no goodbye) while the others
// agree on some twenty more states with another contract opened and called:
// started again, it catches up by VM sync (survey, round-state chain,
// consensus state, accounts, contract blocks) to the others' latest state
// and contract chain and votes again; a fifth host with an empty folder
// then registers as a runner and catches up the same way; both then serve
// Ethereum clients with no transaction after their sync. Another grows
// the contract chain past height 64 before a fresh runner joins: it gets
// the newest block's state trie (607) and that block alone (608).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/impnode_local.h"
#include "node/localproc/localproc.h"
#include "node/nodepeer_test.h"
#include "node/nodevme_test.h"
#include "node/nodevmrs_test.h"
#include "node/vmemgr/vmemgr.h"
#include "util/clog/clog.h"
#include "types/core/switches.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/consensus/vmrsconsensus.h"
#include "vmengine/evmengine/sync/contractsync.h"
#include "vmengine/evmengine/sync/evmblocksync.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/sync/evmstatesync.h"
#include "vmengine/evmengine/factory.h"
#include "vmengine/evmengine/vmchain/chain.h"
#include "vmengine/evmengine/sync/vmsynccontext.h"
#include "vmengine/evmengine/evxrpc/frontend.h"

namespace qc::node {
namespace {

using peertest::PeerShard;
using vmetest::EngineOf;
using vmetest::ee::engine::Context;

// Node i runs the engine: its config names the creator (node 0's host) and
// every host in `hosts` locks stake for it.
void vsRunEngine(PeerShard& s, size_t i, const std::vector<Address>& hosts) {
  const Address vme = vmetest::EngineId();
  Node& n = s.At(i);
  n.SetLocalVmEngine(vme);
  n.SetVmeConfig(vme, vmengine::VmeConfig{i == 0, "EVM", s.nodes[0]->keys.addr});
  for (const Address& h : hosts) vmetest::LockStake(n, h, vme, n.GetRound());
}

// Each engine's catch-up: the running and pending sync elements, the goal
// and the finished elements, for failure messages.
std::string vsSyncState(const std::vector<Context*>& ct) {
  std::string out;
  for (size_t i = 0; i < ct.size(); ++i) {
    if (!ct[i]) continue;
    auto* sc = dynamic_cast<vmetest::ee::sync::VmEngineSyncContext*>(ct[i]->SyncContext());
    if (!sc) {
      out += util::strfmt::Sprintf("\n engine %d: no sync context", i);
      continue;
    }
    const auto& g = sc->GoalRS();
    const network::TicketID& t = *ct[i]->Net().Channel().GetChannelTicket();
    out += util::strfmt::Sprintf("\n engine %d: channel %.4x state %d, sync running %d pending %d goal r%d, history %s",
                                 i, types::ByteView(t.data(), t.size()), ct[i]->Net().GetVmeChannelState()->State,
                                 static_cast<int>(sc->GetRunningSyncElement()),
                                 static_cast<int>(sc->GetPendingSyncElements()), g ? g->Core.NextRound : 0,
                                 sc->FetchSyncHistory());
  }
  return out;
}

// The contract that node 2's host opens and calls while node 3 is away.
Address vsSecondContract() {
  Address a{};
  a.fill(0x5B);
  a[23] = types::AccountClass_Contract;
  return a;
}

// The heights of the oldest and the newest block of the engine's contract
// chain (none for an empty chain).
std::optional<std::pair<uint64_t, uint64_t>> vsContractHeights(Context& e) {
  auto* evmc = e.GetEVMC();
  auto* c = evmc ? evmc->GetContractChain() : nullptr;
  if (!c || !c->GetLastBlock()) return std::nullopt;
  return std::pair{c->GetHeightBottom(), c->GetHeightTop()};
}

// The latest round state of `e` is the one of `ref` at the same height.
bool vsSameLatest(Context& e, Context& ref) {
  auto mine = e.Ledger().GetLatestRoundState();
  auto theirs = ref.Ledger().GetLatestRoundState();
  return mine && theirs && mine->Core.Height == theirs->Core.Height &&
         mine->CalculateHash() == theirs->CalculateHash();
}

// The hash of the last block of the engine's contract chain.
std::string vsLastContractBlock(Context& e) {
  auto* evmc = e.GetEVMC();
  if (!evmc || !evmc->GetContractChain()) return "no chain";
  auto [hash, height] = evmc->GetContractChain()->GetLastBlockHash();
  if (!hash) return "empty chain";
  return util::strfmt::Sprintf("%x@%d", types::ByteView(hash->data(), hash->size()), height);
}

// Engine `e` holds the latest round state of `ref`, agreed past height
// `after`, and `ref` counts a vote of e's host: its prevote among that
// state's voters, or its precommit in ref's tally of the round. An agreed
// state lists the prevotes its quorum (above two thirds of the weight) was
// reached with and those later precommits carry; a prevote that comes after
// the quorum adds nothing. A runner that joined late holds the least weight
// and, ticked last in each step of the shard, mostly takes the others'
// prevotes before its own propose window ends: its prevote then comes after
// every quorum and is in no agreed state, round after round, while its
// precommit is counted as any other.
bool vsCaughtUpAndVoting(Context& e, Context& ref, const Address& host, types::BlockHeight after) {
  auto rs = ref.Ledger().GetLatestRoundState();
  if (!rs || rs->Core.Height <= after || !vsSameLatest(e, ref)) return false;
  for (const auto& v : rs->SignInfo.Validators)
    if (v.Voter == host) return true;
  // The tally is emptied at each round ref starts and takes no precommit of
  // a round before its latest state's.
  const vmengine::evmengine::consensus::VmRSConsensus* csc = ref.RSConsensus();
  if (!csc) return false;
  const auto& precommits = csc->bc.precommitStates.GetVotesMap();
  const auto it = precommits.find(host);
  return it != precommits.end() && it->second != nullptr;
}

// The engine's whole answer to one JSON-RPC call, through its front end in
// process (the flags parsed with no evxrpc port: every engine of the
// process is served so, as debug_requestVme asks it).
std::string vsEngineRpc(Context& e, const std::string& method, const std::string& params) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
  if (!e.RpcInfo()) return "no front end";
  auto r = e.RequestVmeRpc(types::Bytes(body.begin(), body.end()));
  return r.ok() ? std::string(r->begin(), r->end()) : "failed: " + r.error().text();
}

// A runner that caught up by sync with no contract transaction after it
// serves Ethereum clients on the state it synced: the contract's code as
// engine 0 answers it, and the gas price. Before, its state was opened only
// to run a round's transactions, and it answered "VME not ready" until
// another one came. The state opens at the tick after its sync completes,
// which may come after the last contract block arrived: the first answer is
// awaited (no transaction comes meanwhile).
void vsExpectServesSyncedState(PeerShard& s, std::vector<Context*>& ct, size_t i) {
  const Address contract = vmetest::vrContract();
  const std::string params = "[\"0x" + util::strfmt::Sprintf("%x", types::ByteView(contract)) + "\",\"latest\"]";
  // The text result of an answer (none for an error).
  auto result = [](const std::string& answer) -> std::optional<std::string> {
    const std::string key = "\"result\":\"";
    const size_t at = answer.find(key);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = answer.find('"', at + key.size());
    if (end == std::string::npos) return std::nullopt;
    return answer.substr(at + key.size(), end - at - key.size());
  };
  const std::string ref = vsEngineRpc(*ct[0], "eth_getCode", params);
  const std::optional<std::string> code = result(ref);
  ASSERT_TRUE(code && code->size() > 2) << "engine 0 holds the contract's code: " << ref;
  std::string got;
  EXPECT_TRUE(s.RunUntil(60, [&] { return result(got = vsEngineRpc(*ct[i], "eth_getCode", params)).has_value(); }))
      << "engine " << i << ": " << got << vsSyncState(ct);
  EXPECT_EQ(result(got), code) << "engine " << i << ": " << got;
  const std::string price = vsEngineRpc(*ct[i], "eth_gasPrice", "[]");
  EXPECT_TRUE(result(price)) << "engine " << i << ": " << price;
}

// Waits until engine `i` of the shard caught up with engine 0 and votes;
// then checks its round state and contract chain against engine 0's.
void vsExpectCaughtUp(PeerShard& s, std::vector<Context*>& ct, size_t i, types::BlockHeight after) {
  const Address host = s.nodes[i]->keys.addr;
  ASSERT_TRUE(s.RunUntil(600, [&] { return vsCaughtUpAndVoting(*ct[i], *ct[0], host, after); }))
      << s.Describe() << vmetest::vrDescribe(ct) << vsSyncState(ct) << "\n contract chains: "
      << vsLastContractBlock(*ct[i]) << " / " << vsLastContractBlock(*ct[0]);
  // The agreed states go on while we look: compare at one height. The
  // contract blocks come once the engine finds the state of its latest
  // executed transaction missing (at its next execution): wait for them.
  ASSERT_TRUE(s.RunUntil(60, [&] { return vsSameLatest(*ct[i], *ct[0]); }))
      << vmetest::vrDescribe(ct) << vsSyncState(ct);
  EXPECT_TRUE(s.RunUntil(300, [&] { return vsLastContractBlock(*ct[i]) == vsLastContractBlock(*ct[0]); }))
      << "engine " << i << ": " << vsLastContractBlock(*ct[i]) << " / " << vsLastContractBlock(*ct[0])
      << vsSyncState(ct);
  const auto rs = ct[i]->Ledger().GetLatestRoundState();
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->Core.TotalAddedTxCount, ct[0]->Ledger().GetLatestRoundState()->Core.TotalAddedTxCount);
}

// Four runners with their catch-up sync on start together on five nodes
// (node 4 stays off, its host's account made); they agree on states with
// the open and the call of a contract; node 3 stops (or is killed) while the
// others go on for `awayStates` states (with a second contract opened and
// called among them when asked); then it starts again from its folders and
// its engine is made again.
//
// The shard's committee is drawn from vote credit. With the forced credit
// of the bootstrap pivot round every funded account gets an equal share,
// node 4's idle host too: its seats never vote, and with node 3's they
// could pass a third of the committee, after which no round state is
// confirmed and the committee window (which moves only with new round
// states) stays where it is for good. The runs here draw the committee
// from the credit earned by proposing and voting only.
struct vsRun {
  size_t awayStates = 4;
  bool kill = false;
  bool secondContract = false;
  bool forcedCredit = types::TF_VC_FORCED_DISTRIBUTION;
  PeerShard s{5};
  Address vme = vmetest::EngineId();
  std::vector<Address> hosts;
  std::vector<Context*> ct;
  // Node 3's latest round state when it stopped.
  types::BlockHeight stoppedHeight = 0;
  types::Digest stoppedHash{};
  // The restarted engine's newest round state when it is first seen, made
  // again from the settings and states kept in its folder (0 and blank:
  // it came back without states).
  types::BlockHeight reloadedHeight = 0;
  types::Digest reloadedHash{};

  static types::BlockHeight latest(Context& e) {
    auto rs = e.Ledger().GetLatestRoundState();
    return rs ? rs->Core.Height : 0;
  }

  // The four runners start together, found their committee and agree on
  // states with the open and the call of a contract (node 1's host's
  // heights 0 and 1, contract 0x5A...).
  void start() {
    // Every engine runs its catch-up sync: the runners that start together
    // find nobody ahead, found the committee and join it.
    vmetest::ee::RegisterEvmEngineFactory(nullptr, true);
    types::TF_VC_FORCED_DISTRIBUTION = false;
    if (const char* lv = std::getenv("QC_NODEPEER_LOG")) {
      util::clog::SetLogEnable(true);
      util::clog::SetLogLevel(static_cast<unsigned>(std::atoi(lv)));
      util::clog::SetLogFlags(util::clog::Bits(~uint64_t{0}));
    }
    ASSERT_NO_FATAL_FAILURE(vmetest::StartShardWithHostAccounts(s, 4));
    for (size_t i = 0; i < 4; ++i) hosts.push_back(s.nodes[i]->keys.addr);
    for (size_t i = 0; i < 4; ++i) vsRunEngine(s, i, hosts);
    ct.assign(4, nullptr);
    ASSERT_TRUE(s.RunUntil(900, [&] {
      for (size_t i = 0; i < 4; ++i)
        if (!(ct[i] = EngineOf(s.At(i), vme))) return false;
      return true;
    })) << s.Describe();
    ASSERT_TRUE(s.RunUntil(600, [&] { return vmetest::vrCommitteeOfAll(ct, hosts); }))
        << s.Describe() << vmetest::vrDescribe(ct) << vsSyncState(ct);

    // Agreed states on all four, a contract opened and called among them.
    vmetest::vrSeen seen;
    seen.Note(ct);
    const types::BlockHeight from = latest(*ct[0]) + 1;
    ASSERT_TRUE(vmetest::vrAgreeWithAContractCall(s, ct, seen, from, 1, 5, 40 * 8))
        << s.Describe() << vmetest::vrDescribe(ct) << vsSyncState(ct);
  }

  // start, then node 3 stops and is started again (see above).
  void startStopAndRestart() {
    ASSERT_NO_FATAL_FAILURE(start());
    // Node 3 stops; the three others agree on more states (three of four
    // votes), with the first contract's open and call and, when asked, a
    // second contract opened and called by node 2's host in them.
    const auto last = ct[3]->Ledger().GetLatestRoundState();
    ASSERT_TRUE(last);
    stoppedHeight = last->Core.Height;
    stoppedHash = last->CalculateHash();
    const std::string chainAtStop = vsLastContractBlock(*ct[3]);
    if (kill) {
      s.Kill(*s.nodes[3]);
    } else {
      s.End(*s.nodes[3]);
    }
    ct[3] = nullptr;
    std::vector<Context*> running(ct.begin(), ct.begin() + 3);
    const types::BlockHeight stoppedAt = latest(*ct[0]);
    bool called = !secondContract;
    const types::TotalTxHeight txCount = secondContract ? 4 : 2;
    ASSERT_TRUE(s.RunUntil(40 * static_cast<int64_t>(2 * awayStates), [&] {
      if (!called && latest(*ct[0]) >= stoppedAt + 3) {
        called = true;
        const RoundNum lr = s.At(0).localLedger->GetLatestValidatedRound();
        ct[0]->PutContractTxList(lr, vmetest::vrOpenAndCall(s.nodes[2]->keys.addr, vsSecondContract(), lr - 1));
      }
      return latest(*ct[0]) >= stoppedAt + awayStates &&
             ct[0]->Ledger().GetLatestRoundState()->Core.TotalAddedTxCount >= txCount;
    })) << s.Describe() << vmetest::vrDescribe(running) << vsSyncState(running);
    if (secondContract) {
      ASSERT_NE(vsLastContractBlock(*ct[0]), chainAtStop) << "the contract chain grew while node 3 was away";
    }

    // Node 4's host, whose node is off, holds no seat of the shard's
    // committee: the three running nodes and node 3, back, hold them all.
    const RoundNum now = s.At(0).GetRound();
    ASSERT_EQ(s.At(0).impl.LocalView().Context().csc.calculateCommitteeWeight(s.nodes[4]->keys.addr, now), 0)
        << "round " << now;

    // Started again from its folders, its engine is made again from the
    // settings kept there, with the round states it stored; then it catches
    // up with the others.
    ASSERT_NO_FATAL_FAILURE(s.Restart(3));
    ASSERT_TRUE(s.RunUntil(900, [&] { return (ct[3] = EngineOf(s.At(3), vme)) != nullptr; })) << s.Describe();
    if (const auto back = ct[3]->Ledger().GetLatestRoundState()) {
      reloadedHeight = back->Core.Height;
      reloadedHash = back->CalculateHash();
    }
    ASSERT_TRUE(s.Meet(1, std::chrono::seconds(90))) << s.Describe();
    ASSERT_TRUE(s.RunUntil(900, [&] { return s.AllStable(); })) << s.Describe();
    vsRunEngine(s, 3, hosts);
    ASSERT_TRUE(s.RunUntil(300, [&] { return (ct[3] = EngineOf(s.At(3), vme)) != nullptr; })) << s.Describe();
  }
  // A fifth host, its node's folder empty, joins, registers as a runner and
  // its engine is made; every runner locks stake for it.
  void joinFresh() {
    ASSERT_NO_FATAL_FAILURE(s.StartJoining(4));
    std::vector<Address> all = hosts;
    all.push_back(s.nodes[4]->keys.addr);
    s.At(4).localLedger->SetGenesisAccounts(all);
    ASSERT_TRUE(s.Meet(1, std::chrono::seconds(90))) << s.Describe();
    ASSERT_TRUE(s.RunUntil(1200, [&] { return s.AllStable(); })) << s.Describe();
    for (size_t i = 0; i < 5; ++i) vsRunEngine(s, i, all);
    ct.push_back(nullptr);
    ASSERT_TRUE(s.RunUntil(300, [&] { return (ct[4] = EngineOf(s.At(4), vme)) != nullptr; })) << s.Describe();
    ASSERT_TRUE(s.RunUntil(600, [&] { return vmetest::vrCommitteeOfAll(ct, all); }))
        << s.Describe() << vmetest::vrDescribe(ct) << vsSyncState(ct);
  }
  ~vsRun() {
    for (auto& p : s.nodes) s.End(*p);
    vmengine::RegisterVmEngineFactory(nullptr);
    types::TF_VC_FORCED_DISTRIBUTION = forcedCredit;
  }
};

// A lone genesis runner with its catch-up sync (as on a developer network's
// one node): alone in its engine channel, its start-up sync waits five times
// 5 s and once 10 s and then gives up, and the engine runs as synced: it
// founds its one-member committee, agrees on round states by itself and
// executes a contract opened and called.
TEST(NodePeer, ALoneGenesisRunnerEndsItsStartUpSyncAndRunsContracts) {
  vmetest::ee::RegisterEvmEngineFactory();  // engines make their sync by default
  struct restore {
    ~restore() { vmengine::RegisterVmEngineFactory(nullptr); }
  } restoreFactory;
  PeerShard s(1);
  ASSERT_NO_FATAL_FAILURE(vmetest::StartShardWithHostAccounts(s));
  const std::vector<Address> hosts{s.nodes[0]->keys.addr};
  vsRunEngine(s, 0, hosts);
  std::vector<Context*> ct{nullptr};
  ASSERT_TRUE(s.RunUntil(900, [&] { return (ct[0] = EngineOf(s.At(0), vmetest::EngineId())) != nullptr; }))
      << s.Describe();
  // The channel is joined at the engine's first VM round (the next native
  // round change); the waits end at most 15 s after it. Before, the waits
  // ended at once and let the elements below them run without a channel:
  // the round-state chain found no goal and the sync began again for ever.
  ASSERT_TRUE(s.RunUntil(300, [&] { return !ct[0]->isSyncing(); })) << s.Describe() << vsSyncState(ct);
  ASSERT_TRUE(s.RunUntil(600, [&] { return vmetest::vrCommitteeOfAll(ct, hosts); }))
      << s.Describe() << vmetest::vrDescribe(ct) << vsSyncState(ct);
  vmetest::vrSeen seen;
  seen.Note(ct);
  const types::BlockHeight from = vsRun::latest(*ct[0]) + 1;
  const Address contract = vmetest::vrContract();
  bool called = false;
  ASSERT_TRUE(s.RunUntil(40 * 8, [&] {
    seen.Note(ct);
    if (!called && seen.HeldByAll(from) >= 1) {
      called = true;
      const RoundNum lr = s.At(0).localLedger->GetLatestValidatedRound();
      ct[0]->PutContractTxList(lr, vmetest::vrOpenAndCall(hosts[0], contract, lr - 1));
    }
    auto rs = ct[0]->Ledger().GetLatestRoundState();
    return seen.HeldByAll(from) >= 5 && rs && rs->Core.TotalAddedTxCount >= 2;
  })) << s.Describe() << vmetest::vrDescribe(ct) << vsSyncState(ct);
  EXPECT_NE(vsLastContractBlock(*ct[0]), "empty chain");
  EXPECT_FALSE(ct[0]->isSyncing()) << vsSyncState(ct);
}

// Runners that start together, each with its catch-up sync, find nobody
// ahead and run as synced (before, their start-up syncs went round for ever
// and no runner could register); a node started again from its folders
// gets back the round states its engine stored (before, the check of the
// stored votes asked the node for keys at a round it had not reached, and
// the engine came back empty).
TEST(NodePeer, RunnersWithTheirSyncStartTogetherAndAStoppedOneKeepsItsStates) {
  vsRun r;
  ASSERT_NO_FATAL_FAILURE(r.startStopAndRestart());
  EXPECT_EQ(r.reloadedHeight, r.stoppedHeight) << "the restarted engine loads its round states from its folder";
  EXPECT_EQ(r.reloadedHash, r.stoppedHash);
  EXPECT_EQ(r.ct[3]->CState().committee.size(), r.hosts.size());
}

// The faults found on the way are fixed: the others' channel entries for
// the restarted node kept the connection of its first run, so nothing they
// carried reached it; the fresh runner knew no committee and refused every
// round state; its one announcement as a runner could be lost while the
// channel's links changed around it; the fresh node's receive-list sync met
// pruned responders for ever (its ledger was pruned for the goal's prune
// round taken as a consensus round, which left it where it was); the shard
// stopped for good in about one run in nine while node 4's idle host, given
// the bootstrap credit, held more than a third of its committee's seats
// (see vsRun).
TEST(NodePeer, AKilledAndAFreshRunnerCatchUpByVmSync) {
  // The engines open their front ends at Init once the flags are parsed.
  if (!vmetest::ee::evxrpc::flags::CommandLine().Parsed()) (void)vmetest::ee::evxrpc::flags::CommandLine().Parse({});
  vsRun r;
  r.awayStates = 20;
  r.kill = true;
  r.secondContract = true;
  ASSERT_NO_FATAL_FAILURE(r.startStopAndRestart());
  PeerShard& s = r.s;
  std::vector<Context*>& ct = r.ct;
  ASSERT_NO_FATAL_FAILURE(vsExpectCaughtUp(s, ct, 3, vsRun::latest(*ct[0])));

  // A fifth host, its node's folder empty, joins, registers as a runner and
  // catches up the same way.
  ASSERT_NO_FATAL_FAILURE(r.joinFresh());
  ASSERT_NO_FATAL_FAILURE(vsExpectCaughtUp(s, ct, 4, vsRun::latest(*ct[0])));
  // No contract transaction came after the second contract's call: both
  // serve the state they synced.
  for (size_t i : {size_t{3}, size_t{4}}) ASSERT_NO_FATAL_FAILURE(vsExpectServesSyncedState(s, ct, i));
}

// A contract chain past height 64 is not sent whole to a runner that has
// none: the fresh runner's engine gets the state trie of the wanted block
// over 607, and 608 brings that block alone, on which its chain goes on.
// Node 1's host calls the first contract with every newly validated native
// round (a block per VM round that executes one) until engine 0's chain
// passes height 64; then the fifth host joins with its empty folder.
TEST(NodePeer, AFreshRunnerGetsTheStateTrieOfAContractChainPastHeight64) {
  vsRun r;
  ASSERT_NO_FATAL_FAILURE(r.start());
  PeerShard& s = r.s;
  std::vector<Context*>& ct = r.ct;
  const Address contract = vmetest::vrContract();
  const Address caller = s.nodes[1]->keys.addr;
  constexpr uint64_t trieHeight = vmengine::evmengine::sync::syncBlockTrieHeight;
  TxHeight next = 2;  // heights 0 and 1 opened and called it
  RoundNum calledAt = 0;
  ASSERT_TRUE(s.RunUntil(40 * 3 * (trieHeight + 2), [&] {
    const RoundNum lr = s.At(0).localLedger->GetLatestValidatedRound();
    if (lr != calledAt) {
      calledAt = lr;
      vmengine::TxList l;
      l.Map[caller] = {vmetest::ee::engine::TestCallTx(contract, next, lr - 1, static_cast<uint8_t>(next))};
      ct[0]->PutContractTxList(lr, std::move(l));
      ++next;
    }
    const auto h = vsContractHeights(*ct[0]);
    return h && h->second > trieHeight;
  })) << "contract chain " << vsLastContractBlock(*ct[0]) << ", " << next - 2 << " calls" << s.Describe()
      << vmetest::vrDescribe(ct) << vsSyncState(ct);
  ASSERT_EQ(vsContractHeights(*ct[0])->first, 0u);

  ASSERT_NO_FATAL_FAILURE(r.joinFresh());
  ASSERT_NO_FATAL_FAILURE(vsExpectCaughtUp(s, ct, 4, vsRun::latest(*ct[0])));
  vmengine::evmengine::sync::ContractBlockSync& bs = *vmengine::evmengine::sync::BlockSyncOf(*ct[4]);
  EXPECT_EQ(bs.TrieSyncsDone(), 1u) << vsSyncState(ct);
  EXPECT_EQ(bs.LastTrieReplyBlocks(), 1u);
  ASSERT_TRUE(vmengine::evmengine::sync::StateSyncOf(*ct[4]));
  EXPECT_GT(vmengine::evmengine::sync::StateSyncOf(*ct[4])->AnswersReceived(), 0u);
  // Its chain begins at the block whose state came as a trie: none of the
  // blocks below it came.
  const auto h = vsContractHeights(*ct[4]);
  ASSERT_TRUE(h);
  EXPECT_GE(h->first, trieHeight);
}

}  // namespace
}  // namespace qc::node
