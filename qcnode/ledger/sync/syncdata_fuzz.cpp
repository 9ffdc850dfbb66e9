// Reads peer bytes as account sync records (the first byte picks the path):
// a histogram or a diff read and written again, a diff applied to a small
// ledger of accounts, and a bulk diff regenerated against that ledger and
// applied.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ledger/account/accountsfakes_test.h"
#include "ledger/store/readrecord_fuzz.h"
#include "ledger/sync/syncdata.h"
#include "types/tx/tx.h"
#include "util/storage/memstorage.h"

namespace {

using namespace qc::ledger;

using namespace qc::ledger::sync;

using namespace qc::ledger::directory;

using namespace qc::ledger::world;

using namespace qc::ledger::roundstate;

using namespace qc::ledger::account;

using namespace qc::ledger::store;
using qc::Error;
using qc::Result;

// Gives a table its storage and opens it. It becomes writable once Open has returned no error; a
// table that failed to open is left as it is.
template <class T>
void fzOpen(T& table, const qc::util::storage::StorageFactory& f, const char* name) {
  table.SetStorage(f());
  if (!table.Open(name, 1)) table.SetWritable(true);
}

// Accepts any signed transaction: the paths behind the check are reached.
class fzCore : public ISyncLedger {
 public:
  RoundNum SetRound() const override { return 0; }
  // The span ends at 20, the round the driver passes for its diffs and the validated round of the
  // fake ledger.
  std::pair<RoundNum, RoundNum> RoundStateSpan() const override { return {1, 20}; }
  std::optional<Digest> GetRSAccountHash(RoundNum) const override { return std::nullopt; }
  std::optional<std::pair<RoundNum, Digest>> ValidatedRoundStateAt(RoundNum r) const override {
    return std::make_pair(r, Digest{});
  }
  // Looks at the presence of a signature and at a non-zero algorithm, not at the key or the bytes.
  // The fuzzer could hardly produce a valid signature, and without this the code behind the check
  // would stay out of reach.
  Error verifyTxSign(const AccountPtr&, const TxData& tx, RoundNum) override {
    const auto* s = tx.GetSignature();
    return s && s->alg != 0 ? Error() : Error::Text("invalid tx sign");
  }
  // Handed out by reference: an applied diff can write host records here, and a diff generated
  // later reads them back from the same map.
  std::map<Address, RoundNum>& BecomeHostRecord() override { return bhr; }
  Error storeBecomeHostRecord() override { return {}; }
  TxPtr isAccountEmigrating(const AccountPtr&, RoundNum) override { return nullptr; }
  Error AddAFPendingAddr(const Address&) override { return {}; }
  void RecordContractAddress(const AccountPtr&) override {}
  std::map<Address, RoundNum> bhr;
};

// Removals succeed and no source transaction is ever found, so a path that asks for one gets an
// error.
class fzRecv : public ISyncRecvInfo {
 public:
  bool RemoveTx(const Address&, const TxPtr&, RoundNum) override { return true; }
  bool MontRemoveTx(const Address&, const TxPtr&) override { return true; }
  std::tuple<Address, TxPtr, Error> GetSourceTxLead(const Address&, const TxPtr&) override {
    return {Address{}, nullptr, Error::Text("txOwner is nil")};
  }
};

// Holds no account. The answers agree with each other (no top height, no transaction), and inserts
// report success without keeping anything.
class fzHold : public IHoldTxChain {
 public:
  Address Host() const override { return Address{}; }
  bool IsLocalShard(ShardNum) const override { return false; }
  qc::types::IEventProc* EventProc() override { return nullptr; }
  bool Holds(const Address&) const override { return false; }
  TxHeight HeldTopHeight(const Address&) const override { return -1; }
  TxPtr HeldTx(const Address&, TxHeight) const override { return nullptr; }
  Error AddAccount(const Address&, RoundNum) override { return {}; }
  Error RemoveAccount(const Address&) override { return {}; }
  Error RemoveAccountTxFrom(const Address&, TxHeight) override { return {}; }
  Error InsertAccountTx(const Address&, const TxPtr&) override { return {}; }
};

// Four accounts with short chains of unsigned transfers.
struct sdfNode {
  // Account i gets i transactions, so the four chains have 0, 1, 2 and 3 of them and the empty
  // chain is covered too. The addresses differ in their first byte: 0, 40, 80 and 120.
  sdfNode() {
    ledger.worldRound = 30;
    ledger.validatedRound = 20;
    auto space = std::make_shared<qc::util::storage::MemStorageSpace>();
    fzOpen(st.accountStorage, space->Factory(), "acc");
    fzOpen(st.txStorage, space->Factory(), "tx");
    fzOpen(st.accountMPTStorage, space->Factory(), "accmpt");
    fzOpen(st.lazyAddrStorage, space->Factory(), "lazyaddr");
    (void)accounts.Init(&st, &ledger, &recvAcc, &holdAcc);
    for (uint8_t i = 0; i < 4; ++i) {
      Address a{};
      a[0] = static_cast<uint8_t>(i * 40);
      auto [acc, existed] = accounts.createAccount(a);
      // On at 2, before the first transaction's round, which is 3.
      acc->aliveFlags.SetAtPos(AF_on, 2, false);
      Digest prev{};
      for (int h = 0; h < i; ++h) {
        auto t = std::make_shared<qc::types::TxTransferCoin>();
        t->Type = qc::types::TX_TRANSFER_COIN;
        // Rounds rise by two with the height: the account with three transactions has them in
        // rounds 3, 5 and 7.
        t->Round = static_cast<RoundNum>(3 + h * 2);
        t->Height = h;
        t->PrevLink = prev;
        acc->updateRoundTxHeight(t->Round, h);
        (void)acc->pushTx(t, st);
        auto l = qc::types::CalculateLinkHash(t.get());
        // Carries the link forward, so that each transaction names the one before it; the first
        // one has the zero digest.
        if (l.ok()) prev = *l;
      }
      (void)accounts.updateAccount(acc, 2);
    }
  }
  // The order of the members matters. The accounts keep pointers to the storage and the fakes, and
  // the sync refers to the accounts, core, recv and hold, so each stands after what it uses and is
  // destroyed before it.
  AccountsStorage st;
  qc::ledger::testing::FakeLedger ledger;
  qc::ledger::testing::FakeRecvInfo recvAcc;
  qc::ledger::testing::FakeHoldChain holdAcc;
  Accounts accounts;
  fzCore core;
  fzRecv recv;
  fzHold hold;
  AccountSync sync{accounts, core, recv, hold};
};

}  // namespace

// The first byte is taken for the choice of path and the rest goes to the reader, hence the early
// return for empty input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qc::types::BytesReader r({data + 1, size - 1});
  // The two low bits pick the path; the applied diff takes its switches from the bits 4, 8 and 16
  // above them. A first byte of 14 picks path 2 with bits 4 and 8 set and 16 clear.
  switch (data[0] % 4) {
    case 0: {
      AccountsHistogram h;
      (void)fuzzing::ReadAndRewrite(r, h);
      break;
    }
    case 1: {
      AccountsHistogramDiff d;
      (void)fuzzing::ReadAndRewrite(r, d);
      break;
    }
    case 2: {
      AccountsHistogram h;
      // The histogram and the diff are read one after the other from the same reader. Input that
      // fails here ends the run before the costlier ledger is built.
      if (!fuzzing::ReadAndRewrite(r, h)) return 0;
      AccountsHistogramDiff d;
      if (!fuzzing::ReadAndRewrite(r, d)) return 0;
      // A new ledger for each input, so that a result depends on that input alone and can be
      // reproduced.
      sdfNode n;
      const bool unconfirmed = (data[0] & 4) != 0;
      (void)n.sync.AdjustLedger_ApplyAccountsHistogramDiff((data[0] & 8) != 0, 20, h.fromRound, (data[0] & 16) != 0,
                                                           unconfirmed, h, d, nullptr, nullptr);
      (void)n.sync.InspectSyncedAccounts(20);
      break;
    }
    default: {
      AccountsHistogramDiff d;
      if (!fuzzing::ReadAndRewrite(r, d)) return 0;
      sdfNode n;
      // The indexes in nd refer to positions in base, so the two are applied together. An error
      // does not stop the run: it still returns a usable pair, without the records that could not
      // be carried.
      auto [base, nd, err] = n.sync.RegenerateAccountsHistogramDiff(20, d);
      (void)err;
      (void)n.sync.AdjustLedger_ApplyAccountsHistogramDiff(true, 20, 0, false, false, base, nd, nullptr, nullptr);
      // With the same base, this now takes the responder's side over the accounts as the applied
      // diff left them.
      auto [answer, aerr] = n.sync.GenerateAccountsHistogramDiff(true, true, false, &base, 20);
      (void)answer;
      (void)aerr;
      break;
    }
  }
  return 0;
}
