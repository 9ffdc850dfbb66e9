// Account chain transfer and transaction proofs (65-69), subscriptions and
// addresses (41-44): the JSON form of a height chunk list, the transaction
// texts of a chain transfer, and each handler on a started genesis node.
#include "node/rpc/rpchandlers_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldinfo_wrs.h"
#include "node/rpc/rpchandlers_test.h"
#include "types/core/addresscodec.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::rpc::rpcchaintest {
namespace {

using ledger::testing::Addr;
using rpcchain::RpcValue;
using rpctest::ErrText;
using rpctest::FieldText;
using rpctest::Rec;
using rpctest::RpcHandlerFixture;
using types::TxHeight;
using types::TxPtr;
using util::chunklist::HeightChunks;
using RangeList = std::vector<std::pair<int64_t, int64_t>>;

// Builds the list exactly as given, with no ordering or bounds check, so the tests can also send
// ranges the reader must refuse, such as {5, 4} or {-1, 4}.
RpcValue rhcRanges(const RangeList& rs) {
  rpcquarn::RpcList l;
  for (auto [b, t] : rs) l.emplace_back(rpcquarn::RpcObject{{"Bottom", RpcValue(b)}, {"Top", RpcValue(t)}});
  return RpcValue(std::move(l));
}

// Takes the chunks out as plain pairs of 64-bit numbers, so that an expected list can be written
// as a literal and compared with ==.
RangeList rhcRangesOf(const HeightChunks& c) {
  RangeList out;
  for (const auto& ch : c.Chunks()) out.emplace_back(ch.Bottom, ch.Top);
  return out;
}

// The ranges of a HeightChunks field of an answer; none when it is no list.
std::optional<RangeList> rhcRangesField(const rpcquarn::RpcRecordPtr& r, std::string_view key) {
  // A null record and an absent field both end as no value, so a call that gave no answer fails
  // the comparison instead of crashing the test.
  const RpcValue* v = r ? r->Fields.Get(key) : nullptr;
  // This check has to come before the reader: HeightChunksFromValue takes an absent, null or
  // object value as no range, and a missing field would then look like an empty list of heights.
  if (!v || !v->List()) return std::nullopt;
  // The field goes through the reader, which sorts and merges, so what is compared is the set of
  // heights covered and not how the answer splits them into ranges.
  Result<HeightChunks> c = rpcchain::HeightChunksFromValue(v);
  if (!c.ok()) return std::nullopt;
  return rhcRangesOf(*c);
}

// Keeps the signed 64-bit entries in their order and skips entries of another kind. An absent
// field and an empty list both give an empty result, so a test that must tell them apart needs
// another check.
std::vector<int64_t> rhcInts(const rpcquarn::RpcRecordPtr& r, std::string_view key) {
  std::vector<int64_t> out;
  const RpcValue* v = r ? r->Fields.Get(key) : nullptr;
  if (v && v->List())
    for (const RpcValue& e : *v->List())
      if (const auto* i = std::get_if<int64_t>(&e.v)) out.push_back(*i);
  return out;
}

// The text counterpart of rhcInts, with the same rule: entries that are no text are dropped, and
// an absent field gives an empty result.
std::vector<std::string> rhcTexts(const rpcquarn::RpcRecordPtr& r, std::string_view key) {
  std::vector<std::string> out;
  const RpcValue* v = r ? r->Fields.Get(key) : nullptr;
  if (v && v->List())
    for (const RpcValue& e : *v->List())
      if (const auto* s = e.Text()) out.push_back(*s);
  return out;
}

// A missing record gives -2, which keeps it apart from -1, the number the tables below expect for
// an error that has a text but no number of its own.
int rhcCode(const rpcquarn::RpcRecordPtr& r) { return r ? util::cerrors::ErrCode(r->Err) : -2; }

// The helper returns a value, so a failed write can't stop the test with ASSERT here. It is
// recorded as a failure and an empty text goes on to the caller.
std::string rhcText(const TxPtr& tx) {
  Result<std::string> t = rpcchain::TxToBase64Text(tx);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : std::string();
}

// Keeps the order of the transactions, which matters to callers that compare results by position.
RpcValue rhcTextList(const std::vector<TxPtr>& txs) {
  rpcquarn::RpcList l;
  for (const TxPtr& t : txs) l.emplace_back(rhcText(t));
  return RpcValue(std::move(l));
}

RpcValue rhcIntList(const std::vector<int64_t>& v) {
  rpcquarn::RpcList l;
  for (int64_t x : v) l.emplace_back(x);
  return RpcValue(std::move(l));
}

// A chain of transfers from height `from`, of rounds 10 + height, each
// linked to the one before (the first to `prev`).
std::vector<TxPtr> rhcChain(TxHeight from, int count, types::Digest prev = {}) {
  // The balance falls with the position in this chain, not with the height. rhcChain(4, 4) gives
  // heights 4 to 7, rounds 14 to 17 and balances 1000 down to 997. So rhcChain(3, 1)[0] has
  // balance 1000 and an all-zero link, and is not the transaction at height 3 of rhcChain(0, 8),
  // whose balance is 997.
  std::vector<TxPtr> out;
  for (int i = 0; i < count; ++i) {
    auto t = std::make_shared<types::TxTransferCoin>();
    t->Type = types::TX_TRANSFER_COIN;
    t->Round = 10 + static_cast<types::RoundNum>(from + i);
    t->Target = Addr(200);
    t->Amount = types::CurrencyFromI64(1);
    t->Balance = types::CurrencyFromI64(1000 - i);
    t->Height = from + i;
    t->PrevLink = prev;
    // The link hash taken next must cover the final fields, so this and the hash come after the
    // last field is set. A field changed later would leave the next transaction linked to a hash
    // that no longer matches.
    t->ClearHashCache();
    prev = *types::CalculateLinkHash(t.get());
    out.push_back(t);
  }
  return out;
}

// The genesis node of the handler fixture with account A in its local
// ledger: eight transfers of rounds 10..17 at heights 0..7.
struct rhcFixture : RpcHandlerFixture {
  // A reference into the node of the base fixture. The base is constructed before the members
  // here, so the node exists by the time this is bound.
  ledger::Ledger& l = *n.localLedger;
  const types::Address A = Addr(1, types::AccountClass_Synthetic);
  const std::string AText = A.EncodeToString();
  std::vector<TxPtr> aTxs;

