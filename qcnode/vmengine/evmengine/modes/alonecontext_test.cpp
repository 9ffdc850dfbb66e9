// The single-node mode over the engine's own EVM context and round-state
// consensus driver, on the bus clock.

#include "vmengine/evmengine/modes/alonecontext.h"

#include <gtest/gtest.h>

#include "types/tx/txbody.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/engine/modetx_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::modes {
namespace {

namespace lt = ledger::testing;

constexpr int64_t acStep = 500'000'000;  // one node tick of the tests

struct AloneMode : ::testing::Test {
  network::BusCluster c;
  lt::TempDir dir;
  bool contractLog = false;
  engine::EngineUnderTest e;
  types::Address contract = vmledger::testing::ContractAddr(3), other = vmledger::testing::ContractAddr(4),
                 sender = lt::Addr(7);

  void SetUp() override {
    contractLog = exec::Test_ContractLog.exchange(false);
    engine::TestMakeModeEngine(e, &c.Add(0, 1), dir.Sub("e"), "SingleFast");
    ASSERT_NE(e.ct, nullptr);
    ASSERT_NE(e.ct->GetEVMC(), nullptr);
    ASSERT_NE(e.ct->RSConsensus(), nullptr);
  }
  void TearDown() override { exec::Test_ContractLog.store(contractLog); }
  AloneContext& mode() { return *dynamic_cast<AloneContext*>(e.ct->GetExVmeContext()); }
  // Ticks of the node for this much bus time.
  void run(int64_t total) {
    for (int64_t t = 0; t < total; t += acStep) {
      c.bus.Advance(acStep);
      e.ct->OnTimer(0);
    }
  }
  size_t blocks() {
    vmchain::VmContractChain* chain = e.ct->GetEVMC()->GetContractChain();
    return chain ? chain->GetChainArray().size() : 0;
  }
  Error feed(std::vector<types::TxPtr> txs) {
    TxList l;
    l.Map[sender] = std::move(txs);
    return e.ct->PutTransactionToRecvList(std::move(l));
  }
};

TEST_F(AloneMode, EveryPeriodWithTransactionsMakesOneBlockAndOneRoundState) {
  ASSERT_NE(dynamic_cast<AloneContext*>(e.ct->GetExVmeContext()), nullptr);
  EXPECT_TRUE(e.ct->IsSingleMode());
  EXPECT_EQ(e.ct->GetSysType(), "SingleFast");
  EXPECT_EQ(mode().LocalRound(), 4u);  // VM round 3 of native round 1, plus one

  // Round 0: the open's success result has no link to its native
  // transaction.
  ASSERT_FALSE(feed({engine::TestOpenTx(contract, 0, 0, "SingleFast")}));
  EXPECT_EQ(e.ct->RecvTxRound(), 4u);
  run(1'500'000'000);
  EXPECT_EQ(blocks(), 0u);  // not yet 2 s
  run(acStep);
  EXPECT_EQ(blocks(), 1u);
  EXPECT_TRUE(e.ct->RecvTxList().PopExecuteTxList().empty());
  EXPECT_EQ(mode().LocalRound(), 5u);
  EXPECT_EQ(e.ct->VmRound(), 5u);
  vmledger::VmRoundStatePtr rs = e.ct->Ledger().GetLatestRoundState();
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->Core.NextRound, 5u);
  EXPECT_EQ(rs->Proposer, engine::TestEngineId());
  // Confirmed at once: the block went to the node.
  ASSERT_EQ(e.node.blocks.size(), 1u);
  EXPECT_EQ(e.node.blocks[0].b.VmRound, 5u);
  EXPECT_EQ(e.node.blocks[0].b.RootHash, rs->Core.Hash);
  ASSERT_EQ(e.node.previews.size(), 1u);
  ASSERT_EQ(e.node.previews[0].at(contract).size(), 1u);
  const types::VmTxState& opened = *e.node.previews[0].at(contract)[0];
  EXPECT_EQ(opened.RefLink.RefAddr, types::Address{});
  EXPECT_EQ(opened.VmRound, 4u);  // the round before the increase
  EXPECT_EQ(mode().ExecutedTxList().size(), 1u);

  // A period with nothing received: no block, no round, no state; the
  // period still starts again.
  const network::LocalTime before = mode().RoundCheckTime();
  run(2'000'000'000);
  EXPECT_EQ(blocks(), 1u);
  EXPECT_EQ(mode().LocalRound(), 5u);
  EXPECT_EQ(e.ct->Ledger().GetLatestRoundState()->Core.NextRound, 5u);
  EXPECT_EQ(e.node.blocks.size(), 1u);
  EXPECT_GT(mode().RoundCheckTime(), before);

  // Two calls make the second block on top of the first; the node gets
  // both results with their links, read access and no own increase.
  ASSERT_FALSE(feed({engine::TestCallTx(contract, 1, 1, 0x2A), engine::TestCallTx(contract, 2, 1, 0x07)}));
  run(2'000'000'000);
  EXPECT_EQ(blocks(), 2u);
  EXPECT_EQ(mode().LocalRound(), 6u);
  rs = e.ct->Ledger().GetLatestRoundState();
  EXPECT_EQ(rs->Core.NextRound, 6u);
  ASSERT_EQ(e.node.blocks.size(), 2u);
  EXPECT_EQ(e.node.blocks[1].b.Height, rs->Core.Height);
  EXPECT_EQ(e.node.blocks[1].b.PrevVmRound, 5u);
  ASSERT_EQ(e.node.previews.size(), 2u);
  const auto& results = e.node.previews[1].at(contract);
  ASSERT_EQ(results.size(), 2u);
  const uint8_t words[] = {0x2A, 0x07};
  for (size_t i = 0; i < results.size(); ++i) {
    const types::VmTxState& r = *results[i];
    EXPECT_EQ(r.RefLink.RefAddr, sender);
    EXPECT_EQ(r.RefLink.RefIndex, i + 1);
    EXPECT_EQ(r.AccessType, types::AccessType_Read);
    EXPECT_TRUE(r.Error_.empty()) << std::string(r.Error_.begin(), r.Error_.end());
    EXPECT_EQ(r.VmRound, 5u);
    EXPECT_TRUE(r.Transfers.empty());
    ASSERT_EQ(r.Result.size(), 32u);
    EXPECT_EQ(r.Result[31], words[i]);
  }
  EXPECT_EQ(mode().ExecutedTxList().size(), 3u);
}

// The host founds the engine's committee itself when the engine starts, as
// the first runner of an empty committee: its own vote then carries every
// round state it writes. A creator named for another account founds it
// instead, so this host's states are refused.
TEST(AloneModeCommittee, HostFoundsItsCommitteeUnlessTheCreatorIsAnother) {
  struct Case {
    const char* name;
    bool otherCreator;
  };
  const Case cases[] = {{"host", false}, {"another creator", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    network::BusCluster c;
    lt::TempDir dir;
    engine::EngineUnderTest e;
    e.realEvm = e.realConsensus = true;
    e.dbFolder = dir.Sub("e");
    e.storeMaker = util::storage::leveldbstorage::Factory();
    VmeConfig cfg = engine::TestGenesisConfig("SingleFast");
    if (k.otherCreator) cfg.Creator = lt::Addr(9);
    e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1), cfg);
    ASSERT_NE(e.ct, nullptr);
    const types::Address host = *e.node.host;
    const vmledger::VmConsensusState& cs = e.ct->CState();
    if (k.otherCreator) {
      EXPECT_TRUE(cs.committee.empty());
    } else {
      ASSERT_EQ(cs.committee.size(), 1u);
      ASSERT_EQ(cs.committee.count(host), 1u);
      EXPECT_EQ(cs.committee.at(host).enterRound, 3u);  // the engine's VM round at its start
      EXPECT_EQ(cs.committee.at(host).runner.vpkey, e.node.keys.pk);
      EXPECT_TRUE(cs.candidates.empty());
    }
    TxList l;
    l.Map[lt::Addr(7)] = {engine::TestOpenTx(vmledger::testing::ContractAddr(3), 0, 1, "SingleFast")};
    ASSERT_FALSE(e.ct->PutTransactionToRecvList(l));
    for (int i = 0; i < 4; ++i) {
      c.bus.Advance(acStep);
      e.ct->OnTimer(0);
    }
    vmledger::VmRoundStatePtr rs = e.ct->Ledger().GetLatestRoundState();
    if (k.otherCreator) {
      EXPECT_TRUE(!rs || rs->Core.NextRound != 5u);
      EXPECT_TRUE(e.node.blocks.empty());
      continue;
    }
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->Core.NextRound, 5u);
    ASSERT_EQ(rs->SignInfo.Validators.size(), 1u);
    EXPECT_EQ(rs->SignInfo.Validators[0].Voter, host);
    EXPECT_EQ(rs->SignInfo.Validators[0].Weight, 2u);  // two rounds after it entered
    EXPECT_EQ(e.node.blocks.size(), 1u);
  }
}

// A call of a contract opened in the same period waits for the next one:
// in the open's block its VM transaction could not follow the open's.
TEST_F(AloneMode, CallOfAContractOpenedInThePeriodRunsInTheNext) {
  ASSERT_FALSE(feed({engine::TestOpenTx(contract, 0, 1, "SingleFast"), engine::TestCallTx(contract, 1, 1, 0x2A)}));
  run(2'000'000'000);
  ASSERT_EQ(blocks(), 1u);
  ASSERT_EQ(e.node.previews.size(), 1u);
  ASSERT_EQ(e.node.previews[0].at(contract).size(), 1u);  // the open alone
  EXPECT_EQ(mode().ExecutedTxList().size(), 1u);
  run(2'000'000'000);
  ASSERT_EQ(blocks(), 2u);
  EXPECT_EQ(mode().LocalRound(), 6u);
  ASSERT_EQ(e.node.previews.size(), 2u);
  const auto& results = e.node.previews[1].at(contract);
  ASSERT_EQ(results.size(), 1u);
  const types::VmTxState& called = *results[0];
  EXPECT_TRUE(called.Error_.empty()) << std::string(called.Error_.begin(), called.Error_.end());
  EXPECT_EQ(called.RefLink.RefIndex, 1u);
  ASSERT_EQ(called.Result.size(), 32u);
  EXPECT_EQ(called.Result[31], 0x2A);
  EXPECT_EQ(mode().ExecutedTxList().size(), 2u);
  // Both blocks reached the node, the call's with its VM transaction.
  ASSERT_EQ(e.node.blocks.size(), 2u);
  ASSERT_EQ(e.node.blocks[1].list.Map.count(contract), 1u);
  EXPECT_EQ(e.node.blocks[1].list.Map.at(contract).size(), 1u);
  EXPECT_TRUE(e.ct->RecvTxList().PopExecuteTxList().empty());
}

// Transactions taken up before still make a block, a round and a round
// state, but no results; the receive list is emptied whatever the
// transactions' rounds.
TEST_F(AloneMode, TakenUpTransactionsStillAdvanceTheRound) {
  ASSERT_FALSE(feed({engine::TestOpenTx(contract, 0, 1, "SingleFast")}));
  run(2'000'000'000);
  ASSERT_EQ(blocks(), 1u);
  ASSERT_EQ(e.node.previews.size(), 1u);
  ASSERT_FALSE(feed({engine::TestOpenTx(contract, 0, 1, "SingleFast")}));
  run(2'000'000'000);
  EXPECT_EQ(blocks(), 2u);
  EXPECT_EQ(mode().LocalRound(), 6u);
  EXPECT_EQ(e.ct->Ledger().GetLatestRoundState()->Core.NextRound, 6u);
  EXPECT_EQ(e.node.previews.size(), 1u);
  EXPECT_TRUE(e.ct->RecvTxList().PopExecuteTxList().empty());
}

// Views of this mode see only contracts opened for it.
TEST_F(AloneMode, ViewsNeedTheModesName) {
  ASSERT_FALSE(feed({engine::TestOpenTx(contract, 0, 1, "SingleFast"), engine::TestOpenTx(other, 1, 1, "EVM")}));
  run(2'000'000'000);
  ASSERT_EQ(e.node.previews.size(), 1u);
  EXPECT_EQ(e.node.previews[0].size(), 2u);  // both opened
  types::Bytes word(32, 0);
  word[31] = 0x11;
  auto [ret, err] = e.ct->ViewContract(contract, sender, word, {});
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(ret);
  ASSERT_EQ(ret->size(), 32u);
  EXPECT_EQ((*ret)[31], 0x11);
  auto [ret2, err2] = e.ct->ViewContract(other, sender, word, {});
  EXPECT_EQ(err2.text(), "sysType not matched");
  // No VM account: no answer (another engine's contract), no error.
  auto [ret3, err3] = e.ct->ViewContract(vmledger::testing::ContractAddr(9), sender, word, {});
  EXPECT_FALSE(err3);
  EXPECT_FALSE(ret3);
}

// A view of a contract that loops until its gas is gone stops at the views'
// time limit (here 20 ms; it would run the whole view gas, seconds) and is
// answered "execution timeout".
TEST_F(AloneMode, ALoopingViewStopsAtTheTimeLimit) {
  const engine::TestViewTimeout limit(20);
  const types::Bytes loop = {0x5b, 0x60, 0x00, 0x56};  // JUMPDEST PUSH1 0 JUMP
  ASSERT_FALSE(feed({engine::TestOpenTx(contract, 0, 1, "SingleFast", loop)}));
  run(2'000'000'000);
  ASSERT_EQ(blocks(), 1u);
  auto [ret, err] = e.ct->ViewContract(contract, sender, types::Bytes(32, 0), {});
  EXPECT_EQ(err.text(), "execution timeout: the view ran longer than its limit of 20 ms (setting -evxviewtimeout)");
}

// The committee paths are off: unconfirmed and revoke lists, the native
// round's pruning and the engine's sync state.
TEST_F(AloneMode, CommitteePathsAreOff) {
  ASSERT_FALSE(feed({engine::TestCallTx(contract, 1, 1, 0x01)}));
  engine::msgPutUnconfirmedTxList un;
  un.recvTxs.Map[sender] = {engine::TestCallTx(contract, 2, 1, 0x02)};
  EXPECT_FALSE(e.ct->onReceivePutUnconfirmedTxList(engine::TestMessage(engine::TestWrite(un))));
  EXPECT_FALSE(e.ct->onReceiveRevokeTxList(engine::TestMessage(types::Bytes{0xFF})));  // not even read

  e.sync->running = true;
  run(2'000'000'000);
  EXPECT_FALSE(e.ct->isSyncing());
  EXPECT_EQ(mode().ExecutedTxList().size(), 1u);
  e.ct->OnConfirmQuarnRoundState(1000);
  EXPECT_EQ(mode().ExecutedTxList().size(), 1u);
  // Native round changes leave the engine's own round alone.
  e.ct->OnChangeQuarnRound(10);
  run(acStep);
  EXPECT_EQ(e.ct->VmRound(), mode().LocalRound());
}

// A 601 list is taken only when signed by a runner of the engine; a taken
// one passes the mode's filter of taken-up transactions.
TEST_F(AloneMode, ReceivedListsAreCheckedAndFiltered) {
  ASSERT_FALSE(feed({engine::TestOpenTx(contract, 0, 1, "SingleFast")}));
  run(2'000'000'000);
  ASSERT_EQ(mode().ExecutedTxList().size(), 1u);

  engine::msgPutRecvTxList msg;
  msg.recvTxs.Map[sender] = {engine::TestOpenTx(contract, 0, 1, "SingleFast"), engine::TestCallTx(contract, 1, 1, 0x05)};
  msg.recvRound = 1;
  msg.sender = *e.node.host;
  auto sb = msg.SigningBytes();
  ASSERT_TRUE(sb.ok());
  struct Case {
    const char* name;
    bool sign;
    types::Address sender;
    bool taken;
  };
  const Case cases[] = {
      {"unsigned", false, *e.node.host, false},
      {"not a runner", true, lt::Addr(55), false},
      {"host", true, *e.node.host, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    engine::msgPutRecvTxList m = msg;
    m.sender = k.sender;
    if (k.sign) {
      auto sig = types::SignByValidationKey(&e.node.keys.sk, *sb);
      ASSERT_TRUE(sig.ok());
      m.sign = *sig;
    }
    Error err = e.ct->onReceivePutRecvTxList(engine::TestMessage(engine::TestWrite(m)));
    vmledger::ExecuteTxList got = e.ct->RecvTxList().PopExecuteTxList();
    EXPECT_EQ(!err, k.taken) << err.text();
    if (!k.taken) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // The open taken up before is filtered out.
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].Txs.size(), 1u);
    EXPECT_EQ(got[0].Txs[0].Tx->Height, 1u);
    EXPECT_EQ(e.ct->RecvTxRound(), 1u);
  }
}

// A period whose VM state cannot be opened or committed keeps its
// transactions: they run in the next period, and only then count as taken
// up.
TEST(AloneModeScripted, TransactionsWaitForAPeriodThatCommits) {
  network::BusCluster c;
  engine::EngineUnderTest e;
  e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1), engine::TestGenesisConfig("SingleFast"));
  auto es = std::make_shared<engine::ScriptedExecState>();
  e.ct->SetEngineParts(engine::EngineParts{e.evm, e.csc, e.sync, es});
  auto& mode = *dynamic_cast<AloneContext*>(e.ct->GetExVmeContext());
  auto period = [&] {
    for (int i = 0; i < 4; ++i) {
      c.bus.Advance(acStep);
      e.ct->OnTimer(0);
    }
  };
  struct Case {
    const char* name;
    bool failOpen;
  };
  const Case cases[] = {{"open fails", true}, {"close fails", false}};
  uint8_t n = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const types::Address ca = vmledger::testing::ContractAddr(n);
    TxList l;
    l.Map[lt::Addr(7)] = {engine::TestOpenTx(ca, n, 1, "SingleFast")};
    ++n;
    ASSERT_FALSE(e.ct->PutTransactionToRecvList(l));
    const types::RoundNum round = mode.LocalRound();
    const size_t taken = mode.ExecutedTxList().size();
    const size_t previews = e.node.previews.size();
    (k.failOpen ? es->openErr : es->closeErr) = Error::Text("disk full");
    period();
    EXPECT_EQ(mode.LocalRound(), round);
    EXPECT_EQ(mode.ExecutedTxList().size(), taken);
    EXPECT_EQ(e.node.previews.size(), previews);
    (k.failOpen ? es->openErr : es->closeErr) = Error{};
    period();
    EXPECT_EQ(mode.LocalRound(), round + 1);
    EXPECT_EQ(mode.ExecutedTxList().size(), taken + 1);
    ASSERT_EQ(e.node.previews.size(), previews + 1);
    EXPECT_EQ(e.node.previews.back().count(ca), 1u);
  }
}

// A native transaction of round 0 names no native transaction in a success
// result, and its own in a revert.
TEST(AloneModeScripted, RoundZeroLinksOnlyInReverts) {
  network::BusCluster c;
  engine::EngineUnderTest e;
  e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1), engine::TestGenesisConfig("SingleFast"));
  auto es = std::make_shared<engine::ScriptedExecState>();
  const types::Address ok = vmledger::testing::ContractAddr(1), reverted = vmledger::testing::ContractAddr(2),
                       sender = lt::Addr(7);
  es->revert.insert(reverted);
  e.ct->SetEngineParts(engine::EngineParts{e.evm, e.csc, e.sync, es});
  TxList l;
  l.Map[sender] = {engine::TestOpenTx(ok, 0, 0, "SingleFast"), engine::TestOpenTx(reverted, 1, 0, "SingleFast")};
  ASSERT_FALSE(e.ct->PutTransactionToRecvList(l));
  for (int i = 0; i < 4; ++i) {
    c.bus.Advance(acStep);
    e.ct->OnTimer(0);
  }
  ASSERT_EQ(e.ct->VmActivateStateList().size(), 2u);
  for (const auto& as : e.ct->VmActivateStateList()) {
    SCOPED_TRACE(as.contract == ok ? "success" : "revert");
    const bool failed = as.contract == reverted;
    EXPECT_EQ(!as.resultState->Error_.empty(), failed);
    EXPECT_EQ(as.resultState->RefLink.RefAddr, failed ? sender : types::Address{});
    EXPECT_EQ(as.resultState->AccessType, types::AccessType_Read);
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::modes
