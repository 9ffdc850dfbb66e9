// The contract, VM engine, synthetic-account, data and asset-object
// handlers on a started genesis node: what each decodes and refuses, the
// two steps of a proposal signed by the client, the raw-transaction reader
// and the asset queries over the ledger and the receive list.
#include "node/rpc/rpchandlers_contract.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "node/nodequery.h"
#include "node/rpc/rpchandlers_test.h"
#include "node/vmemgr/vmemgr.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "types/assets/assetobject.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"

namespace qc::node::rpc {
namespace {

using rpctest::ErrText;
using rpctest::FieldText;
using rpctest::Rec;
using rpctest::RpcHandlerFixture;
using rpctest::RpcObject;
using rpctest::RpcRecordPtr;
using rpctest::RpcValue;
using rpcquarn::RpcList;
namespace ctrTestErr = util::cerrors;

// The genesis node past its first rounds and stable, so that it builds and
// proposes its host's transactions.
struct CtrContractFixture : RpcHandlerFixture {
  // Round 5 is also the round at which NewHostAsset and SendToR build and stamp the host's
  // transactions, so those helpers and this setting belong together.
  CtrContractFixture() {
    ledger::testing::AddValidatedRS(*n.localLedger, 4, 3);
    n.worldInfo->SetRound(5);
    n.impl.State().SetNodeStateDirect(state::NODE_STATE_STABLE);
  }
  std::string Host() const { return g.keys.addr.EncodeToString(); }
  // The engine's account, opened by its activation (creator and system),
  // unless the ledger knows the engine already.
  void OpenEngine(const Address& vme) {
    // The second value is an error, so a false one means the ledger already knows the engine.
    // Returning then keeps a second call with the same id from appending a second activation,
    // which lets a test that loops over attempts call this freely.
    if (!n.localLedger->GetVmEngineType(vme).second) return;
    // The account is opened first, since the activation below is appended to that same account.
    ledger::testing::OpenTestAccount(*n.localLedger, vme, 2);
    auto open = std::make_shared<types::TxActivateOpenVmEngine>();
    open->Type = types::TX_ACTIVATE_OPEN_VME;
    open->Round = 2;
    open->RefLink.RefAddr = g.keys.addr;
    open->SysType = types::BinData(types::Bytes{'E', 'V', 'M'});
    open->SysId = vme;
    ledger::testing::AppendTestTx(*n.localLedger, vme, open);
  }
  // The client's signature over a hash text of a first answer.
  std::string Sign(const std::string& hashText) const {
    // The hash text is decoded back to its digest, and the signature is made over the digest's
    // bytes, not over the characters of the text. If signing fails, the expectation records it and
    // an empty text comes back, so the caller goes on with an empty Sig.
    Digest d{};
    // DecodeFromString returns an error, so false is the good outcome. An expectation does not
    // stop the helper: after a failed decode, whatever d holds is still signed.
    EXPECT_FALSE(d.DecodeFromString(hashText)) << hashText;
    auto s = g.keys.node.sk.Sign(types::ByteView(d.data(), d.size()));
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->EncodeToString() : std::string();
  }
  // A transaction of the host built on the local ledger, signed with its
  // keys, stamped and applied there.
  void ApplyHostTx(const ledger::Ledger::CreatedTx& c, types::RoundNum round) { ApplyTx(g.keys.addr, c, round); }
  // Finishes a transaction that was only built: hash, sign, stamp, push, in that order. The
  // assertions return from this helper alone, so after a failure the caller still runs its next
  // line; NewHostAsset is written to bear that.
  void ApplyTx(const Address& addr, const ledger::Ledger::CreatedTx& c, types::RoundNum round) {
    ASSERT_FALSE(c.err) << c.err.text();
    ASSERT_TRUE(c.tx);
    types::TxData& tx = *c.tx;
    // The hash signed below has to be that of the transaction as it now stands, so a hash kept
    // from building it is dropped first.
    tx.ClearHashCache();
    // The hash is taken with the same false argument that the proposal test uses to recompute the
    // hash a client signed. It comes before either signature is filled in.
    const Digest h = *types::calculateTxHash(tx, false);
    // Both signatures cover the same digest h: the node key signs its bytes, the validation key
    // signs the digest itself. A kind that returns null for one of the two signatures simply goes
    // without it.
    if (types::FlexSignature* s = tx.GetSignature()) *s = *g.keys.node.sk.Sign(types::ByteView(h.data(), h.size()));
    if (types::VSign* s = tx.GetVSignature()) *s = *types::SignByValidationKey(&g.keys.vk.sk, h);
    // The round is stamped after h was taken, so what was signed is the transaction before this
    // stamp.
    tx.SetTimeStamp(round, 0);
    // Signatures and stamp have changed the transaction since h was computed, so the cache is
    // emptied again before the ledger sees it.
    tx.ClearHashCache();
    auto [pushed, err] = n.localLedger->PushAccountTx(addr, c.tx);
    ASSERT_FALSE(err) << err.text();
  }
  // A new asset of the host (one object of `amount` coins' smallest units).
  types::AssetId NewHostAsset(const std::string& type, int64_t amount) {
    // Built for round 5 with the host as both the owner and the operator; the object query test
    // later expects the host's address in Operator. An amount of 0 still gives an asset with one
    // object, which the coupon assets rely on.
    auto c = n.localLedger->CreateTxCreateAssetObject(5, g.keys.addr, type, types::MakeCurrency(amount, types::CuUnit),
                                                      g.keys.addr, {}, false, nullptr, 0);
    ApplyHostTx(c, 5);
    // The asset id is read from the built transaction. The cast gives null when there is no
    // transaction or it is of another kind, and the caller then gets a blank id instead of a
    // crash.
    const auto* t = dynamic_cast<const types::TxCreateAssetObject*>(c.tx.get());
    return t ? t->Object.AssetId : types::AssetId{};
  }
};

std::string ctrTestHashOf(const RpcRecordPtr& r) { return FieldText(r, "Hash"); }

// A missing record, or one whose Success yields no boolean, counts as no success. A first answer
// can therefore be checked with EXPECT_FALSE whether it carries the field or leaves it out.
bool ctrTestSuccess(const RpcRecordPtr& r) { return r && r->Fields.GetBool("Success").value_or(false); }

// Runs on the plain handler fixture, as no genesis node is needed. The empty parameter record
// shows that the node is looked for before any field: a missing account would otherwise give
// another text.
TEST(RpcContractHandlers, WithoutANodeEveryHandlerSaysNodeNotReady) {
  RpcHandlerFixture f;
  f.haveNode = false;
  // Each handler answers with its own record name even when it fails. `numbered` tells whether the
  // error carries the E_NodeNotReady code; the two synthetic-account handlers, 54 and 55, give the
  // text alone, for which ErrCode returns -1.
  struct row {
    int fn;
    const char* record;
    bool numbered;
  } rows[] = {
      {24, "RpcCreateTxResult", true},
      {25, "RpcCreateTxResult", true},
      {26, "RpcGetAccountAssetListResult", true},
      {27, "RpcGetAccountAssetObjectResult", true},
      {28, "RpcGetAccountAssetListResult", true},
      {29, "RpcGetAccountAssetObjectExResult", true},
      {30, "RpcSendRawTransactionResult", true},
      {50, "RpcCreateTxResult", true},
      {51, "RpcCallContractResult", true},
      {54, "RpcCreateSynthAccountResult", false},
      {55, "RpcPostDataToSynthAccountResult", false},
      {64, "RpcCreateTxResult", true},
      {78, "RpcCreateTxResult", true},
      {79, "RpcRequestVmeResult", true},
  };
  for (const row& r : rows) {
    RpcRecordPtr rec = f.Record(r.fn, std::any(Rec({})));
    ASSERT_TRUE(rec) << r.fn;
    EXPECT_EQ(rec->Name, r.record) << r.fn;
    EXPECT_EQ(ErrText(rec), "node not ready") << r.fn;
    EXPECT_EQ(ctrTestErr::ErrCode(rec->Err), r.numbered ? ctrTestErr::E_NodeNotReady : -1) << r.fn;
  }
}

// The refusal texts differ from handler to handler, down to singular and plural, and are compared
// whole, so rewording one of them has to be done here too.
TEST(RpcContractHandlers, DataThatIsNoParameterRecordIsRefused) {
  CtrContractFixture f;
  struct row {
    int fn;
    const char* err;
  } rows[] = {
      {24, "invalid input parameters"},
      {25, "invalid input parameters"},
      {26, "wrong input parameter"},
      {27, "wrong input parameter"},
      {28, "wrong input parameter"},
      {29, "wrong input parameter"},
      {30, "wrong input parameter"},
      {50, "invalid input parameter"},
      {51, "invalid input parameters"},
      {54, "invalid input parameter"},
      {55, "invalid input parameters"},
      {64, "invalid input parameters"},
      {78, "Node2RpcCreateVME invalid input parameters"},
      {79, "wrong input parameter"},
  };
  for (const row& r : rows) {
    // Three ways of being no record: nothing at all, a value of a foreign C++ type, and a proper
    // RpcValue that holds text instead of fields. With fourteen handlers this makes 42 calls.
    for (const std::any& data : {std::any(), std::any(std::string("x")), std::any(RpcValue("text"))}) {
      RpcRecordPtr rec = f.Record(r.fn, data);
      ASSERT_TRUE(rec) << r.fn;
      EXPECT_EQ(ErrText(rec), r.err) << r.fn;
    }
  }
}

// One and the same record goes to all the handlers listed, and the two texts are the same for
// each, unlike the decoding errors, which every handler words in its own way.
TEST(RpcContractHandlers, RecordsTooLargeOrTooDeepAreRefusedBeforeDecoding) {
  CtrContractFixture f;
  // One byte more than the bound, so this text alone is already too large whatever else the record
  // holds.
  const std::string big(rpcquarn::kMaxBodyBytes + 1, 'A');
  RpcValue deep("x");
  // Each turn wraps the value in a list of one element, so the text "x" ends up inside 20 lists.
  for (int i = 0; i < 20; ++i) deep = RpcValue(RpcList{deep});
  for (int fn : {24, 25, 26, 27, 28, 29, 30, 50, 51, 54, 55, 64, 78, 79}) {
    EXPECT_EQ(ErrText(f.Record(fn, std::any(Rec({{"Account", f.Host()}, {"Tx", big}, {"Code", big}})))),
              "input too large")
        << fn;
    EXPECT_EQ(ErrText(f.Record(fn, std::any(Rec({{"Account", f.Host()}, {"TokenAmounts", deep}})))),
              "input nested too deeply")
        << fn;
  }
}

// Most rows set the fields that come before the tested one to good values, so the error shows how
// far decoding got. Rows with two bad fields pin the order: code "0x60" with fuel "x" must answer
// for the code, and fee type 2 with signature "!!" must answer for the fee type.
TEST(RpcContractHandlers, FieldsAreDecodedInOrderAndTheFirstFailureAnswers) {
  CtrContractFixture f;
  const std::string host = f.Host();
  // A well-formed engine id carries the later contract and engine rows past SysId to the field
  // they are about.
  const std::string vme = rpch::DefaultVmEngineId().EncodeToString();
  const RpcObject badToken{{"TokenID", "not an id"}, {"AmountToken", "1"}};
  // The host's account address serves as a token id that decodes. It stands before the bad token
  // in the list, so the row shows that every entry is decoded, not just the first.
  const RpcObject goodToken{{"TokenID", host}, {"AmountToken", "1"}};
  // `err` is the beginning of the expected text, and `code` is the expected error number, where -1
  // means that no number is compared.
  struct row {
    const char* name;
    int fn;
    RpcObject params;
    std::string err;
    int code;
  } rows[] = {
      // create contract
      {"contract: bad creator", 50, {{"Account", "zz"}}, "invalid account", ctrTestErr::E_InvalidAccount},
      {"contract: bad contract", 50, {{"Account", host}, {"ContractAccount", "zz"}}, "invalid contract account", -1},
      {"contract: bad amount", 50, {{"Account", host}, {"Amount", "1.5x"}}, "invalid amount", -1},
      {"contract: a bad token after a good one", 50,
       {{"Account", host}, {"Amount", "1"}, {"TokenAmounts", RpcList{goodToken, badToken}}}, "invalid token id",
       ctrTestErr::E_InvalidTokenId},
      {"contract: bad token amount", 50,
       {{"Account", host}, {"Amount", "1"}, {"TokenAmounts", RpcList{RpcObject{{"TokenID", host}, {"AmountToken", "q"}}}}},
       "invalid amount token", -1},
      {"contract: bad engine id", 50, {{"Account", host}, {"Amount", "1"}, {"SysId", "zz"}}, "invalid vme id",
       ctrTestErr::E_InvalidVmeId},
      // contract bytes are base64; hexadecimal text is refused as such
      {"contract: hexadecimal code", 50, {{"Account", host}, {"Amount", "1"}, {"SysId", vme}, {"Code", "0x6080604052"}},
       "Code is hexadecimal text (\"0x...\"); it takes base64 (standard alphabet, no padding)", -1},
      {"contract: hexadecimal code in capitals", 50,
       {{"Account", host}, {"Amount", "1"}, {"SysId", vme}, {"Code", "0X60806040"}}, "Code is hexadecimal text", -1},
      {"contract: code that is no base64", 50, {{"Account", host}, {"Amount", "1"}, {"SysId", vme}, {"Code", "60-80"}},
       "Code is not base64 (standard alphabet, no padding): illegal base64 data at input byte 2", -1},
      {"contract: padded base64 code", 50, {{"Account", host}, {"Amount", "1"}, {"SysId", vme}, {"Code", "YWI="}},
       "Code is not base64", -1},
      {"contract: the code before the fuel", 50,
       {{"Account", host}, {"Amount", "1"}, {"SysId", vme}, {"Code", "0x60"}, {"FuelLimit", "x"}}, "Code is hexadecimal text",
       -1},
      {"contract: bad fuel", 50, {{"Account", host}, {"Amount", "1"}, {"SysId", vme}, {"FuelLimit", "x"}},
       "invalid fuel limit", -1},
      {"contract: bad signature", 50,
       {{"Account", host}, {"Amount", "1"}, {"SysId", vme}, {"FuelLimit", "1"}, {"Sig", "!!"}}, "invalid sign: ", -1},
      {"contract: bad fee type", 50, {{"Account", host}, {"Amount", "1"}, {"SysId", vme}, {"FuelLimit", "1"}, {"FeeType", 2}},
       "invalid fee type", -1},
      {"contract: the blank creator has no grant to read", 50, {{"Amount", "1"}, {"SysId", vme}, {"FuelLimit", "1"}},
       "can not get current grant: ", -1},
      // call contract
      {"call: no caller", 51, {}, "invalid caller address", -1},
      {"call: bad contract", 51, {{"CallerAccount", host}, {"ContractAccount", "zz"}}, "invalid contract address", -1},
      {"call: bad fuel", 51,
       {{"CallerAccount", host}, {"ContractAccount", host}, {"Amount", "0"}, {"FuelLimit", "-"}}, "invalid fuel limit", -1},
      {"call: hexadecimal function", 51,
       {{"CallerAccount", host}, {"ContractAccount", host}, {"Amount", "0"}, {"Func", "0x2e64cec1"}},
       "Func is hexadecimal text", -1},
      {"call: arguments that are no base64", 51,
       {{"CallerAccount", host}, {"ContractAccount", host}, {"Amount", "0"}, {"Func", "LmTOwQ"}, {"ArgData", "0x!"}},
       "ArgData is not base64", -1},
      {"view: hexadecimal function", 57, {{"CallerAccount", host}, {"ContractAccount", host}, {"Func", "0x2e64cec1"}},
       "Func is hexadecimal text", -1},
      {"view: arguments that are no base64", 57, {{"CallerAccount", host}, {"ContractAccount", host}, {"ArgData", "*"}},
       "ArgData is not base64", -1},
      // VM engine
      {"vme: bad creator", 78, {{"Account", "zz"}}, "invalid addr", ctrTestErr::E_InvalidAddr},
      {"vme: bad id", 78, {{"Account", host}, {"SysId", "zz"}}, "invalid vme id", ctrTestErr::E_InvalidVmeId},
      {"vme: an unknown system type", 78, {{"Account", host}, {"SysId", vme}, {"SysType", "Foo"}, {"LockAmount", "1"}},
       "Node2RpcCreateVME unknown system type \"Foo\": one of EVM, EVX, NVM, PREVM, SingleFast", -1},
      {"vme: system types keep their case", 78, {{"Account", host}, {"SysType", "evm"}, {"LockAmount", "1"}},
       "Node2RpcCreateVME unknown system type \"evm\"", -1},
      {"vme: the system type before the lock amount", 78, {{"Account", host}, {"SysType", "EVM "}, {"LockAmount", "x"}},
       "Node2RpcCreateVME unknown system type \"EVM \"", -1},
      {"vme: bad lock", 78, {{"Account", host}, {"SysId", vme}, {"LockAmount", "x"}},
       "Node2RpcCreateVME invalid lock amount", -1},
      {"vme: bad signature", 78, {{"Account", host}, {"SysId", vme}, {"LockAmount", "1"}, {"Sig", "!!"}},
       "Node2RpcCreateVME invalid sign: ", -1},
      {"request vme: bad id", 79, {{"VmeId", "anything"}}, "", -1},
      // synthetic accounts
      {"synth: bad creator", 54, {{"Account", "zz"}}, "invalid account", -1},
      {"synth: bad synth", 54, {{"Account", host}, {"SynthAccount", "zz"}}, "invalid synth account", -1},
      {"post synth: bad sender", 55, {{"Account", "zz"}}, "invalid sender address", -1},
      {"post synth: bad synth", 55, {{"Account", host}, {"SynthAccount", ""}}, "invalid synth account", -1},
      {"post synth: the 0x prefix is removed before base64", 55,
       {{"Account", host}, {"SynthAccount", f.n.MakeNewSyntheticAddress().EncodeToString()}, {"Data", "0xAAE"}, {"Amount", "0"}},
       "fail to create tx: ", -1},
      // post data: base64 from the first character, fee check before the signature
      {"post: bad sender", 64, {{"Account", ""}}, "invalid sender address", -1},
      {"post: a 0x prefix is base64 text", 64, {{"Account", host}, {"Data", "0xAAE"}}, "illegal base64", -1},
      {"post: fee type before signature", 64, {{"Account", host}, {"Data", "AAEC"}, {"FeeType", 2}, {"Sig", "!!"}},
       "invalid fee type", -1},
      // asset objects
      {"asset: bad creator", 24, {{"Account", "zz"}}, "invalid account address", -1},
      {"asset: bad metadata", 24, {{"Account", host}, {"MetaData", "0x!!"}}, "illegal base64", -1},
      {"asset: bad operator", 24, {{"Account", host}, {"Amount", "1"}, {"Operator", "zz"}}, "invalid operator", -1},
      {"transfer: bad sender", 25, {{"From", "zz"}}, "invalid sender address", -1},
      {"transfer: bad receiver", 25, {{"From", host}, {"To", "zz"}}, "invalid receiver address", -1},
      {"transfer: bad asset id", 25, {{"From", host}, {"To", host}, {"AssetId", "nope"}}, "invalid asset id", -1},
      {"objects: bad account", 27, {{"Account", "zz"}}, "", -1},
      {"objects: an unknown account", 27, {{"Account", gentest::AccountKeys().addr.EncodeToString()}}, "invalid account",
       ctrTestErr::E_InvalidAccount},
      {"list: an unknown account", 26, {{"Account", gentest::AccountKeys().addr.EncodeToString()}}, "invalid account",
       ctrTestErr::E_InvalidAccount},
  };
  // Whatever a handler prints to standard output is caught and dropped, so the test's own output
  // stays readable; nothing is checked in it.
  for (const row& r : rows) {
    ::testing::internal::CaptureStdout();
    RpcRecordPtr rec = f.Record(r.fn, std::any(Rec(r.params)));
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rec) << r.name;
    ASSERT_TRUE(rec->Err) << r.name;
    // The answer has to start with the expected text; the rest may vary. An empty expected text
    // matches every answer, so such a row checks just that there is an error. In the row with code
    // "60-80", the byte named is 2 because the '-' is the third character, counted from 0.
    EXPECT_EQ(ErrText(rec).rfind(r.err, 0), 0u) << r.name << ": " << ErrText(rec);
    if (r.code >= 0) {
      EXPECT_EQ(ctrTestErr::ErrCode(rec->Err), r.code) << r.name;
    }
  }
}

TEST(RpcContractHandlers, ABadTransferAmountIsTheDecodersErrorAndOneLoggedLine) {
  // The counts of logged lines outlive a single test, so they are cleared first; an earlier test
  // that logged the same line then cannot influence the one expected here.
  util::clog::ResetCountedLines();
  CtrContractFixture f;
  // The asset does not exist on the ledger. It needs just a well-formed id, so that decoding gets
  // past AssetId and reaches the bad amount.
  const std::string asset = types::getAssetId(f.g.keys.addr, 3, "coupon", false).EncodeToString();
  auto log = std::make_shared<util::clog::testing::LogLines>();
  // The logger is swapped in after the fixture has started its node, so start-up lines stay out of
  // the captured log. It must be taken out again before the assertions below, which could leave
  // the test early.
  util::clog::SetLoggerRuntime(log);
  ::testing::internal::CaptureStderr();
  RpcRecordPtr rec = f.Record(
      25, std::any(Rec({{"From", f.Host()}, {"To", gentest::AccountKeys().addr.EncodeToString()}, {"AssetId", asset},
                        {"Amount", "12x"}})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing past the logger";
  util::clog::SetLoggerRuntime(nullptr);
  // The captured lines are joined into one text, so the search below does not depend on which
  // entry holds the line.
  std::string logged;
  for (const std::string& l : log->lines) logged += l;
  types::Currency c;
  // The expected text comes from the decoder itself, so this test holds no copy of its wording.
  const Error want = c.SetString("12x");
  ASSERT_TRUE(want);
  // The client gets the decoder's text bare, while the log line has "invalid amount " in front of
  // it. That difference is what the test pins.
  EXPECT_EQ(ErrText(rec), want.text());
  EXPECT_NE(logged.find("invalid amount " + want.text() + "\n"), std::string::npos) << logged;
}

// A client's system type that names no engine is quoted in the refusal cut
// to the bound of a client's text, so the line of the refusal is bounded
// too (before, a 4.9 MB type was quoted whole, a line of its size every
// 10 s).
TEST(RpcContractHandlers, AnUnknownSystemTypeIsQuotedCutToTheBound) {
  CtrContractFixture f;
  const std::string big(1'000'000, 'Q');
  RpcRecordPtr rec = f.Record(78, std::any(Rec({{"Account", f.Host()}, {"SysType", big}, {"LockAmount", "1"}})));
  ASSERT_TRUE(rec && rec->Err);
  const std::string text = ErrText(rec);
  // Compared whole: the first kOutsideTextBytes letters, the ellipsis, then the count of what was
  // cut, which is 1,000,000 minus that bound. The list of engine types and the note on the empty
  // type must still follow the cut quotation.
  EXPECT_EQ(text, "Node2RpcCreateVME unknown system type \"" + std::string(util::clog::kOutsideTextBytes, 'Q') +
                      "\u2026 (" + std::to_string(big.size() - util::clog::kOutsideTextBytes) +
                      " bytes left out)\": one of EVM, EVX, NVM, PREVM, SingleFast (empty: EVM)");
}

// Each row goes through the full exchange: build without a signature, sign the returned hash, send
// the same request with Sig. The rows share one host, so every row builds on the chain as the
// previous row's proposal left it.
TEST(RpcContractHandlers, AProposalIsBuiltForTheClientsSignatureThenProposedWithIt) {
  CtrContractFixture f;
  const std::string host = f.Host();
  struct row {
    const char* name;
    int fn;
    RpcObject params;
    // Fields of the first answer carried into the second call.
    std::vector<std::string> carry;
    // False for the synthetic account alone, whose signed answer must leave Tx empty.
    bool signedTx;    // the signed answer shows the transaction
  } rows[] = {
      {"post data", 64, {{"Account", host}, {"Label", 3}, {"Data", "AAEC"}}, {}, true},
      {"asset object", 24,
       {{"Account", host}, {"AssetType", "coupon"}, {"Amount", "5"}, {"MetaData", "0xAAE"}}, {}, true},
      {"synthetic account", 54, {{"Account", host}, {"Amount", "2000000000000000000"}}, {"SynthAccount"}, false},
      // A creation that names no new id: the node draws the same id for
      // both steps, so the signature fits the second step's transaction.
      {"engine without an id", 78, {{"Account", host}, {"SysType", "EVM"}, {"LockAmount", "1000000000000000000000"}},
       {}, true},
      {"engine of a mode", 78, {{"Account", host}, {"SysType", "SingleFast"}, {"LockAmount", "1000000000000000000000"}},
       {}, true},
      {"contract without an address", 50,
       {{"Account", host}, {"FuelLimit", "1000"}, {"Until", 50}, {"Amount", "0"}, {"SysType", "EVM"}, {"Code", "YWJj"},
        {"SysId", rpch::DefaultVmEngineId().EncodeToString()}},
       {}, true},
  };
  // The contract row names the default engine as its SysId, so that engine has to be on the ledger
  // before the loop reaches the row.
  f.OpenEngine(rpch::DefaultVmEngineId());
  for (const row& r : rows) {
    RpcRecordPtr first = f.Record(r.fn, std::any(Rec(r.params)));
    ASSERT_TRUE(first) << r.name;
    ASSERT_FALSE(first->Err) << r.name << ": " << ErrText(first);
    EXPECT_FALSE(ctrTestHashOf(first).empty()) << r.name;
    EXPECT_FALSE(FieldText(first, "Tx").empty()) << r.name;
    // Without a signature nothing is proposed: the answer has a hash and the transaction, but
    // reports no success.
    EXPECT_FALSE(ctrTestSuccess(first)) << r.name;
    // The repeat is run before the signed step, while the chain is still the one the first call
    // saw. Equal hashes show that the unsigned call leaves nothing behind that would change the
    // next build.
    if (r.carry.empty()) {  // a carried field names what the first step drew
      RpcRecordPtr repeat = f.Record(r.fn, std::any(Rec(r.params)));
      ASSERT_TRUE(repeat) << r.name;
      EXPECT_EQ(ctrTestHashOf(repeat), ctrTestHashOf(first)) << r.name << ": the same request builds the same transaction";
    }

    // The second request is the first one plus the carried fields and the signature. Any other
    // change would make the node build another transaction, which the signature would not fit.
    RpcValue again = Rec(r.params);
    // For the synthetic account this hands back the address from the first answer, so the second
    // step builds for that address and does not draw a new one.
    for (const std::string& k : r.carry) again.Set(k, RpcValue(FieldText(first, k)));
    again.Set("Sig", RpcValue(f.Sign(ctrTestHashOf(first))));
    RpcRecordPtr second = f.Record(r.fn, std::any(again));
    ASSERT_TRUE(second) << r.name;
    ASSERT_FALSE(second->Err) << r.name << ": " << ErrText(second);
    EXPECT_TRUE(ctrTestSuccess(second)) << r.name;
    EXPECT_EQ(ctrTestHashOf(second), ctrTestHashOf(first)) << r.name << ": the signed step answers the signed hash";
    // Tx must be empty exactly when signedTx is false, so the check works in both directions.
    EXPECT_EQ(FieldText(second, "Tx").empty(), !r.signedTx) << r.name;

    // The proposed transaction is the one the client signed.
    auto top = std::get<1>(f.n.DebugGetHoldTxChainRange(f.g.keys.addr));
    ASSERT_TRUE(top) << r.name;
    // The hash is computed afresh from the transaction at the top of the host's chain, and not
    // taken from the answer. That way it proves what was really proposed, and that adding the
    // signature did not alter the hash the client signed.
    Result<Digest> h = types::calculateTxHash(*top, false);
    ASSERT_TRUE(h.ok() && top->GetSignature()) << r.name;
    EXPECT_EQ(h->EncodeToString(), ctrTestHashOf(first)) << r.name;
  }
  // Another creator's draw differs.
  EXPECT_NE(f.n.MakeNewAddressFor(types::AccountClass_VmEngine, Address{}, true),
            f.n.MakeNewAddressFor(types::AccountClass_VmEngine, f.g.keys.addr, true));
}

TEST(RpcContractHandlers, AContractWithoutAnEngineIdUsesTheSameDefaultEngineInBothPasses) {
  CtrContractFixture f;
  const std::string host = f.Host();
  // The contract address is fixed outside the loop and sent in both passes, which leaves the
  // engine id as the part the node has to fill in for itself.
  const std::string contract = f.n.MakeNewContractAddress().EncodeToString();
  // Two attempts at most: a pair of calls that straddles an hour boundary
  // builds two engine ids by design and is tried once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Taken before the first call, as the id to compare everything with; it is asked for again
    // after the second call to see whether the hour has changed in between.
    const Address vme = rpch::DefaultVmEngineId();
    // Byte 23 of an address holds its account class.
    EXPECT_EQ(vme[23], types::AccountClass_VmEngine);
    // Done in each attempt, since a new hour gives a new id that the ledger does not know yet.
    // With an unchanged id the call does nothing.
    f.OpenEngine(vme);
    const RpcObject params{{"Account", host},  {"ContractAccount", contract}, {"FuelLimit", "1000"},
                           {"Until", 50},      {"Amount", "0"},               {"SysType", "EVM"},
                           {"Code", "YWJj"}};
    RpcRecordPtr first = f.Record(50, std::any(Rec(params)));
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->Err) << ErrText(first);
    // The transaction is read back from the answer's JSON text, so the engine id compared below is
    // the one a client would see and sign.
    auto tx1 = types::UnmarshalJsonToTx(FieldText(first, "Tx"));
    ASSERT_FALSE(tx1.second) << tx1.second.text();
    const auto* c1 = dynamic_cast<const types::TxCreateContract*>(tx1.first.get());
    ASSERT_TRUE(c1);

    RpcValue again = Rec(params);
    again.Set("Sig", RpcValue(f.Sign(ctrTestHashOf(first))));
    RpcRecordPtr second = f.Record(50, std::any(again));
    ASSERT_TRUE(second);
    // This stands before the comparisons on purpose: once the hour has turned, neither the first
    // transaction's engine id nor the success of the signed pass can be relied on, and the attempt
    // is dropped unjudged.
    if (rpch::DefaultVmEngineId() != vme) continue;  // the hour turned between the calls
    EXPECT_EQ(c1->SysId, vme);
    ASSERT_FALSE(second->Err) << ErrText(second);
    EXPECT_TRUE(ctrTestSuccess(second));
    auto tx2 = types::UnmarshalJsonToTx(FieldText(second, "Tx"));
    ASSERT_FALSE(tx2.second) << tx2.second.text();
    const auto* c2 = dynamic_cast<const types::TxCreateContract*>(tx2.first.get());
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->SysId, vme) << "the signed pass names the engine of the first";
    EXPECT_EQ(c2->Target, c1->Target);
    return;
  }
  // Reached when both attempts hit the `continue` above; a good attempt returns from inside the
  // loop.
  FAIL() << "two hour boundaries within two attempts";
}

