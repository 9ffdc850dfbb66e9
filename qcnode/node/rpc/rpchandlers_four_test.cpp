// The account and query commands end to end on four nodes of one shard that
// agree on their round states, two of them with their JSON-RPC server on
// loopback: a client's two-step transfer to a new address, signed by the
// client itself, the opening of that account from the transfer, and both in
// the account histories that the two servers answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "network/jsonrpc/rpc_test.h"
#include "node/nodefour_test.h"
#include "node/rpc/rpchandlers_test.h"
#include "types/keystore/keyfile.h"

namespace qc::node::rpc::rpctest {
namespace {

using nlohmann::json;

struct fourRpc {
  fourtest::GenesisShard s;
  std::vector<std::unique_ptr<dispatch::NodeRpcInfo>> rpcs;
  std::vector<int> ports;

  fourRpc() {
    s.Genesis();
    for (size_t i = 0; i < 2; ++i) {
      rpcs.push_back(std::make_unique<dispatch::NodeRpcInfo>(nullptr));
      Node* n = &s.bus.NodeAt(i);
      InstallRpcHandlers(*rpcs.back(), [n]() -> Node* { return n; });
      Error err = rpcs.back()->enableRPC(false, 32300 + 100 * static_cast<int>(i), state::RpcFlags{});
      EXPECT_FALSE(err) << err.text();
      ports.push_back(rpcs.back()->GetRpcPort());
    }
  }
  ~fourRpc() {
    for (auto& r : rpcs) r->DisableRpc();
  }
  // A call to node i's server. The node side runs on this thread as the
  // runner's loop would: the waiting calls are served, and the bus moves on
  // 10 ms at a time while the answer needs the network (at most 10 s).
  json Call(size_t i, const std::string& method, const json& params) {
    const int port = ports[i];
    const std::string body = json::array({params}).dump();
    std::future<network::jsonrpc::testing::HttpReply> reply = std::async(
        std::launch::async, [port, method, body] { return network::jsonrpc::testing::RpcCall(port, method, body); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reply.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      for (auto& r : rpcs) r->CheckRpcWaiting();
      s.bus.bus.Advance(10'000'000);
      s.bus.Tick();
    }
    if (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << method << " on node " << i << " gave no answer";
      return json();
    }
    json got = json::parse(reply.get().body, nullptr, false);
    EXPECT_FALSE(got.is_discarded()) << method;
    return got;
  }
  // The result of a call; a failure when the call answered an error.
  json Result(size_t i, const std::string& method, const json& params) {
    json got = Call(i, method, params);
    EXPECT_FALSE(got.contains("error")) << method << " on node " << i << ": " << got.dump();
    return got.value("result", json());
  }
  // Both steps of a proposing method: the answered hash, then the call with
  // the client's own signature over it.
  json Propose(size_t i, const std::string& method, json params, const types::FlexSecretKey& sk) {
    const json first = Result(i, method, params);
    if (!first.is_object() || !first.contains("Hash")) {
      ADD_FAILURE() << method << ": no hash in " << first.dump();
      return first;
    }
    EXPECT_FALSE(first.value("Success", true)) << "the first step proposes nothing";
    params["Sig"] = ClientSign(sk, first["Hash"].get<std::string>());
    return Result(i, method, params);
  }
  // Runs the shard until all four nodes are stable with round 3; the hour
  // of the network's round, in which a client's new address is made.
  std::optional<types::AgeTimeUnitNum> Started() {
    if (!s.RunUntil(500, [&] { return s.AllHaveRound(3) && s.AllStable(); })) return std::nullopt;
    Node& n0 = s.bus.NodeAt(0);
    return n0.impl.HourOfRound(n0.localLedger->GetLatestValidatedRound());
  }
  bool ConfirmedAfter(RoundNum round) {
    for (auto& fn : s.bus.nodes)
      if (fn->node->localLedger->GetLatestValidatedRound() <= round) return false;
    return true;
  }
  // The JSON texts of an account's history as node i's server answers it.
  std::vector<std::string> History(size_t i, const Address& a) {
    const json r =
        Result(i, "quarn_getAccountHistory", json{{"Account", a.EncodeToString()}, {"Height", -1}, {"Count", 10}});
    std::vector<std::string> out;
    if (r.is_object() && r.contains("Txs") && r["Txs"].is_array())
      for (const json& t : r["Txs"]) out.push_back(t.is_string() ? t.get<std::string>() : t.dump());
    return out;
  }
};

// A transaction's JSON text and the same text as a JSON value compare alike.
json AsJson(const std::string& text) { return json::parse(text, nullptr, false); }

TEST(RpcFourNodes, AClientsTransferToANewAddressOpensItsAccountAndBothAreInTheHistoriesOfTwoServers) {
  fourRpc f;
  // A client's new account, made in the hour of the network's round.
  const std::optional<types::AgeTimeUnitNum> hour = f.Started();
  ASSERT_TRUE(hour) << "the shard did not become stable";
  Node& n0 = f.s.bus.NodeAt(0);
  const gentest::AccountKeys& host = f.s.keys[0];
  const gentest::AccountKeys client;
  const Address account = gentest::WithHour(client.addr, *hour);

  RoundNum proposed = n0.GetRound();
  const json sent = f.Propose(0, "quarn_transferCoin",
                              json{{"From", host.addr.EncodeToString()},
                                   {"To", account.EncodeToString()},
                                   {"Amount", "1000"},
                                   {"Sig", ""},
                                   {"FeeType", 0}},
                              host.node.sk);
  ASSERT_TRUE(sent.is_object() && sent.value("Success", false)) << sent.dump();
  auto [transfer, terr] = types::UnmarshalJsonToTx(sent["Tx"].get<std::string>());
  ASSERT_FALSE(terr) << terr.text();
  ASSERT_TRUE(f.s.RunUntil(300, [&] { return f.ConfirmedAfter(proposed); })) << "the transfer's round not confirmed";

  // The transfer waits in the new address's receive list; both servers say so.
  for (size_t i = 0; i < 2; ++i) {
    const json waiting = f.Result(i, "quarn_getInactiveTxList", json{{"Account", account.EncodeToString()}});
    ASSERT_TRUE(waiting.is_object() && waiting["Txs"].is_array()) << waiting.dump();
    ASSERT_EQ(waiting["Txs"].size(), 1u) << "node " << i << ": " << waiting.dump();
    EXPECT_EQ(waiting["Txs"][0].value("Index", int64_t{-1}), static_cast<int64_t>(transfer->Height)) << "node " << i;
  }

  proposed = n0.GetRound();
  const json opened = f.Propose(0, "quarn_openAccount",
                                json{{"Account", account.EncodeToString()},
                                     {"Sender", host.addr.EncodeToString()},
                                     {"Index", static_cast<int64_t>(transfer->Height)},
                                     {"Pk", client.node.pk.EncodeToString()},
                                     {"KeySign", client.keySign.EncodeToString()},
                                     {"Mpk", client.master.pk.EncodeToString()},
                                     {"Sig", ""}},
                                client.node.sk);
  ASSERT_TRUE(opened.is_object() && opened.value("Success", false)) << opened.dump();
  ASSERT_TRUE(f.s.RunUntil(300, [&] { return f.ConfirmedAfter(proposed); })) << "the opening's round not confirmed";

  // Every ledger holds the new account with the amount it received.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(f.s.bus.NodeAt(i).localLedger->HasAccount(account)) << "node " << i;
    EXPECT_EQ(f.s.BalanceAt(i, account).String(), "1000") << "node " << i;
  }
  // Both servers answer the same histories: the transfer heads the host's
  // chain, the opening the new account's.
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<std::string> sender = f.History(i, host.addr);
    ASSERT_FALSE(sender.empty()) << "node " << i;
    EXPECT_EQ(AsJson(sender.front()), AsJson(rpch::TxToJsonStr(transfer))) << "node " << i;
    const std::vector<std::string> opening = f.History(i, account);
    ASSERT_EQ(opening.size(), 1u) << "node " << i;
    EXPECT_EQ(AsJson(opening.front()), AsJson(opened["Tx"].get<std::string>())) << "node " << i;
  }

  EXPECT_TRUE(f.s.AllStable());
  EXPECT_EQ(f.s.syncsAsked, 0);
}

// The receiver's own road, as the README gives it: keys made by the signing
// tool's key maker, a transfer to its address through one server, and the
// account opened through the other server with only the opening fields the
// tool prints (the node finds the transfer itself), signed by the new node
// key; the coin is then the account's balance on every node.
TEST(RpcFourNodes, AReceiversOwnKeysOpenItsAccountThroughAnotherServerWithTheToolsOpeningFields) {
  fourRpc f;
  const std::optional<types::AgeTimeUnitNum> hour = f.Started();
  ASSERT_TRUE(hour) << "the shard did not become stable";
  Node& n0 = f.s.bus.NodeAt(0);
  const gentest::AccountKeys& host = f.s.keys[0];
  Result<types::keystore::AccountInfo> made = types::keystore::NewAccountKeys(nullptr, *hour);
  ASSERT_TRUE(made.ok()) << made.error().text();
  const types::keystore::AccountInfo& receiver = *made;
  const std::string account = receiver.Addr.EncodeToString();

  RoundNum proposed = n0.GetRound();
  const json sent = f.Propose(0, "quarn_transferCoin",
                              json{{"From", host.addr.EncodeToString()}, {"To", account}, {"Amount", "1000000"},
                                   {"FeeType", 0}},
                              host.node.sk);
  ASSERT_TRUE(sent.is_object() && sent.value("Success", false)) << sent.dump();
  ASSERT_TRUE(f.s.RunUntil(300, [&] { return f.ConfirmedAfter(proposed); })) << "the transfer's round not confirmed";
  const json waiting = f.Result(1, "quarn_getInactiveTxList", json{{"Account", account}});
  ASSERT_TRUE(waiting.is_object() && waiting["Txs"].is_array() && waiting["Txs"].size() == 1) << waiting.dump();

  // The opening fields in their text forms: keys as key texts, the key
  // signature as a signature text.
  const json opening{{"Account", account},
                     {"Pk", receiver.Npk.EncodeToString()},
                     {"KeySign", receiver.KeyBind.Sign.EncodeToString()},
                     {"Mpk", receiver.Mpk.EncodeToString()}};
  proposed = f.s.bus.NodeAt(1).GetRound();
  const json opened = f.Propose(1, "quarn_openAccount", opening, receiver.Nsk);
  ASSERT_TRUE(opened.is_object() && opened.value("Success", false)) << opened.dump();
  ASSERT_TRUE(f.s.RunUntil(300, [&] { return f.ConfirmedAfter(proposed); })) << "the opening's round not confirmed";

  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(f.s.bus.NodeAt(i).localLedger->HasAccount(receiver.Addr)) << "node " << i;
    EXPECT_EQ(f.s.BalanceAt(i, receiver.Addr).String(), "1000000") << "node " << i;
  }
  for (size_t i = 0; i < 2; ++i) {
    const json detail = f.Result(i, "quarn_getAccountDetail", json{{"Account", account}});
    EXPECT_EQ(detail.value("Balance", ""), "1000000") << "server " << i << ": " << detail.dump();
    const json left = f.Result(i, "quarn_getInactiveTxList", json{{"Account", account}});
    EXPECT_TRUE(left.is_object() && left["Txs"].is_array() && left["Txs"].empty()) << left.dump();
  }
  // Opened once: the same fields again are refused.
  const json twice = f.Call(1, "quarn_openAccount", opening);
  EXPECT_NE(twice.dump().find("account already exist"), std::string::npos) << twice.dump();
  EXPECT_TRUE(f.s.AllStable());
}

}  // namespace
}  // namespace qc::node::rpc::rpctest
