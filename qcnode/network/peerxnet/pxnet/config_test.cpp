#include "network/peerxnet/pxnet/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
