#include "node/state/nodeconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "network/netsub/nodeid/nodeid.h"
#include "node/state/nodeflags.h"
#include "node/state/nodeledgers.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::state {
namespace {

namespace cfgtfs = std::filesystem;

struct CfgTempDir {
  CfgTempDir() { EXPECT_FALSE(path.empty()); }
  util::testsupport::TempFolder tmp{"nodecfg"};
  std::string path = tmp.str();
};

// Points the database folder flag at a test folder and back.
struct CfgDbLocation {
  explicit CfgDbLocation(const std::string& p) : saved(NodeFlags().dbLocation->Get()) { SetDbLocation(p); }
  ~CfgDbLocation() { NodeFlags().dbLocation->Store(saved); }
  std::string saved;
};

std::string cfgReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void cfgWriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned cfgMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A node identity as a file holds it: nodeid, netpublickey, netprivatekey.
struct cfgIdentity {
  std::string id, pub, sec;
};
std::string cfgHex(types::ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}
cfgIdentity cfgNewIdentity() {
  auto k = network::netsub::nodeid::NewNodeID();
  EXPECT_TRUE(k.ok());
  if (!k.ok()) return {};
  return {cfgHex(k->id), cfgHex(k->pk), cfgHex(k->sk)};
}
std::string cfgIdentityText(const std::string& id, const std::string& pub, const std::string& sec) {
  return "{\"nodeid\": \"" + id + "\", \"netpublickey\": \"" + pub + "\", \"netprivatekey\": \"" + sec +
         "\", \"networkid\": 60030}";
}

NodeConfig cfgWithIdentity() {
  NodeConfig c;
  SetNodeIDInConfig(c, "00aa11bb22cc33dd44ee55ff66778899aabbccddeeff00112233445566778899", "0badc0de", "5ec12e7");
  c.SetDefault(CFG_NETWORK_ID, int64_t{60030});
  return c;
}

TEST(NodeConfig, FirstStartWritesLowerCaseSortedPrivateFile) {
  CfgTempDir d;
  CfgDbLocation loc(d.path + "/deep/db");  // made with its parents
  NodeConfig c = cfgWithIdentity();
  EXPECT_TRUE(ReadConfig(c));
  EXPECT_EQ(c.ReadState(), ConfigReadState::Missing);
  EXPECT_FALSE(CheckConfigForStart(c));
  ASSERT_FALSE(WriteConfig(c, true));
  const std::string file = d.path + "/deep/db/config.json";
  EXPECT_EQ(cfgReadFile(file),
            "{\n"
            "  \"netprivatekey\": \"5ec12e7\",\n"
            "  \"netpublickey\": \"0badc0de\",\n"
            "  \"networkid\": 60030,\n"
            "  \"nodeid\": \"00aa11bb22cc33dd44ee55ff66778899aabbccddeeff00112233445566778899\"\n"
            "}");
  EXPECT_EQ(cfgMode(file), 0600u);
  // Nothing else is left in the folder (no temporary file).
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : cfgtfs::directory_iterator(d.path + "/deep/db")) ++entries;
  EXPECT_EQ(entries, 1u);

  // A later start reads it back: the saved identity wins over fresh defaults.
  NodeConfig again;
  SetNodeIDInConfig(again, "ffff", "fresh-pub", "fresh-priv");
  ASSERT_FALSE(ReadConfig(again));
  EXPECT_TRUE(again.HasRead());
  const NodeIdentity id = GetNodeIDInConfig(again);
  EXPECT_EQ(id.nodeID, c.GetString(CFG_NODE_ID));
  EXPECT_EQ(id.netPublicKey, "0badc0de");
  EXPECT_EQ(id.netPrivateKey, "5ec12e7");
  EXPECT_EQ(again.GetInt(CFG_NETWORK_ID), 60030);
}

TEST(NodeConfig, KeysMatchInAnyCase) {
  CfgTempDir d;
  cfgWriteFile(d.path + "/config.json",
               R"({"NodeId": "abc", "NETPUBLICKEY": "pk", "netPrivateKey": "sk", "NetworkID": 7, "Extra": [1]})");
  NodeConfig c;
  c.SetDefault("nodeid", "default");
  c.SetDefault("NetWorkId", int64_t{1});
  ASSERT_FALSE(c.ReadFrom({d.path}));
  EXPECT_EQ(c.GetString("NodeID"), "abc");
  EXPECT_EQ(c.GetString("netpublickey"), "pk");
  EXPECT_EQ(c.GetString("NetPrivateKey"), "sk");
  EXPECT_EQ(c.GetInt("networkid"), 7);
  EXPECT_EQ(c.GetString("NetworkID"), "7");
  EXPECT_EQ(c.GetString("missing"), "");
  EXPECT_FALSE(c.GetInt("nodeid").has_value());
  // Unknown keys survive a rewrite; everything is lower case.
  EXPECT_EQ(c.Render(),
            "{\n  \"extra\": [\n    1\n  ],\n  \"netprivatekey\": \"sk\",\n  \"netpublickey\": \"pk\",\n"
            "  \"networkid\": 7,\n  \"nodeid\": \"abc\"\n}");
  // A network id kept as text still reads as a number.
  NodeConfig t;
  ASSERT_FALSE(t.ReadText(R"({"networkid": "60030"})"));
  EXPECT_EQ(t.GetInt(CFG_NETWORK_ID), 60030);
}

TEST(NodeConfig, DamagedFileStopsTheStartAndIsKept) {
  const std::vector<std::string> damaged = {
      "", "{", "{\"nodeid\": \"abc\",}", "[1, 2]", "null", "\"text\"", "42", std::string("{\"a\":\0}", 8),
      // Too large to be read at all (a valid file is a few hundred bytes).
      "{\"nodeid\": \"" + std::string(MAX_CONFIG_FILE_SIZE, 'a') + "\"}",
      // Valid JSON nested 100,000 deep: refused before any recursive copy.
      "{\"nodeid\": " + std::string(99999, '[') + std::string(99999, ']') + "}",
  };
  for (const std::string& text : damaged) {
    CfgTempDir d;
    CfgDbLocation loc(d.path);
    const std::string file = d.path + "/config.json";
    cfgWriteFile(file, text);
    ::chmod(file.c_str(), 0644);
    NodeConfig c = cfgWithIdentity();
    Error err = ReadConfig(c);
    const std::string shown = text.substr(0, 40);
    EXPECT_TRUE(err) << shown;
    EXPECT_EQ(c.ReadState(), ConfigReadState::Unparseable) << shown;
    EXPECT_EQ(c.FilePath(), file);
    EXPECT_TRUE(CheckConfigForStart(c)) << shown;
    EXPECT_TRUE(WriteConfig(c, true)) << shown;
    EXPECT_EQ(cfgReadFile(file), text);
    EXPECT_EQ(cfgMode(file), 0644u);
  }
  // A folder in place of the file is no file to replace either.
  CfgTempDir d;
  CfgDbLocation loc(d.path);
  cfgtfs::create_directory(d.path + "/config.json");
  NodeConfig c = cfgWithIdentity();
  EXPECT_TRUE(ReadConfig(c));
  EXPECT_TRUE(CheckConfigForStart(c));
  EXPECT_TRUE(WriteConfig(c, true));
  EXPECT_TRUE(cfgtfs::is_directory(d.path + "/config.json"));
}

