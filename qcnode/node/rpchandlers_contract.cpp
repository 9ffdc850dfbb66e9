// The contract, VM engine, synthetic-account and data handlers (commands
// 30, 50, 51, 54, 55, 64, 78, 79) and the asset-object handlers (24 to 29).
//
// Every handler checks the node and its parameter record, bounds the record
// (size and nesting) before any work, decodes the fields in order (the first
// failure answers) and then either reads the node's state and answers at
// once or starts a proposal or a request whose completion answers. A
// completion handler answers exactly once: through the completion, or with
// the error the operation returned when the completion was never called.
#include "node/rpchandlers_contract.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iostream>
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
#include "node/rpchandlers.h"
#include "node/txprocess/conflictresolver.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "types/addresscodec.h"
#include "types/assetobject.h"
#include "types/tokenlist.h"
#include "types/tx.h"
#include "types/txjson.h"
#include "types/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"
#include "vmengine/vmengine.h"

namespace qc::node {

namespace rpch {

Result<types::TxPtr> parseTx(std::string_view text) {
  try {
    types::txjson::Json o;
    if (Error err = types::txjson::ParseObject(text, o)) return err;
    auto it = o.find("Type");
    if (it == o.end()) return Error::Text("type not found");
    // Only the text of a kind's name names a kind; any other value (a
    // number, an object, a text with quotes inside) names none.
    if (!it->is_string()) return util::cerrors::New(util::cerrors::E_UnknownTxType);
    const std::string name = it->get<std::string>();
    if (name.find('"') != std::string::npos) return util::cerrors::New(util::cerrors::E_UnknownTxType);
    types::TxBase base;
    if (Error err = types::TxTypeUnmarshalJSON(name, base.Type)) return util::cerrors::New(util::cerrors::E_UnknownTxType);
    if (!types::CreateTxData(base)) return util::cerrors::New(util::cerrors::E_UnknownTxType);
    auto [tx, err] = types::UnmarshalJsonToTx(text);
    if (err) return err;
    if (!tx) return util::cerrors::New(util::cerrors::E_UnknownTxType);
    return tx;
  } catch (const std::exception& e) {
    return Error::Text(std::string("invalid transaction JSON: ") + e.what());
  }
}

namespace {

// A generator that gives the same bytes after every seeding with 0
// (splitmix64), so that the default VM engine id keeps its random part.
class contractSeededReader final : public crypto::rand::IReader {
 public:
  explicit contractSeededReader(uint64_t seed) : state_(seed) {}
  size_t Read(std::span<uint8_t> buf, Error&) override {
    size_t i = 0;
    while (i < buf.size()) {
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

types::Address DefaultVmEngineId() {
  contractSeededReader r(0);
  return types::newSyntheticAddress(0, 1, r, types::AccountClass_VmEngine);
}

}  // namespace rpch

namespace {

namespace ctrErr = util::cerrors;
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
constexpr size_t ctrMaxInput = rpcquarn::kMaxBodyBytes;
// The most asset ids one object query takes.
constexpr size_t ctrMaxAssetIds = 50;

// Size and nesting of a parameter record: every text's length and every
// list's and object's entry count added up, refused past the limits before
// anything is decoded.
Error ctrBoundsWalk(const RpcValue& v, int depth, size_t& total) {
  if (depth > ctrMaxDepth) return Error::Text("input nested too deeply");
  if (const std::string* s = v.Text()) {
    total += s->size();
  } else if (const RpcList* l = v.List()) {
    total += l->size();
    if (total > ctrMaxInput) return Error::Text("input too large");
    for (const RpcValue& e : *l)
      if (Error err = ctrBoundsWalk(e, depth + 1, total)) return err;
  } else if (const RpcObject* o = v.Object()) {
    total += o->size();
    if (total > ctrMaxInput) return Error::Text("input too large");
    for (const auto& [k, e] : *o) {
      total += k.size();
      if (Error err = ctrBoundsWalk(e, depth + 1, total)) return err;
    }
  }
  if (total > ctrMaxInput) return Error::Text("input too large");
  return {};
}

Error ctrBounds(const RpcValue& rec) {
  size_t total = 0;
  return ctrBoundsWalk(rec, 0, total);
}

std::any ctrRecord(std::string name, RpcObject fields, Error err = {}) {
  return std::any(rpcquarn::MakeRecord(std::move(name), std::move(fields), std::move(err)));
}

// The empty fields of each result record, in the order the record lists them.
RpcObject ctrTxFields() { return rpch::CreateTxFields("", "", false); }
RpcObject ctrCallFields() {
  RpcObject f = ctrTxFields();
  f.emplace_back("ContractAccount", RpcValue(std::string()));
  return f;
}
RpcObject ctrSynthFields(const std::string& synth, const std::string& hash, const std::string& tx, bool success) {
  return {{"SynthAccount", RpcValue(synth)}, {"Hash", RpcValue(hash)}, {"Tx", RpcValue(tx)}, {"Success", RpcValue(success)}};
}

constexpr const char* kCtrTxResult = "RpcCreateTxResult";
constexpr const char* kCtrCallResult = "RpcCallContractResult";
constexpr const char* kCtrSynthResult = "RpcCreateSynthAccountResult";
constexpr const char* kCtrPostSynthResult = "RpcPostDataToSynthAccountResult";
constexpr const char* kCtrVmeResult = "RpcRequestVmeResult";
constexpr const char* kCtrRawResult = "RpcSendRawTransactionResult";
constexpr const char* kCtrAssetListResult = "RpcGetAccountAssetListResult";
constexpr const char* kCtrAssetObjResult = "RpcGetAccountAssetObjectResult";
constexpr const char* kCtrAssetObjExResult = "RpcGetAccountAssetObjectExResult";

// ---- field readers: each gives the value or the error the handler answers ----

// A text field; a value of another kind is the handler's input error.
Result<std::string> ctrText(const RpcValue& rec, std::string_view key, const Error& notText) {
  auto t = rec.GetText(key);
  if (!t) return notText;
  return std::move(*t);
}

// An address text; a failure answers `onFail`, or the decoder's error when
// `onFail` is empty.
Result<Address> ctrAddress(const std::string& text, const Error& onFail) {
  Address a{};
  if (Error err = a.DecodeFromString(text)) return onFail ? onFail : err;
  return a;
}

Result<Currency> ctrAmount(const std::string& text, const Error& onFail) {
  Currency c;
  if (Error err = c.SetString(text)) return onFail ? onFail : err;
  return c;
}

// Unpadded standard base64 (quotes removed first; a failure prints its line
// and gives the decoder's error).
Result<types::Bytes> ctrBase64(const std::string& text) {
  if (text.empty()) return types::Bytes{};
  return types::BytesFromBase64(text);
}

std::string ctrStrip0x(const std::string& s) {
  if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') return s.substr(2);
  return s;
}

// A signature text: none when empty; a failure is `prefix` and the decoder's
// text (no prefix: the decoder's error itself).
Result<std::optional<FlexSignature>> ctrSignature(const std::string& text, const std::string& prefix) {
  if (text.empty()) return std::optional<FlexSignature>{};
  FlexSignature s{};
  if (Error err = s.DecodeFromString(text)) {
    if (prefix.empty()) return err;
    return Error::Text(prefix + err.text());
  }
  return std::optional<FlexSignature>(s);
}

// A signed integer field within [lo, hi].
Result<int64_t> ctrInt(const RpcValue& rec, std::string_view key, int64_t lo, int64_t hi, const Error& onFail) {
  auto v = rec.GetInt(key);
  if (!v || *v < lo || *v > hi) return onFail;
  return *v;
}

// The token value pairs of `TokenAmounts`, in the given order.
Result<types::TokenValues> ctrTokens(const RpcValue& rec, const Error& notList) {
  types::TokenValues out;
  const RpcValue* f = rec.Get("TokenAmounts");
  if (!f || f->IsNull()) return out;
  const RpcList* l = f->List();
  if (!l) return notList;
  out.reserve(l->size());
  for (const RpcValue& e : *l) {
    types::TokenValuePair p;
    auto id = e.GetText("TokenID");
    if (!id || p.TokenID.DecodeFromString(*id)) return ctrErr::New(ctrErr::E_InvalidTokenId);
    auto amount = e.GetText("AmountToken");
    if (!amount || p.TokenValue.SetString(*amount)) return Error::Text("invalid amount token");
    out.push_back(std::move(p));
  }
  return out;
}

// ---- completions ----

using ctrTxDone = CreateTxCallback;

// The synthetic-account answers: with a signature only Success; without, the
// hash and transaction (and, on creation, the synthetic address).
ctrTxDone ctrSynthCompletion(bool withSign, const rpch::OnceSink& once, std::string name, std::optional<Address> synth) {
  return [withSign, once, name = std::move(name), synth](const Digest* hash, const TxPtr& tx, const Error& err) -> Error {
    auto fields = [&](const std::string& s, const std::string& h, const std::string& t, bool ok) {
      RpcObject f = rpch::CreateTxFields(h, t, ok);
      if (synth) f.insert(f.begin(), {"SynthAccount", RpcValue(s)});
      return f;
    };
    if (err) {
      once(ctrRecord(name, fields("", "", "", false), Error::Text("fail to create tx: " + err.text())));
    } else if (withSign) {
      once(ctrRecord(name, fields("", rpch::SignedTxHash(hash, tx), "", true)));
    } else if (hash && tx) {
      once(ctrRecord(name, fields(synth ? synth->EncodeToString() : "", hash->EncodeToString(),
                                          rpch::TxToJsonStr(tx), false)));
    } else {
      once(ctrRecord(name, fields("", "", "", false), Error::Text("fail to make TxHash")));
    }
    return {};
  };
}

// Runs a started operation's outcome: an error returned without the
// completion having answered is the answer.
void ctrFinish(const rpch::OnceSink& once, const Error& err, const std::string& name, RpcObject emptyFields) {
  if (err && !once.Answered()) once(ctrRecord(name, std::move(emptyFields), err));
}

const FlexSignature* ctrSigPtr(const std::optional<FlexSignature>& s) { return s ? &*s : nullptr; }

types::BinData ctrBytesOf(const std::string& s) {
  return types::BinData(types::Bytes(reinterpret_cast<const uint8_t*>(s.data()),
                                     reinterpret_cast<const uint8_t*>(s.data()) + s.size()));
}

// ---- asset object forms ----

RpcValue ctrAssetObject(const types::AssetObject& o) {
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

std::string ctrObjectIdsJSON(const std::vector<types::AssetObjectId>& ids) {
  if (ids.empty()) return "null";
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ",";
    s += ids[i].MarshalJSON();
  }
  return s + "]";
}

struct ctrAssetListValues {
  types::AssetId AssetId{};
  Currency Amount;
  std::vector<types::AssetObjectId> Objects;
  Currency UnactAmount;
  std::vector<types::AssetObjectId> UnactObjects;
};

// ======== contracts, VM engines, synthetic accounts and data ========

void ctrCreateContract(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult) {
  const std::string name = kCtrTxResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameter");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, ctrTxFields(), err)); };

  auto account = ctrText(*p, "Account", badInput);
  if (!account.ok()) return fail(account.error());
  Address creator{};
  if (!account->empty()) {
    auto a = ctrAddress(*account, ctrErr::New(ctrErr::E_InvalidAccount));
    if (!a.ok()) return fail(a.error());
    creator = *a;
  }
  auto contractText = ctrText(*p, "ContractAccount", badInput);
  if (!contractText.ok()) return fail(contractText.error());
  Address contract{};
  if (!contractText->empty()) {
    auto a = ctrAddress(*contractText, Error::Text("invalid contract account"));
    if (!a.ok()) return fail(a.error());
    contract = *a;
  } else {
    contract = n->MakeNewContractAddress();
  }
  auto amountText = ctrText(*p, "Amount", badInput);
  if (!amountText.ok()) return fail(amountText.error());
  auto amount = ctrAmount(*amountText, Error::Text("invalid amount"));
  if (!amount.ok()) return fail(amount.error());
  auto tokens = ctrTokens(*p, badInput);
  if (!tokens.ok()) return fail(tokens.error());
  auto sysIdText = ctrText(*p, "SysId", badInput);
  if (!sysIdText.ok()) return fail(sysIdText.error());
  Address vmeId{};
  if (!sysIdText->empty()) {
    auto a = ctrAddress(*sysIdText, ctrErr::New(ctrErr::E_InvalidVmeId));
    if (!a.ok()) return fail(a.error());
    vmeId = *a;
  } else {
    vmeId = rpch::DefaultVmEngineId();
  }
  auto sysType = ctrText(*p, "SysType", badInput);
  if (!sysType.ok()) return fail(sysType.error());
  auto codeText = ctrText(*p, "Code", badInput);
  if (!codeText.ok()) return fail(codeText.error());
  auto code = ctrBase64(*codeText);
  if (!code.ok()) return fail(code.error());
  auto fuelText = ctrText(*p, "FuelLimit", badInput);
  if (!fuelText.ok()) return fail(fuelText.error());
  auto fuel = ctrAmount(*fuelText, Error::Text("invalid fuel limit"));
  if (!fuel.ok()) return fail(fuel.error());
  auto until = ctrInt(*p, "Until", 0, UINT32_MAX, badInput);
  if (!until.ok()) return fail(until.error());
  auto sigText = ctrText(*p, "Sig", badInput);
  if (!sigText.ok()) return fail(sigText.error());
  auto sig = ctrSignature(*sigText, "invalid sign: ");
  if (!sig.ok()) return fail(sig.error());
  auto feeType = ctrInt(*p, "FeeType", INT64_MIN, INT64_MAX, badInput);
  if (!feeType.ok()) return fail(feeType.error());
  auto useFee = rpch::checkFeeType(*n, creator, types::TX_CREATE_CONTRACT, *feeType);
  if (!useFee.ok()) return fail(useFee.error());

  auto once = rpch::OnceSink(onResult);
  Error err = n->CreateContract(creator, &contract, *amount, *tokens, vmeId, ctrBytesOf(*sysType), *code, *fuel,
                                static_cast<types::RoundNum>(*until), *useFee, ctrSigPtr(*sig), 0,
                                rpch::CreateTxCompletion(sig->has_value(), once));
  ctrFinish(once, err, name, ctrTxFields());
}

void ctrCallContract(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult) {
  const std::string name = kCtrCallResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrCallFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrCallFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrCallFields(), err));
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, ctrCallFields(), err)); };

