/*
 * Checks contract transactions, their lists, the body and the block through their public
 * interface. Two builders supply one transaction of each sort, native and kind 127. The list tests
 * run them through encoding and decoding, then feed altered entries and compare both the error and
 * what is left in the target. The block test keeps its own pointer to the header, so it can change
 * the header after the hash has been cached. Each test builds its own data, so they can run in any
 * order.
 */
#include "vmengine/evmengine/vmtypes/block.h"

#include <gtest/gtest.h>

#include "types/tx/tx.h"
#include "types/tx/txkinds.h"
#include "vmengine/evmengine/vmtypes/ethtx_test.h"

namespace qc::vmengine::evmengine::vmtypes {
namespace {

// Leaves Balance unset and the token lists empty, so the list tests also cover absent values.
// Different marks in TxHash, Contract and Sender make swapped fields show up in the comparison.
TransactionPtr nativeExec() {
  types::TxBase b;
  b.Type = types::TX_TRANSFER_COIN;
  b.Height = 3;
  b.Round = 40;
  auto t = std::make_shared<Transaction>();
  t->Inner = types::CreateTxData(b);
  t->TxType = static_cast<uint8_t>(b.Type);
  t->TxHash[0] = 0x11;
  t->Contract[23] = 2;
  t->Sender[0] = 0x55;
  t->CallFunc = {1, 2, 3};
  t->Amount = BigInt(700);
  t->FuelLimit = BigInt(9);
  return t;
}

TransactionPtr ethExec() {
  EthAddress from{};
  // SignedEthTx fills from while the arguments are evaluated. NewVmeTransaction takes from by
  // reference and reads it only in its body, so the order of evaluation does not matter. The
  // wrapper is built first because the entry's hash and sender are copied from it and must agree
  // with it to decode.
  auto w = NewVmeTransaction(testing::SignedEthTx(6, 3, &from), from);
  auto t = std::make_shared<Transaction>();
  t->TxType = TX_VME_TRANSACTION;
  t->TxHash = w->Hash();
  t->Sender = from.ToAddress();
  t->Contract = w->Target();
  t->Inner = w;
  t->Balance = BigInt(1);
  types::TokenID a{}, b{};
  a[0] = 1;
  b[0] = 2;
  t->TokensID = {a, b};
  t->TokenAmounts = {BigInt(10), BigInt(20)};
  t->TokenBalances = {BigInt(100), BigInt(200)};
  return t;
}

Result<std::vector<uint8_t>> encodeList(const Transactions& txs) { return rlp::EncodeToBytes(txs); }

TEST(VmBlock, TransactionListRoundTrip) {
  Transactions txs{nativeExec(), ethExec()};
  auto bytes = encodeList(txs);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  auto list = rlp::SplitList(*bytes);
  ASSERT_FALSE(list.err);
  EXPECT_TRUE(list.rest.empty());
  // 13 items for the native entry plus 16 for the kind-127 entry: neither has a list around it, so
  // the count runs over both.
  EXPECT_EQ(*rlp::CountValues(list.content), 29);

  Transactions back;
  ASSERT_FALSE(rlp::DecodeBytes(*bytes, &back));
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i]->Inner->Type, txs[i]->Inner->Type);
    EXPECT_EQ(back[i]->TxType, txs[i]->TxType);
    EXPECT_EQ(back[i]->TxHash, txs[i]->TxHash);
    EXPECT_EQ(back[i]->Contract, txs[i]->Contract);
    EXPECT_EQ(back[i]->Sender, txs[i]->Sender);
    EXPECT_EQ(back[i]->CallFunc, txs[i]->CallFunc);
    // ethExec leaves Amount unset; value_or lets an absent amount and a zero compare equal.
    EXPECT_EQ(back[i]->Amount.value_or(BigInt(0)), txs[i]->Amount.value_or(BigInt(0)));
    EXPECT_EQ(back[i]->TokenBalances, txs[i]->TokenBalances);
  }
  EXPECT_EQ(back[0]->Inner->Height, 3);
  EXPECT_EQ(dynamic_cast<const VmeTransaction&>(*back[1]->Inner).Hash(), txs[1]->TxHash);

  Body body{txs};
  auto bb = rlp::EncodeToBytes(body);
  ASSERT_TRUE(bb.ok());
  auto outer = rlp::SplitList(*bb);
  // The body has one field, so its list holds one item, the transaction list, and not the 29 items
  // inside it.
  EXPECT_EQ(*rlp::CountValues(outer.content), 1);
}

TEST(VmBlock, RefusesUnequalTokenListsAndWrongKinds) {
  auto t = ethExec();
  // Two ids and two amounts now face one balance, and the encoder itself must refuse that.
  t->TokenBalances.pop_back();
  EXPECT_TRUE(encodeList(Transactions{t}).error());

  // A native record whose written kind differs from its code.
  auto bytes = *encodeList(Transactions{nativeExec()});
  auto list = rlp::SplitList(bytes);
  ASSERT_EQ(list.content[0], static_cast<uint8_t>(types::TX_TRANSFER_COIN));
  // content is a view into bytes, so the pointer difference is the offset of the first kind code,
  // just after the list prefix. RLP writes a small number as the byte itself, so replacing it
  // keeps every length valid and only the kind disagrees.
  bytes[list.content.data() - bytes.data()] = static_cast<uint8_t>(types::TX_TRANSFER_COIN + 1);
  Transactions back;
  EXPECT_TRUE(rlp::DecodeBytes(bytes, &back));
}

