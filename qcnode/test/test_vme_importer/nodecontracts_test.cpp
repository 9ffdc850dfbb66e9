// Contract creation, calls and views of the import folder on a started
// genesis node of one shard (in-memory bus, LevelDB tables).
#include "test/test_vme_importer/nodecontracts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "node/node.h"
#include "node/nodegenesis_test.h"
#include "test/test_vme_importer/configfiles_test.h"
#include "test/test_vme_importer/contract.h"
#include "test/test_vme_importer/contractfake_test.h"
#include "test/test_vme_importer/contracttests.h"
#include "types/core/constants.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/strfmt/strfmt.h"

namespace qc::test::test_vme_importer {
namespace {

using testing::ContractLogCapture;
using testing::TempFolder;
using testing::WriteFileText;

// The genesis node past its first rounds and stable, with its host as the
// importer's host and an import folder.
struct NcGenesis {
  // Members are initialised in this order, and the order matters: n refers to the node inside g,
  // and nc is built on n. Moving nc or n above g would bind them to something not yet constructed.
  node::gentest::GenesisNode g{types::GENESIS_BALANCE};
  node::Node& n = *g.node;
  NodeContracts nc{n};
  std::shared_ptr<types::keystore::AccountInfo> host = std::make_shared<types::keystore::AccountInfo>();
  TempFolder dir;
  NcGenesis() {
    EXPECT_FALSE(g.err) << g.err.text();
    ledger::testing::AddValidatedRS(*n.localLedger, 4, 3);
    n.worldInfo->SetRound(5);
    // The state is set directly, so the test need not run the synchronisation that would normally
    // lead there.
    n.impl.State().SetNodeStateDirect(node::state::NODE_STATE_STABLE);
    // The host takes the genesis node's own address and keys, so transactions it proposes end up
    // in a chain this node holds and can be read back from there.
    host->Addr = g.keys.addr;
    host->Nsk = g.keys.node.sk;
    host->Npk = g.keys.node.pk;
  }
  ConfigIdSource Ids() {
    ConfigIdSource s;
    // The lambdas capture the fixture by pointer, so the returned source may not be used after the
    // fixture is gone.
    s.MakeNewVmEngineAddress = [this] { return n.MakeNewVmEngineAddress(); };
    s.MakeNewContractAddress = [this] { return n.MakeNewContractAddress(); };
    return s;
  }
  // Time on the in-memory bus only moves here. Replies, expiries and retries that depend on it do
  // not happen until a test pumps.
  void Pump(int steps) {
    for (int i = 0; i < steps; ++i) {
      g.bus.Advance(100'000'000);
      (void)n.net.Process();
    }
  }
};

const char* kNcAbi = R"([
 {"type":"function","name":"store","inputs":[{"name":"num","type":"uint256"}],"outputs":[]},
 {"type":"function","name":"retrieve","inputs":[],"outputs":[{"name":"","type":"uint256"}]}
])";

TEST(NodeContracts, AContractOfTheFolderOnAnEngineTheNetworkLacksIsTriedSixTimes) {
  ContractLogCapture log;
  NcGenesis f;
  WriteFileText(f.dir / "eng.vme", R"({"Name":"eng","Genesis":true,"VmeType":"EVM"})");
  WriteFileText(f.dir / "storage.cfg", "{\"VmeId\":\"eng\",\"Name\":\"Storage\",\"File\":\"" + (f.dir / "storage") +
                                           "\"}");
  WriteFileText(f.dir / "storage.abi", kNcAbi);
  WriteFileText(f.dir / "storage.bin", "6001600055");
  VmeTable engines;
  bool genesisVme = false;
  // No register callback is given, so the engine gets an id in the table but is not announced to
  // the node. That is the lack the rest of the test depends on.
  ASSERT_FALSE(CreateVmeFromConfigs(f.dir.path(), f.Ids(), nullptr, engines, genesisVme));
  ASSERT_EQ(engines.count("eng"), 1u);
  const std::map<std::string, ContractFileRecord> files =
      ReadContracts(f.dir.path(), engines, types::Address{}, f.Ids());
  ASSERT_EQ(files.count("storage.cfg"), 1u);
  std::shared_ptr<exsContract> rec = MakeContractFromFile(files.at("storage.cfg"), f.host);
  ASSERT_TRUE(rec);
  // The ten hexadecimal digits of the .bin file become five bytes, one for each pair.
  EXPECT_EQ(rec->code, (types::Bytes{0x60, 0x01, 0x60, 0x00, 0x55}));
  EXPECT_TRUE(rec->abi);
  EXPECT_EQ(rec->vmeId, engines.at("eng").Id);
  EXPECT_EQ(rec->sysType, (types::Bytes{'E', 'V', 'M'}));

  // The node asks for the engine's account, which its ledger lacks, and
  // reports the failure: the first attempt and five retries.
  EXPECT_FALSE(rec->CreateContract(f.nc));
  // Stops as soon as six retry lines are logged; the limit of 100 steps keeps a missing retry from
  // looping forever, and the size check below then reports it.
  for (int i = 0; i < 100 && log.With("Retry CreateContract").size() < 6; ++i) f.Pump(1);
  const std::vector<std::string> retries = log.With("Retry CreateContract {Storage}: ");
  ASSERT_EQ(retries.size(), 6u);
  for (const std::string& l : retries) EXPECT_NE(l.find("not found vme"), std::string::npos) << l;
  EXPECT_EQ(rec->retryCount, retryLimitCount);
  // This line would be logged for a creation the node accepted, so its absence shows that no
  // attempt got that far.
  EXPECT_TRUE(log.With("CreateContract VME[").empty());

  // A ".bin" that ends in a line break loads no code: no contract record.
  WriteFileText(f.dir / "storage.bin", "6001600055\n");
  // Same record and ABI as before; the added line break is the only change, so it alone causes the
  // refusal.
  EXPECT_FALSE(MakeContractFromFile(files.at("storage.cfg"), f.host));
}

