/*
 * Checks the trace's text forms, its switch, its folders and the image comparison by reading back
 * the files that were written. TraceFolder gives a test a temporary folder and restores the global
 * settings afterwards, which matters because the switch, the folders and the current engine are
 * shared by the whole process. Hashes come from hashOf and expected file names are built with the
 * same format verbs as the code under test.
 */
#include "vmengine/evmengine/exec/evmdebug.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "types/contractlog/contractlog.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/evmengine_test.h"

namespace qc::vmengine::evmengine::exec {
namespace {

namespace lt = ledger::testing;
namespace fs = std::filesystem;
using evm::common::Hash;

// Binary mode keeps the "\r\n" endings as written. A missing file reads as an empty string, so a
// test that must tell missing from empty has to check existence as well.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points the trace (and the contract log writer) at a fresh folder.
struct TraceFolder {
  // The former folder is saved in the initializer list, before the body redirects the trace. Echo
  // is turned off for the log writer while the fixture lives.
  TraceFolder() : folder(tmp.Sub("Test_ContractLog")), before(contractLogFolder()) {
    types::contractlog::ResetForTest(folder);
    setContractLogFolder(folder);
    types::contractlog::EnableEcho = false;
  }
  ~TraceFolder() {
    // The switch is set back here because tests turn it off and may leave early on a failed
    // assertion.
    Test_ContractLog = true;
    types::contractlog::EnableEcho = true;
    // Back to the folder the program's tests write in.
    types::contractlog::ResetForTest(before);
    setContractLogFolder(before);
  }
  // tmp is declared first because folder is built from it; it is also destroyed last, after the
  // destructor body has pointed the trace elsewhere.
  lt::TempDir tmp;
  std::string folder, before;
};

// The value sits in the first byte, so hashes sort in the order of their numbers, which the
// expected lists rely on. The last byte is set too, so both ends of the printed hex are checked.
Hash hashOf(uint8_t b) {
  Hash h{};
  h[0] = b;
  h[31] = b;
  return h;
}

std::string hexOf(const Hash& h) { return util::strfmt::Sprintf("%x", types::ByteView(h.data(), h.size())); }

TEST(ContractDebugLog, SizeText) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 Bytes"},          {1023, "1023 Bytes"},       {1024, "1.00 KB"},
      {1536, "1.50 KB"},       {1048575, "1024.00 KB"},    {1048576, "1.00 MB"},
      {5u << 20, "5.00 MB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(getSizeToString(n), want) << n;
}

TEST(ContractDebugLog, LineForms) {
  types::Address vme{}, addr{};
  vme[0] = 0xAB, vme[1] = 0x01, vme[2] = 0x02, vme[3] = 0x03;
  addr[0] = 0x0C, addr[3] = 0xFF;
  EXPECT_EQ(contractLogLine(7, 21, vme, std::nullopt, "hello"), "R:7{21} [AB010203::] hello\r\n");
  // Only the first four bytes print, zeros included: 0C 00 00 FF gives "0C0000FF".
  EXPECT_EQ(contractLogLine(7, 21, vme, addr, "x"), "R:7{21} [AB010203::0C0000FF] x\r\n");
  // Only 24 non-zero bytes count as an address.
  EXPECT_FALSE(contractLogAddress(types::ByteView(types::Address{})));
  // The 20 bytes are not all zero, so it is the length alone that rejects them.
  EXPECT_FALSE(contractLogAddress(types::ByteView(addr.data(), 20)));
  EXPECT_EQ(contractLogAddress(types::ByteView(addr)), addr);
  EXPECT_EQ(contractLogFileName(vme), "Contract_[AB010203]");
  EXPECT_EQ(contractLogFileName(std::nullopt), "Contract_[00000000]");
}

TEST(ContractDebugLog, TraceLinesFollowTheSwitch) {
  TraceFolder tf;
  engine::ScriptedNodeVm node;
  node.host = lt::Addr(5);
  node.round = 12;
  // The round in the line comes from the node (12) and the VM round from the source (36), so the
  // expected text starts with "R:12{36}".
  ContractLogSource src{&node, 36, engine::TestEngineId()};
  const fs::path file = fs::path(tf.folder) / (contractLogFileName(node.host) + ".log");
  const std::string withZero = contractLogLine(12, 36, engine::TestEngineId(), std::nullopt, "zero address");

  Test_ContractLog = false;
  saveContractLogOf(src, types::ByteView(types::Address{}), "zero address");
  Test_SaveHashList(node.host, "H", {hashOf(1)}, hashOf(2));
  // Neither the line nor the hash list may create even the folder while the switch is off.
  EXPECT_FALSE(fs::exists(tf.folder));
  // The folder is made by hand so that the reset has something it could remove.
  fs::create_directories(tf.folder);
  ResetContractLogFolder();
  EXPECT_TRUE(fs::exists(tf.folder)) << "no clean-up with the switch off";

  Test_ContractLog = true;
  saveContractLogOf(src, types::ByteView(types::Address{}), "zero address");
  // Comparing the whole file also shows that the call made with the switch off left nothing
  // behind.
  EXPECT_EQ(readFile(file), withZero);
  Test_SaveHashList(node.host, "H", {hashOf(1), hashOf(3)}, hashOf(2));
  const fs::path list =
      fs::path(tf.folder) / "StateDB" / util::strfmt::Sprintf("H_%s_[%.4X].txt", hexOf(hashOf(2)), *node.host);
  EXPECT_EQ(readFile(list), hexOf(hashOf(1)) + "\r\n" + hexOf(hashOf(3)) + "\r\n");
  // This is mode 0644 as it comes out under a umask that leaves the read bits, such as 022.
  EXPECT_EQ(fs::status(list).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  ResetContractLogFolder();
  EXPECT_FALSE(fs::exists(tf.folder));
}

// A node's start places the whole trace (the lines, the dumps, the
// contract log writer's files) below the node's own folder, and a start
// removes what the previous run left there: nothing goes into the working
// directory, and a new node folder starts with no trace. Before, the trace
// lay in "Test_ContractLog" of the working directory, whatever folder the
// node's data was in.
TEST(ContractDebugLog, ANodesTraceLiesBelowItsOwnFolder) {
  TraceFolder tf;
  const fs::path node = fs::path(tf.tmp.Sub("node"));
  fs::create_directories(node / "Test_ContractLog");
  { std::ofstream(node / "Test_ContractLog" / "left.log") << "a run before"; }
  // The fixture has already pointed the trace at tf.folder, so this call has to move both the
  // dumps and the log writer's files; the two folder checks below cover one each.
  PlaceContractTrace(node.string());
  EXPECT_FALSE(fs::exists(node / "Test_ContractLog" / "left.log")) << "the previous run's trace stays";
  EXPECT_EQ(contractLogFolder(), (node / "Test_ContractLog").string());
  EXPECT_EQ(types::contractlog::Folder(), (node / "Test_ContractLog").string());

  engine::ScriptedNodeVm vm;
  vm.host = lt::Addr(6);
  saveContractLogOf(ContractLogSource{&vm, 1, engine::TestEngineId()}, types::ByteView(types::Address{}), "line");
  Test_SaveHashList(vm.host, "H", {hashOf(1)}, hashOf(2));
  EXPECT_TRUE(fs::exists(node / "Test_ContractLog" / (contractLogFileName(vm.host) + ".log")));
  EXPECT_TRUE(fs::exists(node / "Test_ContractLog" / "StateDB"));
  // tf.folder was never created, so its absence shows that neither writer still uses the former
  // setting.
  EXPECT_FALSE(fs::exists(fs::path(tf.folder))) << "written where the trace was before";
}

TEST(ContractDebugLog, PackageLineNeedsALiveCurrentEngine) {
  TraceFolder tf;
  network::BusCluster c;
  auto e = std::make_unique<engine::EngineUnderTest>();
  e->Make(&c.Add(0, 1), 10, nullptr, lt::Addr(1));
  const fs::path file = fs::path(tf.folder) / (contractLogFileName(lt::Addr(1)) + ".log");
  // The pointer is global, so it is cleared here in case an earlier test left an engine in it.
  debug_currentContext = nullptr;
  Test_SaveContractLog({}, "before");
  EXPECT_FALSE(fs::exists(file));

  e->ct->OnTimer(0);  // a tick makes the engine the current one
  ASSERT_EQ(debug_currentContext.load(), e->ct.get());
  Test_SaveContractLog({}, "during");
  // The file must hold this one line exactly, so the "before" call added nothing to it either.
  EXPECT_EQ(readFile(file), contractLogLine(e->node.round, e->ct->VmRound(), engine::TestEngineId(), std::nullopt, "during"));

  // A destroyed engine is no longer the current one: no line reads freed memory.
  e.reset();
  EXPECT_EQ(debug_currentContext.load(), nullptr);
  Test_SaveContractLog({}, "after");
  // The search is for the text and not for a missing file, because the "during" line is still
  // there.
  EXPECT_EQ(readFile(file).find("after"), std::string::npos);
}

TEST(ContractDebugLog, FullImageComparison) {
  TraceFolder tf;
  const types::Address host = lt::Addr(6);
  const Hash prevRoot = hashOf(0x10), newRoot = hashOf(0x20);
  // previous image {1,2,3}, new {1,4}: nodes 2 and 3 are lost
  TrieImage prev{{hashOf(3), {1}}, {hashOf(1), {1, 2}}, {hashOf(2), {1, 2, 3}}};
  TrieImage next{{hashOf(1), {1, 2}}, {hashOf(4), {9, 9, 9, 9}}};
  auto collect = [&](const Hash& root) -> Result<TrieImage> {
    if (root == prevRoot) return prev;
    if (root == newRoot) return next;
    // Roots other than the two known ones fail, which the last part of the test uses for both the
    // new and the previous image.
    return Error::Text("missing root");
  };
  auto key = [](const Hash& h) { return std::vector<uint8_t>(h.begin(), h.end()); };
  // Each case varies only the prune keys against the same lost nodes {2,3}. The second case pins
  // down that equal counts, {2,9} against {2,3}, report nothing.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> prune;
    std::vector<Hash> mismatch;
  } cases[] = {
      {"fewer keys: lost nodes not pruned", {key(hashOf(2))}, {hashOf(3)}},
      {"as many keys, other nodes: no mismatch", {key(hashOf(2)), key(hashOf(9))}, {}},
      {"more keys: keys not lost", {key(hashOf(2)), key(hashOf(3)), key(hashOf(8))}, {hashOf(8)}},
      {"short keys are ignored", {key(hashOf(2)), std::vector<uint8_t>(31, 2)}, {hashOf(3)}},
  };
  const fs::path dump = fs::path(tf.folder) / "StateDB";
  const std::string root = hexOf(newRoot);
  // The double underscore is the one ending the head "OVR_" plus the one the file name format
  // adds.
  const std::string ovr = util::strfmt::Sprintf("OVR__%s_[%.4X].txt", root, host);
  Test_ContractLog = false;  // the comparison writes regardless
  for (const auto& c : cases) {
    // Dump files are appended to, so without this the second case would find the lost hashes twice
    // in the LOS file.
    fs::remove_all(dump);
    FullImageReport rep = Test_FullImage(collect, prevRoot, newRoot, c.prune, host);
    // The count is that of the new image {1,4}, not of the previous one with three nodes.
    EXPECT_EQ(rep.nodes, 2u) << c.name;
    EXPECT_EQ(rep.lost, (std::vector<Hash>{hashOf(2), hashOf(3)})) << c.name;
    EXPECT_EQ(rep.mismatch, c.mismatch) << c.name;
    EXPECT_EQ(fs::exists(dump / ovr), !c.mismatch.empty()) << c.name;
    EXPECT_EQ(readFile(dump / util::strfmt::Sprintf("LOS__%s_[%.4X].txt", root, host)),
              hexOf(hashOf(2)) + "\r\n" + hexOf(hashOf(3)) + "\r\n")
        << c.name;
    const std::string all = readFile(dump / util::strfmt::Sprintf("ALL_%s_[%.4X].txt", root, host));
    EXPECT_NE(all.find(hexOf(hashOf(4)) + " : 4 Bytes\r\n"), std::string::npos) << c.name;
    EXPECT_NE(all.find(hexOf(hashOf(1)) + " : 2 Bytes\r\n"), std::string::npos) << c.name;
  }

  // The new image cannot be collected: nothing is written. The previous one
  // cannot: only the whole image is.
  fs::remove_all(dump);
  EXPECT_EQ(Test_FullImage(collect, prevRoot, hashOf(0x30), {}, host).nodes, 0u);
  // Either a missing folder or an empty one passes; what matters is that no dump file exists.
  EXPECT_FALSE(fs::exists(dump) && !fs::is_empty(dump));
  FullImageReport rep = Test_FullImage(collect, hashOf(0x31), newRoot, {}, host);
  EXPECT_TRUE(rep.lost.empty());
  // The single entry is the ALL file: without the previous image there are no LOS or OVR lists.
  EXPECT_EQ(std::distance(fs::directory_iterator(dump), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::exec
