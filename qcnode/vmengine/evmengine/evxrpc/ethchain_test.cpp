#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "network/jsonrpc/callscope.h"
#include "network/jsonrpc/jsonrpc.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/evxrpc/frontend_test.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"

namespace qc::vmengine::evmengine::evxrpc {
namespace {

using testing::FakeEvm;
using testing::FakeVme;

// An in-process front end over a running engine with a chain of blocks.
struct chainFixture {
  FakeVme vme;
  FakeEvm evm;
  RpcPortBook book;
  std::shared_ptr<EvxRpcInfo> info;

  chainFixture() {
    vme.evm = &evm;
    evm.running = true;
    auto r = OpenRPC(&vme, 0, book);
    if (r.ok()) info = r.value();
  }
  std::string ask(const std::string& method, const std::string& params) {
    return testing::AskInProcess(*info, method, params);
  }
};

vmtypes::LogPtr logOf(uint8_t addrByte, uint8_t data) {
  auto l = std::make_shared<evm::core::types::Log>();
  l->Address_[23] = addrByte;
  l->Data = {data};
  return l;
}

std::string addr24(uint8_t last) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", last);
  return "0x" + std::string(46, '0') + buf;
}

TEST(EvxRpcChain, BlocksByNumberAndHash) {
  chainFixture f;
  ASSERT_TRUE(f.info);
  f.evm.AddBlock(1700000000);
  f.evm.AddBlock(1700000040);
  vmchain::BlockPtr top = f.evm.AddBlock(1700000080);

  const std::string rec = f.ask("eth_getBlockByNumber", R"(["latest",false])");
  EXPECT_EQ(rec, R"({"difficulty":"0x1","extraData":"0x","gasLimit":"0x3e8","gasUsed":"0xc8","hash":")" +
                     top->GetHash().Hex() + R"(","logsBloom":"0x)" + std::string(512, '0') + R"(","miner":"0xc0)" +
                     std::string(38, '0') + R"(","nonce":"0x0000000000000002","number":"0x2","parentHash":"0x)" +
                     std::string(64, '0') + R"(","receiptsRoot":"0x)" + std::string(64, '0') +
                     R"(","stateRoot":"0x11)" + std::string(62, '0') +
                     R"(","timestamp":"0x6553f150","transactions":[],"transactionsRoot":"0x)" + std::string(64, '0') +
                     R"("})")
      << "keys in ascending order; the number as 8-byte nonce; the block's own time";
  struct Case {
    std::string number;
    std::string want;  // the "number" field, or the error
  };
  for (const Case& c : std::vector<Case>{{R"("earliest")", "\"0x0\""},
                                         {R"("0x0")", "\"0x0\""},
                                         {R"("0x1")", "\"0x1\""},
                                         {R"("finalized")", "\"0x2\""},
                                         {R"("pending")", "null"},
                                         {R"("safe")", "null"},
                                         {R"("0x9")", "null"}}) {
    const std::string got = f.ask("eth_getBlockByNumber", "[" + c.number + ",true]");
    if (c.want == "null") {
      EXPECT_EQ(got, c.want) << c.number;
    } else {
      EXPECT_NE(got.find("\"number\":" + c.want), std::string::npos) << c.number << " " << got;
    }
  }

  const std::string byHash = f.ask("eth_getBlockByHash", "[\"" + top->GetHash().Hex() + "\",false]");
  EXPECT_EQ(byHash, rec) << "the same record by hash";
  // A hash the chain does not hold answers null, not the block at height 0.
  EXPECT_EQ(f.ask("eth_getBlockByHash", "[\"0x" + std::string(63, '0') + "9\",false]"), "null");
  f.evm.withChain = false;
  EXPECT_EQ(f.ask("eth_getBlockByHash", "[\"" + top->GetHash().Hex() + "\",false]"), "error: chain is nil");
}

