/*
 * Checks that one manager carries coin and token balances across the calls of a pass, that a
 * failed read is not kept, and that the same steps work on a VmLedger. The first two tests use
 * TableAssets, whose read counters show whether an answer came from the caches or from the ledger.
 * The third binds an account to a ledger over memory storage and a temporary folder.
 */
#include "vmengine/evmengine/exec/vmasset_manager.h"

#include <gtest/gtest.h>

#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/exec/vmassets_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::exec {
namespace {

using assettest::Acct;
using assettest::C;
using assettest::TableAssets;

TEST(VmAssetManager, PassCarriesBalancesFromCallToCall) {
  auto owned = std::make_unique<TableAssets>();
  // Moving the unique_ptr into the manager leaves the object where it is, so this reference stays
  // valid for as long as the manager lives.
  TableAssets& ledger = *owned;
  const types::Address contract = Acct(0x80, types::AccountClass_Contract), sender = Acct(0x40), payee = Acct(0x41);
  ledger.contracts[contract] = C(100);
  TokenID t = *tokenIDForIndex(contract, 0);
  ledger.tokens[contract] = {{t, C(9)}};
  VmAssetManager m(std::move(owned));

  // first call: pays 30 coin and 4 tokens
  auto [bal, err] = m.GetBalanceFromCache(contract);
  ASSERT_FALSE(err);
  auto ts = makeVmTransferState(m.Ledger(), contract, sender, bal, C(0), {}, &m.GetTokenCache());
  ASSERT_FALSE(ts->TransferCoin(contract, payee, C(30)));
  ASSERT_FALSE(ts->TransferToken(contract, payee, t, C(4)));
  // Stores 100 - 30 = 70 coin and 9 - 4 = 5 tokens; until this call the caches still hold 100 and
  // 9.
  m.UpdateCache(contract, *ts);

  // a failed call changes nothing in the caches
  auto [bal2, err2] = m.GetBalanceFromCache(contract);
  ASSERT_FALSE(err2);
  EXPECT_EQ(bal2.String(), "70");
  auto failed = makeVmTransferState(m.Ledger(), contract, sender, bal2, C(0), {}, &m.GetTokenCache());
  // The transfer itself succeeds and takes this state's coin to 0. The failure is played by not
  // calling UpdateCache, so the cached 70 stays.
  ASSERT_FALSE(failed->TransferCoin(contract, payee, C(70)));

  // the second call starts from what the first left, not from the ledger
  auto [bal3, err3] = m.GetBalanceFromCache(contract);
  ASSERT_FALSE(err3);
  EXPECT_EQ(bal3.String(), "70");
  EXPECT_EQ(ledger.contractReads, 1);
  auto ts3 = makeVmTransferState(m.Ledger(), contract, sender, bal3, C(0), {}, &m.GetTokenCache());
  EXPECT_EQ(ts3->GetToken(contract, t).String(), "5");
  // The one enumeration came from the first makeVmTransferState; the later states found the
  // contract in the token cache.
  EXPECT_EQ(ledger.enumCalls, 1);

  // a new manager for the next pass reads the ledger afresh
  ledger.contracts[contract] = C(70);
  // The new manager owns a copy of the tables, including the changed balance, and shares no cache
  // with m.
  VmAssetManager next(std::make_unique<TableAssets>(ledger));
  EXPECT_TRUE(next.GetBalanceCache().empty());
  EXPECT_TRUE(next.GetTokenCache().empty());
  EXPECT_EQ(next.GetBalanceFromCache(contract).first.String(), "70");
}

TEST(VmAssetManager, UnknownContractIsNotCached) {
  auto owned = std::make_unique<TableAssets>();
  TableAssets& ledger = *owned;
  VmAssetManager m(std::move(owned));
  const types::Address contract = Acct(0x81, types::AccountClass_Contract);
  auto [bal, err] = m.GetBalanceFromCache(contract);
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrCode(err), 40);
  EXPECT_TRUE(m.GetBalanceCache().empty());
  ledger.contracts[contract] = C(12);
  auto [bal2, err2] = m.GetBalanceFromCache(contract);
  ASSERT_FALSE(err2);
  EXPECT_EQ(bal2.String(), "12");
  // Both calls reached the ledger: the first counted although it failed, and the second found the
  // entry added in between.
  EXPECT_EQ(ledger.contractReads, 2);
}

TEST(VmAssetManager, ReadsTheVmLedger) {
  namespace vt = vmledger::testing;
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  // Declared before the ledger, so it is destroyed after it.
  const util::testsupport::TempFolder dir("vmassets");
  vt::LedgerOn on((dir / "assets").string(), space->Factory());
  on.last = 50;
  types::Address contract = vt::ContractAddr(3);
  contract[19] = 0;  // the ledger names a token's creator by the id with byte 19 cleared
  // The dereference depends on byte 19 having been cleared, since tokenIDForIndex gives no id for
  // a contract with another value there.
  const TokenID t = *tokenIDForIndex(contract, 0);
  auto acc = std::make_shared<vmledger::VmAccount>(contract);
  acc->aliveFlags.SetAtPos(1, 1, false);
  auto sum = std::make_shared<vmledger::VmSummaryInfo>();
  sum->Round = 10;
  sum->Balance = C(321);
  sum->TokenBalances = {{t, C(8)}};
  acc->summary = sum;
  ASSERT_FALSE(on.ledger->bindAccount(acc));

  // The manager's asset view refers to this ledger without owning it; m is declared later and so
  // is destroyed first.
  auto m = NewVmAssetManager(*on.ledger);
  auto [bal, err] = m->GetBalanceFromCache(contract);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(bal.String(), "321");
  auto ts = makeVmTransferState(m->Ledger(), contract, Acct(0x40), bal, C(0), {}, &m->GetTokenCache());
  EXPECT_EQ(ts->GetToken(contract, t).String(), "8");
  EXPECT_TRUE(m->Ledger()->IsExistingToken(t));
  auto [none, noneErr] = m->GetBalanceFromCache(vt::ContractAddr(4));
  ASSERT_TRUE(noneErr);
  EXPECT_EQ(ErrCode(noneErr), 40);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::exec
