/*
 * Checks the text readers for engine, contract and call records, then the folder readers that
 * settle ids from such records. The folder tests write files into a fresh temporary folder, read
 * them, and inspect both the returned record and the ".updated" companion file. IdSource plays the
 * node's part: it hands out predictable addresses, counts them, and answers which are on the
 * chain. The choice between main file and companion rests on modification times, so tests that
 * depend on it set the times after a write, which would otherwise leave the current clock time.
 */
#include "test/test_vme_importer/configfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "test/test_vme_importer/configfiles_test.h"

namespace qc::test::test_vme_importer {
namespace {

using testing::FileMode;
using testing::ReadFileText;
using testing::SetMtime;
using testing::TempFolder;
using testing::TestAddress;
using testing::WriteFileText;

// A source of ids that counts what it generates, with a set of ids on the chain.
struct IdSource {
  int engines = 0, contracts = 0;
  std::set<types::Address> onChain;
  // The functions capture this object, not a copy, so it must outlive the returned source. Sources
  // from several Get calls continue one count, and a later change to onChain is seen at once.
  ConfigIdSource Get() {
    ConfigIdSource s;
    // The count rises before use, so the first engine id is TestAddress(101, 3) and the second
    // TestAddress(102, 3), as the tests below expect.
    s.MakeNewVmEngineAddress = [this] { return TestAddress(static_cast<uint8_t>(100 + ++engines), 3); };
    s.MakeNewContractAddress = [this] { return TestAddress(static_cast<uint8_t>(50 + ++contracts), 2); };
    s.IsOnChain = [this](const types::Address& a) { return onChain.count(a) != 0; };
    return s;
  }
};

TEST(ConfigJson, KeysWithoutRegardToCaseAndTheWrittenForm) {
  Result<VmeConfig> v = DecodeVmeConfig(
      R"({"vmeid":"ab","NAME":"eng","grpc":"host:1","genesis":true,"VmeType":"EVM","Other":5,"name2":1})");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->VmeId, "ab");
  EXPECT_EQ(v->Name, "eng");
  EXPECT_EQ(v->GRpc, "host:1");
  EXPECT_TRUE(v->Genesis);
  EXPECT_EQ(v->VmeType, "EVM");
  // The writer has its own key spelling whatever case was read, and the unknown keys Other and
  // name2 are dropped.
  EXPECT_EQ(EncodeVmeConfig(*v), R"({"VmeId":"ab","Name":"eng","GRpc":"host:1","Genesis":true,"VmeType":"EVM"})");

  // The exact key wins over one that only matches without case; null and missing leave a field empty.
  Result<ContractConfig> c = DecodeContractConfig(R"({"name":"low","Name":"exact","File":null,"Address":"x\"y"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Name, "exact");
  EXPECT_EQ(c->File, "");
  EXPECT_EQ(EncodeContractConfig(*c), R"({"VmeId":"","Name":"exact","SysType":"","File":"","Address":"x\"y"})");
  Result<ContractConfig> back = DecodeContractConfig(EncodeContractConfig(*c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Address, "x\"y");

  Result<fnCallContract> call = DecodeFnCallContract(
      R"({"address":"C","abi":"a.abi","funcname":"f","funcargs":["1","x"],"amount":-5,"executeround":[9,10],"mode":"NVM"})");
  ASSERT_TRUE(call.ok()) << call.error().text();
  EXPECT_EQ(call->FuncArgs, (std::vector<std::string>{"1", "x"}));
  EXPECT_EQ(call->Amount, -5);
  EXPECT_EQ(call->ExecuteRound, (std::vector<int32_t>{9, 10}));
  EXPECT_EQ(call->Mode, "NVM");
}

TEST(ConfigJson, WrongTypesAndNonObjectsFail) {
  // The first four are no JSON object at all; the last two are objects with one field of the wrong
  // type, which is refused rather than converted.
  const char* vme[] = {"", "[]", "\"x\"", "{", R"({"VmeId":5})", R"({"Genesis":"true"})"};
  for (const char* t : vme) EXPECT_FALSE(DecodeVmeConfig(t).ok()) << t;
  // The large numbers sit one step outside their range: 9223372036854775808 is INT64_MAX + 1, and
  // 2147483648 and -2147483649 lie just past the two ends of int32_t. Such a value must fail, not
  // wrap.
  const char* calls[] = {
      R"({"FuncArgs":"1"})",          R"({"FuncArgs":[1]})",        R"({"Amount":1.5})",
      R"({"Amount":"1"})",            R"({"Amount":9223372036854775808})",
      R"({"ExecuteRound":[2147483648]})", R"({"ExecuteRound":[-2147483649]})", R"({"ExecuteRound":5})",
  };
  for (const char* t : calls) EXPECT_FALSE(GetFnContractCall(t).ok()) << t;
  Result<fnCallContract> edge = DecodeFnCallContract(
      R"({"Amount":-9223372036854775808,"ExecuteRound":[-2147483648,2147483647]})");
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->Amount, INT64_MIN);
  EXPECT_EQ(edge->ExecuteRound, (std::vector<int32_t>{INT32_MIN, INT32_MAX}));
}

