#include "test/test_vme_importer/contracttests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test/test_vme_importer/configfiles_test.h"
#include "test/test_vme_importer/contractfake_test.h"
#include "types/core/constants.h"
#include "util/strfmt/strfmt.h"

namespace qc::test::test_vme_importer {
namespace {

using testing::ContractLogCapture;
using testing::FakeContractNode;
using testing::MakeCreator;
using testing::ReadFileText;
using testing::TempFolder;
using testing::FilledAddress;
using testing::WriteFileText;

const char* kStorageAbi = R"([
 {"type":"function","name":"store","inputs":[{"name":"num","type":"uint256"}],"outputs":[],"stateMutability":"nonpayable"},
 {"type":"function","name":"retrieve","inputs":[],"outputs":[{"name":"","type":"uint256"}],"stateMutability":"view"}
])";

// store(uint256) with 42, as the ABI packs it.
types::Bytes storeCall42() {
  types::Bytes b = {0x60, 0x57, 0x36, 0x1d};
  types::Bytes word(32, 0);
  word[31] = 42;
  b.insert(b.end(), word.begin(), word.end());
  return b;
}

// The import folder with the storage contract's ABI, its contract file's
// record, its engine and the host.
struct CallRig {
  TempFolder dir;
  std::shared_ptr<types::keystore::AccountInfo> hostKeys = MakeCreator(0x21);
  FakeContractNode node{hostKeys->Npk};
  types::Address contract = FilledAddress(0x44, types::AccountClass_Contract);
  types::Address engine = FilledAddress(0x33, types::AccountClass_VmEngine);
  std::string synthPost = dir / "SynthPost.log";
  std::unique_ptr<ContractTests> t;

  CallRig() {
    WriteFileText(dir / "storage.abi", kStorageAbi);
    t = std::make_unique<ContractTests>(node, dir.path(), synthPost);
    t->host = hostKeys;
    VmeConfig v;
    v.Name = "eng";
    v.Id = engine;
    t->interVmeMap["eng"] = v;
    ContractConfig c;
    c.VmeId = "eng";
    c.Name = "Storage";
    c.File = "storage";
    c.Address = util::strfmt::Sprintf("%x", contract);
    t->interContractList.push_back(c);
    auto rec = std::make_shared<exsContract>();
    rec->name = "Storage";
    rec->contractAddr = contract;
    t->interContractMap["storage.cfg"] = rec;
  }
  std::string abiPath() const { return dir / "storage.abi"; }
  // A call or view file's JSON.
  std::string callJson(const std::string& address, const std::string& func, const std::string& args,
                       const std::string& extra = "") const {
    return "{\"Address\":\"" + address + "\",\"Abi\":\"" + abiPath() + "\",\"FuncName\":\"" + func +
           "\",\"FuncArgs\":[" + args + "]" + extra + "}";
  }
};

types::Bytes bytesOf(const std::string& s) { return types::Bytes(s.begin(), s.end()); }

TEST(SynthQueue, FirstInFirstOutWithNoDataAndGaps) {
  SynthQueue q;
  q.Init();
  Result<types::Bytes> empty = q.Pop();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "No Data");
  q.Push({1});
  q.Push({2});
  q.Push({3});
  EXPECT_EQ(q.Length(), 3u);
  q.item.erase(1);  // a sequence number without its entry
  Result<types::Bytes> a = q.Pop();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, types::Bytes{1});
  Result<types::Bytes> gap = q.Pop();
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().text(), "No Item");
  Result<types::Bytes> c = q.Pop();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, types::Bytes{3});
  EXPECT_EQ(q.Length(), 0u);
  EXPECT_EQ(q.Pop().error().text(), "No Data");
}

TEST(ContractTestCalls, ACallFileBecomesASignedCallOfTheNamedContract) {
  ContractLogCapture log;
  CallRig r;
  WriteFileText(r.dir / "a.TestCall", r.callJson("Storage", "store", "\"42\"", ",\"Amount\":2"));
  WriteFileText(r.dir / "ignored.TestCallx", r.callJson("Storage", "store", "\"1\""));
  r.t->OpenContractTestCalls();
  EXPECT_EQ(r.t->ContractSendQue.Length(), 1u);
  r.t->processContracts();
  EXPECT_EQ(r.t->ContractSendQue.Length(), 0u);
  ASSERT_EQ(r.node.callPasses.size(), 2u);
  const auto& sent = r.node.callPasses[1];
  EXPECT_TRUE(sent.signatureValid) << "signed by the host";
  EXPECT_EQ(sent.sender, r.hostKeys->Addr);
  EXPECT_EQ(sent.target, r.contract) << "the Address named the contract";
  EXPECT_EQ(sent.data, storeCall42());
  EXPECT_EQ(sent.amount, types::Currency_1.MulI64(2));
  EXPECT_EQ(r.t->txCallCount, 1u);
  const std::vector<std::string> lines = log.With("CallContract VME[");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("VME[33333333] {[44444444]:store}: 6057361d... (36 Bytes)"), std::string::npos)
      << lines[0] << ": the engine found from the contract list, the name registered";

  // Every scan queues the file again.
  r.t->OpenContractTestCalls();
  r.t->processContracts();
  EXPECT_EQ(r.node.callPasses.size(), 4u);
  EXPECT_EQ(r.t->txCallCount, 2u);
}

TEST(ContractTestCalls, RoundsModesAndTargets) {
  struct Case {
    const char* name;
    std::string address;  // "<hex>" for the contract's hexadecimal address
    const char* extra;
    bool wantSent;
    types::TxHeight wantCount;
    const char* wantError;  // empty: none
  };
  const Case cases[] = {
      {"not this round", "", ",\"ExecuteRound\":[12]", false, 0, ""},
      {"this round", "", ",\"ExecuteRound\":[9,11]", true, 1, ""},
      {"address found from the ABI path", "", "", true, 1, ""},
      {"hexadecimal address", "<hex>", "", true, 1, ""},
      {"SingleFast sends nothing but counts", "Storage", ",\"Mode\":\"SingleFast\"", false, 1, ""},
      {"EVX sends nothing but counts", "Storage", ",\"Mode\":\"EVX\"", false, 1, ""},
      {"unknown target", "Nobody", "", false, 0, "no contract address"},
      {"blank address", std::string(48, '0'), "", false, 0, "no contract address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallRig r;
    r.node.round = 11;
    const std::string addr = c.address == "<hex>" ? util::strfmt::Sprintf("%x", r.contract) : c.address;
    const Error err = r.t->CallContractExs(bytesOf(r.callJson(addr, "store", "\"42\"", c.extra)));
    if (*c.wantError) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.wantError), std::string::npos) << err.text();
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_EQ(r.node.callPasses.size(), c.wantSent ? 2u : 0u);
    if (c.wantSent) {
      EXPECT_EQ(r.node.callPasses[1].target, r.contract);
    }
    EXPECT_EQ(r.t->txCallCount, c.wantCount);
  }
}

TEST(ContractTestCalls, DirectCallsOnlyToASingleNodeEngine) {
  for (bool single : {true, false}) {
    SCOPED_TRACE(single ? "single-node engine" : "committee engine");
    ContractLogCapture log;
    CallRig r;
    testing::RecvListEngine& e = r.node.AddEngine(r.engine, single);
    r.t->txCallCount = 5;
    const Error err = r.t->CallContractExs(bytesOf(r.callJson("Storage", "store", "\"42\"", ",\"Mode\":\"NVM\"")));
    EXPECT_TRUE(r.node.callPasses.empty()) << "not through the ledger";
    EXPECT_EQ(r.t->txCallCount, 6u);
    if (single) {
      EXPECT_FALSE(err) << err.text();
      ASSERT_EQ(e.received.size(), 1u);
      const auto& txs = e.received[0].Map.at(r.hostKeys->Addr);
      ASSERT_EQ(txs.size(), 1u);
      EXPECT_EQ(txs[0]->Height, 5u) << "the call count before this call";
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(e.received.empty());
      EXPECT_EQ(log.With("CallContract ([44444444]) Error: ").size(), 1u);
    }
  }
}