TEST(EvxRpcChain, LogsOverBlocksFilteredByAddress) {
  chainFixture f;
  ASSERT_TRUE(f.info);
  f.evm.AddBlock(1, {logOf(1, 0xa0)});
  f.evm.AddBlock(2);
  vmchain::BlockPtr last = f.evm.AddBlock(3, {logOf(2, 0xb0), logOf(1, 0xb1)});

  auto dataOf = [](const std::string& logs) {
    std::string out;
    for (size_t at = logs.find("\"data\":\""); at != std::string::npos; at = logs.find("\"data\":\"", at + 1))
      out += logs.substr(at + 8, 4) + " ";
    return out;
  };
  // Newest block first, every log of each.
  EXPECT_EQ(dataOf(f.ask("eth_getLogs", R"([{"fromBlock":"earliest","toBlock":"latest"}])")), "0xb0 0xb1 0xa0 ");
  EXPECT_EQ(dataOf(f.ask("eth_getLogs", R"([{}])")), "0xb0 0xb1 ") << "latest to latest";
  EXPECT_EQ(f.ask("eth_getLogs", R"([{"fromBlock":"0x1","toBlock":"0x1"}])"), "[]") << "a block without logs";
  // The addresses narrow the result.
  EXPECT_EQ(dataOf(f.ask("eth_getLogs", "[{\"fromBlock\":\"0x0\",\"address\":\"" + addr24(1) + "\"}]")), "0xb1 0xa0 ");
  EXPECT_EQ(dataOf(f.ask("eth_getLogs", "[{\"fromBlock\":\"0x0\",\"address\":[\"" + addr24(9) + "\",\"" + addr24(2) +
                                            "\"]}]")),
            "0xb0 ");
  EXPECT_EQ(f.ask("eth_getLogs", "[{\"address\":\"" + addr24(9) + "\"}]"), "[]");
  // So does a block hash.
  EXPECT_EQ(dataOf(f.ask("eth_getLogs", "[{\"blockHash\":\"" + last->GetHash().Hex() + "\"}]")), "0xb0 0xb1 ");

  EXPECT_EQ(f.ask("eth_getLogs", R"([{"topics":[]}])").rfind("[", 0), 0u) << "no topic entry";
  EXPECT_EQ(f.ask("eth_getLogs", R"([{"topics":[null]}])"), "error: filters are not yet supported");
  EXPECT_EQ(f.ask("eth_getLogs", R"([{"fromBlock":"0x2","toBlock":"0x1"}])"),
            "error: the block number is not correct");
  // The 20-byte form of an address names the same logs as its 24 bytes.
  EXPECT_EQ(dataOf(f.ask("eth_getLogs", "[{\"fromBlock\":\"0x0\",\"address\":\"0x" + std::string(38, '0') + "01\"}]")),
            "0xb1 0xa0 ");
  EXPECT_EQ(f.ask("eth_getLogs", "[{\"address\":\"0x" + std::string(42, '1') + "\"}]"),
            "error: invalid argument 0: invalid address: hex has invalid length 21 after decoding; expected 20 or 24 "
            "for address");
  f.evm.withChain = false;
  EXPECT_EQ(f.ask("eth_getLogs", R"([{}])"), "error: contract chain is nil");
  f.evm.running = false;
  EXPECT_EQ(f.ask("eth_getLogs", R"([{}])"), "error: VME not ready");
  EXPECT_EQ(f.ask("eth_getBlockByNumber", R"(["latest",false])"), "error: VME not ready");
  EXPECT_EQ(f.ask("eth_getBlockByHash", "[\"0x" + std::string(64, '0') + "\",false]"), "error: VME not ready");
}

