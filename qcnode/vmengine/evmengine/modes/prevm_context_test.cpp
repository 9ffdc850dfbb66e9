// The preview mode over the engine's own EVM context, on the bus clock.

#include "vmengine/evmengine/modes/prevm_context.h"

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

// Runtime: reverts every call.
const types::Bytes pvReverter = {0x60, 0x00, 0x60, 0x00, 0xFD};

// The word a call passes (the copies a list carries are other objects).
int pvWord(const types::TxPtr& tx) {
  auto* call = dynamic_cast<const types::TxCallContract*>(tx.get());
  return call && call->Func.size() == 32 ? call->Func[31] : -1;
}

constexpr int64_t pvStep = 500'000'000;

struct PrevmMode : ::testing::Test {
  network::BusCluster c;
  lt::TempDir dir;
  bool contractLog = false;
  engine::EngineUnderTest e;
  types::Address contract = vmledger::testing::ContractAddr(3), reverter = vmledger::testing::ContractAddr(4),
                 s1 = lt::Addr(7), s2 = lt::Addr(8), s3 = lt::Addr(9);

  void SetUp() override {
    contractLog = exec::Test_ContractLog.exchange(false);
    engine::TestMakeModeEngine(e, &c.Add(0, 1), dir.Sub("e"), "PREVM");
    ASSERT_NE(e.ct, nullptr);
    ASSERT_NE(e.ct->GetEVMC(), nullptr);
  }
  void TearDown() override { exec::Test_ContractLog.store(contractLog); }
  PrevmContext& mode() { return *dynamic_cast<PrevmContext*>(e.ct->GetExVmeContext()); }
  void tick(types::NetworkTime now = 0) {
    c.bus.Advance(pvStep);
    e.ct->OnTimer(now);
  }
  // A 602 list of the host, signed by its key.
  engine::msgPutUnconfirmedTxList list602(std::map<types::Address, std::vector<types::TxPtr>> txs) {
    engine::msgPutUnconfirmedTxList m;
    for (auto& [a, l] : txs) m.recvTxs.Map[a] = l;
    m.sender = *e.node.host;
    Result<types::Bytes> sb = m.SigningBytes();
    EXPECT_TRUE(sb.ok());
    Result<types::VSign> sig = types::SignByValidationKey(&e.node.keys.sk, *sb);
    EXPECT_TRUE(sig.ok());
    m.sign = *sig;
    return m;
  }
  Error receive(const types::Bytes& payload) { return e.ct->onReceivePutUnconfirmedTxList(engine::TestMessage(payload)); }
  // A confirmed pass of the engine over these transactions.
  void confirm(std::map<types::Address, std::vector<types::TxPtr>> txs, types::RoundNum round) {
    TxList l;
    for (auto& [a, list] : txs) l.Map[a] = list;
    ASSERT_FALSE(e.ct->RecvTxList().Merge(l, nullptr));
    e.ct->executeRecvTxList(round);
  }
  size_t blocks() {
    vmchain::VmContractChain* chain = e.ct->GetEVMC()->GetContractChain();
    return chain ? chain->GetChainArray().size() : 0;
  }
  // Every result state handed to the node, in order.
  std::vector<std::shared_ptr<types::VmTxState>> previewStates(const types::Address& ca) {
    std::vector<std::shared_ptr<types::VmTxState>> out;
    for (const VmPreviewList& l : e.node.previews)
      if (auto it = l.find(ca); it != l.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  }
  // Opens both contracts in a confirmed block and makes the preview context.
  void openContracts() {
    confirm({{s1, {engine::TestOpenTx(contract, 0, 0, "PREVM"), engine::TestOpenTx(reverter, 1, 0, "PREVM", pvReverter)}}}, 1);
    ASSERT_EQ(blocks(), 1u);
    // Calls of the contracts run from the next VM round on.
    e.ct->OnChangeVmRound(e.ct->VmRound() + 1);
    tick();
    ASSERT_NE(mode().PreviewContext(), nullptr);
    e.node.previews.clear();
  }
};

TEST_F(PrevmMode, TimingAndListsBeforeThePreviewContext) {
  EXPECT_EQ(e.ct->GetSysType(), "PREVM");
  EXPECT_TRUE(e.ct->IsSingleMode());
  EXPECT_EQ(e.ct->RoundInterval().Nanoseconds(), 10'000'000'000);
  EXPECT_EQ(e.ct->ConsensusTime().Nanoseconds(), 83'333'333);
  EXPECT_EQ(e.ct->ExecuteTime().Nanoseconds(), 7'499'999'970);
  EXPECT_EQ(e.ct->RoundBlockTotal(), 12);
  EXPECT_EQ(e.ct->VmRound(), 12u);  // native round 1

  // Before the first tick a 602 list is dropped unread: not even a
  // malformed one is an error, and no key is asked for.
  EXPECT_FALSE(receive(engine::TestWrite(list602({{s1, {engine::TestOpenTx(contract, 0, 0, "PREVM")}}}))));
  EXPECT_FALSE(receive(types::Bytes{1, 2, 3}));
  EXPECT_TRUE(e.node.keyRounds.empty());
  EXPECT_EQ(mode().PreviewContext(), nullptr);
  EXPECT_TRUE(e.node.previews.empty());

  tick();
  ASSERT_NE(mode().PreviewContext(), nullptr);
  EXPECT_FALSE(receive(engine::TestWrite(list602({{s1, {engine::TestOpenTx(contract, 0, 0, "PREVM")}}}))));
  std::vector<std::shared_ptr<types::VmTxState>> st = previewStates(contract);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]->Height, 0u);
  EXPECT_EQ(st[0]->VMStateHash, types::Digest{});
  EXPECT_TRUE(st[0]->Error_.empty());
  // A preview makes no block of the engine and nothing on the ledger.
  EXPECT_EQ(blocks(), 0u);
  EXPECT_EQ(e.ct->Ledger().getRawAccount(contract), nullptr);
  EXPECT_EQ(mode().Pending().size(), 1u);
}

TEST_F(PrevmMode, BadListsAreAnsweredAndPreviewNothing) {
  tick();
  const engine::msgPutUnconfirmedTxList good = list602({{s1, {engine::TestOpenTx(contract, 0, 0, "PREVM")}}});
  engine::msgPutUnconfirmedTxList stranger = good;
  stranger.sender = lt::Addr(55);  // a runner whose key is not known
  e.node.runners.insert(stranger.sender);
  // a sender the node knows, its list signed with its key, but no runner
  auto outsiderKeys = types::GenerateValidationKey(nullptr);
  ASSERT_TRUE(outsiderKeys.ok());
  engine::msgPutUnconfirmedTxList outsider = good;
  outsider.sender = lt::Addr(56);
  e.node.known[outsider.sender] = outsiderKeys->pk;
  Result<types::Bytes> outsiderBytes = outsider.SigningBytes();
  ASSERT_TRUE(outsiderBytes.ok());
  outsider.sign = *types::SignByValidationKey(&outsiderKeys->sk, *outsiderBytes);
  engine::msgPutUnconfirmedTxList forged = good;
  forged.sign[5] ^= 0x01;
  types::Bytes cut = TestWrite(good);
  cut.resize(cut.size() - 10);
  struct Case {
    const char* name;
    types::Bytes payload;
    const char* err;  // empty: any decoding error
  };
  const Case cases[] = {
      {"garbage", types::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ""},
      {"truncated", cut, ""},
      {"unknown sender", TestWrite(stranger), "sender key not found"},
      {"sender not a runner", TestWrite(outsider), "sender is not a vm runner"},
      {"forged signature", TestWrite(forged), "signature verification failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Error err = receive(k.payload);
    ASSERT_TRUE(err);
    if (*k.err) {
      EXPECT_EQ(err.text(), k.err);
    }
    EXPECT_TRUE(e.node.previews.empty());
    EXPECT_TRUE(mode().Pending().empty());
    EXPECT_TRUE(mode().Previews().empty());
  }
  // The good list still previews afterwards.
  EXPECT_FALSE(receive(TestWrite(good)));
  EXPECT_EQ(previewStates(contract).size(), 1u);
}

TEST_F(PrevmMode, PreviewsCountHeightsOnAndRepeatsRunOnce) {
  openContracts();
  const uint64_t heightBefore = mode().PreviewContext()->BlockHeight();
  const auto list = list602({{s1, {engine::TestCallTx(contract, 2, 3, 7), engine::TestCallTx(contract, 3, 3, 8)}}});
  EXPECT_FALSE(receive(engine::TestWrite(list)));
  std::vector<std::shared_ptr<types::VmTxState>> st = previewStates(contract);
  ASSERT_EQ(st.size(), 2u);
  // The ledger's next height is 1 for both: the previews count on.
  EXPECT_EQ(st[0]->Height, 1u);
  EXPECT_EQ(st[1]->Height, 2u);
  for (const auto& s : st) {
    EXPECT_EQ(s->ExecIndex, 0u);
    EXPECT_EQ(s->VMStateHash, types::Digest{});
    ASSERT_EQ(s->Result.size(), 32u);
  }
  EXPECT_EQ(st[0]->Result[31], 7u);
  EXPECT_EQ(st[1]->Result[31], 8u);

  // The same transactions again: nothing new.
  EXPECT_FALSE(receive(engine::TestWrite(list)));
  EXPECT_EQ(previewStates(contract).size(), 2u);
  EXPECT_EQ(mode().Pending().size(), 2u);
  // Nothing went onto the ledger or into a block.
  EXPECT_EQ(blocks(), 1u);
  EXPECT_EQ(mode().PreviewContext()->BlockHeight(), heightBefore);
}

TEST_F(PrevmMode, FailedPreviewReturnsWhatWasBrought) {
  openContracts();
  EXPECT_FALSE(receive(engine::TestWrite(list602({{s1, {engine::TestCallTx(reverter, 2, 3, 1, 500)}}}))));
  std::vector<std::shared_ptr<types::VmTxState>> st = previewStates(reverter);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_FALSE(st[0]->Error_.empty());
  EXPECT_EQ(st[0]->RetAmount, types::CurrencyFromI64(500));
  EXPECT_EQ(st[0]->Balance, types::CurrencyFromI64(0));
  EXPECT_TRUE(st[0]->Transfers.empty());
  EXPECT_TRUE(st[0]->Result.empty());
  // A revert names its native transaction even for round 0.
  EXPECT_NE(st[0]->RefLink.RefAddr, types::Address{});
}

TEST_F(PrevmMode, ConfirmedPassRunsInPreviewOrderWithPreviewTimes) {
  openContracts();
  const types::TxPtr a = engine::TestCallTx(contract, 2, 3, 1), b = engine::TestCallTx(contract, 2, 3, 2), never = engine::TestCallTx(contract, 2, 3, 3);
  const types::NetworkTime t1 = 5'000'000'000'000, t2 = 5'007'000'000'000;
  tick(t1);
  EXPECT_FALSE(receive(engine::TestWrite(list602({{s2, {b}}}))));
  tick(t2);
  EXPECT_FALSE(receive(engine::TestWrite(list602({{s1, {a}}}))));

  // The pass lists them by contract and sender; the previews order them.
  vmledger::ExecuteTxList list{{contract, {{s1, a}, {s3, never}, {s2, b}}}};
  auto [order, times] = mode().SortExecuteTxs(list);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].Addr, s2);
  EXPECT_EQ(pvWord(order[0].Tx), 2);
  EXPECT_EQ(order[1].Addr, s1);
  EXPECT_EQ(pvWord(order[1].Tx), 1);
  EXPECT_EQ(order[2].Addr, s3);
  EXPECT_EQ(order[2].Tx, never);
  // Only the previewed ones carry their preview's block time.
  ASSERT_EQ(times.size(), 2u);
  const uint64_t unixOrigin = 1'514'764'800;
  EXPECT_EQ(times[0], unixOrigin + t1 / 1'000'000'000);
  EXPECT_EQ(times[1], unixOrigin + t2 / 1'000'000'000);
}

TEST(PrevmRerunAge, DropRound) {
  struct Case {
    types::RoundNum pass, tx;
    bool kept;
  };
  const Case cases[] = {
      {10, 7, false}, {10, 8, true}, {10, 9, true}, {10, 0, false}, {4, 1, false},
      {4, 2, true},   {3, 0, false}, {3, 1, true},  {0, 0, false},  {1, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "pass " << k.pass << " tx " << k.tx);
    EXPECT_EQ(PrevmKeepsForRerun(k.pass, k.tx), k.kept);
  }
}

TEST_F(PrevmMode, BlockDropsOldPreviewsAndRunsTheOthersAgain) {
  openContracts();
  const types::TxPtr old = engine::TestCallTx(contract, 2, 7, 1), young = engine::TestCallTx(contract, 2, 8, 2), done = engine::TestCallTx(contract, 2, 9, 3);
  EXPECT_FALSE(receive(engine::TestWrite(list602({{s1, {old}}, {s2, {young}}, {s3, {done}}}))));
  ASSERT_EQ(mode().Pending().size(), 3u);
  const uint64_t before = mode().PreviewContext()->BlockHeight();
  e.node.previews.clear();

  // The block of round 10 holds only `done`.
  confirm({{s3, {done}}}, 10);
  ASSERT_EQ(blocks(), 2u);
  EXPECT_TRUE(mode().Pending().empty());
  // Only the young preview ran again, on top of the new block, as its
  // second execution.
  ASSERT_EQ(mode().Previews().size(), 1u);
  const prevmTransaction& again = mode().Previews().begin()->second;
  EXPECT_EQ(again.txKey.RefAddr, s2);
  EXPECT_EQ(pvWord(again.refTx), 2);
  ASSERT_NE(again.txResult.resultState, nullptr);
  EXPECT_EQ(again.txResult.resultState->ExecIndex, 1u);
  EXPECT_GT(mode().PreviewContext()->BlockHeight(), before);
  // The engine's own result of `done` went first, then the rerun's.
  ASSERT_EQ(e.node.previews.size(), 2u);
  auto rerun = e.node.previews.back().find(contract);
  ASSERT_NE(rerun, e.node.previews.back().end());
  ASSERT_EQ(rerun->second.size(), 1u);
  EXPECT_EQ(rerun->second[0]->ExecIndex, 1u);
  EXPECT_EQ(rerun->second[0]->VMStateHash, types::Digest{});
  // Counted from the ledger again: `done` took height 1.
  EXPECT_EQ(rerun->second[0]->Height, 2u);

  // A pass with nothing pending leaves the preview context where it is.
  const uint64_t at = mode().PreviewContext()->BlockHeight();
  confirm({{s1, {engine::TestCallTx(contract, 3, 9, 4)}}}, 11);
  ASSERT_EQ(blocks(), 3u);
  EXPECT_EQ(mode().PreviewContext()->BlockHeight(), at);
}

TEST_F(PrevmMode, ViewsRunOnTheFurtherContext) {
  // Before the preview context exists the engine's own answers.
  auto [none, err40] = mode().ViewContract(vmledger::testing::ContractAddr(9), s1, types::Bytes(32, 0), {});
  EXPECT_FALSE(none);
  EXPECT_EQ(util::cerrors::ErrCode(err40), 40);
  openContracts();
  types::Bytes w(32, 0);
  w[31] = 42;
  auto [out, err] = mode().ViewContract(contract, s1, w, {});
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 32u);
  EXPECT_EQ((*out)[31], 42u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::modes