// A file that holds a part of the node's identity stops the start with an
// error naming the file and what is missing, and is not replaced; a whole
// identity, or none (the defaults then), starts.
TEST(NodeConfig, APartOfTheSavedIdentityStopsTheStartAndIsKept) {
  const std::string id = "\"nodeid\": \"" + std::string(64, 'a') + "\"";
  const std::string pub = "\"netpublickey\": \"0badc0de\"", sec = "\"netprivatekey\": \"5ec12e7\"";
  const std::string net = "\"networkid\": 60030";
  struct row {
    std::string text;
    std::string missing;  // empty: the start goes on
  };
  const row rows[] = {
      {"{" + id + ", " + pub + ", " + net + "}", "netprivatekey"},
      {"{" + id + ", " + pub + ", \"netprivatekey\": \"\", " + net + "}", "netprivatekey"},
      {"{" + id + ", " + sec + ", " + net + "}", "netpublickey"},
      {"{" + pub + ", " + sec + ", " + net + "}", "nodeid"},
      {"{" + id + ", " + net + "}", "netpublickey, netprivatekey"},
      {"{\"NetPrivateKey\": \"5ec12e7\", " + net + "}", "nodeid, netpublickey"},
      {[] {
         const cfgIdentity k = cfgNewIdentity();
         return cfgIdentityText(k.id, k.pub, k.sec);
       }(),
       ""},
      {"{" + net + "}", ""},
  };
  for (const row& r : rows) {
    CfgTempDir d;
    CfgDbLocation loc(d.path);
    const std::string file = d.path + "/config.json";
    cfgWriteFile(file, r.text);
    NodeConfig c = cfgWithIdentity();
    ASSERT_FALSE(ReadConfig(c)) << r.text;
    ASSERT_TRUE(c.HasRead()) << r.text;
    Error err = CheckConfigForStart(c);
    if (r.missing.empty()) {
      EXPECT_FALSE(err) << r.text << ": " << err.text();
      continue;
    }
    ASSERT_TRUE(err) << r.text;
    EXPECT_NE(err.text().find("config file " + file + " holds "), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(" but no " + r.missing + ": "), std::string::npos) << err.text();
    EXPECT_TRUE(WriteConfig(c, true)) << r.text;
    EXPECT_EQ(cfgReadFile(file), r.text);
  }
  // Without a file the defaults are the identity.
  CfgTempDir d;
  CfgDbLocation loc(d.path);
  NodeConfig c = cfgWithIdentity();
  EXPECT_TRUE(ReadConfig(c));
  EXPECT_FALSE(CheckConfigForStart(c));
}

// An identity whose keys are not one pair, or whose id is not its public
// key's, stops the start naming the file, and so does a folder with saved
// node data whose file holds none of the identity, or that has no file; the
// file is kept. A new or empty folder starts on the defaults' identity.
TEST(NodeConfig, AnIdentityThatDoesNotFitOrIsMissingBesideSavedDataStopsTheStart) {
  const cfgIdentity mine = cfgNewIdentity(), other = cfgNewIdentity();
  const std::string none = "{\"networkid\": 60030}";
  struct row {
    const char* name;
    std::optional<std::string> file;  // none: no config.json
    const char* data;                 // a ledger folder made with something in it, or null
    std::string want;                 // the error's telling part; empty: the start goes on
  };
  const row rows[] = {
      {"its own identity beside its data", cfgIdentityText(mine.id, mine.pub, mine.sec), HOLD_FOLDER, ""},
      {"another node's private key", cfgIdentityText(mine.id, mine.pub, other.sec), nullptr,
       "its netprivatekey is not the private key of its netpublickey"},
      {"another node's id", cfgIdentityText(other.id, mine.pub, mine.sec), HOLD_FOLDER,
       "its nodeid is not the id of its netpublickey"},
      {"an id that is not hexadecimal", cfgIdentityText(std::string(64, 'x'), mine.pub, mine.sec), nullptr,
       "its nodeid is not 64 hexadecimal digits"},
      {"a short public key", cfgIdentityText(mine.id, mine.pub.substr(2), mine.sec), nullptr,
       "its netpublickey is not a node public key"},
      {"no identity beside saved data", none, WORLD_FOLDER, "holds none of the node's identity"},
      {"no identity in a new folder", none, nullptr, ""},
      {"no file beside saved data", std::nullopt, LOCAL_LEDGER_FOLDER, "config.json with any of the node's identity"},
      {"no file in a new folder", std::nullopt, nullptr, ""},
  };
  for (const row& r : rows) {
    CfgTempDir d;
    CfgDbLocation loc(d.path);
    const std::string file = d.path + "/config.json";
    if (r.file) cfgWriteFile(file, *r.file);
    if (r.data) {
      cfgtfs::create_directories(d.path + r.data);
      cfgWriteFile(d.path + r.data + "/CURRENT", "x");
    }
    NodeConfig c = cfgWithIdentity();
    (void)ReadConfig(c);
    Error err = CheckConfigForStart(c);
    if (r.want.empty()) {
      EXPECT_FALSE(err) << r.name << ": " << err.text();
      continue;
    }
    ASSERT_TRUE(err) << r.name;
    EXPECT_NE(err.text().find(r.want), std::string::npos) << r.name << ": " << err.text();
    EXPECT_NE(err.text().find(file), std::string::npos) << r.name << ": the error names the file: " << err.text();
    if (!r.file) {
      EXPECT_FALSE(cfgtfs::exists(file)) << r.name;
    } else if (!r.data) {
      // A file whose identity does not fit is never replaced either.
      EXPECT_TRUE(WriteConfig(c, true)) << r.name;
      EXPECT_EQ(cfgReadFile(file), *r.file) << r.name;
    }
  }
  // An empty ledger folder is no saved data; a caller that reads no file
  // gives the identity itself.
  CfgTempDir d;
  CfgDbLocation loc(d.path);
  cfgtfs::create_directories(d.path + HOLD_FOLDER);
  NodeConfig c = cfgWithIdentity();
  (void)ReadConfig(c);
  EXPECT_FALSE(CheckConfigForStart(c));
  cfgWriteFile(d.path + HOLD_FOLDER + "/CURRENT", "x");
  EXPECT_TRUE(CheckConfigForStart(c));
  EXPECT_FALSE(CheckConfigForStart(cfgWithIdentity())) << "no read made";
}

