// The Node object's own rules: the order of its start (a failed step runs
// none after it), the configuration file a start leaves, the network time of
// a transaction's time stamp, and what its end leaves behind.
#include "node/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "network/membus.h"
#include "node/nodegenesis_test.h"
#include "node/state/nodeconfig.h"
#include "node/state/nodeflags.h"
#include "node/state/nodeledgers.h"
#include "types/txbody.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::node {
namespace {

namespace nodeObjFs = std::filesystem;

// A temporary database folder set as the node's database folder.
struct nodeObjFolder {
  util::testsupport::TempFolder tmp{"nodeobj"};
  std::string path = tmp.str();
  std::string before = state::NodeFlags().dbLocation->Get();
  nodeObjFolder() { state::NodeFlags().dbLocation->Store(path); }
  ~nodeObjFolder() { state::NodeFlags().dbLocation->Store(before); }
};

// A node started on the bus with the identity whose id begins with `idByte`.
struct nodeObjStarted {
  Node n;
  Error err;
  nodeObjStarted(network::MemBus& bus, uint8_t idByte) {
    gentest::SetIdentityDefaults(n.config, gentest::NodeIdentityStartingWith(idByte));
    err = n.StartNode(bus.NewEndpoint(), util::storage::leveldbstorage::Factory(), true, false);
  }
};

std::string nodeObjRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A network that cannot be bound stops the start at its first step: no
// held-account chain, world or ledger is made, no folder and no file.
TEST(NodeObject, AStartWhoseNetworkCannotBeBoundRunsNoLaterStep) {
  nodeObjFolder dir;
  Node n;
  gentest::SetIdentityDefaults(n.config, gentest::NodeIdentityStartingWith(0x41));
  Error err = n.StartNode(nullptr, util::storage::leveldbstorage::Factory(), true, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "no network");
  EXPECT_FALSE(n.holdTxChain);
  EXPECT_FALSE(n.worldInfo);
  EXPECT_FALSE(n.localLedger);
  EXPECT_TRUE(nodeObjFs::is_empty(dir.path)) << "a start that failed at its first step wrote something";
}

// A start that found no configuration file leaves "config.json" with the
// node id, both network keys and the network id the peer network reports;
// one that read its file leaves it as it was, bytes and time.
TEST(NodeObject, AFirstStartSavesItsIdentityAndARestartLeavesTheFileAsItWas) {
  nodeObjFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  const gentest::NodeIdentity k = gentest::NodeIdentityStartingWith(0x42);
  const std::string file = dir.path + "/" + state::CONFIG_FILE_NAME;
  uint32_t netId = 0;
  {
    Node first;
    gentest::SetIdentityDefaults(first.config, k);
    ASSERT_TRUE(state::ReadConfig(first.config)) << "no file yet";
    network::INetwork* net = bus.NewEndpoint();
    netId = net->GetNetworkID();
    ASSERT_FALSE(first.StartNode(net, util::storage::leveldbstorage::Factory(), true, false));
    (void)first.EndNode();
  }
  const nlohmann::json saved = nlohmann::json::parse(nodeObjRead(file), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << nodeObjRead(file);
  EXPECT_EQ(saved.value("nodeid", ""), k.id);
  EXPECT_EQ(saved.value("netpublickey", ""), k.pk);
  EXPECT_EQ(saved.value("netprivatekey", ""), k.sk);
  EXPECT_EQ(saved.value("networkid", int64_t{-1}), int64_t{netId});

  const std::string bytes = nodeObjRead(file);
  const auto old = nodeObjFs::file_time_type::clock::now() - std::chrono::hours(1);
  nodeObjFs::last_write_time(file, old);
  Node again;
  gentest::SetIdentityDefaults(again.config, gentest::NodeIdentityStartingWith(0x43));  // fresh defaults lose
  ASSERT_FALSE(state::ReadConfig(again.config));
  ASSERT_FALSE(again.StartNode(bus.NewEndpoint(), util::storage::leveldbstorage::Factory(), true, false));
  EXPECT_EQ(state::GetNodeIDInConfig(again.config).nodeID, k.id);
  (void)again.EndNode();
  EXPECT_EQ(nodeObjRead(file), bytes);
  EXPECT_EQ(nodeObjFs::last_write_time(file), old) << "the file read was written again";
}

// The network time of a time stamp: the round's start, plus the round
// difference (signed) times 120 s, plus the stamp times 2 ms.
TEST(NodeObject, ATimeStampIsTheRoundStartPlusTheRoundDifferenceAndTwoMillisecondsAStamp) {
  nodeObjFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  nodeObjStarted started(bus, 0x44);
  ASSERT_FALSE(started.err) << started.err.text();
  Node& n = started.n;
  ASSERT_TRUE(n.worldInfo);
  n.worldInfo->SetRound(40);
  const RoundNum round = n.impl.GetRound();
  ASSERT_EQ(round, 40u);
  const int64_t start = n.impl.GetRoundStartTime();
  constexpr int64_t second = 1'000'000'000;
  struct row {
    int64_t roundDiff;
    uint32_t stamp;
    int64_t want;  // from the round's start
  };
  for (const row& r : {row{-2, 0, -240 * second}, row{0, 5, 10'000'000}, row{3, 1, 360 * second + 2'000'000},
                       row{-1, 60'000, -120 * second + 120 * second}}) {
    types::TxTransferCoin tx;
    tx.Round = static_cast<RoundNum>(static_cast<int64_t>(round) + r.roundDiff);
    tx.TimeStamp = r.stamp;
    EXPECT_EQ(n.GetTxNetworkTimeFromTimeStamp(tx) - start, r.want) << r.roundDiff << " " << r.stamp;
  }
  (void)n.EndNode();
}

// The end closes every store (another opener can take them) and leaves the
// node inactive: neither ready, nor stable, nor in sync.
TEST(NodeObject, TheEndClosesEveryStoreAndLeavesTheNodeInactive) {
  nodeObjFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  nodeObjStarted started(bus, 0x45);
  ASSERT_FALSE(started.err) << started.err.text();
  Node& n = started.n;
  const std::string stores[] = {dir.path + state::HOLD_FOLDER + "/host", dir.path + state::WORLD_FOLDER + "/wetc",
                                dir.path + state::LOCAL_LEDGER_FOLDER + "/etc"};
  for (const std::string& s : stores) {
    util::storage::leveldbstorage::LevelDBStorage other;
    EXPECT_TRUE(other.Open(s, 0)) << s << " is open while the node runs";
  }
  (void)n.EndNode();  // the bus's close result
  EXPECT_EQ(n.impl.State().GetNodeState(), state::INACTIVE);
  EXPECT_FALSE(n.IsNodeStateReady());
  EXPECT_FALSE(n.IsNodeStateStable());
  EXPECT_FALSE(n.IsInSync());
  for (const std::string& s : stores) {
    util::storage::leveldbstorage::LevelDBStorage other;
    EXPECT_FALSE(other.Open(s, 0)) << s << " is still held after the end";
    other.Close();
  }
}

}  // namespace
}  // namespace qc::node
