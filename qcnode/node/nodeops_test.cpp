// The public operations of Node over a prepared ledger: the two passes of a
// proposal, the refusals that reach the caller, the operations without
// their context, the queries of the ledger and the held chain, the proofs
// and the requests of transactions.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/node.h"
#include "node/txprocess/context/txcontext_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::node {
namespace {

using ledger::testing::Cu;

// What the caller's callback was handed.
struct opsCall {
  std::optional<Digest> hash;
  TxPtr tx;
  std::string err;
};

// The proposal fixture's ledger, held chain and world behind a Node whose
// public operations reach its proposal context.
struct opsFixture : txprocess::context::tptest::ContextFixture {
  Node nd;
  std::vector<opsCall> got;
  explicit opsFixture(bool bind = true) {
    auto keep = [](auto*) {};
    nd.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&env.hold, keep);
    nd.worldInfo = std::shared_ptr<ledger::world::WorldInfo>(&env.world, keep);
    nd.localLedger = node.ledger;
    if (bind) nd.impl.Ops().tx = &ctx;
  }
  state::CreateTxCallback Rec(Error ret = {}) {
    return [this, ret](const Digest* h, const TxPtr& tx, const Error& err) {
      got.push_back({h ? std::optional<Digest>(*h) : std::nullopt, tx, err ? err.text() : std::string()});
      return ret;
    };
  }
};

TEST(NodeOps, ATransferIsBuiltForSigningThenProposedWithTheSignature) {
  opsFixture f;
  f.node.keyInfos[f.R].Pkey = f.owner.pk;
  ASSERT_FALSE(f.nd.TransferCoin(f.U, f.R, Cu(100), false, nullptr, 0, f.Rec()));
  ASSERT_EQ(f.got.size(), 1u);
  ASSERT_EQ(f.got[0].err, "");
  ASSERT_TRUE(f.got[0].hash && f.got[0].tx);
  EXPECT_TRUE(f.node.proposals.empty()) << "the first pass proposes nothing";
  const auto& built = static_cast<const types::TxTransferCoin&>(*f.got[0].tx);
  EXPECT_EQ(built.Target, f.R);
  EXPECT_EQ(built.Amount, Cu(100));

  const FlexSignature sig = f.SignHash(*f.got[0].hash);
  ASSERT_FALSE(f.nd.TransferCoin(f.U, f.R, Cu(100), false, &sig, f.got[0].tx->Height, f.Rec()));
  ASSERT_EQ(f.got.size(), 2u);
  EXPECT_EQ(f.got[1].err, "");
  ASSERT_EQ(f.node.proposals.size(), 1u);
  EXPECT_EQ(f.node.proposals[0].owner, f.U);
  EXPECT_EQ(f.node.proposals[0].tx->Height, f.got[0].tx->Height);
}

TEST(NodeOps, RefusalsReachTheCallbackAndNothingIsProposed) {
  struct row {
    const char* name;
    std::function<void(opsFixture&)> setUp;
    std::function<Error(opsFixture&)> op;
    const char* want;
  };
  const Address closed = ledger::testing::Addr(61);
  const row rows[] = {
      {"no host", [](opsFixture& f) { f.node.hostKeyNormal = false; },
       [](opsFixture& f) { return f.nd.TransferCoin(f.U, f.R, Cu(1), false, nullptr, 0, f.Rec()); },
       "no host account"},
      {"blocked send", [](opsFixture& f) { f.node.blocked = Error::Text("node is not ready"); },
       [](opsFixture& f) { return f.nd.PostData(f.U, 1, types::BinData{}, false, nullptr, 0, f.Rec()); },
       "node is not ready"},
      {"send to self", [](opsFixture&) {},
       [](opsFixture& f) { return f.nd.TransferCoin(f.U, f.U, Cu(1), false, nullptr, 0, f.Rec()); },
       "cannot send to self"},
      {"closed receiver", [closed](opsFixture& f) { f.global.AddClosedAccount(closed, 10, 100); },
       [closed](opsFixture& f) { return f.nd.CloseAccount(f.U, closed, nullptr, 0, f.Rec()); },
       "cannot send to closed account"},
      {"token transfer to an unknown account", [](opsFixture&) {},
       [](opsFixture& f) {
         return f.nd.TransferToken(f.U, ledger::testing::Addr(62), Cu(1), types::TokenValues{}, false, nullptr,
                                   f.Rec());
       },
       "receiver does not exist"},
  };
  for (const row& r : rows) {
    opsFixture f;
    r.setUp(f);
    Error ret = r.op(f);
    EXPECT_FALSE(ret) << r.name << ": " << ret.text();
    ASSERT_EQ(f.got.size(), 1u) << r.name;
    EXPECT_EQ(f.got[0].err.rfind(r.want, 0), 0u) << r.name << ": " << f.got[0].err;
    EXPECT_FALSE(f.got[0].tx) << r.name;
    EXPECT_TRUE(f.node.proposals.empty()) << r.name;
  }
}

