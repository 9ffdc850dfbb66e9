/*
 * Drives the create and push calls of the ledger together, the way a contract lives: open it, add
 * call records, try conflicting records, reopen the directory. Creation reads the current top of
 * the chain but stores nothing, so each record has to be pushed before the next is created. The
 * helpers supply reference transactions and states, and PushEnv holds the ledger and the one
 * contract address used.
 */
#include <gtest/gtest.h>

#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::TempDir;
using testing::ContractAddr;
using testing::LedgerOn;
using types::CurrencyFromI64;

types::VmTxState stateOf(int64_t balance) {
  types::VmTxState s;
  // An arbitrary wrong height: if creation kept it, the height checks below would fail.
  s.Height = 77;  // creation sets the height
  s.Balance = CurrencyFromI64(balance);
  s.VMStateHash = testing::D(9);
  return s;
}

std::shared_ptr<types::TxCreateContract> createRef() {
  auto t = std::make_shared<types::TxCreateContract>();
  t->FuelLimit = CurrencyFromI64(500);
  t->SysType = types::BinData(types::Bytes{'E', 'V', 'M'});
  return t;
}

std::shared_ptr<types::TxCallContract> callRef() {
  auto t = std::make_shared<types::TxCallContract>();
  t->FuelLimit = CurrencyFromI64(300);
  t->Func = types::BinData(types::Bytes{1, 2, 3, 4});
  t->ArgData = types::BinData(types::Bytes{9});
  return t;
}

// Members are built in this order: the directory, the ledger in it, then the reference to that
// ledger. The last round is 10, so a contract opened in round 2 is found alive.
struct PushEnv {
  TempDir dir;
  LedgerOn on{dir.path};
  VmLedger& l = *on.ledger;
  Address ca = ContractAddr(1);
  PushEnv() { on.last = 10; }
  // Opens the contract at round 2 and pushes n call records (rounds 3, 4, ...).
  void grow(int n) {
    // The temporary reference transaction lives until the end of this statement, which covers the
    // whole creation call.
    auto open = l.CreateVmTxActivateOpenContract(2, ca, createRef().get(), stateOf(10), types::BinData(types::Bytes{7}));
    ASSERT_TRUE(open.ok()) << open.error().text();
    ASSERT_FALSE(l.PushVmAccountTx(ca, *open).second);
    for (int i = 0; i < n; ++i) {
      // Created inside the loop because height and previous link come from the record pushed just
      // before. With n = 3 the calls get heights 1 to 3 and rounds 3 to 5.
      auto c = l.CreateVmTxActivateCallContract(3 + i, ca, callRef().get(), stateOf(20 + i));
      ASSERT_FALSE(c.err) << c.err.text();
      auto [tx, err] = l.PushVmAccountTx(ca, c.tx);
      ASSERT_FALSE(err) << err.text();
    }
  }
};

TEST(VmPush, CreationChecks) {
  PushEnv e;
  auto ref = createRef();
  Address user = e.ca;
  // Clearing byte 23 takes the address out of the contract class.
  user[23] = 0;
  EXPECT_EQ(ErrCode(e.l.CreateVmTxActivateOpenContract(2, e.ca, nullptr, stateOf(1), {}).error()),
            util::cerrors::E_NoTxToReceive);
  EXPECT_EQ(e.l.CreateVmTxActivateOpenContract(2, user, ref.get(), stateOf(1), {}).error().text(),
            "addr is not in proper range");
  EXPECT_EQ(ErrCode(e.l.CreateVmTxActivateOpenContract(2, e.ca, callRef().get(), stateOf(1), {}).error()),
            util::cerrors::E_WrongRefTxType);
  auto open = e.l.CreateVmTxActivateOpenContract(2, e.ca, ref.get(), stateOf(1), types::BinData(types::Bytes{7}));
  ASSERT_TRUE(open.ok());
  EXPECT_EQ((*open)->Height(), 0);
  EXPECT_EQ((*open)->GetBaseInfo().PrevLink, types::BlankDigest);
  EXPECT_FALSE((*open)->GetBaseInfo().JumpLink);
  EXPECT_EQ((*open)->FuelLimit, CurrencyFromI64(500));
  EXPECT_EQ((*open)->Addr, e.ca);
  EXPECT_TRUE(e.l.accounts.accounts.empty()) << "creation stores nothing";

  auto c = e.l.CreateVmTxActivateCallContract(3, e.ca, callRef().get(), stateOf(1));
  EXPECT_EQ(ErrCode(c.err), util::cerrors::E_InvalidAccount);
  // rfind with position 0 is a prefix test; the address bytes follow the prefix.
  EXPECT_EQ(c.err.text().rfind("invalid account &", 0), 0u) << c.err.text();

  // Opens the contract without any call, leaving a chain of one record.
  e.grow(0);
  EXPECT_EQ(ErrCode(e.l.CreateVmTxActivateOpenContract(2, e.ca, ref.get(), stateOf(1), {}).error()),
            util::cerrors::E_ExistingAccount);
  // Alive from round 2: found once the last round is past it.
  auto [acc, alive] = e.l.getAccount(e.ca);
  ASSERT_TRUE(alive);
  auto call = e.l.CreateVmTxActivateCallContract(3, e.ca, callRef().get(), stateOf(1));
  ASSERT_FALSE(call.err);
  EXPECT_EQ(call.tx->Height(), 1);
  EXPECT_EQ(call.tx->GetBaseInfo().PrevLink, vmtypes::CalculateVmTxLinkHash(acc->getLatestTx(e.l.accountsStorage())));
  EXPECT_EQ(call.tx->GetBaseInfo().Round, 3u);
  // The account is alive here, so the wrong kind of reference is the one thing left to refuse.
  EXPECT_EQ(ErrCode(e.l.CreateVmTxActivateCallContract(3, e.ca, createRef().get(), stateOf(1)).err),
            util::cerrors::E_WrongRefTxType);

  // With only a summary the new record continues from it.
  auto s = std::make_shared<VmSummaryInfo>();
  s->Round = 5;
  s->Height = 42;
  s->TxLink = testing::D(3);
  // Both the height index and the cached records have to go, or creation would still find the open
  // record and never reach the summary.
  acc->heightChunks = HeightChunks();
  acc->txCache.Clear();
  acc->summary = s;
  auto fromSummary = e.l.CreateVmTxActivateCallContract(6, e.ca, callRef().get(), stateOf(1));
  ASSERT_FALSE(fromSummary.err) << fromSummary.err.text();
  // The summary's height is used as it is, 42 and not 43.
  EXPECT_EQ(fromSummary.tx->Height(), 42);
  EXPECT_EQ(fromSummary.tx->GetBaseInfo().PrevLink, testing::D(3));
}