  rhcFixture() {
    auto [acc, existed] = l.accounts.createAccount(A);
    EXPECT_FALSE(existed);
    acc->aliveFlags.SetAtPos(ledger::account::AF_on, 0, false);
    // The chain starts at height 0, so the index into aTxs is the height. The tests rely on this
    // when they write a[6] for the transaction at height 6.
    aTxs = rhcChain(0, 8);
    for (const TxPtr& t : aTxs) {
      // The transactions go in by rising height, and for each one the account's round-to-height
      // record, its chain and the ledger's account entry are brought to the same round before the
      // next is added.
      acc->updateRoundTxHeight(t->Round, t->Height);
      EXPECT_FALSE(acc->pushTx(t, l.storage.accountsStorage));
      EXPECT_FALSE(l.accounts.updateAccount(acc, t->Round));
    }
  }

  // Puts `a` into the held chain with the given transactions.
  void Hold(const types::Address& a, std::vector<TxPtr> txs) {
    // The account must be in the held chain before transactions are restored to it. With an empty
    // list it stays held with no transactions, the state from which the upload test starts. A
    // failed ASSERT leaves this helper but not the test that called it.
    ASSERT_FALSE(n.holdTxChain->AddAccount(a, 1));
    if (!txs.empty()) {
      ASSERT_FALSE(n.DebugRestoreAccountTxList(a, std::move(txs)));
    }
  }
};

TEST(RpcChainForms, HeightChunksJsonForm) {
  // A row with an empty RangeList must read as no heights, while a row with no value must be
  // refused. Keeping the two apart matters because absent input is valid here.
  struct row {
    const char* name;
    RpcValue in;
    std::optional<RangeList> want;  // none: refused
  } rows[] = {
      {"absent", RpcValue(), RangeList{}},
      {"an object without ranges", RpcValue(rpcquarn::RpcObject{}), RangeList{}},
      {"sorted ranges", rhcRanges({{1, 3}, {7, 7}}), RangeList{{1, 3}, {7, 7}}},
      {"unsorted, overlapping and adjacent ranges merge", rhcRanges({{7, 9}, {1, 3}, {2, 5}, {6, 6}, {20, 21}}),
       RangeList{{1, 9}, {20, 21}}},
      {"a range inside another", rhcRanges({{0, 10}, {3, 4}}), RangeList{{0, 10}}},
      {"the top of the height range", rhcRanges({{2147483646, 2147483647}, {0, 0}}),
       RangeList{{0, 0}, {2147483646, 2147483647}}},
      {"unsigned and whole float numbers",
       RpcValue(rpcquarn::RpcList{RpcValue(rpcquarn::RpcObject{{"bottom", RpcValue(uint64_t{4})}, {"TOP", RpcValue(6.0)}})}),
       RangeList{{4, 6}}},
      {"bottom above top", rhcRanges({{5, 4}}), std::nullopt},
      {"negative bottom", rhcRanges({{-1, 4}}), std::nullopt},
      {"top past the height range", rhcRanges({{0, 2147483648LL}}), std::nullopt},
      {"a fraction", RpcValue(rpcquarn::RpcList{RpcValue(rpcquarn::RpcObject{{"Bottom", RpcValue(0.5)}, {"Top", RpcValue(1)}})}),
       std::nullopt},
      {"a text bound", RpcValue(rpcquarn::RpcList{RpcValue(rpcquarn::RpcObject{{"Bottom", RpcValue("1")}, {"Top", RpcValue(1)}})}),
       std::nullopt},
      {"a range that is no object", RpcValue(rpcquarn::RpcList{RpcValue(int64_t{3})}), std::nullopt},
      {"a text", RpcValue("1-3"), std::nullopt},
  };
  // The merging row can be followed by hand: 1-3 and 2-5 overlap and give 1-5, height 6 touches it
  // and gives 1-6, and 7-9 touches that and gives 1-9. 20-21 stays apart because heights 10 to 19
  // are missing.
  for (const row& r : rows) {
    Result<HeightChunks> got = rpcchain::HeightChunksFromValue(&r.in);
    if (!r.want) {
      EXPECT_FALSE(got.ok()) << r.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().text();
    EXPECT_EQ(rhcRangesOf(*got), *r.want) << r.name;
    // The written form reads back to the same list.
    const RpcValue written = rpcchain::HeightChunksToValue(*got);
    // Writing and reading again must change nothing, because the list is already sorted and merged
    // after the first read.
    Result<HeightChunks> back = rpcchain::HeightChunksFromValue(&written);
    ASSERT_TRUE(back.ok()) << r.name;
    EXPECT_EQ(*back, *got) << r.name;
  }

  // The range bound is checked before any range is read.
  RangeList many;
  // There are 1001 ranges, one past the bound, and each has its bottom above its top (1 over 0, 4
  // over 3). Each would be refused on its own, so the error text shows which check came first.
  for (int64_t i = 0; i <= static_cast<int64_t>(rpcchain::kChainMaxHeightRanges); ++i) many.emplace_back(3 * i + 1, 3 * i);
  const RpcValue tooMany = rhcRanges(many);
  Result<HeightChunks> refused = rpcchain::HeightChunksFromValue(&tooMany);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 matches only at the start of the text, so this is a prefix test that
  // leaves the rest of the message open.
  EXPECT_EQ(refused.error().text().rfind("too many height ranges", 0), 0u) << refused.error().text();
  many.pop_back();
  // Turns the 1000 ranges left into single heights 1, 4, 7 and so on. Two heights are missing
  // between neighbours, so none merge and the list is at the bound both as given and as read.
  for (auto& [b, t] : many) t = b;
  const RpcValue atLimit = rhcRanges(many);
  EXPECT_TRUE(rpcchain::HeightChunksFromValue(&atLimit).ok());
}

TEST(RpcChainForms, TransactionTexts) {
  // Every length of the written form pads to whole groups and reads back.
  const std::vector<TxPtr> chain = rhcChain(0, 3);
  for (const TxPtr& tx : chain) {
    // Base64 padding depends on the written length modulo 3, which is why three data lengths in a
    // row are tried.
    for (int extra = 0; extra < 3; ++extra) {
      auto post = std::make_shared<types::TxPostData>();
      post->Type = types::TX_POST_DATA;
      post->Height = tx->Height;
      post->Data = types::BinData(types::Bytes(static_cast<size_t>(extra), 0x5a));
      for (const TxPtr& t : {tx, TxPtr(post)}) {
        const std::string text = rhcText(t);
        EXPECT_EQ(text.size() % 4, 0u) << text;
        // A second reader of the same text, apart from TxsFromBase64List, so a fault shared by the
        // writer and the list reader would not go unseen.
        auto [direct, derr] = types::UnmarshalBase64ToTx(text);
        ASSERT_FALSE(derr) << derr.text();
        const RpcValue one(rpcquarn::RpcList{RpcValue(text)});
        Result<std::vector<TxPtr>> got = rpcchain::TxsFromBase64List(&one);
        ASSERT_TRUE(got.ok()) << got.error().text();
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ(rhcText((*got)[0]), text);
        // Equal text shows that the written form survived. Equal link hashes show that the
        // transaction read can still take its place in a chain.
        EXPECT_EQ(*types::CalculateLinkHash((*got)[0].get()), *types::CalculateLinkHash(t.get()));
      }
    }
  }

  const std::string good = rhcText(chain[0]);
  // A text that needs padding: a data post of one of three lengths.
  std::string unpadded;
  // Stops at the first data length whose text ends in padding, then cuts the text at its first
  // '='. The result lacks nothing but the padding, so the row that uses it tests that rule alone.
  for (int extra = 0; extra < 3 && unpadded.empty(); ++extra) {
    auto post = std::make_shared<types::TxPostData>();
    post->Type = types::TX_POST_DATA;
    post->Data = types::BinData(types::Bytes(static_cast<size_t>(extra), 0x5a));
    const std::string t = rhcText(post);
    if (t.back() == '=') unpadded = t.substr(0, t.find('='));
  }
  // Without this, a text that never needed padding would leave an empty string, and the row named
  // unpadded would test something else.
  ASSERT_FALSE(unpadded.empty());
  types::Buffer longer;
  ASSERT_FALSE(types::WriteTx(chain[0], longer));
  types::Bytes withTail = longer.Data();
  // One byte follows a whole transaction, and the text is then padded to whole groups. The base64
  // is well formed, so what remains to refuse is the byte left over after the read.
  withTail.push_back(0);
  std::string tailText = types::EncodeBase64(withTail);
  while (tailText.size() % 4) tailText.push_back('=');

  struct row {
    const char* name;
    RpcValue in;
    size_t want;  // transactions read; SIZE_MAX: refused
  } rows[] = {
      {"absent", RpcValue(), 0},
      {"empty list", RpcValue(rpcquarn::RpcList{}), 0},
      {"two texts in order", RpcValue(rpcquarn::RpcList{RpcValue(good), RpcValue(rhcText(chain[1]))}), 2},
      {"unpadded", RpcValue(rpcquarn::RpcList{RpcValue(unpadded)}), SIZE_MAX},
      {"padding inside", RpcValue(rpcquarn::RpcList{RpcValue("AA==" + good)}), SIZE_MAX},
      {"not base64", RpcValue(rpcquarn::RpcList{RpcValue("!!!!")}), SIZE_MAX},
      {"bytes after the transaction", RpcValue(rpcquarn::RpcList{RpcValue(tailText)}), SIZE_MAX},
      {"a cut transaction", RpcValue(rpcquarn::RpcList{RpcValue(good.substr(0, 8))}), SIZE_MAX},
      {"a good text and then a number", RpcValue(rpcquarn::RpcList{RpcValue(good), RpcValue(int64_t{1})}), SIZE_MAX},
      {"no list", RpcValue(good), SIZE_MAX},
  };
  // Refused rows are kept well formed in other respects. "AA==" before a good text keeps the
  // length a multiple of four, and the first 8 characters of a good text are whole groups that
  // decode to 6 bytes, too few for the transaction.
  for (const row& r : rows) {
    Result<std::vector<TxPtr>> got = rpcchain::TxsFromBase64List(&r.in);
    if (r.want == SIZE_MAX) {
      EXPECT_FALSE(got.ok()) << r.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().text();
    ASSERT_EQ(got->size(), r.want) << r.name;
    // Compares by position with chain, so a row that is to be read must list its transactions from
    // chain[0] on, in order.
    for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i]->Height, chain[i]->Height) << r.name;
  }

  // The count bound comes before any decoding: texts that would not decode
  // are refused for their number.
  rpcquarn::RpcList bad(static_cast<size_t>(rpcchain::kChainMaxTxsPerCall + 1), RpcValue("!!!!"));
  const RpcValue tooMany(std::move(bad));
  Result<std::vector<TxPtr>> refused = rpcchain::TxsFromBase64List(&tooMany);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("too many transactions", 0), 0u) << refused.error().text();
}