TEST(NodeOps, TheCallbacksResultIsTheOperationsResult) {
  opsFixture f;
  f.node.hostKeyNormal = false;
  Error ret = f.nd.TransferCoin(f.U, f.R, Cu(1), false, nullptr, 0, f.Rec(Error::Text("caller says no")));
  EXPECT_EQ(ret.text(), "caller says no");
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0].err.rfind("no host account", 0), 0u) << f.got[0].err;
}

TEST(NodeOps, AnUnknownSendersChainEndIsReturnedWithoutTheCallback) {
  opsFixture f;
  const Address unknown = ledger::testing::Addr(70);
  f.node.held.insert(unknown);
  Error err = f.nd.TransferCoin(unknown, f.R, Cu(1), false, nullptr, 0, f.Rec());
  EXPECT_TRUE(err);
  EXPECT_TRUE(f.got.empty());
}

// Every transaction operation checks that the node has its proposal context
// before it touches anything.
TEST(NodeOps, WithoutTheProposalContextEveryOperationSaysSoAndCallsNothing) {
  opsFixture f(false);
  const FlexSignature* none = nullptr;
  const std::vector<types::BinData> noArgs;
  const types::TokenValues noTokens;
  const types::AssetAmounts noAssets;
  CreateTxCallbackWithInfo withInfo = [&](const Digest*, const TxPtr&, const std::any&, const Error&) {
    f.got.push_back({});
    return Error{};
  };
  const std::vector<std::pair<const char*, std::function<Error()>>> ops = {
      {"OpenAccount",
       [&] { return f.nd.OpenAccount(f.R, f.owner.pk, FlexSignature{}, f.owner.pk, f.U, 0, noArgs, none, f.Rec()); }},
      {"BecomeHost", [&] { return f.nd.BecomeHost(f.U, none, 0, f.Rec()); }},
      {"BecomeGuest", [&] { return f.nd.BecomeGuest(f.U, none, 0, 0, f.Rec()); }},
      {"ChangeKeypair",
       [&] { return f.nd.ChangeKeypair(f.U, f.owner.pk, FlexSignature{}, f.owner.pk, none, 0, f.Rec()); }},
      {"CloseAccount", [&] { return f.nd.CloseAccount(f.U, f.R, none, 0, f.Rec()); }},
      {"TransferCoin", [&] { return f.nd.TransferCoin(f.U, f.R, Cu(1), true, none, 0, f.Rec()); }},
      {"TransferCoinExpress",
       [&] { return f.nd.TransferCoinExpress(f.U, f.R, types::RefTxInfo{}, Cu(1), none, 0, f.Rec()); }},
      {"LockStakeForVme", [&] { return f.nd.LockStakeForVme(f.U, f.R, Cu(1), none, 0, f.Rec()); }},
      {"UnlockStake", [&] { return f.nd.UnlockStake(f.U, f.R, Cu(1), none, 0, f.Rec()); }},
      {"ProvideScript",
       [&] {
         return f.nd.ProvideScript(f.U, f.R, f.U, 5, noArgs, {}, {}, Cu(1), noTokens, none, 0, withInfo);
       }},
      {"AcceptScript", [&] { return f.nd.AcceptScript(f.U, f.R, 0, noArgs, none, 0, f.Rec()); }},
      {"PostData", [&] { return f.nd.PostData(f.U, 1, types::BinData{}, false, none, 0, f.Rec()); }},
      {"CreateToken", [&] { return f.nd.CreateToken(f.U, Cu(1), Cu(0), false, none, 0, f.Rec()); }},
      {"BurnToken", [&] { return f.nd.BurnToken(f.U, types::TokenID{}, Cu(1), false, none, 0, f.Rec()); }},
      {"TransferToken", [&] { return f.nd.TransferToken(f.U, f.R, Cu(1), noTokens, false, none, f.Rec()); }},
      {"CreateAssetObject",
       [&] { return f.nd.CreateAssetObject(f.U, "nft", Cu(1), f.U, {}, false, none, 0, f.Rec()); }},
      {"BurnAssetObject", [&] { return f.nd.BurnAssetObject(f.U, noAssets, false, none, 0, f.Rec()); }},
      {"TransferAssetObject",
       [&] { return f.nd.TransferAssetObject(f.U, f.R, noAssets, false, none, f.Rec()); }},
      {"CreateSynthAccount", [&] { return f.nd.CreateSynthAccount(f.U, nullptr, Cu(1), false, none, 0, f.Rec()); }},
      {"PostDataToSynthAccount",
       [&] { return f.nd.PostDataToSynthAccount(f.U, f.R, 1, {}, Cu(1), false, none, 0, f.Rec()); }},
      {"CreateVmEngine", [&] { return f.nd.CreateVmEngine(f.U, nullptr, {}, nullptr, none, 0, f.Rec()); }},
      {"CreateContract",
       [&] {
         return f.nd.CreateContract(f.U, nullptr, Cu(1), noTokens, f.R, {}, {}, Cu(1), 0, false, none, 0, f.Rec());
       }},
      {"CallContract",
       [&] { return f.nd.CallContract(f.U, f.R, {}, {}, Cu(1), Cu(1), noTokens, false, none, 0, f.Rec()); }},
      {"RequestDataTrade",
       [&] { return f.nd.RequestDataTrade(f.U, f.R, 15, Digest{}, Cu(1), nullptr, none, 0, withInfo); }},
  };
  for (const auto& [name, op] : ops) {
    Error err = op();
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.text().rfind(std::string(ErrNotAvailableText), 0), 0u) << name << ": " << err.text();
  }
  EXPECT_TRUE(f.got.empty());
  EXPECT_TRUE(f.node.proposals.empty());
}

