// The importer's RPC functions over a real importer and parent node object,
// with a stand-in child context whose import record the test holds.
#include "nodeext/immigratenode/importrpc.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/node.h"
#include "node/rpc/rpchandlers.h"
#include "nodeext/immigratenode/immigrate_test.h"
#include "nodeext/immigratenode/importsteps_test.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "nodeext/rpcquarn/rpcmethods.h"
#include "types/core/addresscodec.h"
#include "types/tx/txkinds.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/cerrors.h"
#include "types/keystore/keystore.h"

namespace qc::nodeext::immigratenode {
namespace {

using rpcquarn::RpcList;
using rpcquarn::RpcObject;
using rpcquarn::RpcRecordPtr;
using rpcquarn::RpcValue;

// Every answer a call gave.
struct Answers {
  std::vector<RpcRecordPtr> got;
  node::rpc::dispatch::RpcSink Sink() {
    return [this](std::any v) {
      const RpcRecordPtr* r = std::any_cast<RpcRecordPtr>(&v);
      got.push_back(r ? *r : nullptr);
    };
  }
  const RpcRecordPtr& Only() {
    EXPECT_EQ(got.size(), 1u);
    static const RpcRecordPtr none;
    return got.empty() ? none : got.front();
  }
};

std::string FieldText(const RpcRecordPtr& r, const char* key) {
  std::optional<std::string> t = r ? r->Fields.GetText(key) : std::nullopt;
  return t ? *t : std::string("<none>");
}

class ImportRpcTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    account[0] = 0x21;
    account[5] = 0x43;
    accountText = types::EncodeAddress(account);
    importer.ParentNode = &parent;
    importer.SetCreateNodeFunc([this](AccountImporter&, InstantContext::Proc, const types::Address&) {
      ++created;
      return child;
    });
  }
  RpcValue ImportParams(const std::string& keystore = "", const std::string& password = "",
                        const std::string& storage = "", bool unsignTx = false) {
    RpcObject o{{"Account", RpcValue(accountText)},
                {"Password", RpcValue(password)},
                {"Storage", RpcValue(storage)},
                {"UnsignTx", RpcValue(unsignTx)}};
    if (!keystore.empty()) o.emplace_back("Keystore", RpcValue(keystore));
    return RpcValue(o);
  }
  RpcValue TxParams(const std::string& tx, const std::string& sig) {
    return RpcValue(RpcObject{{"Account", RpcValue(accountText)}, {"Tx", RpcValue(tx)}, {"Sig", RpcValue(sig)}});
  }
  RpcRecordPtr Call(void (*fn)(AccountImporter&, const std::any&, const node::rpc::dispatch::RpcSink&), const RpcValue& p) {
    Answers a;
    fn(importer, std::any(p), a.Sink());
    return a.Only();
  }
  // A running import whose record the test holds.
  ImportAccountStatePtr Running() {
    EXPECT_EQ(FieldText(Call(RpcFuncImportAccount, ImportParams()), "Result"), "Success");
    auto st = std::make_shared<ImportAccountState>();
    child->state = st;
    return st;
  }

  node::Node parent;
  AccountImporter importer;
  types::Address account{};
  std::string accountText;
  std::shared_ptr<steptest::ChildFake> child = std::make_shared<steptest::ChildFake>();
  int created = 0;
};