// First come inputs the reader or the handler refuses, then one good transfer in three uses: sent
// for an account this node does not hold, altered after signing, and at last unchanged. The
// refusals must leave the node as it was, or the final send would fail.
TEST(RpcContractHandlers, ARawTransactionIsReadCheckedAndProposed) {
  CtrContractFixture f;
  const std::string host = f.Host();
  // An otherwise good transfer whose Amount is 200 nested empty lists. It has a known Type, so the
  // refusal is owed to the depth and not to the kind.
  const std::string deep = "{\"Type\":\"TX_TRANSFER_COIN\",\"Amount\":" + std::string(200, '[') + std::string(200, ']') + "}";
  // The error "?" stands for any error: such a row checks that the request is refused, but not the
  // text.
  struct row {
    const char* name;
    std::string account;
    std::string tx;
    std::string err;
  } rows[] = {
      {"no type", host, R"({"Height":1})", "type not found"},
      {"an unknown kind name", host, R"({"Type":"TX_NOPE"})", "unknown tx type"},
      {"a kind number", host, R"({"Type":4})", "unknown tx type"},
      {"a null kind", host, R"({"Type":null})", "unknown tx type"},
      {"an object kind", host, R"({"Type":{"TX_TRANSFER_COIN":1}})", "unknown tx type"},
      {"a list kind", host, R"({"Type":["TX_TRANSFER_COIN"]})", "unknown tx type"},
      {"a kind name with a quote inside", host, R"({"Type":"TX_TRANSFER\"_COIN"})", "unknown tx type"},
      {"not an object", host, "[1]", "invalid JSON object"},
      {"not JSON", host, "{\"Type\":", "invalid JSON object"},
      {"nested too deeply", host, deep, "JSON nested too deeply"},
      {"a bad account", "zz", R"({"Type":"TX_TRANSFER_COIN"})", "?"},
  };
  for (const row& r : rows) {
    RpcRecordPtr rec = f.Record(30, std::any(Rec({{"Account", r.account}, {"Tx", r.tx}})));
    ASSERT_TRUE(rec) << r.name;
    EXPECT_EQ(rec->Name, "RpcSendRawTransactionResult");
    ASSERT_TRUE(rec->Err) << r.name;
    if (r.err != "?") {
      EXPECT_EQ(ErrText(rec), r.err) << r.name;
    }
  }

  // A transfer the client built and signed itself.
  gentest::AccountKeys receiver;
  // Built on the node's own view of the host's chain, so it fits as the next transaction there,
  // but it is not proposed yet; that is left to the handler at the end.
  auto [tx, proof, err] = f.n.TestCreateTransferCoin(f.g.keys.addr, f.g.keys.node.sk, receiver.addr,
                                                     types::MakeCurrency(3, types::CuUnit), true);
  ASSERT_FALSE(err) << err.text();
  const std::string json = rpch::TxToJsonStr(tx);
  // Read back as it was written.
  auto parsed = rpch::parseTx(json);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  // Written, read and written again, the transaction must give the same text, or the handler would
  // propose something other than what the client signed.
  EXPECT_EQ(rpch::TxToJsonStr(*parsed), json);

  // The receiver is just a fresh key pair with no chain on this node, so the lookup of the account
  // fails before the transaction matters.
  EXPECT_EQ(ErrText(f.Record(30, std::any(Rec({{"Account", receiver.addr.EncodeToString()}, {"Tx", json}})))),
            "account not found");
  nlohmann::json moved = nlohmann::json::parse(json);
  // Just the height goes up by one, while the old signature stays in the JSON.
  moved["Height"] = moved["Height"].get<int64_t>() + 1;
  EXPECT_TRUE(f.Record(30, std::any(Rec({{"Account", host}, {"Tx", moved.dump()}})))->Err)
      << "a transaction changed after signing is refused";

  RpcRecordPtr ok = f.Record(30, std::any(Rec({{"Account", host}, {"Tx", json}})));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->Err) << ErrText(ok);
  // The height shows that the proposal really became the top of the host's chain, and was not
  // merely answered without an error.
  auto top = std::get<1>(f.n.DebugGetHoldTxChainRange(f.g.keys.addr));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Height, tx->Height);
  EXPECT_EQ(top->Type, tx->Type);
}