// Every command of the group: no node, and data that is no parameter record.
TEST(RpcChainHandlers, NodeAbsentAndNoParameterRecord) {
  RpcHandlerFixture f;
  struct row {
    int fn;
    const char* record;
  } rows[] = {{41, "RpcSubscribeAddressResult"}, {42, "RpcFindDuplicateSubscriberResult"},
              {43, "RpcQueryAddressResult"},     {44, "RpcCheckAddressExistResult"},
              {65, "HeightsResult"},             {66, "HeightsResult"},
              {67, "DownloadAccountTxsResult"},  {68, "UploadAccountTxsResult"},
              {69, "RpcReadTxListWithProofResult"}};
  // The node is present in this first pass, so the refusal comes from the parameters: once a text
  // where a record belongs, once no data at all. The answer still has the record name of its
  // command.
  for (const row& r : rows) {
    auto rec = f.Record(r.fn, std::any(RpcValue("not a record")));
    ASSERT_TRUE(rec) << r.fn;
    EXPECT_EQ(rec->Name, r.record) << r.fn;
    EXPECT_EQ(ErrText(rec), "invalid input parameters") << r.fn;
    rec = f.Record(r.fn, std::any());
    EXPECT_EQ(ErrText(rec), "invalid input parameters") << r.fn;
  }
  // The second pass sends a real record and takes the node away. Commands 41 to 44 are asked with
  // an Account field, which is not the key they read elsewhere in these tests, so the missing node
  // must be reported before the fields are looked at.
  f.haveNode = false;
  for (const row& r : rows) {
    auto rec = f.Record(r.fn, std::any(Rec({{"Account", f.g.keys.addr.EncodeToString()}})));
    ASSERT_TRUE(rec) << r.fn;
    EXPECT_EQ(rec->Name, r.record) << r.fn;
    EXPECT_EQ(rhcCode(rec), util::cerrors::E_NodeNotReady) << r.fn;
    EXPECT_EQ(ErrText(rec), "node not ready") << r.fn;
  }
}

