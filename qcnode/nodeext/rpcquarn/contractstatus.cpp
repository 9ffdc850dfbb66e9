/*
 * Turns a contract's VM state into a record of texts, then that record into a result value and
 * JSON. ReadFrom fills the record, ToRpcValue lays its fields out in a fixed order, and
 * MarshalJSON passes that same value through contractJson, so the two output forms cannot drift
 * apart. Token amounts go through one helper on the way in and one on the way out, both for the
 * returned tokens and for each transfer.
 */
#include "nodeext/rpcquarn/contractstatus.h"

#include <nlohmann/json.hpp>

#include "types/core/addresscodec.h"

namespace qc::nodeext::rpcquarn {

namespace {

// Values carry an index into the state's id table, not an id, so the table must come from the same
// state. Entries that resolve to the same id share one key, and the later amount stays.
RpcTokenAmounts contractTokenTexts(const types::IndexedTokenValues& values,
                                   const std::vector<types::TokenID>& idTable) {
  RpcTokenAmounts out;
  for (size_t i = 0; i < values.size(); ++i) {
    const types::TokenID id = values.GetTokenIdAt(static_cast<int>(i), idTable);
    out[id.EncodeToString()] = values[i].TokenValue.String();
  }
  return out;
}

std::string contractBase64(const types::BinData& b) {
  if (b.empty()) return {};
  return types::EncodeBase64(types::ByteView(b.data(), b.size()));
}

// Walks the map in key order, so the object's fields come out sorted by token id text.
RpcValue contractTokensValue(const RpcTokenAmounts& m) {
  RpcObject o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o.emplace_back(k, RpcValue(v));
  return RpcValue(std::move(o));
}

using OrderedJson = nlohmann::ordered_json;

// Recurses through lists and objects. The ordered JSON type keeps fields as they were inserted;
// the default nlohmann type would sort them by name.
OrderedJson contractJson(const RpcValue& v) {
  struct Visitor {
    OrderedJson operator()(std::monostate) const { return nullptr; }
    OrderedJson operator()(bool b) const { return b; }
    OrderedJson operator()(int64_t i) const { return i; }
    OrderedJson operator()(uint64_t u) const { return u; }
    OrderedJson operator()(double d) const { return d; }
    OrderedJson operator()(const std::string& s) const { return s; }
    OrderedJson operator()(const RpcList& l) const {
      OrderedJson a = OrderedJson::array();
      for (const auto& e : l) a.push_back(contractJson(e));
      return a;
    }
    OrderedJson operator()(const RpcObject& o) const {
      OrderedJson obj = OrderedJson::object();
      for (const auto& [k, e] : o) obj[k] = contractJson(e);
      return obj;
    }
  };
  return std::visit(Visitor{}, v.v);
}

}  // namespace

void ContractExecStatus::ReadFrom(const types::Address& contract, const types::VmTxState& st) {
  Contract = contract.EncodeToString();
  RefAddr = st.RefLink.RefAddr.EncodeToString();
  RefIndex = st.RefLink.RefIndex;
  RefLink = st.RefLink.RefLink.EncodeToString();
  RetFuel = st.RetFuel.String();
  RetAmount = st.RetAmount.String();
  RetTokens = contractTokenTexts(st.RetTokens, st.TokenIdTable);
  Result = contractBase64(st.Result);
  Error = contractBase64(st.Error_);
  // The reset matters when a record is filled a second time: without it the transfers of the
  // earlier state would remain.
  if (st.Transfers.empty()) {
    Transfers.reset();
    return;
  }
  std::vector<ContractTransferInfo> ts;
  ts.reserve(st.Transfers.size());
  for (const types::TransferInfo& t : st.Transfers) {
    ContractTransferInfo info;
    info.Target = t.Target.EncodeToString();
    info.Amount = t.Amount.String();
    // Left unset for a transfer without tokens, which gives null in the output, whereas an empty
    // RetTokens gives an empty object.
    if (!t.Tokens.empty()) info.Tokens = contractTokenTexts(t.Tokens, st.TokenIdTable);
    ts.push_back(std::move(info));
  }
  Transfers = std::move(ts);
}

RpcValue ContractExecStatus::ToRpcValue() const {
  // Stays null unless there are transfers; the key is written either way, so the record has the
  // same eleven fields each time.
  RpcValue transfers;
  if (Transfers) {
    RpcList l;
    l.reserve(Transfers->size());
    for (const ContractTransferInfo& t : *Transfers) {
      RpcObject o;
      o.emplace_back("Target", RpcValue(t.Target));
      o.emplace_back("Amount", RpcValue(t.Amount));
      o.emplace_back("Tokens", t.Tokens ? contractTokensValue(*t.Tokens) : RpcValue());
      l.emplace_back(std::move(o));
    }
    transfers = RpcValue(std::move(l));
  }
  RpcObject o;
  o.emplace_back("Contract", RpcValue(Contract));
  o.emplace_back("RefAddr", RpcValue(RefAddr));
  // Widened to 64 bits because the value type holds integers as int64_t or uint64_t; BlockHeight
  // below takes the unsigned one.
  o.emplace_back("RefIndex", RpcValue(int64_t{RefIndex}));
  o.emplace_back("RefLink", RpcValue(RefLink));
  o.emplace_back("RetFuel", RpcValue(RetFuel));
  o.emplace_back("RetAmount", RpcValue(RetAmount));
  o.emplace_back("RetTokens", contractTokensValue(RetTokens));
  o.emplace_back("Result", RpcValue(Result));
  o.emplace_back("Error", RpcValue(Error));
  o.emplace_back("Transfers", std::move(transfers));
  o.emplace_back("BlockHeight", RpcValue(uint64_t{BlockHeight}));
  return RpcValue(std::move(o));
}

std::string ContractExecStatus::MarshalJSON() const { return contractJson(ToRpcValue()).dump(); }

}  // namespace qc::nodeext::rpcquarn
