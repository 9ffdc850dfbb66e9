/*
 * Drives contract records through creation, calls and unsigned engine calls against a fake node,
 * then checks the file loaders and the log line format. The fake answers inside the call that asks
 * it, so passes, retries and log lines are complete on return unless an account answer is held
 * back. Results are read from the passes the fake noted, the engines' received lists and the
 * captured log. The round in log lines, the log switch and the registered function names are
 * process-wide, so what one test sets stays for the next.
 */
#include "test/test_vme_importer/contract.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test/test_vme_importer/configfiles_test.h"
#include "test/test_vme_importer/contractfake_test.h"
#include "types/core/addresscodec.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "vmengine/evmengine/evm/accounts/abi/abi.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/evmengine/exec/evmstate.h"

namespace qc::test::test_vme_importer {
namespace {

using testing::ContractLogCapture;
using testing::FakeContractNode;
using testing::MakeCreator;
using testing::TempFolder;
using testing::FilledAddress;
using testing::TxOutcome;
using testing::WriteFileText;

// One record with its creator and fake node, built fresh for each test or case. The creator must
// stay declared before the node: members are initialised in declaration order, and the node takes
// the creator's public key to check signatures with.
struct ContractRig {
  std::shared_ptr<types::keystore::AccountInfo> creator = MakeCreator(0x11);
  FakeContractNode node{creator->Npk};
  std::shared_ptr<exsContract> rec = std::make_shared<exsContract>();
  ContractRig() {
    rec->name = "Storage";
    rec->vmeId = FilledAddress(0x33, types::AccountClass_VmEngine);
    rec->contractAddr = FilledAddress(0x44, types::AccountClass_Contract);
    rec->creator = creator;
    rec->runner = creator;
    rec->sysType = {'E', 'V', 'M'};
    rec->code = {0x60, 0x01, 0x60, 0x00, 0x55};
  }
};

TEST(ContractCreation, TwoPassesSignTheNodesHashAndProposeWithItsHeight) {
  ContractLogCapture log;
  // This value gives the R:6 in the log line below. It is separate from the fake's own round of
  // 20, from which the expected until of 27 is counted.
  lastRound.store(6);
  ContractRig r;
  // Both passes happen inside this call. The unsigned one gets a hash made for height 3, the
  // fake's first height; the record signs it and asks again with the signature and that 3, from
  // which the fake rebuilds the hash to verify.
  ASSERT_FALSE(r.rec->CreateContract(r.node));
  ASSERT_EQ(r.node.createPasses.size(), 2u);
  const auto& first = r.node.createPasses[0];
  const auto& second = r.node.createPasses[1];
  EXPECT_FALSE(first.signedPass);
  EXPECT_EQ(first.signedHeight, 0u);
  EXPECT_TRUE(second.signedPass);
  EXPECT_TRUE(second.signatureValid) << "the second pass carries the creator's signature of the first pass's hash";
  EXPECT_EQ(second.signedHeight, 3u) << "the height the hash was made for";
  for (const auto& p : r.node.createPasses) {
    EXPECT_EQ(p.sender, r.creator->Addr);
    EXPECT_EQ(p.target, *r.rec->contractAddr);
    EXPECT_EQ(p.data, r.rec->code);
    EXPECT_EQ(p.until, 27u) << "round 20 + 7";
    EXPECT_EQ(p.fuel, types::Currency_1.MulI64(5000));
    EXPECT_EQ(p.amount, types::Currency_0);
  }
  const types::Address ca = *r.rec->contractAddr;
  const std::vector<std::string> lines = log.With("CreateContract VME[");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "R:6 [44444444]: CreateContract VME[33333333]{Storage}: [44444444] " +
                          types::EncodeBytesToCrcBase32(types::ByteView(ca.data(), ca.size())));
  EXPECT_TRUE(log.With("Retry").empty());
}

TEST(ContractCreation, AddressMadeByTheNodeIsKeptAndASigningFailureIsReturnedWithoutRetry) {
  ContractLogCapture log;
  ContractRig r;
  // With no address given the fake targets its own 0x77 address, which the record has to take from
  // the transaction handed to its callback.
  r.rec->contractAddr.reset();
  ASSERT_FALSE(r.rec->CreateContract(r.node));
  ASSERT_TRUE(r.rec->contractAddr);
  EXPECT_EQ(*r.rec->contractAddr, r.node.madeContract);

  // A creator without a secret key: the first pass's hash cannot be signed.
  ContractRig bad;
  // A copy, because bad.creator is also the runner and is used again for the loose record;
  // clearing its key in place would alter those too.
  auto keyless = std::make_shared<types::keystore::AccountInfo>(*bad.creator);
  keyless->Nsk = types::FlexSecretKey{};
  bad.rec->creator = keyless;
  const Error err = bad.rec->CreateContract(bad.node);
  EXPECT_TRUE(err);
  EXPECT_EQ(bad.node.createPasses.size(), 1u) << "no second pass, no retry";
  EXPECT_TRUE(log.With("Retry CreateContract").empty());

  // A record not owned by a shared pointer is refused, not crashed on.
  exsContract loose;
  loose.creator = bad.creator;
  loose.vmeId = bad.rec->vmeId;
  EXPECT_TRUE(loose.CreateContract(bad.node));
}

// A reported failure reaches the callback, and the record tries again: one first attempt plus five
// more. Each failure writes a Retry line, the sixth too although no pass follows it, hence six
// lines for six passes. The request itself returns no error.
TEST(ContractRetry, AFailureTheNodeKeepsReportingIsTriedSixTimesInAll) {
  const types::Bytes fn = {0x60, 0x57, 0x36, 0x1d, 0x00, 0x2a};
  for (bool call : {false, true}) {
    SCOPED_TRACE(call ? "call" : "creation");
    ContractLogCapture log;
    ContractRig r;
    r.node.createOutcome = TxOutcome::ReportFailure;
    r.node.callOutcome = TxOutcome::ReportFailure;
    if (call) {
      ASSERT_FALSE(r.rec->CallContract(r.node, fn, types::Currency_0, types::TokenValues{}));
    } else {
      ASSERT_FALSE(r.rec->CreateContract(r.node));
    }
    const auto& passes = call ? r.node.callPasses : r.node.createPasses;
    EXPECT_EQ(passes.size(), 6u);
    const std::vector<std::string> retries = log.With(call ? "Retry CallContract" : "Retry CreateContract");
    ASSERT_EQ(retries.size(), 6u);
    if (call) {
      EXPECT_EQ(retries[0], "R:" + std::to_string(lastRound.load()) +
                                " [44444444]: Retry CallContract VME[&33333333] {Storage:[6057361D]}: proposal failed");
    } else {
      // The ids are printed in full here: 24 bytes are 48 digits, 46 of them from the 23 repeated
      // bytes and two from the class byte, 03 for an engine and 02 for a contract.
      EXPECT_NE(retries[0].find("Retry CreateContract {Storage}: proposal failed VME[" +
                                std::string(46, '3') + "03]:[" + std::string(46, '4') + "02]"),
                std::string::npos)
          << retries[0];
    }
    // The count is left at its limit after a failed series; if the next request did not begin from
    // zero, the total below would fall short of 12.
    EXPECT_EQ(r.rec->retryCount, retryLimitCount);
    // A fresh creation or call starts counting again.
    if (call) {
      ASSERT_FALSE(r.rec->CallContract(r.node, fn, types::Currency_0, types::TokenValues{}));
    } else {
      ASSERT_FALSE(r.rec->CreateContract(r.node));
    }
    EXPECT_EQ((call ? r.node.callPasses : r.node.createPasses).size(), 12u);
  }
}

TEST(ContractCall, BuiltOnceTheAccountIsKnownAndLabelledByTheRegisteredName) {
  ContractLogCapture log;
  ContractRig r;
  const types::Bytes fn = {0xAB, 0xCD, 0xEF, 0x01, 0x00, 0x00, 0x00, 0x2a};
  r.node.accountsKnown = false;
  const types::Currency amount = types::Currency_1.MulI64(9);
  ASSERT_FALSE(r.rec->CallContract(r.node, fn, amount, types::TokenValues{}));
  EXPECT_TRUE(r.node.callPasses.empty()) << "no call before the contract's account is known";
  ASSERT_EQ(r.node.pendingAccountAnswers.size(), 1u);
  // Running the kept answer plays the node's late reply. CallContract has long returned without
  // error, and the unsigned and the signed pass both follow from this one function.
  r.node.pendingAccountAnswers[0]();
  ASSERT_EQ(r.node.callPasses.size(), 2u);
  EXPECT_TRUE(r.node.callPasses[1].signatureValid);
  EXPECT_EQ(r.node.callPasses[1].data, fn);
  EXPECT_EQ(r.node.callPasses[1].amount, amount);
  EXPECT_EQ(r.node.callPasses[1].target, *r.rec->contractAddr);
  std::vector<std::string> done = log.With("CallContract VME[");
  ASSERT_EQ(done.size(), 1u);
  // No name is registered yet, so the label is the selector in upper case. The data shows its
  // first four bytes in lower case, then the full length of 8.
  EXPECT_NE(done[0].find("CallContract VME[33333333] {Storage:[ABCDEF01]}: abcdef01... (8 Bytes)"), std::string::npos)
      << done[0];

  // With the function's name registered the label is the name.
  vmengine::evmengine::exec::SetDebugFuncName(types::ByteView(fn.data(), fn.size()), "store");
  r.node.accountsKnown = true;
  ASSERT_FALSE(r.rec->CallContract(r.node, fn, amount, types::TokenValues{}));
  done = log.With("CallContract VME[");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(done[1].find("{Storage:store}: abcdef01..."), std::string::npos) << done[1];

  // A call the node refuses outright is logged once, without retries.
  r.node.callOutcome = TxOutcome::Refuse;
  // The refusal comes up inside the account answer, a function that returns nothing, so
  // CallContract reports no error and the log line is what shows it.
  ASSERT_FALSE(r.rec->CallContract(r.node, fn, amount, types::TokenValues{}));
  const std::vector<std::string> refused = log.With("Error: node refuses");
  ASSERT_EQ(refused.size(), 1u);
  // The error line prints the selector although the name is registered by now; the completed call
  // above used the name.
  EXPECT_NE(refused[0].find("CallContract VME[&33333333] {Storage:[ABCDEF01]} Error: node refuses"),
            std::string::npos)
      << refused[0];
  EXPECT_TRUE(log.With("Retry").empty());
}

TEST(ContractDirectCall, OnlyASingleNodeEngineTakesAnUnsignedCall) {
  const types::Bytes fn = {0x01, 0x02};  // shorter than a selector: printed whole
  struct Case {
    const char* name;
    bool haveEngine;
    bool single;
    bool vmeNone;
    bool wantPut;
    const char* wantError;  // empty: none
  };
  const Case cases[] = {
      {"single-node engine", true, true, false, true, ""},
      {"engine found with no id given", true, true, true, true, ""},
      {"committee engine", true, false, false, false, "committee"},
      {"no engine", false, true, false, false, "Vme Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContractLogCapture log;
    ContractRig r;
    // This number must come back as the transaction's Height and as EvxHeight(17) in the log,
    // since the fake node assigns no height on this path.
    r.rec->evxHeight = 17;
    // The engine is registered under the record's id before that id is dropped: AddEngine needs
    // it, and a lookup without an id then gives the fake's first engine.
    testing::RecvListEngine* engine = c.haveEngine ? &r.node.AddEngine(*r.rec->vmeId, c.single) : nullptr;
    if (c.vmeNone) r.rec->vmeId.reset();
    const Error err =
        r.rec->CallContractToVmeRecvList(r.node, fn, types::Currency_1.MulI64(3), types::TokenValues{});
    if (*c.wantError) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.wantError), std::string::npos) << err.text();
      EXPECT_TRUE(log.With("CallContractEvx").empty());
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    if (!engine) continue;
    if (!c.wantPut) {
      EXPECT_TRUE(engine->received.empty()) << "nothing reaches a committee member's receive list";
      continue;
    }
    ASSERT_EQ(engine->received.size(), 1u);
    const vmengine::TxList& l = engine->received[0];
    ASSERT_EQ(l.Map.size(), 1u);
    ASSERT_EQ(l.Map.count(r.creator->Addr), 1u);
    const std::vector<types::TxPtr>& txs = l.Map.at(r.creator->Addr);
    ASSERT_EQ(txs.size(), 1u);
    const auto* tx = dynamic_cast<const types::TxCallContract*>(txs[0].get());
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->Type, types::TX_CALL_CONTRACT);
    EXPECT_EQ(tx->Height, 17u);
    EXPECT_EQ(tx->Target, FilledAddress(0x44, types::AccountClass_Contract));
    EXPECT_EQ(types::Bytes(tx->Func), fn);
    EXPECT_EQ(tx->Amount, types::Currency_1.MulI64(3));
    EXPECT_TRUE(tx->ArgData.empty());
    EXPECT_TRUE(tx->Signature.v.empty()) << "unsigned";
    const std::vector<std::string> lines = log.With("CallContractEvx");
    ASSERT_EQ(lines.size(), 1u);
    // Two bytes are too few for a four-byte selector, so the part after the colon stays empty.
    EXPECT_NE(lines[0].find("EvxHeight(17) {Storage:}: 0102... (2 Bytes)"), std::string::npos) << lines[0];
  }
}