// A peer's kind-127 entry carries the hash and sender of its Ethereum
// transaction twice: in the wrapper, checked against the signed transaction,
// and as the entry's own TxHash and Sender, which must be the same.
TEST(VmBlock, WrappedEntryCarriesItsTransactionsHashAndSender) {
  // Each change touches only the entry's own fields and leaves the wrapper valid, so a refusal
  // must come from comparing the two. Setting Sender[0] keeps bytes 4..23 correct: a comparison of
  // the 20 address bytes alone would let it pass.
  struct Case {
    const char* name;
    void (*change)(Transaction&);
    const Error* want;  // none: the entry decodes
  } cases[] = {
      {"honest", [](Transaction&) {}, nullptr},
      {"outer hash changed", [](Transaction& t) { t.TxHash[31] ^= 1; }, &ErrTxHashMismatch},
      {"outer hash of another transaction",
       [](Transaction& t) { t.TxHash = EthTxHash(testing::SignedEthTx(7, 3, nullptr)); }, &ErrTxHashMismatch},
      {"outer sender changed", [](Transaction& t) { t.Sender[23] ^= 1; }, &ErrTxSenderMismatch},
      {"outer sender with bytes above the Ethereum address", [](Transaction& t) { t.Sender[0] = 1; },
       &ErrTxSenderMismatch},
      {"outer sender is the target", [](Transaction& t) { t.Sender = t.Contract; }, &ErrTxSenderMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ethExec();
    c.change(*t);
    // The encoder writes the entry as it is given.
    auto entry = testing::EncodeItems(*t);
    ASSERT_TRUE(entry.ok()) << entry.error().text();
    Transaction one;
    Error err = testing::DecodeItems(*entry, one);
    // The changed entry sits between two good ones, so the list decoder has already read one entry
    // when it meets the refusal.
    const Transactions list{nativeExec(), t, nativeExec()};
    auto listBytes = encodeList(list);
    ASSERT_TRUE(listBytes.ok()) << listBytes.error().text();
    // Starts with an entry, so that an empty list after a refusal shows it was cleared and not
    // merely never filled.
    Transactions back{nativeExec()};
    Error listErr = rlp::DecodeBytes(*listBytes, &back);
    auto bodyBytes = rlp::EncodeToBytes(Body{list});
    ASSERT_TRUE(bodyBytes.ok()) << bodyBytes.error().text();
    Body body;
    Error bodyErr = rlp::DecodeBytes(*bodyBytes, &body);

    if (!c.want) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(one.TxHash, t->TxHash);
      EXPECT_EQ(one.Sender, t->Sender);
      // Equal bytes on encoding again also cover the fields that are not compared one by one.
      EXPECT_EQ(*testing::EncodeItems(one), *entry);
      ASSERT_FALSE(listErr) << listErr.text();
      ASSERT_EQ(back.size(), 3u);
      EXPECT_EQ(*encodeList(back), *listBytes);
      ASSERT_FALSE(bodyErr) << bodyErr.text();
      EXPECT_EQ(*rlp::EncodeToBytes(body), *bodyBytes);
      continue;
    }
    // Refused with the wrapper's own texts, and nothing of it handed out.
    EXPECT_EQ(err.text(), c.want->text());
    EXPECT_EQ(one.Inner, nullptr);
    EXPECT_EQ(one.TxHash, Hash{});
    EXPECT_EQ(one.Sender, types::Address{});
    EXPECT_EQ(listErr.text(), c.want->text());
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(bodyErr.text(), c.want->text());
    EXPECT_TRUE(body.Txs.empty());
  }
}

TEST(VmBlock, TokensAreCopies) {
  auto t = ethExec();
  auto tokens = t->GetTokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].TokenID, t->TokensID[0]);
  EXPECT_EQ(tokens[1].TokenValueA, types::CurrencyFromI64(20));
  EXPECT_EQ(tokens[1].TokenValueB, types::CurrencyFromI64(200));
  // The amount was 20 when GetTokens ran, and 99 must not reach the result.
  t->TokenAmounts[1] = 99;
  EXPECT_EQ(tokens[1].TokenValueA, types::CurrencyFromI64(20));
  EXPECT_TRUE(Transaction().GetTokens().empty());
}

TEST(VmBlock, HashIsCachedAndAccessors) {
  auto h = std::make_shared<Header>();
  h->Root[0] = 1;
  h->Time = 5;
  auto tx = ethExec();
  // The block holds the same Header object as h, which is why the test can change it underneath
  // the block.
  Block b(h, Transactions{tx});
  EXPECT_EQ(b.NumberU64(), 0u);
  const Hash first = b.GetHash();
  EXPECT_EQ(first, h->GetHash());
  h->Root[0] = 2;  // a later change does not reach the cached hash
  EXPECT_EQ(b.GetHash(), first);
  EXPECT_EQ(b.BlockHash(), first);
  EXPECT_NE(h->GetHash(), first);
  EXPECT_EQ(b.GetTransaction(tx->TxHash), tx);
  EXPECT_EQ(b.GetTransaction(Hash{}), nullptr);

  // An empty list still counts as receipts: this call finds none and returns true, the next finds
  // the empty list, replaces it and returns false.
  EXPECT_TRUE(b.RestoreReceipts({}));
  auto log = std::make_shared<evm::core::types::Log>();
  EXPECT_FALSE(b.RestoreReceipts({log}));
  ASSERT_TRUE(b.Receipts().has_value());
  EXPECT_EQ(b.Receipts()->size(), 1u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmtypes
