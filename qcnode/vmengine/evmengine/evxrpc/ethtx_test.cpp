#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/store/failedwrites.h"
#include "util/clog/logcapture_test.h"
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

// A running engine whose sends go to records in a folder of the test's own.
struct sendFixture {
  FakeVme vme;
  FakeEvm evm;
  RpcPortBook book;
  std::shared_ptr<EvxRpcInfo> info;
  testing::TempFolder tmp{"evxrpc-send"};
  std::filesystem::path folder = tmp.path;
  std::unique_ptr<NonceRecord> nonces;
  std::unique_ptr<SendRecord> sent;

  // `records`: where the records lie (empty: the fixture's folder).
  explicit sendFixture(const std::string& records = {}) {
    vme.evm = &evm;
    evm.running = true;
    const std::string at = records.empty() ? folder.string() : records;
    nonces = std::make_unique<NonceRecord>(at);
    sent = std::make_unique<SendRecord>(at);
    auto r = OpenRPC(&vme, 0, book, [this](EvxRpcInfo& in, const auto& reg) {
      auto eth = std::make_shared<RpcEvx>();
      eth->SetParent(&in, in.parent());
      eth->SetNonceRecord(nonces.get());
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

TEST(EvxRpcTransactions, SentTransactionsRaiseTheCountAndAreRecorded) {
  sendFixture f;
  ASSERT_TRUE(f.info);
  vmtypes::EthAddress from{};
  const vmtypes::EthLegacyTx five = vmtypes::testing::SignedEthTx(5, 0x41, &from);
  EXPECT_EQ(f.count(from), "\"0x1\"");
  EXPECT_EQ(f.send(five), "\"" + vmtypes::EthTxHash(five).Hex() + "\"");
  EXPECT_EQ(f.count(from), "\"0x6\"");
  const vmtypes::EthLegacyTx three = vmtypes::testing::SignedEthTx(3, 0x41, nullptr);
  EXPECT_EQ(f.send(three), "\"" + vmtypes::EthTxHash(three).Hex() + "\"");
  EXPECT_EQ(f.count(from), "\"0x6\"") << "a lower nonce leaves the record";
  EXPECT_EQ(f.vme.inserted.size(), 2u);
  EXPECT_TRUE(f.evm.testNonces.empty()) << "the test nonce follows RPC traffic only behind the test switch";
  SetTestNonceFromRpc(true);
  (void)f.send(vmtypes::testing::SignedEthTx(9, 0x41, nullptr));
  EXPECT_EQ(f.evm.testNonces, (std::vector<uint64_t>{5}));

  // Both files read back whole by new records, every digit of R and S kept.
  SendRecord again(f.folder.string());
  const auto entry = again.Get(vmtypes::EthTxHash(five).Hex());
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\"R\":" + five.R->get_str() + ","), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\"Nonce\":5,"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("\"Data\":\"3q2+7wU=\""), std::string::npos) << *entry;
  ASSERT_FALSE(again.Add("0x01", three));
  SendRecord third(f.folder.string());
  EXPECT_EQ(third.Get(vmtypes::EthTxHash(five).Hex()), entry) << "a rewrite keeps the earlier entries as they were";
  EXPECT_EQ(NonceRecord(f.folder.string()).Get(from.ToAddress()), std::optional<uint64_t>(9));
  for (const auto& e : std::filesystem::directory_iterator(f.folder))
    EXPECT_EQ(e.path().extension(), ".sav") << e.path();
  EXPECT_FALSE(f.evm.logLines.empty());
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

// The records on a full disk (a small tmpfs): a send whose record writes
// the disk refuses is answered as taken (the engine keeps it), every
// refusal counted and logged within the store-write bound (one line for
// many), the record kept in memory and written whole at its next change
// once space is back. The count answers from the engine's own nonces: a
// record the disk left behind, read back by a restarted front end, never
// brings it below a nonce the engine took. Before, the refused writes were
// dropped without a word and the restarted count answered the stale record.
TEST(EvxRpcTransactions, RecordWritesAFullDiskRefusedAreCountedWrittenAgainAndNeverLowerTheCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  util::testsupport::TempFolder mnt("evxrpc-full");
  util::storage::testing::SmallTmpfs fs(mnt.str() + "/small", "1m");
  if (!fs.mounted) GTEST_SKIP() << "no tmpfs: " << fs.why;
  sendFixture f(fs.path);
  ASSERT_TRUE(f.info);
  vmtypes::EthAddress from{};
  const vmtypes::EthLegacyTx three = vmtypes::testing::SignedEthTx(3, 0x51, &from);
  ASSERT_EQ(f.send(three), "\"" + vmtypes::EthTxHash(three).Hex() + "\"");

  const std::string filler = fs.path + "/filler";
  util::storage::testing::FillFileSystem(filler, 8 << 20, 0);
  const int64_t noncesBefore = ledger::store::FailedWrites(kNonceRecordFile);
  const int64_t sentBefore = ledger::store::FailedWrites(kSendRecordFile);
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  std::vector<vmtypes::EthLegacyTx> onFull;
  for (uint64_t n : {7, 8}) {
    onFull.push_back(vmtypes::testing::SignedEthTx(n, 0x51, nullptr));
    f.vme.taken[from] = n;  // the engine keeps what it takes
    EXPECT_EQ(f.send(onFull.back()), "\"" + vmtypes::EthTxHash(onFull.back()).Hex() + "\"");
  }
  util::clog::SetLoggerRuntime(nullptr);
  EXPECT_EQ(ledger::store::FailedWrites(kNonceRecordFile), noncesBefore + 2);
  EXPECT_EQ(ledger::store::FailedWrites(kSendRecordFile), sentBefore + 2);
  EXPECT_LE(logged->Count("the record of transaction nonces is not stored, kept for its next write"), 1u);
  ASSERT_EQ(NonceRecord(fs.path).Get(from.ToAddress()), std::optional<uint64_t>(3)) << "the disk took a write";

  // A restarted front end reads the record the disk kept (nonce 3); the
  // count is the engine's.
  {
    sendFixture restarted(fs.path);
    ASSERT_TRUE(restarted.info);
    restarted.vme.taken[from] = 8;
    EXPECT_EQ(restarted.count(from), "\"0x9\"");
  }
  EXPECT_EQ(f.count(from), "\"0x9\"");

  // Space back: the next change writes each record whole, what the disk
  // refused with it.
  std::filesystem::remove(filler);
  const vmtypes::EthLegacyTx other = vmtypes::testing::SignedEthTx(1, 0x52, nullptr);
  ASSERT_EQ(f.send(other), "\"" + vmtypes::EthTxHash(other).Hex() + "\"");
  EXPECT_EQ(NonceRecord(fs.path).Get(from.ToAddress()), std::optional<uint64_t>(8));
  SendRecord sent(fs.path);
  for (const vmtypes::EthLegacyTx& tx : onFull) EXPECT_TRUE(sent.Get(vmtypes::EthTxHash(tx).Hex())) << tx.Nonce;
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc
