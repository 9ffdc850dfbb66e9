// Helpers of the engine tests: a scripted node side (INodeVm), scripted
// engine parts (EVM context, consensus, sync) that write what they are asked
// into one shared event list, and engines on the in-memory bus.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ledger/testsupport_test.h"
#include "network/facade_test.h"
#include "util/storage/memstorage.h"
#include "vmengine/evmengine/context.h"

namespace qc::vmengine::evmengine {

using EventLog = std::vector<std::string>;

// Answers come straight from the public fields, so a test changes what the engine sees by setting
// them before or between calls. What the engine hands over is appended to vectors in call order.
struct ScriptedNodeVm final : INodeVm {
  std::optional<types::Address> host;
  types::VKeyPair keys;
  types::RoundNum round = 1;
  // Empty at first, so every address is refused as a runner until it is inserted;
  // EngineUnderTest::Make adds the host. The round asked about plays no part.
  std::set<types::Address> runners;
  std::map<types::Address, VPublicKey> known;
  // where carried packets go (the 505 carrier); kept when unset
  std::function<void(const types::Address& vmId, const Bytes& data)> carry;
  // Gets every packet, also when carry is set, because CarryVmBroadcast appends before it
  // forwards.
  std::vector<Bytes> carried;
  struct block {
    types::VmEngineBlock b;
    VtxRecList list;
    types::Address signer;
    VSign sign;
  };
  std::vector<block> blocks;

  Error CarryVmBroadcast(const types::Address& vmId, const Bytes& data) override {
    carried.push_back(data);
    if (carry) carry(vmId, data);
    return {};
  }
  std::optional<types::Address> GetHost() override { return host; }
  VPublicKey GetHostValidatePublicKey() override { return keys.pk; }
  types::VSecretKey GetHostValidateSecretKey() override { return keys.sk; }
  types::RoundNum GetRound() override { return round; }
  // Rounds are evenly spaced from zero: round 3 gives 360'000'000'000. The cast comes before the
  // multiplication so that the product is formed in TimePoint's type rather than in that of the
  // round number.
  TimePoint GetUTCFromRound(types::RoundNum r) override { return static_cast<TimePoint>(r) * 120'000'000'000; }
  bool IsValidVmRunnerHost(const types::Address& addr, types::RoundNum) override { return runners.count(addr) != 0; }
  std::pair<int, Error> Print(util::clog::Bits, unsigned, std::string_view, util::clog::Args) override {
    return {0, Error{}};
  }
  void PutBlock(const types::Address&, const types::VmEngineBlock& b, VtxRecList list, const types::Address& signer,
                const VSign& sign) override {
    blocks.push_back({b, std::move(list), signer, sign});
  }
  std::vector<VmPreviewList> previews;
  void PutPreviewResults(const types::Address&, VmPreviewList results) override {
    previews.push_back(std::move(results));
  }
  // Answers synchronously: cb runs before this returns, and its error becomes the result. The
  // host's own address is matched first, so an entry for it in known is ignored. An address found
  // in neither place reaches cb as nullptr, and a found key is passed as a pointer into this
  // object, not as a copy.
  Error ReqAccountValidateKey(const types::Address& addr, types::RoundNum, FnValidateKey cb) override {
    if (host && addr == *host) return cb(&keys.pk);
    auto it = known.find(addr);
    return cb(it == known.end() ? nullptr : &it->second);
  }
};

struct ScriptedEvm final : IEVMContext {
  EventLog* log = nullptr;
  // State roots reported as present; while it is empty, hasStateDB denies every root.
  std::set<types::Digest> states;
  std::vector<std::string> contractLines;
  Bytes viewedCode;  // the baked code of the last view
  bool hasStateDB(const types::Digest& root) override { return states.count(root) != 0; }
  // Leaves the receive list untouched and only notes the round: round 5 adds "execute:5". With a
  // null log the call leaves no trace.
  void executeRecvTxList(types::RoundNum recvRound, vmledger::VmReceiveList&) override {
    if (log) log->push_back("execute:" + std::to_string(recvRound));
  }
  std::pair<std::optional<Bytes>, Error> ViewContract(const types::Address&, ByteView code, const types::Address&,
                                                       const Bytes&, const Bytes&) override {
    viewedCode.assign(code.begin(), code.end());
    return {Bytes{1}, Error{}};
  }
  Result<Bytes> GetEventLogJson(const types::Address&, const types::Digest&, uint64_t, uint64_t) override {
    return Bytes{};
  }
  void Test_SaveContractLog(const types::Address&, const std::string& text) override { contractLines.push_back(text); }
};

// Shares its log with ScriptedEvm when Make sets both, so the order of entries shows how execution
// and consensus calls interleave. A start for round 7 adds "consensus:7", a vote reset adds
// "round".
struct ScriptedConsensus final : IVmRSConsensus {
  EventLog* log = nullptr;
  void StartVmRSConsensus(types::RoundNum r) override {
    if (log) log->push_back("consensus:" + std::to_string(r));
  }
  void ResetPendingVotes() override {
    if (log) log->push_back("round");
  }
};

// Never syncs by itself: running changes only when a test sets it, and requests from the engine
// are just kept for inspection.
struct ScriptedSync final : IVmSyncContext {
  bool running = false;
  vmprotocol::VmSyncElements set = 0;
  bool isRunning() const override { return running; }
  vmprotocol::VmSyncElements runningSyncElement() const override { return running ? vmprotocol::vseAccounts : 0; }
  void SetSyncElements(vmprotocol::VmSyncElements e) override { set = e; }
  void ProcessPendingSyncElements() override {}
  void UpdateSyncClient() override {}
  std::vector<uint32_t> reasons;
  std::vector<std::pair<vmledger::VmRoundState, bool>> goals;
  void processSyncErrorsAndWarnings(uint32_t reason) override { reasons.push_back(reason); }
  void setGoalRsInfo(const vmledger::VmRoundState& goal, bool polka) override { goals.emplace_back(goal, polka); }
};

inline types::Address TestEngineId() { return ledger::testing::Addr(90, types::AccountClass_Contract); }

// One engine on a facade of the bus with scripted parts.
struct EngineUnderTest {
  // Init receives a pointer to this member, so the fixture must stay at its address while the
  // engine is in use.
  ScriptedNodeVm node;
  std::shared_ptr<ScriptedEvm> evm = std::make_shared<ScriptedEvm>();
  std::shared_ptr<ScriptedConsensus> csc = std::make_shared<ScriptedConsensus>();
  std::shared_ptr<ScriptedSync> sync = std::make_shared<ScriptedSync>();
  // Belongs to the fixture rather than to one engine, so repeated Make calls without a storeMaker
  // draw on the same space.
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  // Declared after the node, the scripted parts and the space, so it is destroyed before them.
  std::unique_ptr<Context> ct;
  int tag = 1;
  // Init makes the engine's own round-state consensus driver.
  bool realConsensus = false;
  // The engine's own EVM context over "<dbFolder>/vm/contract_db" instead
  // of the scripted one; the VM ledger's stores from storeMaker when set.
  bool realEvm = false;
  std::string dbFolder = "vme/test";
  util::storage::StorageFactory storeMaker;

