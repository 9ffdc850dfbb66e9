#include "network/peerxnet/pxnet/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "network/netsub/prober/prenv/prenv.h"
#include "network/peerxnet/pxenv/pxenv.h"
#include "network/peerxnet/util/util.h"
#include "network/peerxnet/util/tempwd_test.h"

namespace qc::network::peerxnet::pxnet {
namespace {

namespace fs = std::filesystem;

class PxImportConfig : public util::testing::TempWd {
 protected:
  std::string read(const fs::path& p) { return readRaw(p); }
  void write(const fs::path& p, const std::string& s) { writeRaw(p, s); }
};

TEST_F(PxImportConfig, GivenSettingsAreWrittenOnceAndUsed) {
  pxconfig::CommonConfig c;
  c.NetworkID = 60131;
  c.Bootnode = "1.2.3.4:30803";
  c.MotherPath = "net,{1}";
  auto r = ImportConfig(c);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, c);
  EXPECT_EQ(pxenv::MOTHER_PATH, "net,{1}");
  const fs::path base = dir / "net,{1}";
  EXPECT_EQ(read(base / "pxnet.bootnodes.json"), R"(["1.2.3.4:30803","#boot.invalid:30803"])");
  const std::string file = read(base / "pxnet.config.json");
  EXPECT_EQ(file.rfind("{\n\t\"networkid\":60131,\n\t\"minorid\":0,", 0), 0u) << file;
  // The file reads back to the same settings, the mother path unchanged.
  pxconfig::CommonConfig back;
  ASSERT_FALSE(back.FromJSON(file));
  EXPECT_EQ(back, c);
  // An existing file is neither read nor replaced when settings are given.
  pxconfig::CommonConfig other = c;
  other.NetworkID = 1;
  ASSERT_TRUE(ImportConfig(other).ok());
  EXPECT_EQ(read(base / "pxnet.config.json"), file);
}

// The boot list after a node that boots from itself took another port:
// each entry of the asked address names the held one, the rest stay.
TEST_F(PxImportConfig, ReplaceBootNodeRenamesOnlyThatEntry) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no list
    const char* after;
  };
  const Case cases[] = {
      {"written list", R"(["127.0.0.1:30807","#boot.invalid:30803"])",
       R"(["127.0.0.1:30808","#boot.invalid:30803"])"},
      {"twice, among others", "\xEF\xBB\xBF[\"10.0.0.1:1\", \"127.0.0.1:30807\", \"127.0.0.1:30807\"]",
       R"(["10.0.0.1:1","127.0.0.1:30808","127.0.0.1:30808"])"},
      {"no such entry", R"(["10.0.0.1:1"])", R"(["10.0.0.1:1"])"},
  };
  pxenv::MOTHER_PATH.clear();
  const fs::path list = dir / "pxnet.bootnodes.json";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    write(list, k.before);
    EXPECT_FALSE(ReplaceBootNode("127.0.0.1:30807", "127.0.0.1:30808"));
    EXPECT_EQ(read(list), k.after);
  }
  write(list, "{\"a\":1}");
  EXPECT_EQ(ReplaceBootNode("127.0.0.1:30807", "127.0.0.1:30808").text(), "the boot list is not a JSON array");
  EXPECT_EQ(read(list), "{\"a\":1}");
  fs::remove(list);
  EXPECT_FALSE(ReplaceBootNode("127.0.0.1:30807", "127.0.0.1:30808"));
  EXPECT_FALSE(fs::exists(list));
}

TEST_F(PxImportConfig, NoSettingsReadTheFileAndPickABootNode) {
  write(dir / "pxnet.config.json", "\xEF\xBB\xBF{\"networkid\":5,\"compress\":true}");
  write(dir / "pxnet.bootnodes.json", R"(["9.9.9.9:1","[::1]:2","#x:3"])");
  auto r = ImportConfig(std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->NetworkID, 5);
  EXPECT_TRUE(r->Encrypt);  // starts on
  EXPECT_TRUE(r->Compress);
  EXPECT_EQ(r->Bootnode, "9.9.9.9:1");
  EXPECT_EQ(r->Bootnode6, "[::1]:2");
}

// Folders made before the settings carried the peer tables' sizes hold a
// zero "delta" and "replacement" in their file; a file may also lack them.
// Read, such values take the peer tables' current settings (zero sizes left
// a node with no peer to dial); sizes the file sets are kept.
TEST_F(PxImportConfig, AFileWithoutPeerTableSizesTakesThePeerTablesSettings) {
  namespace prenv = netsub::prober::prenv;
  const prenv::ClosestPeerSize d = prenv::Delta;
  const int64_t rep = prenv::Replacement;
  ASSERT_GT(d.Intra, 0);
  ASSERT_GT(d.Inter, 0);
  ASSERT_GT(rep, 0);
  write(dir / "pxnet.bootnodes.json", R"(["9.9.9.9:1"])");
  struct row {
    const char* file;
    pxconfig::DeltaSize delta;
    int64_t replacement;
  };
  const row rows[] = {
      {"{\n\t\"networkid\":5,\n\t\"delta\":{\n\t\t\"Inter\":0,\n\t\t\"Intra\":0\n\t},\n\t\"replacement\":0\n}",
       {d.Intra, d.Inter}, rep},
      {R"({"networkid":5})", {d.Intra, d.Inter}, rep},
      {R"({"networkid":5,"delta":{}})", {d.Intra, d.Inter}, rep},
      {R"({"networkid":5,"delta":{"Intra":-3,"Inter":7},"replacement":-1})", {d.Intra, 7}, rep},
      {R"({"networkid":5,"delta":{"Intra":9,"Inter":3},"replacement":2})", {9, 3}, 2},
  };
  for (const row& r : rows) {
    write(dir / "pxnet.config.json", r.file);
    auto got = ImportConfig(std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error().text() << " " << r.file;
    EXPECT_EQ(got->NetworkID, 5) << r.file;
    EXPECT_EQ(got->Delta, r.delta) << r.file;
    EXPECT_EQ(got->Replacement, r.replacement) << r.file;
  }
  EXPECT_EQ(prenv::Delta, d) << "reading applies nothing";
}

TEST_F(PxImportConfig, Failures) {
  EXPECT_EQ(ImportConfig(std::nullopt).error().text(), "File not found pxnet.config.json");
  write(dir / "pxnet.config.json", R"({"networkid":"x"})");
  EXPECT_EQ(ImportConfig(std::nullopt).error().text(), "Illigal common config file");
  write(dir / "pxnet.config.json", R"({"networkid":1})");
  EXPECT_EQ(ImportConfig(std::nullopt).error().text(), "File not found pxnet.bootnodes.json");
  write(dir / "pxnet.bootnodes.json", R"(["#a:1"])");
  EXPECT_EQ(ImportConfig(std::nullopt).error().text(), "No boot node");
}

TEST(PxnetTables, MonitorNames) {
  EXPECT_EQ(WCMD().Number("NOM_WATCH_BLOCK_RELAY"), 131);
  EXPECT_EQ(WCMD().String(140), "NOM_WATCH_MSG");
  EXPECT_FALSE(WATCHER_NODEID_FIXED().IsEmpty());
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
