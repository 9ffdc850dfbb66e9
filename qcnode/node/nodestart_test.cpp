#include "node/nodestart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/store/hostkeyseal.h"
#include "ledger/store/shardstorage.h"
#include "ledger/store/storageset.h"
#include "ledger/store/storagekeys.h"
#include "ledger/world/evicted.h"
#include "network/membus.h"
#include "network/message.h"
#include "node/faultstore_test.h"
#include "node/node.h"
#include "node/state/nodeconfig.h"
#include "node/state/nodeflags.h"
#include "node/nodegenesis_test.h"
#include "node/state/nodeledgers.h"
#include "node/impnode_sync.h"
#include "node/rpc/dispatch/rpcdispatch.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/leveldbstorage/storedtree_test.h"
#include "util/testsupport/testsupport.h"

namespace qc::node {
namespace {

constexpr int64_t START_TEST_SECOND = 1'000'000'000;

// A scripted sync: what the node asks for stays pending until the test
// completes it; a started sync tells the node as the sync contexts do.
struct startScriptedSync final : state::INodeSyncContext {
  Node* node = nullptr;
  SyncElements pending;
  std::shared_ptr<ledger::Ledger> ledgerRef;
  void SetSyncElements(SyncElements se) override {
    pending.Set(se);
    if (node) node->impl.State().setSyncCompleted(this, false);
  }
  SyncElements GetRemainingSyncElements() override { return pending; }
  SyncElements GetRunningSyncElement() override { return {}; }
  void ProcessPendingSyncElements() override {}
  void ClearRunningSyncElement() override {}
  void Abort() override {}
  void SetGoalRS(const ledger::roundstate::RoundState&, bool) override {}
  void EnqueueSyncErrors(uint32_t) override {}
  void UpdateTcpDownloadServerIP() override {}
  std::shared_ptr<ledger::Ledger> GetLedger() override { return ledgerRef; }
  void SetLedger(const std::shared_ptr<ledger::Ledger>& l) override { ledgerRef = l; }
  void complete() {
    pending = SyncElements{};
    if (node) node->impl.State().setSyncCompleted(this, true);
  }
};

// A temporary database folder set as the node's database folder.
struct startTestFolder {
  util::testsupport::TempFolder tmp{"nodestart"};
  std::string path = tmp.str();
  std::string before = state::NodeFlags().dbLocation->Get();
  startTestFolder() { state::NodeFlags().dbLocation->Store(path); }
  ~startTestFolder() { state::NodeFlags().dbLocation->Store(before); }
};

struct startedNode {
  std::unique_ptr<Node> node = std::make_unique<Node>();
  std::shared_ptr<startScriptedSync> sync;
  explicit startedNode(int64_t tag) {
    node->Tag = tag;
    node->makeSyncContext = [this](const std::shared_ptr<ledger::Ledger>& l, SyncElements se, bool) {
      auto s = std::make_shared<startScriptedSync>();
      s->node = node.get();
      s->ledgerRef = l;
      s->pending = se;
      if (!sync) sync = s;
      return s;
    };
  }
  void identity() { gentest::SetIdentityDefaults(node->config, gentest::NodeIdentityStartingWith(0x7a)); }
  Error Start(network::MemBus& bus) {
    return node->StartNode(bus.NewEndpoint(), util::storage::leveldbstorage::Factory(), true, false);
  }
};

// A first start under the test's identity that makes `host` its host, then ends.
void startFirstWithHost(network::MemBus& bus, const Address& host, const types::VSecretKey& vsk,
                        const types::VPublicKey& vpk) {
  startedNode first(1);
  first.identity();
  ASSERT_FALSE(first.Start(bus));
  ASSERT_FALSE(first.node->SetHostAccount(host, vsk, vpk));
  (void)first.node->EndNode();
}

Address startTestAddr(uint8_t b) {
  Address a{};
  a[0] = b;
  return a;
}

TEST(NodeStartTest, AFirstStartSyncsFiveSecondsLaterWithoutConnecting) {
  startTestFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  startedNode n(1);
  n.identity();
  ASSERT_FALSE(n.Start(bus));
  EXPECT_EQ(n.node->impl.State().GetNodeState(), state::NODE_STATE_IN_INIT);
  EXPECT_FALSE(n.node->GetHost());
  EXPECT_EQ(n.node->GetNodeID(), network::NodeID{}) << "no connection without a host";
  EXPECT_LT(n.node->GetLocalShard(), 0);
  ASSERT_TRUE(n.sync);
  EXPECT_EQ(n.sync->pending.v, 0u);
  for (const auto& [id, name] : NodeQueryMessageNames()) EXPECT_EQ(network::MsgTypeString(id), name) << id;

  for (int s = 0; s < 4; ++s) {
    bus.Advance(START_TEST_SECOND);
    EXPECT_FALSE(n.node->ProcessNode());
  }
  EXPECT_EQ(n.sync->pending.v, 0u) << "not yet after 4 s";
  bus.Advance(START_TEST_SECOND);
  EXPECT_FALSE(n.node->ProcessNode());
  EXPECT_EQ(n.sync->pending, state::SYNC_ALL_ELEMENTS);
  EXPECT_EQ(n.node->impl.State().GetNodeState(), state::NODE_STATE_IN_SYNC);
  EXPECT_TRUE(n.node->IsInSync());
  n.sync->complete();
  EXPECT_EQ(n.node->impl.State().GetNodeState(), state::NODE_STATE_SYNC_COMPLETE);
  EXPECT_TRUE(n.node->IsNodeStateReady());
  // The "init" callback verified the node state at the completion.
  EXPECT_EQ(n.node->impl.State().GetStateVerifiedRound(), n.node->GetRound());
  (void)n.node->EndNode();
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/config.json"));
}

// Each completed sync of the main context reaches the RPC state the host
// linked: the count grows by one, the duration is the latest sync's, from
// its start to its completion on the node's clock. Once the host has
// dropped that state the node goes on counting on its own.
TEST(NodeStartTest, EveryCompletedSyncReachesTheLinkedRpcState) {
  startTestFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  startedNode n(2);
  n.identity();
  auto rpc = std::make_shared<rpc::dispatch::NodeRpcInfo>(nullptr);
  n.node->SetRpcInfo(rpc);
  EXPECT_EQ(n.node->GetRpcInfo(), rpc);
  ASSERT_FALSE(n.Start(bus));
  for (int s = 0; s < 5; ++s) {
    bus.Advance(START_TEST_SECOND);
    ASSERT_FALSE(n.node->ProcessNode());
  }
  ASSERT_TRUE(n.sync);
  ASSERT_EQ(n.node->impl.State().GetNodeState(), state::NODE_STATE_IN_SYNC);
  EXPECT_EQ(rpc->DebugGetCountResync().first, 0) << "nothing before a sync completes";

  // The first sync: 3 s.
  bus.Advance(3 * START_TEST_SECOND);
  n.sync->complete();
  ASSERT_EQ(n.node->impl.State().GetNodeState(), state::NODE_STATE_SYNC_COMPLETE);
  auto [count, latest] = rpc->DebugGetCountResync();
  EXPECT_EQ(count, 1);
  EXPECT_EQ(latest.ns, 3 * START_TEST_SECOND);

  // A resync of 7.5 s.
  n.sync->SetSyncElements(network::protocol::SeDirectory);
  ASSERT_EQ(n.node->impl.State().GetNodeState(), state::NODE_STATE_IN_RESYNC);
  bus.Advance(7 * START_TEST_SECOND + START_TEST_SECOND / 2);
  n.sync->complete();
  std::tie(count, latest) = rpc->DebugGetCountResync();
  EXPECT_EQ(count, 2);
  EXPECT_EQ(latest.ns, 7 * START_TEST_SECOND + START_TEST_SECOND / 2);
  EXPECT_EQ(n.node->impl.SyncPart().Stats().debugCountResync, 2) << "the node's own figure agrees";

  // The host drops its RPC state: the next completion is only the node's.
  const std::weak_ptr<rpc::dispatch::NodeRpcInfo> gone = rpc;
  rpc.reset();
  EXPECT_TRUE(gone.expired()) << "the node does not keep the RPC state alive";
  EXPECT_FALSE(n.node->GetRpcInfo());
  n.sync->SetSyncElements(network::protocol::SeDirectory);
  bus.Advance(START_TEST_SECOND);
  n.sync->complete();
  EXPECT_EQ(n.node->impl.SyncPart().Stats().debugCountResync, 3);
  EXPECT_EQ(n.node->impl.SyncPart().Stats().debugLatestElapsedResync.ns, START_TEST_SECOND);
  (void)n.node->EndNode();
}

TEST(NodeStartTest, ARestartFromTheSameFoldersResumesWithTheSavedHost) {
  startTestFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  const Address host = startTestAddr(0x21);
  types::VPublicKey vpk{};
  vpk[0] = 2;
  vpk[1] = 0x55;
  types::VSecretKey vsk{};
  vsk[0] = 9;
  {
    startedNode first(1);
    first.identity();
    ASSERT_FALSE(first.Start(bus));
    first.node->impl.SetLocalShard(0);
    ASSERT_FALSE(first.node->SetHostAccount(host, vsk, vpk));
    EXPECT_NE(first.node->GetNodeID(), network::NodeID{});
    EXPECT_FALSE(first.node->EndNode());
  }
  startedNode second(1);
  ASSERT_FALSE(second.node->config.ReadFrom({dir.path}));
  ASSERT_FALSE(second.Start(bus));
  ASSERT_TRUE(second.node->GetHost());
  EXPECT_EQ(*second.node->GetHost(), host);
  EXPECT_EQ(second.node->GetHostValidatePublicKey(), vpk);
  EXPECT_EQ(second.node->GetLocalShard(), 0);
  EXPECT_EQ(second.node->GetNodeID(), network::netsub::nodeid::HexToNodeID(gentest::NodeIdentityStartingWith(0x7a).id))
      << "connected under the saved node id";
  EXPECT_EQ(second.node->holdTxChain->GetStorage().hostStorage.RecordWrites(), 0u)
      << "the host and shard records read back are not written again";
  (void)second.node->EndNode();
}

// Setting a host whose record a full disk refuses fails with the store's
// error and sets no host (a start would not find it); once space is back the
// host is set, and a start would find it.
TEST(NodeStartTest, AHostWhoseRecordTheDiskRefusesIsNotSet) {
  startTestFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  const Address host = startTestAddr(0x22);
  types::VKeyPair keys;
  keys.pk[0] = 3;
  keys.sk[0] = 8;
  storetest::StoreFaults faults;
  {
    startedNode first(1);
    first.identity();
    ASSERT_FALSE(first.node->StartNode(bus.NewEndpoint(),
                                       storetest::FaultFactory(util::storage::leveldbstorage::Factory(), &faults),
                                       true, false));
    first.node->impl.SetLocalShard(0);
    faults.writes = "/host";
    const Error refused = first.node->SetHostAccount(host, keys.sk, keys.pk);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.text().find("the host record is not stored"), std::string::npos) << refused.text();
    EXPECT_NE(refused.text().find("No space left on device"), std::string::npos) << refused.text();
    EXPECT_FALSE(first.node->GetHost());
    EXPECT_EQ(first.node->GetNodeID(), network::NodeID{}) << "no connection without a host";
    auto peek = [&dir] {
      return ledger::store::LedgerStorageHold::PeekHost(util::storage::leveldbstorage::Factory(),
                                                        dir.path + state::HOLD_FOLDER);
    };
    Result<ledger::store::HostRecord> none = peek();
    ASSERT_TRUE(none.ok()) << none.error().text();
    EXPECT_FALSE(none->HostAddr) << "a start would find a host";
    faults.writes.clear();
    ASSERT_FALSE(first.node->SetHostAccount(host, keys.sk, keys.pk));
    ASSERT_TRUE(first.node->GetHost());
    Result<ledger::store::HostRecord> stored = peek();
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    EXPECT_EQ(stored->HostAddr, host) << "the host a start finds";
    EXPECT_EQ(stored->Vpk, keys.pk);
    EXPECT_FALSE(first.node->EndNode());
  }
}

TEST(NodeStartTest, ASavedHostWithoutANodeIdStopsTheStart) {
  startTestFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  ASSERT_NO_FATAL_FAILURE(startFirstWithHost(bus, startTestAddr(3), types::VSecretKey{}, types::VPublicKey{}));
  std::filesystem::remove(dir.path + "/config.json");
  startedNode second(1);
  Error err = second.Start(bus);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "invalid node id");
  (void)second.node->EndNode();
}