TEST(ContractFiles, CodeIsBareHexadecimalAndTheAbiADescription) {
  TempFolder dir;
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::optional<types::Bytes> want;
  };
  // An empty file must give an optional that holds zero bytes, while a rejected text gives
  // nullopt; the comparison in the loop tells the two apart.
  const std::vector<Case> cases = {
      {"digits", "6001600055", types::Bytes{0x60, 0x01, 0x60, 0x00, 0x55}},
      {"upper-case digits", "AbCd", types::Bytes{0xAB, 0xCD}},
      {"empty file is empty code", "", types::Bytes{}},
      {"line break at the end", "6001\n", std::nullopt},
      {"own 0x prefix", "0x6001", std::nullopt},
      {"odd length", "600", std::nullopt},
      {"not hexadecimal", "60zz", std::nullopt},
      {"missing", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".bin");
    if (c.text) WriteFileText(path, c.text);
    EXPECT_EQ(loadBin(path), c.want);
  }

  WriteFileText(dir / "good.abi",
                R"([{"type":"function","name":"store","inputs":[{"name":"n","type":"uint256"}],"outputs":[]}])");
  WriteFileText(dir / "bad.abi", "[{\"type\":");
  std::shared_ptr<const vmengine::evmengine::evm::accounts::abi::ABI> good = loadAbi(dir / "good.abi");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Methods.count("store"), 1u);
  EXPECT_FALSE(loadAbi(dir / "bad.abi"));
  EXPECT_FALSE(loadAbi(dir / "none.abi"));

  WriteFileText(dir / "good.bin", "6001");
  const LoadedContract both = loadContract(dir / "good");
  EXPECT_EQ(both.code, (types::Bytes{0x60, 0x01}));
  EXPECT_TRUE(both.abi);
  // digits.bin was written by the first case above, but there is no digits.abi, so the code loads
  // and the description is null: one missing half does not discard the other.
  const LoadedContract codeOnly = loadContract(dir / "digits");
  EXPECT_TRUE(codeOnly.code);
  EXPECT_FALSE(codeOnly.abi);
}

TEST(ContractLogLines, RoundAndContractPrefixWhileTheSwitchIsOn) {
  ContractLogCapture log;
  lastRound.store(12);
  exsContract c;
  c.contractAddr = FilledAddress(0xA5, types::AccountClass_Contract);
  // The line carries its own CR LF. The capture splits on it, so the lines compared at the end
  // come without it.
  EXPECT_EQ(ContractLogLine(&c, "x"), "R:12 [A5A5A5A5]: x\r\n");
  EXPECT_EQ(ContractLogLine(nullptr, "y"), "R:12 [00000000]: y\r\n");
  Test_SaveContractLog(&c, "first");
  // The switch has to be turned on again afterwards, or later tests in the same process would find
  // their log lines missing.
  vmengine::evmengine::exec::Test_ContractLog.store(false);
  Test_SaveContractLog(nullptr, "hidden");
  vmengine::evmengine::exec::Test_ContractLog.store(true);
  Test_SaveContractLog(nullptr, "last");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"R:12 [A5A5A5A5]: first", "R:12 [00000000]: last"}));
}

}  // namespace
}  // namespace qc::test::test_vme_importer