TEST(ConfigFolder, FileKindsByExactExtension) {
  TempFolder dir;
  // x.VME differs in case, z.vme.updated ends in another extension and plain vme has no dot, so
  // none of them is an engine file; a.b.vme is one, since its last dot decides.
  for (const char* f : {"a.b.vme", "x.VME", "z.vme", "z.vme.updated", "c.cfg", "d.TestCall", "e.testcall", "vme"})
    WriteFileText(dir / f, "{}");
  std::filesystem::create_directory(dir / "sub.vme");
  Result<std::vector<std::string>> vmes = ListImportFiles(dir.path(), kEngineFileExt);
  ASSERT_TRUE(vmes.ok());
  EXPECT_EQ(*vmes, (std::vector<std::string>{"a.b.vme", "z.vme"}));
  Result<std::vector<std::string>> calls = ListImportFiles(dir.path(), kCallFileExt);
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(*calls, (std::vector<std::string>{"d.TestCall"}));
  // A missing folder is an error here, while the folder readers in the last test take it as
  // nothing to read.
  EXPECT_FALSE(ListImportFiles(dir / "missing", kEngineFileExt).ok());
  EXPECT_EQ(FileExtension("a.b.vme"), ".vme");
  EXPECT_EQ(FileExtension("noext"), "");
}

TEST(ConfigFolder, MainOrCompanionByModificationTime) {
  TempFolder dir;
  const std::string main = dir / "m.vme", comp = getModifyFile(main);
  EXPECT_EQ(comp, main + ".updated");
  struct Case {
    long mainTime, compTime;  // -1: the file is missing
    bool readMain;
  };
  // The main file is read when it has no companion or is strictly newer: 101 against 100 reads it,
  // 100 against 100 takes the companion. With both missing the answer is false.
  const Case cases[] = {{-1, -1, false}, {-1, 100, false}, {100, -1, true},
                        {100, 100, false}, {101, 100, true}, {100, 101, false}};
  for (const Case& c : cases) {
    std::filesystem::remove(main);
    std::filesystem::remove(comp);
    if (c.mainTime >= 0) {
      WriteFileText(main, "{}");
      SetMtime(main, c.mainTime);
    }
    if (c.compTime >= 0) {
      WriteFileText(comp, "{}");
      SetMtime(comp, c.compTime);
    }
    EXPECT_EQ(isFileModified(main, comp), c.readMain) << c.mainTime << " " << c.compTime;
  }
}