TEST(NodeStartTest, AnUnparseableConfigurationStopsTheStartAndIsLeftAsItIs) {
  startTestFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  const std::string path = dir.path + "/config.json";
  const std::string damaged = "{\"nodeid\": \"7a7a";
  {
    std::ofstream out(path);
    out << damaged;
  }
  startedNode n(1);
  n.identity();
  EXPECT_TRUE(n.node->config.ReadFrom({dir.path}));
  Error err = n.Start(bus);
  EXPECT_TRUE(err);
  std::ifstream in(path);
  const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, damaged);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/hold")) << "nothing opened";
}

// The host-key seal in a file of the test's own, and back to the default.
struct startSealFile {
  util::testsupport::TempFolder cfg{"nodestartseal"};
  std::string path = cfg.str() + "/qcnode/hostkey.seal";
  startSealFile() { Use(); }
  ~startSealFile() { ledger::store::SetHostKeyFile(""); }
  void Use() const { ledger::store::SetHostKeyFile(path); }
};

// A saved host whose record does not unseal (its seal file is not there,
// or another key is in force) stops the start before any store is opened,
// with an error naming the host table and the seal it needs; the folder is
// left byte for byte as it was and no seal file is made. With its own seal
// the same folder resumes the host.
TEST(NodeStartTest, AHostRecordThatDoesNotUnsealStopsTheStartAndChangesNothing) {
  startTestFolder dir;
  startSealFile seal;
  network::MemBus bus(230'000'000'000'000'000);
  const Address host = startTestAddr(0x24);
  types::VKeyPair vk = *types::GenerateValidationKey(nullptr);
  ASSERT_NO_FATAL_FAILURE(startFirstWithHost(bus, host, vk.sk, vk.pk));
  const std::string hostTable = dir.path + state::HOLD_FOLDER + "/host";
  const std::string elsewhere = dir.path + ".other-config/qcnode/hostkey.seal";
  struct row {
    const char* name;
    std::function<void()> use;
    std::string source;
  };
  const row rows[] = {
      {"the seal file missing", [&] { ledger::store::SetHostKeyFile(elsewhere); },
       "the host-key seal file " + elsewhere},
      {"another sealing key", [] { ledger::store::SetHostKeySealingKey(ledger::store::SealingKey{7}); },
       "the host-key sealing key set in this process"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto before = util::testsupport::FileTree(dir.path);
    r.use();
    startedNode second(1);
    ASSERT_FALSE(state::ReadConfig(second.node->config));
    Error err = second.Start(bus);
    ledger::store::SetHostKeySealingKey(std::nullopt);
    seal.Use();
    ASSERT_TRUE(err) << "the node started without its host";
    EXPECT_NE(err.text().find("the saved host record in " + hostTable + " cannot be unsealed with " + r.source),
              std::string::npos)
        << err.text();
    EXPECT_FALSE(second.node->GetHost());
    (void)second.node->EndNode();
    EXPECT_TRUE(util::testsupport::FileTree(dir.path) == before) << "a file of the folder changed";
    EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "a seal file was made";
  }
  startedNode again(1);
  ASSERT_FALSE(state::ReadConfig(again.node->config));
  ASSERT_FALSE(again.Start(bus));
  ASSERT_TRUE(again.node->GetHost());
  EXPECT_EQ(*again.node->GetHost(), host);
  (void)again.node->EndNode();
}

// A folder with saved node data whose "config.json" is gone stops the start
// with an error naming the file, and nothing is written: no new identity is
// saved over the old node's ledger and host.
TEST(NodeStartTest, SavedNodeDataWithoutItsIdentityStopsTheStartAndChangesNothing) {
  startTestFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  ASSERT_NO_FATAL_FAILURE(startFirstWithHost(bus, startTestAddr(0x25), types::VSecretKey{}, types::VPublicKey{}));
  std::filesystem::remove(dir.path + "/config.json");
  const auto before = util::testsupport::FileTree(dir.path);
  startedNode second(1);
  gentest::SetIdentityDefaults(second.node->config, gentest::NodeIdentityStartingWith(0x31));  // a fresh one
  EXPECT_TRUE(state::ReadConfig(second.node->config)) << "no file";
  Error err = second.Start(bus);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("holds saved node data (hold, w, l) but there is no " + dir.path + "/config.json"),
            std::string::npos)
      << err.text();
  EXPECT_FALSE(second.node->GetHost());
  (void)second.node->EndNode();
  EXPECT_TRUE(util::testsupport::FileTree(dir.path) == before) << "a file of the folder changed";
}

// The database folder of a genesis node after its second round, kept aside
// so that every case of a test starts from the same stored data.
struct startStoredFolder {
  gentest::GenesisNode g{types::MakeCurrency(1'000'000, types::CuUnit)};
  std::string pristine;
  ~startStoredFolder() {
    std::error_code ec;
    if (!pristine.empty()) std::filesystem::remove_all(pristine, ec);
  }
  // Runs the node to its second round, shows it to `seen`, ends it and keeps
  // its folder aside.
  void Make(const std::function<void(Node&)>& seen) {
    ASSERT_FALSE(g.err) << g.err.text();
    ASSERT_TRUE(gentest::RunGenesisUntil(g, 600, [&] { return g.node->localLedger->GetLatestRSRound() >= 2; }));
    seen(*g.node);
    ASSERT_FALSE(g.node->EndNode());
    g.node.reset();
    pristine = g.dir.path + ".pristine";
    std::filesystem::copy(g.dir.path, pristine, std::filesystem::copy_options::recursive);
  }
  // The folder as it was kept.
  void Restore() {
    std::filesystem::remove_all(g.dir.path);
    std::filesystem::copy(pristine, g.dir.path, std::filesystem::copy_options::recursive);
  }
};

// A record of a start test's case: the store's folder below the folder the
// test damages, the key, whether the record is there before the damage, and
// its new value from the old one (none: left as it is).
struct startRecordDamage {
  const char* table;
  Bytes key;
  bool stored;
  std::function<Bytes(const Bytes&)> damage;
};
Bytes startCutShort(const Bytes& stored) { return Bytes(stored.begin(), stored.begin() + stored.size() / 2); }
Bytes startUndecodable(const Bytes&) { return Bytes{0xff, 0xff, 0xff}; }

// Writes the damaged record into the LevelDB store below `folder`.
void startDamage(const std::string& folder, const startRecordDamage& d) {
  util::storage::leveldbstorage::LevelDBStorage store;
  ASSERT_FALSE(store.Open(folder + "/" + d.table, 0));
  Result<Bytes> before = store.Read(d.key);
  ASSERT_EQ(before.ok(), d.stored) << "the case's record";
  ASSERT_FALSE(store.Write(d.key, d.damage(before.ok() ? *before : Bytes{})));
  store.Close();
}

// What the stores below the folders hold: the StoredTree of each, its names
// after the folder's.
std::map<std::string, std::string> startStored(const std::vector<std::string>& folders) {
  std::map<std::string, std::string> all;
  for (const std::string& f : folders) {
    for (auto& [name, value] : util::storage::leveldbstorage::testing::StoredTree(f)) all[f + "/" + name] = value;
  }
  return all;
}

// The start stopped with an error that begins with `what` " cannot be
// read: ", and once the node ended, the stores below `folders` hold what
// they held before the start (`before`).
void startStoppedAndLeftAsItIs(std::unique_ptr<Node> n, const Error& err, const std::string& what,
                               const std::vector<std::string>& folders,
                               const std::map<std::string, std::string>& before) {
  if (err) {
    EXPECT_EQ(err.text().rfind(what + " cannot be read: ", 0), 0u) << err.text();
  } else {
    ADD_FAILURE() << "the start went on";
  }
  (void)n->EndNode();
  n.reset();
  const auto after = startStored(folders);
  EXPECT_TRUE(after == before) << util::storage::leveldbstorage::testing::TreeDifference(before, after);
}

// A ledger whose stored data cannot be read stops the start with an error
// naming the ledger's folder, and the ledger's stores keep every record as
// it was: nothing is cleared, ignored and later overwritten. Each case
// damages one record that the ledger's load reads, in place (a stored
// record cut short) or added (a record that does not decode). The undamaged
// folder starts.
TEST(NodeStartTest, LedgerDataThatCannotBeReadStopsTheStartAndIsLeftAsItIs) {
  namespace sto = util::storage;
  startStoredFolder f;
  RoundNum latest = 0;
  std::string ledgerFolder;
  ASSERT_NO_FATAL_FAILURE(f.Make([&](Node& node) {
    latest = node.localLedger->GetLatestRSRound();
    ledgerFolder = node.localLedger->GetDBFolder();
    EXPECT_EQ(ledgerFolder, GetDBFolder(node.config) + state::LOCAL_LEDGER_FOLDER);
  }));

  Address evicted{};
  evicted[0] = 0x33;
  struct row {
    const char* name;
    startRecordDamage record;  // in the ledger's folder
    std::string error;         // what the start's error begins with
  };
  const sto::ByteView pivotKey = sto::TextKey(ledger::roundstate::PivotStatesKey);
  const sto::ByteView bhKey = sto::TextKey(ledger::world::BecomeHostRecordKey);
  const sto::ByteView journalKey = sto::TextKey("recvinfo.apply");  // the receive lists' rewrite journal
  const std::string inLedger = "ledger in " + ledgerFolder;
  const row rows[] = {
      {"nothing damaged", {"rs", sto::MakeInt32Key(latest), true, nullptr}, ""},
      {"the latest round state cut short", {"rs", sto::MakeInt32Key(latest), true, startCutShort}, inLedger},
      {"an older round state cut short", {"rs", sto::MakeInt32Key(1), true, startCutShort}, inLedger},
      {"the pivot states cut short", {"etc", Bytes(pivotKey.begin(), pivotKey.end()), true, startCutShort}, inLedger},
      {"a become-host record that does not decode",
       {"etc", Bytes(bhKey.begin(), bhKey.end()), false, startUndecodable},
       inLedger},
      {"a receive-list journal that does not decode",
       {"inc", Bytes(journalKey.begin(), journalKey.end()), false, startUndecodable},
       inLedger},
      {"an eviction event that does not decode",
       {"msev", ledger::store::MakeIdAddrKey(ledger::store::EvictionEventPrefix, evicted), false, startUndecodable},
       "move-shard events of the " + inLedger},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    f.Restore();
    if (r.record.damage) {
      ASSERT_NO_FATAL_FAILURE(startDamage(ledgerFolder, r.record));
    }
    const auto tree = startStored({ledgerFolder});
    auto [n, err] = gentest::StartNodeOn(f.g.bus, 1, 0x7a, true);
    if (r.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      ASSERT_TRUE(n->localLedger);
      EXPECT_EQ(n->localLedger->GetLatestRSRound(), latest);
      (void)n->EndNode();
      continue;
    }
    startStoppedAndLeftAsItIs(std::move(n), err, r.error, {ledgerFolder}, tree);
  }
}

// World info that cannot be read stops the start with an error naming the
// world's folder, and the world's and the ledger's stores keep every record
// as it was: the node neither starts with an empty world view nor clears
// the stored one. Each case damages one record that the world's load reads
// (cut short in place, or added so that it does not decode or leaves a gap
// in the shard records), or makes the key listing of one world table fail
// once the table is open. The undamaged folder starts with the world view
// it stored.
TEST(NodeStartTest, WorldInfoThatCannotBeReadStopsTheStartAndIsLeftAsItIs) {
  namespace sto = util::storage;
  startStoredFolder f;
  std::string worldFolder, ledgerFolder;
  ShardNum shards = 0;
  RoundNum latestWorld = 0;
  ASSERT_NO_FATAL_FAILURE(f.Make([&](Node& node) {
    worldFolder = node.worldInfo->GetDBFolder();
    EXPECT_EQ(worldFolder, GetDBFolder(node.config) + state::WORLD_FOLDER);
    ledgerFolder = node.localLedger->GetDBFolder();
    shards = node.worldInfo->GetShardInfoCount();
    ASSERT_TRUE(node.worldInfo->GetLatestWorldRoundState()) << "no world round state stored";
    latestWorld = node.worldInfo->GetLatestWorldRoundState()->Core.NextRound;
  }));

  Address evicted{};
  evicted[0] = 0x35;
  struct row {
    const char* name;
    startRecordDamage record;  // in the world's folder (without a damage only its table counts)
    bool listingFails;         // the keys of the record's table cannot be listed
  };
  const row rows[] = {
      {"nothing damaged", {"sh", {}, false, nullptr}, false},
      {"the first shard record cut short", {"sh", sto::MakeInt32Key(0), true, startCutShort}, false},
      {"a shard record after a missing one", {"sh", sto::MakeInt32Key(2), false, startUndecodable}, false},
      {"an evicted-node record that does not decode",
       {"evni", Bytes(evicted.begin(), evicted.end()), false, startUndecodable}, false},
      {"the shard records' keys", {"sh", {}, false, nullptr}, true},
      {"the world round states' keys", {"wrs", {}, false, nullptr}, true},
      {"the world round state signatures' keys", {"wrsn", {}, false, nullptr}, true},
      {"the evicted nodes' keys", {"evni", {}, false, nullptr}, true},
      {"the retired accounts' keys", {"rtai", {}, false, nullptr}, true},
      {"the closed accounts' keys", {"cai", {}, false, nullptr}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    f.Restore();
    if (r.record.damage) {
      ASSERT_NO_FATAL_FAILURE(startDamage(worldFolder, r.record));
    }
    storetest::StoreFaults faults;
    if (r.listingFails) faults.listing = std::string(state::WORLD_FOLDER) + "/" + r.record.table;
    const auto tree = startStored({worldFolder, ledgerFolder});
    auto [n, err] =
        gentest::StartNodeOn(f.g.bus, 1, 0x7a, true, storetest::FaultFactory(sto::leveldbstorage::Factory(), &faults));
    if (!r.record.damage && !r.listingFails) {
      EXPECT_FALSE(err) << err.text();
      ASSERT_TRUE(n->worldInfo);
      EXPECT_EQ(n->worldInfo->GetShardInfoCount(), shards);
      ASSERT_TRUE(n->worldInfo->GetLatestWorldRoundState());
      EXPECT_EQ(n->worldInfo->GetLatestWorldRoundState()->Core.NextRound, latestWorld);
      (void)n->EndNode();
      continue;
    }
    startStoppedAndLeftAsItIs(std::move(n), err, "world info in " + worldFolder, {worldFolder, ledgerFolder}, tree);
  }
}

}  // namespace
}  // namespace qc::node