  auto callerText = ctrText(*p, "CallerAccount", badInput);
  if (!callerText.ok()) return fail(callerText.error());
  auto caller = ctrAddress(*callerText, Error::Text("invalid caller address"));
  if (!caller.ok()) return fail(caller.error());
  auto contractText = ctrText(*p, "ContractAccount", badInput);
  if (!contractText.ok()) return fail(contractText.error());
  auto contract = ctrAddress(*contractText, Error::Text("invalid contract address"));
  if (!contract.ok()) return fail(contract.error());
  auto amountText = ctrText(*p, "Amount", badInput);
  if (!amountText.ok()) return fail(amountText.error());
  auto amount = ctrAmount(*amountText, Error::Text("invalid amount"));
  if (!amount.ok()) return fail(amount.error());
  auto tokens = ctrTokens(*p, badInput);
  if (!tokens.ok()) return fail(tokens.error());
  auto funcText = ctrText(*p, "Func", badInput);
  if (!funcText.ok()) return fail(funcText.error());
  auto func = ctrBase64(*funcText);
  if (!func.ok()) return fail(func.error());
  auto argText = ctrText(*p, "ArgData", badInput);
  if (!argText.ok()) return fail(argText.error());
  auto args = ctrBase64(*argText);
  if (!args.ok()) return fail(args.error());
  auto fuelText = ctrText(*p, "FuelLimit", badInput);
  if (!fuelText.ok()) return fail(fuelText.error());
  auto fuel = ctrAmount(*fuelText, Error::Text("invalid fuel limit"));
  if (!fuel.ok()) return fail(fuel.error());
  auto sigText = ctrText(*p, "Sig", badInput);
  if (!sigText.ok()) return fail(sigText.error());
  auto sig = ctrSignature(*sigText, "invalid sign: ");
  if (!sig.ok()) return fail(sig.error());
  auto feeType = ctrInt(*p, "FeeType", INT64_MIN, INT64_MAX, badInput);
  if (!feeType.ok()) return fail(feeType.error());
  auto useFee = rpch::checkFeeType(*n, *caller, types::TX_CALL_CONTRACT, *feeType);
  if (!useFee.ok()) return fail(useFee.error());

