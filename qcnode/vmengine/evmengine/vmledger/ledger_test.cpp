#include "vmengine/evmengine/vmledger/ledger.h"

#include <gtest/gtest.h>

#include <cstring>

#include "util/cerrors/cerrors.h"
#include "util/storage/faultstore_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::TempDir;
using testing::ContractAddr;
using testing::D;
using testing::GrowChain;
using testing::LedgerOn;
using testing::Voters;

// Writes two contract accounts and three round states (the last one blank,
// the one before it validated) whose state hashes match the snapshots.
void writeLedger(const std::string& folder, const Voters& voters, RoundNum offAt = 0) {
  LedgerOn on(folder);
  VmLedger& l = *on.ledger;
  on.last = 30;
  for (uint8_t n = 1; n <= 2; ++n) {
    auto a = std::make_shared<VmAccount>(ContractAddr(n));
    a->aliveFlags.SetAtPos(1, 1, false);
    if (offAt) a->aliveFlags.SetAtPos(0, offAt, false);
    GrowChain(*a, l.accountsStorage(), 5 * n, [](TxHeight h) { return static_cast<RoundNum>(h + 1); });
    ASSERT_FALSE(l.bindAccount(a));
    ASSERT_FALSE(l.storeAccount(*a));
  }
  l.dropSnapshotCache();
  VmRoundState r1 = testing::MakeRS(1, 10, nullptr, l.GetAccountsSnapshot(10)->GetRootHash(), &voters);
  VmRoundState r2 = testing::MakeRS(2, 12, &r1, l.GetAccountsSnapshot(12)->GetRootHash(), &voters);
  VmRoundState r3 = testing::MakeRS(3, 14, &r2, l.GetAccountsSnapshot(14)->GetRootHash(), &voters);
  for (const VmRoundState* rs : {&r1, &r2, &r3}) ASSERT_FALSE(l.storage.roundStateStorage.Write(rs->Core.Height, *rs));
  RefTxInfo ref;
  ref.RefAddr = ContractAddr(2);
  ref.RefIndex = 9;
  ref.RefLink = D(4).GetShortDigest();
  ASSERT_TRUE(l.SetLatestExecutedTxLink(ref));
}

struct ReadOutcome {
  Error returned;
  int delivered = 0;
  Error verdict;
};

ReadOutcome readBack(VmLedger& l, const GetVPKeyFn& lookup) {
  ReadOutcome o;
  o.returned = l.ReadLedgerData(lookup, [&](Error e) {
    ++o.delivered;
    o.verdict = e;
  });
  return o;
}

TEST(VmLedgerRead, WriteCloseReopen) {
  TempDir dir;
  Voters voters(3);
  writeLedger(dir.path, voters);
  LedgerOn on(dir.path);
  VmLedger& l = *on.ledger;
  on.last = 30;
  ReadOutcome o = readBack(l, voters.Lookup());
  ASSERT_FALSE(o.returned) << o.returned.text();
  EXPECT_EQ(o.delivered, 1);
  EXPECT_FALSE(o.verdict) << o.verdict.text();
  EXPECT_EQ(l.consensusLock, 14u);
  EXPECT_EQ(l.GetLatestBlockHeight(), 3u);
  EXPECT_EQ(l.GetAccountCount(), 2u);
  EXPECT_EQ(l.GetLatestExecutedTxLink().RefIndex, 9);
  EXPECT_EQ(l.GetLatestExecutedTxLink().RefAddr, ContractAddr(2));
  auto [a, alive] = l.getAccount(ContractAddr(2));
  ASSERT_TRUE(alive);
  EXPECT_EQ(a->getTxChainHeight(), 10);
  EXPECT_EQ(a->getLatestTx(l.accountsStorage())->Height(), 9);
}

TEST(VmLedgerRead, ConsensusLockGoesToTheLatestValidated) {
  TempDir dir;
  Voters voters(2);
  writeLedger(dir.path, voters, 15);
  {
    // A signed blank round state on top (no account is alive at its round).
    LedgerOn on(dir.path);
    VmRoundState r3 = *on.ledger->storage.roundStateStorage.Read(3).value();
    VmRoundState blank;
    blank.Core.Height = 4;
    blank.Core.NextRound = 16;
    blank.Core.PrevLink = r3.CalculateLinkHash();
    blank.Core.PrevNextRound = 14;
    blank.SignInfo.Validators = voters.Sign(blank);
    ASSERT_TRUE(blank.IsBlank());
    ASSERT_FALSE(on.ledger->storage.roundStateStorage.Write(4, blank));
  }
  LedgerOn on(dir.path);
  on.last = 30;
  voters.Bind(*on.ledger);
  ReadOutcome o = readBack(*on.ledger, voters.Lookup());
  ASSERT_FALSE(o.returned) << o.returned.text();
  ASSERT_EQ(o.delivered, 1);
  EXPECT_FALSE(o.verdict) << o.verdict.text();
  EXPECT_EQ(on.ledger->GetLatestNextRound(), 16u);
  EXPECT_EQ(on.ledger->consensusLock, 14u);
}

TEST(VmLedgerRead, FailuresThatProveNothingDeleteNothing) {
  struct Case {
    const char* name;
    std::function<void(VmLedgerStorage&)> damage;
    bool corrupt;
    size_t left;  // stored round states after ClearLoadedData
  } cases[] = {
      {"missing summary", [](VmLedgerStorage& st) { ASSERT_FALSE(st.accountsStorage.accountStorage.DelSummary(ContractAddr(1))); },
       false, 3},
      {"state hash differs",
       [](VmLedgerStorage& st) {
         VmRoundState r3 = *st.roundStateStorage.Read(3).value();
         VmRoundState r4 = testing::MakeRS(4, 16, &r3, D(9), nullptr);
         ASSERT_FALSE(st.roundStateStorage.Write(4, r4));
       },
       false, 4},
      {"round state does not decode",
       [](VmLedgerStorage& st) {
         ASSERT_FALSE(st.roundStateStorage.GetDataStorage()->Write(RoundStateKey(2), types::Bytes{1, 2, 3}));
       },
       true, 0},
      {"round states do not link",
       [](VmLedgerStorage& st) {
         VmRoundState r2 = *st.roundStateStorage.Read(2).value();
         r2.Core.PrevLink = D(1);
         ASSERT_FALSE(st.roundStateStorage.Write(2, r2));
       },
       true, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Voters voters(2);
    writeLedger(dir.path, voters);
    {
      LedgerOn on(dir.path);
      c.damage(on.ledger->storage);
    }
    LedgerOn on(dir.path);
    on.last = 30;
    ReadOutcome o = readBack(*on.ledger, voters.Lookup());
    EXPECT_TRUE(o.returned) << c.name;
    EXPECT_EQ(on.ledger->LoadedDataCorrupt(), c.corrupt) << c.name;
    on.ledger->ClearLoadedData();
    EXPECT_EQ(on.ledger->GetLatestRoundState(), nullptr) << c.name;
    std::vector<BlockHeight> heights;
    ASSERT_FALSE(on.ledger->storage.roundStateStorage.GetKeys(heights));
    EXPECT_EQ(heights.size(), c.left) << c.name;
  }
}

TEST(VmLedgerRead, KeyLookupsThatFailOrComeLate) {
  TempDir dir;
  Voters voters(3);
  writeLedger(dir.path, voters);
  {
    // A look-up that fails: the verdict still comes, as an error.
    LedgerOn on(dir.path);
    on.last = 30;
    int calls = 0;
    GetVPKeyFn failing = [&](const Address& a, RoundNum r, VPKeyAnswer answer) -> Error {
      if (++calls == 2) return Error::Text("key service unavailable");
      return voters.Lookup()(a, r, std::move(answer));
    };
    ReadOutcome o = readBack(*on.ledger, failing);
    EXPECT_FALSE(o.returned);
    EXPECT_EQ(o.delivered, 1);
    EXPECT_EQ(o.verdict.text(), "key service unavailable");
    EXPECT_EQ(on.ledger->consensusLock, 0u);
    EXPECT_FALSE(on.ledger->LoadedDataCorrupt());
  }
  {
    // An unknown voter and a wrong signature.
    LedgerOn on(dir.path);
    on.last = 30;
    Voters others(1, 2);
    GetVPKeyFn wrong = [&](const Address&, RoundNum, VPKeyAnswer answer) -> Error {
      return answer(&others.keys.begin()->second.pk);
    };
    ReadOutcome o = readBack(*on.ledger, wrong);
    EXPECT_EQ(ErrCode(o.verdict), util::cerrors::E_VerifyErrorV);
  }
  {
    // Answers that arrive after the ledger is gone only log.
    std::vector<std::pair<VPKeyAnswer, const types::VPublicKey*>> parked;
    int delivered = 0;
    {
      LedgerOn on(dir.path);
      on.last = 30;
      GetVPKeyFn later = [&](const Address& a, RoundNum, VPKeyAnswer answer) -> Error {
        parked.emplace_back(std::move(answer), &voters.keys.at(a).pk);
        return Error();
      };
      ASSERT_FALSE(on.ledger->ReadLedgerData(later, [&](Error) { ++delivered; }));
      EXPECT_EQ(delivered, 0);
      on.ledger->CloseStorage();
      on.ledger.reset();
    }
    for (auto& [answer, key] : parked) EXPECT_FALSE(answer(key));
    EXPECT_EQ(delivered, 0);
  }
}

// An account's transaction index or jump links that do not read (cut, or
// the transactions' table failing its reads) end the start-up read with the
// error naming the record, the account and the table, and nothing is
// written over them. Before, such an index was taken as none: the account
// stood at height 0, and its next transactions were written over the
// stored ones. Put back, the ledger reads whole.
TEST(VmLedgerRead, ATransactionIndexThatDoesNotReadIsNotTakenAsNone) {
  TempDir dir;
  Voters voters(2);
  writeLedger(dir.path, voters);
  util::storage::faulttest::StoreFaults faults;
  const util::storage::StorageFactory f = util::storage::faulttest::FaultFactory(::qc::ledger::testing::Ldb(), &faults);
  const Address owner = ContractAddr(2);
  const std::string tx = dir.path + "/vm/tx";
  const std::string account = util::strfmt::Sprintf("%x", types::ByteView(owner));
  struct recordCase {
    const char* name;
    types::Bytes key;  // cut to 3 bytes (empty: the table's reads fail)
    std::string says;  // how the error begins
    std::string tail;  // and ends
  };
  const recordCase cases[] = {
      {"the index cut", types::Bytes(owner.begin(), owner.end()),
       "the transactions' index of account " + account + " of the engine's ledger in " + tx + " does not read (", ")"},
      {"the jump links cut", ledger::store::MakeIdAddrKey(JumpLinksKeyPrefix, owner),
       "the jump links of account " + account + " of the engine's ledger in " + tx + " does not read (", ")"},
      // (Either account's, whichever is read first.)
      {"the table's reads failing", {}, "the transactions' index of account ",
       " of the engine's ledger in " + tx + " does not read (" + tx + ": Input/output error)"},
  };
  for (const recordCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    // (The account has no jump links: theirs is written, cut, where there
    // was none, and put back by its removal.)
    std::optional<types::Bytes> was;
    if (!rc.key.empty()) {
      LedgerOn on(dir.path, f);
      const auto st = on.ledger->storage.accountsStorage.txStorage.GetDataStorage();
      Result<types::Bytes> stored = st->Read(rc.key);
      ASSERT_TRUE(stored.ok() || util::storage::IsNotStored(stored.error())) << stored.error().text();
      if (stored.ok()) was = *stored;
      ASSERT_FALSE(st->Write(rc.key, types::Bytes(3, 0xee)));
    }
    {
      LedgerOn on(dir.path, f);
      on.last = 30;
      faults.reads = rc.key.empty() ? "/vm/tx" : "";
      const auto before = testing::DumpTables(on.ledger->storage);
      ReadOutcome o = readBack(*on.ledger, voters.Lookup());
      const std::string said = o.returned.text();
      EXPECT_TRUE(said.rfind(rc.says, 0) == 0 && said.size() >= rc.tail.size() &&
                  said.compare(said.size() - rc.tail.size(), rc.tail.size(), rc.tail) == 0)
          << said;
      EXPECT_EQ(o.delivered, 0);
      EXPECT_EQ(on.ledger->ExecutedRefUnread().text(), o.returned.text());
      faults.reads.clear();
      EXPECT_TRUE(testing::DumpTables(on.ledger->storage) == before) << "the ledger's tables were written";
      if (!rc.key.empty()) {
        const auto st = on.ledger->storage.accountsStorage.txStorage.GetDataStorage();
        ASSERT_FALSE(was ? st->Write(rc.key, *was) : st->Del(rc.key));
      }
    }
    LedgerOn on(dir.path, f);
    on.last = 30;
    ReadOutcome o = readBack(*on.ledger, voters.Lookup());
    ASSERT_FALSE(o.returned) << o.returned.text();
    auto [a, alive] = on.ledger->getAccount(owner);
    ASSERT_TRUE(alive);
    EXPECT_EQ(a->getTxChainHeight(), 10);
  }
}

// The latest executed reference reads back whole. A record of it, or of
// what the contract database holds, that does not read (cut to another
// length, or its table's reads failing) is an error naming the record and
// its table: the start-up read ends with it and takes nothing of the
// reference (before, a cut owner was taken as none beside the height that
// did read, and a failed read as no record), and the record that marks the
// chain stored is not written over.
TEST(VmLedgerEtc, LatestExecutedReference) {
  TempDir dir;
  util::storage::faulttest::StoreFaults faults;
  const util::storage::StorageFactory f = util::storage::faulttest::FaultFactory(::qc::ledger::testing::Ldb(), &faults);
  auto tx = testing::MakeCallTx(6, D(2), 5);
  {
    LedgerOn on(dir.path, f);
    ASSERT_TRUE(on.ledger->SetLatestExecutedTx(ContractAddr(3), *tx));
    EXPECT_EQ(on.ledger->GetLatestExecutedTxLink().RefLink, vmtypes::CalculateVmTxLinkHash(tx.get()).GetShortDigest());
    ASSERT_FALSE(on.ledger->RecordContractChainHead(7));
    ASSERT_FALSE(on.ledger->MarkContractChainStored());
  }
  {
    LedgerOn on(dir.path, f);
    ReadOutcome o = readBack(*on.ledger, nullptr);
    ASSERT_FALSE(o.returned) << o.returned.text();
    EXPECT_FALSE(on.ledger->ExecutedRefUnread());
    const RefTxInfo ref = on.ledger->GetLatestExecutedTxLink();
    EXPECT_EQ(ref.RefAddr, ContractAddr(3));
    EXPECT_EQ(ref.RefIndex, 6);
    EXPECT_EQ(ref.RefLink, vmtypes::CalculateVmTxLinkHash(tx.get()).GetShortDigest());
    EXPECT_EQ(on.ledger->StoreRecordsContractBlocks().value_or(false), true);
    EXPECT_EQ(on.ledger->RecordedContractChainHead().value_or(std::nullopt), std::optional<uint64_t>(7));
  }
  const std::string etc = dir.path + "/vm/etc";
  struct recordCase {
    const char* key;  // cut to 3 bytes (none: the table's reads fail)
    const char* says;
  };
  const recordCase cases[] = {
      {EtcLatestExecutedTxOwner,
       "record latestExecutedTxOwner of the engine's ledger in {etc} does not read (it holds 3 bytes, not 24)"},
      {EtcLatestExecutedTxHeight,
       "record latestExecutedTxHeight of the engine's ledger in {etc} does not read (it holds 3 bytes, not 4)"},
      {EtcLatestExecutedTxLink,
       "record latestExecutedTxLink of the engine's ledger in {etc} does not read (it holds 3 bytes, not 8)"},
      {nullptr,
       "record latestExecutedTxOwner of the engine's ledger in {etc} does not read ({etc}: Input/output error)"},
  };
  for (const recordCase& rc : cases) {
    std::string says = rc.says;
    for (size_t at; (at = says.find("{etc}")) != std::string::npos;) says.replace(at, 5, etc);
    SCOPED_TRACE(says);
    Result<types::Bytes> was = types::Bytes{};
    {
      LedgerOn on(dir.path, f);
      if (rc.key) {
        was = on.ledger->storage.etcStorage.Read(rc.key);
        ASSERT_TRUE(was.ok());
        ASSERT_FALSE(on.ledger->storage.etcStorage.Write(rc.key, types::Bytes(3, 0xee)));
      }
    }
    faults.reads = rc.key ? "" : "/vm/etc";
    {
      LedgerOn on(dir.path, f);
      const auto before = testing::DumpTables(on.ledger->storage);
      ReadOutcome o = readBack(*on.ledger, nullptr);
      EXPECT_EQ(o.returned.text(), says);
      EXPECT_EQ(o.delivered, 0);
      EXPECT_EQ(on.ledger->ExecutedRefUnread().text(), says);
      const RefTxInfo ref = on.ledger->GetLatestExecutedTxLink();
      EXPECT_EQ(ref.RefAddr, Address{}) << "a part of the reference taken";
      EXPECT_EQ(ref.RefIndex, 0);
      // What checks the contract database against the ledger says so too,
      // and nothing is written over the records.
      if (rc.key != EtcLatestExecutedTxHeight && rc.key != EtcLatestExecutedTxLink) {
        Result<bool> vouched = on.ledger->StoreRecordsContractBlocks();
        ASSERT_FALSE(vouched.ok());
        EXPECT_EQ(vouched.error().text(), says);
        EXPECT_FALSE(on.ledger->RecordsExecutedTx().ok());
      }
      if (!rc.key) {
        EXPECT_FALSE(on.ledger->RecordedContractChainHead().ok());
        Error marked = on.ledger->MarkContractChainStored();
        EXPECT_NE(marked.text().find("record contractChainStored of the engine's ledger in " + etc), std::string::npos)
            << marked.text();
      }
      faults.reads.clear();
      EXPECT_TRUE(testing::DumpTables(on.ledger->storage) == before) << "the ledger's tables were written";
      if (rc.key) {
        ASSERT_FALSE(on.ledger->storage.etcStorage.Write(rc.key, *was));
      }
    }
  }
  // Cut, the records of what the contract database holds are errors too.
  {
    LedgerOn on(dir.path, f);
    ASSERT_FALSE(on.ledger->storage.etcStorage.Write(EtcContractChainHead, types::Bytes(3, 0xee)));
    ASSERT_FALSE(on.ledger->storage.etcStorage.Write(EtcContractChainStored, types::Bytes(2, 1)));
    ASSERT_FALSE(on.ledger->storage.etcStorage.Write(EtcLatestExecutedTxOwner, Address{}));
    Result<std::optional<uint64_t>> head = on.ledger->RecordedContractChainHead();
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().text(),
              "record contractChainHead of the engine's ledger in " + etc + " does not read (it holds 3 bytes, not 8)");
    const std::string stored =
        "record contractChainStored of the engine's ledger in " + etc + " does not read (it holds 2 bytes, not 1)";
    EXPECT_EQ(on.ledger->StoreRecordsContractBlocks().error().text(), stored);
    EXPECT_EQ(on.ledger->MarkContractChainStored().text(), stored);
    EXPECT_EQ(on.ledger->storage.etcStorage.Read(EtcContractChainStored).value_or({}), types::Bytes(2, 1));
  }

  ledger::store::EnableStorage(false);
  VmLedger off;
  EXPECT_TRUE(off.storeLatestExecutedRef());
  ledger::store::EnableStorage(true);
}

TEST(VmLedgerAccounts, MapAliveCountAndRemoval) {
  TempDir dir;
  LedgerOn on(dir.path);
  VmLedger& l = *on.ledger;
  on.last = 12;
  auto a = std::make_shared<VmAccount>(ContractAddr(1));
  ASSERT_FALSE(l.bindAccount(a));
  l.setAccountAliveFlagAtRound(*a, true, 10);
  EXPECT_EQ(l.GetAccountCount(), 1u);
  on.last = 10;
  EXPECT_EQ(l.GetAccountCount(), 0u);
  EXPECT_FALSE(l.getAccount(a->addr).second);
  // Below the consensus lock alive flags do not change.
  l.ProceedConsensusLock(20);
  l.setAccountAliveFlagAtRound(*a, false, 15);
  EXPECT_EQ(a->aliveFlags.GetEventCount(), 1);
  ASSERT_FALSE(l.storeAccount(*a));
  ASSERT_FALSE(l.removeAccount(a->addr));
  EXPECT_EQ(l.accounts.accounts.count(a->addr), 0u);
  EXPECT_TRUE(l.storage.accountsStorage.accountStorage.Read(a->addr).error());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
