/*
 * Checks the stored byte forms of the VM ledger's tables and how those tables open, scan and fail.
 * Records go in through the typed table methods and are compared with the raw bytes of the
 * underlying store, or raw bytes are planted and read back through the typed methods. The scan
 * tests share a journal step: a deletion made after Begin is visible to a pass at once, and Drop
 * gives it up again. The last tests place a plain file where a table's folder belongs, which makes
 * opening stop at a chosen table.
 */
#include "vmengine/evmengine/vmledger/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::TempDir;
using testing::ContractAddr;
using testing::D;
using testing::LedgerOn;

// Builds the summary that follows a transaction: its height is one above the transaction's and its
// link is the transaction's own hash, so Write accepts it. Callers that need a refused summary
// damage one of these fields afterwards.
VmSummaryPtr summaryFor(const VmTxPtr& tx, RoundNum round, size_t tokens) {
  auto s = std::make_shared<VmSummaryInfo>();
  s->Round = round;
  s->Height = tx->Height() + 1;
  s->Tx = tx;
  s->TxLink = vmtypes::CalculateVmTxLinkHash(tx);
  s->Balance = types::CurrencyFromI64(77);
  s->SysType = types::BinData(types::Bytes{'E', 'V', 'M'});
  s->VMStateHash = D(4);
  s->SetRound = round + 10;
  s->PrevHash = D(5);
  for (size_t i = 0; i < tokens; ++i) {
    types::TokenValuePair p;
    p.TokenID[0] = static_cast<uint8_t>(i + 1);
    // Token i gets id byte i + 1 and value i + 10, so with two tokens the second has id byte 2 and
    // value 11.
    p.TokenValue = types::CurrencyFromI64(static_cast<int64_t>(i) + 10);
    s->TokenBalances.push_back(p);
  }
  return s;
}

// Runs a summary through its form without tokens and its form with them, then breaks the pairing
// of transaction and link in several ways to see which of them Write and Read refuse.
TEST(VmSummary, FormsAndRefusals) {
  auto tx = testing::MakeCallTx(4, D(1), 20);
  const size_t txLen = vmtypes::VmTxBytes(*tx)->size();
  for (size_t tokens : {size_t{0}, size_t{2}}) {
    auto s = summaryFor(tx, 30, tokens);
    types::Buffer b;
    ASSERT_FALSE(s->Write(b));
    // The leading byte tells the two forms apart: 0 without token balances, 1 with them.
    EXPECT_EQ(b.Data()[0], tokens ? 1 : 0);
    types::Buffer head;
    // The fixed part is rebuilt by hand to learn its length. The leading byte is 0 here for both
    // forms, which changes nothing because only the length is used.
    ASSERT_FALSE(types::BinaryWrites(head, uint8_t{0}, s->Round, s->Height, s->TxLink, s->Balance, s->SysType,
                                     s->BakedCode, s->VMStateHash, s->SetRound, s->PrevHash));
    if (!tokens) {
      EXPECT_EQ(b.Len(), head.Len() + txLen);
    } else {
      // Token balances follow the transaction: a two-byte count, then more than 24 bytes for each
      // of the two entries.
      EXPECT_GT(b.Len(), head.Len() + txLen + 2 + 48);
      // The count is big-endian, so two tokens give the bytes 0, 2.
      EXPECT_EQ(b.Data()[head.Len() + txLen], 0);
      EXPECT_EQ(b.Data()[head.Len() + txLen + 1], 2);
    }
    VmSummaryInfo back;
    types::BytesReader r(b.View());
    ASSERT_FALSE(back.Read(r));
    // Nothing may be left over, so the reader has to find the end of the transaction and of the
    // token list by itself.
    EXPECT_EQ(r.Len(), 0);
    EXPECT_EQ(back.CalculateHash(), s->CalculateHash());
    EXPECT_EQ(back.TokenBalances.size(), tokens);
    if (tokens) {
      EXPECT_EQ(back.GetTokenBalance(s->TokenBalances[1].TokenID), types::CurrencyFromI64(11));
    }
  }
  // Never written without its transaction or with a link that is not its own.
  auto noTx = summaryFor(tx, 30, 0);
  // summaryFor creates the object as non-const, which makes casting the const away and changing it
  // well defined.
  std::const_pointer_cast<VmSummaryInfo>(noTx)->Tx = nullptr;
  types::Buffer b;
  EXPECT_EQ(noTx->Write(b).text(), ErrSummaryWithoutTx.text());
  auto blank = std::const_pointer_cast<VmSummaryInfo>(summaryFor(tx, 30, 0));
  blank->TxLink = types::BlankDigest;
  EXPECT_EQ(blank->Write(b).text(), ErrSummaryTxLinkMismatch.text());
  // A hash has no way to return an error, so a summary that cannot be written shows up as the
  // blank digest.
  EXPECT_EQ(blank->CalculateHash(), types::BlankDigest);
  // A checked pair spares the hashing only while it stays: another link or
  // another transaction after the check is refused as before.
  for (int change : {0, 1}) {
    auto checked = std::const_pointer_cast<VmSummaryInfo>(summaryFor(tx, 30, 0));
    checked->MarkTxLinkChecked();
    types::Buffer ok;
    ASSERT_FALSE(checked->Write(ok));
    if (change == 0) checked->TxLink = D(9);
    else checked->Tx = testing::MakeCallTx(5, D(1), 20);
    types::Buffer bad;
    EXPECT_EQ(checked->Write(bad).text(), ErrSummaryTxLinkMismatch.text()) << change;
  }

  // A stored summary with a blank TxLink reads without a transaction; one
  // whose transaction does not match its TxLink is refused.
  types::Buffer old;
  // Laid out by hand because Write refuses a blank link. The record ends after the fixed part,
  // with no transaction behind it.
  ASSERT_FALSE(types::BinaryWrites(old, uint8_t{0}, RoundNum{3}, TxHeight{1}, types::BlankDigest, Currency(),
                                   types::BinData(), types::BinData(), D(1), RoundNum{4}, types::BlankDigest));
  VmSummaryInfo back;
  types::BytesReader r(old.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.Tx, nullptr);
  types::Buffer good;
  ASSERT_FALSE(summaryFor(tx, 30, 0)->Write(good));
  types::Bytes bad = good.Data();
  // The link starts after the form byte, the 4-byte round and the 4-byte height, at offset 9.
  // Flipping one bit keeps the length, so the record still parses and only the link comparison can
  // fail.
  bad[9 + 5] ^= 1;  // inside TxLink
  types::BytesReader br(bad);
  EXPECT_EQ(back.Read(br).text(), ErrSummaryTxLinkMismatch.text());
}

TEST(VmStorage, KeyLayouts) {
  EXPECT_EQ(RoundStateKey(1), (types::Bytes{1, 0, 0, 0}));
  // 256 is 0x100, so little-endian order puts the 1 in the second byte. These keys therefore do
  // not sort by height: the key of 256 comes before the key of 1.
  EXPECT_EQ(RoundStateKey(256), (types::Bytes{0, 1, 0, 0}));
  const Address a = ContractAddr(3);
  types::Bytes k = VmTxKey(a, 5);
  ASSERT_EQ(k.size(), 28u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), k.begin()));
  // The height is big-endian here, so byte order of the keys is height order within one address,
  // which the ascending scans rely on.
  EXPECT_EQ(types::Bytes(k.begin() + 24, k.end()), (types::Bytes{0, 0, 0, 5}));
}