TEST(ConfigFolder, EngineIdIsGeneratedOnceAndKeptInTheCompanion) {
  TempFolder dir;
  IdSource ids;
  const std::string main = dir / "e.vme", comp = main + ".updated";
  WriteFileText(main, R"({"Name":"eng","VmeType":"EVM"})");
  SetMtime(main, 1000);

  std::optional<VmeConfig> first = readVmeFile(main, ids.Get());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ids.engines, 1);
  EXPECT_EQ(first->Id, TestAddress(101, 3));
  EXPECT_EQ(first->VmeId, TestAddress(101, 3).ToHex());
  EXPECT_EQ(ReadFileText(comp), EncodeVmeConfig(*first));
  EXPECT_EQ(FileMode(comp), 0644u);
  // The read has just written the companion with the current clock time. Set back to 2000, it is
  // newer than the main file at 1000 and older than the edit at 3000.
  SetMtime(comp, 2000);

  // The next start reads the newer companion and keeps the id.
  std::optional<VmeConfig> second = readVmeFile(main, ids.Get());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Id, first->Id);
  EXPECT_EQ(ids.engines, 1);

  // The main file edited after the companion, its engine not on the chain: a new id.
  WriteFileText(main, R"({"Name":"eng","VmeType":"EVM","GRpc":"h:1"})");
  SetMtime(main, 3000);
  // 3000 is past 2000, so the main file is read. It has no VmeId, and the companion's
  // TestAddress(101, 3) is not in onChain, so that id is given up.
  std::optional<VmeConfig> fresh = readVmeFile(main, ids.Get());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(ids.engines, 2);
  EXPECT_EQ(fresh->Id, TestAddress(102, 3));
  EXPECT_EQ(ReadFileText(comp), EncodeVmeConfig(*fresh));

  // Edited again, now with its engine on the chain: the id stays, and the
  // companion takes the edited record with that id.
  ids.onChain.insert(fresh->Id);
  // The previous read rewrote the companion, so its time is set back again; otherwise the edit at
  // 4000 would not count as newer.
  SetMtime(comp, 3500);
  WriteFileText(main, R"({"Name":"eng","VmeType":"EVM","GRpc":"h:2"})");
  SetMtime(main, 4000);
  std::optional<VmeConfig> kept = readVmeFile(main, ids.Get());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(ids.engines, 2);
  EXPECT_EQ(kept->Id, fresh->Id);
  EXPECT_EQ(kept->GRpc, "h:2");
  EXPECT_EQ(ReadFileText(comp), EncodeVmeConfig(*kept));
}

TEST(ConfigFolder, CompanionAloneIsReadAndNeverRewritten) {
  TempFolder dir;
  IdSource ids;
  const std::string main = dir / "lone.vme", comp = main + ".updated";
  WriteFileText(comp, R"({"Name":"eng"})");  // a companion without id and without main file
  std::optional<VmeConfig> c = readVmeFile(main, ids.Get());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(ids.engines, 1);
  // The id made for this read is in the returned record but is not saved: the companion keeps its
  // text unchanged.
  EXPECT_EQ(ReadFileText(comp), R"({"Name":"eng"})");
}

TEST(ConfigFolder, EngineIdTexts) {
  TempFolder dir;
  IdSource ids;
  const types::Address id = TestAddress(9, 3);
  const std::string hex = id.ToHex();
  // Blanks and quotes inside an id do not matter to the reader. The second insert adds a backslash
  // and a quote, which JSON decodes to one quote character.
  std::string spaced = hex;
  spaced.insert(10, " ");
  spaced.insert(20, "\\\"");
  struct Case {
    std::string vmeId;
    bool given;
  };
  const Case cases[] = {{hex, true}, {"0x" + hex, true}, {spaced, true}, {"\\\"0x" + hex + "\\\"", true},
                        {std::string(48, '0'), false}, {"xyz", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vmeId);
    const std::string main = dir / ("id" + std::to_string(n++) + ".vme");
    WriteFileText(main, "{\"Name\":\"e\",\"VmeId\":\"" + c.vmeId + "\"}");
    std::optional<VmeConfig> r = readVmeFile(main, ids.Get());
    ASSERT_EQ(r.has_value(), c.given);
    if (r) {
      EXPECT_EQ(r->Id, id);
    }
    EXPECT_FALSE(std::filesystem::exists(main + ".updated"));
  }
  // An unusable id text, such as xyz or 48 zeros, makes the read fail and is not replaced by a
  // generated id. The contract reader differs: it generates an address in that case.
  EXPECT_EQ(ids.engines, 0);
  // Not JSON, or not an object: nothing.
  WriteFileText(dir / "bad.vme", "[1]");
  EXPECT_FALSE(readVmeFile(dir / "bad.vme", ids.Get()).has_value());
  EXPECT_FALSE(readVmeFile(dir / "missing.vme", ids.Get()).has_value());
}

TEST(ConfigFolder, ContractAddressesAndEngines) {
  TempFolder dir;
  IdSource ids;
  VmeTable engines;
  engines["eng"].Id = TestAddress(3, 3);
  const types::Address defaultVme = TestAddress(4, 3);
  const types::Address given = TestAddress(5, 2);

  struct Case {
    const char* name;
    std::string json;
    types::Address address;  // blank: generated
    types::Address vme;
    bool companion;
  };
  // The case "named" resolves eng through the table for both fields, and "hex" takes its texts as
  // addresses. The other three get a generated address, and their VmeId, unknown or absent, falls
  // back to defaultVme.
  const Case cases[] = {
      {"named", R"({"VmeId":"eng","Address":"eng","SysType":"WASM"})", BaseContractAddress(TestAddress(3, 3)), TestAddress(3, 3), false},
      {"hex", R"({"VmeId":")" + TestAddress(6, 3).ToHex() + R"(","Address":")" + given.ToHex() + "\"}", given,
       TestAddress(6, 3), false},
      {"empty", R"({"VmeId":"zz-not-hex"})", types::Address{}, defaultVme, true},
      {"unparsable", R"({"Address":"not hex"})", types::Address{}, defaultVme, true},
      {"blank", R"({"Address":")" + std::string(48, '0') + "\"}", types::Address{}, defaultVme, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string main = dir / (std::string(c.name) + ".cfg");
    WriteFileText(main, c.json);
    // The id source serves all the cases and its count runs on, so each case compares with its own
    // start value.
    const int before = ids.contracts;
    std::optional<ContractFileRecord> r = readContractFile(main, engines, defaultVme, ids.Get());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->VmeId, c.vme);
    EXPECT_EQ(r->SysType, c.json.find("WASM") != std::string::npos ? "WASM" : "EVM");
    EXPECT_EQ(std::filesystem::exists(main + ".updated"), c.companion);
    if (c.address == types::Address{}) {
      EXPECT_EQ(ids.contracts, before + 1);
      EXPECT_EQ(r->ContractAddress.GetClass(), types::AccountClass_Contract);
      EXPECT_EQ(r->Config.Address, r->ContractAddress.ToHex());
      EXPECT_EQ(ReadFileText(main + ".updated"), EncodeContractConfig(r->Config));
      EXPECT_EQ(FileMode(main + ".updated"), 0644u);
    } else {
      EXPECT_EQ(ids.contracts, before);
      EXPECT_EQ(r->ContractAddress, c.address);
    }
  }
  // Byte 23 is the last of an address's 24 bytes and holds the class, so an engine address of
  // class 3 turns into a contract address.
  EXPECT_EQ(BaseContractAddress(TestAddress(3, 3))[23], types::AccountClass_Contract);
}

