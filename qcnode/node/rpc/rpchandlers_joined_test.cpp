// The genesis account's chain as a genesis node and a node that joined later
// answer it. The joined node takes the account through the account sync:
// the genesis summary (which stands for height 0) and the heights above it,
// not the genesis transaction, which stays on the genesis node. Every height
// both hold is answered alike; a height one of them does not hold is answered
// there with the lowest height it holds, on any node (a pruned chain on the
// genesis node as well), and the history says from which height it can list.
// A height the genesis node's held chain lacks while its ledger has it is
// answered and listed from the ledger.
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "network/membus.h"
#include "node/localproc/sync/localsync_ledgerview.h"
#include "node/nodegenesis_test.h"
#include "node/rpc/rpchandlers.h"
#include "node/rpc/rpchandlers_test.h"
#include "types/core/constants.h"
#include "types/tx/tx.h"
#include "types/tx/txkinds.h"

namespace qc::node::rpc {
namespace {

using rpctest::ErrText;
using rpctest::FieldText;
using rpctest::Rec;
using rpctest::RpcRecordPtr;
using rpctest::RpcValue;

// The round the joined node syncs to; the transfers of the genesis account
// are of earlier rounds, so they are confirmed there.
constexpr RoundNum rjSyncRound = 5;

// One node with its command handlers.
struct rjNode {
  std::unique_ptr<Node> node;
  dispatch::NodeRpcInfo rpc{nullptr};

