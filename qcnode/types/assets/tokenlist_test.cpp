/*
 * Runs the token list operations, the merged walk, index resolution and the binary and JSON forms
 * on small literal lists. The helpers tok and tv build the inputs, and list results are compared
 * through Equal. The wire cases write into a Buffer and read the bytes back through a BytesReader,
 * including bytes that must be refused. The cases share nothing but the constant token ids, so
 * they can run in any order.
 */
#include "types/assets/tokenlist.h"

#include <gtest/gtest.h>

#include "types/core/testutil_test.h"

namespace qc::types {
namespace {

// Sets just the first byte and leaves the rest zero, so the bytewise order of the ids follows the
// letters.
TokenID tok(char c) {
  TokenID t{};
  t[0] = static_cast<uint8_t>(c);
  return t;
}
const TokenID tokA = tok('A'), tokB = tok('B'), tokC = tok('C'), tokD = tok('D');

// Keeps the given order and any duplicates, which lets WireAndOrderCheck build lists that break
// the ordering rule.
TokenValues tv(std::initializer_list<std::pair<TokenID, int64_t>> l) {
  TokenValues out;
  for (const auto& [t, v] : l) out.push_back(TokenValuePair{t, CurrencyFromI64(v)});
  return out;
}

TEST(TokenLists, AddSubSet) {
  // C adds up to 1 + -1 = 0 and still stays in the sum as a zero entry.
  EXPECT_TRUE(AddTokenValues(tv({{tokA, 5}, {tokC, 1}}), tv({{tokB, 2}, {tokC, -1}})).Equal(tv({{tokA, 5}, {tokB, 2}, {tokC, 0}})));
  EXPECT_TRUE(AddTokenValues({}, tv({{tokB, 2}})).Equal(tv({{tokB, 2}})));

  // A token is kept only while its amount stays above zero here: B gives 2 - 2 = 0 and C gives 1 -
  // 3 = -2, so both move to the deleted list with those amounts. D has nothing to subtract from
  // and appears in neither result.
  auto [r, del] = SubTokenValues(tv({{tokA, 5}, {tokB, 2}, {tokC, 1}}), tv({{tokB, 2}, {tokC, 3}, {tokD, 1}}), true);
  EXPECT_TRUE(r.Equal(tv({{tokA, 5}})));
  EXPECT_TRUE(del.Equal(tv({{tokB, 0}, {tokC, -2}})));
  auto [r2, del2] = SubTokenValues(tv({{tokA, 5}, {tokB, 2}, {tokC, 1}}), tv({{tokB, 2}, {tokC, 3}, {tokD, 1}}), false);
  EXPECT_TRUE(r2.Equal(tv({{tokA, 5}})));
  EXPECT_TRUE(del2.empty());
  EXPECT_TRUE(SubTokenValues(tv({{tokA, 5}}), {}, true).first.Equal(tv({{tokA, 5}})));

  const std::vector<TokenID> table = {tokB, tokC};
  IndexedTokenValues t1 = {{0, CurrencyFromI64(0)}, {1, CurrencyFromI64(7)}};
  // The zero for B (index 0) leaves its old amount 2 in place, while C (index 1) is new and is
  // inserted with 7.
  EXPECT_TRUE(SetTokenValuesWithIndexedTokenValues(tv({{tokA, 5}, {tokB, 2}}), t1, table).Equal(tv({{tokA, 5}, {tokB, 2}, {tokC, 7}})));
  IndexedTokenValues t2 = {{0, CurrencyFromI64(3)}};
  EXPECT_TRUE(SetTokenValuesWithIndexedTokenValues(tv({{tokA, 5}, {tokB, 2}}), t2, table).Equal(tv({{tokA, 5}, {tokB, 3}})));
  EXPECT_TRUE(AddTokenValuesWithIndexedTokenValues(tv({{tokA, 5}, {tokB, 2}}), t2, table).Equal(tv({{tokA, 5}, {tokB, 5}})));
}

TEST(TokenLists, MergedWalk) {
  TokenValues a = tv({{tokA, 1}, {tokC, 1}, {tokD, 1}}), b = tv({{tokB, 1}, {tokC, 1}});
  std::vector<std::tuple<int, int, int>> calls;
  auto rec = [&](int i, int j, int k) {
    calls.emplace_back(i, j, k);
    return Error();
  };
  auto [n, err] = EnumMergedOrderedTokenLists(a, b, 3, 2, rec);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(calls, (std::vector<std::tuple<int, int, int>>{{0, -1, 0}, {-1, 0, 1}, {1, 1, 2}, {2, -1, 3}}));
  calls.clear();
  // The counts bound the walk, not the list sizes: with 1 and 0 only the first entry of a is
  // visited.
  EXPECT_EQ(EnumMergedOrderedTokenLists(a, b, 1, 0, rec).first, 1);
  EXPECT_EQ(calls.size(), 1u);
  TokenValues e;
  EXPECT_EQ(EnumMergedOrderedTokenLists(e, e, 0, 0, rec).first, 0);
  // An error ends the walk at once, and the returned number is the position that failed, not one
  // past it.
  auto [k, stop] = EnumMergedOrderedTokenLists(a, b, 3, 2, [](int, int, int k) {
    return k == 2 ? Error::Text("stop") : Error();
  });
  EXPECT_EQ(k, 2);
  EXPECT_EQ(stop.text(), "stop");
}

TEST(TokenLists, IndexedResolution) {
  const std::vector<TokenID> table = {tokA, tokB};
  // Index 5 lies outside the two-entry table and resolves to the blank id. Position 9 below is
  // past the end of the list itself and gives the blank id too.
  IndexedTokenValues l = {{0, CurrencyFromI64(1)}, {5, CurrencyFromI64(2)}};
  EXPECT_EQ(l.GetTokenIdAt(1, table), TokenID{});
  EXPECT_EQ(l.GetTokenIdAt(9, table), TokenID{});
  EXPECT_TRUE(l.ToTokenValues(table).Equal(tv({{tokA, 1}, {TokenID{}, 2}})));
  EXPECT_TRUE(l.EqualTo(tv({{tokA, 1}, {TokenID{}, 2}}), table));
  int seen = 0;
  l.Enum(table, [&](const TokenID&, const Currency&) {
    ++seen;
    return false;
  });
  EXPECT_EQ(seen, 1);

  TokenIDIndexer ix;
  ix.Init(2);
  ix.AddElement(tokC);
  ix.AddElement(tokA);
  // Adding a known id returns its existing index. Sorting then renumbers the table: tokC moves
  // from 0 to 1, so indexes obtained earlier no longer apply.
  EXPECT_EQ(ix.AddElement(tokC), 0);
  ix.SortTable(TokenIDLess);
  EXPECT_EQ(ix.GetIndex(tokA), 0);
  EXPECT_EQ(ix.GetIndex(tokC), 1);
}

TEST(TokenLists, ABs) {
  TokenValueABs ab = tv({{tokA, 1}, {tokB, 2}}).ToTabs();
  // ToTabs put the same amount on both sides; changing one B lets the two sides be told apart.
  ab[1].TokenValueB = CurrencyFromI64(9);
  EXPECT_TRUE(ab.ExtractAs().Equal(tv({{tokA, 1}, {tokB, 2}})));
  EXPECT_TRUE(ab.ExtractBs().Equal(tv({{tokA, 1}, {tokB, 9}})));
  EXPECT_TRUE(ab.IsAsEqualTo(tv({{tokA, 1}, {tokB, 2}})));
  EXPECT_FALSE(ab.IsBsEqualTo(tv({{tokA, 1}, {tokB, 2}})));
  EXPECT_FALSE(ab.IsAsEqualTo(tv({{tokA, 1}})));
}

TEST(TokenLists, WireAndOrderCheck) {
  TokenValues l = tv({{tokA, 1}, {tokB, -2}});
  Buffer b;
  ASSERT_FALSE(BinaryWrites(b, l));
  // One count byte, then per entry 24 id bytes and 3 amount bytes: 55 in total.
  EXPECT_EQ(b.Len(), 1u + 2 * (24 + 3));
  // Starts non-empty to show that Read replaces old content instead of appending to it.
  TokenValues back = tv({{tokD, 4}});
  BytesReader r(b.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_TRUE(back.Equal(l));

  struct Case {
    TokenValues list;
  } bad[] = {{tv({{tokB, 1}, {tokA, 1}})}, {tv({{tokA, 1}, {tokA, 2}})}};
  // Write accepts both a descending and a duplicate list; the refusal comes from Read, which
  // leaves the target empty.
  for (const auto& c : bad) {
    Buffer bb;
    ASSERT_FALSE(c.list.Write(bb));
    BytesReader br(bb.View());
    TokenValues x;
    Error err = x.Read(br);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "token list is not in ascending order");
    EXPECT_TRUE(x.empty());
  }
  IndexedTokenValues il = {{2, CurrencyFromI64(1)}, {1, CurrencyFromI64(1)}};
  Buffer ib;
  ASSERT_FALSE(il.Write(ib));
  BytesReader ir(ib.View());
  IndexedTokenValues ix;
  EXPECT_TRUE(ix.Read(ir));

  // The count byte announces 5 entries of at least 28 bytes each, but one byte remains, so the
  // size check fails before an entry is read.
  Bytes shortIn = testutil::Hex("05 00");
  BytesReader sr(shortIn);
  TokenValueABs abs;
  Error err = abs.Read(sr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "read overflow : 5*28>1");
}

TEST(TokenLists, TokenBlock) {
  TokenValues empty;
  Buffer b;
  ASSERT_FALSE(WriteTxTokenValues(b, empty, std::nullopt, nullptr));
  EXPECT_EQ(b.Data(), Bytes{0});
  TokenValues keep = tv({{tokA, 1}});
  std::optional<Digest> h;
  std::unique_ptr<MerkleProofMulti> p;
  BytesReader r(b.View());
  ASSERT_FALSE(ReadTxTokenValues(r, keep, h, p));
  EXPECT_FALSE(h);
  EXPECT_FALSE(p);
  EXPECT_EQ(keep.size(), 1u);

  MerkleProofMulti proof;
  proof.Bin.AddHash(1, GetDigest({}));
  Buffer full;
  ASSERT_FALSE(WriteTxTokenValues(full, tv({{tokA, 1}}), GetDigest({}), &proof));
  // All three parts are present: 1 + 2 + 4 = 7.
  EXPECT_EQ(full.Data()[0], 7);
  TokenValues got;
  BytesReader fr(full.View());
  ASSERT_FALSE(ReadTxTokenValues(fr, got, h, p));
  EXPECT_TRUE(got.Equal(tv({{tokA, 1}})));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, GetDigest({}));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Equal(proof));
  // The cut falls in the proof, the last part. h and p still hold the values of the previous read
  // and must come back empty.
  Bytes cut(full.Data().begin(), full.Data().end() - 3);
  BytesReader cr(cut);
  EXPECT_TRUE(ReadTxTokenValues(cr, got, h, p));
  EXPECT_FALSE(h);
  EXPECT_FALSE(p);
}

TEST(TokenLists, JSONForms) {
  TokenValues l = tv({{tokA, 1}, {tokB, 20}});
  TokenValues back;
  ASSERT_FALSE(back.UnmarshalJSON(l.MarshalJSON()));
  EXPECT_TRUE(back.Equal(l));
  TokenValueABs ab = l.ToTabs();
  TokenValueABs abBack;
  ASSERT_FALSE(abBack.UnmarshalJSON(ab.MarshalJSON()));
  EXPECT_TRUE(abBack.Equal(ab));
  IndexedTokenValues il = {{3, CurrencyFromI64(4)}};
  EXPECT_EQ(il.MarshalJSON(), "[{\"Index\":3,\"TokenValue\":\"4\"}]");
  IndexedTokenValues ilBack;
  ASSERT_FALSE(ilBack.UnmarshalJSON(il.MarshalJSON()));
  EXPECT_TRUE(ilBack.Equal(il));
  EXPECT_TRUE(back.UnmarshalJSON("[{\"T\":\"x\",\"V\":\"1\"}]"));
  EXPECT_TRUE(back.UnmarshalJSON("{"));
}

}  // namespace
}  // namespace qc::types
