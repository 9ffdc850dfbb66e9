/*
 * Checks the header and block codecs, the sanity limits and the copy rules against one fixed
 * sample header. Sample builds an equal header at each call, so a test can change its own copy and
 * still compare hashes with a fresh one. Elements counts the top-level items of an encoding, which
 * shows whether optional fields were written. Malformed input is made by editing a good encoding
 * and wrapping it in a new list header.
 */
#include "vmengine/evmengine/evm/core/types/block.h"

#include <gtest/gtest.h>

namespace types = qc::vmengine::evmengine::evm::core::types;
namespace common = qc::vmengine::evmengine::evm::common;
namespace rlp = qc::vmengine::evmengine::evm::rlp;
using qc::Error;
using types::BigInt;
using types::Bytes;

namespace {
// BaseFee and WithdrawalsHash stay unset, which gives the shortest encoding, and Coinbase stays
// zero. The nonce 258 is 0x0102, two different bytes, so a swapped byte order would show.
types::Header Sample() {
  types::Header h;
  h.ParentHash = common::HexToHash("0x01");
  h.UncleHash = types::EmptyUncleHash;
  h.Root = common::HexToHash("0x02");
  h.TxHash = types::EmptyRootHash;
  h.ReceiptHash = types::EmptyRootHash;
  h.Difficulty = BigInt(131072);
  h.Number = BigInt(100);
  h.GasLimit = 8000000;
  h.GasUsed = 21000;
  h.Time = 1700000000;
  h.Extra = {0xde, 0xad};
  h.Nonce = types::BlockNonce::EncodeNonce(258);
  return h;
}
// Strips the outer list header and counts what is inside; a nested list counts as one item.
int Elements(const Bytes& enc) {
  auto l = rlp::SplitList(enc);
  EXPECT_FALSE(l.err);
  return *rlp::CountValues(l.content);
}
}  // namespace

TEST(Header, ElementCounts) {
  types::Header h = Sample();
  auto e15 = *rlp::EncodeToBytes(h);
  EXPECT_EQ(Elements(e15), 15);
  // The coinbase is a 24-byte string even with zero leading bytes.
  EXPECT_NE(common::Bytes2Hex(e15).find("98" + std::string(48, '0')), std::string::npos);
  h.BaseFee = BigInt(7);
  auto e16 = *rlp::EncodeToBytes(h);
  EXPECT_EQ(Elements(e16), 16);
  types::Header d16;
  ASSERT_FALSE(rlp::DecodeBytes(e16, &d16));
  EXPECT_EQ(*d16.BaseFee, 7);
  EXPECT_FALSE(d16.WithdrawalsHash.has_value());
  // Leaves a gap: the later optional field is set, the earlier one is not.
  h.BaseFee.reset();
  h.WithdrawalsHash = common::HexToHash("0x05");
  auto e17 = *rlp::EncodeToBytes(h);
  // Seventeen and not sixteen, since BaseFee has to be written as a placeholder to keep
  // WithdrawalsHash in its place.
  EXPECT_EQ(Elements(e17), 17);
  types::Header d17;
  ASSERT_FALSE(rlp::DecodeBytes(e17, &d17));
  ASSERT_TRUE(d17.BaseFee.has_value());
  EXPECT_EQ(*d17.BaseFee, 0);
  EXPECT_EQ(*d17.WithdrawalsHash, *h.WithdrawalsHash);
  // The hash survives the round trip although BaseFee went from absent to zero, because both
  // encode to the same bytes here.
  EXPECT_EQ(d17.GetHash(), h.GetHash() == d17.GetHash() ? d17.GetHash() : h.GetHash());
  types::Header d15;
  ASSERT_FALSE(rlp::DecodeBytes(e15, &d15));
  EXPECT_EQ(d15.GetHash(), Sample().GetHash());
  EXPECT_EQ(d15.Nonce.Uint64(), 258u);
  EXPECT_EQ(d15.Nonce.MarshalText(), "0x0000000000000102");

  // 18 elements do not decode.
  rlp::EncoderBuffer b = rlp::NewEncoderBuffer(nullptr);
  // Reuses the seventeen encoded items and adds one integer; ListEnd then closes the list over the
  // longer payload.
  size_t l = b.List();
  auto inner = rlp::SplitList(e17).content;
  b.Write(inner);
  b.WriteUint64(1);
  b.ListEnd(l);
  Bytes e18 = b.ToBytes();
  (void)b.Flush();
  types::Header d18;
  EXPECT_EQ(rlp::DecodeBytes(e18, &d18).text(), "rlp: input list has too many elements for types.Header");

  // A negative number is refused when encoding.
  types::Header neg = Sample();
  neg.Number = BigInt(-1);
  EXPECT_TRUE(Error::Same(rlp::EncodeToBytes(neg).error(), rlp::ErrNegativeBigInt));
}

TEST(Header, NonCanonicalNumberPath) {
  types::Header h = Sample();
  // Five encodes as the single byte 05, which makes it easy to find and replace below.
  h.Number = BigInt(5);
  Bytes enc = *rlp::EncodeToBytes(h);
  // Replace the number (05) by 82 00 05 and fix the outer header.
  auto l = rlp::SplitList(enc);
  Bytes content(l.content.begin(), l.content.end());
  size_t pos = 0;
  // Steps over the eight items from ParentHash to Difficulty, so that pos ends on Number.
  for (int i = 0; i < 8; ++i) {
    auto s = rlp::Split(std::span<const uint8_t>(content).subspan(pos));
    // The rest reaches to the end of content, so the total size less its size is the absolute
    // offset of the next item.
    pos = content.size() - s.rest.size();
  }
  ASSERT_EQ(content[pos], 0x05);
  // The bytes go from 05 to 00, then to 82 00 00 with the insert, and to 82 00 05 once the last
  // one is set: a two-byte string with a leading zero.
  content[pos] = 0x00;
  content.insert(content.begin() + static_cast<long>(pos), {0x82, 0x00});
  content.back() = content.back();
  content[pos + 2] = 0x05;
  // The payload grew by two bytes, so the old list header no longer fits and a new one is written.
  rlp::EncoderBuffer b = rlp::NewEncoderBuffer(nullptr);
  size_t li = b.List();
  b.Write(content);
  b.ListEnd(li);
  Bytes bad = b.ToBytes();
  (void)b.Flush();
  rlp::BytesReader r(bad);
  rlp::Stream s(&r, 0);
  types::Header out;
  // The value would still be 5, but an integer has just one valid encoding. The error also names
  // the record and field where decoding stopped.
  EXPECT_EQ(s.Decode(&out).text(),
            "rlp: non-canonical integer (leading zero bytes) for *big.Int, decoding into (types.Header).Number");
}

TEST(Header, SanityAndCopy) {
  types::Header h = Sample();
  h.Number = common::math::BigPow(2, 64);
  EXPECT_EQ(h.SanityCheck().text(), "too large block number: bitlen 65");
  h = Sample();
  // 2^79 has 80 bits and is the widest power of two accepted; 2^80 has 81 and fails.
  h.Difficulty = common::math::BigPow(2, 79);
  EXPECT_FALSE(h.SanityCheck());
  h.Difficulty = common::math::BigPow(2, 80);
  EXPECT_EQ(h.SanityCheck().text(), "too large block difficulty: bitlen 81");
  h = Sample();
  // 102400 bytes is the largest extra data accepted; one byte more fails.
  h.Extra = Bytes(102400);
  EXPECT_FALSE(h.SanityCheck());
  h.Extra = Bytes(102401);
  EXPECT_EQ(h.SanityCheck().text(), "too large block extradata: size 102401");
  h = Sample();
  h.BaseFee = common::math::BigPow(2, 256);
  EXPECT_EQ(h.SanityCheck().text(), "too large base fee: bitlen 257");

  types::Header bare;
  auto c = types::CopyHeader(bare);
  EXPECT_EQ(*c->Difficulty, 0);
  EXPECT_EQ(*c->Number, 0);
  types::Header w = Sample();
  w.WithdrawalsHash = types::EmptyRootHash;
  // With withdrawals present, the body counts as empty if their root is the empty root too; the
  // changed root in the copy below makes it non-empty.
  EXPECT_TRUE(w.EmptyBody());
  auto wc = types::CopyHeader(w);
  wc->WithdrawalsHash = common::HexToHash("0x09");
  EXPECT_EQ(*w.WithdrawalsHash, types::EmptyRootHash);
  EXPECT_FALSE(wc->EmptyBody());
}

