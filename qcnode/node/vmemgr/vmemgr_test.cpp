/*
 * Tests the engine manager against fakes of the node, the channel and the account lookup, which
 * record what reaches them. The main path is that SetLocalVmEngine names an engine, SetVmeConfig
 * or an account's answer fills in its configuration, and PrepareVmEngine joins the channel where
 * needed and has the registered factory make the engine. That factory is shared by the whole
 * process: the fixture sets it in SetUp and clears it in TearDown, and managers that a test builds
 * for itself still feed the fixture's made and journal. The restart tests put a new manager on a
 * folder and check which engines it makes from it.
 */
#include "node/vmemgr/vmemgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>

#include "node/vmemgr/vmemgr_test.h"
#include "types/contractlog/contractlog.h"
#include "types/tx/txbody.h"
#include "util/osfile/wholefile.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/factory.h"
#include "vmengine/evmengine/vmchain/chain.h"

namespace qc::node::vmemgr {
namespace {

using testutil::FakeAccountInfo;
using testutil::FakeChannel;
using testutil::FakeEngine;
using testutil::FakeNode;

// Fills all 24 bytes with one value, so addresses sort by their fill and the hex form of an id is
// that byte repeated.
Address vmgrAddr(uint8_t fill) {
  Address a{};
  a.fill(fill);
  return a;
}

// A manager over fakes, with a factory that makes FakeEngines and keeps a
// view of each.
class VmEngineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    types::contractlog::EnableLog = false;
    mgr = VmEngineManager::InitVmEngineManager(&node, &tag, &channel, &info);
    vmengine::RegisterVmEngineFactory(
        [this](const vmengine::VmEngineMakeArgs& args) -> Result<std::unique_ptr<vmengine::IVmEngine>> {
      // Recorded before the engine is initialised, so made counts attempts, including one whose
      // init then fails.
      made.push_back(args);
      auto e = std::make_unique<FakeEngine>(args, &journal);
      e->failInit = failNextInit;
      // The flag works once: it is cleared as soon as one engine has taken it, so a retry succeeds
      // without the test resetting it.
      failNextInit = false;
      // A view only: ownership moves to the caller with the returned pointer, so an entry is valid
      // just as long as that engine lives.
      engines.push_back(e.get());
      return std::unique_ptr<vmengine::IVmEngine>(std::move(e));
    });
  }
  // The registered lambda holds this fixture's pointer, so it has to go before the fixture is
  // destroyed.
  void TearDown() override { vmengine::RegisterVmEngineFactory(nullptr); }

  // The cast is unchecked and holds only while the fixture's own factory makes the engines. A test
  // that registers another factory has to cast from GetVmEngine itself. A missing engine comes
  // back as null.
  FakeEngine* engineOf(const Address& id) { return static_cast<FakeEngine*>(mgr->GetVmEngine(&id)); }

  FakeNode node;
  FakeChannel channel;
  FakeAccountInfo info;
  int tag = 3;
  std::unique_ptr<VmEngineManager> mgr;
  std::vector<vmengine::VmEngineMakeArgs> made;
  std::vector<FakeEngine*> engines;
  std::vector<std::string> journal;
  bool failNextInit = false;
};

TEST_F(VmEngineManagerTest, LocalIdsStaySortedAndUnique) {
  // 0x10 and 0x30 are given twice and must appear once. 0xFF must come last, which fails if bytes
  // are compared as signed values, where it would be -1 and come first.
  for (uint8_t b : {0x30, 0x10, 0x20, 0x10, 0xFF, 0x30}) mgr->SetLocalVmEngine(vmgrAddr(b));
  EXPECT_EQ(mgr->LocalVmeIds(), (std::vector<Address>{vmgrAddr(0x10), vmgrAddr(0x20), vmgrAddr(0x30), vmgrAddr(0xFF)}));
}

TEST_F(VmEngineManagerTest, GenesisAndConfig) {
  // With no configuration known, marking an engine as genesis creates one of type "EVM" with a
  // zero creator.
  mgr->SetGenesisVme(vmgrAddr(1), true);
  const VmeConfig* c = mgr->GetVmeConfig(vmgrAddr(1));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Genesis);
  EXPECT_EQ(c->SysType, "EVM");
  EXPECT_EQ(c->Creator, Address{});

  mgr->SetVmeConfig(vmgrAddr(2), VmeConfig{false, "EVX", vmgrAddr(9)});
  // Here a configuration exists already, so only the flag may change; the type and the creator set
  // above must survive.
  mgr->SetGenesisVme(vmgrAddr(2), true);
  c = mgr->GetVmeConfig(vmgrAddr(2));
  EXPECT_TRUE(c->Genesis);
  EXPECT_EQ(c->SysType, "EVX");
  EXPECT_EQ(c->Creator, vmgrAddr(9));
}

