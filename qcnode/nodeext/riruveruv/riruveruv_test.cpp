#include "nodeext/riruveruv/riruveruv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "nodeext/riruveruv/charger_test.h"
#include "types/core/addresscodec.h"
#include "util/testsupport/testsupport.h"

namespace qc::nodeext::riruveruv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Address gameAddr(uint8_t b, uint8_t cls) {
  Address a{};
  a.fill(b);
  a[23] = cls;
  return a;
}

// The node as the game chain sees it; records what the game chain asked.
class FakeGameNode : public IGameNode {
 public:
  std::optional<Address> host;
  int8_t state = NODE_STATE_SYNC_COMPLETE;
  types::RoundNum round = 1;
  types::NetworkTime netTime = 5'000'000'000;
  std::string nodeId = std::string(64, 'a');
  std::set<Address> knownKeys;
  Result<InactiveTxCounts> inactive = InactiveTxCounts{};
  int inactiveCalls = 0, openCalls = 0, createCalls = 0;
  std::vector<std::pair<Address, Bytes>> posted, published;
  Error postError;
  std::map<std::pair<Address, types::TxHeight>, FetchedTx> txs;
  GameNotifyHandlers handlers;
  bool handlersSet = false;
  std::function<RiruVeruvCmdResult(const RiruVeruvCmd&)> cmdFunc;

  std::optional<Address> HostAddress() override { return host; }
  int8_t NodeState() override { return state; }
  types::RoundNum CurrentRound() override { return round; }
  types::NetworkTime GetNetworkTime() override { return netTime; }
  std::string NodeIDHex() override { return nodeId; }
  bool HasAccountKey(const Address& a) override { return knownKeys.count(a) > 0; }
  void GetInactiveTxList(const Address&, std::function<void(Result<InactiveTxCounts>)> done) override {
    ++inactiveCalls;
    done(inactive);
  }
  Result<int> OwnerBalanceSign(const Address&) override { return 0; }
  Error TestOpenAccount(const Address&, const types::FlexSecretKey&, const types::FlexPublicKey&,
                        const types::FlexSignature&, const types::FlexPublicKey&) override {
    ++openCalls;
    return {};
  }
  Error TestCreateSynthAccount(const Address&, const Address&, const types::FlexSecretKey&) override {
    ++createCalls;
    return {};
  }
  Error PostDataToSynthAccount(const Address&, const Address& synth, ByteView data,
                               const types::FlexSecretKey&) override {
    posted.emplace_back(synth, Bytes(data.begin(), data.end()));
    return postError;
  }
  void RequestTx(const Address& sender, types::TxHeight h, std::function<void(std::optional<FetchedTx>)> done) override {
    auto it = txs.find({sender, h});
    done(it == txs.end() ? std::nullopt : std::optional<FetchedTx>(it->second));
  }
  void SetNotifyHandlers(GameNotifyHandlers h) override {
    handlers = std::move(h);
    handlersSet = true;
  }
  Error NotifySubscriberUserMsg(const Address& synth, ByteView data) override {
    published.emplace_back(synth, Bytes(data.begin(), data.end()));
    return {};
  }
  void SetRiruVeruvCmdFunc(std::function<RiruVeruvCmdResult(const RiruVeruvCmd&)> fn) override {
    cmdFunc = std::move(fn);
  }
};

AccountInfo makeGameAccount() {
  AccountInfo acc;
  auto m = types::GenerateKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  auto n = types::GenerateKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  EXPECT_TRUE(m.ok() && n.ok());
  acc.Msk.alg = acc.Mpk.alg = acc.Nsk.alg = acc.Npk.alg = types::KeyAlgorithm_Ed25519;
  acc.Msk.v = m->s;
  acc.Mpk.v = m->p;
  acc.Nsk.v = n->s;
  acc.Npk.v = n->p;
  acc.Addr = gameAddr(0x42, 0);
  return acc;
}

class GameChainTest : public ::testing::Test {
 protected:
  GameChainOptions opts(std::string legacy = "") {
    GameChainOptions o;
    o.workDir = dir_;
    o.legacyKeyFilePassword = std::move(legacy);
    return o;
  }
  mode_t modeOf(const std::string& name) {
    struct stat st {};
    stat((dir_ + "/" + name).c_str(), &st);
    return st.st_mode & 0777;
  }
  RiruVeruvCmdResult cmd(FakeGameNode& n, std::string c, std::optional<std::string> param = std::nullopt,
                         std::string uid = "") {
    return n.cmdFunc(RiruVeruvCmd{std::move(uid), std::move(c), std::move(param)});
  }
  util::testsupport::TempFolder tmp_{"riruveruv"};
  std::string dir_ = tmp_.str();
  std::mutex main_;
};

