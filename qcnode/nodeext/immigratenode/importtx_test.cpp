#include "nodeext/immigratenode/importtx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "node/node.h"
#include "nodeext/immigratenode/immigrate_test.h"
#include "types/tx/tx.h"
#include "types/keystore/keystore.h"

namespace qc::nodeext::immigratenode {
namespace {

using testing::MakeTx;
using testing::TxBase64;

types::ByteView bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<types::TxHeight> heightsOf(const std::vector<types::TxPtr>& txs) {
  std::vector<types::TxHeight> out;
  for (const auto& t : txs) out.push_back(t->Height);
  return out;
}

std::string explorerAnswer(const std::string& content) { return R"({"code":0,"data":{"content":)" + content + "}}"; }

TEST(ExplorerAnswer, RefusedLayouts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<html>502 Bad Gateway</html>", "json unmarshal error"},
      {"", "json unmarshal error"},
      {"[1,2]", "json unmarshal error"},
      {"\"text\"", "json unmarshal error"},
      {"{\"data\":", "json unmarshal error"},
      {"null", "data is nil"},
      {"{}", "data is nil"},
      {R"({"data":null})", "data is not map"},
      {R"({"data":[1]})", "data is not map"},
      {R"({"data":{}})", "content is nil"},
      {R"({"data":{"content":null}})", "content is not array"},
      {R"({"data":{"content":{"txbin":"AA=="}}})", "content is not array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto r = marshalTxFromExplorer(bytesOf(c.first));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.second);
  }
}

TEST(ExplorerAnswer, KeepsWhatDecodesSortedByHeight) {
  const std::string tx5 = TxBase64(*MakeTx(types::TX_TRANSFER_COIN, 5));
  const std::string tx3 = TxBase64(*MakeTx(types::TX_BECOME_HOST, 3));
  const std::string tx4 = TxBase64(*MakeTx(types::TX_BECOME_GUEST, 4));
  const std::string cut = tx4.substr(0, tx4.size() / 2);
  const std::vector<std::pair<std::string, std::vector<types::TxHeight>>> cases = {
      {"[]", {}},
      {R"([{"txbin":")" + tx5 + R"("},{"txbin":")" + tx3 + R"("},{"txbin":")" + tx4 + R"("}])", {3, 4, 5}},
      // Elements that are not objects, lack "txbin", hold another type there,
      // are not base64, or are base64 of no transaction, are skipped.
      {R"([7, "x", null, {"other":1}, {"txbin":12}, {"txbin":null}, {"txbin":"@@@"}, {"txbin":"AAAA"},
          {"txbin":")" + cut + R"("}, {"txbin":")" + tx4 + R"(","hash":"ignored"}])",
       {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto r = marshalTxFromExplorer(bytesOf(explorerAnswer(c.first)));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(heightsOf(*r), c.second);
  }
  // The kinds come back as sent.
  auto r = marshalTxFromExplorer(bytesOf(explorerAnswer(R"([{"txbin":")" + tx3 + R"("}])")));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]->Type, types::TX_BECOME_HOST);
}

TEST(ParseTx, ReadsTheKindNamed) {
  types::TxPtr tx = MakeTx(types::TX_BECOME_HOST, 12);
  Result<std::string> json = types::MarshalTxJSON(*tx);
  ASSERT_TRUE(json.ok());
  auto r = parseTx(*json);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)->Type, types::TX_BECOME_HOST);
  EXPECT_EQ((*r)->Height, 12);
  types::Buffer a, b;
  ASSERT_FALSE(types::WriteTx(tx.get(), a));
  ASSERT_FALSE(types::WriteTx(r->get(), b));
  EXPECT_EQ(a.Take(), b.Take());

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "type not found"},
      {"null", "type not found"},
      {R"({"Height":3})", "type not found"},
      {R"({"Type":"TX_NO_SUCH_KIND"})", "unknown Tx type"},
      {R"({"Type":"tx_become_host"})", "unknown Tx type"},
      {R"({"Type":"TX_BECOME_\"HOST"})", "unknown Tx type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto e = parseTx(c.first);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), c.second);
  }
  // Not JSON, or a Type that is not a text: errors of their own.
  for (const char* bad : {"not json", "[1]", R"({"Type":2})"}) {
    SCOPED_TRACE(bad);
    auto e = parseTx(bad);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().text(), "unknown Tx type");
  }
}

TEST(SignTx, SignsTheUnsignedHash) {
  types::TxPtr tx = MakeTx(types::TX_BECOME_GUEST, 4);
  const types::FlexSignature before = *tx->GetSignature();
  Error err = signTx(*tx, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "no key");
  EXPECT_EQ(*tx->GetSignature(), before);

  const testing::TestKey key = testing::MakeTestKey();
  ASSERT_FALSE(signTx(*tx, &key.sk));
  Result<types::Digest> hash = types::calculateTxHash(*tx, false);
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(key.pk.Verify(types::ByteView(hash->data(), hash->size()), *tx->GetSignature()));
  // The signed hash is computed afresh, with the signature in it.
  Result<types::Digest> signedHash = types::calculateTxHash(*tx, true);
  ASSERT_TRUE(signedHash.ok());
  types::TxPtr other = MakeTx(types::TX_BECOME_GUEST, 4);
  Result<types::Digest> otherHash = types::calculateTxHash(*other, true);
  ASSERT_TRUE(otherHash.ok());
  EXPECT_NE(*signedHash, *otherHash);

  types::TxPtr noField = MakeTx(types::TX_VME_BLOCK, 1);
  EXPECT_TRUE(signTx(*noField, &key.sk));
}

TEST(KeyFiles, KeystoreVersionAndPassword) {
  const testing::TestKey key = testing::MakeTestKey();
  types::Address addr{};
  addr[0] = 9;
  const std::string pw = "open sesame";
  Result<std::string> file = types::keystore::CreateNormalKeystore(
      addr, types::ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), &key.sk, &key.pk, nullptr,
      nullptr);
  ASSERT_TRUE(file.ok()) << file.error().text();

  auto opened = loadNormalKeystoreFromJson(*file, pw);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->Addr, addr);
  EXPECT_EQ(opened->Nsk, key.sk);
  EXPECT_TRUE(loadNormalKeystoreFromJson(*file, "wrong password").error());

  nlohmann::json j = nlohmann::json::parse(*file);
  for (const nlohmann::json& v : {nlohmann::json(10), nlohmann::json(12), nlohmann::json("11"), nlohmann::json()}) {
    SCOPED_TRACE(v.dump());
    j["Version"] = v;
    // Refused before the password is tried: the right one does not help.
    auto r = loadNormalKeystoreFromJson(j.dump(), pw);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "keystore version mismatch");
  }
  j.erase("Version");
  EXPECT_EQ(loadNormalKeystoreFromJson(j.dump(), pw).error().text(), "keystore version mismatch");
  EXPECT_TRUE(loadNormalKeystoreFromJson("{", pw).error());
}

TEST(KeyFiles, KeyBind) {
  auto k = loadKeyBind(R"({"Mpublickey":"mpk text","KeySign":"sign text","Extra":[1,2]})");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->Mpublickey, "mpk text");
  EXPECT_EQ(k->KeySign, "sign text");
  // An object that is no key bind is refused, not taken as an empty one.
  for (const char* bad : {"", "not json", R"({"Mpublickey":5})", "[]", "null", R"({"unknown":true})",
                          R"({"Mpublickey":"mpk text"})", R"({"Mpublickey":"mpk text","KeySign":""})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(loadKeyBind(bad).ok());
  }
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> dumpFiles() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(DEBUG_TX_FOLDER)) out.insert(e.path().filename().string());
  return out;
}

using DebugTxDump = testing::ScratchDirTest;

TEST_F(DebugTxDump, NumbersAndNames) {
  std::filesystem::create_directory(DEBUG_TX_FOLDER);
  std::ofstream(std::string(DEBUG_TX_FOLDER) + "/stale.log") << "old run";
  ASSERT_FALSE(resetDebugTxFolder());
  EXPECT_TRUE(dumpFiles().empty());
  EXPECT_EQ(debugTxCount(), 0u);

  types::Address owner{};
  owner[0] = 0xab;
  owner[1] = 0x01;
  owner[2] = 0xcd;
  owner[3] = 0x0e;
  types::TxPtr tx = MakeTx(types::TX_BECOME_HOST, 17);
  ASSERT_FALSE(saveDebugTx("beHostTx", owner, *tx, nullptr, Error()));
  types::HSMT::JumpLinkProof proof;
  proof.HeightProof.push_back(types::GetDigest(types::TxHeight(3)));
  ASSERT_FALSE(saveDebugTx("beHostRawTx", owner, *tx, &proof, Error::Text("refused here")));
  const std::string req = R"({"request":1})";
  for (int i = 2; i < 101; ++i) ASSERT_FALSE(saveData("beGuestTxReq", bytesOf(req)));
  EXPECT_EQ(debugTxCount(), 101u);

  const std::set<std::string> files = dumpFiles();
  EXPECT_EQ(files.size(), 101u);
  for (const char* name : {"00_beHostTx_Ok_[AB01CD0E]_17.log", "01_beHostRawTx_Err_[AB01CD0E]_17.log",
                           "09_beGuestTxReq.log", "10_beGuestTxReq.log", "99_beGuestTxReq.log",
                           "100_beGuestTxReq.log"}) {
    EXPECT_TRUE(files.count(name)) << name;
  }
  EXPECT_EQ(readFile(std::string(DEBUG_TX_FOLDER) + "/10_beGuestTxReq.log"), req);

  const nlohmann::json ok = nlohmann::json::parse(readFile(std::string(DEBUG_TX_FOLDER) + "/00_beHostTx_Ok_[AB01CD0E]_17.log"));
  EXPECT_EQ(ok["Tx"]["Type"], "TX_BECOME_HOST");
  EXPECT_EQ(ok["Tx"]["Height"], 17);
  EXPECT_TRUE(ok["Proof"].is_null());
  EXPECT_EQ(ok["Error"], "");
  const nlohmann::json bad =
      nlohmann::json::parse(readFile(std::string(DEBUG_TX_FOLDER) + "/01_beHostRawTx_Err_[AB01CD0E]_17.log"));
  EXPECT_EQ(bad["Error"], "refused here");
  ASSERT_TRUE(bad["Proof"].is_object());
  EXPECT_EQ(bad["Proof"]["HeightProof"].size(), 1u);

  // A failed write keeps the number for the next dump.
  std::filesystem::remove_all(DEBUG_TX_FOLDER);
  EXPECT_TRUE(saveData("lost", bytesOf(req)));
  EXPECT_TRUE(saveDebugTx("lost", owner, *tx, nullptr, Error()));
  EXPECT_EQ(debugTxCount(), 101u);
  ASSERT_FALSE(resetDebugTxFolder());
  EXPECT_EQ(debugTxCount(), 0u);
}

