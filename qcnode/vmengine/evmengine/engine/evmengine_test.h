// Helpers of the engine tests: a scripted node side (INodeVm), scripted
// engine parts (EVM context, consensus, sync) that write what they are asked
// into one shared event list, and engines on the in-memory bus.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ledger/store/testsupport_test.h"
#include "network/facade_test.h"
#include "network/membus_ftnet_test.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evxrpc/evxrpcflags.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::engine {

using EventLog = std::vector<std::string>;

struct ScriptedNodeVm final : INodeVm {
  std::optional<types::Address> host;
  types::VKeyPair keys;
  types::RoundNum round = 1;
  std::set<types::Address> runners;
  std::map<types::Address, VPublicKey> known;
  std::vector<types::RoundNum> keyRounds;  // the round of each key request
  std::vector<types::Address> keyAddrs;   // and its account
  // As the node, keys are vouched for only up to this round (all by default).
  types::RoundNum validated = ~types::RoundNum{0};
  // where carried packets go (the 505 carrier); kept when unset
  std::function<void(const types::Address& vmId, const Bytes& data)> carry;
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
  types::RoundNum GetLatestValidatedRound() override { return validated; }
  TimePoint GetUTCFromRound(types::RoundNum r) override { return static_cast<TimePoint>(r) * 120'000'000'000; }
  // The engine's runners as the node's world names them (none by default).
  std::vector<types::Address> vmeRunners;
  std::vector<types::Address> GetVmEngineRunners(const types::Address&, types::RoundNum) override { return vmeRunners; }
  std::vector<types::RoundNum> runnerRounds;  // the round of each runner check
  bool IsValidVmRunnerHost(const types::Address& addr, types::RoundNum r) override {
    runnerRounds.push_back(r);
    return runners.count(addr) != 0;
  }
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
  // While set, answers for other accounts wait in `deferred` until the test
  // runs them (a key that comes later).
  bool deferKeys = false;
  std::vector<std::function<void()>> deferred;
  Error ReqAccountValidateKey(const types::Address& addr, types::RoundNum round, FnValidateKey cb) override {
    keyRounds.push_back(round);
    keyAddrs.push_back(addr);
    if (host && addr == *host) return cb(&keys.pk);
    auto it = known.find(addr);
    std::optional<VPublicKey> key;
    if (it != known.end() && round <= validated) key = it->second;
    if (deferKeys) {
      deferred.push_back([cb, key] { (void)cb(key ? &*key : nullptr); });
      return {};
    }
    return cb(key ? &*key : nullptr);
  }
};

struct ScriptedEvm final : IEVMContext {
  EventLog* log = nullptr;
  std::set<types::Digest> states;
  std::vector<std::string> contractLines;
  Bytes viewedCode;  // the baked code of the last view
  bool hasStateDB(const types::Digest& root) override { return states.count(root) != 0; }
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

struct ScriptedConsensus final : consensus::IVmRSConsensus {
  EventLog* log = nullptr;
  void StartVmRSConsensus(types::RoundNum r) override {
    if (log) log->push_back("consensus:" + std::to_string(r));
  }
  void ResetPendingVotes() override {
    if (log) log->push_back("round");
  }
};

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
  void DropRunningElement() override { running = false; }
  std::vector<vmledger::VmRoundState> notTaken;
  void onRoundStateNotTaken(const vmledger::VmRoundState& rs, const std::vector<vmledger::VoteInfo>&) override {
    notTaken.push_back(rs);
  }
};

// A scripted open VM state: transactions are "run" by moving the amount
// they bring into the contract; a contract named in `revert` fails after
// moving it.
struct ScriptedExecState final : IVmExecState {
  types::Digest last{};
  bool chain = true;
  Error openErr, closeErr;
  int opens = 0, closes = 0;
  uint64_t height = 1, time = 1000;
  struct inserted {
    types::Address contract, sender;
    types::Currency balance, amount;
  };
  std::vector<inserted> txs;
  std::vector<uint64_t> times;  // block time at each execution
  std::set<types::Address> revert;
  std::vector<size_t> receipts;

  types::Digest LastStateHash() override { return last; }
  bool HasContractChain() override { return chain; }
  bool open = false;
  Error OpenVmState() override {
    ++opens;
    txs.clear();
    open = !openErr;
    return openErr;
  }
  bool IsOpen() override { return open; }
  uint64_t BlockHeight() override { return height; }
  uint64_t RoundTime() override { return time; }
  void SetRoundTime(uint64_t t) override { time = t; }
  size_t TxCount() override { return txs.size(); }
  void SetDebugTxInfo(std::string) override {}
  Error InsertTx(const types::TxPtr&, const types::Address& contract, const types::Address& sender, const Bytes&,
                 const types::Currency& balance, const types::Currency& amount, const types::Currency&,
                 const types::TokenValueABs&) override {
    txs.push_back({contract, sender, balance, amount});
    return {};
  }
  Executed ExecuteLast(size_t pos, const types::Address&, const types::Address& from, const types::Address& contract,
                       const types::Currency& amount, exec::iTransferState* ts) override {
    EXPECT_EQ(pos + 1, txs.size());
    times.push_back(time);
    Executed ex;
    ex.result = std::make_shared<vmtypes::ExecutionResult>();
    ex.result->LeftGas = 25'000;
    ex.result->ReturnData = {0x01};
    ex.accessType = types::AccessType_Read;
    if (ts->TransferCoin(from, contract, amount)) ex.err = Error::Text("transfer failed");
    if (revert.count(contract)) ex.err = Error::Text("execution reverted");
    return ex;
  }
  Result<types::Digest> CloseVmState() override {
    ++closes;
    if (closeErr) return closeErr;
    last = vmledger::testing::D(static_cast<uint8_t>(0x80 + closes));
    ++height;
    return last;
  }
  size_t StoreReceipts(const std::vector<std::shared_ptr<vmtypes::ExecutionResult>>& results) override {
    receipts.push_back(results.size());
    return results.size();
  }
  Result<Restored> RestoreContractChain(const types::Digest&, size_t, bool, std::vector<types::Digest>*) override {
    return Restored{};
  }
};

// A node's network: its bus endpoint, to which everything but the channel
// model goes.
class TestBusNet : public network::INetwork {
 public:
  explicit TestBusNet(network::MemBus::Endpoint* ep) : ep_(ep) {}
  Error InitNetwork(network::IFacadeNetworkReceiver* r) override { return ep_->InitNetwork(r); }
  network::LocalTime GetLocalTime() override { return ep_->GetLocalTime(); }
  uint32_t GetNetworkID() override { return ep_->GetNetworkID(); }
  network::IProber* GetProber() override { return nullptr; }
  Error EnterShard(types::ShardNum s, types::ShardNum m) override { return ep_->EnterShard(s, m); }
  Error Connect(types::ShardNum s, const network::NodeID& id, const Bytes& pk, const Bytes& sk, int16_t t) override {
    return ep_->Connect(s, id, pk, sk, t);
  }
  Error SendToPeer(const network::NodeID& t, bool imm, const std::vector<network::DataSlice>& m) override {
    return ep_->SendToPeer(t, imm, m);
  }
  Error SendByTicket(const network::TicketID& t, const network::DataSlice& m) override { return ep_->SendByTicket(t, m); }
  Error CloseNetwork() override { return ep_->CloseNetwork(); }
  network::INetDebug* GetIDebug() override { return ep_->GetIDebug(); }
  int16_t GetTnsBaseClass() override { return ep_->GetTnsBaseClass(); }

 protected:
  network::MemBus::Endpoint* ep_;
};

// A bus endpoint whose one channel ticket reports `state`.
class TestChannelNet final : public TestBusNet {
 public:
  using TestBusNet::TestBusNet;
  std::shared_ptr<const network::ExtChannelState> GetChannelState(const network::TicketID& t) override {
    auto s = std::make_shared<network::ExtChannelState>();
    s->State = t == ticket ? state : network::CHSTATE_NONE;
    return s;
  }
  network::TicketID ticket{};
  int8_t state = network::CHSTATE_NONE;
};

// A facade of shard `shard` among `total` (the one shard by default) on a
// node's network, connected as node `number`.
inline std::unique_ptr<network::NetFacade> TestFacade(network::INetwork* net, int number, types::ShardNum shard = 0,
                                                      types::ShardNum total = 1) {
  auto f = std::make_unique<network::NetFacade>();
  EXPECT_FALSE(f->Init(net));
  f->GetPrecheckInfo([shard, total](network::PrecheckInfo& p) {
    p.TotalShardCount = total;
    p.LocalShard = shard;
  });
  f->SetLocalShard(shard, static_cast<types::ShardNum>(total - 1));
  EXPECT_FALSE(f->Connect(shard, network::TestNodeID(number), {}, {}, 0));
  return f;
}

// Facades on one bus whose endpoints make fast tracks (transit tickets the
// bus binds to both ends); Settle and Run are the cluster's.
struct TestFtBus {
  network::BusCluster c;
  std::vector<network::MemBus::Endpoint*> ftEps;
  network::MemBusFtCounts counts;
  std::vector<std::unique_ptr<network::MemBusFtNet>> nets;
  network::NetFacade& Add() {
    auto* ep = c.bus.NewEndpoint();
    const int idx = static_cast<int>(ftEps.size());
    ftEps.push_back(ep);
    nets.push_back(std::make_unique<network::MemBusFtNet>(c.bus, ftEps, counts, ep, idx));
    c.fs.push_back(TestFacade(nets.back().get(), idx + 1));
    return *c.fs.back();
  }
};

// Handlers that note the id of each message they take: 617 registered with
// the sync suspension flag, 616 never suspended.
inline void TestNoteSuspendable(vmprotocol::VmNetFacade& net, std::vector<int>& seen) {
  for (const auto& [id, flag] : {std::pair<int, vmprotocol::SuspendType>{617, vmprotocol::VmSuspendSync}, {616, 0}})
    net.SetMessageHandler(static_cast<network::MsgType>(id), flag, [&seen, id = id](const network::Message&) {
      seen.push_back(id);
      return Error{};
    });
}

// One node's network on its own bus: an endpoint whose channel ticket
// reports the state the test sets, and the facade over it (node 1).
struct TestChannelSetup {
  network::GossipOnNodeThread gossip;
  network::MemBus bus{network::kBusStart};
  std::unique_ptr<TestChannelNet> chnet;
  std::unique_ptr<network::NetFacade> facade;