  auto once = rpch::OnceSink(onResult);
  // The answer carries the contract-address field too, always empty.
  RpcSink withContract = [once](std::any v) {
    if (auto* r = std::any_cast<rpch::RpcRecordPtr>(&v); r && *r) (*r)->Fields.Set("ContractAccount", RpcValue(std::string()));
    once(std::move(v));
  };
  Error err = n->CallContract(*caller, *contract, *func, *args, *fuel, *amount, *tokens, *useFee, ctrSigPtr(*sig), 0,
                              rpch::CreateTxCompletion(sig->has_value(), withContract, "fail to create tx: ",
                                                       kCtrCallResult));
  ctrFinish(once, err, name, ctrCallFields());
}

void ctrCreateVme(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult) {
  const std::string name = kCtrTxResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("Node2RpcCreateVME invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, ctrTxFields(), err)); };

  auto accountText = ctrText(*p, "Account", badInput);
  if (!accountText.ok()) return fail(accountText.error());
  auto creator = ctrAddress(*accountText, ctrErr::New(ctrErr::E_InvalidAddr));
  if (!creator.ok()) return fail(creator.error());
  auto sysIdText = ctrText(*p, "SysId", badInput);
  if (!sysIdText.ok()) return fail(sysIdText.error());
  Address vmeId{};
  if (!sysIdText->empty()) {
    auto a = ctrAddress(*sysIdText, ctrErr::New(ctrErr::E_InvalidVmeId));
    if (!a.ok()) return fail(a.error());
    vmeId = *a;
  } else {
    vmeId = types::newSyntheticAddress(0, 1, crypto::rand::Reader(), types::AccountClass_VmEngine);
  }
  auto sysType = ctrText(*p, "SysType", badInput);
  if (!sysType.ok()) return fail(sysType.error());
  auto lockText = ctrText(*p, "LockAmount", badInput);
  if (!lockText.ok()) return fail(lockText.error());
  auto lock = ctrAmount(*lockText, Error::Text("Node2RpcCreateVME invalid lock amount"));
  if (!lock.ok()) return fail(lock.error());
  auto sigText = ctrText(*p, "Sig", badInput);
  if (!sigText.ok()) return fail(sigText.error());
  auto sig = ctrSignature(*sigText, "Node2RpcCreateVME invalid sign: ");
  if (!sig.ok()) return fail(sig.error());

  auto once = rpch::OnceSink(onResult);
  const bool withSign = sig->has_value();
  const Currency lockAmount = *lock;
  ctrTxDone done = [once, withSign, vmeId, getNode](const Digest* hash, const TxPtr& tx, const Error& err) -> Error {
    const std::string rec = kCtrTxResult;
    if (err) {
      once(ctrRecord(rec, ctrTxFields(), Error::Text("Node2RpcCreateVME fail to create tx: " + err.text())));
    } else if (withSign) {
      once(ctrRecord(rec, rpch::CreateTxFields("", rpch::TxToJsonStr(tx), true)));
      if (Node* node = getNode()) {
        node->SetLocalVmEngine(vmeId);
        vmengine::VmeConfig cfg;
        cfg.Genesis = true;
        cfg.SysType = "EVM";
        node->SetVmeConfig(vmeId, cfg);
      }
    } else if (hash && tx) {
      once(ctrRecord(rec, rpch::CreateTxFields(hash->EncodeToString(), rpch::TxToJsonStr(tx), false)));
    } else {
      once(ctrRecord(rec, ctrTxFields(), Error::Text("Node2RpcCreateVME fail to make TxHash")));
    }
    return {};
  };
  Error err = n->CreateVmEngine(*creator, &vmeId, ctrBytesOf(*sysType), &lockAmount, ctrSigPtr(*sig), 0,
                                std::move(done));
  ctrFinish(once, err, name, ctrTxFields());
}

void ctrRequestVme(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult) {
  const std::string name = kCtrVmeResult;
  auto empty = [] { return RpcObject{{"Result", RpcValue(std::string())}}; };
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, empty(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("wrong input parameter");
  if (!p) return onResult(ctrRecord(name, empty(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, empty(), err));
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, empty(), err)); };

  auto idText = ctrText(*p, "VmeId", badInput);
  if (!idText.ok()) return fail(idText.error());
  Address vmeId{};
  if (*idText != "any") {
    auto a = ctrAddress(*idText, Error{});
    if (!a.ok()) return fail(a.error());
    vmeId = *a;
  }
  auto message = ctrText(*p, "Message", badInput);
  if (!message.ok()) return fail(message.error());
  std::optional<Address> host = n->GetHost();
  if (!host) return fail(Error::Text("host not found"));

  auto once = rpch::OnceSink(onResult);
  const types::Bytes msg(message->begin(), message->end());
  Error err = n->impl.Queries().ReqeustVmeRpc(*host, vmeId, msg,
                                              [once](const types::Bytes& ret, const Error& replyErr) -> Error {
                                                once(ctrRecord(kCtrVmeResult,
                                                                       {{"Result", RpcValue(std::string(ret.begin(), ret.end()))}},
                                                                       replyErr));
                                                return {};
                                              });
  ctrFinish(once, err, name, empty());
}

void ctrCreateSynthAccount(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult) {
  const std::string name = kCtrSynthResult;
  auto empty = [] { return ctrSynthFields("", "", "", false); };
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, empty(), Error::Text("node not ready")));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameter");
  if (!p) return onResult(ctrRecord(name, empty(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, empty(), err));
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, empty(), err)); };

  auto accountText = ctrText(*p, "Account", badInput);
  if (!accountText.ok()) return fail(accountText.error());
  Address creator{};
  if (!accountText->empty()) {
    auto a = ctrAddress(*accountText, Error::Text("invalid account"));
    if (!a.ok()) return fail(a.error());
    creator = *a;
  }
  auto synthText = ctrText(*p, "SynthAccount", badInput);
  if (!synthText.ok()) return fail(synthText.error());
  Address synth{};
  if (!synthText->empty()) {
    auto a = ctrAddress(*synthText, Error::Text("invalid synth account"));
    if (!a.ok()) return fail(a.error());
    synth = *a;
  } else {
    synth = n->MakeNewSyntheticAddress();
  }
  auto amountText = ctrText(*p, "Amount", badInput);
  if (!amountText.ok()) return fail(amountText.error());
  auto amount = ctrAmount(*amountText, Error::Text("invalid amount"));
  if (!amount.ok()) return fail(amount.error());
  auto sigText = ctrText(*p, "Sig", badInput);
  if (!sigText.ok()) return fail(sigText.error());
  auto sig = ctrSignature(*sigText, "invalid sign: ");
  if (!sig.ok()) return fail(sig.error());
  auto feeType = ctrInt(*p, "FeeType", INT64_MIN, INT64_MAX, badInput);
  if (!feeType.ok()) return fail(feeType.error());
  auto useFee = rpch::checkFeeType(*n, creator, types::TX_CREATE_SA, *feeType);
  if (!useFee.ok()) return fail(useFee.error());

  auto once = rpch::OnceSink(onResult);
  Error err = n->CreateSynthAccount(creator, &synth, *amount, *useFee, ctrSigPtr(*sig), 0,
                                    ctrSynthCompletion(sig->has_value(), once, name, synth));
  ctrFinish(once, err, name, empty());
}

void ctrPostDataToSynthAccount(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult) {
  const std::string name = kCtrPostSynthResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), Error::Text("node not ready")));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, ctrTxFields(), err)); };

  auto senderText = ctrText(*p, "Account", badInput);
  if (!senderText.ok()) return fail(senderText.error());
  auto sender = ctrAddress(*senderText, Error::Text("invalid sender address"));
  if (!sender.ok()) return fail(sender.error());
  auto synthText = ctrText(*p, "SynthAccount", badInput);
  if (!synthText.ok()) return fail(synthText.error());
  auto synth = ctrAddress(*synthText, Error::Text("invalid synth account"));
  if (!synth.ok()) return fail(synth.error());
  auto label = ctrInt(*p, "Label", INT32_MIN, INT32_MAX, badInput);
  if (!label.ok()) return fail(label.error());
  auto dataText = ctrText(*p, "Data", badInput);
  if (!dataText.ok()) return fail(dataText.error());
  auto bytes = ctrBase64(ctrStrip0x(*dataText));
  if (!bytes.ok()) return fail(bytes.error());
  auto amountText = ctrText(*p, "Amount", badInput);
  if (!amountText.ok()) return fail(amountText.error());
  auto amount = ctrAmount(*amountText, Error::Text("invalid amount"));
  if (!amount.ok()) return fail(amount.error());
  auto sigText = ctrText(*p, "Sig", badInput);
  if (!sigText.ok()) return fail(sigText.error());
  auto sig = ctrSignature(*sigText, "invalid sign: ");
  if (!sig.ok()) return fail(sig.error());
  auto feeType = ctrInt(*p, "FeeType", INT64_MIN, INT64_MAX, badInput);
  if (!feeType.ok()) return fail(feeType.error());
  auto useFee = rpch::checkFeeType(*n, *sender, types::TX_POST_DATA_SA, *feeType);
  if (!useFee.ok()) return fail(useFee.error());

  auto once = rpch::OnceSink(onResult);
  Error err = n->PostDataToSynthAccount(*sender, *synth, static_cast<types::TxHeight>(*label), types::BinData(*bytes),
                                        *amount, *useFee, ctrSigPtr(*sig), 0,
                                        ctrSynthCompletion(sig->has_value(), once, name, std::nullopt));
  ctrFinish(once, err, name, ctrTxFields());
}