// The host with five assets, and a held account R whose receive list holds
// two incoming objects of a sixth asset of the host.
struct CtrAssetFixture : CtrContractFixture {
  // Has keys from the start, but its account is opened in the constructor, after the host's assets
  // are made.
  gentest::AccountKeys r;
  std::vector<types::AssetId> assets;
  types::AssetId sent{};
  CtrAssetFixture() {
    // Each asset is applied before the next one is built, since all of them go onto the host's one
    // chain. Their types are "coupon0" to "coupon4", so the type tells which index an answer came
    // from.
    for (int i = 0; i < 5; ++i) assets.push_back(NewHostAsset("coupon" + std::to_string(i), 0));
    // Three units are just enough for the transfers of 2 and 1 that a test sends to R.
    sent = NewHostAsset("ticket", 3);
    ledger::Ledger& l = *n.localLedger;
    ledger::testing::OpenTestAccount(l, r.addr, 2);
    auto open = std::make_shared<types::TxOpenAccount>();
    open->Type = types::TX_OPEN_ACCOUNT;
    open->Round = 2;
    open->Addr = r.addr;
    open->Host = g.keys.addr;
    open->Key = r.node.pk;
    open->ValidateKey = g.keys.vk.pk;
    open->Balance = types::MakeCurrency(10, types::CuUnit);
    ledger::testing::AppendTestTx(l, r.addr, open);
    // The ledger and the hold chain keep accounts separately, so R is entered in both with the
    // same opening transaction. The account has to be added to the hold chain before its
    // transaction is inserted. Both calls return an error, so false is the good outcome.
    EXPECT_FALSE(n.holdTxChain->AddAccount(r.addr, 2));
    EXPECT_FALSE(n.holdTxChain->InsertAccountTx(r.addr, open));
  }
  // Sends `amount` of the sent asset to R and puts the transfer into R's
  // receive list as confirmed.
  void SendToR(int64_t amount) {
    // Builds the transfer on the host's side only. R's own chain gets no receiving transaction,
    // which is why the amount stays a received one and does not turn into a stored asset.
    auto c = n.localLedger->CreateTxTransferAssetObject(5, g.keys.addr, r.addr,
                                                        {{sent, types::MakeCurrency(amount, types::CuUnit)}}, false,
                                                        nullptr, 0);
    ApplyHostTx(c, 5);
    // Must follow ApplyHostTx: the entry refers to the transaction as it was signed, stamped and
    // pushed there.
    auto [entry, added] = n.localLedger->GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, g.keys.addr, c.tx);
    ASSERT_TRUE(entry);
    // The confirmation is written straight into the entry, as no consensus round runs here to set
    // it. Round 4 lies before the world's round 5.
    entry->TxiLead->ConfirmedRound = 4;
  }
};

