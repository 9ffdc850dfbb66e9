/*
 * Checks both sides of the reconciliation, first over plain address-to-hash maps and then over two
 * real account sets. The map tests drive generateIBLTInfo, generateIBLT and extractChangedIBLT
 * through small helpers that make addresses and hashes from a number, so the expected tables and
 * address sets can be worked out by hand. The last two tests pass the answer of one account set to
 * the other, once through the table's wire form, and compare the differences found with those
 * built in. In the names, q is the asking side and a the answering side.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/recon/managedata_recon.h"

namespace qc::ledger {

using account::LatestRound;
using directory::AddrDigestPair;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShortDigest;

namespace {

using testing::AccountsEnv;

// The first two bytes hold i big-endian, so addresses differ for i below 65,536 and sort in the
// order of i: 300 gives 1, 44.
Address reconAddr(uint32_t i) {
  Address a{};
  a[0] = static_cast<uint8_t>(i >> 8);
  a[1] = static_cast<uint8_t>(i);
  for (size_t k = 2; k < 20; ++k) a[k] = static_cast<uint8_t>(i * 7 + k);
  a[20] = 0x11;
  a[21] = 0x22;
  return a;
}

// Going from variant 0 to 1 shifts all bytes by 101 modulo 256, so the first 8 bytes, which are
// what a table carries of a hash, differ too.
Digest reconHash(uint32_t i, uint8_t variant) {
  Digest d{};
  for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(i * 31 + k + variant * 101);
  return d;
}

ShortDigest reconShort(const Digest& d) {
  ShortDigest s{};
  std::copy_n(d.begin(), s.size(), s.begin());
  return s;
}

// A plain entry set standing for one node's accounts.
struct ReconSide {
  std::map<Address, Digest> entries;
  // The returned function keeps a pointer to this side and reads entries when it is called, so the
  // side must outlive it, and later changes to entries show up.
  IBLTEnum Enum() const {
    return [this](const std::function<void(const Address&, const Digest&)>& insert) {
      for (const auto& [a, h] : entries) insert(a, h);
    };
  }
  std::function<bool(const Address&)> Exist() const {
    return [this](const Address& a) { return entries.count(a) > 0; };
  }
};

struct ListCall {
  RoundNum from, to;
};

// In the table rows the listing starts at the lower of the two pruned rounds, and the cells are 3
// x max(expected, 3), where expected is the larger of the peer's count and the changes listed: 200
// against 10 gives 600, 2 against 150 gives 450, 1 against 0 gives 9.
TEST(LedgerRecon, AnsweringSideChoosesTableOrList) {
  struct Case {
    const char* name;
    bool qFound;
    RoundNum qFrom, qPruned, aPruned;
    uint64_t qChanged, alive;
    size_t changed;  // entries listChanged reports
    bool useIblt, syncAll;
    int64_t cells;             // 0: no table
    std::vector<RoundNum> froms;  // listChanged calls
  } cases[] = {
      {"never synced, never pruned", false, 0, 0, 0, 0, 1000, 7, false, true, 0, {0}},
      {"asks below our pruned round", true, 50, 40, 80, 200, 1000, 10, true, false, 600, {40}},
      {"expected differences reach a third", true, 50, 40, 80, 400, 1000, 10, false, true, 0, {40, 0}},
      {"more changes than the peer counts", true, 50, 40, 80, 2, 1000, 150, true, false, 450, {40}},
      {"tiny difference still 9 cells", true, 50, 90, 80, 1, 1000, 0, true, false, 9, {80}},
      {"not found on a pruned peer", false, 50, 40, 80, 5, 1000, 5, true, false, 15, {40}},
      {"found and above the pruned round", true, 90, 40, 80, 5, 1000, 5, false, false, 0, {40}},
      {"peer claims a huge count", true, 50, 40, 80, uint64_t{1} << 40, 1ull << 62, 3, false, true, 0, {40, 0}},
      {"count over the table limit", true, 50, 40, 80, MaxIBLTCellCount / 3 + 1, 1ull << 40, 3, false, true, 0,
       {40, 0}},
  };
  // Three rows start as a table and end as a list, which shows as a second listing from round 0.
  // 400 expected reach a third of 1000 alive; 2^40 stays below a third of 2^62 but needs far more
  // than 196,608 cells; 65,537 needs 196,611, three too many.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RoundNum> froms;
    std::set<Address> changed;
    for (uint32_t i = 0; i < c.changed; ++i) changed.insert(reconAddr(i));
    ReconSide side;
    // These 20 entries give a hash to the changed addresses of all list rows, which have at most
    // 10.
    for (uint32_t i = 0; i < 20; ++i) side.entries[reconAddr(i)] = reconHash(i, 0);
    auto r = generateIBLTInfo(
        c.qFound, c.qFrom, c.qPruned, c.aPruned, 500, c.qChanged, c.alive,
        [&](RoundNum from, RoundNum to) {
          EXPECT_EQ(to, 500u);
          froms.push_back(from);
          return std::pair{changed, Error()};
        },
        side.Enum(), [&](const Address& a) -> std::optional<Digest> {
          auto it = side.entries.find(a);
          if (it == side.entries.end()) return std::nullopt;
          return it->second;
        });
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.useIblt, c.useIblt);
    EXPECT_EQ(r.syncAll, c.syncAll);
    EXPECT_EQ(froms, c.froms);
    if (c.cells) {
      ASSERT_TRUE(r.ibltInfo);
      EXPECT_EQ(r.ibltInfo->CellCount(), c.cells);
      EXPECT_TRUE(r.aChanged.empty());
    } else {
      EXPECT_FALSE(r.ibltInfo);
      // Ascending, every changed entry that still has a hash.
      std::vector<AddrDigestPair> want;
      for (const Address& a : changed)
        if (side.entries.count(a)) want.push_back({a, reconShort(side.entries[a])});
      EXPECT_EQ(r.aChanged, want);
    }
  }
}

// The counter decides which listing fails. With 400 of 1000 expected, the first listing passes and
// the second, for the full list, fails; by then syncAll is set and useIblt is not. Starting the
// counter at 1 makes the first listing fail, while the choice is still a table.
TEST(LedgerRecon, ListingErrorsComeBackWithTheFlags) {
  int calls = 0;
  ReconSide side;
  auto failSecond = [&](RoundNum, RoundNum) {
    return std::pair{std::set<Address>{reconAddr(1)}, ++calls == 2 ? Error::Text("boom") : Error()};
  };
  auto none = [](const Address&) -> std::optional<Digest> { return std::nullopt; };
  auto r = generateIBLTInfo(true, 50, 40, 80, 100, 400, 1000, failSecond, side.Enum(), none);
  EXPECT_EQ(r.err.text(), "boom");
  EXPECT_FALSE(r.useIblt);
  EXPECT_TRUE(r.syncAll);
  calls = 1;
  r = generateIBLTInfo(true, 50, 40, 80, 100, 5, 1000, failSecond, side.Enum(), none);
  EXPECT_EQ(r.err.text(), "boom");
  EXPECT_TRUE(r.useIblt);
}

// The table's cells are exactly what the shared cell choice gives: each
// pair (24 key bytes, 8 value bytes) in the 3 cells DefaultHashFunc picks
// among 600.
TEST(LedgerRecon, TableCellsAreBitExact) {
  // 1000 entries make 3000 placements in 600 cells, 5 per cell on average, so sums over several
  // pairs are compared. Such a table is too full to decode, which does not matter here because
  // nothing is taken out.
  ReconSide a;
  for (uint32_t i = 0; i < 1000; ++i) a.entries[reconAddr(i)] = reconHash(i, 0);
  auto t = generateIBLT(200, true, a.Enum());
  ASSERT_TRUE(t);
  ASSERT_EQ(t->CellCount(), 600);
  std::vector<AddrIBLT::IndexCell> want(600);
  for (const auto& [addr, h] : a.entries) {
    const ShortDigest v = reconShort(h);
    // Key and value are hashed together, so the same address with another hash is placed on its
    // own. A changed entry therefore counts as two pairs in a difference.
    std::vector<uint8_t> bytes(addr.begin(), addr.end());
    bytes.insert(bytes.end(), v.begin(), v.end());
    const std::vector<int> idx = types::iblt::DefaultHashFunc(bytes, 600, 3);
    ASSERT_EQ(idx.size(), 3u);
    const ShortDigest sum = types::iblt::PairChecksum(std::span<const uint8_t>(addr.data(), addr.size()),
                                                     std::span<const uint8_t>(v.data(), v.size()));
    for (int i : idx) {
      auto& c = want[static_cast<size_t>(i)];
      // Count adds up and the three sums are XORs, so the order in which entries arrive does not
      // change a cell.
      c.Count += 1;
      c.KeySum.Xor(addr);
      c.ValueSum.Xor(v);
      c.HashSum.Xor(sum);
    }
  }
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t->Cell[i].Count, want[i].Count);
    EXPECT_EQ(t->Cell[i].KeySum, want[i].KeySum);
    EXPECT_EQ(t->Cell[i].ValueSum, want[i].ValueSum);
    EXPECT_EQ(t->Cell[i].HashSum, want[i].HashSum);
  }
}

// Entries equal on both sides cancel out. What stays is one pair for an entry held by one side and
// two for a changed one: 70 + 70 + 2 x 60 = 260 pairs in 600 cells can be decoded, 30 + 30 + 2 x
// 30 = 120 pairs in 9 cells cannot.
TEST(LedgerRecon, AskingSideDecodesDifferences) {
  struct Case {
    const char* name;
    uint32_t qOnly, aOnly, changed;
    int64_t tableSize;
    bool complete;
  } cases[] = {
      {"one of each", 1, 1, 1, 3, true},
      {"k = 30 in a table for 30", 10, 10, 10, 30, true},
      {"k = 200 in 600 cells", 70, 70, 60, 200, true},
      {"too many for the table", 30, 30, 30, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconSide q, a;
    uint32_t n = 0;
    for (; n < 500; ++n) q.entries[reconAddr(n)] = a.entries[reconAddr(n)] = reconHash(n, 0);
    std::set<Address> qOnly, aOnly, changed;
    // n runs on through both loops, so the one-sided ranges do not overlap: with 70 and 70, q
    // alone has 500 to 569 and a alone 570 to 639.
    for (uint32_t i = 0; i < c.qOnly; ++i, ++n) {
      q.entries[reconAddr(n)] = reconHash(n, 0);
      qOnly.insert(reconAddr(n));
    }
    for (uint32_t i = 0; i < c.aOnly; ++i, ++n) {
      a.entries[reconAddr(n)] = reconHash(n, 0);
      aOnly.insert(reconAddr(n));
    }
    // The changed entries are the first common ones: a gets variant 1 while q keeps variant 0, so
    // neither side's set of addresses changes.
    for (uint32_t i = 0; i < c.changed; ++i) {
      a.entries[reconAddr(i)] = reconHash(i, 1);
      changed.insert(reconAddr(i));
    }
    auto at = generateIBLT(c.tableSize, true, a.Enum());
    ASSERT_TRUE(at);
    auto r = extractChangedIBLT(10, 10, at.get(), q.Enum(), q.Exist());
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.complete, c.complete);
    // A partial decoding can yield q's pair of a changed entry while a's pair is still stuck,
    // which looks like an entry only q has. So more must stay empty when complete is false, and
    // less may name only addresses q lacks.
    if (c.complete) {
      EXPECT_EQ(r.more, qOnly);
      EXPECT_EQ(r.less, aOnly);
      EXPECT_EQ(r.diff, changed);
    } else {
      // Nothing is ever reported as only here; what is here is in diff.
      EXPECT_TRUE(r.more.empty());
      for (const Address& x : r.less) EXPECT_FALSE(q.entries.count(x)) << "held entry reported as less";
      for (const Address& x : r.diff) EXPECT_TRUE(q.entries.count(x) || aOnly.count(x));
      for (const Address& x : r.less) EXPECT_TRUE(aOnly.count(x));
    }
  }
}

TEST(LedgerRecon, PeerTablesOutsideTheLimitsAreRefused) {
  ReconSide q;
  for (uint32_t i = 0; i < 10; ++i) q.entries[reconAddr(i)] = reconHash(i, 0);
  int enumerated = 0;
  IBLTEnum counting = [&](const std::function<void(const Address&, const Digest&)>& insert) {
    ++enumerated;
    q.Enum()(insert);
  };
  // One cell over the limit has to be refused before the entries are enumerated, or this side
  // would build a table of whatever size the peer chose.
  AddrIBLT big(static_cast<int>(MaxIBLTCellCount + 1));
  auto r = extractChangedIBLT(0, 0, &big, counting, q.Exist());
  EXPECT_TRUE(r.err);
  EXPECT_NE(std::string(r.err.text()).find("over the limit"), std::string::npos) << r.err.text();
  EXPECT_EQ(enumerated, 0) << "no table of the peer's size is built";
  // Two cells have no room for an entry's 3 placements; a null table must come back as an error as
  // well.
  AddrIBLT tiny(2);
  EXPECT_TRUE(extractChangedIBLT(0, 0, &tiny, counting, q.Exist()).err);
  EXPECT_TRUE(extractChangedIBLT(0, 0, nullptr, counting, q.Exist()).err);
  AddrIBLT atLimit(static_cast<int>(MaxIBLTCellCount));
  EXPECT_FALSE(extractChangedIBLT(0, 0, &atLimit, counting, q.Exist()).err);
  // The generator never builds one past the limit either.
  EXPECT_FALSE(generateIBLT(MaxIBLTCellCount, true, q.Enum()));
  // 3 x 2^62 does not fit in int64_t; wrapped it would be -2^62, which passes a plain upper bound.
  // The size must be refused without relying on that product.
  EXPECT_FALSE(generateIBLT(int64_t{1} << 62, true, q.Enum()));
  // 65,536 x 3 is exactly the limit and is still built.
  ASSERT_TRUE(generateIBLT(MaxIBLTCellCount / 3, true, q.Enum()));
}

// Two account sets of the real account code: reconciled through the table
// and through the list, and a peer's lower pruned round leaves this side's
// trie and pruned round alone.
class LedgerReconAccounts : public ::testing::Test {
 protected:
  // The range is half open: from 300 to 305 stores 300 through 304.
  void Fill(AccountsEnv& env, uint32_t from, uint32_t to, RoundNum onAt) {
    for (uint32_t i = from; i < to; ++i) env.Stored(reconAddr(i), onAt);
  }
  // gtest builds a new fixture for each test, so accounts and pruned rounds set in one do not
  // reach the other.
  AccountsEnv q, a;
};

TEST_F(LedgerReconAccounts, TableAndListPaths) {
  q.ledger.prunedRound = a.ledger.prunedRound = 0;
  Fill(q, 0, 300, 2);
  Fill(a, 0, 300, 2);
  Fill(q, 300, 305, 3);  // only q
  Fill(a, 305, 312, 3);  // only a
  // a switched two common accounts off: different hashes.
  for (uint32_t i : {7u, 9u}) {
    auto [acc, ok] = a.accounts->getRawAccount(reconAddr(i));
    ASSERT_TRUE(ok);
    ASSERT_FALSE(a.accounts->disableAccount(acc, 4));
  }
  // ... and q another one, in the same round.
  {
    auto [acc, ok] = q.accounts->getRawAccount(reconAddr(11));
    ASSERT_TRUE(ok);
    ASSERT_FALSE(q.accounts->disableAccount(acc, 4));
  }
  const std::set<Address> qOnly{reconAddr(300), reconAddr(301), reconAddr(302), reconAddr(303), reconAddr(304)};
  std::set<Address> aOnly;
  for (uint32_t i = 305; i < 312; ++i) aOnly.insert(reconAddr(i));
  const std::set<Address> diff{reconAddr(7), reconAddr(9), reconAddr(11)};

  // The table path: q asks from round 1, a pruned to round 3.
  a.ledger.prunedRound = 3;
  // q's start round 1 lies below a's pruned round 3, so a table is due. a has 300 + 7 - 2 = 305
  // accounts alive and lists 9 changes, the 7 added in round 3 and the 2 switched off in round 4.
  // The peer's count of 20 is larger and below a third of 305, so it sets the size.
  auto info = GenerateAccountsIBLTInfo(*a.accounts, a.ledger.worldRound, true, 1, 3, 3, LatestRound, 20);
  ASSERT_FALSE(info.err);
  EXPECT_EQ(a.accounts->getAliveCount(a.ledger.worldRound), 305u);
  EXPECT_EQ(a.accounts->ListChangedAccounts(3, LatestRound).first.size(), 9u);
  ASSERT_TRUE(info.useIblt);
  ASSERT_TRUE(info.ibltInfo);
  EXPECT_EQ(info.ibltInfo->CellCount(), 3 * 20);
  // It travels in its wire form.
  types::Buffer wire;
  ASSERT_FALSE(info.ibltInfo->Write(wire));
  types::BytesReader rd(wire.View());
  auto got = types::iblt::ReadIBLT<Address, ShortDigest>(rd);
  ASSERT_TRUE(got.ok());
  q.ledger.prunedRound = 5;  // the peer's pruned round is lower
  // The difference is 5 + 7 + 2 x 3 = 18 pairs in 60 cells, few enough to decode in full. The new
  // start round expected below, 2, is one less than a's pruned round.
  auto x = ExtractDiffAccounts(*q.accounts, true, false, 1, 5, 3, LatestRound, &*got);
  ASSERT_FALSE(x.err);
  EXPECT_TRUE(x.complete);
  EXPECT_TRUE(x.useIbltNew);
  EXPECT_FALSE(x.reqMore);
  EXPECT_EQ(x.qFromRoundNew, 2u);
  EXPECT_EQ(x.more, qOnly);
  EXPECT_EQ(x.less, aOnly);
  EXPECT_EQ(x.diff, diff);
  EXPECT_EQ(q.ledger.prunedRound, 5u) << "a peer's pruned round never lowers ours";

  // The list path: q never synced and a never pruned.
  a.ledger.prunedRound = 0;
  auto list = GenerateAccountsIBLTInfo(*a.accounts, a.ledger.worldRound, false, 0, 0, 0, LatestRound, 0);
  ASSERT_FALSE(list.err);
  EXPECT_FALSE(list.useIblt);
  EXPECT_TRUE(list.syncAll);
  // The list holds what changed since round 0, not what is alive: 300 + 7 = 307, with the two
  // switched-off accounts among them.
  ASSERT_EQ(list.aChanged.size(), 307u);
  for (size_t i = 1; i < list.aChanged.size(); ++i) EXPECT_LT(list.aChanged[i - 1].Addr, list.aChanged[i].Addr);
  // Every listed short hash is the first 8 bytes of a's leaf hash; the
  // entries q lacks or holds differently are exactly the list's mismatches.
  std::set<Address> missing, different;
  // The walk covers a's entries, so accounts 300 to 304, which q alone holds, cannot turn up in
  // either set.
  for (const auto& p : list.aChanged) {
    EXPECT_EQ(p.Hash, reconShort(*a.accounts->GetRawAccountHash(p.Addr)));
    auto mine = q.accounts->GetRawAccountHash(p.Addr);
    if (!mine) missing.insert(p.Addr);
    else if (reconShort(*mine) != p.Hash) different.insert(p.Addr);
  }
  EXPECT_EQ(missing, aOnly);
  EXPECT_EQ(different, diff);
}

TEST_F(LedgerReconAccounts, IdenticalSetsAskForTheFullList) {
  Fill(q, 0, 40, 2);
  Fill(a, 0, 40, 2);
  // The accounts date from round 2, before the pruned round 3 given here, so the peer's count of 5
  // sets the size; it is below a third of 40, and a table comes out.
  auto info = GenerateAccountsIBLTInfo(*a.accounts, a.ledger.worldRound, true, 1, 3, 3, LatestRound, 5);
  ASSERT_TRUE(info.useIblt);
  // Equal sets leave an empty difference, and that does not end the exchange: the result asks for
  // more from round 0 without a table, and diff carries q's 40 accounts.
  auto x = ExtractDiffAccounts(*q.accounts, true, false, 1, 0, 3, LatestRound, info.ibltInfo.get());
  ASSERT_FALSE(x.err);
  EXPECT_FALSE(x.useIbltNew);
  EXPECT_TRUE(x.reqMore);
  EXPECT_EQ(x.qFromRoundNew, 0u);
  EXPECT_TRUE(x.more.empty());
  EXPECT_TRUE(x.less.empty());
  EXPECT_EQ(x.diff.size(), 40u) << "q's own changed list";
}

}  // namespace
}  // namespace qc::ledger
