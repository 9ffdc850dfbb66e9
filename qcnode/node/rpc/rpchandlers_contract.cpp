// The contract, VM engine, synthetic-account and data handlers (commands
// 30, 50, 51, 54, 55, 64, 78, 79) and the asset-object handlers (24 to 29).
//
// Every handler checks the node and its parameter record, bounds the record
// (size and nesting) before any work, decodes the fields in order (the first
// failure answers) and then either reads the node's state and answers at
// once or starts a proposal or a request whose completion answers. A
// completion handler answers exactly once: through the completion, or with
// the error the operation returned when the completion was never called.
#include "node/rpc/rpchandlers_contract.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/rand/rand.h"
#include "ledger/assetstorage/assetstorage.h"
#include "ledger/ledger.h"
#include "node/impnode.h"
#include "node/node.h"
#include "node/nodequery.h"
#include "node/rpc/rpchandlers.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/vmemgr/vmemgr.h"
#include "nodeext/rpcquarn/fieldreader.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "types/core/addresscodec.h"
#include "types/assets/assetobject.h"
#include "types/assets/tokenlist.h"
#include "types/tx/tx.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/vmengine.h"

namespace qc::node::rpc {

namespace rpch {

// Reads the kind first, on its own, and decodes the whole text only when that kind is known.
// Anything derived from std::exception that is thrown on the way comes back as an Error, so the
// function can serve FieldReader as a field decoder, which is how ctrSendRawTransaction uses it.
Result<types::TxPtr> parseTx(std::string_view text) {
  try {
    Result<types::TxType> kind = types::TxJsonKind(text);
    if (!kind.ok()) return kind.error();
    // The base is scratch and is dropped on return. It only finds out whether data can be made for
    // this kind, so an unknown kind answers E_UnknownTxType before the full decoding starts.
    types::TxBase base;
    base.Type = *kind;
    if (!types::CreateTxData(base)) return util::cerrors::New(util::cerrors::E_UnknownTxType);
    auto [tx, err] = types::UnmarshalJsonToTx(text);
    if (err) return err;
    // A null transaction without an error counts as a failure too. ctrSendRawTransaction
    // dereferences the decoded pointer with no null test of its own and relies on this line.
    if (!tx) return util::cerrors::New(util::cerrors::E_UnknownTxType);
    return tx;
  } catch (const std::exception& e) {
    // Turns a throw from the JSON work into an ordinary refusal, so that it does not pass through
    // the handler into the dispatcher.
    return Error::Text(std::string("invalid transaction JSON: ") + e.what());
  }
}

namespace {

// A generator that gives the same bytes after every seeding with 0
// (splitmix64), so that the default VM engine id keeps its random part.
class contractSeededReader final : public crypto::rand::IReader {
 public:
  // The seed is the whole state: two readers with equal seeds give equal bytes as long as they are
  // read in pieces of the same sizes.
  explicit contractSeededReader(uint64_t seed) : state_(seed) {}
  // Fills the whole buffer, never sets the Error and returns the full size. Each outer round makes
  // one 64-bit word and hands out its bytes lowest first. A 20-byte buffer takes three words and
  // uses four bytes of the third; the other four are dropped, so the next Read starts on a fresh
  // word.
  size_t Read(std::span<uint8_t> buf, Error&) override {
    size_t i = 0;
    while (i < buf.size()) {
      // The state moves on before it is mixed, so seed 0 does not start from a zero word. The sum
      // and the products wrap modulo 2^64, which is well defined for unsigned types and part of
      // the sequence.
      uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      for (int b = 0; b < 8 && i < buf.size(); ++b, ++i) buf[i] = static_cast<uint8_t>(z >> (8 * b));
    }
    return buf.size();
  }

