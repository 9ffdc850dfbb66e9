// The Node object's own rules: the order of its start (a failed step runs
// none after it), the configuration file a start leaves, the network time of
// a transaction's time stamp, a tick whose network processing fails, and
// what its end leaves behind.
#include "node/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "network/membus.h"
#include "network/message.h"
#include "network/msgids.h"
#include "node/nodegenesis_test.h"
#include "node/state/nodeconfig.h"
#include "node/state/nodeflags.h"
#include "node/state/nodeledgers.h"
#include "node/worldproc/world.h"
#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/strfmt/strfmt.h"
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
  network::MemBus::Endpoint* ep = nullptr;  // the node's peer network
  nodeObjStarted(network::MemBus& bus, uint8_t idByte) : ep(bus.NewEndpoint()) {
    gentest::SetIdentityDefaults(n.config, gentest::NodeIdentityStartingWith(idByte));
    err = n.StartNode(ep, util::storage::leveldbstorage::Factory(), true, false);
  }
};

// Every log line asked for, with its category and level.
class nodeObjLog final : public util::clog::ILoggerRuntime {
 public:
  struct line {
    util::clog::Bits mask;
    unsigned level;
    std::string text;
  };
  // The lines that contain the text.
  std::vector<line> With(std::string_view text) {
    std::lock_guard g(mu_);
    std::vector<line> out;
    for (const line& l : lines_)
      if (l.text.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  void Print(util::clog::Bits m, unsigned lv, std::string_view msg) override { add(m, lv, std::string(msg)); }
  void Printf(util::clog::Bits m, unsigned lv, std::string_view f, util::clog::Args a) override {
    add(m, lv, util::strfmt::Format(f, a));
  }
  void Printw(util::clog::Bits m, unsigned lv, bool, std::string_view msg, util::clog::Args) override {
    add(m, lv, std::string(msg));
  }
  void RawPrint(std::string_view msg) override { add(0, 0, std::string(msg)); }
  void RawPrintf(std::string_view f, util::clog::Args a) override { add(0, 0, util::strfmt::Format(f, a)); }

 private:
  void add(util::clog::Bits m, unsigned lv, std::string s) {
    std::lock_guard g(mu_);
    lines_.push_back(line{m, lv, std::move(s)});
  }
  std::mutex mu_;
  std::vector<line> lines_;
};

// One ProcessNode with every log line it asks for recorded.
struct nodeObjTick {
  Error err;
  std::shared_ptr<nodeObjLog> log = std::make_shared<nodeObjLog>();
  explicit nodeObjTick(Node& n) {
    util::clog::SetLoggerRuntime(log);
    err = n.ProcessNode();
    util::clog::SetLoggerRuntime(nullptr);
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

// A tick whose network processing fails goes on: the failure is logged, the
// internal node's tick chain runs with the facade's network time (the world
// clock takes it as its last tick time) and the tick reports no error. The
// failure: an answer, from a peer, to a query this node never sent.
TEST(NodeObject, ATickWhoseNetworkProcessingFailsLogsItRunsTheTickChainAndGivesNoError) {
  nodeObjFolder dir;
  network::MemBus bus(230'000'000'000'000'000);
  nodeObjStarted started(bus, 0x46);
  ASSERT_FALSE(started.err) << started.err.text();
  Node& n = started.n;
  constexpr int64_t second = 1'000'000'000;
  const std::string failed = "process returned err=";

  // A tick with nothing queued fails nothing.
  bus.Advance(second);
  {
    nodeObjTick tick(n);
    EXPECT_FALSE(tick.err) << tick.err.text();
    EXPECT_TRUE(tick.log->With(failed).empty()) << tick.log->With(failed).front().text;
  }
  EXPECT_EQ(n.impl.WorldCtx().lastTime, n.GetNetworkTime());

  // The answer's data: the key of the query answered, then its payload.
  Result<network::MessagePtr> answer =
      n.net.MakeMessage(network::msgid::MSG_REQUEST_TCP_DOWNLOAD_SERVER_IP, types::Bytes(32, 0x5A), 0);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  ASSERT_FALSE((*answer)->SetProtocolToLocal(network::PROTOCOL_ANSWER));
  network::NodeID peer{};
  peer[0] = 0x47;
  ASSERT_FALSE(started.ep->DeliverOne(peer, network::encodeMessage(**answer).Chunks().front()))
      << "the answer is queued for the tick";

  bus.Advance(3 * second);
  const types::NetworkTime tickTime = n.GetNetworkTime();
  ASSERT_NE(n.impl.WorldCtx().lastTime, tickTime);
  nodeObjTick tick(n);
  EXPECT_FALSE(tick.err) << "the tick gave the network's error: " << tick.err.text();
  EXPECT_EQ(n.impl.WorldCtx().lastTime, tickTime) << "the tick chain did not run after the failure";
  const std::vector<nodeObjLog::line> lines = tick.log->With(failed);
  ASSERT_EQ(lines.size(), 1u) << "the failure of the network processing is not logged";
  EXPECT_EQ(lines[0].mask, util::clog::CL_Node);
  EXPECT_EQ(lines[0].level, 5u);
  EXPECT_EQ(lines[0].text.rfind(util::strfmt::Sprintf("n[%d] net[", n.Tag), 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find(failed + util::cerrors::getDesc(util::cerrors::E_NoContext) + "\n"),
            std::string::npos)
      << lines[0].text;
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