// Field for field the log's own JSON, but for an address whose first four
// bytes are zero: that one in its 20-byte form.
TEST(EvxRpcChain, LogRecordsAreTheLogsJsonFieldForField) {
  struct Case {
    const char* name;
    size_t topics;
    std::vector<uint8_t> data;
    bool removed;
    uint64_t number;
    uint8_t addrTop;
  };
  for (const Case& c : std::vector<Case>{{"bare", 0, {}, false, 0, 0x24},
                                         {"topics and data", 3, {0x00, 0x7f, 0xff}, false, 12, 0x24},
                                         {"removed, largest numbers", 1, {0x01}, true, UINT64_MAX, 0x24},
                                         {"Ethereum address", 1, {0x02}, false, 7, 0}}) {
    evm::core::types::Log l;
    l.Address_[0] = c.addrTop;
    l.Address_[23] = 0x5a;
    for (size_t i = 0; i < c.topics; ++i) {
      l.Topics.emplace_back();
      l.Topics.back()[31 - i] = static_cast<uint8_t>(0x30 + i);
    }
    l.Data = c.data;
    l.BlockNumber = c.number;
    l.TxHash[0] = 0xab;
    l.TxIndex = c.number / 3;
    l.BlockHash[31] = 0xcd;
    l.Index = c.number / 5;
    l.Removed = c.removed;
    std::string want = l.MarshalJSON();
    if (c.addrTop == 0) {
      const std::string full = "\"0x" + std::string(46, '0') + "5a\"";
      ASSERT_NE(want.find(full), std::string::npos) << want;
      want.replace(want.find(full), full.size(), "\"0x" + std::string(38, '0') + "5a\"");
    }
    EXPECT_EQ(jsonrpc::JsonText(LogRecord(l)), want) << c.name;
  }
}

// The directly written list of logs says what the list of their records
// says, byte for byte: topics, empty and odd data, the removed flag, the
// largest numbers; no logs is []; none takes less than LogTextAtLeast.
TEST(EvxRpcChain, LogListTextIsTheListOfLogRecords) {
  std::vector<evm::core::types::Log> logs(5);
  logs[1].Topics.resize(4);
  for (size_t i = 0; i < logs[1].Topics.size(); ++i) logs[1].Topics[i].fill(static_cast<uint8_t>(0x11 * i + 0x0f));
  logs[1].Data = {0x00, 0x0f, 0xf0, 0xff};
  logs[2].Removed = true;
  logs[2].Data.assign(300, 0xa5);
  logs[3].BlockNumber = UINT64_MAX;
  logs[3].TxIndex = 0x10;
  logs[3].Index = 0xfedcba9876543210;
  logs[3].Address_.fill(0xff);
  logs[3].TxHash.fill(0x01);
  logs[3].BlockHash.fill(0xee);
  logs[4].Topics.resize(1);
  logs[4].Removed = true;
  logs[4].BlockNumber = 1;

  EXPECT_EQ(LogListJson({}), std::optional<std::string>("[]"));
  for (size_t n = 1; n <= logs.size(); ++n) {
    std::vector<const evm::core::types::Log*> ptrs;
    RpcList records;
    for (size_t i = 0; i < n; ++i) {
      ptrs.push_back(&logs[i]);
      records.push_back(LogRecord(logs[i]));
    }
    EXPECT_EQ(LogListJson(ptrs), std::optional<std::string>(jsonrpc::JsonText(RpcValue(std::move(records))))) << n << " logs";
  }
  // What a log takes at least (the bound its list is refused by before it
  // is written) is no more than it takes, also with the shortest address.
  logs[0].Address_ = {};
  for (const evm::core::types::Log& l : logs) EXPECT_LE(LogTextAtLeast(l), jsonrpc::JsonText(LogRecord(l)).size());
}

// eth_getLogs answers its list as written text inside the answer object.
TEST(EvxRpcChain, LogsAnswerHoldsTheWrittenList) {
  chainFixture f;
  ASSERT_TRUE(f.info);
  const vmchain::BlockPtr b = f.evm.AddBlock(1700000000, {logOf(1, 0xa0), logOf(2, 0xa1)});
  ASSERT_TRUE(b && b->Receipts());
  std::vector<const evm::core::types::Log*> ptrs;
  for (const vmtypes::LogPtr& l : *b->Receipts()) ptrs.push_back(l.get());
  const std::string req = R"({"jsonrpc":"2.0","id":9,"method":"eth_getLogs","params":[{}]})";
  auto out = f.info->RemoteProcess(std::vector<uint8_t>(req.begin(), req.end()));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(std::string(out.value().begin(), out.value().end()),
            R"({"jsonrpc":"2.0","id":9,"result":)" + LogListJson(ptrs).value_or("") + "}");
}