TEST_F(ImportRpcTest, FirstChecksOfEveryFunction) {
  using Fn = void (*)(AccountImporter&, const std::any&, const node::rpc::dispatch::RpcSink&);
  const Fn fns[] = {RpcFuncImportAccount, RpcFuncGetImportAccount, RpcFuncGetImportAccountLog,
                    RpcFuncSetImportAccountTx};
  const RpcValue params[] = {ImportParams(), RpcValue(RpcObject{{"Account", RpcValue(accountText)}}),
                             RpcValue(RpcObject{{"Account", RpcValue(accountText)}}), TxParams("", "")};
  // Each answers the record that its method's row of the method list names.
  const int commands[] = {rpcquarn::cmd::debug_ImportAccount, rpcquarn::cmd::debug_GetImportAccount,
                          rpcquarn::cmd::debug_GetImportAccountLog, rpcquarn::cmd::debug_SetImportAccountTx};
  for (size_t i = 0; i < std::size(fns); ++i) {
    SCOPED_TRACE(i);
    importer.ParentNode = nullptr;
    Answers early;
    fns[i](importer, std::any(params[i]), early.Sink());
    ASSERT_NE(early.Only(), nullptr);
    EXPECT_EQ(early.Only()->Name, rpcquarn::ListedRecordOf(commands[i]));
    EXPECT_EQ(ErrCode(early.Only()->Err), util::cerrors::E_NodeNotReady);
    EXPECT_EQ(early.Only()->Err.text(), "node not ready");

    importer.ParentNode = &parent;
    Answers wrongType;
    fns[i](importer, std::any(42), wrongType.Sink());
    ASSERT_NE(wrongType.Only(), nullptr);
    EXPECT_EQ(wrongType.Only()->Err.text(), "invalid input parameters");

    RpcValue bad = params[i];
    bad.Set("Account", RpcValue(std::string(41, 'a')));
    Answers badAddr;
    fns[i](importer, std::any(bad), badAddr.Sink());
    ASSERT_NE(badAddr.Only(), nullptr);
    EXPECT_EQ(ErrCode(badAddr.Only()->Err), util::cerrors::E_InvalidAddr);
    EXPECT_EQ(badAddr.Only()->Err.text(), "invalid addr");
  }
  EXPECT_EQ(created, 0);
}

// A field of another kind is "invalid input parameters"; an account text
// that is empty, absent or null is the numbered "invalid addr".
TEST_F(ImportRpcTest, FieldsOfAnotherKindAndNoAccount) {
  using Fn = void (*)(AccountImporter&, const std::any&, const node::rpc::dispatch::RpcSink&);
  const RpcValue account(RpcObject{{"Account", RpcValue(accountText)}});
  struct Case {
    Fn fn;
    RpcValue params;
    const char* field;
    RpcValue value;
    const char* err;
    int code;
  } cases[] = {
      {RpcFuncGetImportAccount, account, "Account", RpcValue(int64_t{5}), "invalid input parameters", -1},
      {RpcFuncGetImportAccountLog, account, "Account", RpcValue(RpcList{}), "invalid input parameters", -1},
      {RpcFuncGetImportAccount, account, "Account", RpcValue(""), "invalid addr", util::cerrors::E_InvalidAddr},
      {RpcFuncGetImportAccount, account, "Account", RpcValue(), "invalid addr", util::cerrors::E_InvalidAddr},
      {RpcFuncImportAccount, ImportParams(), "Password", RpcValue(int64_t{5}), "invalid input parameters", -1},
      {RpcFuncImportAccount, ImportParams(), "Storage", RpcValue(true), "invalid input parameters", -1},
      {RpcFuncImportAccount, ImportParams(), "UnsignTx", RpcValue("x"), "invalid input parameters", -1},
      {RpcFuncSetImportAccountTx, TxParams("", ""), "Tx", RpcValue(int64_t{5}), "invalid input parameters", -1},
      {RpcFuncSetImportAccountTx, TxParams("", ""), "Sig", RpcValue(RpcObject{}), "invalid input parameters", -1},
  };
  for (const Case& c : cases) {
    RpcValue p = c.params;
    p.Set(c.field, c.value);
    SCOPED_TRACE(p.String());
    RpcRecordPtr r = Call(c.fn, p);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Err.text(), c.err);
    EXPECT_EQ(ErrCode(r->Err), c.code);
  }
  EXPECT_EQ(created, 0);
}