// The ports a client finds the engines' front ends at: those that serve on
// TCP, in the order of their ids; none for an engine served in process.
TEST_F(VmEngineManagerTest, AnswersThePortsOfItsEnginesFrontEnds) {
  EXPECT_TRUE(mgr->RpcPorts().empty()) << "no engine";
  const Address a = vmgrAddr(0x30), b = vmgrAddr(0x10), inProcess = vmgrAddr(0x20);
  for (const Address& id : {a, b, inProcess}) {
    mgr->SetLocalVmEngine(id);
    mgr->SetVmeConfig(id, VmeConfig{false, "EVX", vmgrAddr(7)});
  }
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, "/db", false, nullptr));
  ASSERT_NE(engineOf(a), nullptr);
  ASSERT_NE(engineOf(b), nullptr);
  // The third engine is given no port and has to be missing from the answer. Engine a was named
  // first but has the higher id, so b is expected ahead of it.
  engineOf(a)->rpcPort = 19595;
  engineOf(b)->rpcPort = 19596;
  EXPECT_EQ(mgr->RpcPorts(), (std::vector<std::pair<Address, int64_t>>{{b, 19596}, {a, 19595}}));
}

TEST_F(VmEngineManagerTest, EngineFolderAndInitArguments) {
  const Address id = vmgrAddr(0x01);
  mgr->SetLocalVmEngine(id);
  mgr->SetVmeConfig(id, VmeConfig{false, "EVM", vmgrAddr(7)});
  // A null id asks for an engine without naming it: null while there is none, and further down the
  // one engine that was made.
  EXPECT_EQ(mgr->GetVmEngine(nullptr), nullptr);
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, "/db", false, [](const std::string&) {}));
  ASSERT_EQ(made.size(), 1u);
  // The folder is the database path, then "/vme/", then the id in hex: 24 bytes of 0x01 give 48
  // digits.
  std::string want = "/db/vme/";
  for (int i = 0; i < 24; ++i) want += "01";
  EXPECT_EQ(made[0].dbPath, want);
  EXPECT_EQ(made[0].tag, &tag);
  EXPECT_EQ(made[0].round, node.round);
  FakeEngine* e = engineOf(id);
  ASSERT_NE(e, nullptr);
  // The third argument of PrepareVmEngine was false, meaning no reset, so the engine is told to
  // read the data it finds.
  EXPECT_TRUE(e->readData);
  EXPECT_TRUE(e->writeData);
  // A callback was passed and the type is "EVM"; both are needed, as an "NVM" engine is not given
  // the callback.
  EXPECT_TRUE(e->critical);
  EXPECT_TRUE(info.asked.empty());  // config complete: no query
  EXPECT_TRUE(mgr->HasAllLocalVmEngines());
  EXPECT_EQ(mgr->GetVmEngine(nullptr), e);

  // A second preparation (after a reset) makes nothing new.
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, "/db", true, nullptr));
  // The call above asks for a reset, yet an engine that already exists is neither made again nor
  // replaced.
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(VmEngineManagerTest, ANewManagerOnTheFolderMakesTheEnginesMadeBefore) {
  // The process id keeps test runs going on at the same time out of each other's folders, and the
  // removal below clears what an earlier run with the same id left.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vmemgr-restart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const Address ran = vmgrAddr(4), folderOnly = vmgrAddr(6);
  const VmeConfig cfg{true, "EVX", vmgrAddr(7)};
  mgr->SetLocalVmEngine(ran);
  mgr->SetVmeConfig(ran, cfg);
  // The engine's storage makes its folder; a folder without the file (and
  // a file that does not read) names no engine.
  std::filesystem::create_directories(VmEngineDbPath(dir.string(), ran));
  std::filesystem::create_directories(VmEngineDbPath(dir.string(), folderOnly));
  std::filesystem::create_directories(dir / "vme" / "notanengine");
  // Besides making the engine, this leaves its configuration in the folder made above, which is
  // the only source the second manager has.
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, dir.string(), false, nullptr));
  ASSERT_NE(engineOf(ran), nullptr);
  ASSERT_FALSE(mgr->Close());

  // The node restarted: a new manager that was told of no engine.
  mgr = VmEngineManager::InitVmEngineManager(&node, &tag, &channel, &info);
  // Forgets the first manager's engine, so that the count below covers the new manager alone.
  made.clear();
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, dir.string(), false, nullptr));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].dbPath, VmEngineDbPath(dir.string(), ran));
  FakeEngine* again = engineOf(ran);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->readData);
  EXPECT_EQ(again->sysType, "EVX");
  const VmeConfig* got = mgr->GetVmeConfig(ran);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->Genesis);
  EXPECT_EQ(got->Creator, cfg.Creator);
  // Neither the folder without a configuration nor the one whose name is no address may add an id.
  EXPECT_EQ(mgr->LocalVmeIds(), (std::vector<Address>{ran}));
  ASSERT_FALSE(mgr->Close());
  std::filesystem::remove_all(dir);
}

// A node restarted after a stop at any step of an engine's making: its
// ledger holds the host's creation of the engine, or the host's stake
// locked for an engine another account created (a joined runner), and the
// folder what the stop left of it. The new manager, told of no engine,
// makes it once its account answers, on the folder as left, and keeps its
// configuration there; an engine another account created or locked stake
// for is not made.
TEST_F(VmEngineManagerTest, AnEngineTheHostCreatedOrLockedStakeForIsMadeAfterAStopAtAnyStepOfItsMaking) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vmemgr-created-" + std::to_string(::getpid()));
  const Address host = vmgrAddr(0x70), id = vmgrAddr(0x44), someone = vmgrAddr(0x71);
  const Address othersCreated = vmgrAddr(0x46), othersLocked = vmgrAddr(0x47);
  // Road is how the host came to the engine and sets the expected Genesis flag and creator; Left
  // is what the folder holds when the new manager starts.
  enum class Road { Created, Locked };
  enum class Left { Nothing, Folder, FolderAndConfig };
  struct Case {
    const char* step;
    Road road;
    bool opened;  // the engine's account answers at the start
    Left left;
  };
  const Case cases[] = {
      {"created: taken, not yet confirmed", Road::Created, false, Left::Nothing},
      {"created: confirmed, not yet opened", Road::Created, false, Left::Nothing},
      {"created: opened, not yet made", Road::Created, true, Left::Nothing},
      {"created: being made: its folder, no configuration", Road::Created, true, Left::Folder},
      {"created: made", Road::Created, true, Left::FolderAndConfig},
      // The world's view of the lock decides when the node prepares its
      // engines, not which: its ledger holds the lock at each of these steps.
      {"locked: taken, confirmed or in the world's view, not yet made", Road::Locked, true, Left::Nothing},
      {"locked: being made: its folder, no configuration", Road::Locked, true, Left::Folder},
      {"locked: syncing or made: its folder and configuration", Road::Locked, true, Left::FolderAndConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(dir);
    testutil::FakeLedger ledger;
    testutil::FakeWorld world;
    // Places the engine's home in the local ledger's shard. An answer from another shard would
    // leave the creator blank, and the creator check below would fail.
    world.homes[id] = ledger.shard;
    node.host = host;
    node.ledger = &ledger;
    node.world = &world;
    // A creation locks stake for the engine too.
    const bool created = c.road == Road::Created;
    const Address creator = created ? host : someone;
    if (created) ledger.created[host] = {id};
    ledger.locked[host] = {id};
    ledger.created[someone] = {othersCreated};
    // These locks belong to another account. The creation is listed here as well, because creating
    // an engine locks stake too.
    ledger.locked[someone] = {othersLocked, othersCreated};
    info.answers.clear();
    info.asked.clear();
    // The other accounts' engines answer in full, so if the manager wrongly took one up, it would
    // be made and show in the counts.
    info.answers[othersCreated] = VmIdInfo{othersCreated, "EVX", someone};
    info.answers[othersLocked] = VmIdInfo{othersLocked, "EVX", vmgrAddr(0x72)};
    const VmIdInfo opened{id, "EVX", creator};
    if (c.opened) info.answers[id] = opened;
    const VmeConfig want{created, "EVX", creator};
    if (c.left != Left::Nothing) {
      // Leaves a storage file but no configuration, as if the making had stopped between the two.
      std::filesystem::create_directories(VmEngineDbPath(dir.string(), id) + "/vm");
      std::ofstream(VmEngineDbPath(dir.string(), id) + "/vm/LOG") << "cut\n";
    }
    if (c.left == Left::FolderAndConfig)
      std::ofstream(VmEngineDbPath(dir.string(), id) + "/" + VmeConfigFileName) << VmeConfigText(want);

    mgr = VmEngineManager::InitVmEngineManager(&node, &tag, &channel, &info);
    made.clear();
    ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, dir.string(), false, nullptr));
    EXPECT_EQ(mgr->LocalVmeIds(), (std::vector<Address>{id}));
    if (!c.opened) {
      EXPECT_EQ(engineOf(id), nullptr) << "no engine before its account is opened";
      // Just the host's engine was asked about; the ids tied to the other account caused no query.
      EXPECT_EQ(info.asked, (std::vector<Address>{id}));
      // Opened some rounds later: the next preparation (a round change) makes it.
      info.answers[id] = opened;
      ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, dir.string(), false, nullptr));
    }
    FakeEngine* e = engineOf(id);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].dbPath, VmEngineDbPath(dir.string(), id));
    EXPECT_TRUE(e->readData) << "what the folder holds is read";
    EXPECT_EQ(e->sysType, "EVX");
    const VmeConfig* cfg = mgr->GetVmeConfig(id);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->Genesis, want.Genesis) << "a creation makes a genesis engine, a lock one that syncs";
    EXPECT_EQ(cfg->Creator, creator);
    if (c.left == Left::FolderAndConfig) {
      EXPECT_TRUE(info.asked.empty()) << "the folder's configuration is whole";
    } else if (c.left == Left::Folder) {
      // Read from disk rather than through the manager, because a later restart depends on the
      // file itself.
      const std::string file = VmEngineDbPath(dir.string(), id) + "/" + VmeConfigFileName;
      Result<std::string> kept = util::osfile::ReadWholeFile(file);
      ASSERT_TRUE(kept.ok());
      EXPECT_EQ(*kept, VmeConfigText(want)) << "the cut making is finished";
    }
    // Later preparations make nothing more.
    ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, dir.string(), false, nullptr));
    EXPECT_EQ(made.size(), 1u);
    ASSERT_FALSE(mgr->Close());
  }
  // ledger and world lived inside the loop body and are gone by now, while node lives on, so its
  // pointers to them are cleared.
  node.ledger = nullptr;
  node.world = nullptr;
  std::filesystem::remove_all(dir);
}