 private:
  uint64_t state_;
};

}  // namespace

// Builds a fresh reader with seed 0 on every call, so the random part of the id does not depend on
// earlier calls. ctrCreateContract falls back on this id when SysId is absent; a change to the
// seed, the mixing or the byte order would make it name a different engine.
types::Address DefaultVmEngineId() {
  contractSeededReader r(0);
  return types::newSyntheticAddress(0, 1, r, types::AccountClass_VmEngine);
}

}  // namespace rpch

namespace {

namespace ctrErr = util::cerrors;
using rpcquarn::FieldReader;
using rpcquarn::OnFail;
using rpcquarn::Presence;
using rpcquarn::RpcList;
using rpch::RpcObject;
using rpch::RpcValue;
using types::Address;
using types::Currency;
using types::Digest;
using types::FlexSignature;
using types::TxPtr;

// Deepest nesting of a parameter record (record, list, entry, field) with
// room to spare, and the most text and list entries one record may carry:
// what the server admits in one request body.
constexpr int ctrMaxDepth = 8;
// One budget covers text bytes and entry counts alike: a list of 1000 empty texts uses 1000 of it
// although it holds no characters.
constexpr size_t ctrMaxInput = rpcquarn::kMaxBodyBytes;
// The most asset ids one object query takes.
constexpr size_t ctrMaxAssetIds = 50;

// Size and nesting of a parameter record: every text's length and every
// list's and object's entry count added up, refused past the limits before
// anything is decoded.
Error ctrBoundsWalk(const RpcValue& v, int depth, size_t& total) {
  // The record itself is depth 0 and its field values are depth 1, so depth 8 still passes and
  // depth 9 is refused. The test comes before any descent and so also bounds the recursion of this
  // walk.
  if (depth > ctrMaxDepth) return Error::Text("input nested too deeply");
  if (const std::string* s = v.Text()) {
    // The total is passed by reference through the whole recursion, so the limit holds for the
    // record as a sum and not for each text by itself.
    total += s->size();
  } else if (const RpcList* l = v.List()) {
    // Entries count even when they are empty or are numbers, which add nothing of their own.
    // Testing the total before the loop refuses an overlong list without visiting its elements.
    total += l->size();
    if (total > ctrMaxInput) return Error::Text("input too large");
    for (const RpcValue& e : *l)
      if (Error err = ctrBoundsWalk(e, depth + 1, total)) return err;
  } else if (const RpcObject* o = v.Object()) {
    total += o->size();
    if (total > ctrMaxInput) return Error::Text("input too large");
    for (const auto& [k, e] : *o) {
      // Field names count as well. A field named "Sig" with a text of 88 characters adds 1 for the
      // entry, 3 for the name and 88 for the text, 92 together.
      total += k.size();
      if (Error err = ctrBoundsWalk(e, depth + 1, total)) return err;
    }
  }
  // This is the test that catches a long text, since only lists and objects are tested above. The
  // error is passed up at once by the callers, so the walk ends at the first text that goes past
  // the limit.
  if (total > ctrMaxInput) return Error::Text("input too large");
  return {};
}

// Starts the walk with a zero total at depth 0. The handlers call it after the null test of the
// parameters, because it takes a reference, and before FieldReader, because decoding is the work
// it is meant to bound.
Error ctrBounds(const RpcValue& rec) {
  size_t total = 0;
  return ctrBoundsWalk(rec, 0, total);
}

// Fields and error travel in one record, so a refusal still carries its usual fields with blank
// values. Leaving out the error means success.
std::any ctrRecord(std::string name, RpcObject fields, Error err = {}) {
  return std::any(rpcquarn::MakeRecord(std::move(name), std::move(fields), std::move(err)));
}

// The empty fields of each result record, in the order the record lists them.
RpcObject ctrTxFields() { return rpch::CreateTxFields("", "", false); }
// The contract field is appended behind the common transaction fields. A refusal from
// ctrCallContract uses this form, so it has the same fields as an answer that went through the
// completion.
RpcObject ctrCallFields() {
  RpcObject f = ctrTxFields();
  f.emplace_back("ContractAccount", RpcValue(std::string()));
  return f;
}
// SynthAccount stands first, as it does in the answers that ctrSynthCompletion builds by inserting
// it in front of the common fields.
RpcObject ctrSynthFields(const std::string& synth, const std::string& hash, const std::string& tx, bool success) {
  return {{"SynthAccount", RpcValue(synth)}, {"Hash", RpcValue(hash)}, {"Tx", RpcValue(tx)}, {"Success", RpcValue(success)}};
}

// Several handlers answer under this name, among them contract creation, engine creation and asset
// transfer, so a change to its fields reaches all of them.
constexpr const char* kCtrTxResult = rpcquarn::rec::RpcCreateTxResult;
constexpr const char* kCtrCallResult = rpcquarn::rec::RpcCallContractResult;
constexpr const char* kCtrSynthResult = rpcquarn::rec::RpcCreateSynthAccountResult;
constexpr const char* kCtrPostSynthResult = rpcquarn::rec::RpcPostDataToSynthAccountResult;
constexpr const char* kCtrVmeResult = rpcquarn::rec::RpcRequestVmeResult;
constexpr const char* kCtrRawResult = rpcquarn::rec::RpcSendRawTransactionResult;
// Both forms of the asset list answer under this one name, because both fill a single AssetList
// text. The object queries have two names, because the extended one carries a further field.
constexpr const char* kCtrAssetListResult = rpcquarn::rec::RpcGetAccountAssetListResult;
constexpr const char* kCtrAssetObjResult = rpcquarn::rec::RpcGetAccountAssetObjectResult;
constexpr const char* kCtrAssetObjExResult = rpcquarn::rec::RpcGetAccountAssetObjectExResult;

// ---- field decoders of this group's texts ----

// Unpadded standard base64 (quotes removed first; a failure prints its line
// and gives the decoder's error); the empty text is no bytes.
Result<types::Bytes> ctrBase64(std::string_view text) {
  if (text.empty()) return types::Bytes{};
  return types::BytesFromBase64(text);
}

// The same after an optional "0x" prefix.
Result<types::Bytes> ctrBase64After0x(std::string_view text) {
  // Only a lower-case "0x" is dropped, and only once. A text that is just "0x" becomes empty and
  // so decodes to no bytes, not to an error.
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  return ctrBase64(text);
}

// An engine's address, or "any" for any engine (the blank address).
Result<Address> ctrEngineOrAny(std::string_view text) {
  // The zero-initialised address is what ctrRequestVme later compares with to skip its class test.
  // Only the exact lower-case word "any" gives it this way; other texts have to decode as an
  // address.
  Address a{};
  if (text == "any") return a;
  if (Error err = a.DecodeFromString(text)) return err;
  return a;
}

// Adapts a decoder that fills an object and returns an Error to the Result form that FieldReader
// takes. ctrGetAccountAssetObject decodes its ids directly instead, because there a bad id must
// not end the request.
Result<types::AssetId> ctrAssetId(std::string_view text) {
  types::AssetId id{};
  if (Error err = id.DecodeFromString(text)) return err;
  return id;
}

// A transferred amount; its failure writes a line of the client's.
Result<Currency> ctrLoggedAmount(std::string_view text) {
  Currency c;
  if (Error err = c.SetString(text)) {
    // RefusalLineDue decides only whether the line is printed; the error is returned in both
    // cases. The text comes from a client's input and therefore goes through OutsideText before it
    // reaches the log.
    if (rpch::RefusalLineDue("invalid amount", err.text()))
      util::clog::PrintfOutside(util::clog::CL_RPC, util::clog::L_NORMAL_ERROR, "invalid amount %s\n",
                                util::clog::OutsideText(err.text()));
    return err;
  }
  return c;
}

const OnFail& ctrSignFail() {
  // Built on first use and then shared by reference, so the handlers that pass it word a bad
  // signature alike. Initialisation of a function-local static is thread-safe in C++, so
  // concurrent first requests are no problem.
  static const OnFail f = OnFail::Prefix("invalid sign: ");
  return f;
}

// ---- completions ----

using ctrTxDone = state::CreateTxCallback;

// The synthetic-account answers: with a signature only Success; without, the
// hash and transaction (and, on creation, the synthetic address).
ctrTxDone ctrSynthCompletion(bool withSign, const rpch::OnceSink& once, std::string name, std::optional<Address> synth) {
  // Everything is captured by value, because the completion may run after the handler has
  // returned. Whether synth is set decides if the answer has a SynthAccount field at all:
  // ctrCreateSynthAccount sets it, ctrPostDataToSynthAccount passes none.
  return [withSign, once, name = std::move(name), synth](const Digest* hash, const TxPtr& tx, const Error& err) -> Error {
    auto fields = [&](const std::string& s, const std::string& h, const std::string& t, bool ok) {
      RpcObject f = rpch::CreateTxFields(h, t, ok);
      // Without a synthetic address the first argument is dropped and the record has just the
      // common fields, the same set that ctrTxFields gives for a refusal.
      if (synth) f.insert(f.begin(), {"SynthAccount", RpcValue(s)});
      return f;
    };
    // The order of the cases matters: an error wins over everything, then the signed case is taken
    // without asking for both hash and transaction, and only the unsigned case needs the two of
    // them.
    if (err) {
      once(ctrRecord(name, fields("", "", "", false), Error::Text("fail to create tx: " + err.text())));
    } else if (withSign) {
      // In the signed case the hash is what SignedTxHash makes of the two values, while the
      // address and transaction texts stay blank and Success is true.
      once(ctrRecord(name, fields("", rpch::SignedTxHash(hash, tx), "", true)));
    } else if (hash && tx) {
      // Success stays false here although no error is set, since the transaction is handed back
      // without a signature. A client has to look at the error, not at Success, to recognise a
      // failure.
      once(ctrRecord(name, fields(synth ? synth->EncodeToString() : "", hash->EncodeToString(),
                                          rpch::TxToJsonStr(tx), false)));
    } else {
      once(ctrRecord(name, fields("", "", "", false), Error::Text("fail to make TxHash")));
    }
    // The outcome has already gone to the sink, errors included, so the operation that called the
    // completion is told of no failure.
    return {};
  };
}

// Runs a started operation's outcome: an error returned without the
// completion having answered is the answer.
void ctrFinish(const rpch::OnceSink& once, const Error& err, const std::string& name, RpcObject emptyFields) {
  // Covers an operation that fails before it calls its completion. The handler's copy of the sink
  // is asked whether the completion's copy has answered, so copies of OnceSink must share that
  // state; otherwise a failure could be answered twice. With no error nothing is sent, as the
  // completion may still be to come.
  if (err && !once.Answered()) once(ctrRecord(name, std::move(emptyFields), err));
}

// Copies the characters one to one into bytes, with no decoding. An empty text gives an empty
// range, which is how an absent SysType travels on to the node.
types::BinData ctrBytesOf(const std::string& s) {
  return types::BinData(types::Bytes(reinterpret_cast<const uint8_t*>(s.data()),
                                     reinterpret_cast<const uint8_t*>(s.data()) + s.size()));
}

// ---- asset object forms ----

RpcValue ctrAssetObject(const types::AssetObject& o) {
  // The ids, the amount, the metadata and the hash go out as texts, so a client does not have to
  // fit an amount into its own number type. Version is widened to 64 bits to match an RpcValue
  // number.
  return RpcValue(RpcObject{{"Version", RpcValue(uint64_t{o.Version})},
                            {"Type", RpcValue(o.Type)},
                            {"AssetId", RpcValue(o.AssetId.EncodeToString())},
                            {"ObjectId", RpcValue(o.ObjectId.EncodeToString())},
                            {"Amount", RpcValue(o.Amount.String())},
                            {"Operator", RpcValue(o.Operator.EncodeToString())},
                            {"MetaData", RpcValue(o.MetaData.EncodeToString())},
                            {"Hash", RpcValue(o.Hash.EncodeToString())}});
}

// A list of objects as a record field; null when empty.
RpcValue ctrObjectList(const std::vector<types::AssetObject>& objs) {
  if (objs.empty()) return RpcValue();
  RpcList l;
  l.reserve(objs.size());
  for (const auto& o : objs) l.push_back(ctrAssetObject(o));
  return RpcValue(std::move(l));
}

// Joins the ids as they come from MarshalJSON and adds no quotes, so each of them must already be
// a complete JSON value. No ids give null and not [], in line with ctrObjectList; two ids x and y
// give [x,y].
std::string ctrObjectIdsJSON(const std::vector<types::AssetObjectId>& ids) {
  if (ids.empty()) return "null";
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ",";
    s += ids[i].MarshalJSON();
  }
  return s + "]";
}

// One row of the extended asset list. Amount and Objects come from the account's asset storage,
// the Unact pair from its receive list. An object that is in Objects is not put into UnactObjects,
// so the two amounts do not count it twice.
struct ctrAssetListValues {
  types::AssetId AssetId{};
  Currency Amount;
  std::vector<types::AssetObjectId> Objects;
  Currency UnactAmount;
  std::vector<types::AssetObjectId> UnactObjects;
};

// ======== contracts, VM engines, synthetic accounts and data ========

void ctrCreateContract(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult) {
  const std::string name = kCtrTxResult;
  Node* n = getNode();
  // The node is fetched anew for each request and may be null, in which case the client gets a
  // refusal. These early answers go straight to onResult; the once-only sink is needed only when a
  // completion could answer as well.
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameter");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));

  // The reader keeps its first failure, so the order of the reads below decides which error a
  // client with several bad fields sees. None of the values may be used for real work before
  // Failure() has been tested.
  FieldReader r(*p, badInput);
  // An absent creator becomes the blank address and goes on to the fee check and the node in that
  // form. The contract address below stays optional instead, because its absence leads to a new
  // address.
  const Address creator = r.OptAddress("Account", ctrErr::New(ctrErr::E_InvalidAccount)).value_or(Address{});
  const std::optional<Address> contractGiven = r.OptAddress("ContractAccount", "invalid contract account");
  const Currency amount = r.NeedAmount("Amount", "invalid amount");
  const types::TokenValues tokens = r.OptTokenAmounts("TokenAmounts", Presence::Need);
  const std::optional<Address> engineGiven = r.OptAddress("SysId", ctrErr::New(ctrErr::E_InvalidVmeId));
  const std::string sysType = r.OptText("SysType");
  const types::Bytes code = r.Opt<types::Bytes>("Code", rpch::ContractFieldDecoder("Code")).value_or(types::Bytes{});
  const Currency fuel = r.NeedAmount("FuelLimit", "invalid fuel limit");
  const uint32_t until = r.OptInt<uint32_t>("Until");
  const std::optional<FlexSignature> sig = r.OptSignature("Sig", ctrSignFail());
  const int64_t feeType = r.OptInt<int64_t>("FeeType");
  // The fee check needs the creator read above. Running it through Then puts its refusal into the
  // same first-failure order as the field errors.
  const bool useFee = r.Then([&] { return rpch::checkFeeType(*n, creator, types::TX_CREATE_CONTRACT, feeType); });
  if (Error err = r.Failure()) return onResult(ctrRecord(name, ctrTxFields(), err));
  // Addresses are chosen only after the record has been accepted, so a refused request makes no
  // new one. The contract's address is not const because the node takes it by pointer.
  Address contract = contractGiven ? *contractGiven : n->MakeNewAddressFor(types::AccountClass_Contract, creator);
  const Address vmeId = engineGiven ? *engineGiven : rpch::DefaultVmEngineId();

  auto once = rpch::OnceSink(onResult);
  // Whether a signature came decides two things: the pointer handed to the node and the form of
  // the answer that the completion gives.
  Error err = n->CreateContract(creator, &contract, amount, tokens, vmeId, ctrBytesOf(sysType), code, fuel,
                                static_cast<types::RoundNum>(until), useFee, rpch::SigPtr(sig), 0,
                                rpch::CreateTxCompletion(sig.has_value(), once));
  ctrFinish(once, err, name, ctrTxFields());
}

// Works like contract creation, except that both addresses must be present and the completion's
// answer passes through a small relay that adds a field before it reaches the sink.
void ctrCallContract(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult) {
  const std::string name = kCtrCallResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrCallFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrCallFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrCallFields(), err));

  FieldReader r(*p, badInput);
  const Address caller = r.NeedAddress("CallerAccount", "invalid caller address");
  const Address contract = r.NeedAddress("ContractAccount", "invalid contract address");
  const Currency amount = r.NeedAmount("Amount", "invalid amount");
  const types::TokenValues tokens = r.OptTokenAmounts("TokenAmounts", Presence::Need);
  const types::Bytes func = r.Opt<types::Bytes>("Func", rpch::ContractFieldDecoder("Func")).value_or(types::Bytes{});
  const types::Bytes args = r.Opt<types::Bytes>("ArgData", rpch::ContractFieldDecoder("ArgData")).value_or(types::Bytes{});
  const Currency fuel = r.NeedAmount("FuelLimit", "invalid fuel limit");
  const std::optional<FlexSignature> sig = r.OptSignature("Sig", ctrSignFail());
  const int64_t feeType = r.OptInt<int64_t>("FeeType");
  const bool useFee = r.Then([&] { return rpch::checkFeeType(*n, caller, types::TX_CALL_CONTRACT, feeType); });
  if (Error err = r.Failure()) return onResult(ctrRecord(name, ctrCallFields(), err));

  auto once = rpch::OnceSink(onResult);
  // The answer carries the contract-address field too, always empty.
  dispatch::RpcSink withContract = [once](std::any v) {
    // The pointer form of any_cast gives null instead of throwing when the value is of another
    // type, and a null record is tested for too. Such a value is passed on unchanged, so the
    // client still gets its one answer.
    if (auto* rec = std::any_cast<rpch::RpcRecordPtr>(&v); rec && *rec)
      (*rec)->Fields.Set("ContractAccount", RpcValue(std::string()));
    once(std::move(v));
  };
  // The completion gets the relay and not the sink itself. The relay forwards to a copy of once,
  // so the test for an earlier answer in ctrFinish still works.
  Error err = n->CallContract(caller, contract, func, args, fuel, amount, tokens, useFee, rpch::SigPtr(sig), 0,
                              rpch::CreateTxCompletion(sig.has_value(), withContract, "fail to create tx: ",
                                                       kCtrCallResult));
  // An error returned directly does not go through the relay, so the blank contract field has to
  // come from ctrCallFields here.
  ctrFinish(once, err, name, ctrCallFields());
}

// Besides proposing the creation, a signed success makes the new engine this node's local one and
// stores a configuration for it. That part runs in the completion, once the transaction has gone
// through without an error.
void ctrCreateVme(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult) {
  const std::string name = kCtrTxResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("Node2RpcCreateVME invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));

  FieldReader r(*p, badInput);
  const Address creator = r.NeedAddress("Account", ctrErr::New(ctrErr::E_InvalidAddr));
  const std::optional<Address> engineGiven = r.OptAddress("SysId", ctrErr::New(ctrErr::E_InvalidVmeId));
  const std::string sysType = r.OptText("SysType");
  (void)r.Then([&]() -> Result<bool> {
    // The empty type is accepted as the default and other names must be known to the engine
    // module. The returned true is not used; what counts is that the reader records the error in
    // its place among the field errors.
    if (sysType.empty() || vmengine::IsVmEngineSysType(sysType)) return true;
    return Error::Text("Node2RpcCreateVME unknown system type \"" + util::clog::OutsideText(sysType) +
                       "\": one of " + vmengine::VmEngineSysTypeList() + " (empty: EVM)");
  });
  const Currency lockAmount = r.NeedAmount("LockAmount", "Node2RpcCreateVME invalid lock amount");
  const std::optional<FlexSignature> sig = r.OptSignature("Sig", OnFail::Prefix("Node2RpcCreateVME invalid sign: "));
  if (Error err = r.Failure()) return onResult(ctrRecord(name, ctrTxFields(), err));
  // As in contract creation, a new address is made only after the whole record has been accepted
  // and only if none was given.
  Address vmeId = engineGiven ? *engineGiven : n->MakeNewAddressFor(types::AccountClass_VmEngine, creator, true);

  auto once = rpch::OnceSink(onResult);
  const bool withSign = sig.has_value();
  // Captures the getter and not the node pointer, because the completion may run later; the node
  // is then looked up again and may be gone. The engine's address is copied for the same reason,
  // as the handler's local ends with the handler.
  ctrTxDone done = [once, withSign, vmeId, getNode](const Digest* hash, const TxPtr& tx, const Error& err) -> Error {
    const std::string rec = kCtrTxResult;
    if (err) {
      once(ctrRecord(rec, ctrTxFields(), Error::Text("Node2RpcCreateVME fail to create tx: " + err.text())));
    } else if (withSign) {
      // The answer goes out before the node is set up, so a client can see Success slightly before
      // the engine counts as local. Without a signature this branch is not taken: the client only
      // receives a transaction, and no engine is registered.
      once(ctrRecord(rec, rpch::CreateTxFields(rpch::SignedTxHash(hash, tx), rpch::TxToJsonStr(tx), true)));
      if (Node* node = getNode()) {
        node->SetLocalVmEngine(vmeId);
        node->SetVmeConfig(vmeId, vmemgr::CreatedVmeConfig());
      }
    } else if (hash && tx) {
      once(ctrRecord(rec, rpch::CreateTxFields(hash->EncodeToString(), rpch::TxToJsonStr(tx), false)));
    } else {
      once(ctrRecord(rec, ctrTxFields(), Error::Text("Node2RpcCreateVME fail to make TxHash")));
    }
    return {};
  };
  Error err = n->CreateVmEngine(creator, &vmeId, ctrBytesOf(sysType), &lockAmount, rpch::SigPtr(sig), 0, std::move(done));
  ctrFinish(once, err, name, ctrTxFields());
}

// Sends a message to an engine and answers with its reply; no transaction is made, so there is
// neither fee nor signature. The reply comes through a callback, hence the same sink and ctrFinish
// pattern as in the proposals.
void ctrRequestVme(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult) {
  const std::string name = kCtrVmeResult;
  auto empty = [] { return RpcObject{{"Result", RpcValue(std::string())}}; };
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, empty(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("wrong input parameter");
  if (!p) return onResult(ctrRecord(name, empty(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, empty(), err));
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, empty(), err)); };

  FieldReader r(*p, badInput);
  const Address vmeId = r.Need<Address>("VmeId", ctrEngineOrAny, OnFail::Decoder());
  const std::string message = r.OptText("Message");
  if (Error err = r.Failure()) return fail(err);
  // An account of another class is no engine: no runner would answer, and
  // the call would wait for the query to expire.
  if (vmeId != Address{} && !vmeId.IsVmEngineAddress())
    return fail(Error::Text("not a VM engine account: " + vmeId.EncodeToString()));
  // The query is sent in the name of this node's host, so a node without one refuses before the
  // sink is created.
  std::optional<Address> host = n->GetHost();
  if (!host) return fail(Error::Text("host not found"));

  auto once = rpch::OnceSink(onResult);
  // The message is copied byte for byte, and the reply is turned back into a text in the same way,
  // with no encoding applied in either direction.
  const types::Bytes msg(message.begin(), message.end());
  Error err = n->impl.Queries().ReqeustVmeRpc(*host, vmeId, msg,
                                              [once](const types::Bytes& ret, const Error& replyErr) -> Error {
                                                // Reply and error go out together, so bytes that
                                                // come along with an error still reach the client in
                                                // Result.
                                                once(ctrRecord(kCtrVmeResult,
                                                               {{"Result", RpcValue(std::string(ret.begin(), ret.end()))}},
                                                               replyErr));
                                                return {};
                                              });
  ctrFinish(once, err, name, empty());
}

// Follows the pattern of contract creation with the answers of ctrSynthCompletion, which adds the
// synthetic address so that a client that gave none learns which one was chosen.
void ctrCreateSynthAccount(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult) {
  const std::string name = kCtrSynthResult;
  auto empty = [] { return ctrSynthFields("", "", "", false); };
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, empty(), Error::Text("node not ready")));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameter");
  if (!p) return onResult(ctrRecord(name, empty(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, empty(), err));

  FieldReader r(*p, badInput);
  const Address creator = r.OptAddress("Account", "invalid account").value_or(Address{});
  const std::optional<Address> synthGiven = r.OptAddress("SynthAccount", "invalid synth account");
  const Currency amount = r.NeedAmount("Amount", "invalid amount");
  const std::optional<FlexSignature> sig = r.OptSignature("Sig", ctrSignFail());
  const int64_t feeType = r.OptInt<int64_t>("FeeType");
  const bool useFee = r.Then([&] { return rpch::checkFeeType(*n, creator, types::TX_CREATE_SA, feeType); });
  if (Error err = r.Failure()) return onResult(ctrRecord(name, empty(), err));
  // Runs only after Failure() has been tested, so a refused request draws no new synthetic
  // address.
  Address synth = synthGiven ? *synthGiven : n->MakeNewSyntheticAddress();

  auto once = rpch::OnceSink(onResult);
  // The completion gets its own copy of synth while the arguments are being built, that is before
  // the call runs. The address in the answer is therefore the one chosen here, not one written
  // later through the pointer.
  Error err = n->CreateSynthAccount(creator, &synth, amount, useFee, rpch::SigPtr(sig), 0,
                                    ctrSynthCompletion(sig.has_value(), once, name, synth));
  ctrFinish(once, err, name, empty());
}

// Posts bytes together with an amount to a synthetic account that must be named in the record.
// Nothing is generated here, so the answer has the common transaction fields only.
void ctrPostDataToSynthAccount(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult) {
  const std::string name = kCtrPostSynthResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), Error::Text("node not ready")));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));

  FieldReader r(*p, badInput);
  const Address sender = r.NeedAddress("Account", "invalid sender address");
  const Address synth = r.NeedAddress("SynthAccount", "invalid synth account");
  const int32_t label = r.OptInt<int32_t>("Label");
  // Missing data is accepted and posted as no bytes, whereas data that is present but cannot be
  // decoded ends the request.
  const types::Bytes bytes = r.Opt<types::Bytes>("Data", ctrBase64After0x).value_or(types::Bytes{});
  const Currency amount = r.NeedAmount("Amount", "invalid amount");
  const std::optional<FlexSignature> sig = r.OptSignature("Sig", ctrSignFail());
  const int64_t feeType = r.OptInt<int64_t>("FeeType");
  const bool useFee = r.Then([&] { return rpch::checkFeeType(*n, sender, types::TX_POST_DATA_SA, feeType); });
  if (Error err = r.Failure()) return onResult(ctrRecord(name, ctrTxFields(), err));

  auto once = rpch::OnceSink(onResult);
  // The label takes the place of the height in the node's call, hence the cast. The empty optional
  // for the completion keeps SynthAccount out of the answer, which matches the fields used for the
  // refusals above.
  Error err = n->PostDataToSynthAccount(sender, synth, static_cast<types::TxHeight>(label), types::BinData(bytes),
                                        amount, useFee, rpch::SigPtr(sig), 0,
                                        ctrSynthCompletion(sig.has_value(), once, name, std::nullopt));
  ctrFinish(once, err, name, ctrTxFields());
}

// The plain form of posting data: no target account and no amount. Its answers come from the
// general transaction completion and not from the synthetic-account one.
void ctrPostData(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult) {
  const std::string name = kCtrTxResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));

  // The fee is decided before the signature is read.
  FieldReader r(*p, badInput);
  const Address sender = r.NeedAddress("Account", "invalid sender address");
  const int32_t label = r.OptInt<int32_t>("Label");
  // This command takes bare base64. The "0x" prefix that ctrPostDataToSynthAccount strips is not
  // removed here, so the two decoders are not interchangeable.
  const types::Bytes bytes = r.Opt<types::Bytes>("Data", ctrBase64).value_or(types::Bytes{});
  const int64_t feeType = r.OptInt<int64_t>("FeeType");
  const bool useFee = r.Then([&] { return rpch::checkFeeType(*n, sender, types::TX_POST_DATA, feeType); });
  // A bad signature is answered with the decoder's own error and no prefix, unlike in the handlers
  // that use ctrSignFail.
  const std::optional<FlexSignature> sig = r.OptSignature("Sig", OnFail::Decoder());
  if (Error err = r.Failure()) return onResult(ctrRecord(name, ctrTxFields(), err));

  auto once = rpch::OnceSink(onResult);
  // The empty last argument stands where ctrCallContract passes "fail to create tx: ", so errors
  // are answered here without such a lead.
  Error err = n->PostData(sender, static_cast<types::TxHeight>(label), types::BinData(bytes), useFee, rpch::SigPtr(sig), 0,
                          rpch::CreateTxCompletion(sig.has_value(), once, ""));
  ctrFinish(once, err, name, ctrTxFields());
}

// Takes a finished transaction as JSON, asks the ledger for its proof and hands both to the
// conflict resolver. It runs to its end before returning and passes no completion, so it needs no
// OnceSink.
void ctrSendRawTransaction(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult) {
  const std::string name = kCtrRawResult;
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, {}, err)); };
  Node* n = getNode();
  if (!n) return fail(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("wrong input parameter");
  if (!p) return fail(badInput);
  if (Error err = ctrBounds(*p)) return fail(err);

  FieldReader r(*p, badInput);
  const Address account = r.NeedAddress("Account", OnFail::Decoder());
  const TxPtr tx = r.Need<TxPtr>("Tx", rpch::parseTx, OnFail::Decoder());
  if (Error err = r.Failure()) return fail(err);
  if (!n->localLedger) return fail(ErrNotAvailable("Ledger"));
  // The transaction can be dereferenced here because parseTx refuses a null one and the reader's
  // failure has been tested.
  auto proof = n->localLedger->GetJumpLinkProof(account, *tx);
  if (!proof.ok()) return fail(proof.error());
  txprocess::resolver::ConflictResolver* cr = n->impl.GetConflictResolver();
  if (!cr) return fail(ErrNotAvailable("ConflictResolver"));
  // There are two layers: the Result says whether the lookup worked, the optional inside says
  // whether there is a proof. A lookup that worked but found none goes on with a null pointer and
  // is not an error.
  std::shared_ptr<types::HSMT::JumpLinkProof> jlp =
      proof->has_value() ? std::make_shared<types::HSMT::JumpLinkProof>(**proof) : nullptr;
  // Despite its name, fail also delivers success: the record has no fields, so an empty error from
  // ProposeTx is the whole positive answer.
  fail(cr->ProposeTx(account, tx, std::move(jlp), nullptr, nullptr, 0));
}

// ======== asset objects ========

void ctrCreateAssetObject(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult) {
  const std::string name = kCtrTxResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));

  FieldReader r(*p, badInput);
  const Address creator = r.NeedAddress("Account", "invalid account address");
  // Metadata may be left out and then becomes no bytes; a "0x" in front of the base64 is accepted
  // as in ctrPostDataToSynthAccount.
  const types::Bytes meta = r.Opt<types::Bytes>("MetaData", ctrBase64After0x).value_or(types::Bytes{});
  const Currency amount = r.NeedAmount("Amount", "invalid amount");
  // Without an operator the object is proposed with the blank address in that place. An operator
  // that is given but does not decode is refused.
  const Address op = r.OptAddress("Operator", "invalid operator").value_or(Address{});
  const std::optional<FlexSignature> sig = r.OptSignature("Sig", ctrSignFail());
  const std::string assetType = r.OptText("AssetType");
  const int64_t feeType = r.OptInt<int64_t>("FeeType");
  const bool useFee = r.Then([&] { return rpch::checkFeeType(*n, creator, types::TX_CREATE_ASSETOBJECT, feeType); });
  if (Error err = r.Failure()) return onResult(ctrRecord(name, ctrTxFields(), err));

  auto once = rpch::OnceSink(onResult);
  Error err = n->CreateAssetObject(creator, assetType, amount, op, meta, useFee, rpch::SigPtr(sig), 0,
                                   rpch::CreateTxCompletion(sig.has_value(), once));
  ctrFinish(once, err, name, ctrTxFields());
}

// Moves an amount of one asset between two accounts. The asset is named by its id only; which
// objects supply the amount is not chosen here.
void ctrTransferAssetObject(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult) {
  const std::string name = kCtrTxResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));

  FieldReader r(*p, badInput);
  const Address from = r.NeedAddress("From", "invalid sender address");
  const Address to = r.NeedAddress("To", "invalid receiver address");
  const types::AssetId assetId = r.Need<types::AssetId>("AssetId", ctrAssetId, "invalid asset id");
  // Uses the logging decoder and passes its error on unchanged, so the client sees the decoder's
  // own text and not the fixed "invalid amount" of the other handlers.
  const Currency amount = r.Need<Currency>("Amount", ctrLoggedAmount, OnFail::Decoder());
  const std::optional<FlexSignature> sig = r.OptSignature("Sig", ctrSignFail());
  const int64_t feeType = r.OptInt<int64_t>("FeeType");
  const bool useFee = r.Then([&] { return rpch::checkFeeType(*n, from, types::TX_TRANSFER_ASSETOBJECT, feeType); });
  if (Error err = r.Failure()) return onResult(ctrRecord(name, ctrTxFields(), err));

  auto once = rpch::OnceSink(onResult);
  // The node's call takes a list of asset and amount pairs, while this command carries exactly one
  // asset, so the list has a single entry.
  types::AssetAmounts pairs;
  pairs.push_back(types::AssetAmountPair{assetId, amount});
  Error err = n->TransferAssetObject(from, to, pairs, useFee, rpch::SigPtr(sig),
                                     rpch::CreateTxCompletion(sig.has_value(), once, ""));
  ctrFinish(once, err, name, ctrTxFields());
}

// Tests the ledger before asking it for the account's storage. Once this has succeeded, the
// extended queries use n->localLedger directly without another null test, so it has to be called
// before them.
Result<ledger::assetstorage::AssetStorage*> ctrStore(Node& n, const Address& addr) {
  if (!n.localLedger) return ErrNotAvailable("Ledger");
  return n.localLedger->GetAssetStorage(addr);
}

// Answers with a JSON text inside the AssetList field. The plain form passes on the storage's own
// JSON; the extended form merges the stored assets with the account's receive list and writes the
// JSON itself.
void ctrGetAccountAssetList(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult, bool ex) {
  const std::string name = kCtrAssetListResult;
  auto answer = [&](const std::string& list, const Error& err) {
    onResult(ctrRecord(name, {{"AssetList", RpcValue(list)}}, err));
  };
  Node* n = getNode();
  if (!n) return answer("", rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("wrong input parameter");
  if (!p) return answer("", badInput);
  if (Error err = ctrBounds(*p)) return answer("", err);
  FieldReader r(*p, badInput);
  const Address addr = r.NeedAddress("Account", OnFail::Decoder());
  const int64_t maxCount = r.OptInt<int64_t>("MaxCount");
  if (Error err = r.Failure()) return answer("", err);
  auto store = ctrStore(*n, addr);
  if (!store.ok()) return answer("", store.error());

  if (!ex) {
    // Brings the 64-bit count into the range of int before the cast. -3 becomes 0, 20 stays 20,
    // and 5000000000 becomes INT_MAX instead of being narrowed to an unrelated number.
    const int limit = maxCount <= 0 ? 0 : static_cast<int>(std::min<int64_t>(maxCount, INT_MAX));
    auto json = (*store)->GetAssetListToJson(limit);
    if (!json.ok()) return answer("", json.error());
    return answer(*json, {});
  }

  // MaxCount bears on the plain form only; here the storage is asked with 0 and the count is not
  // applied to the merged list.
  auto list = (*store)->GetAssetList(0);
  if (!list.ok()) return answer("", list.error());
  // The map joins stored and received values under one asset id and also fixes the order of the
  // output, which follows the ids and not the order of either source.
  std::map<types::AssetId, ctrAssetListValues> entries;
  for (const auto& [id, stats] : *list) {
    ctrAssetListValues v;
    v.AssetId = id;
    // An asset without statistics still gets its row, with the default amount and no objects.
    if (stats) {
      v.Amount = stats->Amount;
      v.Objects = stats->ObjectList;
    }
    entries.emplace(id, std::move(v));
  }
  for (const auto& o : n->localLedger->GetAssetFromReceiveList(addr)) {
    if (!o) continue;
    auto it = entries.find(o->AssetId);
    // The asset is known from the receive list alone, so its stored side stays at the defaults and
    // its Objects are written as null.
    if (it == entries.end()) {
      ctrAssetListValues v;
      v.AssetId = o->AssetId;
      v.UnactAmount = o->Amount;
      v.UnactObjects.push_back(o->ObjectId);
      entries.emplace(o->AssetId, std::move(v));
      continue;
    }
    ctrAssetListValues& v = it->second;
    // An object that is already in storage is passed over, or its amount would be reported on both
    // sides. With o1 of 10 stored and o1 and o2 of 5 in the receive list, the row shows Amount 10,
    // UnactAmount 5 and only o2 in UnactObjects.
    if (std::find(v.Objects.begin(), v.Objects.end(), o->ObjectId) != v.Objects.end()) continue;
    v.UnactAmount = v.UnactAmount.Add(o->Amount);
    v.UnactObjects.push_back(o->ObjectId);
  }
  // No assets at all give the text null and not [], the same convention as for the id lists within
  // a row.
  if (entries.empty()) return answer("null", {});
  std::string s = "[";
  bool first = true;
  for (const auto& [id, v] : entries) {
    if (!first) s += ",";
    first = false;
    // The row is put together by hand, so its key order is fixed here, and the pieces inserted
    // must be valid JSON already, quotes included.
    s += "{\"AssetId\":" + v.AssetId.MarshalJSON() + ",\"Amount\":" + v.Amount.MarshalJSON() +
         ",\"Objects\":" + ctrObjectIdsJSON(v.Objects) + ",\"UnactAmount\":" + v.UnactAmount.MarshalJSON() +
         ",\"UnactObjects\":" + ctrObjectIdsJSON(v.UnactObjects) + "}";
  }
  answer(s + "]", {});
}

// Looks up the objects of up to 50 asset ids for one account. A bad id does not stop the others;
// its error matters only if no stored object was found. The extended form adds the received
// objects that are not in storage.
void ctrGetAccountAssetObject(const RpcNodeGetter& getNode, const std::any& data, const dispatch::RpcSink& onResult, bool ex) {
  const std::string name = ex ? kCtrAssetObjExResult : kCtrAssetObjResult;
  auto answer = [&](const std::vector<types::AssetObject>& objs, const std::vector<types::AssetObject>& unact,
                    const Error& err) {
    RpcObject f{{"Objects", ctrObjectList(objs)}};
    // The second list is added in the extended form only, for refusals as well, so the fields
    // always fit the record name chosen above.
    if (ex) f.emplace_back("UnactObjects", ctrObjectList(unact));
    onResult(ctrRecord(name, std::move(f), err));
  };
  auto fail = [&](const Error& err) { answer({}, {}, err); };
  Node* n = getNode();
  if (!n) return fail(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("wrong input parameter");
  if (!p) return fail(badInput);
  if (Error err = ctrBounds(*p)) return fail(err);
  FieldReader r(*p, badInput);
  const Address addr = r.NeedAddress("Account", OnFail::Decoder());
  const RpcList& ids = r.OptList("AssetId");
  if (Error err = r.Failure()) return fail(err);
  // Exactly 50 ids still pass and 51 are refused. The test comes before the storage is opened,
  // since each id costs a lookup there.
  if (ids.size() > ctrMaxAssetIds) return fail(Error::Text("too many assets requested"));
  auto store = ctrStore(*n, addr);
  if (!store.ok()) return fail(store.error());

  // The received objects by asset id, in receive-list order.
  std::map<types::AssetId, std::vector<std::shared_ptr<types::AssetObject>>> received;
  // The receive list is read once and grouped, so each requested id needs a map lookup and not
  // another pass over the list. The ledger is known to be present because ctrStore has succeeded.
  if (ex)
    for (const auto& o : n->localLedger->GetAssetFromReceiveList(addr))
      if (o) received[o->AssetId].push_back(o);

  std::vector<types::AssetObject> objs, unact;
  // Holds the error of the latest id that failed; an earlier one is overwritten, so a client sees
  // at most one.
  Error last;
  for (const RpcValue& e : ids) {
    types::AssetId id{};
    const std::string* text = e.Text();
    if (!text) {
      last = Error::Text("invalid asset id: not a text");
      continue;
    }
    if (Error err = id.DecodeFromString(*text)) {
      last = err;
      continue;
    }
    auto got = (*store)->GetAssetObjects(id);
    if (!got.ok()) {
      last = got.error();
      continue;
    }
    for (const auto& o : *got)
      if (o) objs.push_back(*o);
    if (!ex) continue;
    // Must come after this id's stored objects have been added to objs, because the comparison
    // below searches that list to tell stored from merely received.
    auto it = received.find(id);
    if (it == received.end()) continue;
    for (const auto& o : it->second) {
      const bool stored = std::any_of(objs.begin(), objs.end(),
                                      [&](const types::AssetObject& s) { return s.ObjectId == o->ObjectId; });
      if (!stored) unact.push_back(*o);
    }
  }
  // One stored object is enough for a positive answer, and errors of other ids are then dropped. A
  // bad id next to one with two objects gives those two and no error; a bad id alone gives its
  // error. An empty id list fails nowhere and answers with empty lists.
  if (!objs.empty() || !last) return answer(objs, unact, {});
  fail(last);
}

}  // namespace

// Binds the command numbers to the handlers above. The closures hold a copy of the node getter and
// not a node, so handlers may be installed before there is one; until then requests get the
// not-ready refusal.
void InstallContractRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  using Fn = void (*)(const RpcNodeGetter&, const std::any&, const dispatch::RpcSink&);
  // Holds the handlers that share the plain three-argument form. The asset queries take a further
  // flag for the extended form, which a function pointer of this type cannot carry, so they are
  // bound one by one below.
  const std::pair<int, Fn> rows[] = {
      {rpcquarn::cmd::quarn_CreateAssetObject, ctrCreateAssetObject},    {rpcquarn::cmd::quarn_TransferAssetObject, ctrTransferAssetObject}, {rpcquarn::cmd::quarn_SendRawTransaction, ctrSendRawTransaction},
      {rpcquarn::cmd::debug_CreateContract, ctrCreateContract},       {rpcquarn::cmd::debug_CallContract, ctrCallContract},        {rpcquarn::cmd::debug_CreateSynthAccount, ctrCreateSynthAccount},
      {rpcquarn::cmd::debug_PostDataToSynthAccount, ctrPostDataToSynthAccount}, {rpcquarn::cmd::quarn_PostDataTransaction, ctrPostData},          {rpcquarn::cmd::quarn_CreateVme, ctrCreateVme},
      {rpcquarn::cmd::debug_RequestVme, ctrRequestVme},
  };
  for (const auto& row : rows) {
    // Copied out of the row so that the closure holds the pointer itself. The table is local, and
    // a reference into it would dangle once this function has returned.
    const Fn h = row.second;
    rpc.SetHandler(row.first, [node, h](const std::any& data, const dispatch::RpcSink& onResult) { h(node, data, onResult); });
  }
  rpc.SetHandler(rpcquarn::cmd::quarn_GetAccountAssetList, [node](const std::any& data, const dispatch::RpcSink& onResult) {
    ctrGetAccountAssetList(node, data, onResult, false);
  });
  rpc.SetHandler(rpcquarn::cmd::quarn_GetAccountAssetListEx, [node](const std::any& data, const dispatch::RpcSink& onResult) {
    ctrGetAccountAssetList(node, data, onResult, true);
  });
  rpc.SetHandler(rpcquarn::cmd::quarn_GetAccountAssetObject, [node](const std::any& data, const dispatch::RpcSink& onResult) {
    ctrGetAccountAssetObject(node, data, onResult, false);
  });
  rpc.SetHandler(rpcquarn::cmd::quarn_GetAccountAssetObjectEx, [node](const std::any& data, const dispatch::RpcSink& onResult) {
    ctrGetAccountAssetObject(node, data, onResult, true);
  });
}

}  // namespace qc::node::rpc
