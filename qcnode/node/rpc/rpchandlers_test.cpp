// The rules every RPC handler shares: fee or grant, the two-step answer of
// a proposal, the parameter record and the transaction's JSON text.
#include "node/rpc/rpchandlers_test.h"

#include <gtest/gtest.h>

#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"

#include "ledger/ledger.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::node::rpc {
namespace {

using rpctest::RpcHandlerFixture;

TEST(RpcHandlerRules, FeeOrGrant) {
  RpcHandlerFixture f;
  // The genesis account exists in the ledger but holds no grant, so the first row, a coin transfer
  // with fee type 1, must end in "lack of grant". The assertion on zero keeps that row meaningful.
  const types::Address host = f.g.keys.addr;
  auto [grant, gerr] = f.n.localLedger->GetAccountGrant(host);
  ASSERT_FALSE(gerr) << gerr.text();
  ASSERT_EQ(grant, 0u) << "the genesis account starts without grant";

  struct row {
    types::TxType kind;
    int64_t feeType;
    // An empty value means the call must be refused with the text in err. Otherwise it holds the
    // expected answer, and err is not read.
    std::optional<bool> useFee;
    const char* err;
  } rows[] = {
      {types::TX_TRANSFER_COIN, 1, std::nullopt, "lack of grant"},
      {types::TX_TRANSFER_COIN, 0, true, ""},
      {types::TX_TRANSFER_COIN_EXPRESS, 1, std::nullopt, "tx that can not use grant"},
      {types::TX_TRANSFER_COIN_EXPRESS, 0, true, ""},
      {types::TX_CREATE_CONTRACT, 1, false, ""},
      {types::TX_CREATE_CONTRACT, 0, false, ""},
      {types::TX_TRANSFER_COIN, 2, std::nullopt, "invalid fee type"},
      {types::TX_TRANSFER_COIN, -1, std::nullopt, "invalid fee type"},
  };
  for (const row& r : rows) {
    auto got = rpch::checkFeeType(f.n, host, r.kind, r.feeType);
    // This tests whether a value is present, not whether it is true. The TX_CREATE_CONTRACT rows
    // hold false and still take this branch, where fee types 1 and 0 must both give false.
    if (r.useFee) {
      ASSERT_TRUE(got.ok()) << int(r.kind) << "/" << r.feeType << ": " << got.error().text();
      EXPECT_EQ(*got, *r.useFee) << int(r.kind) << "/" << r.feeType;
    } else {
      ASSERT_FALSE(got.ok()) << int(r.kind) << "/" << r.feeType;
      EXPECT_EQ(got.error().text(), r.err) << int(r.kind) << "/" << r.feeType;
    }
  }
  // An account the ledger does not know has no grant to read.
  const types::Address unknown = gentest::AccountKeys().addr;
  // Fee type 0 passed for the genesis account with this same kind, so the refusal here comes from
  // the address alone.
  auto got = rpch::checkFeeType(f.n, unknown, types::TX_TRANSFER_COIN, 0);
  ASSERT_FALSE(got.ok());
  // rfind with position 0 matches only at the start, so the text after the prefix is left free.
  EXPECT_EQ(got.error().text().rfind("can not get current grant: ", 0), 0u) << got.error().text();
}

TEST(RpcHandlerRules, TheTwoStepAnswerOfAProposal) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Amount = types::MakeCurrency(5, types::CuUnit);
  const std::string json = rpch::TxToJsonStr(tx);
  ASSERT_FALSE(json.empty());
  types::Digest h{};
  // A made-up hash, unlike the computed one, shows whether the answer carries the hash passed in
  // or one calculated from the transaction.
  h[0] = 0xAB;

  struct row {
    const char* name;
    bool withSign;
    // Null means that no hash was passed. With a transaction present, the signed step then
    // calculates one, while the unsigned step answers "fail to make TxHash".
    const types::Digest* hash;
    types::TxPtr tx;
    Error err;
    std::string wantErr, wantHash, wantTx;
    bool wantSuccess;
  } rows[] = {
      {"first step", false, &h, tx, {}, "", h.EncodeToString(), json, false},
      // The signed step answers the hash that was signed.
      {"signed", true, nullptr, tx, {}, "", types::calculateTxHash(*tx, false)->EncodeToString(), json, true},
      {"signed with the hash given", true, &h, tx, {}, "", h.EncodeToString(), json, true},
      {"refused", true, nullptr, nullptr, Error::Text("cannot send to self"), "fail to create tx: cannot send to self",
       "", "", false},
      {"no hash", false, nullptr, tx, {}, "fail to make TxHash", "", "", false},
      {"no tx", false, &h, nullptr, {}, "fail to make TxHash", "", "", false},
  };
  for (const row& r : rows) {
    std::vector<std::any> got;
    // Collecting the answers in a vector lets the size check catch both a missing callback and a
    // second one.
    auto done = rpch::CreateTxCompletion(r.withSign, [&](std::any v) { got.push_back(std::move(v)); });
    // The completion returns false in every row, even a successful one, so the outcome has to be
    // read from the record.
    EXPECT_FALSE(done(r.hash, r.tx, r.err)) << r.name;
    ASSERT_EQ(got.size(), 1u) << r.name;
    auto rec = std::any_cast<rpch::RpcRecordPtr>(got[0]);
    ASSERT_TRUE(rec) << r.name;
    EXPECT_EQ(rec->Name, "RpcCreateTxResult");
    EXPECT_EQ(rpctest::ErrText(rec), r.wantErr) << r.name;
    EXPECT_EQ(rpctest::FieldText(rec, "Hash"), r.wantHash) << r.name;
    EXPECT_EQ(rpctest::FieldText(rec, "Tx"), r.wantTx) << r.name;
    // The fallback is the opposite of the wanted value, so a record without a readable Success
    // field fails the check instead of passing by default.
    EXPECT_EQ(rec->Fields.GetBool("Success").value_or(!r.wantSuccess), r.wantSuccess) << r.name;
  }
}

TEST(RpcHandlerRules, ParameterRecordAndSignatureText) {
  EXPECT_EQ(rpch::Params(std::any()), nullptr);
  EXPECT_EQ(rpch::Params(std::any(std::string("x"))), nullptr);
  EXPECT_EQ(rpch::Params(std::any(rpch::RpcValue("text"))), nullptr);
  const rpch::RpcValue rec = rpctest::Rec({{"From", "a"}});
  ASSERT_NE(rpch::Params(std::any(rec)), nullptr);
  // The field was stored as "From" and is read as "from", so the lookup must bridge that
  // difference in case.
  EXPECT_EQ(rpch::Params(std::any(rec))->GetText("from"), "a");

  // The error is a line of the log, on its own and ended, that names the
  // client whose text it was.
  util::clog::ResetCountedLines();
  auto log = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(log);
  ::testing::internal::CaptureStdout();
  // The lambda limits the source scope to this one call, while the returned result outlives it for
  // the checks below.
  auto bad = [] {
    const util::clog::SourceScope from("127.0.0.1", "client");
    return rpch::msignatureFromStr("not a signature");
  }();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The logger is put back before the first ASSERT, because a failed ASSERT leaves the test at
  // once and would leave this log installed for later tests.
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(out, "");
  // The count covers the whole line with its prefix and line end, so a repeated line would fail
  // too.
  EXPECT_EQ(log->Count("[client 127.0.0.1] signature: " + bad.error().text() + "\n"), 1u)
      << ::testing::PrintToString(log->lines);
  EXPECT_TRUE(rpch::TxToJsonStr(nullptr).empty());
}

}  // namespace
}  // namespace qc::node::rpc
