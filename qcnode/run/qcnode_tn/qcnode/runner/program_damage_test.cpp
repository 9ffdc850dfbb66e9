// The program qcnode over a node folder that is damaged: a configuration
// file that cannot be read, whose network id cannot be determined, that
// holds a part of the node's identity or one that does not fit together, a
// folder of saved data without its identity, a host record that its seal
// does not open, a store whose table is cut, and a ledger record that cannot
// be read stop the start with a clear error and change nothing in the folder; only a proven change of network moves the
// old data aside, host keys and all. A start over an undamaged folder writes
// the host records no more. Every start here ends by itself or by the RPC
// command "kill".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "network/netsub/nodeid/nodeid.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "util/strfmt/strfmt.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/leveldbstorage/storedtree_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_END_WAIT;
using testing::PROGRAM_START_WAIT;
using testing::TempFolder;
namespace dmfs = std::filesystem;

// The modification times of the files below `root` (relative names).
std::map<std::string, dmfs::file_time_type> dmTimes(const std::string& root) {
  std::map<std::string, dmfs::file_time_type> out;
  std::error_code ec;
  for (dmfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out[dmfs::relative(it->path(), root).string()] = it->last_write_time(ec);
  return out;
}

// The stored bytes of one record of the LevelDB store in `folder`.
std::string dmRecord(const std::string& folder, const char* key) {
  util::storage::leveldbstorage::LevelDBStorage store;
  if (store.Open(folder, 0)) return "cannot open " + folder;
  Result<util::storage::Bytes> v = store.Read(util::storage::TextKey(key));
  store.Close();
  return v.ok() ? std::string(v->begin(), v->end()) : "no record " + std::string(key);
}

std::string dmRead(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A developer-network node folder made by one start that ended on "kill".
struct dmNodeFolder {
  TempFolder dir;
  std::string node, db, config;
  dmNodeFolder() {
    node = dir.str() + "/qcnode-devnet";
    db = node + "/test_db";
    config = db + "/config.json";
    RunUntilKill();
  }
  // One start that runs until the RPC command "kill"; its error output.
  std::string RunUntilKill() {
    const int port = FreeLoopbackPort();
    std::string err;
    {
      NodeProcess p(QC_QCNODE_PROGRAM, testing::DevnetArgs(port), dir.str());
      EXPECT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
      EXPECT_EQ(testing::KillProgram(p, port), "");
      err = p.Output(true);
      out = p.Output(false);
    }
    dmfs::remove(dir.str() + "/stdout.txt");
    dmfs::remove(dir.str() + "/stderr.txt");
    return err;
  }
  std::string out;  // the standard output of the last RunUntilKill
  // Starts the program once more for a start that is to fail: its exit code
  // (none when it still runs after the wait) and its output.
  struct run {
    std::optional<int> code;
    std::string out, err;
  };
  run Start() {
    const int port = FreeLoopbackPort();
    run r;
    {
      NodeProcess p(QC_QCNODE_PROGRAM, testing::DevnetArgs(port), dir.str());
      r.code = p.Wait(PROGRAM_END_WAIT);
      r.out = p.Output(false);
      r.err = p.Output(true);
    }
    dmfs::remove(dir.str() + "/stdout.txt");
    dmfs::remove(dir.str() + "/stderr.txt");
    return r;
  }
};

TEST(QcnodeProgramDamage, AConfigThatCannotBeReadStopsTheStartAndKeepsEveryFile) {
  dmNodeFolder f;
  const std::string good = dmRead(f.config);
  ASSERT_NE(good.find("networkid"), std::string::npos) << good;
  ASSERT_TRUE(dmfs::is_directory(f.db + "/hold/host")) << "the host account's keys";
  nlohmann::json withId = nlohmann::json::parse(good);
  auto idText = [&](const std::string& literal) {
    std::string t = withId.dump(2);
    const std::string id = withId["networkid"].dump();
    return t.replace(t.find("\"networkid\": " + id), 13 + id.size(), "\"networkid\": " + literal);
  };
  nlohmann::json halfIdentity = nlohmann::json::parse(good);
  ASSERT_TRUE(halfIdentity.contains("netprivatekey")) << good;
  halfIdentity.erase("netprivatekey");
  std::mt19937 gen(7);
  std::string noise(600, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  struct row {
    const char* name;
    std::string text;  // the file's new content
    bool folder;       // a folder in place of the file
  };
  const row rows[] = {
      {"truncated", good.substr(0, good.size() / 2), false},
      {"empty", "", false},
      {"an array", "[]", false},
      {"random bytes", noise, false},
      {"2 MB", "{\"nodeid\": \"" + std::string(2 << 20, 'a') + "\"}", false},
      {"a folder in its place", "", true},
      {"networkid -1", idText("-1"), false},
      {"networkid 2^70", idText("1180591620717411303424"), false},
      {"networkid \"abc\"", idText("\"abc\""), false},
      {"no networkid", "{\"nodeid\": \"00\"}", false},
      {"nested 100,000 deep", "{\"nodeid\": " + std::string(100000, '[') + std::string(100000, ']') + "}", false},
      {"no netprivatekey", halfIdentity.dump(2), false},
  };
  for (const row& r : rows) {
    dmfs::remove(f.config);
    if (r.folder) {
      dmfs::create_directory(f.config);
      std::ofstream(f.config + "/inside") << "x";
    } else {
      std::ofstream(f.config, std::ios::binary) << r.text;
    }
    const auto before = util::testsupport::FileTree(f.node);
    const auto hostTimes = dmTimes(f.db + "/hold/host");
    const auto run = f.Start();
    ASSERT_TRUE(run.code) << r.name << ": the node runs on\n" << run.err;
    EXPECT_EQ(*run.code, 1) << r.name;
    EXPECT_NE(run.out.find("The saved node configuration cannot be read"), std::string::npos) << r.name << run.out;
    EXPECT_NE(run.err.find("checking networkid: "), std::string::npos) << r.name;
    EXPECT_NE(run.err.find(f.config), std::string::npos) << r.name << ": the error names the file\n" << run.err;
    EXPECT_EQ(run.err.find("remove ledger data"), std::string::npos) << r.name;
    EXPECT_EQ(run.err.find("host account created"), std::string::npos) << r.name << ": a new identity was made";
    EXPECT_TRUE(util::testsupport::FileTree(f.node) == before) << r.name << ": a file of the folder changed";
    EXPECT_TRUE(dmTimes(f.db + "/hold/host") == hostTimes) << r.name << ": the host table was opened";
    dmfs::remove_all(f.config);
    std::ofstream(f.config, std::ios::binary) << good;
  }
}

// An environment variable set for the programs started meanwhile, and back.
struct dmEnv {
  std::string name;
  std::optional<std::string> before;
  dmEnv(const char* n, const std::string& value) : name(n) {
    if (const char* v = std::getenv(n)) before = v;
    ::setenv(n, value.c_str(), 1);
  }
  ~dmEnv() {
    if (before) ::setenv(name.c_str(), before->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// The host-key seal the folder's host was sealed with missing (another
// XDG_CONFIG_HOME, as for another user), or another seal in its place: the
// start stops with an error naming the host table and the seal file it
// needs, makes no host account in place of the saved one, moves no key file
// aside and leaves the folder byte for byte as it was; no seal file is made.
// With its own seal again the node resumes its host.
TEST(QcnodeProgramDamage, AHostRecordThatDoesNotUnsealStopsTheStartAndChangesNothing) {
  dmNodeFolder f;
  TempFolder other;
  const std::string otherSeal = other.str() + "/qcnode/hostkey.seal";
  struct row {
    const char* name;
    bool sealThere;  // a seal file of another key in the other configuration folder
  };
  for (const row r : {row{"the seal file missing", false}, row{"another seal file", true}}) {
    SCOPED_TRACE(r.name);
    if (r.sealThere) {
      dmfs::create_directories(other.str() + "/qcnode");
      std::ofstream(otherSeal, std::ios::binary) << std::string(32, 'k');
    }
    const auto before = util::testsupport::FileTree(f.node);
    const auto run = [&] {
      dmEnv xdg("XDG_CONFIG_HOME", other.str());
      return f.Start();
    }();
    ASSERT_TRUE(run.code) << "the node runs on\n" << run.err;
    EXPECT_EQ(*run.code, 1);
    EXPECT_NE(run.err.find("the saved host record in " + f.db + "/hold/host cannot be unsealed with the host-key "
                           "seal file " + otherSeal),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("host account created"), std::string::npos) << "a new host was made";
    EXPECT_TRUE(util::testsupport::FileTree(f.node) == before) << "a file of the folder changed";
    EXPECT_EQ(dmfs::exists(otherSeal), r.sealThere);
    if (r.sealThere) {
      EXPECT_EQ(dmRead(otherSeal), std::string(32, 'k'));
    }
  }
  const std::string err = f.RunUntilKill();
  EXPECT_NE(err.find("resume with saved host"), std::string::npos) << err;
}

// A folder with saved node data whose identity is gone (config.json deleted,
// or holding none of the three fields) or does not fit together (another
// node's private key beside the public key, another node's id beside the
// node's keys) stops the start with an error naming the file, and nothing in
// the folder changes; the node never runs its saved ledger and host under a
// new or borrowed identity.
TEST(QcnodeProgramDamage, AnIdentityThatIsGoneOrDoesNotFitStopsTheStartAndChangesNothing) {
  dmNodeFolder f;
  const std::string good = dmRead(f.config);
  const nlohmann::json saved = nlohmann::json::parse(good);
  auto other = network::netsub::nodeid::NewNodeID();
  ASSERT_TRUE(other.ok());
  auto hex = [](types::ByteView b) {
    std::string out;
    for (uint8_t c : b) out += util::strfmt::Sprintf("%02x", c);
    return out;
  };
  auto with = [&](const char* key, const std::string& value) {
    nlohmann::json j = saved;
    j[key] = value;
    return j.dump(2);
  };
  struct row {
    const char* name;
    std::optional<std::string> text;  // none: the file deleted
    std::string says;
  };
  const row rows[] = {
      {"config.json deleted", std::nullopt,
       "holds saved node data (hold, w, l) but there is no " + f.config + " with any of the node's identity"},
      {"none of the identity", nlohmann::json{{"networkid", saved["networkid"]}}.dump(2),
       "but its config file " + f.config + " holds none of the node's identity"},
      {"another node's private key", with("netprivatekey", hex(other->sk)),
       "config file " + f.config + ": its netprivatekey is not the private key of its netpublickey"},
      {"another node's id", with("nodeid", hex(types::ByteView(other->id.data(), other->id.size()))),
       "config file " + f.config + ": its nodeid is not the id of its netpublickey"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    dmfs::remove(f.config);
    if (r.text) std::ofstream(f.config, std::ios::binary) << *r.text;
    const auto before = util::testsupport::FileTree(f.node);
    const auto run = f.Start();
    ASSERT_TRUE(run.code) << "the node runs on\n" << run.err;
    EXPECT_EQ(*run.code, 1);
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("host account created"), std::string::npos) << "a new identity was made";
    EXPECT_TRUE(util::testsupport::FileTree(f.node) == before) << "a file of the folder changed";
    std::ofstream(f.config, std::ios::binary | std::ios::trunc) << good;
  }
  const std::string err = f.RunUntilKill();
  EXPECT_NE(err.find("resume with saved host"), std::string::npos) << err;
}

// A start that finds the host and shard it saved writes neither record
// again: the sealed host key keeps its bytes (a new seal has a new nonce).
TEST(QcnodeProgramDamage, ARestartLeavesTheStoredHostRecordAsItWas) {
  dmNodeFolder f;
  const std::string host = dmRecord(f.db + "/hold/host", "Host");
  const std::string shard = dmRecord(f.db + "/hold/host", "LocalShardNum");
  ASSERT_EQ(host.size(), 24u + 61u + 33u) << host;
  const std::string err = f.RunUntilKill();
  EXPECT_NE(err.find("resume with saved host"), std::string::npos) << err;
  EXPECT_TRUE(dmRecord(f.db + "/hold/host", "Host") == host) << "the host record was written again";
  EXPECT_EQ(dmRecord(f.db + "/hold/host", "LocalShardNum"), shard);
}

// A saved network id other than the one the node now runs on is a proven
// change of network: the old folder is moved aside whole (host keys
// included, byte for byte) and the node starts anew.
TEST(QcnodeProgramDamage, AProvenNetworkChangeMovesTheOldDataAsideWithTheHostKeys) {
  dmNodeFolder f;
  nlohmann::json cfg = nlohmann::json::parse(dmRead(f.config));
  const int64_t net = cfg["networkid"].get<int64_t>();
  cfg["networkid"] = net + 1;
  std::ofstream(f.config, std::ios::trunc) << cfg.dump(2);
  const auto before = util::testsupport::FileTree(f.db);
  ASSERT_TRUE(before.count("hold/host/"));

  const std::string err = f.RunUntilKill();
  EXPECT_NE(err.find("checking networkid: remove ledger data"), std::string::npos) << err;
  std::vector<std::string> aside;
  for (const auto& e : dmfs::directory_iterator(f.node)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("test_db.old-", 0) == 0) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(err.find("old data moved to " + f.node + "/" + aside[0]), std::string::npos) << err;
  EXPECT_NE(f.out.find("old ledger data was moved to " + f.node + "/" + aside[0]), std::string::npos);
  EXPECT_TRUE(util::testsupport::FileTree(f.node + "/" + aside[0]) == before) << "the old folder is kept whole";
  nlohmann::json now = nlohmann::json::parse(dmRead(f.config));
  EXPECT_EQ(now["networkid"].get<int64_t>(), net) << "the new folder is the running network's";
  EXPECT_NE(now["nodeid"], cfg["nodeid"]);
}

// A store whose table is cut stops the start at its open, naming the store;
// the table is left as it is.
TEST(QcnodeProgramDamage, ACutTableStopsTheStart) {
  dmNodeFolder f;
  f.RunUntilKill();  // a second start: the first one's logs become tables
  std::string table;
  uintmax_t largest = 0;
  for (const auto& e : dmfs::recursive_directory_iterator(f.db + "/w")) {
    if (e.path().extension() != ".ldb" || e.file_size() <= largest) continue;
    largest = e.file_size();
    table = e.path().string();
  }
  ASSERT_FALSE(table.empty()) << "no table in the world's stores";
  dmfs::resize_file(table, largest / 2);
  const std::string cut = dmRead(table);
  const auto run = f.Start();
  ASSERT_TRUE(run.code) << "the node runs on\n" << run.err;
  EXPECT_EQ(*run.code, 1);
  const std::string store = dmfs::path(table).parent_path().string();
  EXPECT_NE(run.err.find("store " + store + ": its table " + dmfs::path(table).filename().string()),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("starting empty"), std::string::npos) << run.err;
  EXPECT_EQ(dmRead(table), cut);
}

// A ledger whose stored pivot state (the first epoch's, which the genesis
// start stores and every start reads back) is cut short in place, the store
// itself whole, stops the start with an error naming the ledger's folder:
// the ledger is neither started empty nor cleared, and every record of its
// stores stays as it was.
TEST(QcnodeProgramDamage, ALedgerRecordThatCannotBeReadStopsTheStartAndKeepsEveryRecord) {
  namespace sto = util::storage;
  dmNodeFolder f;
  const std::string ledger = f.db + "/l";
  {
    sto::leveldbstorage::LevelDBStorage etc;
    ASSERT_FALSE(etc.Open(ledger + "/etc", 0));
    const sto::ByteView key = sto::TextKey("PivotStates");
    Result<sto::Bytes> stored = etc.Read(key);
    ASSERT_TRUE(stored.ok()) << "no pivot state stored: " << stored.error().text();
    ASSERT_GT(stored->size(), 1u);
    ASSERT_FALSE(etc.Write(key, sto::Bytes(stored->begin(), stored->begin() + stored->size() / 2)));
    etc.Close();
  }
  const auto before = sto::leveldbstorage::testing::StoredTree(ledger);
  const auto run = f.Start();
  ASSERT_TRUE(run.code) << "the node runs on\n" << run.err;
  EXPECT_EQ(*run.code, 1);
  EXPECT_NE(run.err.find("ledger in " + ledger + " cannot be read: "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("starting empty"), std::string::npos) << run.err;
  const auto after = sto::leveldbstorage::testing::StoredTree(ledger);
  EXPECT_TRUE(after == before) << sto::leveldbstorage::testing::TreeDifference(before, after);
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