void ctrPostData(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult) {
  const std::string name = kCtrTxResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, ctrTxFields(), err)); };

  auto senderText = ctrText(*p, "Account", badInput);
  if (!senderText.ok()) return fail(senderText.error());
  auto sender = ctrAddress(*senderText, Error::Text("invalid sender address"));
  if (!sender.ok()) return fail(sender.error());
  auto label = ctrInt(*p, "Label", INT32_MIN, INT32_MAX, badInput);
  if (!label.ok()) return fail(label.error());
  auto dataText = ctrText(*p, "Data", badInput);
  if (!dataText.ok()) return fail(dataText.error());
  auto bytes = ctrBase64(*dataText);
  if (!bytes.ok()) return fail(bytes.error());
  auto feeType = ctrInt(*p, "FeeType", INT64_MIN, INT64_MAX, badInput);
  if (!feeType.ok()) return fail(feeType.error());
  auto useFee = rpch::checkFeeType(*n, *sender, types::TX_POST_DATA, *feeType);
  if (!useFee.ok()) return fail(useFee.error());
  auto sigText = ctrText(*p, "Sig", badInput);
  if (!sigText.ok()) return fail(sigText.error());
  auto sig = ctrSignature(*sigText, "");
  if (!sig.ok()) return fail(sig.error());

  auto once = rpch::OnceSink(onResult);
  Error err = n->PostData(*sender, static_cast<types::TxHeight>(*label), types::BinData(*bytes), *useFee,
                          ctrSigPtr(*sig), 0, rpch::CreateTxCompletion(sig->has_value(), once, ""));
  ctrFinish(once, err, name, ctrTxFields());
}

void ctrSendRawTransaction(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult) {
  const std::string name = kCtrRawResult;
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, {}, err)); };
  Node* n = getNode();
  if (!n) return fail(rpch::NodeNotReady());
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("wrong input parameter");
  if (!p) return fail(badInput);
  if (Error err = ctrBounds(*p)) return fail(err);

  auto accountText = ctrText(*p, "Account", badInput);
  if (!accountText.ok()) return fail(accountText.error());
  auto account = ctrAddress(*accountText, Error{});
  if (!account.ok()) return fail(account.error());
  auto txText = ctrText(*p, "Tx", badInput);
  if (!txText.ok()) return fail(txText.error());
  auto tx = rpch::parseTx(*txText);
  if (!tx.ok()) return fail(tx.error());
  if (!n->localLedger) return fail(ErrNotAvailable("Ledger"));
  auto proof = n->localLedger->GetJumpLinkProof(*account, **tx);
  if (!proof.ok()) return fail(proof.error());
  txprocess::ConflictResolver* cr = n->impl.GetConflictResolver();
  if (!cr) return fail(ErrNotAvailable("ConflictResolver"));
  std::shared_ptr<types::HSMT::JumpLinkProof> jlp =
      proof->has_value() ? std::make_shared<types::HSMT::JumpLinkProof>(**proof) : nullptr;
  fail(cr->ProposeTx(*account, *tx, std::move(jlp), nullptr, nullptr, 0));
}

// ======== asset objects ========