// Answers that grow with what they read (every log from block 0, the receipt
// of a transaction of many logs, a block with its transactions' records)
// under a bound of 64 KiB an answer, a megabyte or more each: refused as too
// large, and their writing stopped at the bound, so what making them held of
// the server's answer bytes stays within the bound and one item more; the
// same calls under a bound that holds them are answered whole.
TEST(EvxRpcChain, AnswersPastTheBoundStopBeingWrittenThere) {
  testing::CreationEngine f("evxrpc-bound");
  ASSERT_TRUE(f.info);
  // 5,000 logs of one transaction (some 1.7 MB of text), its receipt holding them.
  std::vector<vmtypes::LogPtr> many;
  for (uint64_t i = 0; i < 5'000; ++i) many.push_back(f.logAt(f.contract, static_cast<uint8_t>(i), i));
  const vmchain::BlockPtr logBlock = f.evm.AddEthTxBlock(30, f.vtx, many);
  auto rc = std::make_shared<evm::core::types::Receipt>();
  rc->TxHash = f.vtx->Hash();
  rc->Status = 1;
  rc->Logs = many;
  f.evm.receipts[logBlock->GetHash()] = evm::core::types::Receipts{rc};
  // A block of 120 transactions of 4 KiB of data each (some 1 MB of records).
  vmtypes::Transactions txs;
  for (uint64_t n = 0; n < 120; ++n) {
    vmtypes::EthLegacyTx raw = vmtypes::testing::UnsignedEthTx(n, true);
    raw.Data.assign(4096, 0x5a);
    vmtypes::EthAddress from{};
    auto native = std::make_shared<vmtypes::Transaction>();
    native->Inner = vmtypes::NewVmeTransaction(vmtypes::testing::SignEthTx(raw, 0x33, &from), from);
    native->TxHash = std::dynamic_pointer_cast<vmtypes::VmeTransaction>(native->Inner)->Hash();
    txs.push_back(native);
  }
  const vmchain::BlockPtr txBlock = f.evm.AddBlock(40, {}, std::move(txs));
  const struct {
    const char* what;
    std::string method, params;
    size_t atLeast;  // bytes of the whole answer
  } cases[] = {
      {"every log", "eth_getLogs", R"([{"fromBlock":"0x0"}])", 5'000 * 300},
      {"a receipt of many logs", "eth_getTransactionReceipt", "[\"" + f.vtx->Hash().Hex() + "\"]", 5'000 * 300},
      {"a block with its transactions", "eth_getBlockByNumber", "[\"" + hexutil::EncodeUint64(txBlock->NumberU64()) + "\",true]",
       120 * 8192},
  };
  constexpr size_t kBound = 64 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool bounded : {true, false}) {
      network::jsonrpc::AnswerBudget budget;
      budget.Configure(size_t{1} << 30, bounded ? kBound : size_t{1} << 29);
      network::jsonrpc::AnswerAllowance mine(budget);
      const network::jsonrpc::RequestScope scope(
          network::jsonrpc::RequestContext{std::chrono::steady_clock::time_point::max(), "127.0.0.2", &mine});
      const std::string answer = f.ask(c.method, c.params);
      if (bounded) {
        EXPECT_EQ(answer.substr(0, 100), "error: response too large");
        // A log's text is some 350 bytes, a transaction's record some 8.5 KiB.
        EXPECT_LE(budget.Peak(), kBound + 16 * 1024);
      } else {
        EXPECT_GE(answer.size(), c.atLeast) << answer.substr(0, 200);
      }
    }
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc
