// The account and query commands end to end on four nodes of one shard that
// agree on their round states: a client's two-step transfer to a new
// address, the opening of that account from the transfer, and both in the
// account histories that two of the nodes answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/nodefour_test.h"
#include "node/rpchandlers_test.h"

namespace qc::node::rpctest {
namespace {

struct fourRpc {
  fourtest::GenesisShard s;
  std::vector<std::unique_ptr<NodeRpcInfo>> rpcs;

  fourRpc() {
    s.Genesis();
    for (size_t i = 0; i < 2; ++i) {
      rpcs.push_back(std::make_unique<NodeRpcInfo>(nullptr));
      Node* n = &s.bus.NodeAt(i);
      InstallRpcHandlers(*rpcs.back(), [n]() -> Node* { return n; });
    }
  }
  // Command fn on node i's handlers; the bus runs until the one answer.
  RpcRecordPtr Record(size_t i, int fn, RpcValue params) {
    auto got = std::make_shared<RpcRecordPtr>();
    auto count = std::make_shared<int>(0);
    rpcs[i]->CallNodeFunction(fn, std::any(std::move(params)), [got, count](std::any v) {
      ++*count;
      if (const auto* r = std::any_cast<RpcRecordPtr>(&v); r && !*got) *got = *r;
    });
    (void)s.RunUntil(60, [&] { return *count > 0; });
    EXPECT_EQ(*count, 1) << "command " << fn << " on node " << i;
    return *got;
  }
  // Both steps of a proposing command signed with sk: the answered hash,
  // then the call with the signature over it.
  RpcRecordPtr Propose(size_t i, int fn, RpcValue params, const types::FlexSecretKey& sk) {
    RpcRecordPtr first = Record(i, fn, params);
    if (!first || !ErrText(first).empty()) return first;
    params.Set("Sig", ClientSign(sk, FieldText(first, "Hash")));
    return Record(i, fn, std::move(params));
  }
  bool ConfirmedAfter(RoundNum round) {
    for (auto& fn : s.bus.nodes)
      if (fn->node->localLedger->GetLatestValidatedRound() <= round) return false;
    return true;
  }
  // The JSON texts of an account's history as node i answers it.
  std::vector<std::string> History(size_t i, const Address& a) {
    RpcRecordPtr r = Record(i, 13, Rec({{"Account", a.EncodeToString()}, {"Height", -1}, {"Count", 10}}));
    std::vector<std::string> out;
    const RpcValue* v = r ? r->Fields.Get("Txs") : nullptr;
    if (const rpcquarn::RpcList* list = v ? v->List() : nullptr)
      for (const RpcValue& t : *list)
        if (const std::string* text = t.Text()) out.push_back(*text);
    return out;
  }
};

TEST(RpcFourNodes, ATransferToANewAddressOpensItsAccountAndBothAreInTheHistoriesOfTwoNodes) {
  fourRpc f;
  ASSERT_TRUE(f.s.RunUntil(500, [&] { return f.s.AllHaveRound(3) && f.s.AllStable(); }));
  Node& n0 = f.s.bus.NodeAt(0);
  const gentest::AccountKeys& host = f.s.keys[0];

  // A client's new account, made in the hour of the network's round.
  const std::optional<types::AgeTimeUnitNum> hour = n0.impl.HourOfRound(n0.localLedger->GetLatestValidatedRound());
  ASSERT_TRUE(hour);
  const gentest::AccountKeys client;
  const Address account = gentest::WithHour(client.addr, *hour);

  RoundNum proposed = n0.GetRound();
  RpcRecordPtr sent = f.Propose(0, 8,
                                Rec({{"From", host.addr.EncodeToString()},
                                     {"To", account.EncodeToString()},
                                     {"Amount", "1000"},
                                     {"Sig", ""},
                                     {"FeeType", 0}}),
                                host.node.sk);
  ASSERT_TRUE(sent);
  ASSERT_EQ(ErrText(sent), "");
  ASSERT_TRUE(sent->Fields.GetBool("Success").value_or(false));
  auto [transfer, terr] = types::UnmarshalJsonToTx(FieldText(sent, "Tx"));
  ASSERT_FALSE(terr) << terr.text();
  ASSERT_TRUE(f.s.RunUntil(300, [&] { return f.ConfirmedAfter(proposed); })) << "the transfer's round not confirmed";

  // The transfer waits in the new address's receive list on every node.
  for (size_t i = 0; i < 2; ++i) {
    RpcRecordPtr waiting = f.Record(i, 17, Rec({{"Account", account.EncodeToString()}}));
    const RpcValue* txs = waiting ? waiting->Fields.Get("Txs") : nullptr;
    ASSERT_TRUE(txs && txs->List()) << "node " << i;
    ASSERT_EQ(txs->List()->size(), 1u) << "node " << i;
    EXPECT_EQ(txs->List()->front().GetInt("Index"), static_cast<int64_t>(transfer->Height)) << "node " << i;
  }

  proposed = n0.GetRound();
  RpcRecordPtr opened = f.Propose(0, 3,
                                  Rec({{"Account", account.EncodeToString()},
                                       {"Sender", host.addr.EncodeToString()},
                                       {"Index", static_cast<int64_t>(transfer->Height)},
                                       {"Pk", client.node.pk.EncodeToString()},
                                       {"KeySign", client.keySign.EncodeToString()},
                                       {"Mpk", client.master.pk.EncodeToString()},
                                       {"Sig", ""}}),
                                  client.node.sk);
  ASSERT_TRUE(opened);
  ASSERT_EQ(ErrText(opened), "");
  ASSERT_TRUE(opened->Fields.GetBool("Success").value_or(false));
  ASSERT_TRUE(f.s.RunUntil(300, [&] { return f.ConfirmedAfter(proposed); })) << "the opening's round not confirmed";

  // Every ledger holds the new account with the amount it received.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(f.s.bus.NodeAt(i).localLedger->HasAccount(account)) << "node " << i;
    EXPECT_EQ(f.s.BalanceAt(i, account).String(), "1000") << "node " << i;
  }
  // Nodes 0 and 1 answer the same histories: the transfer heads the host's
  // chain, the opening the new account's.
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<std::string> sender = f.History(i, host.addr);
    ASSERT_FALSE(sender.empty()) << "node " << i;
    EXPECT_EQ(sender.front(), rpch::TxToJsonStr(transfer)) << "node " << i;
    const std::vector<std::string> opening = f.History(i, account);
    ASSERT_EQ(opening.size(), 1u) << "node " << i;
    EXPECT_EQ(opening.front(), FieldText(opened, "Tx")) << "node " << i;
  }
  EXPECT_TRUE(f.s.AllStable());
  EXPECT_EQ(f.s.syncsAsked, 0);
}

}  // namespace
}  // namespace qc::node::rpctest
