// Test support of the account code: stand-ins for the shard ledger's
// interfaces, an account storage group on stores of a factory, transaction
// builders and a recorder of failed checks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/accounts.h"
#include "ledger/testsupport_test.h"
#include "types/txbody.h"
#include "types/txkinds.h"
#include "util/assert/assertspy_test.h"
#include "util/storage/memstorage.h"

namespace qc::ledger::testing {

// Answers from public fields that a test sets beforehand, and records the notifications in vectors
// for the test to inspect afterwards. Round arguments are ignored, so an answer holds for every
// round until the field is changed.
class FakeLedger : public IAccountsLedger {
 public:
  int64_t Tag() const override { return 1; }
  ShardNum Shard() const override { return shard; }
  RoundNum WorldRound() const override { return worldRound; }
  RoundNum PrunedRound() const override { return prunedRound; }
  // Feeds back into PrunedRound, so code that prunes sees its own progress on the next query.
  void SetPrunedRound(RoundNum r) override { prunedRound = r; }
  RoundNum ConsensusLock() const override { return consensusLock; }
  RoundNum LatestValidatedRound() const override { return validatedRound; }
  // Points into the optional itself, so the pointer is good only while the fake lives and genesis
  // keeps its value; an unset genesis gives null.
  const Address* GenesisAddr() const override { return genesis ? &*genesis : nullptr; }
  std::optional<RoundNum> ValidatedAddShardRound(RoundNum) const override { return addShardRound; }
  int SplitShardCount() const override { return splitShardCount; }
  int GoalShardCount() const override { return goalShardCount; }
  Result<ShardNum> NextSplittingShard() const override { return nextSplitting; }
  // Fixed at 0, which equals the default shard. A test that sets shard to 1 therefore makes every
  // address a foreign one.
  ShardNum CalculateHomeShard(const Address&) const override { return 0; }
  bool IsAccountEvicted(const Address& a, RoundNum) const override { return evicted.count(a) > 0; }
  std::optional<bool> PivotSummaryReliable(const Address&, RoundNum) const override { return pivotReliable; }
  // Only the address is kept; the round, the shard and the rest of the info are dropped.
  void AddRetireAccountInfo(const RetireAccountInfo& i, RoundNum, ShardNum) override { retired.push_back(i.Addr); }
  void ForgetConflictingTxs(const Address& a) override { forgotConflicts.push_back(a); }
  void RemoveContractEntry(const Account& a) override { removedContracts.push_back(a.addr); }

  ShardNum shard = 0;
  RoundNum worldRound = 100;
  RoundNum prunedRound = 0;
  RoundNum consensusLock = 0;
  RoundNum validatedRound = 0;
  std::optional<Address> genesis;
  std::optional<RoundNum> addShardRound;
  int splitShardCount = 0;
  int goalShardCount = 0;
  ShardNum nextSplitting = 0;
  std::set<Address> evicted;
  std::optional<bool> pivotReliable;
  std::vector<Address> retired, forgotConflicts, removedContracts;
};

// Appends each notified address in call order, duplicates included, so tests can check both count
// and order. The pending set is the one input: it decides the answer of HasPendingRecvInfo.
class FakeRecvInfo : public IAccountsRecvInfo {
 public:
  void removeAccount(const Address& a, bool) override { removed.push_back(a); }
  void ResetConfirmedRoundIfFromOffRound(const Address& a, RoundNum) override { resets.push_back(a); }
  void clearUnconfirmedLeadOfDisabledAccount(const Address& a, RoundNum) override { cleared.push_back(a); }
  bool HasPendingRecvInfo(const Address& a) const override { return pending.count(a) > 0; }
  void deleteAccountMontInfos(const Address& a) override { montDeleted.push_back(a); }
  std::vector<Address> removed, resets, cleared, montDeleted;
  std::set<Address> pending;
};

// Records each on or off change with its round and reports success every time, so it cannot be
// used to test a failing hold chain.
class FakeHoldChain : public IAccountsHoldChain {
 public:
  Error SetAccountAFHash(const Address& a, OnOffState s, RoundNum r) override {
    calls.push_back({a, s, r});
    return {};
  }
  struct Call {
    Address a;
    OnOffState s;
    RoundNum r;
  };
  std::vector<Call> calls;
};

// The account group of a shard set on stores of a factory, with an
// accounts container bound to fakes of the ledger's interfaces.
struct AccountsEnv {
  explicit AccountsEnv(const util::storage::StorageFactory& f, const std::string& folder) { Open(f, folder); }
  AccountsEnv() : AccountsEnv(std::make_shared<util::storage::MemStorageSpace>()->Factory(), "mem") {}
  void Open(const util::storage::StorageFactory& f, const std::string& folder) {
    // The name "mem" marks stores without files; any other folder is created first, because the
    // tables are opened on paths below it.
    if (folder != "mem") std::filesystem::create_directories(folder);
    OpenTable(st.accountStorage, f, folder + "/acc");
    OpenTable(st.txStorage, f, folder + "/tx");
    OpenTable(st.accountMPTStorage, f, folder + "/accmpt");
    OpenTable(st.lazyAddrStorage, f, folder + "/lazyaddr");
    accounts = std::make_unique<Accounts>();
    // The tables have to be open before Init. It is given the addresses of this object's own
    // members, so an environment should stay where it was built and not be copied or moved.
    EXPECT_FALSE(accounts->Init(&st, &ledger, &recv, &hold));
  }
  // A new account switched on at onAt and written (marked in the trie).
  AccountPtr Stored(const Address& addr, RoundNum onAt) {
    // The address must be new to the container; an existing account fails the running test.
    auto [a, existed] = accounts->createAccount(addr);
    EXPECT_FALSE(existed);
    // Set before updateAccount, which would otherwise write the account without its on flag.
    a->aliveFlags.SetAtPos(AF_on, onAt, false);
    EXPECT_FALSE(accounts->updateAccount(a, onAt));
    return a;
  }
  // The container goes first, since it works on the tables that are closed after it.
  void Close() {
    accounts.reset();
    st.accountStorage.Close();
    st.txStorage.Close();
    st.accountMPTStorage.Close();
    st.lazyAddrStorage.Close();
  }
  AccountsStorage st;
  FakeLedger ledger;
  FakeRecvInfo recv;
  FakeHoldChain hold;
  // Declared last and so destroyed first, before the storage and the fakes it was bound to.
  std::unique_ptr<Accounts> accounts;
};

using util::assert::testing::AssertSpy;

// Transactions chained onto an account: each builder sets Height to the
// chain height, PrevLink to the latest link hash and the round given;
// Push records the round (as the ledger's push does) and pushes.
struct ChainBuilder {
  Account& acc;
  AccountsStorage& st;
  // The zero default fits an empty chain only. To continue an existing chain, start with the link
  // hash of its latest transaction, or the first push will not link to it.
  Digest prev{};
  // Fills in the position fields first and clears the cached hashes after them, so that no hash
  // computed from older values survives. The link moves on only when the push succeeds; after a
  // failure the next transaction still follows the same predecessor. On an empty chain, two pushes
  // get heights 0 and 1, the second carrying the first one's link hash.
  Error Push(const types::TxPtr& tx) {
    tx->Height = acc.getTxChainHeight();
    tx->PrevLink = prev;
    tx->ClearHashCache();
    acc.updateRoundTxHeight(tx->Round, tx->Height);
    Error e = acc.pushTx(tx, st);
    if (!e) prev = LinkHash(*tx);
    return e;
  }
  // The balance is stored as given and is not reduced by the amount of 1, so a test chooses the
  // balance it wants to read back. A failed push marks the test as failed but the transaction is
  // still returned; the other builders do the same.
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
  // The key bytes are fixed, so two openings with equal arguments at the same chain position have
  // equal contents.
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
  // The new key is the fill byte repeated 32 times, so different fill values give keys that can be
  // told apart.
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
  // The data hash is taken as given and not computed from the label or data. PrevStoredData keeps
  // its default, so a test that needs it must set it after the push and write the record again.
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
