#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger/store/failedwrites.h"
#include "network/jsonrpc/rpc_test.h"
#include "types/contractlog/contractlog.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"
#include "util/storage/tmpfs_test.h"
#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/evm/rlp/encode.h"
#include "vmengine/evmengine/evxrpc/frontend_test.h"
#include "vmengine/evmengine/evxrpc/rpcevx.h"
#include "vmengine/evmengine/vmtypes/ethtx_test.h"

namespace qc::vmengine::evmengine::evxrpc {
namespace {

using testing::FakeEvm;
using testing::FakeVme;

// A running engine whose block 1 holds one Ethereum transaction.
struct txFixture {
  FakeVme vme;
  FakeEvm evm;
  RpcPortBook book;
  std::shared_ptr<EvxRpcInfo> info;
  vmtypes::EthAddress from{};
  std::shared_ptr<vmtypes::VmeTransaction> vtx;
  vmchain::BlockPtr block;

  explicit txFixture(bool withTo = true) {
    vme.evm = &evm;
    evm.running = true;
    vtx = vmtypes::NewVmeTransaction(vmtypes::testing::SignedEthTx(7, 0x31, &from, withTo), from);
    evm.AddBlock(10);
    block = evm.AddEthTxBlock(20, vtx);
    auto r = OpenRPC(&vme, 0, book);
    if (r.ok()) info = r.value();
  }
  std::string ask(const std::string& method, const std::string& hash) {
    return testing::AskInProcess(*info, method, "[\"" + hash + "\"]");
  }
};

TEST(EvxRpcTransactions, TransactionByHash) {
  txFixture f;
  ASSERT_TRUE(f.info);
  const std::string h = f.vtx->Hash().Hex();
  const std::string rec = f.ask("eth_getTransactionByHash", h);
  const std::string want = R"({"blockHash":")" + f.block->GetHash().Hex() + R"(","blockNumber":"0x1","from":")" +
                           f.from.MarshalText() + R"(","gas":"0x15f90","gasPrice":"0x3","hash":")" + h +
                           R"(","input":"0xdeadbeef07","nonce":"0x7","to":"0x101112131415161718191a1b1c1d1e1f20212223",)"
                           R"("transactionIndex":"0x1","value":"0x3039","type":"0x0","chainId":"0x8",)";
  EXPECT_EQ(rec.substr(0, want.size()), want) << rec;
  EXPECT_NE(rec.find(R"("v":"0x3)"), std::string::npos) << rec;
  EXPECT_EQ(f.ask("eth_getTransactionByHash", "0x" + std::string(64, '5')), "null");
  f.evm.ethDB = nullptr;
  EXPECT_EQ(f.ask("eth_getTransactionByHash", h), "null");
}

// A read of a mined transaction that its store fails, while the store
// serves other reads, answers the store's failure, never null (which tells
// a client there is no such transaction): its look-up entry, and its
// receipts. Before, a failed look-up read as none.
TEST(EvxRpcTransactions, AReadTheStoreFailsIsItsFailureNotNull) {
  txFixture f;
  ASSERT_TRUE(f.info);
  const std::string h = f.vtx->Hash().Hex();
  f.evm.receiptsErr = Error::Text("store /x/contract_db: receipts unread");
  EXPECT_EQ(f.ask("eth_getTransactionReceipt", h), "error: store /x/contract_db: receipts unread");
  EXPECT_EQ(f.ask("eth_getTransactionReceipt", "0x" + std::string(64, '5')), "null") << "no such transaction";
  f.evm.receiptsErr = Error();
  ASSERT_FALSE(f.evm.ethDB->Close());
  for (const char* method : {"eth_getTransactionReceipt", "eth_getTransactionByHash"}) {
    EXPECT_EQ(f.ask(method, h), "error: database closed") << method;
    EXPECT_EQ(f.ask(method, "0x" + std::string(64, '5')), "error: database closed") << method;
  }
}

// While the engine's store refuses every read (it did not open again after
// a failed write), every call that needs the engine answers the store's
// failure, for a running engine and for one whose state does not run alike
// (not "VME not ready", which tells of an engine that is starting); the
// chain id still answers. Once the store serves reads, the calls are
// answered again.
TEST(EvxRpcTransactions, AStoreThatRefusesItsReadsIsSaidToEveryCall) {
  txFixture f;
  ASSERT_TRUE(f.info);
  const std::string h = f.vtx->Hash().Hex();
  const std::string closed = "leveldb: closed: store /x/contract_db did not open again after a failed write (full)";
  f.evm.refusal = Error::Text(closed);
  const std::pair<const char*, std::string> calls[] = {
      {"eth_getTransactionReceipt", "[\"" + h + "\"]"},
      {"eth_getTransactionByHash", "[\"" + h + "\"]"},
      {"eth_blockNumber", "[]"},
      {"eth_gasPrice", "[]"},
      {"eth_getTransactionCount", "[\"" + f.from.MarshalText() + "\",\"latest\"]"},
      {"eth_getLogs", "[{}]"},
      {"eth_call", "[{}]"},
  };
  for (bool running : {true, false}) {
    f.evm.running = running;
    for (const auto& [method, params] : calls)
      EXPECT_EQ(testing::AskInProcess(*f.info, method, params), "error: " + closed) << method << " " << running;
  }
  EXPECT_EQ(testing::AskInProcess(*f.info, "eth_chainId", "[]"), "\"0x8\"");
  f.evm.refusal = Error();
  f.evm.running = true;
  EXPECT_EQ(testing::AskInProcess(*f.info, "eth_gasPrice", "[]"), "\"0x3e8\"");
  EXPECT_EQ(f.ask("eth_getTransactionByHash", h).rfind("{\"blockHash\"", 0), 0u);
}

TEST(EvxRpcTransactions, ReceiptStatusComesFromTheExecution) {
  struct Case {
    std::vector<uint8_t> postState;
    uint64_t status;
    const char* wantStatus;
    bool wantRoot;
  };
  for (const Case& c : std::vector<Case>{{{}, 1, "\"0x1\"", false},
                                         {{}, 0, "\"0x0\"", false},
                                         {{0xab, 0xcd}, 0, "\"0x0\"", true},
                                         {{0xab, 0xcd}, 1, "\"0x1\"", true}}) {
    txFixture f;
    ASSERT_TRUE(f.info);
    auto rc = std::make_shared<evm::core::types::Receipt>();
    rc->TxHash = f.vtx->Hash();
    rc->PostState = c.postState;
    rc->Status = c.status;
    rc->GasUsed = 21000;
    rc->CumulativeGasUsed = 42000;
    auto log = std::make_shared<evm::core::types::Log>();
    log->Data = {0x99};
    rc->Logs.push_back(log);
    f.evm.receipts[f.block->GetHash()] = evm::core::types::Receipts{rc};
    const std::string r = f.ask("eth_getTransactionReceipt", f.vtx->Hash().Hex());
    EXPECT_NE(r.find(std::string("\"status\":") + c.wantStatus), std::string::npos) << r;
    EXPECT_EQ(r.find("\"root\":\"0xabcd\"") != std::string::npos, c.wantRoot) << r;
    EXPECT_NE(r.find("\"gasUsed\":\"0x5208\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"cumulativeGasUsed\":\"0xa410\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"data\":\"0x99\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"contractAddress\":null"), std::string::npos) << r;
    EXPECT_NE(r.find("\"from\":\"" + f.from.MarshalText() + "\""), std::string::npos) << r;
  }
}

// Each receipt read is copied to "RPC_GetTransactionReceipt_<block>.txt" of
// the contract log folder, but written only when it differs from the copy:
// ten reads of one receipt write it once. Before, every read wrote it again.
TEST(EvxRpcTransactions, AReceiptIsCopiedOnceWhateverTheReadsOfIt) {
  testing::TempFolder dir("evxrpc-copy");
  const std::string folder = dir.path.string() + "/Test_ContractLog";
  std::filesystem::create_directories(folder);
  const std::string before = types::contractlog::ResetForTest(folder);
  txFixture f;
  ASSERT_TRUE(f.info);
  auto rc = std::make_shared<evm::core::types::Receipt>();
  rc->TxHash = f.vtx->Hash();
  rc->Status = 1;
  auto log = std::make_shared<evm::core::types::Log>();
  log->Data.assign(4096, 0x77);
  rc->Logs.push_back(log);
  f.evm.receipts[f.block->GetHash()] = evm::core::types::Receipts{rc};
  const std::string copy = folder + "/RPC_GetTransactionReceipt_" + std::to_string(f.block->NumberU64()) + ".txt";
  const std::string first = f.ask("eth_getTransactionReceipt", f.vtx->Hash().Hex());
  // Its time put an hour back: a write of it again would show.
  std::error_code ec;
  const auto past = std::filesystem::last_write_time(copy, ec) - std::chrono::hours(1);
  ASSERT_FALSE(ec) << "no copy: " << ec.message();
  std::filesystem::last_write_time(copy, past, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(f.ask("eth_getTransactionReceipt", f.vtx->Hash().Hex()), first);
  const Result<std::string> held = util::osfile::ReadWholeFile(copy);
  const auto after = std::filesystem::last_write_time(copy, ec);
  // Another receipt of the block is a change.
  rc->Status = 0;
  const std::string second = f.ask("eth_getTransactionReceipt", f.vtx->Hash().Hex());
  const Result<std::string> changed = util::osfile::ReadWholeFile(copy);
  types::contractlog::ResetForTest(before);
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(*held, first);
  EXPECT_TRUE(after == past) << "a read of the same receipt wrote its copy again";
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(second, first);
  EXPECT_EQ(*changed, second);
}

// A client reading the receipts of every block: the copies keep within
// their bound of files, the oldest removed first. Before, each block read
// left a copy of its own, without end.
TEST(EvxRpcTransactions, TheReceiptCopiesOfEveryBlockKeepWithinTheirBound) {
  testing::TempFolder dir("evxrpc-copies");
  const std::string folder = dir.path.string() + "/Test_ContractLog";
  std::filesystem::create_directories(folder);
  const std::string before = types::contractlog::ResetForTest(folder);
  util::clog::ResetCountedLines();
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(lines);
  FakeVme vme;
  FakeEvm evm;
  vme.evm = &evm;
  evm.running = true;
  RpcPortBook book;
  auto opened = OpenRPC(&vme, 0, book);
  ASSERT_TRUE(opened.ok());
  const size_t blocks = types::contractlog::MaxCopies + 6;
  uint64_t firstNumber = 0, lastNumber = 0;
  for (size_t i = 0; i < blocks; ++i) {
    vmtypes::EthAddress from{};
    auto vtx = vmtypes::NewVmeTransaction(vmtypes::testing::SignedEthTx(i, 0x31, &from), from);
    vmchain::BlockPtr b = evm.AddEthTxBlock(20 + i, vtx);
    auto rc = std::make_shared<evm::core::types::Receipt>();
    rc->TxHash = vtx->Hash();
    rc->Status = 1;
    evm.receipts[b->GetHash()] = evm::core::types::Receipts{rc};
    ASSERT_NE(testing::AskInProcess(**opened, "eth_getTransactionReceipt", "[\"" + vtx->Hash().Hex() + "\"]"), "null");
    (i == 0 ? firstNumber : lastNumber) = b->NumberU64();
  }
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  size_t copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    copies += e.path().filename().string().rfind("RPC_GetTransactionReceipt_", 0) == 0;
  const auto named = [&](uint64_t n) {
    return std::filesystem::exists(folder + "/RPC_GetTransactionReceipt_" + std::to_string(n) + ".txt");
  };
  const bool firstKept = named(firstNumber), lastKept = named(lastNumber);
  types::contractlog::ResetForTest(before);
  EXPECT_EQ(copies, types::contractlog::MaxCopies);
  EXPECT_FALSE(firstKept) << "the oldest copy stays";
  EXPECT_TRUE(lastKept);
  EXPECT_TRUE(lines->Has("older copies removed")) << "the bound removes silently";
}

TEST(EvxRpcTransactions, ReceiptOfACreationAndOfAnUnknownHash) {
  txFixture f(false);
  ASSERT_TRUE(f.info);
  auto rc = std::make_shared<evm::core::types::Receipt>();
  rc->TxHash = f.vtx->Hash();
  rc->Status = 1;
  rc->ContractAddress[23] = 0x5c;
  f.evm.receipts[f.block->GetHash()] = evm::core::types::Receipts{rc};
  const std::string r = f.ask("eth_getTransactionReceipt", f.vtx->Hash().Hex());
  EXPECT_NE(r.find("\"to\":null"), std::string::npos) << r;
  EXPECT_NE(r.find("\"contractAddress\":\"0x" + std::string(38, '0') + "5c\""), std::string::npos) << r;
  EXPECT_EQ(f.ask("eth_getTransactionReceipt", "0x" + std::string(64, '5')), "null");
  f.evm.running = false;
  EXPECT_EQ(f.ask("eth_getTransactionReceipt", f.vtx->Hash().Hex()), "error: VME not ready");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc

namespace qc::vmengine::evmengine::evxrpc {
namespace {

// A running engine whose sends go to a record in a folder of the test's own.
struct sendFixture {
  FakeVme vme;
  FakeEvm evm;
  RpcPortBook book;
  std::shared_ptr<EvxRpcInfo> info;
  testing::TempFolder tmp{"evxrpc-send"};
  std::filesystem::path folder = tmp.path;
  std::unique_ptr<SendRecord> sent;

  // `records`: where the record lies (empty: the fixture's folder); `port`:
  // the HTTP server's (0: in process).
  explicit sendFixture(const std::string& records = {}, int port = 0) {
    vme.evm = &evm;
    evm.running = true;
    sent = std::make_unique<SendRecord>(records.empty() ? folder.string() : records);
    auto r = OpenRPC(&vme, port, book, [this](EvxRpcInfo& in, const auto& reg) {
      auto eth = std::make_shared<RpcEvx>();
      eth->SetParent(&in, in.parent());
      eth->SetSendRecord(sent.get());
      return reg("eth", RpcEvx::Table(eth));
    });
    if (r.ok()) info = r.value();
  }
  ~sendFixture() {
    SetTestNonceFromRpc(false);
  }
  std::string send(const vmtypes::EthLegacyTx& tx) {
    auto raw = evm::rlp::EncodeToBytes(tx);
    return testing::AskInProcess(*info, "eth_sendRawTransaction", "[\"" + hexutil::Encode(raw.value()) + "\"]");
  }
  std::string count(const vmtypes::EthAddress& a) {
    return testing::AskInProcess(*info, "eth_getTransactionCount", "[\"" + a.MarshalText() + "\",\"latest\"]");
  }
};

// Each accepted send appends its line to the record and writes nothing
// else: the lines before it stay as the disk holds them (a rewrite of the
// whole record, as each send once made, would write them again from
// memory), and every digit of R and S is kept.
TEST(EvxRpcTransactions, SentTransactionsRaiseTheCountAndEachAppendsItsLine) {
  sendFixture f;
  ASSERT_TRUE(f.info);
  vmtypes::EthAddress from{};
  const vmtypes::EthLegacyTx five = vmtypes::testing::SignedEthTx(5, 0x41, &from);
  EXPECT_EQ(f.count(from), "\"0x1\"");
  EXPECT_EQ(f.send(five), "\"" + vmtypes::EthTxHash(five).Hex() + "\"");
  EXPECT_EQ(f.count(from), "\"0x6\"");
  const vmtypes::EthLegacyTx three = vmtypes::testing::SignedEthTx(3, 0x41, nullptr);
  EXPECT_EQ(f.send(three), "\"" + vmtypes::EthTxHash(three).Hex() + "\"");
  EXPECT_EQ(f.vme.inserted.size(), 2u);
  EXPECT_TRUE(f.evm.testNonces.empty()) << "the test nonce follows RPC traffic only behind the test switch";
  SetTestNonceFromRpc(true);
  (void)f.send(vmtypes::testing::SignedEthTx(9, 0x41, nullptr));
  EXPECT_EQ(f.evm.testNonces, (std::vector<uint64_t>{5})) << "the nonce the engine had taken before the send";

  // Read back by a new record, every digit of R and S kept.
  SendRecord again(f.folder.string());
  const auto entry = again.Get(vmtypes::EthTxHash(five).Hex());
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\"R\":" + five.R->get_str() + ","), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\"Nonce\":5,"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\"Data\":\"3q2+7wU=\""), std::string::npos) << *entry;
  EXPECT_TRUE(again.Get(vmtypes::EthTxHash(three).Hex()));

  // The first line changed on the disk, of the same length: the next send
  // leaves it so.
  const std::string path = f.sent->Path();
  std::string text = util::osfile::ReadWholeFile(path).value();
  const size_t firstEnd = text.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  const std::string changed(firstEnd, 'x');
  text.replace(0, firstEnd, changed);
  ASSERT_FALSE(util::osfile::ReplaceFile(path, text, 0644));
  const vmtypes::EthLegacyTx ten = vmtypes::testing::SignedEthTx(10, 0x41, nullptr);
  ASSERT_EQ(f.send(ten), "\"" + vmtypes::EthTxHash(ten).Hex() + "\"");
  const std::string after = util::osfile::ReadWholeFile(path).value();
  EXPECT_EQ(after.substr(0, text.size()), text) << "the record was written again whole";
  EXPECT_FALSE(SendRecord(f.folder.string()).Get(vmtypes::EthTxHash(five).Hex())) << "a line that does not read";
  EXPECT_TRUE(SendRecord(f.folder.string()).Get(vmtypes::EthTxHash(ten).Hex()));
  for (const auto& e : std::filesystem::directory_iterator(f.folder))
    EXPECT_EQ(e.path().filename(), kSendRecordFile) << e.path();
  EXPECT_FALSE(f.evm.logLines.empty());
}

// Lines a disk refuses for long are kept for the next append only up to
// their bound: the oldest are left out, counted and logged once, and the
// newest are written once the disk takes them.
TEST(EvxRpcTransactions, RefusedLinesKeptForTheNextAppendStayWithinTheirBound) {
  testing::TempFolder dir("evxrpc-kept");
  const std::string folder = dir.path.string() + "/not-yet";  // appends fail until it exists
  SendRecord sent(folder);
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  std::vector<std::string> hashes;
  for (uint64_t n = 0; n < 200; ++n) {
    vmtypes::EthLegacyTx tx = vmtypes::testing::UnsignedEthTx(n, true);
    tx.Data.assign(64 << 10, 0x5b);
    tx = vmtypes::testing::SignEthTx(tx, 0x53, nullptr);
    hashes.push_back(vmtypes::EthTxHash(tx).Hex());
    EXPECT_TRUE(sent.Add(hashes.back(), tx)) << n;
    ASSERT_LE(sent.Unwritten(), SendRecord::kMaxKeptBytes) << n;
  }
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_GT(sent.LeftOut(), 0u);
  EXPECT_EQ(logged->Count("the record of sent transactions left out"), 1u);
  std::filesystem::create_directories(folder);
  const vmtypes::EthLegacyTx last = vmtypes::testing::SignedEthTx(1, 0x54, nullptr);
  ASSERT_FALSE(sent.Add(vmtypes::EthTxHash(last).Hex(), last));
  EXPECT_EQ(sent.Unwritten(), 0u);
  SendRecord read(folder);
  EXPECT_FALSE(read.Get(hashes.front())) << "the oldest refused line was left out";
  EXPECT_TRUE(read.Get(hashes.back()));
  EXPECT_TRUE(read.Get(vmtypes::EthTxHash(last).Hex()));
  EXPECT_FALSE(read.Get(hashes[sent.LeftOut() - 1]));
  EXPECT_TRUE(read.Get(hashes[sent.LeftOut()]));
}

// A line a killed append cut leaves the next append's own line whole.
TEST(EvxRpcTransactions, AnAppendAfterACutLineBeginsALineOfItsOwn) {
  testing::TempFolder dir("evxrpc-cut");
  const vmtypes::EthLegacyTx one = vmtypes::testing::SignedEthTx(1, 0x43, nullptr);
  const vmtypes::EthLegacyTx two = vmtypes::testing::SignedEthTx(2, 0x43, nullptr);
  ASSERT_FALSE(SendRecord(dir.path.string()).Add(vmtypes::EthTxHash(one).Hex(), one));
  const std::string path = SendRecord(dir.path.string()).Path();
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 7);
  ASSERT_FALSE(SendRecord(dir.path.string()).Add(vmtypes::EthTxHash(two).Hex(), two));
  SendRecord read(dir.path.string());
  EXPECT_FALSE(read.Get(vmtypes::EthTxHash(one).Hex()));
  EXPECT_TRUE(read.Get(vmtypes::EthTxHash(two).Hex()));
}

TEST(EvxRpcTransactions, RefusedTransactionsAreNotRecorded) {
  sendFixture f;
  ASSERT_TRUE(f.info);
  vmtypes::EthAddress from{};
  const vmtypes::EthLegacyTx tx = vmtypes::testing::SignedEthTx(4, 0x42, &from);
  f.vme.insertErr = Error::Text("Insert BlockTx Error");
  EXPECT_EQ(f.send(tx), "error: Insert BlockTx Error");
  EXPECT_EQ(f.count(from), "\"0x1\"");
  EXPECT_FALSE(f.sent->Get(vmtypes::EthTxHash(tx).Hex()));
  EXPECT_NE(testing::AskInProcess(*f.info, "eth_sendRawTransaction", R"(["0xc0"])").rfind("error: ", 0), std::string::npos);
  EXPECT_EQ(testing::AskInProcess(*f.info, "eth_sendRawTransaction", R"(["0xzz"])"),
            "error: invalid argument 0: json: cannot unmarshal invalid hex string into value of type hexutil.Bytes");
  f.evm.running = false;
  EXPECT_EQ(f.send(tx), "error: VME not ready");
}

// Refused sends over the front end's HTTP server are their clients' events:
// the engine writes the refusal's lines once, and the summary of the kind
// names the addresses the refused sends came from. Before, the main loop ran
// a call's work with no client, so the engine's summaries named none and a
// client's kinds did not count against its share of a table.
TEST(EvxRpcTransactions, RefusedSendsOverHttpAreCountedAsTheirClients) {
  util::clog::ResetCountedLines();
  sendFixture f({}, testing::FreePort());
  ASSERT_TRUE(f.info);
  ASSERT_FALSE(f.info->inProcess());
  f.vme.insertErr = Error::Text("Insert BlockTx Error");
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  // What the callers read of the engine (that it runs) is published at a tick.
  f.info->CheckRpcWaiting();
  std::atomic<bool> done{false};
  std::thread loop([&] {
    for (int t = 0; t < 60000 && !done.load(); ++t) {
      f.info->CheckRpcWaiting();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto raw = evm::rlp::EncodeToBytes(vmtypes::testing::SignedEthTx(4, 0x42, nullptr));
  ASSERT_TRUE(raw.ok());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_sendRawTransaction","params":[")" +
                           hexutil::Encode(raw.value()) + R"("]})";
  constexpr int kFirst = 12, kSecond = 3;
  for (int i = 0; i < kFirst + kSecond; ++i) {
    const network::jsonrpc::testing::HttpReply r =
        network::jsonrpc::testing::HttpRequest(static_cast<int>(f.info->GetRpcPort()), "POST", "/", body,
                                               "Content-Type: application/json\r\n", "127.0.0.1",
                                               i < kFirst ? "127.0.0.1" : "127.0.0.2");
    EXPECT_NE(r.body.find("Insert BlockTx Error"), std::string::npos) << i << ": " << r.body;
  }
  done = true;
  loop.join();
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(std::count(f.evm.logLines.begin(), f.evm.logLines.end(),
                       "RPC[SendRawTransaction] Error: Insert BlockTx Error"),
            1);
  std::string all;
  for (const std::string& l : logged->lines) all += l;
  EXPECT_EQ(logged->Count(util::strfmt::Sprintf("RPC[SendRawTransaction] Error: Insert BlockTx Error: %d more in the 10 s "
                                                "after its line (%d in all), from 127.0.0.1 (%d) and 127.0.0.2 (%d)",
                                                kFirst + kSecond - 1, kFirst + kSecond, kFirst - 1, kSecond)),
            1u)
      << all;
}

