// The sample import folder of docs/operating.md (testdata/InterContract),
// read as a node started with -vmeimport in the folder above it reads it:
// one genesis engine, one contract on it whose code and ABI load, and a view
// whose call packs to the ABI's selector. The document's block writes the
// same files.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/test_vme_importer/argpack.h"
#include "test/test_vme_importer/configfiles.h"
#include "test/test_vme_importer/configfiles_test.h"
#include "test/test_vme_importer/contract.h"
#include "test/test_vme_importer/vmeimporter.h"

namespace qc::test::test_vme_importer {
namespace {

namespace isFs = std::filesystem;

const isFs::path& isSample() {
  static const isFs::path p = isFs::path(QC_TEST_SRC_DIR) / "testdata" / "InterContract";
  return p;
}

TEST(ImportFolderSample, TheDocumentsFolderIsReadAsTheNodeReadsIt) {
  testing::TempFolder work;
  isFs::copy(isSample(), work / "InterContract", isFs::copy_options::recursive);
  const isFs::path before = isFs::current_path();
  isFs::current_path(work.path());
  ASSERT_FALSE(CheckImportFolder(defaultImportPath));

  int made = 0;
  ConfigIdSource ids;
  ids.MakeNewVmEngineAddress = [&made] { return testing::TestAddress(static_cast<uint8_t>(++made), 3); };
  ids.MakeNewContractAddress = [&made] { return testing::TestAddress(static_cast<uint8_t>(++made), 2); };
  VmeTable engines;
  bool genesisVme = false;
  std::vector<std::string> registered;
  ASSERT_FALSE(CreateVmeFromConfigs(defaultImportPath, ids, [&](const VmeConfig& c) { registered.push_back(c.Name); },
                                    engines, genesisVme));
  EXPECT_EQ(registered, std::vector<std::string>{"eng"});
  ASSERT_EQ(engines.count("eng"), 1u);
  EXPECT_TRUE(genesisVme) << "the engine is created by this node";
  EXPECT_EQ(engines["eng"].VmeType, "EVM");
  EXPECT_TRUE(isFs::exists(work / "InterContract/eng.vme.updated")) << "the generated id is kept";

  const auto contracts = ReadContracts(defaultImportPath, engines, DefaultVmeId(), ids);
  ASSERT_EQ(contracts.count("answer.cfg"), 1u);
  const ContractFileRecord& c = contracts.at("answer.cfg");
  EXPECT_EQ(c.VmeId, engines["eng"].Id) << "the contract runs on the engine it names";
  EXPECT_EQ(c.SysType, "EVM");
  std::optional<types::Bytes> code = loadBin(c.Config.File + ".bin");
  ASSERT_TRUE(code) << "bare hexadecimal digits, no line end";
  EXPECT_EQ(code->size(), 22u);
  auto abi = loadAbi(c.Config.File + ".abi");
  ASSERT_TRUE(abi);

  Result<fnCallContract> view =
      DecodeFnCallContract(testing::ReadFileText(work / "InterContract/answer.TestView"));
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_EQ(view->Address, "answer");
  Result<std::vector<uint8_t>> packed = abiFuncPack(*abi, view->FuncName, view->FuncArgs);
  ASSERT_TRUE(packed.ok()) << packed.error().text();
  EXPECT_EQ(*packed, (std::vector<uint8_t>{0x2e, 0x64, 0xce, 0xc1})) << "retrieve()";
  isFs::current_path(before);
}

const std::string& isDoc() {
  static const std::string p = std::string(QC_TEST_SRC_DIR) + "/../../../docs/operating.md";
  return p;
}

// The block between "<!-- import-sample:begin" and its end marker (its
// ```sh fence); empty when there is none.
std::string isSampleBlock() {
  const std::string doc = testing::ReadFileText(isDoc());
  const size_t at = doc.find("<!-- import-sample:begin");
  if (at == std::string::npos) return "";
  const size_t open = doc.find("```sh\n", at);
  const size_t close = open == std::string::npos ? open : doc.find("\n```", open);
  const size_t end = doc.find("<!-- import-sample:end -->", at);
  if (open == std::string::npos || close == std::string::npos || end == std::string::npos || close > end) return "";
  return doc.substr(open + 6, close - open - 6 + 1);
}

// The block, pasted into a plain bash in an empty folder but for its last
// line (the node's start), writes the sample folder's files byte for byte
// and nothing else.
TEST(ImportFolderSample, TheDocumentsBlockWritesTheSampleFiles) {
  const std::string block = isSampleBlock();
  ASSERT_FALSE(block.empty()) << "no import-sample block in " << isDoc();
  std::istringstream lines(block);
  std::string script, line, started;
  while (std::getline(lines, line)) {
    if (line.rfind("build/default/qcnode/run/qcnode_tn/qcnode/runner/qcnode ", 0) == 0) {
      started = line;
      continue;
    }
    script += line + "\n";
  }
  EXPECT_EQ(started, "build/default/qcnode/run/qcnode_tn/qcnode/runner/qcnode -devnet -vmeimport");
  testing::TempFolder work;
  {
    std::ofstream f(work / "block.sh");
    f << script;
  }
  const std::string cmd = "cd '" + work.path() + "' && /bin/bash block.sh";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  std::vector<std::string> want, made;
  for (const auto& e : isFs::directory_iterator(isSample())) want.push_back(e.path().filename().string());
  for (const auto& e : isFs::directory_iterator(work / "InterContract")) made.push_back(e.path().filename().string());
  std::sort(want.begin(), want.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, want);
  for (const std::string& name : want)
    EXPECT_EQ(testing::ReadFileText(work / ("InterContract/" + name)),
              testing::ReadFileText((isSample() / name).string()))
        << name << " as the block writes it";
}

}  // namespace
}  // namespace qc::test::test_vme_importer