// With the node's own engine factory: an "EVX" engine that committed a
// block comes back, block and all, when a new manager (a restarted node)
// prepares its engines on the same folder without being told of it.
TEST_F(VmEngineManagerTest, AnEvxEngineAndItsChainComeBackAfterARestart) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vmemgr-evx-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Replaces the fixture's factory, so made and journal stay empty in this test and engineOf must
  // not be used; the engines are reached by dynamic_cast instead.
  vmengine::evmengine::RegisterEvmEngineFactory(nullptr, false);
  node.host = vmgrAddr(0x70);
  const Address id = vmgrAddr(0x41);
  mgr->SetLocalVmEngine(id);
  mgr->SetVmeConfig(id, VmeConfig{true, "EVX", vmgrAddr(0x70)});
  ASSERT_FALSE(mgr->PrepareVmEngine(util::storage::leveldbstorage::Factory(), dir.string(), false, nullptr));
  auto* ct = dynamic_cast<vmengine::evmengine::engine::Context*>(mgr->GetVmEngine(&id));
  ASSERT_NE(ct, nullptr);
  ASSERT_NE(ct->GetEVMC(), nullptr);
  // A contract opening whose runtime is one STOP, executed by a pass.
  auto open = std::make_shared<types::TxCreateContract>();
  open->Type = types::TX_CREATE_CONTRACT;
  open->Height = 1;
  open->Target = vmgrAddr(0x42);
  open->FuelLimit = types::CurrencyFromI64(1'000'000);
  open->Code = types::BinData(types::Bytes{0x60, 0x01, 0x60, 0x0c, 0x60, 0x00, 0x39, 0x60, 0x01, 0x60, 0x00, 0xf3, 0x00});
  vmengine::TxList list;
  list.Map[vmgrAddr(0x70)].push_back(open);
  ASSERT_FALSE(ct->PutTransactionToRecvList(list));
  // The opening only waits in the receive list until this call; the timer is what makes the engine
  // run a pass and commit a block.
  mgr->OnTimer(2'000'000'000);
  const auto head = ct->GetEVMC()->GetContractChain()->GetLastBlockHash();
  // Without this check, two chains with no block at all would compare equal after the restart and
  // the test would prove nothing.
  ASSERT_TRUE(head.first.has_value());
  // LevelDB lets a database be open only once at a time, so the first manager has to let go of it
  // before the second prepares the same folder.
  ASSERT_FALSE(mgr->Close());

  mgr = VmEngineManager::InitVmEngineManager(&node, &tag, &channel, &info);
  ASSERT_FALSE(mgr->PrepareVmEngine(util::storage::leveldbstorage::Factory(), dir.string(), false, nullptr));
  ct = dynamic_cast<vmengine::evmengine::engine::Context*>(mgr->GetVmEngine(&id));
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->GetSysType(), "EVX");
  ASSERT_NE(ct->GetEVMC(), nullptr);
  EXPECT_EQ(ct->GetEVMC()->GetContractChain()->GetLastBlockHash(), head);
  // BlockHeight is one past the last block: with the head at height 1 it gives 2.
  EXPECT_EQ(ct->GetEVMC()->BlockHeight(), head.second + 1);
  ASSERT_FALSE(mgr->Close());
  // The manager goes before its folder does, so nothing still holds the storage when the files are
  // removed.
  mgr.reset();
  std::filesystem::remove_all(dir);
}