TEST(RpcChainHandlers, HeightsToDownloadAndToUpload) {
  rhcFixture f;
  // B is held with heights 4..7 and known to no ledger.
  const types::Address B = Addr(2, types::AccountClass_Synthetic);
  f.Hold(B, rhcChain(4, 4));
  const types::Address unknown = Addr(3, types::AccountClass_Synthetic);

  // For the ledger account the node has heights 0 to 7, so a caller with 0-2 and 5 lacks 3-4 and
  // 6-7. For B the held chain is 4 to 7 and grows downwards: the offered range 0-3 ends right
  // below it and is wanted, while 9-12 lies above its top and is not.
  struct row {
    const char* name;
    int fn;
    std::string account;
    RangeList having;
    std::optional<RangeList> want;  // none: an error
    int code;                    // the error's number, -1 for a text
    const char* err;
  } rows[] = {
      {"ledger: what the caller lacks", 65, f.AText, {{0, 2}, {5, 5}}, RangeList{{3, 4}, {6, 7}}, -1, ""},
      {"ledger: the caller has everything", 65, f.AText, {{0, 9}}, RangeList{}, -1, ""},
      {"ledger: the caller holds nothing the node lacks", 66, f.AText, {{2, 5}}, RangeList{}, -1, ""},
      {"held: what the caller lacks", 65, B.EncodeToString(), {{5, 6}}, RangeList{{4, 4}, {7, 7}}, -1, ""},
      {"held: only ranges just below the node's", 66, B.EncodeToString(), {{0, 3}, {9, 12}}, RangeList{{0, 3}}, -1, ""},
      {"an account nobody knows", 65, unknown.EncodeToString(), {}, std::nullopt, util::cerrors::E_InvalidAccount,
       "invalid account"},
      {"an account nobody knows, upload", 66, unknown.EncodeToString(), {}, std::nullopt,
       util::cerrors::E_InvalidAccount, "invalid account"},
      {"no address", 65, "not an address", {}, std::nullopt, -1, "invalid account address"},
      {"a bad range", 65, f.AText, {{3, 1}}, std::nullopt, -1, "invalid height range 0"},
  };
  for (const row& r : rows) {
    auto rec = f.Record(r.fn, std::any(Rec({{"Account", r.account}, {"HeightChunks", rhcRanges(r.having)}})));
    ASSERT_TRUE(rec) << r.name;
    EXPECT_EQ(rec->Name, "HeightsResult");
    if (!r.want) {
      EXPECT_EQ(ErrText(rec), r.err) << r.name;
      EXPECT_EQ(rhcCode(rec), r.code) << r.name;
      continue;
    }
    EXPECT_EQ(ErrText(rec), "") << r.name;
    // Both sides are optional, so an answer without the field differs from an answer with an empty
    // list, which several rows expect.
    EXPECT_EQ(rhcRangesField(rec, "HeightChunks"), r.want) << r.name;
  }
}

