// Test support of the account code: stand-ins for the shard ledger's
// interfaces, an account storage group on stores of a factory, transaction
// builders and a recorder of failed checks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/account/accountsfakes_test.h"
#include "ledger/store/testsupport_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/assert/assertspy_test.h"
#include "util/storage/memstorage.h"

namespace qc::ledger::testing {

using testing::Addr;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::TxHeight;

// A store that counts the reads made through it (its value reads; key
// listings and scans are not counted), so a test can bound what a search
// costs in reads rather than in time.
class ReadCountingStorage final : public util::storage::IDataStorage {
 public:
  ReadCountingStorage(std::shared_ptr<util::storage::IDataStorage> in, std::shared_ptr<int64_t> reads)
      : in_(std::move(in)), reads_(std::move(reads)) {}
  void Close() override { in_->Close(); }
  Error Del(types::ByteView key) override { return in_->Del(key); }
  void Flush() override { in_->Flush(); }
  int64_t GetKeyCount() override { return in_->GetKeyCount(); }
  int64_t GetKeyCountByPrefix(types::ByteView p) override { return in_->GetKeyCountByPrefix(p); }
  Error GetKeys(std::vector<types::Bytes>& keys) override { return in_->GetKeys(keys); }
  Error GetKeysByPrefix(std::vector<types::Bytes>& keys, types::ByteView p) override {
    return in_->GetKeysByPrefix(keys, p);
  }
  std::unique_ptr<util::storage::IBatch> NewBatch() override { return in_->NewBatch(); }
  Error Open(const std::string& path, int bufferSize) override { return in_->Open(path, bufferSize); }
  Error OpenReadOnly(const std::string& path) override { return in_->OpenReadOnly(path); }
  Result<types::Bytes> Read(types::ByteView key) override {
    ++*reads_;
    return in_->Read(key);
  }
  void ScanAll(const util::storage::ScanFn& fn) override { in_->ScanAll(fn); }
  void ScanPrefix(types::ByteView p, const util::storage::ScanFn& fn) override { in_->ScanPrefix(p, fn); }
  Error Write(types::ByteView key, types::ByteView value) override { return in_->Write(key, value); }

 private:
  std::shared_ptr<util::storage::IDataStorage> in_;
  std::shared_ptr<int64_t> reads_;
};

// The account group of a shard set on stores of a factory, with an
// accounts container bound to fakes of the ledger's interfaces. The
// transaction table's reads are counted (TxReads).
struct AccountsEnv {
  explicit AccountsEnv(const util::storage::StorageFactory& f, const std::string& folder) { Open(f, folder); }
  AccountsEnv() : AccountsEnv(std::make_shared<util::storage::MemStorageSpace>()->Factory(), "mem") {}
  void Open(const util::storage::StorageFactory& f, const std::string& folder) {
    if (folder != "mem") std::filesystem::create_directories(folder);
    OpenTable(st.accountStorage, f, folder + "/acc");
    OpenTable(
        st.txStorage, [f, reads = txReads]() { return std::make_shared<ReadCountingStorage>(f(), reads); },
        folder + "/tx");
    OpenTable(st.accountMPTStorage, f, folder + "/accmpt");
    OpenTable(st.lazyAddrStorage, f, folder + "/lazyaddr");
    accounts = std::make_unique<account::Accounts>();
    EXPECT_FALSE(accounts->Init(&st, &ledger, &recv, &hold));
  }
  // A new account switched on at onAt and written (marked in the trie).
  account::AccountPtr Stored(const Address& addr, RoundNum onAt) {
    auto [a, existed] = accounts->createAccount(addr);
    EXPECT_FALSE(existed);
    a->aliveFlags.SetAtPos(account::AF_on, onAt, false);
    EXPECT_FALSE(accounts->updateAccount(a, onAt));
    return a;
  }
  void Close() {
    accounts.reset();
    st.accountStorage.Close();
    st.txStorage.Close();
    st.accountMPTStorage.Close();
    st.lazyAddrStorage.Close();
  }
  // The reads of the transaction table so far.
  int64_t TxReads() const { return *txReads; }
  std::shared_ptr<int64_t> txReads = std::make_shared<int64_t>(0);
  store::AccountsStorage st;
  FakeLedger ledger;
  FakeRecvInfo recv;
  FakeHoldChain hold;
  std::unique_ptr<account::Accounts> accounts;
};

using util::assert::testing::AssertSpy;

// Transactions chained onto an account: each builder sets Height to the
// chain height, PrevLink to the latest link hash and the round given;
// Push records the round (as the ledger's push does) and pushes.
struct ChainBuilder {
  account::Account& acc;
  store::AccountsStorage& st;
  Digest prev{};
  Error Push(const types::TxPtr& tx) {
    tx->Height = acc.getTxChainHeight();
    tx->PrevLink = prev;
    tx->ClearHashCache();
    acc.updateRoundTxHeight(tx->Round, tx->Height);
    Error e = acc.pushTx(tx, st);
    if (!e) prev = LinkHash(*tx);
    return e;
  }
  types::TxPtr Transfer(RoundNum round, int64_t balance, const Address& to = Addr(200)) {
    auto t = std::make_shared<types::TxTransferCoin>();
    t->Type = types::TX_TRANSFER_COIN;
    t->Round = round;
    t->Target = to;
    t->Amount = types::CurrencyFromI64(1);
    t->Balance = types::CurrencyFromI64(balance);
    EXPECT_FALSE(Push(t));
    return t;
  }
  types::TxPtr Open(RoundNum round, const Address& repr, int64_t balance = 50) {
    auto t = std::make_shared<types::TxOpenAccount>();
    t->Type = types::TX_OPEN_ACCOUNT;
    t->Round = round;
    t->Addr = acc.addr;
    t->Host = repr;
    t->Balance = types::CurrencyFromI64(balance);
    t->Key.alg = types::KeyAlgorithm_Ed25519;
    t->Key.v = types::Bytes(32, 0x11);
    t->ValidateKey[0] = 2;
    EXPECT_FALSE(Push(t));
    return t;
  }
  types::TxPtr BecomeGuest(RoundNum round, const Address& host) {
    auto t = std::make_shared<types::TxBecomeGuest>();
    t->Type = types::TX_BECOME_GUEST;
    t->Round = round;
    t->TargetHost = host;
    EXPECT_FALSE(Push(t));
    return t;
  }
  types::TxPtr ChangeKey(RoundNum round, uint8_t fill, int64_t balance = 0) {
    auto t = std::make_shared<types::TxChangeKeypair>();
    t->Balance = types::CurrencyFromI64(balance);
    t->Type = types::TX_CHANGE_KEYPAIR;
    t->Round = round;
    t->NewKey.alg = types::KeyAlgorithm_Ed25519;
    t->NewKey.v = types::Bytes(32, fill);
    EXPECT_FALSE(Push(t));
    return t;
  }
  types::TxPtr PostData(RoundNum round, TxHeight label, const types::Bytes& data, const Digest& dataHash) {
    auto t = std::make_shared<types::TxPostData>();
    t->Type = types::TX_POST_DATA;
    t->Round = round;
    t->Label = label;
    t->Data = types::BinData(data.begin(), data.end());
    t->DataHash = dataHash;
    EXPECT_FALSE(Push(t));
    return t;
  }
};

}  // namespace qc::ledger::testing
