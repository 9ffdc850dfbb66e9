#include <gtest/gtest.h>

#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::engine {
namespace {

namespace lt = ledger::testing;


types::Currency exC(int64_t v) { return types::CurrencyFromI64(v); }

struct ExecFixture : ::testing::Test {
  network::BusCluster c;
  types::RoundNum last = 1;
  EngineUnderTest e;
  std::shared_ptr<ScriptedExecState> es = std::make_shared<ScriptedExecState>();
  types::Address c1 = vmledger::testing::ContractAddr(1), fresh = vmledger::testing::ContractAddr(5);
  void SetUp() override {
    e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1));
    vmledger::VmLedger& l = e.ct->Ledger();
    l.SetLastRoundPtr(&last);
    vmledger::testing::Activity::open(l, 1, 1);  // c1, balance 1
    last = 5;
    e.ct->SetEngineParts(EngineParts{e.evm, e.csc, e.sync, es});
    e.ct->OnChangeVmRound(2);
  }
  void TearDown() override { e.ct->Ledger().SetLastRoundPtr(nullptr); }
  static types::TxPtr call(const types::Address& ca, TxHeight h, types::TxRoundNum round, int64_t amount) {
    auto t = std::make_shared<types::TxCallContract>();
    t->Type = types::TX_CALL_CONTRACT;
    t->Target = ca;
    t->Height = h;
    t->Round = round;
    t->Amount = exC(amount);
    t->FuelLimit = exC(10);
    t->Func = types::BinData(Bytes{0xF0, static_cast<uint8_t>(h)});
    return t;
  }
  static types::TxPtr open(const types::Address& ca, TxHeight h, types::TxRoundNum round) {
    auto t = std::make_shared<types::TxCreateContract>();
    t->Type = types::TX_CREATE_CONTRACT;
    t->Target = ca;
    t->Height = h;
    t->Round = round;
    t->SysType = types::BinData(Bytes{'E', 'V', 'M'});
    t->Code = types::BinData(Bytes{0x60, 0x00});
    return t;
  }
  void receive(const types::Address& owner, std::vector<types::TxPtr> txs) {
    TxList l;
    l.Map[owner] = std::move(txs);
    ASSERT_FALSE(e.ct->RecvTxList().Merge(l, nullptr));
  }
  size_t held() const {
    size_t n = 0;
    for (const auto& [a, v] : e.ct->RecvTxList().txMap.Map) n += v.size();
    return n;
  }
};

// A round's transactions make one block; they are taken up with its commit.
TEST_F(ExecFixture, RoundMakesOneBlock) {
  receive(lt::Addr(7), {call(c1, 0, 1, 3), open(fresh, 1, 1)});
  receive(lt::Addr(8), {call(c1, 0, 1, 4)});
  e.ct->executeRecvTxList(2);
  EXPECT_EQ(es->opens, 1);
  EXPECT_EQ(es->closes, 1);
  ASSERT_EQ(es->txs.size(), 3u);
  // The second call to c1 starts from the balance the first one left.
  std::map<types::Address, std::vector<types::Currency>> seen;
  for (const auto& t : es->txs) seen[t.contract].push_back(t.balance);
  ASSERT_EQ(seen[c1].size(), 2u);
  EXPECT_EQ(seen[c1][1], seen[c1][0].Add(es->txs[0].contract == c1 ? es->txs[0].amount : es->txs[1].amount));
  EXPECT_EQ(es->receipts, std::vector<size_t>{3});
  EXPECT_EQ(e.ct->ExecutedTxList().size(), 3u);
  EXPECT_EQ(held(), 0u);
  // Every result of the block carries its hash.
  ASSERT_EQ(e.node.previews.size(), 1u);
  for (const auto& [ca, list] : e.node.previews[0])
    for (const auto& s : list) EXPECT_EQ(s->VMStateHash, es->last);
  EXPECT_EQ(e.node.previews[0].at(c1).size(), 2u);
  EXPECT_EQ(e.node.previews[0].at(fresh).size(), 1u);

  // Taken up: offered again, nothing runs.
  receive(lt::Addr(8), {call(c1, 0, 1, 4)});
  e.ct->executeRecvTxList(2);
  EXPECT_EQ(es->closes, 1);
  EXPECT_EQ(e.ct->ExecutedTxList().size(), 3u);
}

// Without an open state or a commit no transaction is lost: they go back to
// the receive list untaken and run with the next round.
TEST_F(ExecFixture, FailedStateGivesTransactionsBack) {
  struct Case {
    const char* name;
    bool openFails;
  };
  const Case cases[] = {{"open fails", true}, {"commit fails", false}};
  TxHeight h = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    es->openErr = k.openFails ? Error::Text("OpenStateDB Error") : Error{};
    es->closeErr = k.openFails ? Error{} : Error::Text("commit failed");
    receive(lt::Addr(7), {call(c1, h, 1, 3), call(c1, h + 1, 1, 2)});
    const int closes = es->closes;
    e.evm->states.insert(es->last);  // the last block's state is here
    e.ct->executeRecvTxList(2);
    EXPECT_EQ(held(), 2u);
    EXPECT_TRUE(e.ct->ExecutedTxList().empty());
    EXPECT_TRUE(e.node.previews.empty());
    es->openErr = Error{};
    es->closeErr = Error{};
    e.ct->executeRecvTxList(2);
    EXPECT_EQ(es->closes, closes + (k.openFails ? 1 : 2));
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(e.ct->ExecutedTxList().size(), 2u);
    EXPECT_EQ(e.node.previews.size(), 1u);
    e.ct->ExecutedTxList().clear();
    e.node.previews.clear();
    h += 2;
  }
}