TEST(RpcChainHandlers, DownloadTransactions) {
  rhcFixture f;
  const types::Address B = Addr(2, types::AccountClass_Synthetic);
  // rhcChain depends only on its arguments, so without another first link B's transactions would
  // equal A's at heights 0 to 2. Starting from Dig(9) changes the link of the first and so the
  // hashes after it, and the texts show which chain was read.
  const std::vector<TxPtr> bTxs = rhcChain(0, 3, ledger::testing::Dig(9));
  f.Hold(B, bTxs);
  // Uses the height as index, which holds because both chains start at height 0.
  auto textAt = [&](const std::vector<TxPtr>& txs, TxHeight h) { return rhcText(txs[static_cast<size_t>(h)]); };

  // Both ends of a chunk count, so 0 to 1000 is 1001 heights, one past the bound. The full range 0
  // to 2147483647 is 2147483648 heights, which no longer fits a signed 32-bit count.
  struct row {
    const char* name;
    std::string account;
    RpcValue heights;
    RangeList chunks;
    std::vector<int64_t> want;
    bool readError;  // Err carries a read error
    const char* err;  // a refusal before any read ("" none)
  } rows[] = {
      {"heights in the given order", f.AText, rhcIntList({5, 3}), {}, {5, 3}, false, ""},
      {"heights take the place of chunks", f.AText, rhcIntList({0}), {{1, 3}}, {0}, false, ""},
      {"every height of the chunks", f.AText, RpcValue(), {{1, 3}, {7, 7}}, {1, 2, 3, 7}, false, ""},
      {"an empty list of heights means the chunks", f.AText, rhcIntList({}), {{6, 7}}, {6, 7}, false, ""},
      {"a height the node lacks", f.AText, rhcIntList({2, 40, 4}), {}, {2, 4}, true, ""},
      {"a held account from the held chain", B.EncodeToString(), rhcIntList({2, 0}), {}, {2, 0}, false, ""},
      {"no address", "x", rhcIntList({1}), {}, {}, false, "invalid account address"},
      {"a height that is no number", f.AText, RpcValue(rpcquarn::RpcList{RpcValue("1")}), {}, {}, false,
       "invalid Heights: entry 0"},
      {"too many chunk heights", f.AText, RpcValue(), {{0, rpcchain::kChainMaxTxsPerCall}}, {}, false,
       "too many heights: 1001 (at most 1000)"},
      {"a whole height range of chunks", f.AText, RpcValue(), {{0, 2147483647}}, {}, false,
       "too many heights: 2147483648 (at most 1000)"},
  };
  for (const row& r : rows) {
    auto rec = f.Record(67, std::any(Rec({{"Account", r.account}, {"HeightChunks", rhcRanges(r.chunks)}, {"Heights", r.heights}})));
    ASSERT_TRUE(rec) << r.name;
    EXPECT_EQ(rec->Name, "DownloadAccountTxsResult");
    // Checked ahead of the error, so a refused call must also answer with no heights.
    EXPECT_EQ(rhcInts(rec, "Heights"), r.want) << r.name;
    if (*r.err) {
      EXPECT_EQ(ErrText(rec), r.err) << r.name;
      continue;
    }
    // A failed read does not empty the answer. For heights 2, 40 and 4 the error is set, and
    // heights 2 and 4 still come back with their texts in the order asked.
    EXPECT_EQ(!ErrText(rec).empty(), r.readError) << r.name << ": " << ErrText(rec);
    const std::vector<TxPtr>& source = r.account == f.AText ? f.aTxs : bTxs;
    std::vector<std::string> want;
    for (int64_t h : r.want) want.push_back(textAt(source, static_cast<TxHeight>(h)));
    EXPECT_EQ(rhcTexts(rec, "Txs"), want) << r.name;
  }

  // A list of heights past the bound is refused before anything is read.
  std::vector<int64_t> many(static_cast<size_t>(rpcchain::kChainMaxTxsPerCall + 1), 1);
  // The list is height 1 given 1001 times, so the bound is on the entries given and not on
  // distinct heights.
  auto rec = f.Record(67, std::any(Rec({{"Account", f.AText}, {"Heights", rhcIntList(many)}})));
  EXPECT_EQ(ErrText(rec), "too many heights: 1001 (at most 1000)");
  EXPECT_TRUE(rhcTexts(rec, "Txs").empty());
}

