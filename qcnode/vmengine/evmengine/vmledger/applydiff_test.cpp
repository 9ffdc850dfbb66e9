// The refusals of the steps that apply an accounts diff, taken one step at a
// time on a ledger: each case names what it refuses and its text.
#include "vmengine/evmengine/vmledger/applydiff.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/clog/logcapture_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::TempDir;
using testing::ContractAddr;
using testing::LedgerOn;

// Takes one step of the diff application at a time and compares the text of its refusal with the
// expected one. The environment opens a ledger in a temporary folder and binds a diffApply to it,
// to a callback queue and to an empty cancel function. A case may first prepare an account and
// check afterwards that the ledger was left as it was; the loop then checks that the queue stayed
// empty. Member order matters: on needs dir, l needs on, and d refers to l, later and noCancel.
struct applyEnv {
  TempDir dir;
  LedgerOn on{dir.path};
  VmLedger& l = *on.ledger;
  std::vector<std::function<void()>> later;
  VmLedger::TxCancelledFn noCancel;
  diffApply d{l, 10, later, noCancel};
  applyEnv() { on.last = 20; }
  // A live contract account bound to the ledger, with records 0 to count - 1
  // (record h in round h + 1).
  VmAccountPtr account(uint8_t n, TxHeight count) {
    auto a = std::make_shared<VmAccount>(ContractAddr(n));
    a->aliveFlags.SetAtPos(1, 1, false);
    testing::GrowChain(*a, l.accountsStorage(), count, [](TxHeight h) { return RoundNum(h + 1); });
    EXPECT_FALSE(l.bindAccount(a));
    EXPECT_FALSE(l.storeAccount(*a));
    return a;
  }
};

TEST(VmApplyDiff, EachRefusalWithItsText) {
  struct Case {
    const char* name;
    // The refusal's text as the step gives it (its error, or its log line).
    std::function<std::string(applyEnv&)> run;
    const char* want;
  };
  const Case cases[] = {
      {"an open record that names a previous record",
       [](applyEnv& e) {
         // The ledger has no account 5, so nothing but the record itself can cause the refusal.
         auto open = testing::MakeOpenTx(2);
         open->GetBaseInfo().PrevLink = testing::D(3);
         return e.d.restoreTx(ContractAddr(5), open).text();
       },
       "invalid previous hash"},
      {"a record that does not link to the one below",
       [](applyEnv& e) {
         VmAccountPtr a = e.account(1, 3);
         // Records 0 to 2 make 3 the next height, so the height fits and only the link D(66) is
         // wrong.
         const std::string text = e.d.restoreTx(a->addr, testing::ChainTx(3, testing::D(66), 5)).text();
         EXPECT_EQ(a->getTxChainHeight(), 3);
         return text;
       },
       "invalid previous hash"},
      {"a later record of an account the ledger lacks",
       [](applyEnv& e) {
         Error err = e.d.restoreTx(ContractAddr(6), testing::ChainTx(2, testing::D(1), 3));
         EXPECT_EQ(ErrCode(err), util::cerrors::E_InvalidAccount);
         EXPECT_FALSE(e.l.getRawAccount(ContractAddr(6)));
         return err.text();
       },
       "invalid account : need open account tx"},
      {"a record removed below the top",
       [](applyEnv& e) {
         VmAccountPtr a = e.account(2, 4);
         // The records are 0 to 3, so the top is 3; record 1 must stay indexed and readable after
         // the refusal.
         auto [removed, err] = e.d.applyDiff_RemoveTransaction(*a, 1);
         EXPECT_FALSE(removed);
         EXPECT_EQ(a->getTxChainHeight(), 4);
         EXPECT_TRUE(a->getTx(1, e.l.accountsStorage()).first);
         return err.text();
       },
       "only top tx can be removed"},
      {"a first record that opens nothing, for an account the ledger lacks",
       [](applyEnv& e) {
         const std::string text = e.d.restoreTx(ContractAddr(7), testing::MakeCallTx(0, {}, 3)).text();
         EXPECT_FALSE(e.l.getRawAccount(ContractAddr(7)));
         return text;
       },
       "not an openContract tx"},
      {"a first record that opens nothing, for an account known by its alive flags",
       [](applyEnv& e) {
         // With count 0 the account is bound with its alive flag but holds no records.
         VmAccountPtr a = e.account(8, 0);
         const std::string text = e.d.restoreTx(a->addr, testing::MakeCallTx(0, {}, 3)).text();
         EXPECT_EQ(a->getTxChainHeight(), 0);
         return text;
       },
       "not an openContract tx"},
      {"a summary apart from the records once they are restored",
       [](applyEnv& e) {
         // Records 5 and 6 above a summary of height 5, which then names
         // height 2: a gap between the summary and the records.
         VmAccountPtr a = e.account(3, 0);
         auto s = std::make_shared<VmSummaryInfo>();
         s->Round = 1;
         s->Height = 5;
         s->TxLink = testing::D(4);
         a->summary = s;
         // Record 5 links to the summary's TxLink and record 6 to the hash of record 5, so both
         // pushes succeed before the gap is made.
         auto r5 = testing::ChainTx(5, testing::D(4), 6);
         EXPECT_FALSE(a->pushTx(r5, e.l.accountsStorage()));
         auto r6 = testing::ChainTx(6, vmtypes::CalculateVmTxLinkHash(r5.get()), 7);
         EXPECT_FALSE(a->pushTx(r6, e.l.accountsStorage()));
         EXPECT_EQ(a->heightChunks.GetBottomPos(), 5);
         // The summary object is shared with the account, which therefore sees the change: the
         // records start at 5 while the summary names height 2.
         s->Height = 2;
         std::vector<VmTxPtr> txs{a->getTx(6, e.l.accountsStorage()).first};
         EXPECT_TRUE(txs[0]);
         util::chunklist::ChunkList<TxHeight> heights;
         auto log = std::make_shared<util::clog::testing::LogLines>();
         util::clog::SetLoggerRuntime(log);
         const bool applied = e.d.restoreTxChainFromTxDiff(a->addr, txs, heights);
         util::clog::SetLoggerRuntime(nullptr);
         EXPECT_TRUE(applied) << "only logged";
         const std::string head = "restoreTxChainFromTxDiff: ";
         // Cuts out the text between the head and the first " (". The head has 26 characters; for
         // this case's text of 25 the bracket is found at 51, and 51 - 26 gives the length to
         // keep.
         for (const std::string& line : log->lines)
           if (line.rfind(head, 0) == 0) return line.substr(head.size(), line.find(" (") - head.size());
         return std::string("not logged");
       },
       "tx & summary do not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment per case, so no account or queued callback carries over to the next.
    applyEnv e;
    EXPECT_EQ(c.run(e), c.want);
    EXPECT_TRUE(e.later.empty()) << "nothing is reported for a refused step";
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