TEST(NodeOps, ProvideScriptHandsTheCallerNoExtraInformation) {
  opsFixture f;
  f.node.keyInfos[f.R].Pkey = f.owner.pk;
  int calls = 0;
  bool hadInfo = true;
  bool hadHash = false;
  Error ret = f.nd.ProvideScript(f.U, f.R, f.U, 5, {}, types::Bytes{1}, types::Bytes{2}, Cu(1), {}, nullptr, 0,
                                 [&](const Digest* h, const TxPtr&, const std::any& info, const Error&) {
                                   ++calls;
                                   hadInfo = info.has_value();
                                   hadHash = h != nullptr;
                                   return Error{};
                                 });
  EXPECT_FALSE(ret) << ret.text();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(hadInfo);
  EXPECT_TRUE(hadHash);
}

TEST(NodeOps, NewAddressesHaveTheirClassAndNoAccount) {
  opsFixture f;
  struct row {
    const char* name;
    std::function<Address()> make;
    types::AccountClass cls;
  };
  const row rows[] = {
      {"synthetic", [&] { return f.nd.MakeNewSyntheticAddress(); }, types::AccountClass_Synthetic},
      {"contract", [&] { return f.nd.MakeNewContractAddress(); }, types::AccountClass_Contract},
      {"VM engine", [&] { return f.nd.MakeNewVmEngineAddress(); }, types::AccountClass_VmEngine},
  };
  for (const row& r : rows) {
    const Address a = r.make();
    const Address b = r.make();
    EXPECT_EQ(a.GetClass(), r.cls) << r.name;
    EXPECT_NE(a, b) << r.name;
    EXPECT_FALSE(f.l.HasAccount(a)) << r.name;
  }
  // A synthetic account asked for without an address gets a new one.
  ASSERT_FALSE(f.nd.CreateSynthAccount(f.U, nullptr, Cu(10), false, nullptr, 0, f.Rec()));
  ASSERT_EQ(f.got.size(), 1u);
  ASSERT_TRUE(f.got[0].tx) << f.got[0].err;
  const Address target = static_cast<const types::TxCreateSynthAccount&>(*f.got[0].tx).Target;
  EXPECT_EQ(target.GetClass(), types::AccountClass_Synthetic);
  EXPECT_FALSE(f.l.HasAccount(target));
}

TEST(NodeQueries, LedgerAndHeldChainQueries) {
  opsFixture f;
  Address contract = ledger::testing::Addr(80);
  contract[types::addressClassOffset] = types::AccountClass_Contract;
  const Address unknown = ledger::testing::Addr(81);
  EXPECT_TRUE(f.nd.HasAccount(f.U));
  EXPECT_TRUE(f.nd.HasAccount(f.R));
  EXPECT_FALSE(f.nd.HasAccount(unknown));

  Result<Currency> bal = f.nd.ReadAccountBalance(f.R);
  ASSERT_TRUE(bal.ok()) << bal.error().text();
  EXPECT_EQ(*bal, Cu(5000));
  EXPECT_FALSE(f.nd.ReadAccountBalance(unknown).ok());

  struct row {
    const char* name;
    std::function<Error()> op;
    const char* want;
  };
  const row rows[] = {
      {"detail of a contract", [&] { return f.nd.GetAccountDetailFromNoAlive(contract).error(); },
       "this is contract address"},
      {"lock balance of a contract", [&] { return f.nd.ReadAccountLockBalance(contract, f.R).error(); },
       "this is a contract address"},
      {"lock balance of an unknown account", [&] { return f.nd.ReadAccountLockBalance(unknown, f.R).error(); },
       "no account"},
      {"stored data of an account not held", [&] { return f.nd.GetLatestDataHeight(f.R, 1).error(); },
       "invalid hold account"},
  };
  for (const row& r : rows) {
    Error err = r.op();
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err.text(), r.want) << r.name;
  }
  Result<TxHeight> h = f.nd.GetLatestDataHeight(f.U, 1);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(*h, 0) << "no data posted under the label";

  f.nd.localLedger.reset();
  EXPECT_FALSE(f.nd.HasAccount(f.U));
  EXPECT_EQ(f.nd.ReadAccountBalance(f.U).error().text(), "no local ledger");
  EXPECT_EQ(f.nd.GetPivotRound(), 0u);
}

TEST(NodeQueries, TheLockBalanceIsTheOneOfTheEngineAskedFor) {
  opsFixture f;
  const Address engineA = ledger::testing::Addr(91);
  const Address engineB = ledger::testing::Addr(92);
  TxHeight h = 1;
  for (const auto& [engine, locked] : {std::pair{engineA, 30}, std::pair{engineB, 50}}) {
    auto tx = std::make_shared<types::TxLockStakeForVme>();
    tx->Type = types::TX_LOCK_STAKE_FOR_VME;
    tx->Height = h;
    tx->Round = static_cast<RoundNum>(20 + h);
    tx->VmeId = engine;
    tx->LockAmount = Cu(locked);
    tx->LockBalance = Cu(locked);
    tx->Balance = Cu(4000);
    ledger::testing::AppendTestTx(f.l, f.R, tx);
    ++h;
  }
  struct row {
    const char* name;
    Address engine;
    Currency want;
  };
  const row rows[] = {
      {"the older engine", engineA, Cu(30)},
      {"the newer engine", engineB, Cu(50)},
      {"an engine never locked for", ledger::testing::Addr(93), Currency{}},
  };
  for (const row& r : rows) {
    Result<Currency> got = f.nd.ReadAccountLockBalance(f.R, r.engine);
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.name;
  }
}

TEST(NodeQueries, ATransactionProofNeedsTransactions) {
  opsFixture f;
  const TxPtr one = f.l.GetAccountTx(f.U, 0).value();
  EXPECT_EQ(f.nd.MakeTxProof(f.U, {}, 1).error().text(), "transactions should be provided");
  EXPECT_EQ(f.nd.MakeTxProof(f.U, {one}, 0).error().text(), "transactions should be provided");
  f.nd.localLedger.reset();
  EXPECT_TRUE(f.nd.GenerateLatestStoredDataProof(f.U, 0, 1, 0).error());
  EXPECT_TRUE(f.nd.ReadTxListWithProof(f.U, 0, 1).error());
}

// Heights the local ledger has are delivered from it; the first missing one
// and the rest are asked of the network.
TEST(NodeQueries, RequestTxTakesTheLocalHeightsFirst) {
  opsFixture f;
  const Address a = ledger::testing::Addr(90);
  ledger::testing::OpenTestAccount(f.l, a, 5);
  for (TxHeight h = 0; h < 5; ++h) {
    auto tx = std::make_shared<types::TxTransferCoin>();
    tx->Type = types::TX_TRANSFER_COIN;
    tx->Height = h;
    tx->Round = static_cast<RoundNum>(10 + h);
    tx->Target = f.R;
    tx->Amount = Cu(1);
    ledger::testing::AppendTestTx(f.l, a, tx);
  }
  struct asked {
    TxHeight base;
    int count;
    bool ascending;
  };
  std::vector<asked> network;
  f.nd.impl.requestTxDataWithProofFn = [&](const Address&, TxHeight base, int n, bool asc, impNode::FnOnRequestedTx,
                                           impNode::FnOnRequestDone onDone) {
    network.push_back({base, n, asc});
    if (onDone) onDone(Error{});
  };
  std::vector<TxHeight> local;
  int done = 0;
  f.nd.RequestTx(a, 3, 5, true, [&](Node*, const Address&, const TxPtr& tx) { local.push_back(tx->Height); },
                 [&](const Error& err) {
                   ++done;
                   EXPECT_FALSE(err) << err.text();
                 });
  EXPECT_EQ(local, (std::vector<TxHeight>{3, 4}));
  ASSERT_EQ(network.size(), 1u);
  EXPECT_EQ(network[0].base, 5);
  EXPECT_EQ(network[0].count, 3);
  EXPECT_TRUE(network[0].ascending);
  EXPECT_EQ(done, 1);

  // Downward, all local: no network.
  local.clear();
  network.clear();
  f.nd.RequestTx(a, 4, 3, false, [&](Node*, const Address&, const TxPtr& tx) { local.push_back(tx->Height); },
                 [&](const Error&) { ++done; });
  EXPECT_EQ(local, (std::vector<TxHeight>{4, 3, 2}));
  EXPECT_TRUE(network.empty());
  EXPECT_EQ(done, 2);
}

TEST(NodeQueries, ServicesWithoutTheirContextSaySo) {
  opsFixture f;
  const types::KeyAddress kaddr{};
  const std::vector<std::pair<const char*, std::function<Error()>>> rows = {
      {"QueryAddress", [&] { return f.nd.QueryAddress(kaddr, nullptr); }},
      {"CheckAddressExist", [&] { return f.nd.CheckAddressExist(kaddr, nullptr); }},
      {"SubscribeAddress", [&] { return f.nd.SubscribeAddress(f.U); }},
      {"UnsubscribeAddress", [&] { return f.nd.UnsubscribeAddress(f.U); }},
      {"FindDuplicateSubscriber", [&] { return f.nd.FindDuplicateSubscriber(f.U, nullptr); }},
      {"ReadContractLog", [&] { return f.nd.ReadContractLog(f.U, Digest{}, 0, 1).error(); }},
      {"RequestContractAccountInfo", [&] { return f.nd.RequestContractAccountInfo(f.R, nullptr, nullptr); }},
      {"CreateBecomeGuestRequestMessage",
       [&] { return f.nd.CreateBecomeGuestRequestMessage(f.U, nullptr, 0, 0, nullptr); }},
      {"BecomeGuestByRequestMessage", [&] { return f.nd.BecomeGuestByRequestMessage(std::any{}, nullptr).second; }},
  };
  for (const auto& [name, op] : rows) {
    Error err = op();
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.text().rfind(std::string(ErrNotAvailableText), 0), 0u) << name << ": " << err.text();
  }
  // Without local VM engines a direct view has no engine to ask.
  EXPECT_EQ(f.nd.ViewContractDirect(f.U, f.R, {}, {}).error().text(), "Vme not found");
}

}  // namespace
}  // namespace qc::node