TEST(VmeConfigFile, ReadsOnlyTheTextItWrites) {
  // The fill 0xab puts letters into the creator's hex form, so the round trip covers more than
  // decimal digits.
  const VmeConfig cfg{true, "EVX", vmgrAddr(0xab)};
  const std::string text = VmeConfigText(cfg);
  std::optional<VmeConfig> back = ParseVmeConfigText(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Genesis);
  EXPECT_EQ(back->SysType, "EVX");
  EXPECT_EQ(back->Creator, cfg.Creator);
  const std::string creator = "Creator=" + std::string(48, 'a') + "\n";
  // Each text breaks one rule. A creator is 48 hex digits for 24 bytes: 46 digits are one byte
  // short, and 47 digits with a "g" have the right length but a character that is not hex.
  const std::string bad[] = {
      "",
      text.substr(0, text.size() - 1),                      // no last line end
      text + "x",                                           // more after the lines
      "Genesis=2\nSysType=EVX\n" + creator,                 // not a flag
      "Genesis=1\nSysType=\n" + creator,                    // no type
      "Genesis=1\nSysType=EVX\nCreator=" + std::string(46, 'a') + "\n",
      "Genesis=1\nSysType=EVX\nCreator=" + std::string(47, 'a') + "g\n",
      "SysType=EVX\nGenesis=1\n" + creator,                 // out of order
  };
  for (const std::string& b : bad) EXPECT_FALSE(ParseVmeConfigText(b).has_value()) << b;
}

TEST_F(VmEngineManagerTest, FailedInitIsNotKeptAndIsClosed) {
  const Address id = vmgrAddr(5);
  mgr->SetLocalVmEngine(id);
  mgr->SetVmeConfig(id, VmeConfig{false, "EVM", vmgrAddr(7)});
  failNextInit = true;
  // A failed init is not an error of the preparation: the call still succeeds, and the failure
  // shows only in the log and in the missing engine.
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, "db", false, nullptr));
  EXPECT_FALSE(mgr->HasVmEngine());
  EXPECT_FALSE(mgr->HasAllLocalVmEngines());
  EXPECT_TRUE(node.Logged("PrepareVmEngine Error: init failed"));
  // One close, under the id's hex byte 05: the failed engine is shut down rather than just
  // dropped.
  EXPECT_EQ(journal, (std::vector<std::string>{"05 close 0"}));

  // The next preparation tries again and keeps it.
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, "db", false, nullptr));
  EXPECT_TRUE(mgr->HasAllLocalVmEngines());
}

