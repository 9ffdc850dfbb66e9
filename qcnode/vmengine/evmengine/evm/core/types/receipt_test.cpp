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

// A known answer for the bloom of byte strings, the part of a receipt's
// logsBloom that does not depend on the width of an address: the 32-byte
// topics every ERC-20 token writes (keccak256 of "Transfer(address,address,
// uint256)" and of "Approval(address,address,uint256)", topic 0 of each such
// log on Ethereum) and the 20 bytes of the mainnet USDT token contract
// 0xdAC17F958D2ee523a2206206994597C13D831ec7, the address of its logs.
// The 256 bytes were worked out apart from this code, with ethers' keccak256
// and the Yellow Paper's bloom (three 11-bit numbers from the hash's first six
// bytes, bit k counted from the bloom's last byte), and checked with the
// ethereum-bloom-filters package (isTopicInBloom, isContractAddressInBloom):
// bit numbers 788, 1672, 679 (address), 1443, 481, 1060 (Transfer), 1557, 244,
// 761 (Approval). A log's data takes no part in a bloom. The engine's logs
// carry 24-byte addresses, so no public logsBloom holds one of them: for those
// the check is that a receipt's bloom is its topics' known bits plus the bits
// of its address's own bytes.
TEST(Bloom, KnownAnswerOfTokenTopicsAndAddress) {
  const common::Hash transfer = common::HexToHash("0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
  const common::Hash approval = common::HexToHash("0x8c5be1e5ebec7d5bd14f71427d1e84f3dd0314c0f7b2291e5b200ac8c7c3b925");
  const Bytes usdt = common::FromHex("0xdac17f958d2ee523a2206206994597c13d831ec7");
  ASSERT_EQ(usdt.size(), 20u);
  const std::string want =
      "0x00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000010000000000000000"
      "0000000000002000000000000000000000000000080000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000001000000000000000000000000000000000000000000000000000000000000000000010000002000000000000"
      "0000000080000000000000000000000000000000000000000000000002000000000000000000000000000000000000000000000000000000"
      "000010000000000000000000000000000000000000000000000000000000000000";
  types::Bloom b{};
  b.Add(usdt);
  b.Add(transfer);
  b.Add(approval);
  EXPECT_EQ(b.MarshalText(), want);
  for (std::span<const uint8_t> v : {std::span<const uint8_t>(usdt), std::span<const uint8_t>(transfer),
                                     std::span<const uint8_t>(approval)})
    EXPECT_TRUE(b.Test(v));

  // The topics alone: their six bits, as byte and mask.
  types::Bloom topics{};
  topics.Add(transfer);
  topics.Add(approval);
  const std::pair<size_t, uint8_t> topicBits[] = {{75, 0x08}, {195, 0x02}, {123, 0x10},
                                                  {61, 0x20}, {225, 0x10}, {160, 0x02}};
  types::Bloom wantTopics{};
  for (auto [i, m] : topicBits) wantTopics[i] |= m;
  EXPECT_EQ(topics, wantTopics);

  auto log = std::make_shared<types::Log>();
  log->Address_ = common::HexToAddress("0x0102030405060708090a0b0c0d0e0f101112131415161718");
  log->Topics = {transfer, approval};
  log->Data = Bytes(32, 0x77);
  types::Bloom withAddress = wantTopics;
  withAddress.Add(log->Address_);
  ASSERT_NE(withAddress, wantTopics);
  auto r = std::make_shared<types::Receipt>();
  r->Logs = {log};
  EXPECT_EQ(types::CreateBloom({r}), withAddress);
  EXPECT_EQ(types::LogsBloom(r->Logs), withAddress.GetBytes());
}

// The bloom of logs that repeat their address and topics (a contract's
// events one after the other, a topic that moves to another place, a log
// with fewer topics than the one before) is the bloom of every value added
// one by one.
TEST(Bloom, OfRepeatingLogsIsTheBloomOfEveryValue) {
  auto log = [](uint8_t addr, std::vector<uint8_t> topics) {
    auto l = std::make_shared<types::Log>();
    l->Address_.fill(addr);
    for (uint8_t t : topics) l->Topics.push_back(common::HexToHash("0x" + std::string(2, char('a' + t % 6))));
    return l;
  };
  const std::vector<std::vector<std::shared_ptr<types::Log>>> cases = {
      {log(1, {}), log(1, {}), log(1, {})},
      {log(1, {1, 2}), log(1, {1, 2}), log(1, {2, 1}), log(2, {2}), log(2, {2, 3, 4}), log(1, {4})},
      {log(3, {5}), log(4, {5}), log(3, {5, 5}), log(3, {})},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    types::Bloom want{};
    for (const auto& l : cases[c]) {
      want.Add(l->Address_);
      for (const auto& t : l->Topics) want.Add(t);
    }
    std::vector<std::shared_ptr<types::Receipt>> receipts;
    for (size_t i = 0; i < cases[c].size(); i += 2) {
      receipts.push_back(std::make_shared<types::Receipt>());
      for (size_t j = i; j < std::min(i + 2, cases[c].size()); ++j) receipts.back()->Logs.push_back(cases[c][j]);
    }
    EXPECT_EQ(types::CreateBloom(receipts), want) << c;
    EXPECT_EQ(types::LogsBloom(cases[c]), want.GetBytes()) << c;
  }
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

// The whole text of a receipt and its logs, field for field and in order:
// the form the engine keeps its receipts in.
TEST(Receipt, JSONTextOfEveryField) {
  types::Receipt r;
  r.Type = 2;
  r.PostState = {0xab};
  r.Status = 1;
  r.CumulativeGasUsed = 0x10;
  r.Bloom[255] = 0x01;
  auto a = MakeLog(3, 2);
  a->BlockNumber = 9;
  a->TxHash.fill(0x11);
  a->TxIndex = 3;
  a->BlockHash.fill(0x33);
  a->Index = 0x1f;
  auto b = std::make_shared<types::Log>();
  b->Topics.resize(2);
  b->Topics[1].fill(0xee);
  b->Removed = true;
  r.Logs = {a, b};
  r.TxHash.fill(0x11);
  r.ContractAddress.fill(0x22);
  r.GasUsed = 7;
  r.BlockHash.fill(0x33);
  r.BlockNumber = BigInt(9);
  r.TransactionIndex = 3;
  const std::string z64(64, '0'), h11 = "0x" + std::string(64, '1'), h33 = "0x" + std::string(64, '3');
  const std::string wantA = R"({"address":"0x030303030303030303030303030303030303030303030303","topics":["0x)" +
                            std::string(62, '0') + R"(22"],"data":"0x0102","blockNumber":"0x9","transactionHash":")" +
                            h11 + R"(","transactionIndex":"0x3","blockHash":")" + h33 +
                            R"(","logIndex":"0x1f","removed":false})";
  const std::string wantB = R"({"address":"0x)" + std::string(48, '0') + R"(","topics":["0x)" + z64 + R"(","0x)" +
                            std::string(64, 'e') + R"("],"data":"0x","blockNumber":"0x0","transactionHash":"0x)" + z64 +
                            R"(","transactionIndex":"0x0","blockHash":"0x)" + z64 + R"(","logIndex":"0x0","removed":true})";
  EXPECT_EQ(a->MarshalJSON(), wantA);
  EXPECT_EQ(b->MarshalJSON(), wantB);
  EXPECT_EQ(r.MarshalJSON(), R"({"type":"0x2","root":"0xab","status":"0x1","cumulativeGasUsed":"0x10","logsBloom":"0x)" +
                                 std::string(510, '0') + R"(01","logs":[)" + wantA + "," + wantB +
                                 R"(],"transactionHash":")" + h11 + R"(","contractAddress":"0x)" + std::string(48, '2') +
                                 R"(","gasUsed":"0x7","blockHash":")" + h33 +
                                 R"(","blockNumber":"0x9","transactionIndex":"0x3"})");
  // No log list and no block number: "logs" null, "blockNumber" left out.
  types::Receipt bare;
  bare.logsPresent = false;
  EXPECT_EQ(bare.MarshalJSON(), R"({"root":"0x","status":"0x0","cumulativeGasUsed":"0x0","logsBloom":"0x)" +
                                    std::string(512, '0') + R"(","logs":null,"transactionHash":"0x)" + z64 +
                                    R"(","contractAddress":"0x)" + std::string(48, '0') + R"(","gasUsed":"0x0","blockHash":"0x)" +
                                    z64 + R"(","transactionIndex":"0x0"})");
  std::string appended = "x";
  r.AppendJSON(appended);
  EXPECT_EQ(appended, "x" + r.MarshalJSON());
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