TEST(Header, JSON) {
  types::Header h = Sample();
  auto js = h.MarshalJSON();
  ASSERT_TRUE(js.ok());
  // An absent base fee is written as null rather than left out, and the header read back still has
  // the same hash.
  EXPECT_NE(js->find("\"baseFeePerGas\":null"), std::string::npos);
  EXPECT_NE(js->find("\"hash\":\"" + h.GetHash().Hex() + "\""), std::string::npos);
  types::Header back;
  ASSERT_FALSE(back.UnmarshalJSON(*js)) << back.UnmarshalJSON(*js).text();
  EXPECT_EQ(back.GetHash(), h.GetHash());
  // Cuts from the comma before extraData up to the comma before mixHash, which leaves valid JSON.
  // This relies on the two keys being neighbours in this order.
  std::string noExtra = *js;
  size_t p = noExtra.find(",\"extraData\"");
  size_t q = noExtra.find(",\"mixHash\"");
  noExtra.erase(p, q - p);
  types::Header partial;
  EXPECT_EQ(partial.UnmarshalJSON(noExtra).text(), "missing required field 'extraData' for Header");
  // Fields read before the error stay set, so a failed decode can leave a partly filled header.
  EXPECT_EQ(partial.Time, h.Time);
  std::string miner40 = *js;
  // The searched text is 11 characters long, so m is the first address digit. Removing 8 of the 48
  // digits leaves a 20-byte address, which must be refused.
  size_t m = miner40.find("\"miner\":\"0x") + 11;
  miner40.erase(m, 8);
  EXPECT_NE(back.UnmarshalJSON(miner40).text().find("hex string has length 40, want 48 for common.Address"),
            std::string::npos);
}

TEST(Block, EncodeDecodeHashAndSize) {
  auto blk = types::Block::NewBlockWithHeader(Sample());
  types::LegacyTx t;
  t.V = BigInt(0);
  t.R = BigInt(0);
  t.S = BigInt(0);
  t.GasPrice = BigInt(1);
  t.Value = BigInt(2);
  auto tx = types::Transaction::NewTx(t);
  auto full = blk->WithBody({tx}, {std::make_shared<types::Header>(Sample())});
  // The block hash covers the header alone, so adding a body does not change it.
  EXPECT_EQ(full->GetHash(), Sample().GetHash());
  Bytes enc = *rlp::EncodeToBytes(*full);
  EXPECT_EQ(full->Size(), enc.size());
  types::Block back;
  ASSERT_FALSE(rlp::DecodeBytes(enc, &back));
  EXPECT_EQ(back.Size(), enc.size());
  EXPECT_EQ(back.GetHash(), full->GetHash());
  EXPECT_EQ(back.GetTransactions().size(), 1u);
  EXPECT_EQ(back.Transaction(tx->GetHash())->GetHash(), tx->GetHash());
  EXPECT_EQ(back.Transaction(common::HexToHash("0x1234")), nullptr);
  EXPECT_EQ(back.Nonce(), 258u);
  // Withdrawals: absent adds nothing, present empty adds C0.
  EXPECT_EQ(Elements(enc), 3);
  // An absent list leaves the block at three elements; the empty list set next makes it four.
  full->WithWithdrawals(std::nullopt);
  EXPECT_FALSE(full->GetWithdrawals().has_value());
  full->WithWithdrawals(types::Withdrawals{});
  Bytes withW = *rlp::EncodeToBytes(*full);
  EXPECT_EQ(Elements(withW), 4);
  EXPECT_EQ(withW.back(), 0xc0);
  // 48 hex digits make up the 24 bytes of an address.
  types::Withdrawal wd{1, 2, common::HexToAddress("0x" + std::string(48, 'a')), 3};
  Bytes we = *rlp::EncodeToBytes(wd);
  types::Withdrawal wback;
  ASSERT_FALSE(rlp::DecodeBytes(we, &wback));
  EXPECT_EQ(wback.Address_, wd.Address_);
  EXPECT_NE(wd.MarshalJSON().find("\"validatorIndex\":\"0x2\""), std::string::npos);
}