// Each block ends its ledger before the next opens the same folder, so what the second block reads
// has come back from disk.
TEST(VmStorage, TablesOnDisk) {
  TempDir dir;
  const Address a = ContractAddr(1);
  {
    LedgerOn l(dir.path);
    VmLedgerStorage& st = l.ledger->storage;
    auto tx = testing::MakeCallTx(5, D(1), 7);
    HeightChunks chunks;
    chunks.AddPosAtTop(5);
    ASSERT_FALSE(st.accountsStorage.txStorage.WriteTxWithIndex(a, *tx, chunks));
    auto raw = st.accountsStorage.txStorage.GetDataStorage()->Read(VmTxKey(a, 5));
    ASSERT_TRUE(raw.ok());
    // Reading through the data store skips the table's decoding, so the stored bytes themselves
    // are compared.
    EXPECT_EQ(*raw, *vmtypes::VmTxBytes(*tx));
    auto idx = st.accountsStorage.txStorage.GetDataStorage()->Read(types::ByteView(a));
    ASSERT_TRUE(idx.ok());
    // One chunk with Bottom 5 and Top 5, each number a big-endian i32.
    EXPECT_EQ(*idx, (types::Bytes{0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 5}));
    std::map<TxHeight, Digest> links{{0, D(9)}};
    ASSERT_FALSE(st.accountsStorage.txStorage.WriteTxIndexAndJumpLinks(a, chunks, links));
    std::vector<types::TxKey> keys;
    ASSERT_FALSE(st.accountsStorage.txStorage.GetKeys(keys));
    // The table now holds three keys, the 28-byte record, the 24-byte index and the 25-byte jump
    // links, and only the first is listed.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], (types::TxKey{a, 5}));

    VmAccount acc(a);
    acc.aliveFlags.SetAtPos(1, 3, false);
    ASSERT_FALSE(st.accountsStorage.accountStorage.Write(a, acc));
    auto sum = st.accountsStorage.accountStorage.GetDataStorage()->Read(ledger::store::MakeIdAddrKey('s', a));
    ASSERT_TRUE(sum.ok());
    // An account without a summary still gets a summary record, made of the presence byte 0 alone.
    EXPECT_EQ(*sum, types::Bytes{0});
    auto accRaw = st.accountsStorage.accountStorage.Dump(a);
    ASSERT_TRUE(accRaw.ok());
    ASSERT_EQ(accRaw->size(), 24u + 2 + 5);
    // Count 1 in two bytes, then the single event: round 3 in four bytes and the flag 1.
    EXPECT_EQ(types::Bytes(accRaw->begin() + 24, accRaw->end()), (types::Bytes{0, 1, 0, 0, 0, 3, 1}));

    VmRoundState rs = testing::MakeRS(1, 10, nullptr, D(2), nullptr);
    ASSERT_FALSE(st.roundStateStorage.Write(256, rs));
    std::vector<BlockHeight> heights;
    ASSERT_FALSE(st.roundStateStorage.GetKeys(heights));
    // 256 also checks the byte order of decoding: the same key read big-endian would give 65536.
    EXPECT_EQ(heights, std::vector<BlockHeight>{256});
    ASSERT_FALSE(st.proposedTxStorage.Write(a, 5, 9, types::Bytes{1, 2}));
    std::vector<types::TxKeyNRound> pk;
    ASSERT_FALSE(st.proposedTxStorage.GetKeys(pk));
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(pk[0].Round, 9u);
  }
  {
    LedgerOn l(dir.path);
    VmLedgerStorage& st = l.ledger->storage;
    auto acc = st.accountsStorage.accountStorage.Read(a);
    ASSERT_TRUE(acc.ok()) << acc.error().text();
    EXPECT_EQ((*acc)->summary, nullptr);
    // The event at round 3 stays in force for later rounds.
    EXPECT_TRUE((*acc)->isAliveAtRound(4));
    std::map<TxHeight, Digest> links;
    ASSERT_FALSE(st.accountsStorage.txStorage.ReadJumpLinks(a, links));
    EXPECT_EQ(links.at(0), D(9));
    auto rs = st.roundStateStorage.Read(256);
    ASSERT_TRUE(rs.ok());
    EXPECT_EQ((*rs)->Core.NextRound, 10u);

    // An account record whose summary record is missing does not read.
    ASSERT_FALSE(st.accountsStorage.accountStorage.DelSummary(a));
    // Presence byte 0 means no summary and reads fine, while an absent record is an error. That is
    // why the account and its summary are written in one batch.
    EXPECT_EQ(ErrCode(st.accountsStorage.accountStorage.Read(a).error()), util::cerrors::E_DB_NotFound);
  }
  {
    // A reset removes every record of all five tables.
    LedgerOn l(dir.path, ledger::testing::Ldb(), true);
    VmLedgerStorage& st = l.ledger->storage;
    EXPECT_EQ(st.accountsStorage.accountStorage.GetDataStorage()->GetKeyCount(), 0);
    EXPECT_EQ(st.accountsStorage.txStorage.GetDataStorage()->GetKeyCount(), 0);
    EXPECT_EQ(st.roundStateStorage.GetDataStorage()->GetKeyCount(), 0);
    EXPECT_EQ(st.proposedTxStorage.GetDataStorage()->GetKeyCount(), 0);
  }
}