// Parsing is told not to throw; text that is no JSON gives a discarded value, which is no array
// and so counts 0. The JSON null and an empty array count 0 as well, so a test that must tell
// these apart compares the text itself.
size_t ctrTestArrayLen(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_array() ? j.size() : 0;
}

// The host holds six assets, five coupons and the ticket. For handler 26 a MaxCount of 2 gives 2,
// while 0 and -1 mean no bound and give 6. Handler 28 pays no heed to the field and gives 6 even
// when asked for 2.
TEST(RpcContractHandlers, TheAssetListIsBoundedByMaxCount) {
  CtrAssetFixture f;
  struct row {
    int fn;
    int64_t maxCount;
    size_t want;
  } rows[] = {{26, 2, 2}, {26, 0, 6}, {26, -1, 6}, {28, 2, 6}};
  for (const row& r : rows) {
    RpcRecordPtr rec = f.Record(r.fn, std::any(Rec({{"Account", f.Host()}, {"MaxCount", r.maxCount}})));
    ASSERT_TRUE(rec);
    ASSERT_FALSE(rec->Err) << ErrText(rec);
    EXPECT_EQ(ctrTestArrayLen(FieldText(rec, "AssetList")), r.want) << r.fn << "/" << r.maxCount;
  }
  // An account without assets: the JSON text null from both lists.
  for (int fn : {26, 28}) {
    // R's account exists but nothing has been sent to it in this test. No MaxCount is given, so
    // the field may also be missing.
    RpcRecordPtr rec = f.Record(fn, std::any(Rec({{"Account", f.r.addr.EncodeToString()}})));
    ASSERT_FALSE(rec->Err) << ErrText(rec);
    EXPECT_EQ(FieldText(rec, "AssetList"), "null") << fn;
  }
}