TEST_F(VmEngineManagerTest, IncompleteConfigAsksForAccountInfo) {
  const Address withType = vmgrAddr(1), unknown = vmgrAddr(2);
  mgr->SetLocalVmEngine(withType);
  mgr->SetLocalVmEngine(unknown);
  mgr->SetVmeConfig(withType, VmeConfig{true, "EVX", Address{}});  // blank creator
  info.answers[withType] = VmIdInfo{withType, "", vmgrAddr(8)};
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, "db", true, nullptr));
  // Both are asked in the order of their ids: the first because its creator is blank, the second
  // because it has no configuration at all.
  EXPECT_EQ(info.asked, (std::vector<Address>{withType, unknown}));
  FakeEngine* e = engineOf(withType);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->readData);  // reset
  const VmeConfig* c = mgr->GetVmeConfig(withType);
  EXPECT_TRUE(c->Genesis);
  EXPECT_EQ(c->SysType, "EVX");  // an empty answer type keeps the known one
  EXPECT_EQ(c->Creator, Address{}) << "an answer from outside the local ledger proves no creator";
  // No answer was set for this one, so its type stays unknown and it is not made. The other engine
  // was made although its creator is still blank.
  EXPECT_EQ(engineOf(unknown), nullptr);
  EXPECT_FALSE(mgr->HasAllLocalVmEngines());
}

TEST_F(VmEngineManagerTest, AnsweredCreatorIsConfiguredOnlyFromTheLocalLedger) {
  testutil::FakeLedger ledger;
  testutil::FakeWorld world;
  node.ledger = &ledger;
  node.world = &world;
  struct Case {
    const char* name;
    types::ShardNum ledgerShard;
    Address creator;  // configured after the answer
  };
  const Address id = vmgrAddr(4);  // home shard 0 of two
  const Case cases[] = {
      {"the local ledger's answer", 0, vmgrAddr(8)},
      {"an answer of another shard", 1, Address{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ledger.shard = c.ledgerShard;
    // A new manager for each case, since one that already held the engine and its configuration
    // would have nothing left to ask.
    auto m = VmEngineManager::InitVmEngineManager(&node, &tag, &channel, &info);
    m->SetLocalVmEngine(id);
    info.answers[id] = VmIdInfo{id, "PREVM", vmgrAddr(8)};
    ASSERT_FALSE(m->PrepareVmEngine(nullptr, "db", false, nullptr));
    ASSERT_NE(m->GetVmEngine(&id), nullptr);
    const VmeConfig* cfg = m->GetVmeConfig(id);
    ASSERT_NE(cfg, nullptr);
    // The type is taken from the answer whichever shard it came from; only the creator depends on
    // the shard.
    EXPECT_EQ(cfg->SysType, "PREVM");
    EXPECT_EQ(cfg->Creator, c.creator);
  }
}

TEST_F(VmEngineManagerTest, ChannelJoinAndInProgressRequest) {
  struct Case {
    const char* name;
    int state;
    bool proxy;
    int after;
    int wantJoins;
    int wantInProgress;
    size_t wantMade;
  };
  // A join is tried when the channel is not open or the node is a proxy member. The in-progress
  // request follows only a join that leaves the channel open, and an engine is made only with an
  // open channel. In the last case the join leaves it closed, so there is one join, no request and
  // no engine.
  const Case cases[] = {
      {"no channel, opens", VmmChannelNone, false, VmmChannelOpen, 1, 1, 1},
      {"lost, opens", VmmChannelLost, false, VmmChannelOpen, 1, 1, 1},
      {"proxy member", VmmChannelOpen, true, -1, 1, 1, 1},
      {"already open", VmmChannelOpen, false, -1, 0, 0, 1},
      {"no channel, stays closed", VmmChannelNone, false, -1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    FakeNode n;
    FakeChannel ch;
    FakeAccountInfo ai;
    ch.state = c.state;
    ch.proxy = c.proxy;
    ch.stateAfterJoin = c.after;
    // Every join reports an error, yet engines are still made when the channel ends up open: the
    // manager goes by the channel's state and merely logs the error.
    ch.joinError = Error::Text("busy");
    auto m = VmEngineManager::InitVmEngineManager(&n, &tag, &ch, &ai);
    m->SetLocalVmEngine(vmgrAddr(1));
    m->SetVmeConfig(vmgrAddr(1), VmeConfig{false, "EVM", vmgrAddr(2)});
    // made belongs to the fixture and grows over all the cases, so each one counts from where the
    // last stopped.
    size_t before = made.size();
    ASSERT_FALSE(m->PrepareVmEngine(nullptr, "db", false, nullptr));
    EXPECT_EQ(ch.joins, c.wantJoins) << c.name;
    EXPECT_EQ(n.inProgressRequests, c.wantInProgress) << c.name;
    EXPECT_EQ(made.size() - before, c.wantMade) << c.name;
    EXPECT_EQ(n.Logged("JoinVmmChannel Error: busy"), c.wantJoins > 0) << c.name;
  }
}

TEST_F(VmEngineManagerTest, PeriodicEntryPointsReachEveryEngine) {
  for (uint8_t b : {1, 2}) {
    mgr->SetLocalVmEngine(vmgrAddr(b));
    mgr->SetVmeConfig(vmgrAddr(b), VmeConfig{false, "NVM", vmgrAddr(9)});
  }
  // The channel's timer has to run even with no engine; the flag it receives tells it that there
  // is none.
  mgr->OnTimer(5);
  EXPECT_EQ(channel.timerHasEngine, (std::vector<bool>{false}));
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, "db", false, [](const std::string&) {}));
  EXPECT_FALSE(engineOf(vmgrAddr(1))->critical);  // only EVM and EVX engines take the callback
  // Drops what the making may have logged, so that only the five entry points called below are
  // compared.
  journal.clear();
  mgr->OnTimer(6);
  mgr->ServeRpcCalls();
  mgr->OnChangeRound(101);
  mgr->OnConfirmRoundState(100);
  ASSERT_FALSE(mgr->Close());
  // The order between the engines is left open, but the number of calls is not: a multiset still
  // fails if an engine is reached twice or missed.
  std::multiset<std::string> got(journal.begin(), journal.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"01 timer 6", "02 timer 6", "01 rpc 0", "02 rpc 0", "01 round 101", "02 round 101",
                                              "01 confirm 100", "02 confirm 100", "01 close 0", "02 close 0"}));
  EXPECT_EQ(channel.timerHasEngine.back(), true);
}

