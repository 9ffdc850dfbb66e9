#include "nodeext/immigratenode/importrpc.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "ledger/ledger.h"
#include "node/node.h"
#include "node/rpc/rpchandlers.h"
#include "nodeext/immigratenode/importsteps.h"
#include "nodeext/immigratenode/importtx.h"
#include "nodeext/rpcquarn/fieldreader.h"
#include "nodeext/rpcquarn/rpclayer.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "nodeext/rpcquarn/rpcmethods.h"
#include "types/core/addresscodec.h"
#include "types/core/flexkey.h"
#include "util/cerrors/cerrors.h"

namespace qc::nodeext::immigratenode {

namespace {

constexpr const char* IMPORT_RESULT = rpcquarn::rec::RpcImportAccountResult;
constexpr const char* GET_IMPORT_RESULT = rpcquarn::rec::RpcGetImportAccountResult;
constexpr const char* SET_TX_RESULT = rpcquarn::rec::RpcSetImportAccountTxResult;

void answerRecord(const node::rpc::dispatch::RpcSink& onResult, const char* name, rpcquarn::RpcObject fields, Error err = {}) {
  onResult(std::any(rpcquarn::MakeRecord(name, std::move(fields), std::move(err))));
}

void answerError(const node::rpc::dispatch::RpcSink& onResult, const char* name, Error err) {
  onResult(std::any(node::rpc::rpch::Fail(name, err)));
}

// The checks every function makes first: the parent node, the parameter
// record, the account text. The record and address, or the answer's error.
struct CallArgs {
  const rpcquarn::RpcValue* params = nullptr;
  types::Address account{};
  std::string accountText;
};
Error badInput() { return Error::Text("invalid input parameters"); }

Result<CallArgs> callArgs(AccountImporter& importer, const std::any& data) {
  if (!importer.ParentNode) return util::cerrors::New(util::cerrors::E_NodeNotReady);
  CallArgs a;
  a.params = node::rpc::rpch::Params(data);
  if (!a.params) return badInput();
  rpcquarn::FieldReader r(*a.params, badInput());
  a.accountText = r.OptText("Account");
  a.account = r.NeedAddress("Account", util::cerrors::New(util::cerrors::E_InvalidAddr));
  if (Error e = r.Failure()) return e;
  return a;
}

// A key file as a text, or the JSON text of any other value; none when
// absent or null.
Result<std::string> keystoreText(const rpcquarn::RpcValue* v) {
  if (!v || v->IsNull()) return std::string();
  return v->Text() ? *v->Text() : rpcquarn::JsonText(*v);
}

// The import state of a child context: "import node not ready" without one,
// "import node state error" for another type.
Result<ImportAccountStatePtr> childState(InstantContext& ctx) {
  std::any st = ctx.GetState();
  if (!st.has_value()) return Error::Text("import node not ready");
  const ImportAccountStatePtr* s = std::any_cast<ImportAccountStatePtr>(&st);
  if (!s || !*s) return Error::Text("import node state error");
  return *s;
}

// The account was imported earlier: the parent's host is its target
// representative and the account is one of the parent's guests.
bool alreadyImported(node::Node& parent, const types::Address& addr) {
  std::optional<types::Address> host = parent.GetHost();
  std::shared_ptr<ledger::Ledger> l = parent.DebugGetLocalLedger();
  if (!host || !l) return false;
  std::pair<types::Address, Error> rep = l->GetAccountTargetRepresentative(addr);
  if (rep.second || rep.first != *host) return false;
  for (const types::Address& g : parent.GetGuests()) {
    if (g == addr && g != *host) return true;
  }
  return false;
}

// The one answer of a handed-in transaction, given from the import's
// thread or from the importer's Update, whichever comes first.
class TxAnswer {
 public:
  explicit TxAnswer(node::rpc::dispatch::RpcSink sink) : sink_(std::move(sink)) {}
  void Answer(std::any v) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
    }
    if (sink_) sink_(std::move(v));
  }
  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  node::rpc::dispatch::RpcSink sink_;
};

}  // namespace