TEST_F(ImportRpcTest, StorageIsNeverReadAsAFormat) {
  struct Case {
    std::string storage, want;
  };
  const Case cases[] = {
      {"http://x/acct/%s/txs", "http://x/acct/ACC/txs"},
      {"http://x/txs", "http://x/txs"},
      {"", ""},
      {"%d%n%x/%s", "%d%n%x/ACC"},
      {"%s-%s", "ACC-ACC"},
      {"%", "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(ImportStorageAddress(c.storage, "ACC"), c.want) << c.storage;
}

TEST_F(ImportRpcTest, ImportAccountStartsOnce) {
  EXPECT_EQ(FieldText(Call(RpcFuncImportAccount, ImportParams()), "Result"), "Success");
  EXPECT_EQ(created, 1);
  RpcRecordPtr again = Call(RpcFuncImportAccount, ImportParams());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Err.text(), "target account is already in progress");
  EXPECT_EQ(created, 1);
}

TEST_F(ImportRpcTest, ImportWithoutAChildNodeIsAnError) {
  AccountImporter bare;
  bare.ParentNode = &parent;
  Answers a;
  RpcFuncImportAccount(bare, std::any(ImportParams()), a.Sink());
  ASSERT_NE(a.Only(), nullptr);
  EXPECT_EQ(a.Only()->Err.text(), "child node not created");
  EXPECT_EQ(FieldText(a.Only(), "Result"), "");
}

TEST_F(ImportRpcTest, KeystoreAndKeyBind) {
  const testing::TestKey key = testing::MakeTestKey();
  const std::string pw = "vimbo-tessarine";
  Result<std::string> file = types::keystore::CreateNormalKeystore(
      account, types::ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), &key.sk, &key.pk, nullptr,
      nullptr);
  ASSERT_TRUE(file.ok()) << file.error().text();
  struct Case {
    std::string keystore, password;
    bool unsignTx;
    bool ok;
    bool passKey;  // the node secret key is deposited as pass key
  };
  const Case cases[] = {
      {*file, "wrong password", false, false, false},  // a key file that does not open is no key bind
      {"not json", "", false, false, false},
      {"{}", "", false, false, false},
      {R"({"unknown":true})", "", false, false, false},
      {R"({"Mpublickey":"mpk","KeySign":"sig"})", "", false, true, false},
      {*file, pw, true, true, true},
      {*file, pw, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keystore.substr(0, 40) + " / " + c.password);
    importer.OnNodeClosed(account);
    RpcRecordPtr r = Call(RpcFuncImportAccount, ImportParams(c.keystore, c.password, "", c.unsignTx));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(!r->Err, c.ok) << r->Err.text();
    EXPECT_EQ(importer.DebugGetSignKey(account).has_value(), c.passKey);
  }
  // A key file of another account.
  importer.OnNodeClosed(account);
  types::Address other = account;
  other[3] ^= 1;
  Result<std::string> otherFile = types::keystore::CreateNormalKeystore(
      other, types::ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), &key.sk, &key.pk, nullptr,
      nullptr);
  ASSERT_TRUE(otherFile.ok());
  RpcRecordPtr mismatch = Call(RpcFuncImportAccount, ImportParams(*otherFile, pw));
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Err.text(), "account key mismatch");
}

TEST_F(ImportRpcTest, ProgressAndLog) {
  RpcValue p(RpcObject{{"Account", RpcValue(accountText)}});
  EXPECT_EQ(Call(RpcFuncGetImportAccount, p)->Err.text(), "target account not found");
  EXPECT_EQ(Call(RpcFuncGetImportAccountLog, p)->Err.text(), "log file not found");
  EXPECT_EQ(FieldText(Call(RpcFuncImportAccount, ImportParams()), "Result"), "Success");
  EXPECT_EQ(Call(RpcFuncGetImportAccount, p)->Err.text(), "import node not ready");
  child->state = std::string("other");
  EXPECT_EQ(Call(RpcFuncGetImportAccount, p)->Err.text(), "import node state error");
  auto st = std::make_shared<ImportAccountState>();
  child->state = st;
  st->setStep(STEP_BECOME_GUEST);
  st->setMessage("BECOME_GUEST", 7);
  st->incCount();
  st->setNodeId(std::string(64, 'b'));
  st->saveLog("ProcessStep[3] BecomeGuest");
  importer.setLogFileName(account, st->logFileName());
  RpcRecordPtr r = Call(RpcFuncGetImportAccount, p);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->Err);
  EXPECT_EQ(FieldText(r, "ProcessMsg"), "BECOME_GUEST");
  EXPECT_EQ(r->Fields.GetInt("ProcessStep"), STEP_BECOME_GUEST);
  EXPECT_EQ(r->Fields.GetInt("StepCount"), 1);
  EXPECT_EQ(FieldText(r, "LogMessage"), "ProcessStep[3] BecomeGuest");
  EXPECT_NE(FieldText(Call(RpcFuncGetImportAccountLog, p), "Result").find("ProcessStep[3] BecomeGuest"),
            std::string::npos);
  // After the child has gone: the recorded result, and the log still.
  importer.StopProcess(nullptr, account, "Timeout Closed Node", Error::Text("[BECOME_GUEST] timeout 40 min"));
  importer.OnNodeClosed(account);
  RpcRecordPtr done = Call(RpcFuncGetImportAccount, p);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(FieldText(done, "ProcessMsg"), "Timeout Closed Node");
  EXPECT_EQ(done->Err.text(), "[BECOME_GUEST] timeout 40 min");
  EXPECT_NE(FieldText(Call(RpcFuncGetImportAccountLog, p), "Result").find("BecomeGuest"), std::string::npos);
}