TEST(NodeContracts, ACallOfTheFolderIsProposedSignedByTheHostAndAViewIsAlwaysAnswered) {
  ContractLogCapture log;
  NcGenesis f;
  WriteFileText(f.dir / "storage.abi", kNcAbi);
  ContractTests t(f.nc, f.dir.path(), f.dir / "SynthPost.log");
  t.host = f.host;
  // A contract the local ledger holds (opened on engine `vme`): the node
  // knows its account at once and builds the call.
  const types::Address vme = f.n.MakeNewVmEngineAddress();
  const types::Address target = f.n.MakeNewContractAddress();
  // The account is opened first, then a contract-opening transaction is appended to its chain. The
  // GetContractCode check confirms that the ledger now treats the address as a contract.
  ledger::testing::OpenTestAccount(*f.n.localLedger, target, 3);
  auto open = std::make_shared<types::TxActivateOpenContract>();
  open->Type = types::TX_ACTIVATE_OPEN_CONTRACT;
  open->Round = 3;
  open->SysId = vme;
  open->SysType = types::BinData(types::Bytes{'E', 'V', 'M'});
  open->Code = types::BinData(types::Bytes{0x60, 0x01});
  ledger::testing::AppendTestTx(*f.n.localLedger, target, open);
  ASSERT_TRUE(f.n.localLedger->GetContractCode(target).ok());
  const std::string hex = util::strfmt::Sprintf("%x", target);
  const std::string call = "{\"Address\":\"" + hex + "\",\"Abi\":\"" + (f.dir / "storage.abi") +
                           "\",\"FuncName\":\"store\",\"FuncArgs\":[\"42\"]}";
  WriteFileText(f.dir / "store.TestCall", call);
  // Opening reads the .TestCall files, and processContracts then sends what was read, so the order
  // of the two calls matters.
  t.OpenContractTestCalls();
  t.processContracts();
  EXPECT_EQ(t.txCallCount, 1u);
  const std::vector<std::string> sent = log.With("CallContract VME[");
  ASSERT_EQ(sent.size(), 1u) << "the node reported the proposal";
  // 36 bytes are the 4-byte selector of store(uint256), 6057361d, followed by one 32-byte
  // argument.
  EXPECT_NE(sent[0].find(":store}: 6057361d... (36 Bytes)"), std::string::npos) << sent[0];
  auto top = std::get<1>(f.n.DebugGetHoldTxChainRange(f.g.keys.addr));
  ASSERT_TRUE(top);
  const auto* tx = dynamic_cast<const types::TxCallContract*>(top.get());
  ASSERT_NE(tx, nullptr) << "the host's latest transaction is the call";
  EXPECT_EQ(tx->Target, target);
  // The ABI encodes 42 as a 32-byte big-endian number, so after the selector all bytes are zero
  // except the last, at index 4 + 31 = 35.
  types::Bytes want = {0x60, 0x57, 0x36, 0x1d};
  want.resize(36, 0);
  want[35] = 42;
  EXPECT_EQ(types::Bytes(tx->Func), want);
  // The hash is computed anew from the transaction and checked against its signature with the
  // host's public key, which proves who signed without trusting a log line.
  Result<types::Digest> h = types::calculateTxHash(*top, false);
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(top->GetSignature());
  EXPECT_TRUE(f.host->Npk.Verify(types::ByteView(h->data(), h->size()), *top->GetSignature()))
      << "signed by the host";

  // A view of a contract no engine here runs: whatever the node answers,
  // or the error that stops it, reaches the view's waiter.
  WriteFileText(f.dir / "get.TestView", "{\"Address\":\"" + hex + "\",\"Abi\":\"" + (f.dir / "storage.abi") +
                                            "\",\"FuncName\":\"retrieve\"}");
  // The ABI has no function burn, so this view fails while its call is being packed, whereas the
  // other one gets as far as the node.
  WriteFileText(f.dir / "bad.TestView", "{\"Address\":\"" + hex + "\",\"Abi\":\"" + (f.dir / "storage.abi") +
                                            "\",\"FuncName\":\"burn\"}");
  t.OpenContractTestViews();
  // Both views are waited for as soon as they are opened, including the one that cannot be packed.
  EXPECT_EQ(t.PendingViewWaiters(), 2u);
  t.processContracts();
  // Up to 600 steps, because a view may be answered only after some bus time has passed.
  for (int i = 0; i < 600 && t.PendingViewWaiters() > 0; ++i) f.Pump(1);
  EXPECT_EQ(t.PendingViewWaiters(), 0u);
  const std::vector<ViewReply> replies = t.TakeViewReplies();
  ASSERT_EQ(replies.size(), 2u);
  bool sawBurn = false;
  // The order of the replies is not fixed, so the burn error is searched for among all of them.
  for (const ViewReply& r : replies) {
    EXPECT_TRUE(r.err) << "no engine runs the contract";
    sawBurn = sawBurn || r.err.text().find("ABI method not found") != std::string::npos;
  }
  EXPECT_TRUE(sawBurn);
}

}  // namespace
}  // namespace qc::test::test_vme_importer
