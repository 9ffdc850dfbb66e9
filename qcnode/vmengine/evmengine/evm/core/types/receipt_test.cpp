#include "vmengine/evmengine/evm/core/types/receipt.h"

#include <gtest/gtest.h>

namespace types = qc::vmengine::evmengine::evm::core::types;
namespace common = qc::vmengine::evmengine::evm::common;
namespace rlp = qc::vmengine::evmengine::evm::rlp;
namespace params = qc::vmengine::evmengine::evm::params;
using qc::Error;
using types::BigInt;
using types::Bytes;

namespace {
std::shared_ptr<types::Log> MakeLog(uint8_t addr, uint8_t topic) {
  auto l = std::make_shared<types::Log>();
  l->Address_.fill(addr);
  l->Topics = {common::HexToHash(std::string("0x") + std::string(2, char('0' + topic % 10)))};
  l->Data = {1, 2};
  return l;
}
}  // namespace

TEST(Bloom, AddTestAndSetBytes) {
  types::Bloom b{};
  common::Address a = common::HexToAddress("0x0102030405060708090a0b0c0d0e0f101112131415161718");
  EXPECT_FALSE(b.Test(a));
  b.Add(a);
  EXPECT_TRUE(b.Test(a));
  common::Address other = a;
  other[0] ^= 0xff;  // differs only in the first four bytes
  types::Bloom b2{};
  b2.Add(other);
  EXPECT_NE(b, b2);
  types::Bloom s{};
  s.fill(0xaa);
  ASSERT_FALSE(s.SetBytes(Bytes(10, 0x01)));
  EXPECT_EQ(s[245], 0xaa);
  EXPECT_EQ(s[246], 0x01);
  EXPECT_EQ(s.SetBytes(Bytes(257, 0)).text(), "bloom bytes too big 256 257");
  types::Bloom back{};
  ASSERT_FALSE(back.UnmarshalText(b.MarshalText()));
  EXPECT_EQ(back, b);
  EXPECT_TRUE(types::BloomLookup(b, a));
}

TEST(Receipt, StatusEncodings) {
  struct Case {
    uint64_t status;
    const char* want;  // hex of the first element
  } cases[] = {{1, "01"}, {0, "80"}, {7, "01"}};
  for (const auto& c : cases) {
    types::Receipt r;
    r.Status = c.status;
    auto bin = r.MarshalBinary();
    ASSERT_TRUE(bin.ok());
    auto list = rlp::SplitList(*bin);
    EXPECT_EQ(common::Bytes2Hex(list.content.subspan(0, 1)), c.want);
    types::Receipt back;
    ASSERT_FALSE(back.UnmarshalBinary(*bin));
    EXPECT_EQ(back.Status, c.status ? 1u : 0u);
  }
  types::Receipt ps;
  ps.PostState = Bytes(32, 9);
  types::Receipt back;
  ASSERT_FALSE(back.UnmarshalBinary(*ps.MarshalBinary()));
  EXPECT_EQ(back.PostState, Bytes(32, 9));
  EXPECT_EQ(back.Status, 0u);
  types::Receipt bad;
  bad.PostState = {2};
  EXPECT_EQ(back.UnmarshalBinary(*bad.MarshalBinary()).text(), "invalid receipt status 02");
}

TEST(Receipt, TypedForms) {
  types::Receipt r;
  r.Type = types::DynamicFeeTxType;
  r.Status = 1;
  r.CumulativeGasUsed = 21000;
  r.Logs = {MakeLog(1, 1)};
  r.Bloom = types::CreateBloom({std::make_shared<types::Receipt>(r)});
  auto bin = *r.MarshalBinary();
  EXPECT_EQ(bin[0], 2);
  auto enc = *rlp::EncodeToBytes(r);
  auto str = rlp::SplitString(enc);
  ASSERT_FALSE(str.err);
  EXPECT_EQ(Bytes(str.content.begin(), str.content.end()), bin);
  types::Receipt back;
  ASSERT_FALSE(rlp::DecodeBytes(enc, &back));
  EXPECT_EQ(back.Type, 2);
  EXPECT_EQ(back.Logs.size(), 1u);
  EXPECT_EQ(back.Logs[0]->Address_, r.Logs[0]->Address_);
  EXPECT_EQ(back.UnmarshalBinary(Bytes{0x01}).text(), "typed receipt too short");
  EXPECT_EQ(back.UnmarshalBinary({}).text(), "typed receipt too short");
  Bytes t3 = bin;
  t3[0] = 3;
  EXPECT_EQ(back.UnmarshalBinary(t3).text(), "transaction type not supported");
  t3[0] = 0;
  EXPECT_EQ(back.UnmarshalBinary(t3).text(), "transaction type not supported");

  // Storage form: no type, bloom recomputed.
  types::ReceiptForStorage st;
  static_cast<types::Receipt&>(st) = r;
  auto stored = *rlp::EncodeToBytes(st);
  types::ReceiptForStorage sback;
  ASSERT_FALSE(rlp::DecodeBytes(stored, &sback));
  EXPECT_EQ(sback.Type, 0);
  EXPECT_EQ(sback.Bloom, r.Bloom);
  EXPECT_EQ(sback.CumulativeGasUsed, 21000u);

  types::Receipts rs{std::make_shared<types::Receipt>(r)};
  Bytes idx;
  rs.EncodeIndex(0, idx);
  EXPECT_EQ(idx, bin);
}