std::string ImportStorageAddress(std::string_view storage, std::string_view account) {
  std::string out;
  out.reserve(storage.size() + account.size());
  size_t i = 0;
  for (size_t n = 0; n <= storage.size() && i < storage.size(); ++n) {
    const size_t at = storage.find("%s", i);
    if (at == std::string_view::npos) break;
    out.append(storage.substr(i, at - i));
    out.append(account);
    i = at + 2;
  }
  out.append(storage.substr(i));
  return out;
}

Result<ImportKeys> openImportKeystore(std::string_view raw, std::string_view password) {
  ImportKeys k;
  if (raw.empty()) return k;
  Result<types::keystore::AccountInfo> file = loadNormalKeystoreFromJson(raw, password);
  if (file.ok()) {
    k.Found = true;
    k.Account = std::move(*file);
    return k;
  }
  // A key file that does not open is refused with its own error.
  const nlohmann::json j = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
  if (j.is_object()) {
    for (const char* key : {"Version", "CiphertextN", "Cipherparams", "Salt", "Npublickey"}) {
      if (j.contains(key)) return file.error();
    }
  }
  Result<KeyBindText> bind = loadKeyBind(raw);
  if (!bind.ok()) return bind.error();
  return k;
}

void RpcFuncImportAccount(AccountImporter& importer, const std::any& data, const node::rpc::dispatch::RpcSink& onResult) {
  Result<CallArgs> args = callArgs(importer, data);
  if (!args.ok()) return answerError(onResult, IMPORT_RESULT, args.error());
  rpcquarn::FieldReader r(*args->params, badInput());
  const std::string password = r.OptText("Password");
  const std::string storage = r.OptText("Storage");
  const bool unsignTx = r.OptBool("UnsignTx");
  const std::string keystore = r.Value<std::string>("Keystore", keystoreText);
  if (Error e = r.Failure()) return answerError(onResult, IMPORT_RESULT, e);
  Result<ImportKeys> keys = openImportKeystore(keystore, password);
  if (!keys.ok()) return answerError(onResult, IMPORT_RESULT, keys.error());
  if (keys->Found && keys->Account.Addr != args->account) {
    return answerError(onResult, IMPORT_RESULT, Error::Text("account key mismatch"));
  }
  if (importer.GetNodeContext(args->account)) {
    return answerError(onResult, IMPORT_RESULT, Error::Text("target account is already in progress"));
  }
  const std::string url = ImportStorageAddress(storage, args->accountText);
  const types::FlexSecretKey* key = nullptr;
  if (keys->Found && unsignTx) {
    importer.DebugSetSignKey(args->account, &keys->Account.Nsk);
  } else if (keys->Found) {
    key = &keys->Account.Nsk;
    importer.DebugSetSignKey(args->account, nullptr);
  }
  Result<InstantContextPtr> started = ImportAccount(importer, args->account, key, url);
  if (!started.ok()) return answerError(onResult, IMPORT_RESULT, started.error());
  answerRecord(onResult, IMPORT_RESULT, {{"Result", rpcquarn::RpcValue("Success")}});
}

void RpcFuncGetImportAccount(AccountImporter& importer, const std::any& data, const node::rpc::dispatch::RpcSink& onResult) {
  Result<CallArgs> args = callArgs(importer, data);
  if (!args.ok()) return answerError(onResult, GET_IMPORT_RESULT, args.error());
  if (InstantContextPtr ctx = importer.GetNodeContext(args->account)) {
    Result<ImportAccountStatePtr> st = childState(*ctx);
    if (!st.ok()) return answerError(onResult, GET_IMPORT_RESULT, st.error());
    const ImportProgress pr = (*st)->getProgress();
    const types::NetworkTime elapsed = importer.ParentNode->GetNetworkTime() - (*st)->nodeStartTime;
    std::string txJson, txHash;
    if (pr.unsignedTx) {
      txJson = node::rpc::rpch::TxToJsonStr(pr.unsignedTx->Tx);
      if (!txJson.empty()) txHash = pr.unsignedTx->TxHash.EncodeToString();
    }
    return answerRecord(onResult, GET_IMPORT_RESULT,
                        {{"ProcessMsg", rpcquarn::RpcValue(pr.message)},
                         {"ProcessStep", rpcquarn::RpcValue(pr.step)},
                         {"RetryCount", rpcquarn::RpcValue(pr.retryCount)},
                         {"StepCount", rpcquarn::RpcValue(pr.count)},
                         {"ElapsedTime", rpcquarn::RpcValue(static_cast<int64_t>(elapsed / 1000000000LL))},
                         {"LogMessage", rpcquarn::RpcValue(pr.logMessage)},
                         {"UnsignedTx", rpcquarn::RpcValue(txJson)},
                         {"TxHash", rpcquarn::RpcValue(txHash)}});
  }
  if (ProcessResultPtr r = importer.GetProcessResult(args->account); r && !r->Message.empty()) {
    return answerRecord(onResult, GET_IMPORT_RESULT, {{"ProcessMsg", rpcquarn::RpcValue(r->Message)}}, r->Err);
  }
  if (alreadyImported(*importer.ParentNode, args->account)) {
    return answerRecord(onResult, GET_IMPORT_RESULT,
                        {{"ProcessMsg", rpcquarn::RpcValue("Completed")},
                         {"LogMessage", rpcquarn::RpcValue("account is already imported")}});
  }
  answerError(onResult, GET_IMPORT_RESULT, Error::Text("target account not found"));
}

void RpcFuncGetImportAccountLog(AccountImporter& importer, const std::any& data, const node::rpc::dispatch::RpcSink& onResult) {
  Result<CallArgs> args = callArgs(importer, data);
  if (!args.ok()) return answerError(onResult, IMPORT_RESULT, args.error());
  const std::string name = importer.getLogFileName(args->account);
  if (name.empty()) return answerError(onResult, IMPORT_RESULT, Error::Text("log file not found"));
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) return answerError(onResult, IMPORT_RESULT, Error::Text("cannot read log file " + name));
  answerRecord(onResult, IMPORT_RESULT, {{"Result", rpcquarn::RpcValue(ss.str())}});
}

void RpcFuncSetImportAccountTx(AccountImporter& importer, const std::any& data, const node::rpc::dispatch::RpcSink& onResult) {
  Result<CallArgs> args = callArgs(importer, data);
  if (!args.ok()) return answerError(onResult, SET_TX_RESULT, args.error());
  rpcquarn::FieldReader r(*args->params, badInput());
  const std::string txText = r.OptText("Tx");
  // The key word PASS_KEY_KEYWORD, a signature's text or none.
  const std::string sig = r.OptText("Sig");
  if (Error e = r.Failure()) return answerError(onResult, SET_TX_RESULT, e);

  InstantContextPtr ctx = importer.GetNodeContext(args->account);
  if (!ctx) {
    if (ProcessResultPtr r = importer.GetProcessResult(args->account); r && !r->Message.empty()) {
      return answerRecord(onResult, SET_TX_RESULT, {{"Result", rpcquarn::RpcValue(r->Message)}}, r->Err);
    }
    if (alreadyImported(*importer.ParentNode, args->account)) {
      return answerRecord(onResult, SET_TX_RESULT, {{"Result", rpcquarn::RpcValue("Completed")}});
    }
    return answerError(onResult, SET_TX_RESULT, Error::Text("target account not found"));
  }
  Result<ImportAccountStatePtr> st = childState(*ctx);
  if (!st.ok()) return answerError(onResult, SET_TX_RESULT, st.error());
  ImportAccountState& state = **st;

  if (txText.empty()) {
    UnsignedTXPtr u = state.GetUnsignedTx();
    if (u) {
      const std::string json = node::rpc::rpch::TxToJsonStr(u->Tx);
      if (json.empty()) return answerError(onResult, SET_TX_RESULT, Error::Text("cannot write the transaction as JSON"));
      return answerRecord(onResult, SET_TX_RESULT,
                          {{"Tx", rpcquarn::RpcValue(json)},
                           {"Hash", rpcquarn::RpcValue(u->TxHash.EncodeToString())},
                           {"Result", rpcquarn::RpcValue("UnsignedTx")}});
    }
    const std::string text = "[" + state.getMessage() + "] " + state.getLogMessage();
    return answerRecord(onResult, SET_TX_RESULT, {{"Result", rpcquarn::RpcValue(text)}});
  }

  Result<types::TxPtr> parsed = parseTx(txText);
  if (!parsed.ok()) return answerError(onResult, SET_TX_RESULT, parsed.error());
  types::TxPtr tx = *parsed;
  if (sig == PASS_KEY_KEYWORD) {
    UnsignedTXPtr u = state.GetUnsignedTx();
    if (!u || !u->Tx) return answerError(onResult, SET_TX_RESULT, Error::Text("Tx not found"));
    std::optional<types::FlexSecretKey> key = importer.DebugGetSignKey(args->account);
    if (!key) return answerError(onResult, SET_TX_RESULT, Error::Text("debug key not found"));
    if (Error e = signTx(*u->Tx, &*key)) return answerError(onResult, SET_TX_RESULT, e);
    tx = u->Tx;
  } else if (!sig.empty()) {
    types::FlexSignature s;
    if (Error e = s.DecodeFromString(sig)) {
      return answerError(onResult, SET_TX_RESULT, Error::Text("invalid sign: " + e.text()));
    }
    if (types::FlexSignature* field = tx->GetSignature()) {
      *field = s;
      tx->ClearHashCache();
    }
  }

  auto answer = std::make_shared<TxAnswer>(onResult);
  const types::TxPtr proposed = tx;
  const bool parked = state.ProposeSignTx(tx, [answer, proposed](Error err) {
    if (err) {
      answer->Answer(std::any(node::rpc::rpch::Fail(SET_TX_RESULT, err)));
      return;
    }
    const std::string hash = UnsignedHash(*proposed).EncodeToString();
    answer->Answer(std::any(rpcquarn::MakeRecord(SET_TX_RESULT, {{"Tx", rpcquarn::RpcValue(node::rpc::rpch::TxToJsonStr(proposed))},
                                                                 {"Hash", rpcquarn::RpcValue(hash)},
                                                                 {"Result", rpcquarn::RpcValue("Success")}})));
  });
  if (!parked || answer->Done()) return;
  // The call is not held open past the import's end or the wait.
  const types::Address account = args->account;
  const std::weak_ptr<InstantContext> child = ctx;
  const types::NetworkTime deadline = importer.ParentNode->GetNetworkTime() + IMPORT_TX_ANSWER_WAIT_NS;
  AccountImporter* imp = &importer;
  importer.AddUpdateCheck([answer, account, child, deadline, imp] {
    if (answer->Done()) return true;
    InstantContextPtr now = imp->GetNodeContext(account);
    if (!now || now != child.lock()) {
      answer->Answer(std::any(node::rpc::rpch::Fail(SET_TX_RESULT, Error::Text("import ended before the transaction was proposed"))));
      return true;
    }
    if (imp->ParentNode && imp->ParentNode->GetNetworkTime() > deadline) {
      answer->Answer(std::any(node::rpc::rpch::Fail(SET_TX_RESULT, Error::Text("no proposal outcome in time"))));
      return true;
    }
    return false;
  });
}

void SetImporterRpcFuncs(AccountImporter& importer) {
  (void)importer.SetRpcFunc(RPC_IMPORT_ACCOUNT, RpcFuncImportAccount);
  (void)importer.SetRpcFunc(RPC_GET_IMPORT_ACCOUNT, RpcFuncGetImportAccount);
  (void)importer.SetRpcFunc(RPC_GET_IMPORT_ACCOUNT_LOG, RpcFuncGetImportAccountLog);
  (void)importer.SetRpcFunc(RPC_SET_IMPORT_ACCOUNT_TX, RpcFuncSetImportAccountTx);
}

}  // namespace qc::nodeext::immigratenode