TEST(RpcChainHandlers, UploadTransactions) {
  rhcFixture f;
  auto upload = [&](const std::vector<TxPtr>& txs) {
    return f.Record(68, std::any(Rec({{"Account", f.AText}, {"Txs", rhcTextList(txs)}})));
  };
  const auto& a = f.aTxs;

  // Not held: refused with every height failed, highest first.
  auto rec = upload({a[6], a[7]});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, "UploadAccountTxsResult");
  EXPECT_EQ(ErrText(rec), "cannot upload non-holding account tx");
  EXPECT_EQ(rhcInts(rec, "FailedHeights"), (std::vector<int64_t>{7, 6}));

  // From here the account is held but has no transactions yet, so the steps below can build its
  // chain from the top down.
  f.Hold(f.A, {});
  struct step {
    // The steps share one held chain and depend on their order. The first leaves heights 6-7 and
    // the second 4-5 below them. The third offers a height 3 whose hash is not the one a[4] links
    // to, and the fourth offers a height already at the top, so both fail and 4-7 remains.
    const char* name;
    std::vector<TxPtr> txs;
    std::vector<int64_t> failed;
  } steps[] = {
      // The top of an empty held chain is the ledger's own transaction.
      {"the ledger's top starts the held chain", {a[7], a[6]}, {}},
      {"two linked below the held bottom", {a[4], a[5]}, {}},
      {"one that does not link to the held bottom", {rhcChain(3, 1)[0]}, {3}},
      {"above the held top", {a[7]}, {7}},
  };
  for (const step& s : steps) {
    rec = upload(s.txs);
    ASSERT_TRUE(rec) << s.name;
    // A transaction that doesn't fit is reported in FailedHeights without an error. Err is for
    // calls refused as a whole.
    EXPECT_EQ(ErrText(rec), "") << s.name;
    EXPECT_EQ(rhcInts(rec, "FailedHeights"), s.failed) << s.name;
  }
  // With an empty list as what the caller has, the heights to download are all those held, which
  // makes this a way to read the held range.
  Result<HeightChunks> held = f.n.holdTxChain->GetAccountHeightsToDownload(f.A, HeightChunks{});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(rhcRangesOf(*held), (RangeList{{4, 7}}));

  // Bad texts end the call at the first one and store nothing.
  types::Buffer w;
  ASSERT_FALSE(types::WriteTx(a[3], w));
  std::string unpadded = types::EncodeBase64(w.View());
  // The text must not have a whole number of groups. If this transaction happens to need no
  // padding, one more character breaks the length instead.
  if (unpadded.size() % 4 == 0) unpadded += "A";
  // The good text comes first and is a[3], the true neighbour below the held bottom. If
  // transactions were stored while later texts were still being read, the held range would grow to
  // 3-7.
  rec = f.Record(68, std::any(Rec({{"Account", f.AText}, {"Txs", RpcValue(rpcquarn::RpcList{RpcValue(rhcText(a[3])), RpcValue(unpadded)})}})));
  EXPECT_NE(ErrText(rec), "");
  EXPECT_TRUE(rhcInts(rec, "FailedHeights").empty());
  held = f.n.holdTxChain->GetAccountHeightsToDownload(f.A, HeightChunks{});
  EXPECT_EQ(rhcRangesOf(*held), (RangeList{{4, 7}})) << "nothing of a refused batch is stored";

  rec = f.Record(68, std::any(Rec({{"Account", "x"}, {"Txs", rhcTextList({a[0]})}})));
  EXPECT_EQ(ErrText(rec), "invalid account address");
}