TEST(RpcContractHandlers, AnObjectQueryTakesAtMostFiftyIdsAndSkipsBadOnes) {
  CtrAssetFixture f;
  // The third coupon, index 2, which is why the object found below must have the type "coupon2".
  const std::string good = f.assets[2].EncodeToString();
  // The good id goes behind the bad ones, so finding it shows that a bad id is passed over and
  // does not end the search. The total is `bad` plus one when a good id is asked for: ids(50,
  // true) makes 51 and ids(49, true) makes 50.
  auto ids = [&](size_t bad, bool withGood) {
    RpcList l(bad, RpcValue("not an asset id"));
    if (withGood) l.push_back(RpcValue(good));
    return RpcValue(std::move(l));
  };
  types::AssetId probe{};
  // The decoder's own text is taken here, as the handler must pass it on unchanged when no id was
  // usable.
  const Error decodeErr = probe.DecodeFromString("not an asset id");
  ASSERT_TRUE(decodeErr);
  // A decoding error shows up only when it left nothing to return: with one good id among 49 bad
  // ones the answer has no error at all. With 51 ids the good one is not looked up either. An
  // empty list is no error.
  struct row {
    const char* name;
    RpcValue ids;
    std::string err;
    size_t objects;
  } rows[] = {
      {"51 ids", ids(50, true), "too many assets requested", 0},
      {"50 ids, one good", ids(49, true), "", 1},
      {"only a malformed id", ids(1, false), decodeErr.text(), 0},
      {"none", RpcValue(RpcList{}), "", 0},
  };
  for (int fn : {27, 29}) {
    for (const row& r : rows) {
      RpcRecordPtr rec = f.Record(fn, std::any(Rec({{"Account", f.Host()}, {"AssetId", r.ids}})));
      ASSERT_TRUE(rec) << r.name;
      EXPECT_EQ(ErrText(rec), r.err) << fn << " " << r.name;
      // The Objects field has to be there in refusals as well, though it may hold no list; the
      // size then counts as 0.
      const RpcValue* objs = rec->Fields.Get("Objects");
      ASSERT_TRUE(objs) << r.name;
      EXPECT_EQ(objs->List() ? objs->List()->size() : 0u, r.objects) << fn << " " << r.name;
      if (r.objects == 1) {
        const RpcValue& o = objs->List()->front();
        EXPECT_EQ(o.GetText("AssetId"), good);
        EXPECT_EQ(o.GetText("Type"), "coupon2");
        EXPECT_EQ(o.GetText("Operator"), f.Host());
      }
    }
  }
}