  network::NetFacade* OpenChannelNet(const network::TicketID& ticket, int8_t state) {
    chnet = std::make_unique<TestChannelNet>(bus.NewEndpoint());
    chnet->ticket = ticket;
    chnet->state = state;
    facade = TestFacade(chnet.get(), 1);
    return facade.get();
  }
};

// A channel ticket of the test channels (kind byte 2).
inline network::TicketID TestChannelTicket(uint8_t second, uint8_t last) {
  network::TicketID t{};
  t[0] = 2;
  t[1] = second;
  t[31] = last;
  return t;
}

// A received message with this payload.
inline network::Message TestMessage(const Bytes& payload) {
  network::Message m;
  m.Data = network::Chunk(payload);
  return m;
}

// A record's written form.
inline Bytes TestWrite(const network::IMarshal& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

// Every entry of a closed contract database (LevelDB at `store`), to tell
// that nothing was written there.
inline std::map<Bytes, Bytes> TestStoreEntries(const std::string& store) {
  std::map<Bytes, Bytes> out;
  auto db = evm::rawdb::NewLevelDBDatabase(store, 16, 16, "", false);
  EXPECT_TRUE(db.ok()) << store;
  if (!db.ok()) return out;
  std::unique_ptr<evm::ethdb::Iterator> it = (*db)->NewIterator({}, {});
  while (it->Next()) out.emplace(Bytes(it->Key().begin(), it->Key().end()), Bytes(it->Value().begin(), it->Value().end()));
  EXPECT_FALSE(it->Error());
  it->Release();
  (void)(*db)->Close();
  return out;
}

// In a closed contract database (LevelDB at `store`): the value under
// `key` (none when it holds none), replaced by what `with` makes of it (the
// key removed when it makes none).
inline std::optional<Bytes> TestReplaceStoreEntry(
    const std::string& store, const Bytes& key, const std::function<std::optional<Bytes>(const std::optional<Bytes>&)>& with) {
  auto db = evm::rawdb::NewLevelDBDatabase(store, 16, 16, "", false);
  EXPECT_TRUE(db.ok()) << store;
  if (!db.ok()) return std::nullopt;
  Result<Bytes> read = (*db)->Get(key);
  const std::optional<Bytes> was = read.ok() ? std::optional<Bytes>(*read) : std::nullopt;
  const std::optional<Bytes> put = with(was);
  EXPECT_FALSE(put ? (*db)->Put(key, *put) : (*db)->Delete(key));
  (void)(*db)->Close();
  return was;
}

// A file's bytes, for the writer of a kill-and-reopen run (another process)
// to read what the preparation left beside the stores.
inline void TestWriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline Bytes TestReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The configuration of a genesis engine in this mode.
inline VmeConfig TestGenesisConfig(const char* sysType) {
  VmeConfig cfg;
  cfg.SysType = sysType;
  cfg.Genesis = true;
  return cfg;
}

inline types::Address TestEngineId() { return ledger::testing::Addr(90, types::AccountClass_Contract); }

// A kill-and-reopen run that wrote, and reopened both before and after.
inline void ExpectBeforeAndAfter(const ledger::testing::KillPointReport& r) {
  EXPECT_GT(r.writes, 0);
  EXPECT_GT(r.before, 0);
  EXPECT_GT(r.after, 0);
}

// The arguments of an engine on `folder` with stores from `f` (native round 10).
inline MakeVmEngineArgs FolderEngineArgs(network::NetFacade* net, const std::string& folder,
                                         const util::storage::StorageFactory& f) {
  MakeVmEngineArgs a;
  a.net = net;
  a.round = 10;
  a.storeMaker = f;
  a.dbFolder = folder;
  return a;
}
// An engine on `folder` for the child of a kill-and-reopen run (data read and
// written); the child ends with code 4 or 5 when the engine cannot be made.
inline std::unique_ptr<Context> MakeFolderEngine(network::NetFacade* net, ScriptedNodeVm& node,
                                                 const std::string& folder, const util::storage::StorageFactory& f) {
  auto made = MakeVmEngine(FolderEngineArgs(net, folder, f));
  if (!made.ok()) std::_Exit(4);
  std::unique_ptr<Context> ct = std::move(*made);
  const VmeConfig cfg;
  if (ct->Init(&node, TestEngineId(), true, true, &cfg)) std::_Exit(5);
  return ct;
}

// One engine on a facade of the bus with scripted parts.
struct EngineUnderTest {
  ScriptedNodeVm node;
  std::shared_ptr<ScriptedEvm> evm = std::make_shared<ScriptedEvm>();
  std::shared_ptr<ScriptedConsensus> csc = std::make_shared<ScriptedConsensus>();
  std::shared_ptr<ScriptedSync> sync = std::make_shared<ScriptedSync>();
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  std::unique_ptr<Context> ct;
  int tag = 1;
  // Init makes the engine's own round-state consensus driver.
  bool realConsensus = false;
  // The engine's own EVM context over "<dbFolder>/vm/contract_db" instead
  // of the scripted one; the VM ledger's stores from storeMaker when set.
  bool realEvm = false;
  // Init makes the engine's own sync context instead of the scripted one.
  bool realSync = false;
  // The engine's folder (its stores in memory: the VM ledger's folders that
  // opening makes) in a temporary folder of its own.
  util::testsupport::TempFolder folder{"vme"};
  std::string Folder(const std::string& name) const { return (folder / name).string(); }
  std::string dbFolder = Folder("test");
  util::storage::StorageFactory storeMaker;
  // Init reads the ledger's stored data (as a node restarting on its folder).
  bool readData = false;
  // How the real EVM context opens its contract database (LevelDB when unset).
  ContractDBOpener openContractDB;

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
    a.withSyncContext = realSync;
    a.openContractDB = openContractDB;
    a.tag = &tag;
    auto made = MakeVmEngine(a);
    ASSERT_TRUE(made.ok()) << made.error().text();
    ct = std::move(*made);
    ct->SetEngineParts(EngineParts{realEvm ? nullptr : evm, realConsensus ? nullptr : csc,
                                   realSync ? nullptr : sync, nullptr});
    ASSERT_FALSE(ct->Init(&node, TestEngineId(), readData, true, &cfg));
  }
};

// The views' time limit (`evxviewtimeout`) set to `ms` while it lives; the
// value before is set again at its end.
struct TestViewTimeout {
  const std::string saved = evxrpc::EvxRpcFlags().evxviewtimeout->String();
  explicit TestViewTimeout(int64_t ms) { EXPECT_FALSE(evxrpc::EvxRpcFlags().evxviewtimeout->Set(std::to_string(ms))); }
  ~TestViewTimeout() { (void)evxrpc::EvxRpcFlags().evxviewtimeout->Set(saved); }
  TestViewTimeout(const TestViewTimeout&) = delete;
  TestViewTimeout& operator=(const TestViewTimeout&) = delete;
};

}  // namespace qc::vmengine::evmengine::engine