TEST(RpcChainHandlers, TransactionProof) {
  rhcFixture f;
  const auto& a = f.aTxs;
  // An empty account stands for A, so a row names an account only where the address itself is
  // under test.
  auto proof = [&](RpcValue txs, RpcValue count, std::string account = "") {
    return f.Record(69, std::any(Rec({{"Account", account.empty() ? f.AText : account}, {"Txs", std::move(txs)}, {"Count", std::move(count)}})));
  };
  // The two large counts are refused differently: 1001 is a readable count past the bound, while 2
  // to the power 40 does not fit the height range and is an invalid parameter, as is a count given
  // as text.
  struct row {
    const char* name;
    RpcValue txs;
    RpcValue count;
    std::string account;
    const char* err;
  } rows[] = {
      {"count 0", rhcTextList({a[2]}), RpcValue(0), "", "transactions should be provided"},
      {"count 2 and no transactions", RpcValue(), RpcValue(2), "", "transactions should be provided"},
      {"negative count", rhcTextList({a[2]}), RpcValue(-1), "", "transactions should be provided"},
      {"no address", rhcTextList({a[2]}), RpcValue(1), "x", "invalid sender address"},
      {"count past the bound", rhcTextList({a[2]}), RpcValue(rpcchain::kChainMaxTxsPerCall + 1), "",
       "too many transactions: 1001 (at most 1000)"},
      {"count past the height range", rhcTextList({a[2]}), RpcValue(int64_t{1} << 40), "", "invalid Count"},
      {"count as text", rhcTextList({a[2]}), RpcValue("2"), "", "invalid Count"},
  };
  for (const row& r : rows) {
    auto rec = proof(r.txs, r.count, r.account);
    ASSERT_TRUE(rec) << r.name;
    EXPECT_EQ(rec->Name, "RpcReadTxListWithProofResult");
    EXPECT_EQ(ErrText(rec), r.err) << r.name;
  }
  auto rec = proof(RpcValue(rpcquarn::RpcList{RpcValue("!!!!")}), RpcValue(1));
  EXPECT_NE(ErrText(rec), "");
  EXPECT_NE(ErrText(rec), "transactions should be provided") << "a bad text ends the call before the proof";

  // Without a validated world round state nothing is proven.
  ASSERT_FALSE(f.n.worldInfo->GetLatestValidatedWorldRoundState());
  // The address, the text and the count are all good here, so the missing world round state is the
  // one thing left to refuse.
  rec = proof(rhcTextList({a[2]}), RpcValue(2));
  EXPECT_EQ(ErrText(rec), "invalid latest validated wrs");

  // The ledger's trie at round 20 under a validated round state, and a
  // validated world round state of next round 22 whose difference puts the
  // shard at round 20: a proof of heights 2 and 3 verifies.
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = f.l.GetAccountsSnapshot(20);
  ASSERT_TRUE(snap && snap->extmpt);
  auto rs = std::make_shared<ledger::roundstate::RoundState>();
  rs->Core.NextRound = 20;
  rs->Core.PrevNextRound = 19;
  // The round state must carry the root of this very snapshot, because the proof leads from the
  // transactions up to that hash.
  rs->Core.AcctHash = snap->GetRootHash();
  rs->Proposer = Addr(90);
  f.l.roundStates.rsChain.pushRoundState(rs.get());
  ledger::world::WorldInfo& world = *f.n.worldInfo;
  world.shards[0]->latestVRS = rs;
  // The world has one shard in this setup, so the world root is built over a list with a single
  // root at index 0.
  std::vector<types::Digest> roots{rs->Core.AcctHash};
  auto w = std::make_shared<ledger::world::WorldRoundState>();
  w->Core.NextRound = 22;
  w->Core.PrevNextRound = 21;
  w->Core.RootHash = types::GenerateProofFromDigestArray(nullptr, roots, 0, true).second;
  w->Core.Height = 22;
  // The shard's round is the world's next round less this difference: 22 - 2 = 20, the NextRound
  // of the round state above. Change one of the three numbers and the others must follow.
  w->Core.RoundDiffs = ledger::difflist::DiffList({2});
  ASSERT_TRUE(world.StoreWorldRoundState(*w));
  world.installWorldRoundState(w);

  // One text with a count of 2: the text names the first transaction, at height 2, and the count
  // takes in the one above it, so the answer holds a[2] and a[3].
  rec = proof(rhcTextList({a[2]}), RpcValue(2));
  ASSERT_TRUE(rec);
  ASSERT_EQ(ErrText(rec), "");
  EXPECT_EQ(FieldText(rec, "Account"), f.AText);
  // One more than the world round state's next round, 22 + 1.
  EXPECT_EQ(rec->Fields.GetInt("CheckRoundP1"), 23);
  const std::vector<std::string> jsons = rhcTexts(rec, "Txs");
  ASSERT_EQ(jsons.size(), 2u);
  // Rebuilds the proof as a client would, with the transactions parsed from the JSON texts of the
  // answer. A field lost in that form and covered by the proof would make the check fail.
  ledger::store::TxListWithProof back;
  back.Addr = f.A;
  back.CheckRoundP1 = 23;
  for (size_t i = 0; i < jsons.size(); ++i) {
    EXPECT_EQ(jsons[i], rpch::TxToJsonStr(a[2 + i]));
    auto [tx, err] = types::UnmarshalJsonToTx(jsons[i]);
    ASSERT_FALSE(err) << err.text();
    back.Txs.push_back(tx);
  }
  // UnmarshalJSON reads a JSON string with its quotes, and the answer's field holds the bare text,
  // so the quotes are put back.
  ASSERT_FALSE(back.Proof.UnmarshalJSON("\"" + FieldText(rec, "Proof") + "\""));
  auto [ok, verr] = f.n.VerifyTxListWithProof(back);
  EXPECT_FALSE(verr) << verr.text();
  EXPECT_TRUE(ok);
}

