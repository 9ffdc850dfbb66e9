/*
 * Checks the byte form of the per-account lists: a two-byte count of accounts, high byte first,
 * then for each account its address, a two-byte count and the records. Small helpers build
 * addresses, transactions and results from one number, and vmeWritten turns a transaction list
 * into bytes. Most tests then read such bytes into a second list and compare maps, bytes or the
 * length left in the reader. Others cut, splice or hand-build the bytes to reach the refusals in
 * Read. One test changes a global switch and has to put it back.
 */
#include "vmengine/vmengine.h"

#include <gtest/gtest.h>

#include "types/core/switches.h"
#include "types/tx/txkinds.h"

namespace qc::vmengine {
namespace {

using types::Buffer;
using types::Bytes;
using types::BytesReader;

// One repeated byte makes the first byte enough to identify an address and to tell its place in
// ascending order.
Address vmeTestAddr(uint8_t fill) {
  Address a{};
  a.fill(fill);
  return a;
}

types::TxPtr vmeTestTx(types::TxHeight height) {
  types::TxBase base;
  base.Type = types::TX_TRANSFER_COIN;
  base.Height = height;
  // The height also goes into the link, so transactions of different heights differ in more than
  // one field of their written form.
  base.PrevLink.fill(static_cast<uint8_t>(height));
  return types::CreateTxData(base);
}

std::shared_ptr<types::VtxRec> vmeTestVtx(uint8_t n) {
  auto rec = std::make_shared<types::VtxRec>();
  // The state has to be present: a record without one is refused by Write, as RoundTripAndGuards
  // checks.
  rec->Vtx = std::make_shared<types::VmTxState>();
  rec->Vtx->RefLink.RefAddr = vmeTestAddr(n);
  rec->Vtx->Height = n;
  rec->Vtx->Result = types::BinData{n, n};
  return rec;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so don't compile in a
// function returning Bytes. After a failed write the caller goes on with whatever the buffer
// holds.
Bytes vmeWritten(const TxList& l) {
  Buffer b;
  EXPECT_FALSE(l.Write(b));
  return b.Take();
}

TEST(TxListTest, WireFormOfEmptyAndOfAnAccountWithoutTransactions) {
  EXPECT_EQ(vmeWritten(TxList{}), (Bytes{0, 0}));

  TxList one;
  one.Map[vmeTestAddr(0x5A)] = {};
  Bytes want{0, 1};
  want.insert(want.end(), types::AddressSize, 0x5A);
  want.insert(want.end(), {0, 0});
  Bytes got = vmeWritten(one);
  EXPECT_EQ(got, want);

  TxList back;
  BytesReader r(got);
  ASSERT_FALSE(back.Read(r));
  ASSERT_EQ(back.Map.size(), 1u);
  EXPECT_TRUE(back.Map.at(vmeTestAddr(0x5A)).empty());
  // Nothing may be left over: the reader has to stop exactly at the end of the last entry.
  EXPECT_EQ(r.Len(), 0);

  TxList empty;
  const Bytes zeroCount{0, 0};
  BytesReader re(zeroCount);
  ASSERT_FALSE(empty.Read(re));
  EXPECT_TRUE(empty.Empty());
}

TEST(TxListTest, RoundTripKeepsTransactionsAndOrderWithinAccount) {
  TxList l;
  for (uint8_t a = 1; a <= 5; ++a) {
    // Account a gets a transactions, so the counts differ: account 3 holds heights 10, 20 and 30.
    for (types::TxHeight h = 1; h <= a; ++h) l.Map[vmeTestAddr(a)].push_back(vmeTestTx(h * 10));
  }
  Bytes data = vmeWritten(l);
  TxList back;
  BytesReader r(data);
  ASSERT_FALSE(back.Read(r));
  ASSERT_EQ(back.Map.size(), l.Map.size());
  for (const auto& [addr, txs] : l.Map) {
    const auto& got = back.Map.at(addr);
    ASSERT_EQ(got.size(), txs.size());
    for (size_t i = 0; i < txs.size(); ++i) {
      EXPECT_EQ(got[i]->Height, txs[i]->Height);
      // Comparing written forms covers the fields that are not checked one by one.
      Buffer x, y;
      ASSERT_FALSE(types::WriteTx(got[i], x));
      ASSERT_FALSE(types::WriteTx(txs[i], y));
      EXPECT_EQ(x.Data(), y.Data());
    }
  }
}

TEST(TxListTest, DeterministicSwitchWritesAscendingAccounts) {
  bool saved = types::TF_DETERMINISTIC_RANDOM_FOR_TEST;
  types::TF_DETERMINISTIC_RANDOM_FOR_TEST = true;
  TxList l;
  for (uint8_t a : {0xFF, 0x02, 0x80, 0x01}) l.Map[vmeTestAddr(a)] = {};
  Bytes data = vmeWritten(l);
  // Restored before the first ASSERT, since a failing ASSERT leaves the function at once and later
  // tests would run with the switch still on.
  types::TF_DETERMINISTIC_RANDOM_FOR_TEST = saved;
  ASSERT_EQ(data.size(), 2 + 4 * AccountEntryMinSize);
  const uint8_t want[] = {0x01, 0x02, 0x80, 0xFF};
  // Entries without transactions all have the same size, 26 bytes, so the addresses start at
  // offsets 2, 28, 54 and 80.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(data[2 + i * AccountEntryMinSize], want[i]) << i;
}

// A list read from bytes is filled in the order of those bytes, which its
// map then walks in another order: every way of filling the same accounts
// must write the same bytes, ascending, and read back to them.
TEST(TxListTest, EqualListsWriteEqualBytesHoweverFilled) {
  std::vector<uint8_t> forward;
  // The cast wraps modulo 256, so 7 * 37 = 259 becomes 3 and the order is not ascending. As 37 is
  // odd, the 40 values stay distinct and no account is overwritten.
  for (uint8_t a = 1; a <= 40; ++a) forward.push_back(static_cast<uint8_t>(a * 37));
  std::vector<uint8_t> backward(forward.rbegin(), forward.rend());
  std::vector<uint8_t> interleaved;
  for (size_t i = 0; i < forward.size(); i += 2) interleaved.push_back(forward[i]);
  for (size_t i = 1; i < forward.size(); i += 2) interleaved.push_back(forward[i]);
  const std::vector<uint8_t>* orders[] = {&forward, &backward, &interleaved};

  std::vector<Bytes> txForms, vtxForms;
  for (const std::vector<uint8_t>* order : orders) {
    TxList l;
    VtxRecList v;
    for (uint8_t a : *order) {
      l.Map[vmeTestAddr(a)] = {vmeTestTx(a)};
      v.Map[vmeTestAddr(a)] = {vmeTestVtx(a)};
    }
    txForms.push_back(vmeWritten(l));
    Buffer vb;
    ASSERT_FALSE(v.Write(vb));
    vtxForms.push_back(vb.Take());
  }
  for (size_t i = 1; i < txForms.size(); ++i) {
    EXPECT_EQ(txForms[i], txForms[0]) << i;
    EXPECT_EQ(vtxForms[i], vtxForms[0]) << i;
  }
  TxList back;
  BytesReader r(txForms[0]);
  ASSERT_FALSE(back.Read(r));
  // With one transaction per account, 40 is the number of accounts and of transactions alike.
  EXPECT_EQ(back.Len(), forward.size());
  EXPECT_EQ(vmeWritten(back), txForms[0]);

  // Ascending addresses: with empty lists every entry is address and count.
  TxList bare;
  for (uint8_t a : backward) bare.Map[vmeTestAddr(a)] = {};
  const Bytes bareForm = vmeWritten(bare);
  ASSERT_EQ(bareForm.size(), 2 + backward.size() * AccountEntryMinSize);
  for (size_t i = 1; i < backward.size(); ++i)
    EXPECT_LT(bareForm[2 + (i - 1) * AccountEntryMinSize], bareForm[2 + i * AccountEntryMinSize]) << i;
  VtxRecList vback;
  BytesReader vr(vtxForms[0]);
  ASSERT_FALSE(vback.Read(vr));
  Buffer vb2;
  ASSERT_FALSE(vback.Write(vb2));
  EXPECT_EQ(vb2.Data(), vtxForms[0]);
}

TEST(TxListTest, OrderedEnumAscendsAndStopsAtFirstError) {
  TxList l;
  Address low{}, mid{}, high = vmeTestAddr(0xFF);
  // low and mid differ only in their last byte, so ordering them takes a comparison of the whole
  // address.
  low[types::AddressSize - 1] = 1;
  mid[types::AddressSize - 1] = 2;
  for (const auto& a : {high, low, mid}) l.Map[a] = {};
  std::vector<Address> seen;
  Error stop = Error::Text("stop");
  Error err = l.Enum(true, [&](const Address& a, const std::vector<types::TxPtr>&) {
    seen.push_back(a);
    // The address is recorded before the check, so mid is in seen although its call returns the
    // error; high must not be visited.
    return seen.size() == 2 ? stop : Error{};
  });
  EXPECT_TRUE(Error::Same(err, stop));
  EXPECT_EQ(seen, (std::vector<Address>{low, mid}));
}

TEST(TxListTest, StreamPromisingMoreAccountsKeepsThoseRead) {
  TxList l;
  l.Map[vmeTestAddr(1)] = {vmeTestTx(1)};
  Bytes one = vmeWritten(l);
  ASSERT_GE(one.size(), 2 + 2 * AccountEntryMinSize);  // the count guard lets two accounts pass
  struct Case {
    const char* name;
    size_t extra;  // bytes of a second account that follow
    const Error* want;
  };
  const Case cases[] = {
      {"nothing follows", 0, &types::ErrEndOfData()},
      {"part of an address follows", 10, &types::ErrUnexpectedEnd()},
  };
  for (const auto& c : cases) {
    Bytes data = one;
    // Raises the account count from 1 to 2 while the bytes still hold one full account.
    data[1] = 2;
    // Skips the count and copies the start of the first entry. With 0 bytes the data ends between
    // entries, with 10 it ends inside an address, and Read reports the two differently.
    data.insert(data.end(), one.begin() + 2, one.begin() + 2 + static_cast<std::ptrdiff_t>(c.extra));
    TxList back;
    BytesReader r(data);
    Error err = back.Read(r);
    EXPECT_EQ(err, *c.want) << c.name << ": " << err.text();
    // A failed Read does not clear the list: accounts completed before the error stay in the map.
    ASSERT_EQ(back.Map.size(), 1u) << c.name;
    EXPECT_EQ(back.Map.at(vmeTestAddr(1)).size(), 1u) << c.name;
  }
}

TEST(TxListTest, CountGuardsRefuseBeforeReading) {
  // 0xFFFF accounts need 26 bytes each.
  Bytes many{0xFF, 0xFF};
  many.insert(many.end(), 100, 0);
  TxList l;
  BytesReader r(many);
  EXPECT_TRUE(l.Read(r));
  EXPECT_TRUE(l.Empty());
  // Only the two count bytes are consumed; 65535 * 26 is far above the 100 bytes left, so no entry
  // is started.
  EXPECT_EQ(r.Len(), 100);

  // One account promising 3 transactions with 3*44-1 bytes left.
  Bytes txs{0, 1};
  txs.insert(txs.end(), types::AddressSize, 7);
  txs.insert(txs.end(), {0, 3});
  txs.insert(txs.end(), 3 * TxWrittenMinSize - 1, 0);
  TxList t;
  BytesReader rt(txs);
  EXPECT_TRUE(t.Read(rt));
  // The count is refused before the first transaction is touched, leaving all 131 bytes unread.
  EXPECT_EQ(rt.Len(), static_cast<int64_t>(3 * TxWrittenMinSize - 1));
}

TEST(TxListTest, RepeatedAddressKeepsLastList) {
  TxList a, b;
  a.Map[vmeTestAddr(9)] = {vmeTestTx(1)};
  b.Map[vmeTestAddr(9)] = {vmeTestTx(2), vmeTestTx(3)};
  Bytes da = vmeWritten(a), db = vmeWritten(b);
  Bytes both{0, 2};
  // Drops each list's own account count, so the two entries follow the shared count of 2.
  both.insert(both.end(), da.begin() + 2, da.end());
  both.insert(both.end(), db.begin() + 2, db.end());
  TxList back;
  BytesReader r(both);
  ASSERT_FALSE(back.Read(r));
  ASSERT_EQ(back.Map.size(), 1u);
  // The later entry replaces the earlier one; merging them would give 3 transactions.
  EXPECT_EQ(back.Map.at(vmeTestAddr(9)).size(), 2u);
}

TEST(TxListTest, WriteRefusesAbsentTransaction) {
  TxList l;
  l.Map[vmeTestAddr(1)] = {nullptr};
  Buffer b;
  Error err = l.Write(b);
  EXPECT_EQ(err.code(), 29);
}

TEST(VtxRecListTest, RoundTripAndGuards) {
  VtxRecList l;
  l.Map[vmeTestAddr(1)] = {vmeTestVtx(1), vmeTestVtx(2)};
  l.Map[vmeTestAddr(2)] = {};
  Buffer b;
  ASSERT_FALSE(l.Write(b));
  VtxRecList back;
  BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r));
  ASSERT_EQ(back.Map.size(), 2u);
  const auto& got = back.Map.at(vmeTestAddr(1));
  ASSERT_EQ(got.size(), 2u);
  // Compares the records behind the pointers, as Read creates new objects and the shared pointers
  // themselves would differ.
  EXPECT_TRUE(Equal(got[0].get(), l.Map.at(vmeTestAddr(1))[0].get()));
  EXPECT_TRUE(Equal(got[1].get(), l.Map.at(vmeTestAddr(1))[1].get()));

  // An entry without a state cannot be written.
  VtxRecList bad;
  bad.Map[vmeTestAddr(3)] = {std::make_shared<types::VtxRec>()};
  Buffer bb;
  EXPECT_TRUE(bad.Write(bb));

  // Two results need 2 * 77 bytes.
  Bytes shortData{0, 1};
  shortData.insert(shortData.end(), types::AddressSize, 1);
  shortData.insert(shortData.end(), {0, 2});
  shortData.insert(shortData.end(), 2 * VtxRecMinSize - 1, 0);
  VtxRecList s;
  BytesReader rs(shortData);
  EXPECT_TRUE(s.Read(rs));
  // One byte short of the 154 needed, the result count is refused and the account is not entered
  // in the map, even though its address was read.
  EXPECT_TRUE(s.Empty());
}

}  // namespace
}  // namespace qc::vmengine