TEST(ContractTestCalls, BadFilesAreErrorsAndNothingRunsOnAnUnsyncedNode) {
  CallRig r;
  const struct {
    const char* name;
    std::string json;
    const char* want;
  } bad[] = {
      {"not JSON", "{\"Address\":", ""},
      {"function the ABI lacks", r.callJson("Storage", "burn", ""), "ABI method not found"},
      {"wrong argument count", r.callJson("Storage", "store", ""), "wrong ABI arguments"},
      {"missing ABI", "{\"Address\":\"Storage\",\"Abi\":\"" + (r.dir / "none.abi") + "\",\"FuncName\":\"store\"}",
       "fail to ABI TargetObject"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    const Error err = r.t->CallContractExs(bytesOf(b.json));
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(b.want), std::string::npos) << err.text();
  }
  EXPECT_TRUE(r.node.callPasses.empty());

  WriteFileText(r.dir / "a.TestCall", r.callJson("Storage", "store", "\"42\""));
  WriteFileText(r.dir / "v.TestView", r.callJson("Storage", "retrieve", ""));
  r.node.state = 2;
  r.t->OpenContractTestCalls();
  r.t->OpenContractTestViews();
  EXPECT_EQ(r.t->ContractSendQue.Length(), 0u);
  EXPECT_TRUE(r.t->ContractViewChan.empty());
  r.node.state = 4;
  r.t->OpenContractTestCalls();
  r.node.state = 1;
  r.t->processContracts();
  EXPECT_EQ(r.t->ContractSendQue.Length(), 1u) << "kept until a drain on a synced node";
  r.node.state = 3;
  r.t->processContracts();
  EXPECT_EQ(r.node.callPasses.size(), 2u);
}

TEST(ContractTestViews, AViewAnsweredByTheNodeReachesItsWaiterAndTheLog) {
  ContractLogCapture log;
  CallRig r;
  types::Bytes answer(32, 0);
  answer[31] = 42;
  r.node.viewAnswer = answer;
  WriteFileText(r.dir / "a.TestView", r.callJson("Storage", "retrieve", ""));
  WriteFileText(r.dir / "b.TestView", r.callJson("", "retrieve", ""));
  r.t->OpenContractTestViews();
  ASSERT_EQ(r.t->ContractViewChan.size(), 2u);
  EXPECT_EQ(r.t->ContractViewChan[0].remoteType, 1);
  EXPECT_EQ(r.t->PendingViewWaiters(), 2u) << "one waiter per queued view";
  r.t->processContracts();
  EXPECT_TRUE(r.t->ContractViewChan.empty());
  ASSERT_EQ(r.node.views.size(), 2u);
  for (const auto& v : r.node.views) {
    EXPECT_EQ(v.sender, r.hostKeys->Addr);
    EXPECT_EQ(v.contract, r.contract);
    EXPECT_EQ(v.fn, (types::Bytes{0x2e, 0x64, 0xce, 0xc1}));
  }
  EXPECT_EQ(r.t->PendingViewWaiters(), 0u);
  const std::vector<ViewReply> replies = r.t->TakeViewReplies();
  ASSERT_EQ(replies.size(), 2u);
  for (const ViewReply& rep : replies) {
    EXPECT_FALSE(rep.err);
    EXPECT_EQ(rep.data, answer);
  }
  const std::vector<std::string> results = log.With("ViewContractExs Result: ");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("ViewContractExs Result: elapsed(0) " + std::string(62, '0') + "2a"), std::string::npos)
      << results[0];
  EXPECT_EQ(log.With("ContractTestView: " + (r.dir / "a.TestView")).size(), 1u);
  EXPECT_EQ(ReadFileText(r.synthPost), "") << "no view failed";
}

TEST(ContractTestViews, EveryFailingViewIsAnsweredWithItsErrorAndLeavesNoWaiter) {
  struct Case {
    const char* name;
    std::string json;  // "" : the rig's retrieve view
    bool refuse;       // the node refuses the view
    bool reported;     // the node reports an error to the callback
    const char* want;
  };
  const Case cases[] = {
      {"unparsable file", "[1,", false, false, ""},
      {"unknown function", "<burn>", false, false, "ABI method not found"},
      {"unresolved target", "<nobody>", false, false, "no contract address"},
      {"refused by the node", "", true, false, "no runner"},
      {"error reported by the node", "", false, true, "execution reverted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContractLogCapture log;
    CallRig r;
    if (c.refuse) r.node.viewRefusal = Error::Text("no runner");
    if (c.reported) r.node.viewReportedError = Error::Text("execution reverted");
    std::string json = c.json;
    if (json.empty()) json = r.callJson("Storage", "retrieve", "");
    if (json == "<burn>") json = r.callJson("Storage", "burn", "");
    if (json == "<nobody>") json = r.callJson("Nobody", "retrieve", "");
    WriteFileText(r.dir / "v.TestView", json);
    for (int scan = 0; scan < 3; ++scan) {
      r.t->OpenContractTestViews();
      r.t->processContracts();
    }
    EXPECT_EQ(r.t->PendingViewWaiters(), 0u) << "no waiter left behind";
    const std::vector<ViewReply> replies = r.t->TakeViewReplies();
    ASSERT_EQ(replies.size(), 3u) << "one answer per queued view";
    for (const ViewReply& rep : replies) {
      ASSERT_TRUE(rep.err);
      EXPECT_NE(rep.err.text().find(c.want), std::string::npos) << rep.err.text();
      EXPECT_TRUE(rep.data.empty());
    }
    const std::string post = ReadFileText(r.synthPost);
    if (c.reported) {
      EXPECT_EQ(log.With("ViewContractExs Error: elapsed(0) execution reverted").size(), 3u);
    }
    // Each failed drain of the view left one line in the view-error file.
    size_t lines = 0;
    for (size_t at = post.find(" :: ViewContractExsFromJson Error = "); at != std::string::npos;
         at = post.find(" :: ViewContractExsFromJson Error = ", at + 1))
      ++lines;
    EXPECT_EQ(lines, 3u) << post;
    EXPECT_NE(post.find(c.want), std::string::npos) << post;
    EXPECT_EQ(post.substr(post.size() - 2), "\r\n");
  }
}

TEST(ContractTestViews, AnAnswerThatComesLaterOrNeverStillEndsItsWaiter) {
  CallRig r;
  r.node.deferViews = true;
  WriteFileText(r.dir / "v.TestView", r.callJson("Storage", "retrieve", ""));
  r.t->OpenContractTestViews();
  r.t->processContracts();
  ASSERT_EQ(r.node.deferredViews.size(), 1u);
  EXPECT_EQ(r.t->PendingViewWaiters(), 1u) << "waiting for the contract runners' answer";
  (void)r.node.deferredViews[0](types::Bytes{7}, Error{});
  EXPECT_EQ(r.t->PendingViewWaiters(), 0u);
  const std::vector<ViewReply> replies = r.t->TakeViewReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].data, types::Bytes{7});
  // A second answer to the same view is dropped, not a crash.
  (void)r.node.deferredViews[0](types::Bytes{8}, Error{});
  EXPECT_TRUE(r.t->TakeViewReplies().empty());

  // A view never answered: the importer's end answers it, so its waiter ends.
  r.t->OpenContractTestViews();
  r.t->processContracts();
  EXPECT_EQ(r.t->PendingViewWaiters(), 1u);
  r.t.reset();
}

}  // namespace
}  // namespace qc::test::test_vme_importer