TEST(ConfigFolder, ContractOnTheChainKeepsItsAddressWhenTheMainFileIsEdited) {
  TempFolder dir;
  IdSource ids;
  const std::string main = dir / "c.cfg", comp = main + ".updated";
  WriteFileText(main, R"({"Name":"c","File":"x"})");
  SetMtime(main, 1000);
  // With an empty engine table and no VmeId the default engine applies. The address is generated
  // and saved in the companion, where the next read finds it.
  std::optional<ContractFileRecord> first = readContractFile(main, {}, TestAddress(1, 3), ids.Get());
  ASSERT_TRUE(first.has_value());
  ids.onChain.insert(first->ContractAddress);
  SetMtime(comp, 1500);
  WriteFileText(main, R"({"Name":"c","File":"y"})");
  SetMtime(main, 2000);
  std::optional<ContractFileRecord> again = readContractFile(main, {}, TestAddress(1, 3), ids.Get());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ContractAddress, first->ContractAddress);
  EXPECT_EQ(again->Config.File, "y");
  EXPECT_EQ(ids.contracts, 1);
  // Off the chain, an edit gives a new address.
  ids.onChain.clear();
  SetMtime(comp, 2500);
  WriteFileText(main, R"({"Name":"c","File":"z"})");
  SetMtime(main, 3000);
  std::optional<ContractFileRecord> moved = readContractFile(main, {}, TestAddress(1, 3), ids.Get());
  ASSERT_TRUE(moved.has_value());
  // The companion still holds the first address, but as that is no longer on the chain it is not
  // carried over to the edited record.
  EXPECT_NE(moved->ContractAddress, first->ContractAddress);
  EXPECT_EQ(ids.contracts, 2);
}

TEST(ConfigFolder, FolderReadersRegisterEnginesAndTableContracts) {
  TempFolder dir;
  IdSource ids;
  WriteFileText(dir / "a.vme", R"({"Name":"same","VmeId":")" + TestAddress(1, 3).ToHex() + "\"}");
  WriteFileText(dir / "b.vme", R"({"Name":"same","VmeId":")" + TestAddress(2, 3).ToHex() + R"(","Genesis":true})");
  // A zero id here, and the text that is not JSON in l.cfg, drop just their own file; the others
  // are still read.
  WriteFileText(dir / "c.vme", R"({"Name":"zero","VmeId":")" + std::string(48, '0') + "\"}");
  WriteFileText(dir / "k.cfg", R"({"VmeId":"same","Address":"same"})");
  WriteFileText(dir / "l.cfg", "not json");
  std::vector<types::Address> registered;
  VmeTable table;
  bool genesis = false;
  EXPECT_FALSE(CreateVmeFromConfigs(
      dir.path(), ids.Get(), [&](const VmeConfig& c) { registered.push_back(c.Id); }, table, genesis));
  // Both engines are registered, in file name order, though they share one name. The table has one
  // entry for that name, and the later b.vme takes it.
  EXPECT_EQ(registered, (std::vector<types::Address>{TestAddress(1, 3), TestAddress(2, 3)}));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table["same"].Id, TestAddress(2, 3));
  EXPECT_TRUE(genesis);

  // The engine table must be filled first: k.cfg gives same as its engine and its address, which
  // now means the engine of b.vme. The result is keyed by file name, not by contract name.
  std::map<std::string, ContractFileRecord> contracts = ReadContracts(dir.path(), table, TestAddress(9, 3), ids.Get());
  ASSERT_EQ(contracts.size(), 1u);
  EXPECT_EQ(contracts["k.cfg"].ContractAddress, BaseContractAddress(TestAddress(2, 3)));
  EXPECT_EQ(contracts["k.cfg"].VmeId, TestAddress(2, 3));

  bool g2 = false;
  VmeTable t2;
  // Without files there is no engine to register, so a null callback is enough.
  EXPECT_TRUE(CreateVmeFromConfigs(dir / "missing", ids.Get(), nullptr, t2, g2));
  EXPECT_TRUE(ReadContracts(dir / "missing", table, TestAddress(9, 3), ids.Get()).empty());
}

}  // namespace
}  // namespace qc::test::test_vme_importer