TEST_F(VmEngineManagerTest, NoFactoryMakesNothing) {
  vmengine::RegisterVmEngineFactory(nullptr);
  mgr->SetLocalVmEngine(vmgrAddr(1));
  mgr->SetVmeConfig(vmgrAddr(1), VmeConfig{false, "EVM", vmgrAddr(9)});
  // Having no factory is not an error either: the preparation succeeds and leaves the manager
  // without engines.
  ASSERT_FALSE(mgr->PrepareVmEngine(nullptr, "db", false, nullptr));
  EXPECT_FALSE(mgr->HasVmEngine());
}

}  // namespace
}  // namespace qc::node::vmemgr

namespace qc::node::vmemgr {
namespace {

TEST_F(VmEngineManagerTest, LocalShardChangeRejoinsOnlyAMember) {
  struct Case {
    const char* name;
    types::Bytes ticket;
    int state;
    int wantJoins;
    int wantInProgress;
  };
  // The ticket decides whether to rejoin, and the channel's state decides the rest: the member on
  // a lost channel joins once, but asks for nothing in progress because the channel is still not
  // open.
  const Case cases[] = {
      {"no ticket", {}, VmmChannelOpen, 0, 0},
      {"empty ticket", types::Bytes(32, 0), VmmChannelOpen, 0, 0},
      {"member, open", types::Bytes(32, 7), VmmChannelOpen, 1, 1},
      {"member, lost", types::Bytes(32, 7), VmmChannelLost, 1, 0},
  };
  for (const auto& c : cases) {
    FakeNode n;
    FakeChannel ch;
    ch.ticket = c.ticket;
    ch.state = c.state;
    auto m = VmEngineManager::InitVmEngineManager(&n, &tag, &ch, &info);
    // wantJoins doubles as the expected membership, since a member is exactly who rejoins after
    // the shard changes.
    EXPECT_EQ(m->IsChannelMember(), c.wantJoins > 0) << c.name;
    // The ticket is handed back as the channel holds it, whether or not it makes the node a
    // member.
    EXPECT_EQ(m->GetMediumTicket(), c.ticket) << c.name;
    m->OnChangeLocalShard();
    EXPECT_EQ(ch.joins, c.wantJoins) << c.name;
    EXPECT_EQ(n.inProgressRequests, c.wantInProgress) << c.name;
  }
}

}  // namespace
}  // namespace qc::node::vmemgr