void ctrCreateAssetObject(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult) {
  const std::string name = kCtrTxResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, ctrTxFields(), err)); };

  auto accountText = ctrText(*p, "Account", badInput);
  if (!accountText.ok()) return fail(accountText.error());
  auto creator = ctrAddress(*accountText, Error::Text("invalid account address"));
  if (!creator.ok()) return fail(creator.error());
  auto metaText = ctrText(*p, "MetaData", badInput);
  if (!metaText.ok()) return fail(metaText.error());
  auto meta = ctrBase64(ctrStrip0x(*metaText));
  if (!meta.ok()) return fail(meta.error());
  auto amountText = ctrText(*p, "Amount", badInput);
  if (!amountText.ok()) return fail(amountText.error());
  auto amount = ctrAmount(*amountText, Error::Text("invalid amount"));
  if (!amount.ok()) return fail(amount.error());
  auto opText = ctrText(*p, "Operator", badInput);
  if (!opText.ok()) return fail(opText.error());
  Address op{};
  if (!opText->empty()) {
    auto a = ctrAddress(*opText, Error::Text("invalid operator"));
    if (!a.ok()) return fail(a.error());
    op = *a;
  }
  auto sigText = ctrText(*p, "Sig", badInput);
  if (!sigText.ok()) return fail(sigText.error());
  auto sig = ctrSignature(*sigText, "invalid sign: ");
  if (!sig.ok()) return fail(sig.error());
  auto assetType = ctrText(*p, "AssetType", badInput);
  if (!assetType.ok()) return fail(assetType.error());
  auto feeType = ctrInt(*p, "FeeType", INT64_MIN, INT64_MAX, badInput);
  if (!feeType.ok()) return fail(feeType.error());
  auto useFee = rpch::checkFeeType(*n, *creator, types::TX_CREATE_ASSETOBJECT, *feeType);
  if (!useFee.ok()) return fail(useFee.error());

  auto once = rpch::OnceSink(onResult);
  Error err = n->CreateAssetObject(*creator, *assetType, *amount, op, *meta, *useFee, ctrSigPtr(*sig), 0,
                                   rpch::CreateTxCompletion(sig->has_value(), once));
  ctrFinish(once, err, name, ctrTxFields());
}

void ctrTransferAssetObject(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult) {
  const std::string name = kCtrTxResult;
  Node* n = getNode();
  if (!n) return onResult(ctrRecord(name, ctrTxFields(), rpch::NodeNotReady()));
  const RpcValue* p = rpch::Params(data);
  const Error badInput = Error::Text("invalid input parameters");
  if (!p) return onResult(ctrRecord(name, ctrTxFields(), badInput));
  if (Error err = ctrBounds(*p)) return onResult(ctrRecord(name, ctrTxFields(), err));
  auto fail = [&](const Error& err) { onResult(ctrRecord(name, ctrTxFields(), err)); };

  auto fromText = ctrText(*p, "From", badInput);
  if (!fromText.ok()) return fail(fromText.error());
  auto from = ctrAddress(*fromText, Error::Text("invalid sender address"));
  if (!from.ok()) return fail(from.error());
  auto toText = ctrText(*p, "To", badInput);
  if (!toText.ok()) return fail(toText.error());
  auto to = ctrAddress(*toText, Error::Text("invalid receiver address"));
  if (!to.ok()) return fail(to.error());
  auto assetText = ctrText(*p, "AssetId", badInput);
  if (!assetText.ok()) return fail(assetText.error());
  types::AssetId assetId{};
  if (assetId.DecodeFromString(*assetText)) return fail(Error::Text("invalid asset id"));
  auto amountText = ctrText(*p, "Amount", badInput);
  if (!amountText.ok()) return fail(amountText.error());
  auto amount = ctrAmount(*amountText, Error{});
  if (!amount.ok()) {
    std::cerr << "invalid amount " << util::strfmt::EscapeControls(amount.error().text()) << "\n" << std::flush;
    return fail(amount.error());
  }
  auto sigText = ctrText(*p, "Sig", badInput);
  if (!sigText.ok()) return fail(sigText.error());
  auto sig = ctrSignature(*sigText, "invalid sign: ");
  if (!sig.ok()) return fail(sig.error());
  auto feeType = ctrInt(*p, "FeeType", INT64_MIN, INT64_MAX, badInput);
  if (!feeType.ok()) return fail(feeType.error());
  auto useFee = rpch::checkFeeType(*n, *from, types::TX_TRANSFER_ASSETOBJECT, *feeType);
  if (!useFee.ok()) return fail(useFee.error());

  auto once = rpch::OnceSink(onResult);
  types::AssetAmounts pairs;
  pairs.push_back(types::AssetAmountPair{assetId, *amount});
  Error err = n->TransferAssetObject(*from, *to, pairs, *useFee, ctrSigPtr(*sig),
                                     rpch::CreateTxCompletion(sig->has_value(), once, ""));
  ctrFinish(once, err, name, ctrTxFields());
}

Result<Address> ctrReaderAccount(const RpcValue& p, const Error& badInput) {
  auto text = ctrText(p, "Account", badInput);
  if (!text.ok()) return text.error();
  return ctrAddress(*text, Error{});
}

Result<ledger::assetstorage::AssetStorage*> ctrStore(Node& n, const Address& addr) {
  if (!n.localLedger) return ErrNotAvailable("Ledger");
  return n.localLedger->GetAssetStorage(addr);
}