TEST(RpcContractHandlers, ReceivedAssetsAreListedApartFromStoredOnes) {
  CtrAssetFixture f;
  // Two transfers of the same asset, 2 and 1 units, so that merging them can be told from listing
  // them: one asset entry, an amount of 3 and two objects.
  f.SendToR(2);
  f.SendToR(1);
  const std::string raddr = f.r.addr.EncodeToString();

  RpcRecordPtr list = f.Record(28, std::any(Rec({{"Account", raddr}})));
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->Err) << ErrText(list);
  nlohmann::json j = nlohmann::json::parse(FieldText(list, "AssetList"), nullptr, false);
  // Both transfers fall under one entry, as they carry the same asset id.
  ASSERT_TRUE(j.is_array() && j.size() == 1) << FieldText(list, "AssetList");
  EXPECT_EQ(j[0]["AssetId"], f.sent.EncodeToString());
  // Nothing of the asset is stored in R's account, so the stored side is "0" and null, while the
  // received side holds the sum and both objects.
  EXPECT_EQ(j[0]["Amount"], "0");
  EXPECT_TRUE(j[0]["Objects"].is_null());
  EXPECT_EQ(j[0]["UnactAmount"], types::MakeCurrency(3, types::CuUnit).String());
  EXPECT_EQ(j[0]["UnactObjects"].size(), 2u);

  RpcRecordPtr objs = f.Record(29, std::any(Rec({{"Account", raddr}, {"AssetId", RpcList{f.sent.EncodeToString()}}})));
  ASSERT_TRUE(objs);
  EXPECT_FALSE(objs->Err) << ErrText(objs);
  const RpcValue* stored = objs->Fields.Get("Objects");
  const RpcValue* unact = objs->Fields.Get("UnactObjects");
  ASSERT_TRUE(stored && unact);
  // Null, and not an empty list: a client can tell from it that nothing is stored.
  EXPECT_TRUE(stored->IsNull());
  ASSERT_TRUE(unact->List());
  EXPECT_EQ(unact->List()->size(), 2u);
  // The plain query sees nothing stored and reports no error.
  RpcRecordPtr plain = f.Record(27, std::any(Rec({{"Account", raddr}, {"AssetId", RpcList{f.sent.EncodeToString()}}})));
  EXPECT_FALSE(plain->Err) << ErrText(plain);
  // Handler 27 reads stored objects alone. The id is well-formed, so finding nothing for it is no
  // error, unlike a list with just malformed ids.
  EXPECT_TRUE(plain->Fields.Get("Objects")->IsNull());
}

