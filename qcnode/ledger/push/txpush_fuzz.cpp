// Applies transactions read from peer bytes to a small ledger: two funded
// synthetic accounts, a contract and an unopened synthetic address, with one
// confirmed lead of 50 coins waiting for the first account and a call of 30
// coins to the contract waiting with its confirmed VM result. The input is
// a sequence of (control byte, stored transaction); the control byte picks
// the account (low two bits) and, with bit 2, places the transaction at the
// account's chain top (height and link) so that it reaches the kind's own
// checks; with bit 3 the ledger's own activation of the waiting call is
// pushed first. Every push must return; no account may end with a negative
// balance, and the balances together never exceed what the ledger started
// with plus the waiting lead and call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ledger/ledger.h"
#include "ledger/push/txpush.h"
#include "types/core/codec.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace {

using qc::types::Address;
using qc::types::Currency;

Address txfuzzAddr(uint8_t n, uint8_t cls) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(n + 7 * i);
  a[22] = n;
  a[23] = cls;
  return a;
}

struct TxFuzzWorld {
  TxFuzzWorld() : space(std::make_shared<qc::util::storage::MemStorageSpace>()) {
    qc::ledger::store::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(3);
    world.Init();
    if (world.SetStorage(space->Factory(), dir.str() + "/w", false)) std::abort();
    world.SetStorageWritable(true);
    if (world.InitShards(1, 1, nullptr)) std::abort();
    world.SetRound(100);
    ledger.Tag = std::make_shared<const int64_t>(3);
    if (ledger.SetStorage(space->Factory(), dir.str() + "/l", false)) std::abort();
    ledger.Init(&world, nullptr);
    ledger.SetShard(0);
    ledger.SetStorageWritable(true);
  }
  // The sets' folders (their stores are in memory, but opening makes them).
  qc::util::testsupport::TempFolder dir{"txpush-fuzz"};
  std::shared_ptr<qc::util::storage::MemStorageSpace> space;
  qc::ledger::world::WorldInfo world;
  qc::ledger::Ledger ledger;
};

// A transfer of `amount` on top of the account's chain, appended without
// checks: it stands in for the account's funding.
qc::types::TxPtr txfuzzFunding(qc::ledger::Ledger& l, const Address& addr, const Currency& balance, const Address& to,
                               const Currency& amount) {
  auto tx = std::make_shared<qc::types::TxTransferCoin>();
  tx->Type = qc::types::TX_TRANSFER_COIN_FEE;
  tx->Round = 6;
  tx->Target = to;
  tx->Amount = amount;
  tx->Balance = balance;
  qc::ledger::account::AccountPtr a = l.accounts.createAccount(addr).first;
  a->aliveFlags.SetAtPos(qc::ledger::account::AF_on, 5, false);
  tx->Height = a->getTxChainHeight();
  a->updateRoundTxHeight(tx->Round, tx->Height);
  if (a->pushTx(tx, l.getAccountsStorage()) || l.accounts.updateAccount(a, 6)) std::abort();
  return tx;
}

// A transaction appended on top of the account's chain without checks.
void txfuzzAppend(qc::ledger::Ledger& l, const Address& addr, const qc::types::TxPtr& tx) {
  qc::ledger::account::AccountPtr a = l.accounts.getRawAccount(addr).first;
  if (!a) std::abort();
  tx->Height = a->getTxChainHeight();
  tx->PrevLink = l.GetAccountLatestTxLink(addr).first;
  tx->ClearHashCache();
  a->updateRoundTxHeight(tx->Round, tx->Height);
  if (a->pushTx(tx, l.getAccountsStorage()) || l.accounts.updateAccount(a, tx->Round)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::ledger;
  using namespace qc::ledger::recvinfo;
  using namespace qc::ledger::directory;
  using namespace qc::ledger::world;
  using namespace qc::ledger::roundstate;
  using namespace qc::ledger::account;
  TxFuzzWorld w;
  Ledger& l = w.ledger;
  const Address accounts[4] = {txfuzzAddr(1, qc::types::AccountClass_Synthetic),
                               txfuzzAddr(2, qc::types::AccountClass_Synthetic),
                               txfuzzAddr(3, qc::types::AccountClass_Contract),
                               txfuzzAddr(4, qc::types::AccountClass_Synthetic)};
  const Currency funding = qc::types::MakeCurrency(1000, qc::types::CuUnit);
  const Currency leadAmount = qc::types::MakeCurrency(50, qc::types::CuUnit);
  for (int i = 0; i < 3; ++i) (void)txfuzzFunding(l, accounts[i], funding, txfuzzAddr(9, 0), Currency());
  // The waiting lead: account 2 sent 50 to account 1 (confirmed in round 8).
  qc::types::TxPtr lead =
      txfuzzFunding(l, accounts[1], funding.Sub(leadAmount), accounts[0], leadAmount);
  auto [entry, added] = l.GetReceiveList().addTxLead(RI_RECEIVE, accounts[1], lead);
  if (!entry) std::abort();
  entry->TxiLead->ConfirmedRound = 8;
  // The waiting call: account 2 called the contract with 30 and a fuel
  // limit of 5; the run kept the 30 and used 4 of the fuel.
  const Currency callAmount = qc::types::MakeCurrency(30, qc::types::CuUnit);
  auto call = std::make_shared<qc::types::TxCallContract>();
  call->Type = qc::types::TX_CALL_CONTRACT;
  call->Round = 7;
  call->Target = accounts[2];
  call->Amount = callAmount;
  call->FuelLimit = qc::types::MakeCurrency(5, qc::types::CuUnit);
  call->Balance = funding.Sub(leadAmount).Sub(callAmount).Sub(call->FuelLimit);
  txfuzzAppend(l, accounts[1], call);
  auto [callEntry, callAdded] = l.GetReceiveList().addTxLead(RI_RECEIVE, accounts[1], call);
  if (!callEntry) std::abort();
  callEntry->TxiLead->ConfirmedRound = 8;
  qc::types::VtxBuilder run;
  run.RefLink = *qc::types::MakeRefTxInfo(accounts[1], *call);
  run.RefTxRound = call->Round;
  run.VMStateHash[0] = 1;
  run.Balance = funding.Add(callAmount);
  run.RetFuel = qc::types::MakeCurrency(1, qc::types::CuUnit);
  std::shared_ptr<qc::types::VmTxState> result = run.Build(1);
  if (!l.AddVmeRecvInfo(accounts[2], accounts[1], result, txfuzzAddr(5, qc::types::AccountClass_VmEngine), 8).first)
    std::abort();
  // What the accounts hold now, and the most they may ever hold together.
  Currency ceiling = leadAmount.Add(callAmount);
  for (const Address& a : accounts) {
    if (AccountPtr acc = l.accounts.getRawAccount(a).first) ceiling.Add_Set(acc->getLatestBalance(l.getAccountsStorage()));
  }

  qc::types::BytesReader r({data, size});
  for (int step = 0; step < 16 && r.Len() > 0; ++step) {
    uint8_t control = 0;
    if (qc::types::BinaryReads(r, control)) break;
    auto [tx, err] = qc::types::ReadTx(r);
    if (err || !tx) break;
    const Address& addr = accounts[control & 3];
    if (control & 8) {
      Ledger::CreatedTx made = l.CreateTxActivateCallContract(9, accounts[2], accounts[1], call, result);
      if (!made.err && !l.PushAccountTx(accounts[2], made.tx).second) (void)l.InsertTxToRecvList(accounts[2], made.tx);
    }
    if (control & 4) {
      AccountPtr a = l.accounts.getRawAccount(addr).first;
      tx->Height = a ? a->getTxChainHeight() : 0;
      tx->PrevLink = l.GetAccountLatestTxLink(addr).first;
      tx->ClearHashCache();
    }
    auto [answer, perr] = l.PushAccountTx(addr, tx);
    (void)answer;
    if (!perr) (void)l.InsertTxToRecvList(addr, tx);

    Currency total;
    for (const Address& a : accounts) {
      AccountPtr acc = l.accounts.getRawAccount(a).first;
      if (!acc) continue;
      const Currency b = acc->getLatestBalance(l.getAccountsStorage());
      if (b.Sign() < 0) std::abort();
      total.Add_Set(b);
    }
    if (total.Cmp(ceiling) > 0) std::abort();
  }
  return 0;
}