// The record on a full disk (a small tmpfs): a send whose line the disk
// refuses is answered as taken (the engine keeps it), every refusal counted
// and logged within the store-write bound (one line for many), the lines
// kept in memory and appended with the next send once space is back,
// nothing of them left at the end of the file meanwhile. The count answers
// from the engine's own nonces, for a restarted front end too.
TEST(EvxRpcTransactions, AppendsAFullDiskRefusedAreCountedAndWrittenWithTheNext) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  util::testsupport::TempFolder mnt("evxrpc-full");
  util::storage::testing::SmallTmpfs fs(mnt.str() + "/small", "1m");
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs: " << fs.why;
  sendFixture f(fs.path);
  ASSERT_TRUE(f.info);
  vmtypes::EthAddress from{};
  const vmtypes::EthLegacyTx three = vmtypes::testing::SignedEthTx(3, 0x51, &from);
  ASSERT_EQ(f.send(three), "\"" + vmtypes::EthTxHash(three).Hex() + "\"");
  const std::string path = f.sent->Path();
  const uintmax_t before = std::filesystem::file_size(path);

  const std::string filler = fs.path + "/filler";
  util::storage::testing::FillFileSystem(filler, 8 << 20, 0);
  const int64_t sentBefore = ledger::store::FailedWrites(kSendRecordFile);
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  std::vector<vmtypes::EthLegacyTx> onFull;
  for (uint64_t n : {7, 8}) {
    vmtypes::EthLegacyTx tx = vmtypes::testing::UnsignedEthTx(n, true);
    tx.Data.assign(64 << 10, 0x5a);
    onFull.push_back(vmtypes::testing::SignEthTx(tx, 0x51, nullptr));
    EXPECT_EQ(f.send(onFull.back()), "\"" + vmtypes::EthTxHash(onFull.back()).Hex() + "\"");
  }
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(ledger::store::FailedWrites(kSendRecordFile), sentBefore + 2);
  EXPECT_LE(logged->Count("the record of sent transactions is not stored, kept for its next write"), 1u);
  EXPECT_EQ(std::filesystem::file_size(path), before) << "a refused append left a part of its lines";
  EXPECT_GT(f.sent->Unwritten(), 64u << 10);
  EXPECT_EQ(f.count(from), "\"0x9\"");
  {
    sendFixture restarted(fs.path);
    ASSERT_TRUE(restarted.info);
    restarted.vme.taken[from] = 8;
    EXPECT_EQ(restarted.count(from), "\"0x9\"");
  }

  // Space back: the next send appends what the disk refused with its own.
  std::filesystem::remove(filler);
  const vmtypes::EthLegacyTx other = vmtypes::testing::SignedEthTx(1, 0x52, nullptr);
  ASSERT_EQ(f.send(other), "\"" + vmtypes::EthTxHash(other).Hex() + "\"");
  EXPECT_EQ(f.sent->Unwritten(), 0u);
  SendRecord sent(fs.path);
  for (const vmtypes::EthLegacyTx& tx : onFull) EXPECT_TRUE(sent.Get(vmtypes::EthTxHash(tx).Hex())) << tx.Nonce;
  EXPECT_TRUE(sent.Get(vmtypes::EthTxHash(other).Hex()));
  EXPECT_TRUE(sent.Get(vmtypes::EthTxHash(three).Hex()));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc
