// The sample import folder of the README (testdata/InterContract), read as
// a node started with -vmeimport in the folder above it reads it: one
// genesis engine, one contract on it whose code and ABI load, and a view
// whose call packs to the ABI's selector. The README shows the same files.
#include <gtest/gtest.h>

#include <filesystem>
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

TEST(ImportFolderSample, TheReadmesFolderIsReadAsTheNodeReadsIt) {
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

TEST(ImportFolderSample, TheReadmeShowsTheSampleFiles) {
  const std::string readme = testing::ReadFileText(std::string(QC_TEST_SRC_DIR) + "/../../../README.md");
  ASSERT_FALSE(readme.empty());
  for (const char* name : {"eng.vme", "answer.cfg", "answer.abi", "answer.TestView", "answer.bin"}) {
    std::string text = testing::ReadFileText((isSample() / name).string());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_NE(readme.find(text), std::string::npos) << name << " as the README gives it: " << text;
  }
}

}  // namespace
}  // namespace qc::test::test_vme_importer