TEST(VmPush, PushCases) {
  PushEnv e;
  e.grow(3);
  auto [acc, alive] = e.l.getAccount(e.ca);
  ASSERT_TRUE(alive);
  VmAccountsStorage* st = e.l.accountsStorage();
  // One open record and three calls occupy heights 0 to 3, so 4 is the next free height.
  EXPECT_EQ(acc->getTxChainHeight(), 4);

  // A repeat of a held record succeeds and changes nothing.
  VmTxPtr at2 = acc->getTx(2, st).first;
  auto [same, errSame] = e.l.PushVmAccountTx(e.ca, at2);
  EXPECT_FALSE(errSame);
  EXPECT_EQ(acc->getTxChainHeight(), 4);

  // Above the chain height: error 83.
  auto above = testing::ChainTx(6, testing::D(1), 9);
  EXPECT_EQ(ErrCode(e.l.PushVmAccountTx(e.ca, above).second), util::cerrors::E_WrongPosition);

  // Against a locked record: not pushed, counts as done, nothing changed.
  e.l.ProceedConsensusLock(8);
  // Its link to record 1 fits and round 7 is later than that record's, so the lock alone stands in
  // the way. Record 2 is of round 4, below the lock at 8.
  auto other = testing::ChainTx(2, vmtypes::CalculateVmTxLinkHash(acc->getTx(1, st).first), 7);
  EXPECT_EQ(ErrCode(e.l.verifyTxBlock(e.ca, *other).err), util::cerrors::E_LockedBlockExists);
  auto [kept, errLocked] = e.l.PushVmAccountTx(e.ca, other);
  EXPECT_FALSE(errLocked) << errLocked.text();
  // The caller gets its own record back, not the locked one that stays on the chain.
  EXPECT_EQ(kept, other);
  EXPECT_TRUE(vmtypes::IsSameVmTx(acc->getTx(2, st).first.get(), at2.get()));
  EXPECT_EQ(acc->getTxChainHeight(), 4);

  // An open record for an account that holds another one at height 0.
  auto open2 = testing::MakeOpenTx(2, 999);
  EXPECT_EQ(e.l.PushVmAccountTx(e.ca, open2).second.text(), "height does not match");

  // Reopened, the pushed chain and the account are there.
  e.on.ledger->CloseStorage();
  LedgerOn again(e.dir.path);
  again.last = 10;
  bool verdict = false;
  ASSERT_FALSE(again.ledger->ReadLedgerData(testing::DefaultVoters().Lookup(), [&](Error) { verdict = true; }));
  auto [back, backAlive] = again.ledger->getAccount(e.ca);
  ASSERT_TRUE(backAlive);
  EXPECT_EQ(back->getTxChainHeight(), 4);
  // Opening in round 2 sets the flag from position 2 on, and this survives the reopen.
  EXPECT_FALSE(VmAccount::af_isAliveAtPos(back->aliveFlags, 1));
  EXPECT_TRUE(VmAccount::af_isAliveAtPos(back->aliveFlags, 2));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