TEST_F(GameChainTest, GenesisWritesTheDefaultSynthListAndReadsItBack) {
  FakeGameNode node;
  {
    RiruVeruv g(opts());
    g.Init(&node, true, &main_);
    EXPECT_EQ(g.SynthAccounts(), std::vector<std::string>{DefaultSynthAddressText});
  }
  std::ifstream f(dir_ + "/synth_account.inf");
  nlohmann::json j = nlohmann::json::parse(f);
  EXPECT_EQ(j, nlohmann::json::array({"V3QSVFRP6YXKXE3XRBG47I3NREAKQQQAUTHCUAO7FU"}));
  {
    std::ofstream w(dir_ + "/synth_account.inf");
    w << R"(["A","B"])";
  }
  RiruVeruv g2(opts());
  g2.Init(&node, true, &main_);
  EXPECT_EQ(g2.SynthAccounts(), (std::vector<std::string>{"A", "B"}));
  // Empty, unreadable or absent-on-another-node lists give nothing.
  for (const char* body : {"[]", "{", "[1]"}) {
    std::ofstream w(dir_ + "/synth_account.inf");
    w << body;
    w.close();
    RiruVeruv g3(opts());
    g3.Init(&node, true, &main_);
    EXPECT_TRUE(g3.SynthAccounts().empty()) << body;
  }
  {
    // A list file beyond the size bound is not read.
    std::ofstream w(dir_ + "/synth_account.inf");
    w << "[";
    for (int i = 0; i < 30000; ++i) w << "\"V3QSVFRP6YXKXE3XRBG47I3NREAKQQQAUTHCUAO7FU\",";
    w << "\"V3QSVFRP6YXKXE3XRBG47I3NREAKQQQAUTHCUAO7FU\"]";
  }
  RiruVeruv big(opts());
  big.Init(&node, true, &main_);
  EXPECT_TRUE(big.SynthAccounts().empty());
  fs::remove(dir_ + "/synth_account.inf");
  RiruVeruv g4(opts());
  g4.Init(&node, false, &main_);
  EXPECT_TRUE(g4.SynthAccounts().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/synth_account.inf"));
}

TEST_F(GameChainTest, KeyFileIsSealedWithAPrivateSecretAndReadBack) {
  FakeGameNode node;
  AccountInfo acc = makeGameAccount();
  {
    std::ofstream(dir_ + "/hostAccount.key") << "old";
    RiruVeruv g(opts());
    g.Init(&node, false, &main_);
    EXPECT_FALSE(g.HasHostKey());
    g.SetAccountKeystore(acc);
    EXPECT_TRUE(g.HasHostKey());
    EXPECT_EQ(g.HostKeyAddress(), acc.Addr);
  }
  EXPECT_FALSE(fs::exists(dir_ + "/hostAccount.key"));
  EXPECT_EQ(modeOf("hostAccount.keystore"), 0600u);
  EXPECT_EQ(modeOf("hostAccount.secret"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ + "/hostAccount.keystore.tmp"));
  {
    RiruVeruv g(opts());
    g.Init(&node, false, &main_);
    EXPECT_TRUE(g.HasHostKey()) << "the next start reads the key file back";
  }
  // Another secret: the file is ignored, nothing crashes.
  std::ofstream(dir_ + "/hostAccount.secret") << std::string(64, 'b') << "\n";
  RiruVeruv g(opts());
  g.Init(&node, false, &main_);
  EXPECT_FALSE(g.HasHostKey());
  EXPECT_EQ(g.OpenHostAccount().text(), "Failed Loading Account");
}

TEST_F(GameChainTest, KeyFileOfTheOldFixedPasswordIsResealedOnce) {
  FakeGameNode node;
  AccountInfo acc = makeGameAccount();
  const std::string legacy = "fixed-password1";
  auto sig = acc.Msk.Sign(acc.Npk.ToBytes());
  ASSERT_TRUE(sig.ok());
  auto rec = types::keystore::CreateNormalKeystore(
      acc.Addr, ByteView(reinterpret_cast<const uint8_t*>(legacy.data()), legacy.size()), &acc.Nsk, &acc.Npk,
      &acc.Mpk, &*sig);
  ASSERT_TRUE(rec.ok());
  std::ofstream(dir_ + "/hostAccount.keystore") << *rec;
  chmod((dir_ + "/hostAccount.keystore").c_str(), 0644);
  {
    RiruVeruv g(opts(legacy));
    g.Init(&node, false, &main_);
    EXPECT_TRUE(g.HasHostKey());
  }
  EXPECT_EQ(modeOf("hostAccount.keystore"), 0600u);
  std::ifstream f(dir_ + "/hostAccount.keystore");
  std::string now((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(types::keystore::DecryptNormalKeystore(legacy, now).ok()) << "no longer sealed with the old password";
  RiruVeruv g(opts());
  g.Init(&node, false, &main_);
  EXPECT_TRUE(g.HasHostKey()) << "read with the secret alone";
}

TEST_F(GameChainTest, HostAccountChecksEvery64TicksUntilOpen) {
  FakeGameNode node;
  node.host = gameAddr(0x42, 0);
  RiruVeruv g(opts());
  g.Init(&node, false, &main_);
  g.SetAccountKeystore(makeGameAccount());
  node.inactive = InactiveTxCounts{1, 0, 0, 0};
  for (int i = 0; i < 129; ++i) ASSERT_TRUE(g.Update());
  EXPECT_EQ(node.inactiveCalls, 3) << "ticks 0, 64 and 128";
  EXPECT_EQ(node.openCalls, 3);
  EXPECT_FALSE(g.GetStatusCache()->HostAccountOpen);
  EXPECT_EQ(g.GetRiruVeruvNodeState(), 2);
  node.knownKeys.insert(g.HostKeyAddress());
  for (int i = 129; i < 257; ++i) ASSERT_TRUE(g.Update());
  EXPECT_TRUE(g.GetStatusCache()->HostAccountOpen);
  EXPECT_EQ(node.inactiveCalls, 3) << "no check once the account is open";
  EXPECT_EQ(g.GetRiruVeruvNodeState(), 3);
  EXPECT_EQ(g.GetUpdateCount(), 257);
  // Syncing states never ask.
  FakeGameNode syncing;
  syncing.host = gameAddr(0x42, 0);
  syncing.state = NODE_STATE_IN_SYNC;
  RiruVeruv g2(opts());
  g2.Init(&syncing, false, &main_);
  ASSERT_TRUE(g2.Update());
  EXPECT_EQ(syncing.inactiveCalls, 0);
  EXPECT_FALSE(g2.HandlersInstalled());
  EXPECT_EQ(g2.GetRiruVeruvNodeState(), 1);
}

TEST_F(GameChainTest, RechargeAtMostOncePerMinuteAndNotWhileTransfersWait) {
  testsupport::LoopbackChargeServer srv;
  srv.Answer(R"({"code":200,"data":{"secondRemaininglConfirm":30}})");
  FakeGameNode node;
  node.host = gameAddr(0x42, 0);
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  GameChainOptions o = opts();
  o.now = [clock] { return *clock; };
  RiruVeruv g(o);
  g.Init(&node, false, &main_);
  g.SetAccountKeystore(makeGameAccount());  // stamps the host time
  g.SetBalanceCharger(srv.Base());
  struct Step {
    int advanceSeconds;
    size_t unconfirmed, pending;
    int wantRequests;
  } steps[] = {
      {0, 0, 0, 0},    // just saved: not due
      {61, 0, 0, 1},   // due
      {30, 0, 0, 1},   // 30 s later: not due again
      {31, 1, 0, 1},   // due, but a transfer is unconfirmed
      {61, 0, 1, 1},   // due, but one is pending
      {61, 0, 0, 2},   // due and nothing waits
  };
  int tick = 0;
  for (const auto& st : steps) {
    *clock += std::chrono::seconds(st.advanceSeconds);
    node.inactive = InactiveTxCounts{0, st.unconfirmed, st.pending, 0};
    for (int i = 0; i < 64; ++i, ++tick) ASSERT_TRUE(g.Update());
    ASSERT_TRUE(g.Charger()->WaitIdle(std::chrono::seconds(5)));
    EXPECT_EQ(srv.Requests(), st.wantRequests) << "after tick " << tick;
  }
  EXPECT_EQ(g.GetChargingRemainConfirmTime(), 30);
  EXPECT_EQ(srv.LastPath(), "/" + node.host->EncodeToString());
}

TEST_F(GameChainTest, ChargerComesFromTheStartURL) {
  FakeGameNode node;
  node.host = gameAddr(0x42, 0);
  SetChargeBalanceURL("http://127.0.0.1:9/charge");
  RiruVeruv g(opts());
  g.Init(&node, false, &main_);
  ASSERT_TRUE(g.Update());
  ASSERT_NE(g.Charger(), nullptr);
  EXPECT_EQ(g.Charger()->ChargeURL(), "http://127.0.0.1:9/charge");
  SetChargeBalanceURL("");
}

TEST_F(GameChainTest, NotificationsFillTheReceiveQueues) {
  FakeGameNode node;
  RiruVeruv g(opts());
  g.Init(&node, false, &main_);
  ASSERT_TRUE(g.Update());
  ASSERT_TRUE(node.handlersSet);
  const Address synth = gameAddr(9, 1), user = gameAddr(9, 0), sender = gameAddr(3, 0);
  FetchedTx post{true, Bytes{1, 2, 3}, Digest{}};
  post.linkHash[0] = 7;
  node.txs[{sender, 5}] = post;
  node.txs[{sender, 6}] = FetchedTx{false, Bytes{9}, Digest{}};
  node.handlers.received(synth, sender, 5);
  node.handlers.activated(1, 5, synth, sender);
  node.handlers.received(synth, sender, 6);   // not post data: dropped
  node.handlers.received(synth, sender, 77);  // cannot be fetched: dropped
  node.handlers.received(user, sender, 5);    // not synthetic: ignored
  node.handlers.unreceived(5, synth, sender, std::nullopt);
  Digest h{};
  h[1] = 1;
  node.handlers.unreceived(5, synth, sender, h);
  node.handlers.userMsg(Bytes{'h', 'i'}, synth);
  node.handlers.userMsg(Bytes{'n', 'o'}, user);

  ReaderPos pos;
  auto data = ParseStream(g.GetSynthData(synth, &pos, defaultRpcBufferMax));
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->size(), 3u);
  EXPECT_EQ((*data)[0].cType, 1);
  EXPECT_EQ((*data)[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ((*data)[0].hash, post.linkHash);
  EXPECT_EQ((*data)[0].index, 5);
  EXPECT_EQ((*data)[1].cType, 2);
  EXPECT_EQ((*data)[2].cType, 3);
  EXPECT_TRUE((*data)[2].data.empty());
  ReaderPos cpos;
  auto chat = ParseStream(g.GetSynthChatMsg(synth, &cpos, defaultRpcBufferMax));
  ASSERT_TRUE(chat.ok());
  ASSERT_EQ(chat->size(), 1u);
  EXPECT_EQ((*chat)[0].data, (Bytes{'h', 'i'}));
}

TEST_F(GameChainTest, CloseRequestEndsTheLoopAndCloseClearsEverything) {
  FakeGameNode node;
  node.host = gameAddr(0x42, 0);
  RiruVeruv g(opts());
  g.Init(&node, false, &main_);
  ASSERT_TRUE(g.Update());
  EXPECT_FALSE(g.GetStatusCache()->HostAddressBase32.empty());
  g.PushSynthData(gameAddr(1, 1), std::nullopt, 1, std::nullopt, Bytes{1}, 1);
  g.SendTxQue().Push(gameAddr(1, 1), std::nullopt, -1, std::nullopt, Bytes{1}, 0);
  auto latch = std::make_shared<CloseLatch>();
  g.TryCloseNode(latch);
  int64_t count = g.GetUpdateCount();
  EXPECT_FALSE(g.Update());
  EXPECT_FALSE(g.Update());
  EXPECT_EQ(g.GetUpdateCount(), count);
  EXPECT_FALSE(latch->Wait(0ms));
  g.Close();
  EXPECT_TRUE(latch->Wait(0ms));
  auto c = g.GetStatusCache();
  EXPECT_TRUE(c->HostAddressBase32.empty());
  EXPECT_EQ(c->NodeState, 0);
  EXPECT_EQ(c->NodeID, node.nodeId);
  EXPECT_EQ(g.DataRecvQue().Count(), 0);
  EXPECT_EQ(g.SendTxQue().Length(), 0u);
}

TEST_F(GameChainTest, CommandBridgeCommands) {
  FakeGameNode node;
  node.host = gameAddr(0x42, 0);
  RiruVeruv g(opts());
  g.Init(&node, false, &main_);
  ASSERT_TRUE(g.Update());
  ASSERT_TRUE(node.cmdFunc);
  const std::string synthText = gameAddr(5, 1).EncodeToString();
  struct Case {
    std::string cmd;
    std::optional<std::string> param;
    std::string wantErr;
    std::optional<std::string> wantValue;
  } before[] = {
      {"GetNodeID", std::nullopt, "", "\"" + node.nodeId + "\""},
      {"GetNodeState", std::nullopt, "", "2"},
      {"GetHostOpenAccount", std::nullopt, "", "false"},
      {"GetNetworktime", std::nullopt, "", "5"},
      {"GetSecondRemaininglConfirm", std::nullopt, "", "0"},
      {"SynthLastError", std::nullopt, "", std::nullopt},
      {"GetHostAccount", std::nullopt, "", "\"" + node.host->EncodeToString() + "\""},
      {"SynthSendGameData", "\"AQID\"", "Your account has not been opened yet", std::nullopt},
      {"SynthOpenAccount", std::nullopt, "Failed Loading Account", std::nullopt},
      {"getnodeid", std::nullopt, "RiruVeruv not found method", std::nullopt},
      {"Nope", std::nullopt, "RiruVeruv not found method", std::nullopt},
      {"SynthGetGameData", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : before) {
    auto r = cmd(node, c.cmd, c.param);
    EXPECT_EQ(r.Err.text(), c.wantErr) << c.cmd;
    EXPECT_EQ(r.Value, c.wantValue) << c.cmd;
  }

  // Open the host account, then send and post.
  g.SetAccountKeystore(makeGameAccount());
  node.knownKeys.insert(g.HostKeyAddress());
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(g.Update());
  ASSERT_TRUE(g.Update());
  ASSERT_TRUE(g.IsAccountOpened());
  struct SendCase {
    std::string cmd;
    std::optional<std::string> param;
    std::string wantErr;
    std::optional<std::string> wantValue;
  } sends[] = {
      {"SynthSendGameData", "\"AQID\"", "", "true"},
      {"SynthSendGameData", R"({"synthaccount":")" + synthText + R"(","data":"BAU="})", "", "true"},
      {"SynthSendGameData", "\"!!\"", "Base64 Decode Error", "false"},
      {"SynthSendGameData", "42", "parameter parse failed", "false"},
      {"SynthPostGameData", R"({"SynthAccount":"BAD","Data":"AQID"})", "parameter parse failed", "false"},
      {"SynthPostGameData", "\"BgcI\"", "", "true"},
      {"SynthSendGameChat", R"({"SynthAccount":")" + synthText + R"(","Data":"not base64!"})", "", "true"},
      {"SynthPostGameChat", "\"aGk=\"", "", "true"},
  };
  for (const auto& c : sends) {
    auto r = cmd(node, c.cmd, c.param);
    EXPECT_EQ(r.Err.text(), c.wantErr) << c.cmd << " " << c.param.value_or("");
    EXPECT_EQ(r.Value, c.wantValue) << c.cmd << " " << c.param.value_or("");
  }
  ASSERT_EQ(node.posted.size(), 2u);
  EXPECT_EQ(node.posted[0].first, DefaultSynthAddress());
  EXPECT_EQ(node.posted[0].second, (Bytes{1, 2, 3}));
  EXPECT_EQ(node.posted[1].first, gameAddr(5, 1));
  ASSERT_EQ(node.published.size(), 1u);
  const std::string raw = "not base64!";
  EXPECT_EQ(node.published[0].second, Bytes(raw.begin(), raw.end()));
  // Posted entries go out on the next tick.
  node.postError = Error::Text("post refused");
  ASSERT_TRUE(g.Update());
  ASSERT_EQ(node.posted.size(), 3u);
  EXPECT_EQ(node.posted[2].first, DefaultSynthAddress());
  EXPECT_EQ(node.posted[2].second, (Bytes{6, 7, 8}));
  ASSERT_EQ(node.published.size(), 2u);
  EXPECT_EQ(node.published[1].second, (Bytes{'h', 'i'}));
  auto last = cmd(node, "SynthLastError");
  EXPECT_EQ(last.Value, std::optional<std::string>("\"post refused\""));
}

TEST_F(GameChainTest, StreamReadersByUidAndAddress) {
  FakeGameNode node;
  RiruVeruv g(opts());
  g.Init(&node, false, &main_);
  ASSERT_TRUE(g.Update());
  const Address other = gameAddr(5, 1);
  g.PushSynthData(DefaultSynthAddress(), gameAddr(3, 0), 1, std::nullopt, Bytes{1}, 1);
  g.PushSynthData(other, gameAddr(3, 0), 2, std::nullopt, Bytes{2}, 1);
  auto entriesOf = [](const RiruVeruvCmdResult& r) -> size_t {
    if (!r.Value) return 0;
    auto b64 = nlohmann::json::parse(*r.Value).get<std::string>();
    auto raw = DecodeBase64Padded(b64);
    EXPECT_TRUE(raw.ok());
    auto p = ParseStream(*raw);
    EXPECT_TRUE(p.ok());
    return p->size();
  };
  // Two named readers each get every record.
  EXPECT_EQ(entriesOf(cmd(node, "SynthGetGameData", std::nullopt, "a")), 1u);
  EXPECT_EQ(entriesOf(cmd(node, "SynthGetGameData", std::nullopt, "b")), 1u);
  EXPECT_EQ(entriesOf(cmd(node, "SynthGetGameData", std::nullopt, "a")), 0u);
  const std::string param = R"({"synthaccount":")" + other.EncodeToString() + R"("})";
  EXPECT_EQ(entriesOf(cmd(node, "SynthGetGameData", param, "a")), 1u);
  // Readers without a Uid share one position across addresses.
  EXPECT_EQ(entriesOf(cmd(node, "SynthGetGameData", param)), 1u);
  EXPECT_EQ(entriesOf(cmd(node, "SynthGetGameData")), 0u) << "the shared position is already past record 1";

  // Close restarts the queues and the positions: a later start is read from its first record.
  g.Close();
  g.Init(&node, false, &main_);
  ASSERT_TRUE(g.Update());
  g.PushSynthData(DefaultSynthAddress(), gameAddr(3, 0), 9, std::nullopt, Bytes{9}, 1);
  EXPECT_EQ(entriesOf(cmd(node, "SynthGetGameData", std::nullopt, "a")), 1u);
  EXPECT_EQ(entriesOf(cmd(node, "SynthGetGameData")), 1u);
}

TEST_F(GameChainTest, QueuedCommandsAreServedByUpdateAndReleasedByClose) {
  FakeGameNode node;
  RiruVeruv g(opts());
  g.Init(&node, false, &main_);
  ASSERT_TRUE(g.Update());
  RiruVeruvRpc* rpc = g.GetRiruVeruvRpc();
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      {
        std::lock_guard<std::mutex> lk(main_);
        g.Update();
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto r = rpc->CallAndWait(RiruVeruvCmd{"", "GetNodeID", std::nullopt}, 5000ms);
  stop = true;
  ticker.join();
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Value, "\"" + node.nodeId + "\"");

  EXPECT_EQ(rpc->CallAndWait(RiruVeruvCmd{"", "GetNodeID", std::nullopt}, 20ms).Err.text(), "request timed out");
  std::thread waiter([&] {
    auto res = rpc->CallAndWait(RiruVeruvCmd{"", "GetNodeID", std::nullopt}, 10000ms);
    EXPECT_EQ(res.Err.text(), "game chain closed");
  });
  while (rpc->Waiting() < 2) std::this_thread::sleep_for(1ms);
  g.Close();
  waiter.join();
}

TEST(Base64Padded, RoundTripAndStrictness) {
  for (size_t n = 0; n < 8; ++n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 1);
    auto d = DecodeBase64Padded(EncodeBase64Padded(b));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, b);
  }
  EXPECT_EQ(EncodeBase64Padded(Bytes{'h', 'i'}), "aGk=");
  for (const char* bad : {"aGk", "a=Gk", "aGl=", "aG==aGk=", "!!!!", "===="}) {
    EXPECT_FALSE(DecodeBase64Padded(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qc::nodeext::riruveruv