void ctrGetAccountAssetList(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult, bool ex) {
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
  auto addr = ctrReaderAccount(*p, badInput);
  if (!addr.ok()) return answer("", addr.error());
  auto maxCount = ctrInt(*p, "MaxCount", INT64_MIN, INT64_MAX, badInput);
  if (!maxCount.ok()) return answer("", maxCount.error());
  auto store = ctrStore(*n, *addr);
  if (!store.ok()) return answer("", store.error());

  if (!ex) {
    const int limit = *maxCount <= 0 ? 0 : static_cast<int>(std::min<int64_t>(*maxCount, INT_MAX));
    auto json = (*store)->GetAssetListToJson(limit);
    if (!json.ok()) return answer("", json.error());
    return answer(*json, {});
  }

  auto list = (*store)->GetAssetList(0);
  if (!list.ok()) return answer("", list.error());
  std::map<types::AssetId, ctrAssetListValues> entries;
  for (const auto& [id, stats] : *list) {
    ctrAssetListValues v;
    v.AssetId = id;
    if (stats) {
      v.Amount = stats->Amount;
      v.Objects = stats->ObjectList;
    }
    entries.emplace(id, std::move(v));
  }
  for (const auto& o : n->localLedger->GetAssetFromReceiveList(*addr)) {
    if (!o) continue;
    auto it = entries.find(o->AssetId);
    if (it == entries.end()) {
      ctrAssetListValues v;
      v.AssetId = o->AssetId;
      v.UnactAmount = o->Amount;
      v.UnactObjects.push_back(o->ObjectId);
      entries.emplace(o->AssetId, std::move(v));
      continue;
    }
    ctrAssetListValues& v = it->second;
    if (std::find(v.Objects.begin(), v.Objects.end(), o->ObjectId) != v.Objects.end()) continue;
    v.UnactAmount = v.UnactAmount.Add(o->Amount);
    v.UnactObjects.push_back(o->ObjectId);
  }
  if (entries.empty()) return answer("null", {});
  std::string s = "[";
  bool first = true;
  for (const auto& [id, v] : entries) {
    if (!first) s += ",";
    first = false;
    s += "{\"AssetId\":" + v.AssetId.MarshalJSON() + ",\"Amount\":" + v.Amount.MarshalJSON() +
         ",\"Objects\":" + ctrObjectIdsJSON(v.Objects) + ",\"UnactAmount\":" + v.UnactAmount.MarshalJSON() +
         ",\"UnactObjects\":" + ctrObjectIdsJSON(v.UnactObjects) + "}";
  }
  answer(s + "]", {});
}

void ctrGetAccountAssetObject(const RpcNodeGetter& getNode, const std::any& data, const RpcSink& onResult, bool ex) {
  const std::string name = ex ? kCtrAssetObjExResult : kCtrAssetObjResult;
  auto answer = [&](const std::vector<types::AssetObject>& objs, const std::vector<types::AssetObject>& unact,
                    const Error& err) {
    RpcObject f{{"Objects", ctrObjectList(objs)}};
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
  auto addr = ctrReaderAccount(*p, badInput);
  if (!addr.ok()) return fail(addr.error());
  static const RpcList kNoIds;
  const RpcList* ids = &kNoIds;
  if (const RpcValue* f = p->Get("AssetId"); f && !f->IsNull()) {
    ids = f->List();
    if (!ids) return fail(badInput);
  }
  if (ids->size() > ctrMaxAssetIds) return fail(Error::Text("too many assets requested"));
  auto store = ctrStore(*n, *addr);
  if (!store.ok()) return fail(store.error());

  // The received objects by asset id, in receive-list order.
  std::map<types::AssetId, std::vector<std::shared_ptr<types::AssetObject>>> received;
  if (ex)
    for (const auto& o : n->localLedger->GetAssetFromReceiveList(*addr))
      if (o) received[o->AssetId].push_back(o);

  std::vector<types::AssetObject> objs, unact;
  Error last;
  for (const RpcValue& e : *ids) {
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
    auto it = received.find(id);
    if (it == received.end()) continue;
    for (const auto& o : it->second) {
      const bool stored = std::any_of(objs.begin(), objs.end(),
                                      [&](const types::AssetObject& s) { return s.ObjectId == o->ObjectId; });
      if (!stored) unact.push_back(*o);
    }
  }
  if (!objs.empty() || !last) return answer(objs, unact, {});
  fail(last);
}

}  // namespace

void InstallContractRpcHandlers(NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  using Fn = void (*)(const RpcNodeGetter&, const std::any&, const RpcSink&);
  const std::pair<int, Fn> rows[] = {
      {24, ctrCreateAssetObject},    {25, ctrTransferAssetObject}, {30, ctrSendRawTransaction},
      {50, ctrCreateContract},       {51, ctrCallContract},        {54, ctrCreateSynthAccount},
      {55, ctrPostDataToSynthAccount}, {64, ctrPostData},          {78, ctrCreateVme},
      {79, ctrRequestVme},
  };
  for (const auto& row : rows) {
    const Fn h = row.second;
    rpc.SetHandler(row.first, [node, h](const std::any& data, const RpcSink& onResult) { h(node, data, onResult); });
  }
  rpc.SetHandler(26, [node](const std::any& data, const RpcSink& onResult) {
    ctrGetAccountAssetList(node, data, onResult, false);
  });
  rpc.SetHandler(28, [node](const std::any& data, const RpcSink& onResult) {
    ctrGetAccountAssetList(node, data, onResult, true);
  });
  rpc.SetHandler(27, [node](const std::any& data, const RpcSink& onResult) {
    ctrGetAccountAssetObject(node, data, onResult, false);
  });
  rpc.SetHandler(29, [node](const std::any& data, const RpcSink& onResult) {
    ctrGetAccountAssetObject(node, data, onResult, true);
  });
}

}  // namespace qc::node