// One pass over an account's records: only its own records, in height order,
// as the journal step sees them; a record that does not decode is reported.
TEST(VmStorage, ScanTxsOfOneAccount) {
  TempDir dir;
  LedgerOn l(dir.path);
  VmTxStorage& txs = l.ledger->storage.accountsStorage.txStorage;
  // The jump-link key of `other` ('j' + other) starts with the bytes of `a`.
  Address a{};
  a[0] = JumpLinksKeyPrefix;
  Address other{};
  for (size_t i = 0; i + 1 < a.size(); ++i) other[i] = a[i + 1];
  // The jump-link key of `other` is now the 24 bytes of `a` followed by 9, so starting with the
  // address does not make a key a record of `a`.
  other[23] = 9;
  HeightChunks chunks;
  for (TxHeight h = 0; h < 6; ++h) {
    chunks.AddPosAtTop(h);
    ASSERT_FALSE(txs.WriteTxWithIndex(a, *testing::MakeCallTx(h, D(1), 7), chunks));
    ASSERT_FALSE(txs.WriteTxWithIndex(other, *testing::MakeCallTx(h, D(1), 7), chunks));
  }
  ASSERT_FALSE(txs.WriteTxIndexAndJumpLinks(other, chunks, {{0, D(9)}}));
  // Returns the heights together with the error, so a failed pass can still be checked for what it
  // handed over first.
  auto scan = [&](TxHeight from, TxHeight below) {
    std::vector<TxHeight> seen;
    Error err = txs.ScanTxs(a, from, below, [&](VmTxPtr t) { seen.push_back(t->Height()); });
    return std::make_pair(seen, err);
  };
  // `from` is included and `below` is not: 1 to 4 gives 1, 2, 3.
  EXPECT_EQ(scan(1, 4).first, (std::vector<TxHeight>{1, 2, 3}));
  EXPECT_EQ(scan(0, 100).first, (std::vector<TxHeight>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(scan(6, 100).first.empty());

  // Within a journal step the pending deletion is seen.
  l.ledger->storage.journal.Begin();
  // Cuts a copy, since the step is dropped later and `chunks` must go on matching the full set of
  // records.
  HeightChunks cut = chunks;
  cut.CutBottomBeforePos(3);
  ASSERT_FALSE(txs.DelTxsWithIndex(a, {0, 1, 2}, cut));
  EXPECT_EQ(scan(0, 100).first, (std::vector<TxHeight>{3, 4, 5}));
  l.ledger->storage.journal.Drop();
  // Dropping the step brings heights 0 to 2 back.
  EXPECT_EQ(scan(0, 3).first, (std::vector<TxHeight>{0, 1, 2}));

  ASSERT_FALSE(txs.GetDataStorage()->Write(VmTxKey(a, 3), types::Bytes{1, 2, 3}));
  auto [seen, err] = scan(0, 100);
  EXPECT_TRUE(err);
  // The pass stops at the broken height 3, so 4 and 5 are not reached although they are intact.
  EXPECT_EQ(seen, (std::vector<TxHeight>{0, 1, 2}));
}

// One pass over the whole table: records only, by address then height, as
// the journal step sees them; only the wanted ones are decoded, and one that
// does not decode is handed over with its error while the pass goes on.
TEST(VmStorage, ScanAllTxsInKeyOrder) {
  TempDir dir;
  LedgerOn l(dir.path);
  VmTxStorage& txs = l.ledger->storage.accountsStorage.txStorage;
  Address a{}, b{};
  a[0] = 1;
  b[0] = 2;
  HeightChunks chunks;
  for (TxHeight h = 0; h < 4; ++h) {
    chunks.AddPosAtTop(h);
    // b first: the pass orders by key, not by writing.
    ASSERT_FALSE(txs.WriteTxWithIndex(b, *testing::MakeCallTx(h, D(2), 7), chunks));
    ASSERT_FALSE(txs.WriteTxWithIndex(a, *testing::MakeCallTx(h, D(1), 7), chunks));
  }
  // Besides the eight records the table now holds two index keys and one jump-link key, none of
  // which may be offered to `want`.
  ASSERT_FALSE(txs.WriteTxIndexAndJumpLinks(a, chunks, {{0, D(9)}}));
  struct seenTx {
    int who;
    TxHeight h;
    bool err;
    bool operator==(const seenTx&) const = default;
  };
  auto pass = [&] {
    std::vector<seenTx> asked, got;
    Error err = txs.ScanAllTxs(
        [&](const Address& x, TxHeight h) {
          asked.push_back({x == a ? 1 : 2, h, false});
          // Refusing height 1 separates the two callbacks: eight records are asked about, six are
          // handed over.
          return h != 1;
        },
        [&](const Address& x, std::pair<VmTxPtr, Error> r) {
          // A null transaction is noted as height -1, so a failed decode does not lead to a null
          // dereference here.
          got.push_back({x == a ? 1 : 2, r.first ? r.first->Height() : -1, static_cast<bool>(r.second)});
        });
    EXPECT_FALSE(err);
    return std::make_pair(asked, got);
  };
  auto [asked, got] = pass();
  EXPECT_EQ(asked, (std::vector<seenTx>{{1, 0, false}, {1, 1, false}, {1, 2, false}, {1, 3, false},
                                        {2, 0, false}, {2, 1, false}, {2, 2, false}, {2, 3, false}}));
  EXPECT_EQ(got, (std::vector<seenTx>{{1, 0, false}, {1, 2, false}, {1, 3, false},
                                      {2, 0, false}, {2, 2, false}, {2, 3, false}}));

  // Within a journal step the pending deletion is seen; a broken record is
  // reported and the pass goes on to the next.
  l.ledger->storage.journal.Begin();
  HeightChunks cut = chunks;
  cut.CutBottomBeforePos(2);
  ASSERT_FALSE(txs.DelTxsWithIndex(a, {0, 1}, cut));
  ASSERT_FALSE(txs.GetDataStorage()->Write(VmTxKey(b, 2), types::Bytes{1, 2, 3}));
  got = pass().second;
  // Heights 2 and 3 of `a` remain, and `b` gives 0, the broken 2 and 3, with its height 1 refused
  // by `want`.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (seenTx{1, 2, false}));
  EXPECT_EQ(got[1], (seenTx{1, 3, false}));
  EXPECT_EQ(got[2], (seenTx{2, 0, false}));
  EXPECT_TRUE(got[3].err);
  EXPECT_EQ(got[4], (seenTx{2, 3, false}));
  l.ledger->storage.journal.Drop();
}

TEST(VmStorage, SwitchedOffAndOpenFailures) {
  {
    // The switch is process-wide and has to be on again for later tests. The block uses only
    // EXPECT checks, so a failed one still reaches the line that restores it.
    ledger::store::EnableStorage(false);
    VmLedgerStorage st;
    // With the switch off the folder is not touched, so even a path that does not exist gives
    // success.
    EXPECT_FALSE(st.SetStorage(ledger::testing::Ldb(), "/nonexistent/vm", false));
    st.SetStorageWritable(true);
    VmAccount acc(ContractAddr(1));
    EXPECT_FALSE(st.accountsStorage.accountStorage.Write(acc.addr, acc));
    EXPECT_EQ(st.accountsStorage.accountStorage.Read(acc.addr).error().text(), "Storage is nil");
    EXPECT_EQ(st.roundStateStorage.Read(1).error().text(), "Storage is nil");
    ledger::store::EnableStorage(true);
  }
  TempDir dir;
  const std::string folder = dir.Sub("vm");
  std::filesystem::create_directories(folder);
  // A plain file named like the table's folder keeps the third table from opening. The temporary
  // stream closes at the end of the statement, so the file is in place before SetStorage runs.
  std::ofstream(folder + "/rs") << "not a folder";
  ledger::store::EnableStorage(true);
  VmLedgerStorage st;
  Error err = st.SetStorage(ledger::testing::Ldb(), folder, false);
  ASSERT_TRUE(err);
  // Finding the text at position 0 means the message starts with the table's name.
  EXPECT_EQ(err.text().rfind("roundStateStorage : ", 0), 0u) << err.text();
  EXPECT_TRUE(std::filesystem::exists(folder + "/tx"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/ptx"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/etc"));
  // Closing has to cope with a set of which only the first tables were opened.
  st.CloseStorage();
}

// The set's one table list holds each of its tables once, each in a folder
// and under a name of its own, and opening goes by it: a table that cannot
// open is named as the list names it, the tables before it are open and
// those after it are not.
TEST(VmStorage, EveryTableOpensFromTheOneListUnderItsName) {
  // The list is complete from construction on; no store is needed to look at it.
  VmLedgerStorage st;
  const std::vector<ledger::store::SetTable>& tables = st.Tables();
  const util::storage::BaseStorage* members[] = {&st.accountsStorage.accountStorage, &st.accountsStorage.txStorage,
                                                  &st.roundStateStorage, &st.proposedTxStorage, &st.etcStorage};
  for (const util::storage::BaseStorage* m : members) {
    auto isM = [m](const ledger::store::SetTable& t) { return t.table == m; };
    EXPECT_EQ(std::count_if(tables.begin(), tables.end(), isM), 1);
  }
  std::set<std::string> folders, names;
  for (const ledger::store::SetTable& t : tables) {
    // Inserting into a set reports false for a value already there, which exposes a shared folder
    // or name.
    EXPECT_TRUE(folders.insert(t.folder).second) << t.folder;
    EXPECT_TRUE(names.insert(t.errorName).second) << t.errorName;
  }

  ledger::store::EnableStorage(true);
  // Each round takes a new folder and a new set, so folders created in an earlier round cannot
  // pass for tables opened in this one.
  for (size_t bad = 0; bad < tables.size(); ++bad) {
    SCOPED_TRACE(tables[bad].errorName);
    TempDir dir;
    const std::string folder = dir.Sub("vm");
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + tables[bad].folder) << "not a folder";
    VmLedgerStorage other;
    Error err = other.SetStorage(ledger::testing::Ldb(), folder, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind(std::string(tables[bad].errorName) + " : ", 0), 0u) << err.text();
    for (size_t i = 0; i < tables.size(); ++i) {
      if (i == bad) continue;
      // With the third table blocked, `bad` is 2: folders 0 and 1 must exist, 3 and 4 must not.
      EXPECT_EQ(std::filesystem::is_directory(folder + "/" + tables[i].folder), i < bad) << tables[i].folder;
    }
    other.CloseStorage();
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