TEST(RpcChainHandlers, SubscriptionsAndAddresses) {
  RpcHandlerFixture f;
  const types::Address host = f.g.keys.addr;
  const std::string hostText = host.EncodeToString();
  // No account is created for this address, so it serves as the absent one in the queries below.
  const types::Address other = Addr(7);
  // The text of the key address alone, which is what commands 43 and 44 take. Sending the full
  // address text to 43 is one of the bad cases below.
  auto keyText = [](const types::Address& a) {
    const types::KeyAddress k = a.GetKeyAddress();
    return types::EncodeBase32NoPad(types::ByteView(k.data(), k.size()));
  };
  const std::string addr41 = hostText.substr(0, 41);

  // Bad address texts: numbered error 18 for every command.
  struct bad {
    int fn;
    const char* key;
    std::string text;
  } bads[] = {{41, "Published", addr41}, {42, "Published", addr41}, {42, "Published", ""},
              {43, "Addr", keyText(host).substr(0, 31)}, {43, "Addr", hostText},
              {44, "KeyAddr", "not a key address"}, {44, "KeyAddr", ""}};
  for (const bad& b : bads) {
    // Add is sent with a valid value throughout, so that command 41 fails for its address and not
    // for its flag.
    auto rec = f.Record(b.fn, std::any(Rec({{b.key, b.text}, {"Add", true}})));
    ASSERT_TRUE(rec) << b.fn << " " << b.text;
    EXPECT_EQ(rhcCode(rec), util::cerrors::E_InvalidAddr) << b.fn << " " << b.text;
    EXPECT_EQ(ErrText(rec), "invalid addr") << b.fn;
  }

  // Unsubscribing what was never subscribed changes nothing; the
  // duplicate check then finds no channel.
  auto rec = f.Record(41, std::any(Rec({{"Published", other.EncodeToString()}, {"Add", false}})));
  EXPECT_EQ(ErrText(rec), "");
  rec = f.Record(42, std::any(Rec({{"Published", other.EncodeToString()}})));
  EXPECT_EQ(ErrText(rec), "no channel");
  EXPECT_EQ(rec->Fields.GetBool("Exist"), false);
  // The flag must be a boolean. A text such as "yes" is not converted but refuses the whole
  // record.
  rec = f.Record(41, std::any(Rec({{"Published", other.EncodeToString()}, {"Add", "yes"}})));
  EXPECT_EQ(ErrText(rec), "invalid input parameters");
  // The channel is joined later: the call answers at once, without error,
  // even where the node cannot join (this bus has no channels).
  rec = f.Record(41, std::any(Rec({{"Published", hostText}, {"Add", true}})));
  EXPECT_EQ(ErrText(rec), "");

  // A key address of the local ledger: its full address, at once.
  std::optional<std::any> once = f.Call(43, std::any(Rec({{"Addr", keyText(host)}})), 0);
  ASSERT_TRUE(once) << "answered without waiting for the network";
  rec = std::any_cast<rpcquarn::RpcRecordPtr>(*once);
  EXPECT_EQ(ErrText(rec), "");
  EXPECT_EQ(FieldText(rec, "Addr"), hostText);
  // A key address of the local shard that no account has: no address.
  rec = f.Record(43, std::any(Rec({{"Addr", keyText(other)}})));
  // Not finding an account is a normal answer: no error and an empty address. Callers have to look
  // at Addr, not at Err, to tell the cases apart.
  EXPECT_EQ(ErrText(rec), "");
  EXPECT_EQ(FieldText(rec, "Addr"), "");

  // An existing account exists; an absent key address of the local shard
  // would get the current creation hour.
  rec = f.Record(44, std::any(Rec({{"KeyAddr", keyText(host)}})));
  EXPECT_EQ(ErrText(rec), "");
  EXPECT_EQ(FieldText(rec, "Addr"), hostText);
  EXPECT_EQ(rec->Fields.GetBool("Exist"), true);

  const types::KeyAddress absentKey = other.GetKeyAddress();
  // The hour may turn while the call runs, so it is read before and after, and the answer may
  // match either. The mask keeps the low 24 bits, the form in which the address's own value is
  // compared.
  const types::AgeTimeUnitNum before = types::GetCurrentATU() & 0xFFFFFF;
  rec = f.Record(44, std::any(Rec({{"KeyAddr", keyText(other)}})));
  const types::AgeTimeUnitNum after = types::GetCurrentATU() & 0xFFFFFF;
  EXPECT_EQ(ErrText(rec), "");
  EXPECT_EQ(rec->Fields.GetBool("Exist"), false);
  types::Address got{};
  ASSERT_FALSE(got.DecodeFromString(FieldText(rec, "Addr"))) << FieldText(rec, "Addr");
  // The address offered for an absent account must keep the key address that was asked for; the
  // creation hour is what the node adds.
  EXPECT_EQ(got.GetKeyAddress(), absentKey);
  EXPECT_TRUE(got.GetATU() == before || got.GetATU() == after) << got.GetATU() << " not " << before;
}

}  // namespace
}  // namespace qc::node::rpc::rpcchaintest