TEST(RpcContractHandlers, AnEngineRequestNeedsAHostAndOtherwiseAsksTheRunners) {
  CtrContractFixture f;
  // An id of an engine, or "any", asks the runners a request that reads
  // (none runs anywhere on this network: the query expires); one that does
  // not only read, which the runners refuse, is answered so at once, and so
  // is an account of another class, which is no engine: before anything is
  // sent (before, each was sent and waited until the query expired, 25 s on
  // a network of nodes).
  const std::string user = f.Host(), contract = f.n.MakeNewContractAddress().EncodeToString();
  // The two messages differ in the method alone: one asks for a block number, the other would send
  // a transaction.
  const std::string reads = R"({"method":"eth_blockNumber"})", sends = R"({"method":"eth_sendRawTransaction"})";
  // The message "{}" names no method and is refused like one that writes. The host's and the
  // contract's address decode well but belong to other account classes; with a reading message,
  // the class is left as the sole reason to refuse them.
  struct row {
    std::string id, message, err;
  } rows[] = {
      {"any", reads, "Expired"},
      {f.n.MakeNewVmEngineAddress().EncodeToString(), reads, "Expired"},
      {"any", sends, kVmeRpcNotReadOnly},
      {f.n.MakeNewVmEngineAddress().EncodeToString(), "{}", kVmeRpcNotReadOnly},
      {user, reads, "not a VM engine account: " + user},
      {contract, reads, "not a VM engine account: " + contract},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    RpcRecordPtr asked = f.Record(79, std::any(Rec({{"VmeId", r.id}, {"Message", r.message}})));
    ASSERT_TRUE(asked) << r.id;
    EXPECT_EQ(asked->Name, "RpcRequestVmeResult");
    EXPECT_EQ(ErrText(asked), r.err) << r.id;
    // Also in the refused cases the record has an empty Result, so no part of an answer comes with
    // the error.
    EXPECT_EQ(FieldText(asked, "Result"), "") << r.id;
  }
  // This has to be the last step, as the cases above need the host. The message "{}" would be
  // refused as not reading, so the text "host not found" shows that the host is checked before the
  // message.
  f.n.ClearHostAccount();
  EXPECT_EQ(ErrText(f.Record(79, std::any(Rec({{"VmeId", "any"}, {"Message", "{}"}})))), "host not found");
}