TEST_F(DebugTxDump, ConcurrentDumpsNeverShareANumber) {
  ASSERT_FALSE(resetDebugTxFolder());
  types::Address owner{};
  types::TxPtr tx = MakeTx(types::TX_BECOME_GUEST, 2);
  constexpr int PER_THREAD = 25;
  std::thread a([&] {
    for (int i = 0; i < PER_THREAD; ++i) EXPECT_FALSE(saveDebugTx("beGuestTx", owner, *tx, nullptr, Error()));
  });
  std::thread b([&] {
    for (int i = 0; i < PER_THREAD; ++i) EXPECT_FALSE(saveData("beGuestTxReq", bytesOf("{}")));
  });
  a.join();
  b.join();
  std::set<std::string> numbers;
  for (const std::string& f : dumpFiles()) numbers.insert(f.substr(0, f.find('_')));
  EXPECT_EQ(numbers.size(), 2u * PER_THREAD);
  EXPECT_TRUE(numbers.count("00") && numbers.count("49"));
  ASSERT_FALSE(resetDebugTxFolder());
}

TEST(RawProposal, NeedsATransactionAndALocalLedger) {
  node::Node n;
  types::Address owner{};
  auto noTx = sendRawTransaction2(n, nullptr, owner);
  EXPECT_FALSE(noTx.first);
  EXPECT_EQ(noTx.second.text(), "no transaction");
  auto noLedger = sendRawTransaction2(n, MakeTx(types::TX_BECOME_HOST, 1), owner);
  EXPECT_FALSE(noLedger.first);
  EXPECT_EQ(noLedger.second.text(), "no local ledger");
}

TEST(ExplorerDownload, BodyStatusSizeAndTimeOut) {
  testing::ExplorerStandIn server;
  const std::string answer = explorerAnswer(R"([{"txbin":")" + TxBase64(*MakeTx(types::TX_BECOME_HOST, 8)) + R"("}])");
  server.Set({200, answer});
  auto body = httpGetTx(server.Url("/account/ABC/txs"));
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(server.LastTarget(), "/account/ABC/txs");
  auto txs = marshalTxFromExplorer(*body);
  ASSERT_TRUE(txs.ok());
  EXPECT_EQ(heightsOf(*txs), std::vector<types::TxHeight>{8});

  // An error page is not handed on as an answer.
  server.Set({404, answer});
  auto notFound = httpGetTx(server.Url());
  ASSERT_FALSE(notFound.ok());
  EXPECT_EQ(notFound.error().text(), "http status 404");
  server.Set({500, "<html>oops</html>"});
  EXPECT_EQ(httpGetTx(server.Url()).error().text(), "http status 500");

  // Size cap, with and without a length announced in advance.
  HttpGetLimits small;
  small.maxBytes = 1000;
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength);
    server.Set({200, std::string(5000, 'x'), std::chrono::milliseconds(0), withLength});
    auto big = httpGetTx(server.Url(), small);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().text(), "answer larger than 1000 bytes");
  }
  server.Set({200, std::string(1000, 'x'), std::chrono::milliseconds(0), false});
  auto exact = httpGetTx(server.Url(), small);
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->size(), 1000u);

  // A server that does not answer in time ends the request with an error.
  HttpGetLimits quick;
  quick.total = std::chrono::milliseconds(200);
  server.Set({200, answer, std::chrono::milliseconds(20000)});
  auto late = httpGetTx(server.Url(), quick);
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().text().find("http get:"), std::string::npos) << late.error().text();
}

TEST(ExplorerDownload, RefusedAddresses) {
  for (const char* url : {"", "file:///etc/passwd", "ftp://127.0.0.1/x", "http://127.0.0.1:1/txs"}) {
    SCOPED_TRACE(url);
    HttpGetLimits quick;
    quick.total = std::chrono::milliseconds(2000);
    EXPECT_FALSE(httpGetTx(url, quick).ok());
  }
}

}  // namespace
}  // namespace qc::nodeext::immigratenode