// Timed-out calls and opens of contracts that already have their VM account
// run nowhere: the state is opened but nothing is committed.
TEST_F(ExecFixture, SkippedTransactionsCommitNothing) {
  e.ct->OnChangeQuarnRound(10);  // calls of round 6 and before have timed out
  const types::TxPtr again = open(c1, 1, 1);  // no timeout, contract already open
  receive(lt::Addr(7), {call(c1, 0, 6, 3), again});
  EXPECT_FALSE(e.ct->isExecutableTx(lt::Addr(7), again));
  EXPECT_TRUE(e.ct->isExecutableTx(lt::Addr(7), open(fresh, 1, 1)));
  e.ct->executeRecvTxList(7);
  EXPECT_EQ(es->opens, 1);
  EXPECT_EQ(es->closes, 0);
  EXPECT_TRUE(es->txs.empty());
  EXPECT_TRUE(es->receipts.empty());
  EXPECT_TRUE(e.node.previews.empty());
  // the timed-out call is taken up for good
  EXPECT_EQ(e.ct->ExecutedTxList().size(), 1u);
}

// A reverted call returns all it brought, leaves the contract's balance and
// the cache alone and still has its result and receipt.
TEST_F(ExecFixture, RevertedCallReturnsItsAmount) {
  es->revert.insert(c1);
  receive(lt::Addr(7), {call(c1, 0, 1, 3), call(c1, 1, 1, 5)});
  e.ct->executeRecvTxList(2);
  ASSERT_EQ(es->txs.size(), 2u);
  EXPECT_EQ(es->txs[1].balance, es->txs[0].balance);  // the revert left the cache
  EXPECT_EQ(es->receipts, std::vector<size_t>{2});
  ASSERT_EQ(e.node.previews.size(), 1u);
  const auto& list = e.node.previews[0].at(c1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->RetAmount, exC(3));
  EXPECT_EQ(list[1]->RetAmount, exC(5));
  EXPECT_EQ(list[0]->Balance, exC(1));
  EXPECT_TRUE(list[0]->Transfers.empty());
  EXPECT_EQ(std::string(list[0]->Error_.begin(), list[0]->Error_.end()), "execution reverted");
  EXPECT_EQ(list[0]->RetFuel, exC(2));  // 25,000 gas left: 2 base units
}

// The blocks must stand on the state of the latest executed transaction: a
// missing or different one starts the contract-state sync first.
TEST_F(ExecFixture, StateOfLatestExecutedDecides) {
  vmledger::VmLedger& l = e.ct->Ledger();
  auto [openTx, err] = l.GetAccountTx(c1, 0);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(l.SetLatestExecutedTx(c1, *openTx));
  const types::Digest stateOfOpen = openTx->GetCore().VMStateHash;
  struct Case {
    const char* name;
    bool present;
    types::Digest last;
    bool executes;
    size_t held;  // left in the receive list
  };
  const Case cases[] = {
      {"state missing", false, stateOfOpen, false, 1},
      {"other state", true, vmledger::testing::D(0x33), false, 2},
      {"same state", true, stateOfOpen, true, 0},
  };
  TxHeight h = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    e.evm->states.clear();
    if (k.present) e.evm->states.insert(stateOfOpen);
    es->last = k.last;
    e.sync->set = 0;
    e.ct->SetTrySyncTxRound(0);
    receive(lt::Addr(7), {call(c1, h++, 1, 3)});
    const int opens = es->opens;
    e.ct->executeRecvTxList(2);
    EXPECT_EQ(es->opens, opens + (k.executes ? 1 : 0));
    EXPECT_EQ(e.sync->set, k.executes ? 0u : vmprotocol::vseContractStates);
    EXPECT_EQ(e.ct->TrySyncTxRound(), k.executes ? 0u : 2u);
    EXPECT_EQ(held(), k.held);
  }
}

// A runner that got its state by sync after the last transaction (or came
// back on its kept chain) opens it with no transaction to run: at its first
// tick after the sync and at a round's execution with an empty list. Before,
// it opened its state only to run a round's transactions, and answered "VME
// not ready" to views and calls until another transaction came. A state it
// does not hold, or an engine that executed nothing, opens nothing.
TEST_F(ExecFixture, SyncedStateOpensWithNoTransactionToRun) {
  vmledger::VmLedger& l = e.ct->Ledger();
  auto [openTx, err] = l.GetAccountTx(c1, 0);
  ASSERT_FALSE(err) << err.text();
  const types::Digest stateOfOpen = openTx->GetCore().VMStateHash;
  e.evm->states.insert(stateOfOpen);
  es->last = stateOfOpen;
  // The first tick after a sync, then a round's execution with nothing
  // received.
  auto syncedTickAndEmptyRound = [&] {
    e.sync->set = 0;
    e.ct->setSyncCompleted(true);
    e.ct->OnTimer(0);
    const int afterTick = es->opens;
    e.ct->executeRecvTxList(2);
    return std::pair{afterTick, es->opens};
  };

  // Nothing executed: no block to stand on.
  ASSERT_EQ(l.GetLatestExecutedTxLink().RefAddr, types::Address{});
  EXPECT_EQ(syncedTickAndEmptyRound(), std::pair(0, 0));

  // The state of the latest executed transaction is not held: nothing
  // opens, and the round starts the contract-state sync.
  ASSERT_TRUE(l.SetLatestExecutedTx(c1, *openTx));
  e.evm->states.clear();
  EXPECT_EQ(syncedTickAndEmptyRound(), std::pair(0, 0));
  EXPECT_EQ(e.sync->set, vmprotocol::vseContractStates);

  // Synced: the tick opens the state, and the empty round does not open
  // it again.
  e.evm->states.insert(stateOfOpen);
  e.ct->SetTrySyncTxRound(0);
  EXPECT_EQ(syncedTickAndEmptyRound(), std::pair(1, 1));
  EXPECT_TRUE(es->IsOpen());
  EXPECT_EQ(es->closes, 0);
  // A round with nothing received opens a state that is not open (the
  // tick's open failed, or the engine came back on its kept chain with no
  // sync to end).
  es->open = false;
  e.ct->executeRecvTxList(2);
  EXPECT_EQ(es->opens, 2);
  EXPECT_TRUE(es->IsOpen());
  EXPECT_EQ(e.sync->set, 0u);
}

// A round whose transactions can make no VM transaction commits no block:
// the blocks stay on the state of the latest executed transaction, so the
// next round executes without a contract-state sync.
TEST_F(ExecFixture, RoundWithoutVmTransactionsMakesNoBlock) {
  for (uint8_t i = 1; i <= 4; ++i) e.evm->states.insert(vmledger::testing::D(static_cast<uint8_t>(0x80 + i)));
  receive(lt::Addr(7), {call(c1, 0, 1, 3)});
  e.ct->executeRecvTxList(2);
  ASSERT_EQ(es->closes, 1);
  ASSERT_EQ(e.ct->Ledger().GetLatestExecutedTxLink().RefAddr, c1);

  // Only opens that cannot become VM transactions: a target that is not a
  // contract address, and a second open of one contract in one round.
  e.ct->OnChangeVmRound(3);
  receive(lt::Addr(8), {open(lt::Addr(9), 0, 2), open(fresh, 1, 2), open(fresh, 2, 2)});
  e.ct->executeRecvTxList(3);
  EXPECT_EQ(es->closes, 2);
  EXPECT_EQ(es->txs.size(), 1u);  // the first open of fresh alone ran
  EXPECT_EQ(e.ct->ExecutedTxList().size(), 4u);
  ASSERT_EQ(e.ct->Ledger().GetLatestExecutedTxLink().RefAddr, fresh);
  EXPECT_EQ(held(), 0u);

  e.ct->OnChangeVmRound(4);
  receive(lt::Addr(8), {open(lt::Addr(10), 3, 3)});
  e.ct->executeRecvTxList(4);
  EXPECT_EQ(es->closes, 2);  // nothing ran: no block

  e.ct->OnChangeVmRound(5);
  receive(lt::Addr(7), {call(c1, 1, 4, 3)});
  e.sync->set = 0;
  e.ct->executeRecvTxList(5);
  EXPECT_EQ(e.sync->set, 0u);
  EXPECT_EQ(e.ct->TrySyncTxRound(), 0u);
  EXPECT_EQ(es->closes, 3);
  EXPECT_EQ(held(), 0u);
}

// The order hook gives each transaction its own block time; the block's is
// restored afterwards.
TEST_F(ExecFixture, OrderHookSetsTimes) {
  e.ct->SetSortExecuteTxs([](const vmledger::ExecuteTxList& list) {
    std::vector<types::AddrTxPair> flat;
    for (const auto& r : list) flat.insert(flat.end(), r.Txs.rbegin(), r.Txs.rend());
    return std::make_pair(flat, std::vector<uint64_t>{7});
  });
  receive(lt::Addr(7), {call(c1, 0, 1, 3), call(c1, 1, 1, 5)});
  e.ct->executeRecvTxList(2);
  ASSERT_EQ(es->txs.size(), 2u);
  EXPECT_EQ(es->txs[0].amount, exC(5));  // the hook's order
  EXPECT_EQ(es->times, (std::vector<uint64_t>{7, 1000}));
  EXPECT_EQ(es->time, 1000u);
}

TEST_F(ExecFixture, ContractCodeIsCachedOnlyWhenFound) {
  EXPECT_FALSE(e.ct->getContractCode(fresh));
  vmledger::testing::Activity::open(e.ct->Ledger(), 3, 5);
  auto code = e.ct->getContractCode(fresh);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->BakedCode, types::BinData(Bytes{5}));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::engine