TEST(Receipt, DeriveFields) {
  auto mk = [](uint64_t cum, int logs) {
    auto r = std::make_shared<types::Receipt>();
    r->CumulativeGasUsed = cum;
    for (int i = 0; i < logs; ++i) r->Logs.push_back(MakeLog(static_cast<uint8_t>(i), 1));
    r->ContractAddress.fill(0x77);
    return r;
  };
  types::Receipts rs{mk(21000, 1), mk(50000, 2), mk(50000, 0)};
  types::Transactions txs;
  for (int i = 0; i < 3; ++i) {
    types::LegacyTx t;
    t.Nonce = static_cast<uint64_t>(i);
    t.To = common::Address{};
    t.V = BigInt(0);
    t.R = BigInt(0);
    t.S = BigInt(0);
    txs.push_back(types::Transaction::NewTx(t));
  }
  types::Hash bh = common::HexToHash("0xabcd");
  ASSERT_FALSE(rs.DeriveFields(params::TestChainConfig, bh, 7, txs));
  EXPECT_EQ(rs[0]->GasUsed, 21000u);
  EXPECT_EQ(rs[1]->GasUsed, 29000u);
  EXPECT_EQ(rs[2]->GasUsed, 0u);
  EXPECT_EQ(rs[1]->Logs[1]->Index, 2u);
  EXPECT_EQ(rs[1]->Logs[0]->TxIndex, 1u);
  EXPECT_EQ(rs[1]->Logs[0]->BlockHash, bh);
  EXPECT_EQ(rs[0]->ContractAddress[0], 0x77);  // has a recipient: kept
  EXPECT_EQ(*rs[2]->BlockNumber, 7);
  EXPECT_EQ(rs.DeriveFields(params::TestChainConfig, bh, 7, types::Transactions{}).text(),
            "transaction and receipt count mismatch");
  // A contract creation whose sender cannot be recovered is reported.
  types::LegacyTx create;
  create.V = BigInt(27);
  create.R = BigInt(0);
  create.S = BigInt(1);
  types::Transactions bad{types::Transaction::NewTx(create)};
  types::Receipts one{mk(1, 0)};
  EXPECT_TRUE(Error::Same(one.DeriveFields(params::TestChainConfig, bh, 7, bad), types::ErrInvalidSig));
}

TEST(Receipt, JSONForms) {
  types::Receipt r;
  r.Status = 1;
  r.CumulativeGasUsed = 5;
  r.Logs = {MakeLog(3, 2)};
  std::string js = r.MarshalJSON();
  EXPECT_EQ(js.find("\"type\""), std::string::npos);
  EXPECT_NE(js.find("\"blockHash\":\"0x" + std::string(64, '0') + "\",\"transactionIndex\""), std::string::npos);
  EXPECT_NE(js.find("\"blockHash\""), std::string::npos);
  EXPECT_NE(js.find("\"contractAddress\":\"0x" + std::string(48, '0') + "\""), std::string::npos);
  types::Receipt back;
  ASSERT_FALSE(back.UnmarshalJSON(js)) << back.UnmarshalJSON(js).text();
  EXPECT_EQ(back.Logs.size(), 1u);
  EXPECT_EQ(back.Logs[0]->Address_, r.Logs[0]->Address_);
  EXPECT_EQ(back.UnmarshalJSON("{\"cumulativeGasUsed\":\"0x1\"}").text(),
            "missing required field 'logsBloom' for Receipt");

  types::Log l;
  EXPECT_EQ(l.UnmarshalJSON("{\"address\":\"0x" + std::string(48, '1') + "\",\"topics\":[],\"data\":\"0x\"}").text(),
            "missing required field 'transactionHash' for Log");
  ASSERT_FALSE(l.UnmarshalJSON("{\"address\":\"0x" + std::string(48, '1') + "\",\"topics\":[],\"data\":\"0x\","
                               "\"transactionHash\":\"0x" + std::string(64, '2') + "\"}"));
  EXPECT_TRUE(l.Topics.empty());
  EXPECT_NE(MakeLog(1, 1)->MarshalJSON().find("\"removed\":false"), std::string::npos);
}