  void Install() {
    Node* n = node.get();
    InstallRpcHandlers(rpc, [n]() -> Node* { return n; });
  }
  // The record command fn answers (a failure when none comes).
  RpcRecordPtr Record(int fn, RpcValue params) {
    return rpctest::AnsweredRecord(
        fn, rpctest::CallHandler(rpc, fn, std::any(std::move(params)), [this] { (void)node->net.Process(); }, 1));
  }
  RpcRecordPtr GetTx(const Address& a, TxHeight h) { return Record(11, Rec({{"Account", a.EncodeToString()}, {"Height", h}})); }
  RpcRecordPtr History(const Address& a, TxHeight h, int64_t count) {
    return Record(13, Rec({{"Account", a.EncodeToString()}, {"Height", h}, {"Count", count}}));
  }
};

// The history's LowestHeldHeight; none when the answer leaves it out.
std::optional<int64_t> rjLowestHeld(const RpcRecordPtr& r) {
  if (!r || !r->Fields.Get("LowestHeldHeight")) return std::nullopt;
  return r->Fields.GetInt("LowestHeldHeight");
}

// The ledger's next transfer of the account, signed with its node key.
TxPtr rjSignedTransfer(ledger::Ledger& l, const gentest::AccountKeys& k, RoundNum round, int64_t amount) {
  TxPtr tx = ledger::testing::NextTransfer(l, k.addr, round, amount);
  tx->ClearHashCache();
  Result<types::Digest> h = types::calculateTxHash(*tx, false);
  EXPECT_TRUE(h.ok());
  if (h.ok()) *tx->GetSignature() = *k.node.sk.Sign(*h);
  tx->ClearHashCache();
  return tx;
}

// A genesis node whose host is the genesis account with two transfers after
// its genesis transaction, and a node of the same shard that joined later
// and took the accounts through the account sync (the bulk path, from
// nothing, to round rjSyncRound).
struct rjGenesisAndJoined {
  gentest::Folder dir{true};
  network::MemBus bus{230'000'000'000'000'000};
  gentest::AccountKeys keys;
  rjNode genesis, joined;
  std::vector<TxPtr> chain;  // the genesis account's transactions by height

  rjGenesisAndJoined() {
    genesis.node = gentest::StartedNode(bus, 1, 0x7a, true);
    Node& g = *genesis.node;
    g.TestSetLocalShard(true);
    g.TestSetupShard(1, 0);
    EXPECT_FALSE(g.SetHostAccount(keys.addr, keys.vk.sk, keys.vk.pk));
    Error err;
    (void)g.TestCreateGenesisAccount(keys.addr, keys.node.sk, keys.node.pk, keys.keySign, keys.master.pk, keys.vk.pk,
                                     types::GENESIS_BALANCE, &err);
    EXPECT_FALSE(err) << err.text();
    Result<TxPtr> first = g.localLedger->GetAccountTx(keys.addr, 0);
    EXPECT_TRUE(first.ok() && *first);
    if (first.ok()) chain.push_back(*first);
    for (RoundNum r : {RoundNum{2}, RoundNum{3}}) {
      TxPtr tx = rjSignedTransfer(*g.localLedger, keys, r, 10 * r);
      ledger::testing::AppendTestTx(*g.localLedger, keys.addr, tx);
      EXPECT_FALSE(g.holdTxChain->InsertAccountTx(keys.addr, tx));
      chain.push_back(tx);
    }

    joined.node = gentest::StartedNode(bus, 2, 0x7b, false);
    Node& j = *joined.node;
    j.TestSetLocalShard(true);
    j.TestSetupShard(1, 0);
    for (Node* n : {&g, &j}) {
      ledger::testing::AddValidatedRS(*n->localLedger, 4, 3);
      n->worldInfo->SetRound(rjSyncRound);
    }
    Sync();
    genesis.Install();
    joined.Install();
  }

  // The joined node's ledger takes the genesis node's accounts as the
  // account sync's bulk download brings them.
  void Sync() {
    localproc::sync::lsview::LedgerAccountSync from(*genesis.node->localLedger);
    auto [diff, derr] = from.sync.GenerateAccountsHistogramDiff(true, true, false, nullptr, rjSyncRound);
    ASSERT_FALSE(derr) << derr.text();
    ASSERT_TRUE(diff);
    localproc::sync::lsview::LedgerAccountSync to(*joined.node->localLedger);
    auto [histo, rdiff, rerr] = to.sync.RegenerateAccountsHistogramDiff(rjSyncRound, *diff);
    ASSERT_FALSE(rerr) << rerr.text();
    ledger::sync::ApplyDiffResult applied = to.sync.AdjustLedger_ApplyAccountsHistogramDiff(
        true, rjSyncRound, 0, false, false, histo, rdiff, [](const Address&, const TxPtr&) {}, nullptr);
    ASSERT_TRUE(applied.success) << applied.err.text();
  }
};

TEST(RpcJoinedNode, AnswersTheGenesisAccountsChainAsTheGenesisNodeDoesOrNamesTheLowestHeightItHolds) {
  rjGenesisAndJoined t;
  ASSERT_EQ(t.chain.size(), 3u);
  ASSERT_EQ(t.chain[0]->Type, types::TX_GENESIS_ACCOUNT);
  // The joined node holds the account from its summary's height: the sync
  // brings no height below it.
  ledger::Ledger& jl = *t.joined.node->localLedger;
  ASSERT_TRUE(jl.HasAccount(t.keys.addr));
  EXPECT_EQ(jl.GetAccountTxBlockEndPosition(t.keys.addr).first, 3);
  EXPECT_EQ(jl.GetAccountTxBlockStoreStartPosition(t.keys.addr).first, 1);

  const std::string below = "fail to get tx: invalid height: height 0 lies below height 1, the lowest this node "
                            "holds of the account's chain";
  struct row {
    const char* name;
    rjNode* node;
    TxHeight height;
    int wantTx;  // index into the chain, -1 for none
    std::string wantErr;
  } rows[] = {
      {"genesis node, genesis transaction", &t.genesis, 0, 0, ""},
      {"genesis node, height 1", &t.genesis, 1, 1, ""},
      {"genesis node, height 2", &t.genesis, 2, 2, ""},
      {"joined node, genesis transaction", &t.joined, 0, -1, below},
      {"joined node, height 1", &t.joined, 1, 1, ""},
      {"joined node, height 2", &t.joined, 2, 2, ""},
      {"joined node, above the chain", &t.joined, 3, -1, "fail to get tx: invalid height"},
      {"genesis node, above the chain", &t.genesis, 3, -1, "fail to get tx: invalid height"},
  };
  for (const row& r : rows) {
    RpcRecordPtr rec = r.node->GetTx(t.keys.addr, r.height);
    ASSERT_TRUE(rec) << r.name;
    EXPECT_EQ(ErrText(rec), r.wantErr) << r.name;
    EXPECT_EQ(FieldText(rec, "Tx"), r.wantTx < 0 ? "" : rpch::TxToJsonStr(t.chain[static_cast<size_t>(r.wantTx)]))
        << r.name;
  }

  // The histories agree on every height both hold, and each says from which
  // height it lists.
  std::vector<std::string> all;
  for (auto it = t.chain.rbegin(); it != t.chain.rend(); ++it) all.push_back(rpch::TxToJsonStr(*it));
  RpcRecordPtr gh = t.genesis.History(t.keys.addr, -1, 10);
  RpcRecordPtr jh = t.joined.History(t.keys.addr, -1, 10);
  ASSERT_TRUE(gh && jh);
  EXPECT_EQ(ErrText(gh), "");
  EXPECT_EQ(ErrText(jh), "");
  EXPECT_EQ(rpctest::ListTexts(gh, "Txs"), all);
  EXPECT_EQ(rpctest::ListTexts(jh, "Txs"), std::vector<std::string>(all.begin(), all.end() - 1));
  EXPECT_EQ(rjLowestHeld(gh), std::optional<int64_t>(0));
  EXPECT_EQ(rjLowestHeld(jh), std::optional<int64_t>(1));
}

// A chain whose bottom this node no longer holds (pruned below a summary) is
// answered the same way on the genesis node.
TEST(RpcJoinedNode, APrunedBottomIsNamedOnTheGenesisNodeToo) {
  rjGenesisAndJoined t;
  ledger::Ledger& gl = *t.genesis.node->localLedger;
  gentest::AccountKeys k;
  ledger::account::AccountPtr a = ledger::testing::OpenTestAccount(gl, k.addr, 2);
  for (TxHeight h = 0; h < 4; ++h) ledger::testing::AppendTestTx(gl, k.addr, ledger::testing::NextTransfer(gl, k.addr, 3, 1));
  std::vector<std::string> json;
  for (TxHeight h = 0; h < 4; ++h) json.push_back(rpch::TxToJsonStr(*gl.GetAccountTx(k.addr, h)));
  a->cutBottomHeightChunk(2, gl.getAccountsStorage());

  RpcRecordPtr rec = t.genesis.GetTx(k.addr, 1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(ErrText(rec), "fail to get tx: invalid height: height 1 lies below height 2, the lowest this node "
                          "holds of the account's chain");
  rec = t.genesis.GetTx(k.addr, 2);
  ASSERT_TRUE(rec);
  EXPECT_EQ(FieldText(rec, "Tx"), json[2]);
  rec = t.genesis.History(k.addr, -1, 10);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rpctest::ListTexts(rec, "Txs"), (std::vector<std::string>{json[3], json[2]}));
  EXPECT_EQ(rjLowestHeld(rec), std::optional<int64_t>(2));
}

// The held chain lacks a height its ledger took (its write refused on a full
// disk): the transaction is answered from the ledger, not "invalid height",
// and the history lists it.
TEST(RpcJoinedNode, AHeightTheHeldChainLacksIsAnsweredFromTheLedger) {
  rjGenesisAndJoined t;
  ledger::Ledger& gl = *t.genesis.node->localLedger;
  TxPtr kept = rjSignedTransfer(gl, t.keys, 4, 7);
  ledger::testing::AppendTestTx(gl, t.keys.addr, kept);
  ASSERT_EQ(kept->Height, 3);
  ASSERT_EQ(t.genesis.node->holdTxChain->GetAccountTxChainHeight(t.keys.addr), 3) << "the held chain lacks it";
  RpcRecordPtr rec = t.genesis.GetTx(t.keys.addr, 3);
  ASSERT_TRUE(rec);
  EXPECT_EQ(ErrText(rec), "");
  EXPECT_EQ(FieldText(rec, "Tx"), rpch::TxToJsonStr(kept));
  rec = t.genesis.GetTx(t.keys.addr, 4);
  ASSERT_TRUE(rec);
  EXPECT_EQ(ErrText(rec), "fail to get tx: invalid height") << "above the ledger's chain too";
  // The history lists it too.
  std::vector<std::string> all{rpch::TxToJsonStr(kept)};
  for (auto it = t.chain.rbegin(); it != t.chain.rend(); ++it) all.push_back(rpch::TxToJsonStr(*it));
  rec = t.genesis.History(t.keys.addr, -1, 10);
  ASSERT_TRUE(rec);
  EXPECT_EQ(ErrText(rec), "");
  EXPECT_EQ(rpctest::ListTexts(rec, "Txs"), all);
}

}  // namespace
}  // namespace qc::node::rpc
