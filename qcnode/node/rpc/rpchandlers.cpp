/*
 * Registers the node's RPC handler groups and holds the helpers those groups share. A handler
 * reads its record through Params, answers early refusals through Fail, and for a proposal passes
 * on the callback from CreateTxCompletion, which builds the final record with CreateTxFields,
 * SignedTxHash and TxToJsonStr. Errors travel to the client inside result records, not as
 * exceptions. The one state kept here is the refusal counter in RefusalLineDue.
 */
#include "node/rpc/rpchandlers.h"


#include "ledger/ledger.h"
#include "node/node.h"
#include "types/core/addresscodec.h"
#include "types/tx/tx.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::rpc {

void InstallRpcHandlers(dispatch::NodeRpcInfo& rpc, const RpcNodeGetter& node) {
  InstallAccountRpcHandlers(rpc, node);
  InstallQueryRpcHandlers(rpc, node);
  InstallStatusRpcHandlers(rpc, node);
  InstallTokenRpcHandlers(rpc, node);
  InstallContractRpcHandlers(rpc, node);
  InstallChainRpcHandlers(rpc, node);
}

namespace rpch {

// The pointer form of any_cast gives null on a wrong type instead of throwing. The result points
// into `data`, so it must not be kept for a completion that runs after the call.
const RpcValue* Params(const std::any& data) {
  const auto* v = std::any_cast<RpcValue>(&data);
  return v && v->IsObject() ? v : nullptr;
}

RpcRecordPtr Fail(std::string name, const Error& err) { return rpcquarn::MakeRecord(std::move(name), {}, err); }

Error NodeNotReady() { return util::cerrors::New(util::cerrors::E_NodeNotReady); }

std::string TxToJsonStr(const types::TxPtr& tx) {
  if (!tx) return {};
  auto j = types::MarshalTxJSON(*tx);
  return j.ok() ? *j : std::string();
}

Result<types::Bytes> ContractFieldBytes(std::string_view field, std::string_view text) {
  if (text.empty()) return types::Bytes{};
  const std::string name(field);
  // Hex text must be caught before decoding because its characters also belong to the base64
  // alphabet: "0x12" would decode to three unrelated bytes without an error. A bare "0x" or "0xyz"
  // fails this test and goes on to the decoder.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
      text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos)
    return Error::Text(name + " is hexadecimal text (\"0x...\"); it takes base64 (standard alphabet, no padding)");
  Result<types::Bytes> b = types::BytesFromBase64(text);
  if (!b.ok()) return Error::Text(name + " is not base64 (standard alphabet, no padding): " + b.error().text());
  return b;
}

bool RefusalLineDue(std::string_view what, std::string_view text) {
  // Static, so the counts last between calls and are shared by all callers.
  static util::clog::CountedLines refusals(util::clog::CL_RPC, util::clog::L_NORMAL_INFO);
  return refusals.Note(util::strfmt::Sprintf("%s: %s", what, util::clog::ErrorKind(text)));
}

Result<types::FlexSignature> msignatureFromStr(std::string_view text) {
  types::FlexSignature s{};
  if (Error e = s.DecodeFromString(text)) {
    if (RefusalLineDue("signature", e.text()))
      util::clog::PrintfOutside(util::clog::CL_RPC, util::clog::L_NORMAL_INFO, "signature: %s\n",
                                util::clog::OutsideText(e.text()));
    return e;
  }
  return s;
}

Result<bool> checkFeeType(Node& node, const types::Address& sender, types::TxType txType, int64_t feeType) {
  if (feeType != 0 && feeType != 1) return Error::Text("invalid fee type");
  const std::optional<ledger::account::Grant> cost = ledger::account::GrantCostOfKind(txType);
  // A kind without a grant cost can only pay the fee: type 0 gives true, type 1 is refused, and
  // the ledger is not needed.
  if (!cost) {
    if (feeType == 1) return Error::Text("tx that can not use grant");
    return true;
  }
  if (!node.localLedger) return Error::Text("can not get current grant: no local ledger");
  auto [grant, err] = node.localLedger->GetAccountGrant(sender);
  if (err) return Error::Text("can not get current grant: " + err.text());
  // With a cost of 5, a grant of 5 suffices and gives false (no fee). A grant of 4 gives true for
  // type 0 and an error for type 1. The grant is only read here, not reserved.
  const bool lack = grant < *cost;
  if (feeType == 1) {
    if (lack) return Error::Text("lack of grant");
    return false;
  }
  return lack;
}

RpcObject CreateTxFields(const std::string& hash, const std::string& tx, bool success) {
  return {{"Hash", RpcValue(hash)}, {"Tx", RpcValue(tx)}, {"Success", RpcValue(success)}};
}

std::string SignedTxHash(const types::Digest* hash, const types::TxPtr& tx) {
  if (hash) return hash->EncodeToString();
  if (!tx) return "";
  Result<types::Digest> h = types::calculateTxHash(*tx, false);
  return h.ok() ? h->EncodeToString() : "";
}

std::function<Error(const types::Digest* hash, const types::TxPtr& tx, const Error& err)> CreateTxCompletion(
    bool withSign, dispatch::RpcSink onResult, std::string errPrefix, std::string recordName) {
  return [withSign, onResult = std::move(onResult), errPrefix = std::move(errPrefix),
          recordName = std::move(recordName)](const types::Digest* hash, const types::TxPtr& tx,
                                              const Error& err) -> Error {
    // The error is tested first, so a hash or transaction passed along with it is not answered.
    if (err) {
      onResult(std::any(rpcquarn::MakeRecord(recordName, CreateTxFields("", "", false),
                                             errPrefix.empty() ? err : Error::Text(errPrefix + err.text()))));
      return {};
    }
    if (withSign) {
      onResult(std::any(rpcquarn::MakeRecord(recordName, CreateTxFields(SignedTxHash(hash, tx), TxToJsonStr(tx), true))));
      return {};
    }
    // Success stays false without an error here: the client still has to sign this hash.
    if (hash && tx) {
      onResult(std::any(rpcquarn::MakeRecord(recordName, CreateTxFields(hash->EncodeToString(), TxToJsonStr(tx), false))));
      return {};
    }
    onResult(std::any(rpcquarn::MakeRecord(recordName, CreateTxFields("", "", false), Error::Text("fail to make TxHash"))));
    return {};
  };
}

}  // namespace rpch

}  // namespace qc::node::rpc