TEST_F(ImportRpcTest, HandedInTransaction) {
  ImportAccountStatePtr st = Running();
  const std::string txJson = node::rpc::rpch::TxToJsonStr(testing::MakeTx(types::TX_BECOME_HOST, 3));
  ASSERT_FALSE(txJson.empty());
  // Nothing waits: the progress line.
  st->setMessage("BECOME_HOST", 1);
  EXPECT_EQ(FieldText(Call(RpcFuncSetImportAccountTx, TxParams("", "")), "Result"), "[BECOME_HOST] ");
  EXPECT_EQ(Call(RpcFuncSetImportAccountTx, TxParams(txJson, PASS_KEY_KEYWORD))->Err.text(), "Tx not found");
  ASSERT_TRUE(st->SetUnsignedTx(types::Digest{}, testing::MakeTx(types::TX_BECOME_HOST, 3)));
  EXPECT_EQ(FieldText(Call(RpcFuncSetImportAccountTx, TxParams("", "")), "Result"), "UnsignedTx");
  EXPECT_NE(st->GetUnsignedTx(), nullptr);
  EXPECT_EQ(Call(RpcFuncSetImportAccountTx, TxParams(txJson, PASS_KEY_KEYWORD))->Err.text(), "debug key not found");
  EXPECT_EQ(Call(RpcFuncSetImportAccountTx, TxParams(txJson, "not a signature"))->Err.text().rfind("invalid sign: ", 0),
            0u);
  EXPECT_TRUE(Call(RpcFuncSetImportAccountTx, TxParams("{", ""))->Err);

  // Parked: no answer until the proposal reports, then exactly one.
  Answers held;
  RpcFuncSetImportAccountTx(importer, std::any(TxParams(txJson, "")), held.Sink());
  EXPECT_TRUE(held.got.empty());
  EXPECT_EQ(Call(RpcFuncSetImportAccountTx, TxParams(txJson, ""))->Err.text(), "already have a propose Tx");
  ProposeSignedTXPtr p = st->TakeProposeTx();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->Result);
  p->Result(Error());
  p->Result(Error::Text("late"));
  importer.Update();
  ASSERT_EQ(held.got.size(), 1u);
  EXPECT_FALSE(held.got[0]->Err);
  EXPECT_EQ(FieldText(held.got[0], "Result"), "Success");
  EXPECT_EQ(FieldText(held.got[0], "Hash").size(), 43u);
}

// A call whose transaction was parked is answered when the import ends
// before proposing it, instead of being held open.
TEST_F(ImportRpcTest, HeldCallIsAnsweredWhenTheImportEnds) {
  ImportAccountStatePtr st = Running();
  const std::string txJson = node::rpc::rpch::TxToJsonStr(testing::MakeTx(types::TX_BECOME_HOST, 3));
  Answers held;
  RpcFuncSetImportAccountTx(importer, std::any(TxParams(txJson, "")), held.Sink());
  importer.Update();
  EXPECT_TRUE(held.got.empty());
  importer.OnNodeClosed(account);
  importer.Update();
  ASSERT_EQ(held.got.size(), 1u);
  EXPECT_TRUE(held.got[0]->Err);
  // A report that still comes later changes nothing.
  if (ProposeSignedTXPtr p = st->TakeProposeTx(); p && p->Result) p->Result(Error());
  importer.Update();
  EXPECT_EQ(held.got.size(), 1u);
}

}  // namespace
}  // namespace qc::nodeext::immigratenode
