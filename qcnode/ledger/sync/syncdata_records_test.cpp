// Account sync records: written forms, size limits and address indexes.
#include <gtest/gtest.h>

#include "ledger/sync/syncdata_test.h"

namespace qc::ledger::testing {

using account::AF_on;
using account::AliveFlags;
using account::GuestsHolder;
using account::SummaryInfo;
using sync::accountHistogramInfo;
using sync::AccountsHistogram;
using sync::AccountsHistogramDiff;
using sync::ahdAccountInfo;
using sync::ahdTxDiffInfo;
using sync::anchorTx;
using sync::getAddrFromHistogramPair;
using sync::MaxHistogramEntries;
using sync::MaxHistogramNewAddresses;
using sync::ShortOfDigest;
using testing::Addr;
using types::Address;
using types::Bytes;
using types::RoundNum;

namespace {

// Derives the fields from n so that two entries differ and a swap would show. For n = 1 the height
// is 8, the guests hash comes from digest 2 and the summary anchor from digest 3.
accountHistogramInfo SyncRecEntry(uint8_t n, bool guests) {
  accountHistogramInfo e;
  e.addr = Addr(n);
  e.txHash = ShortOfDigest(Dig(n));
  e.txHeight = 7 + n;
  e.aliveFlag = AF_on;
  e.aliveFlagRound = 3;
  e.aliveFlagCount = 2;
  if (guests) e.guestsHash = ShortOfDigest(Dig(static_cast<uint8_t>(n + 1)));
  e.summaryAnchor = ShortOfDigest(Dig(static_cast<uint8_t>(n + 2)));
  e.summaryHeight = 4;
  return e;
}

// An Error converts to true when it holds a failure, so EXPECT_FALSE means the write succeeded.
// ASSERT_FALSE cannot stand here, as it needs a function returning void.
template <class T>
Bytes SyncRecBytes(const T& v) {
  types::Buffer w;
  EXPECT_FALSE(v.Write(w));
  return w.Take();
}

TEST(SyncRecords, HistogramEntriesHaveTheirFixedSizes) {
  EXPECT_EQ(SyncRecBytes(SyncRecEntry(1, false)).size(), 56u);
  EXPECT_EQ(SyncRecBytes(SyncRecEntry(1, true)).size(), 64u);
  AccountsHistogram h;
  h.fromRound = 9;
  h.less = {Addr(40), Addr(41)};
  h.info = {SyncRecEntry(1, false), SyncRecEntry(2, true)};
  Bytes b = SyncRecBytes(h);
  // A 4-byte round, a count byte, two addresses of 24, another count byte, then one entry of each
  // size: 174 bytes.
  EXPECT_EQ(b.size(), 4u + 1 + 48 + 1 + 56 + 64);
  types::BytesReader r(b);
  AccountsHistogram back;
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back, h);
  // Nothing left over shows that Read consumed exactly what Write produced.
  EXPECT_EQ(r.Len(), 0);
}

TEST(SyncRecords, DiffRoundTripAndFixedRecordSizes) {
  // A chain of two transactions, the open and one transfer, gives the transaction list real
  // contents to carry.
  SignedChain c;
  c.addr = Addr(5);
  c.Open(3);
  c.Transfer(4, 90);
  AccountsHistogramDiff d;
  d.prunedRound = 1;
  d.setRound = 2;
  d.lastUpdatedRound = 30;
  d.newAddr = {Addr(7), Addr(8)};
  ahdAccountInfo ai;
  // Index -1 names the first new address, Addr(7); the -2 used further down names Addr(8).
  ai.addrIndex = -1;
  ai.aliveFlag.SetAtPos(AF_on, 3, false);
  ai.summary = std::make_shared<SummaryInfo>();
  ai.summary->Round = 2;
  ai.summary->Height = 1;
  ai.guests = std::make_shared<GuestsHolder>();
  AliveFlags gh;
  gh.SetAtPos(AF_on, 2, false);
  ai.guests->Update(Addr(9), gh);
  ai.guestsEmpty = false;
  d.accountInfo.push_back(ai);
  // The opposite case to the record above: both Empty bits set and no bodies, so the reader must
  // not expect a summary or guests.
  ahdAccountInfo bare;
  bare.addrIndex = 0;
  bare.summaryEmpty = true;
  bare.guestsEmpty = true;
  d.accountInfo.push_back(bare);
  d.moreTxInfo.push_back({-2, c.txs});
  d.removeTxInfo.push_back({0, 3, anchorTx{2, ShortOfDigest(Dig(3))}});
  d.evictInfo.push_back({-1, 4, 77});
  d.becomeHostInfo.push_back({-2, 12});
  d.notFoundAddr = {0, 3};
  Bytes b = SyncRecBytes(d);
  types::BytesReader r(b);
  AccountsHistogramDiff back;
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(r.Len(), 0);
  // Writing the decoded diff again and comparing bytes also covers fields that the checks below do
  // not name.
  EXPECT_EQ(SyncRecBytes(back), b);
  EXPECT_EQ(back.removeTxInfo, d.removeTxInfo);
  EXPECT_EQ(back.evictInfo, d.evictInfo);
  EXPECT_EQ(back.becomeHostInfo, d.becomeHostInfo);
  EXPECT_EQ(back.notFoundAddr, d.notFoundAddr);
  ASSERT_EQ(back.accountInfo.size(), 2u);
  EXPECT_TRUE(back.accountInfo[0].summary);
  EXPECT_EQ(back.accountInfo[0].guests->GetCount(), 1);
  EXPECT_EQ(back.accountInfo[0].aliveFlag, ai.aliveFlag);
  EXPECT_TRUE(back.accountInfo[1].summaryEmpty);
  EXPECT_TRUE(back.accountInfo[1].guestsEmpty);
  EXPECT_FALSE(back.accountInfo[1].summary);
  ASSERT_EQ(back.moreTxInfo[0].txs.size(), 2u);
  // The decoded transactions are new objects, so they are compared by link hash and not by
  // pointer.
  EXPECT_EQ(LinkHash(*back.moreTxInfo[0].txs[1]), LinkHash(*c.txs[1]));
  EXPECT_EQ(back.DebugGetCounts(), std::make_tuple(2, 1, 1));

  // The fixed records: 18, 10 and 6 bytes each.
  AccountsHistogramDiff one;
  // The baseline for the sums below. A count of 0 and a count of 1 both take one byte, so the
  // growth is the record alone.
  const size_t empty = SyncRecBytes(one).size();
  one.removeTxInfo.push_back({});
  EXPECT_EQ(SyncRecBytes(one).size(), empty + 18);
  one.evictInfo.push_back({});
  EXPECT_EQ(SyncRecBytes(one).size(), empty + 18 + 10);
  one.becomeHostInfo.push_back({});
  EXPECT_EQ(SyncRecBytes(one).size(), empty + 18 + 10 + 6);
}

// Counts that the bytes left cannot hold are refused before anything is
// allocated, with the least element size of the list.
TEST(SyncRecords, CountsBeyondTheBytesLeftAreRefused) {
  // The flag diff picks which of the two readers gets the bytes; want is the whole error text.
  struct Case {
    const char* name;
    Bytes bytes;
    bool diff;
    std::string want;
  };
  // The three 4-byte rounds that open a diff, all zero. The bytes added after them are the list
  // counts in written order, so the number of leading zeros selects the list under test.
  const Bytes rounds(12, 0);
  // Takes the vector by value, so rounds stays as it is for the next case.
  auto cat = [](Bytes a, std::initializer_list<int> tail) {
    for (int x : tail) a.push_back(static_cast<uint8_t>(x));
    return a;
  };
  // Each text reads count*least size>bytes left. For the account infos the tail is no new
  // addresses, a count of 2 and three more bytes, hence 2*4>3. In the last case 0xFF, 0xFF is the
  // index of a transaction list, the 1 after it its count, and one byte remains.
  const std::vector<Case> cases = {
      {"histogram less", B({0, 0, 0, 1, 2}), false, "read overflow : 2*24>0"},
      {"histogram info", B({0, 0, 0, 1, 0, 1}), false, "read overflow : 1*54>0"},
      {"diff new addresses", cat(rounds, {3}), true, "read overflow : 3*24>0"},
      {"diff account infos", cat(rounds, {0, 2, 0, 0, 0}), true, "read overflow : 2*4>3"},
      {"diff tx lists", cat(rounds, {0, 0, 1}), true, "read overflow : 1*3>0"},
      {"diff removals", cat(rounds, {0, 0, 0, 1}), true, "read overflow : 1*18>0"},
      {"diff evictions", cat(rounds, {0, 0, 0, 0, 1}), true, "read overflow : 1*10>0"},
      {"diff become-host", cat(rounds, {0, 0, 0, 0, 0, 1}), true, "read overflow : 1*6>0"},
      {"diff not found", cat(rounds, {0, 0, 0, 0, 0, 0, 1}), true, "read overflow : 1*2>0"},
      {"tx list", cat(rounds, {0, 0, 1, 0xFF, 0xFF, 1, 0}), true, "read overflow : 1*44>1"},
  };
  for (const auto& c : cases) {
    types::BytesReader r(c.bytes);
    Error e;
    if (c.diff) {
      AccountsHistogramDiff d;
      e = d.Read(r);
    } else {
      AccountsHistogram h;
      e = h.Read(r);
    }
    // The sizes in the text tell which list refused, so an input stopped at the wrong list fails
    // the case too.
    EXPECT_EQ(e.text(), c.want) << c.name;
  }
}

// 16-bit indexes name at most 32,768 entries and 32,768 new addresses.
TEST(SyncRecords, MoreEntriesThanIndexesCanNameAreRefused) {
  AccountsHistogram h;
  // One entry over the limit. The address list stays empty and passes, so the refusal comes from
  // the entry count.
  h.info.resize(static_cast<size_t>(MaxHistogramEntries) + 1);
  types::Buffer w;
  EXPECT_EQ(h.Write(w).text(), "too many histogram entries");

  // A count of 32,769 entries with the bytes for them is refused on read.
  types::Buffer big;
  // Built by hand, since Write refuses to produce such a histogram: the round, no addresses, then
  // the count.
  ASSERT_FALSE(types::BinaryWrites(big, RoundNum{0}));
  ASSERT_FALSE(types::WriteCount7(big, 0));
  ASSERT_FALSE(types::WriteCount7(big, static_cast<uint64_t>(MaxHistogramEntries) + 1));
  Bytes b = big.Take();
  // 56 zero bytes for each entry carry the count past the check of the bytes left, which runs
  // first; without them the error would be a read overflow and the limit would go untested.
  b.resize(b.size() + (static_cast<size_t>(MaxHistogramEntries) + 1) * 56, 0);
  types::BytesReader r(b);
  AccountsHistogram back;
  EXPECT_EQ(back.Read(r).text(), "too many histogram entries");

  AccountsHistogramDiff d;
  // The same limit test for the diff's addresses, which have a label of their own.
  d.newAddr.resize(static_cast<size_t>(MaxHistogramNewAddresses) + 1);
  types::Buffer w2;
  EXPECT_EQ(d.Write(w2).text(), "too many new addresses");
}

TEST(SyncRecords, MissingTransactionInAListIsNotWritten) {
  ahdTxDiffInfo t;
  // A null pointer counts as an element, so the list is written as having one entry before the
  // loop meets it.
  t.txs.push_back(nullptr);
  types::Buffer w;
  EXPECT_EQ(t.Write(w).text(), "missing tx in list");
}

TEST(SyncRecords, AddressIndexesOfAPair) {
  AccountsHistogram base;
  base.info = {SyncRecEntry(1, false), SyncRecEntry(2, false)};
  AccountsHistogramDiff diff;
  diff.newAddr = {Addr(50), Addr(51), Addr(52)};
  struct Case {
    int64_t index;
    std::optional<Address> want;
  };
  // Both sides of each end: 1 is the last base entry and 2 is past it; -3 maps to position 2, the
  // last new address, and -4 to 3, past it. INT16_MIN maps to 32767 and INT16_MAX stays as it is,
  // both far outside these short lists.
  const std::vector<Case> cases = {
      {0, Addr(1)}, {1, Addr(2)}, {2, std::nullopt}, {-1, Addr(50)}, {-3, Addr(52)},
      {-4, std::nullopt}, {INT16_MIN, std::nullopt}, {INT16_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(getAddrFromHistogramPair(&base, &diff, c.index), c.want) << c.index;
  // One index of each sign, so the null test of both branches is reached.
  EXPECT_EQ(getAddrFromHistogramPair(nullptr, nullptr, 0), std::nullopt);
  EXPECT_EQ(getAddrFromHistogramPair(nullptr, nullptr, -1), std::nullopt);
}

}  // namespace
}  // namespace qc::ledger::testing