// Nesting is counted outside strings; a file up to the limit reads, one
// level more is refused with a clear error.
TEST(NodeConfig, NestingUpToTheLimitReads) {
  auto nested = [](int depth, const std::string& inner) {
    return "{\"nodeid\": \"[{ab\\\"[\", \"x\": " + std::string(depth - 1, '[') + inner +
           std::string(depth - 1, ']') + "}";
  };
  NodeConfig ok;
  ASSERT_FALSE(ok.ReadText(nested(MAX_CONFIG_NESTING, "\"[[[[\""))) << "brackets inside strings do not count";
  EXPECT_EQ(ok.GetString(CFG_NODE_ID), "[{ab\"[");
  NodeConfig deep;
  Error err = deep.ReadText(nested(MAX_CONFIG_NESTING + 1, "1"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("deeper than 64 levels"), std::string::npos) << err.text();
  EXPECT_EQ(deep.GetString(CFG_NODE_ID), "") << "nothing of a refused file is taken";
}

TEST(NodeConfig, FolderOrderAndRewriteOfTheFoundFile) {
  CfgTempDir first, second;
  cfgWriteFile(second.path + "/config.json", R"({"nodeid": "second"})");
  ::chmod((second.path + "/config.json").c_str(), 0644);
  NodeConfig c;
  ASSERT_FALSE(c.ReadFrom({first.path, second.path}));
  EXPECT_EQ(c.GetString(CFG_NODE_ID), "second");
  EXPECT_EQ(c.FilePath(), second.path + "/config.json");
  // The found file is the one rewritten (whole, atomically, mode 0600).
  c.SetDefault(CFG_NETWORK_ID, int64_t{5});
  ASSERT_FALSE(c.WriteTo(c.FilePath()));
  EXPECT_EQ(cfgReadFile(second.path + "/config.json"), "{\n  \"networkid\": 5,\n  \"nodeid\": \"second\"\n}");
  EXPECT_EQ(cfgMode(second.path + "/config.json"), 0600u);
  EXPECT_FALSE(cfgtfs::exists(first.path + "/config.json"));
  // The first folder wins when both have one.
  cfgWriteFile(first.path + "/config.json", R"({"nodeid": "first"})");
  NodeConfig b;
  ASSERT_FALSE(b.ReadFrom({first.path, second.path}));
  EXPECT_EQ(b.GetString(CFG_NODE_ID), "first");
}

TEST(NodeConfig, NoStorageWritesNothing) {
  CfgTempDir d;
  CfgDbLocation loc(d.path + "/db");
  NodeConfig c = cfgWithIdentity();
  EXPECT_TRUE(ReadConfig(c));
  ASSERT_FALSE(WriteConfig(c, false));
  EXPECT_FALSE(cfgtfs::exists(d.path + "/db"));
}

TEST(NodeConfig, FailedWriteLeavesNothingBehind) {
  CfgTempDir d;
  EXPECT_TRUE(WriteFileAtomic(d.path + "/none/config.json", "{}", 0600));
  EXPECT_FALSE(cfgtfs::exists(d.path + "/none"));
  // The rename over a folder that holds something fails: the folder stays
  // and no temporary file is left beside it.
  cfgtfs::create_directories(d.path + "/config.json/x");
  EXPECT_TRUE(WriteFileAtomic(d.path + "/config.json", "{}", 0600));
  EXPECT_TRUE(cfgtfs::exists(d.path + "/config.json/x"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : cfgtfs::directory_iterator(d.path)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(NodeConfig, DatabaseFolderPerNode) {
  const std::string id1 = "0123456789abcdefAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string id2 = "0123456789abcdefBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  const std::string id3 = "f123456789abcdefAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  struct C {
    std::string loc;
    bool multi;
    std::string id;
    std::string want;
  };
  const std::vector<C> cases = {
      {"test_db", false, id1, "test_db"},
      {"test_db", true, id1, "test_db/0123456789abcdef"},
      {"test_db", true, id2, "test_db/0123456789abcdef"},  // same beginning: shared
      {"test_db", true, id3, "test_db/f123456789abcdef"},
      {"test_db", true, "", "test_db"},
      {"/data/x", true, "abc", "/data/x/abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(DBFolderFor(c.loc, c.multi, c.id), c.want) << c.id;

  // Through the flags and the configuration store.
  CfgDbLocation loc("test_db");
  const bool savedMulti = NodeFlags().multi->Get();
  NodeConfig cfg;
  cfg.SetDefault(CFG_NODE_ID, id3);
  EXPECT_EQ(GetDBFolder(cfg), "test_db");
  ASSERT_FALSE(flags::CommandLine().Parse({"-multi=true"}));
  EXPECT_EQ(GetDBFolder(cfg), "test_db/f123456789abcdef");
  NodeFlags().multi->Store(savedMulti);
}

// A restarted node with `multi` is made with a fresh node id again; it must
// find the identity it saved under its old id's folder, not start anew.
TEST(NodeConfig, MultiRestartFindsTheSavedIdentity) {
  CfgTempDir d;
  CfgDbLocation loc(d.path);
  const bool savedMulti = NodeFlags().multi->Get();
  NodeFlags().multi->Store(true);
  const std::string first = "aaaabbbbccccdddd" + std::string(48, '1');
  const std::string fresh = "0000111122223333" + std::string(48, '2');
  {
    NodeConfig cfg;
    SetNodeIDInConfig(cfg, first, "pub1", "priv1");
    EXPECT_TRUE(ReadConfig(cfg)) << "nothing saved yet";
    ASSERT_FALSE(WriteConfig(cfg, true));
  }
  ASSERT_TRUE(cfgtfs::exists(d.path + "/aaaabbbbccccdddd/config.json"));
  // Decoys: a folder without a file, one whose file names another id, a file
  // that is not in a folder named by an id.
  cfgtfs::create_directories(d.path + "/0123456789abcdef");
  cfgtfs::create_directories(d.path + "/1123456789abcdef");
  {
    std::ofstream(d.path + "/1123456789abcdef/config.json") << "{\"nodeid\": \"ffff\"}";
    cfgtfs::create_directories(d.path + "/other");
    std::ofstream(d.path + "/other/config.json") << "{\"nodeid\": \"other\"}";
  }
  NodeConfig again;
  SetNodeIDInConfig(again, fresh, "pub2", "priv2");
  ASSERT_FALSE(ReadConfig(again));
  const NodeIdentity id = GetNodeIDInConfig(again);
  EXPECT_EQ(id.nodeID, first);
  EXPECT_EQ(id.netPublicKey, "pub1");
  EXPECT_EQ(id.netPrivateKey, "priv1");
  EXPECT_EQ(GetDBFolder(again), d.path + "/aaaabbbbccccdddd");
  EXPECT_EQ(again.FilePath(), d.path + "/aaaabbbbccccdddd/config.json");
  // A node whose own folder has a file keeps it.
  NodeConfig own;
  SetNodeIDInConfig(own, "1123456789abcdef" + std::string(48, '3'), "p", "s");
  ASSERT_FALSE(ReadConfig(own));
  EXPECT_EQ(GetNodeIDInConfig(own).nodeID, "ffff");
  // Without `multi` nothing is looked for below the database folder.
  NodeFlags().multi->Store(false);
  NodeConfig single;
  SetNodeIDInConfig(single, fresh, "pub2", "priv2");
  EXPECT_TRUE(ReadConfig(single));
  EXPECT_EQ(GetNodeIDInConfig(single).nodeID, fresh);
  NodeFlags().multi->Store(savedMulti);
}

// A second node of the process keeps its own database root: it neither
// takes the identity saved below that root by the process's first node (a
// folder this process has open does not count as in use) nor one in the
// working directory, and the process-wide flags stay as they are.
TEST(NodeConfig, ANodeOfItsOwnLocationReadsOnlyItsOwnFolder) {
  CfgTempDir flagRoot, ownRoot, wd;
  CfgDbLocation loc(flagRoot.path);
  const bool savedMulti = NodeFlags().multi->Get();
  NodeFlags().multi->Store(false);
  const std::string first = "aaaabbbbccccdddd" + std::string(48, '1');
  const std::string fresh = "0000111122223333" + std::string(48, '2');
  cfgtfs::create_directories(ownRoot.path + "/aaaabbbbccccdddd");
  cfgWriteFile(ownRoot.path + "/aaaabbbbccccdddd/config.json", "{\"nodeid\": \"" + first + "\"}");
  cfgWriteFile(wd.path + "/config.json", "{\"nodeid\": \"" + first + "\"}");
  const cfgtfs::path wdBefore = cfgtfs::current_path();
  cfgtfs::current_path(wd.path);

  NodeConfig cfg;
  cfg.SetOwnLocation({ownRoot.path, true});
  SetNodeIDInConfig(cfg, fresh, "pub2", "priv2");
  EXPECT_TRUE(ReadConfig(cfg)) << "nothing of its own saved yet";
  EXPECT_EQ(GetNodeIDInConfig(cfg).nodeID, fresh);
  EXPECT_EQ(GetDBFolder(cfg), ownRoot.path + "/0000111122223333");
  ASSERT_FALSE(WriteConfig(cfg, true));
  EXPECT_TRUE(cfgtfs::exists(ownRoot.path + "/0000111122223333/config.json"));
  EXPECT_FALSE(cfgtfs::exists(flagRoot.path + "/config.json"));
  EXPECT_EQ(NodeFlags().dbLocation->Get(), flagRoot.path);
  EXPECT_FALSE(NodeFlags().multi->Get());
  // Its own file is found again.
  NodeConfig again;
  again.SetOwnLocation({ownRoot.path, true});
  SetNodeIDInConfig(again, fresh, "other", "other");
  ASSERT_FALSE(ReadConfig(again));
  EXPECT_EQ(GetNodeIDInConfig(again).netPublicKey, "pub2");
  // A node of the flags' location still reads the working directory.
  NodeConfig plain;
  SetNodeIDInConfig(plain, fresh, "pub3", "priv3");
  ASSERT_FALSE(ReadConfig(plain));
  EXPECT_EQ(GetNodeIDInConfig(plain).nodeID, first);

  cfgtfs::current_path(wdBefore);
  NodeFlags().multi->Store(savedMulti);
}

}  // namespace
}  // namespace qc::node::state
