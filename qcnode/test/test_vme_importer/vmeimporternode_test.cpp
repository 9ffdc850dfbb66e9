// The importer over a started genesis node of one shard (in-memory bus,
// LevelDB tables): a genesis engine file of the import folder becomes a
// create-engine proposal once the network reports the engine unknown.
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
#include "test/test_vme_importer/nodeimporter.h"
#include "types/core/constants.h"

namespace qc::test::test_vme_importer {
namespace {

using testing::TempFolder;
using testing::WriteFileText;

TEST(VmeImporterNode, AGenesisEngineFileOfTheFolderIsProposedForCreation) {
  node::gentest::GenesisNode g{types::GENESIS_BALANCE};
  ASSERT_FALSE(g.err) << g.err.text();
  node::Node& n = *g.node;
  ledger::testing::AddValidatedRS(*n.localLedger, 4, 3);
  n.worldInfo->SetRound(5);
  n.impl.State().SetNodeStateDirect(node::state::NODE_STATE_STABLE);

  TempFolder dir;
  const std::string folder = dir / "InterContract";
  std::filesystem::create_directory(folder);
  WriteFileText(folder + "/eng.vme", R"({"Name":"eng","Genesis":true,"VmeType":"EVM"})");

  std::vector<std::string> lines;
  VmeImporter imp([](node::Node* p) -> std::unique_ptr<ImporterNode> { return std::make_unique<NodeImporter>(*p); },
                  [&lines](const std::string& l) { lines.push_back(l); });
  imp.importPath = folder;
  imp.homeDirectory = dir.path();
  auto host = std::make_shared<types::keystore::AccountInfo>();
  host->Addr = g.keys.addr;
  host->Nsk = g.keys.node.sk;
  host->Npk = g.keys.node.pk;
  imp.host = host;
  ASSERT_FALSE(imp.Init(&n, true, nullptr));
  ASSERT_TRUE(imp.isGenesisVme);

  auto created = [&lines] {
    for (const std::string& l : lines)
      if (l.rfind("CreateVmEngine [eng]", 0) == 0) return true;
    return false;
  };
  // Rounds 5 onward; the existence question expires on the bus.
  for (int step = 0; step < 400 && !created(); ++step) {
    if (step % 50 == 0) n.worldInfo->SetRound(static_cast<types::RoundNum>(5 + step / 50));
    EXPECT_TRUE(imp.Update());
    g.bus.Advance(100'000'000);
    (void)n.net.Process();
  }
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_TRUE(created()) << all;
  for (const std::string& l : lines) EXPECT_EQ(l.find("Failed"), std::string::npos) << l;
}

}  // namespace
}  // namespace qc::test::test_vme_importer