// Whether the call itself succeeds is left open here; just the shape of the answer counts. The
// request names a contract, yet the field of that name in the answer is empty.
TEST(RpcContractHandlers, ACallAnswerCarriesAnEmptyContractAccount) {
  CtrContractFixture f;
  RpcRecordPtr rec = f.Record(51, std::any(Rec({{"CallerAccount", f.Host()},
                                                {"ContractAccount", f.n.MakeNewContractAddress().EncodeToString()},
                                                {"Amount", "0"},
                                                {"FuelLimit", "10"},
                                                {"Func", "YWJj"}})));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, "RpcCallContractResult");
  // The field itself must be in the record, and not merely read as empty text.
  ASSERT_TRUE(rec->Fields.Get("ContractAccount"));
  EXPECT_EQ(FieldText(rec, "ContractAccount"), "");
}

TEST(RpcContractHandlers, ASignedEngineCreationMakesTheEngineLocal) {
  CtrContractFixture f;
  ASSERT_TRUE(f.n.vmm);
  // The id is drawn by the test and sent in both steps, so it is known beforehand and the engine's
  // settings can be looked up before and after the signed step.
  const Address id = f.n.MakeNewVmEngineAddress();
  const std::string vme = id.EncodeToString();
  const RpcObject params{{"Account", f.Host()}, {"SysId", vme}, {"SysType", "EVM"}, {"LockAmount", "1000000000000000000000"}};
  RpcRecordPtr first = f.Record(78, std::any(Rec(params)));
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->Err) << ErrText(first);
  EXPECT_FALSE(ctrTestHashOf(first).empty());
  // The unsigned call builds a transaction but must not set up the engine on this node; a client
  // may never come back with a signature.
  EXPECT_EQ(f.n.vmm->GetVmeConfig(id), nullptr) << "nothing changes before the signed creation";
  RpcValue again = Rec(params);
  again.Set("Sig", RpcValue(f.Sign(ctrTestHashOf(first))));
  RpcRecordPtr second = f.Record(78, std::any(again));
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->Err) << ErrText(second);
  EXPECT_TRUE(ctrTestSuccess(second));
  EXPECT_EQ(ctrTestHashOf(second), ctrTestHashOf(first)) << "the signed step answers the signed hash";
  // The engine is known to the manager right after the signed answer, with no further round needed
  // in between.
  const vmengine::VmeConfig* cfg = f.n.vmm->GetVmeConfig(id);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Genesis);
  EXPECT_EQ(cfg->SysType, "EVM");
  // The settings keep the blank address as creator, although the request named the host in
  // Account.
  EXPECT_EQ(cfg->Creator, Address{});
}

}  // namespace
}  // namespace qc::node::rpc