  // The ASSERT macros return from this function only, so a caller must check for a fatal failure
  // before using ct, which may still be null. A null log is accepted and turns event recording
  // off.
  void Make(network::NetFacade* net, types::RoundNum nativeRound, EventLog* log, const types::Address& host,
            const VmeConfig& cfg = {}) {
    evm->log = log;
    csc->log = log;
    node.host = host;
    auto kp = types::GenerateValidationKey(nullptr);
    ASSERT_TRUE(kp.ok());
    node.keys = *kp;
    node.runners.insert(host);
    MakeVmEngineArgs a;
    a.net = net;
    a.round = nativeRound;
    a.storeMaker = storeMaker ? storeMaker : space->Factory();
    a.dbFolder = dbFolder;
    a.withEVMContext = realEvm;  // else the scripted EVM side is installed below
    a.tag = &tag;
    auto made = MakeVmEngine(a);
    ASSERT_TRUE(made.ok()) << made.error().text();
    ct = std::move(*made);
    // Must come before Init, which fills in the consensus driver when its slot is null. With
    // realEvm the scripted evm is not installed, so it records nothing; the scripted sync is used
    // in every setup.
    ct->SetEngineParts(EngineParts{realEvm ? nullptr : evm, realConsensus ? nullptr : csc, sync, nullptr});
    ASSERT_FALSE(ct->Init(&node, TestEngineId(), false, true, &cfg));
  }
};

}  // namespace qc::vmengine::evmengine
