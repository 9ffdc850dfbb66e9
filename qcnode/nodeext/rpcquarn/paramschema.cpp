#include "nodeext/rpcquarn/paramschema.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nodeext/rpcquarn/paramrecords.h"
#include "nodeext/rpcquarn/rpcmethods.h"

namespace qc::nodeext::rpcquarn {

namespace {

// The kinds that the fields of QC_RPC_PARAMS name.
enum class Kind {
  Text,
  Bool,
  I32,
  U32,
  I64,
  U64,
  TextList,
  I32List,
  TokenPairs,  // list of {TokenID, AmountToken}, both texts
  SourceRecord,  // {Owner text, Height 32-bit signed}
};

struct Field {
  const char* name;
  Kind kind;
};

struct Record {
  const char* name;
  std::span<const Field> fields;
};

// The fields of each record of QC_RPC_PARAMS (schemaFields::ParamsTransfer).
namespace schemaFields {
#define QC_SCHEMA_FIELD(field, kind) Field{#field, Kind::kind},
#define QC_SCHEMA_FIELDS(record, fields) constexpr Field record[] = {fields};
QC_RPC_PARAMS(QC_SCHEMA_FIELDS, QC_SCHEMA_FIELD)
#undef QC_SCHEMA_FIELDS
#undef QC_SCHEMA_FIELD
}  // namespace schemaFields

// The schema: every record of the list with its fields, in the list's order.
constexpr Record kRecords[] = {
#define QC_SCHEMA_RECORD(record, fields) Record{par::record, schemaFields::record},
#define QC_SCHEMA_NO_FIELD(field, kind)
    QC_RPC_PARAMS(QC_SCHEMA_RECORD, QC_SCHEMA_NO_FIELD)
#undef QC_SCHEMA_NO_FIELD
#undef QC_SCHEMA_RECORD
};

// Whether the schema holds the list's records, each once and in its place.
constexpr bool schemaHoldsTheList() {
  if (std::size(kRecords) != std::size(kRpcParamRecords)) return false;
  for (std::size_t i = 0; i < std::size(kRecords); ++i)
    if (std::string_view(kRecords[i].name) != kRpcParamRecords[i]) return false;
  return true;
}
static_assert(schemaHoldsTheList(), "the schema does not hold the records of QC_RPC_PARAMS");

// Whether no record names a field twice.
constexpr bool schemaFieldsOnce() {
  for (const Record& r : kRecords)
    for (std::size_t i = 0; i < r.fields.size(); ++i)
      for (std::size_t j = i + 1; j < r.fields.size(); ++j)
        if (std::string_view(r.fields[i].name) == r.fields[j].name) return false;
  return true;
}
static_assert(schemaFieldsOnce(), "a record of QC_RPC_PARAMS names a field twice");

// The fields that a method cannot do without: absent (or null) they are an
// invalid-params error naming the field, never a silent zero. Every other
// field is optional and keeps its handler's stated default (an empty `Sig`
// is the first step of a proposal, an empty `Sender` and an `Index` of 0 let
// the node find the opening transfer, absent `Args` are none; the opening's
// keys are named by the handler's own errors). The round-state reads of
// commands 62 and 63 answer null for whatever they cannot read and are not
// listed. A method is named by its command, so the methods that share one
// (quarn_postData and quarn_postDataTransaction) share its fields as they
// share its handler.
struct Required {
  int command;
  std::initializer_list<const char*> fields;
};

// clang-format off
constexpr Required kRequired[] = {
    {cmd::quarn_OpenAccount, {"Account"}},
    {cmd::quarn_BecomeHost, {"Account"}},
    {cmd::quarn_BecomeGuest, {"Account"}},
    {cmd::quarn_ChangeKey, {"Account", "MasterPkey", "NewNormalPkey", "SignByMasterKey"}},
    {cmd::quarn_CloseAccount, {"From", "To"}},
    {cmd::quarn_TransferCoin, {"From", "To", "Amount", "FeeType"}},
    {cmd::quarn_TransferCoinExpress, {"From", "To", "Amount", "Source"}},
    {cmd::quarn_CalculateSpentByExpress, {"Account", "Sender", "SentHeight"}},
    {cmd::quarn_GetTx, {"Account", "Height"}},
    {cmd::quarn_GetAccountsHeights, {"Accounts"}},
    {cmd::quarn_GetAccountHistory, {"Account", "Height", "Count"}},
    {cmd::quarn_GetAccountDetail, {"Account"}},
    {cmd::quarn_GetWorldRoundStatesList, {"Round", "Count"}},
    {cmd::quarn_GetWorldRoundState, {"Round"}},
    {cmd::quarn_GetInactiveTxList, {"Account"}},
    {cmd::quarn_GetMontInfoList, {"Account"}},
    {cmd::quarn_CreateToken, {"Account", "TokenBalance", "FeeType"}},
    {cmd::quarn_TransferToken, {"From", "To", "FeeType"}},
    {cmd::quarn_GetAccountTokenList, {"Account"}},
    {cmd::quarn_GetAccountTokenListEx, {"Account"}},
    {cmd::quarn_HasSystemToken, {"Account"}},
    {cmd::quarn_ReadTxListWithProof, {"Account", "BaseHeight", "Count"}},
    {cmd::quarn_VerifyTxListWithProof, {"Account", "Txs", "CheckRoundP1"}},
    {cmd::quarn_GenerateLatestStoredDataProof, {"Account", "Height"}},
    {cmd::quarn_LockStake, {"Account", "VmeId", "LockAmount"}},
    {cmd::quarn_UnlockStake, {"Account", "VmeId", "UnlockAmount"}},
    {cmd::quarn_SubscribeAddress, {"Published", "Add"}},
    {cmd::quarn_FindDuplicateSubscriber, {"Published"}},
    {cmd::quarn_QueryAddress, {"Addr"}},
    {cmd::quarn_CheckAddressExist, {"KeyAddr"}},
    {cmd::quarn_GetShardOfAccount, {"Account"}},
    {cmd::quarn_PostDataTransaction, {"Account", "Data", "FeeType"}},
    {cmd::quarn_DownloadAccountTxs, {"Account"}},
    {cmd::quarn_UploadAccountTxs, {"Account", "Txs"}},
    {cmd::quarn_MakeTxProof, {"Account", "Txs", "Count"}},
    {cmd::debug_GetKeys, {"Account"}},
    {cmd::debug_GetAccountsBalances, {"Accounts"}},
    {cmd::debug_InitReliableNodes, {"MaxShardCount", "CreateTokenBalance", "SendTokenBalance"}},
    {cmd::debug_SetReliableNode, {"ReliableAccount", "SendTokenBalance"}},
};
// clang-format on

// Whether no command is listed twice.
constexpr bool schemaRequiredOnce() {
  for (std::size_t i = 0; i < std::size(kRequired); ++i)
    for (std::size_t j = i + 1; j < std::size(kRequired); ++j)
      if (kRequired[i].command == kRequired[j].command) return false;
  return true;
}
static_assert(schemaRequiredOnce(), "a command of kRequired is listed twice");

constexpr bool schemaHasField(std::string_view record, std::string_view field) {
  for (const Record& r : kRecords) {
    if (record != r.name) continue;
    for (const Field& f : r.fields)
      if (field == f.name) return true;
  }
  return false;
}

// Whether every required field is a field of the parameter record of each
// method of its command (the methods answered without the node thread share
// command -1 and take no record, so none of them can require a field): a
// slip would refuse every call of the method.
constexpr bool schemaRequiredFieldsAreTheRecords() {
  for (const Required& q : kRequired) {
    for (const RpcMethodRow& m : kRpcMethods) {
      if (m.command != q.command) continue;
      for (const char* f : q.fields)
        if (!schemaHasField(m.param, f)) return false;
    }
  }
  return true;
}
static_assert(schemaRequiredFieldsAreTheRecords(),
              "kRequired names a field that is not a field of its method's parameter record");

// An integer value as a JSON number can hold it (integral floats included).
std::optional<long double> schemaIntegral(const RpcValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v.v)) return static_cast<long double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v.v)) return static_cast<long double>(*u);
  if (const auto* d = std::get_if<double>(&v.v); d && std::isfinite(*d) && std::trunc(*d) == *d)
    return static_cast<long double>(*d);
  return std::nullopt;
}

bool schemaInRange(const RpcValue& v, long double lo, long double hi) {
  auto n = schemaIntegral(v);
  return n && *n >= lo && *n <= hi;
}

template <class I>
bool schemaFits(const RpcValue& v) {
  return schemaInRange(v, static_cast<long double>(std::numeric_limits<I>::min()),
                       static_cast<long double>(std::numeric_limits<I>::max()));
}

bool schemaTextOrNull(const RpcValue& v) { return v.IsNull() || v.Text(); }

// The kind's wording in an error, or none when `v` is of the kind.
std::optional<const char*> schemaMismatch(const RpcValue& v, Kind kind) {
  if (v.IsNull()) return std::nullopt;
  switch (kind) {
    case Kind::Text:
      if (v.Text()) return std::nullopt;
      return "a text";
    case Kind::Bool:
      if (std::holds_alternative<bool>(v.v)) return std::nullopt;
      return "true or false";
    case Kind::I32:
      if (schemaFits<int32_t>(v)) return std::nullopt;
      return "a 32-bit signed integer";
    case Kind::U32:
      if (schemaFits<uint32_t>(v)) return std::nullopt;
      return "a 32-bit unsigned integer";
    case Kind::I64:
      if (schemaFits<int64_t>(v)) return std::nullopt;
      return "a 64-bit signed integer";
    case Kind::U64:
      if (schemaFits<uint64_t>(v)) return std::nullopt;
      return "a 64-bit unsigned integer";
    case Kind::TextList: {
      const RpcList* l = v.List();
      if (!l) return "a list of texts";
      for (const RpcValue& e : *l)
        if (!schemaTextOrNull(e)) return "a list of texts";
      return std::nullopt;
    }
    case Kind::I32List: {
      const RpcList* l = v.List();
      if (!l) return "a list of 32-bit signed integers";
      for (const RpcValue& e : *l)
        if (!e.IsNull() && !schemaFits<int32_t>(e)) return "a list of 32-bit signed integers";
      return std::nullopt;
    }
    case Kind::TokenPairs: {
      const RpcList* l = v.List();
      if (!l) return "a list of {TokenID, AmountToken} records";
      for (const RpcValue& e : *l) {
        if (e.IsNull()) continue;
        if (!e.IsObject()) return "a list of {TokenID, AmountToken} records";
        for (const char* f : {"TokenID", "AmountToken"})
          if (const RpcValue* x = e.Get(f); x && !schemaTextOrNull(*x)) return "a list of {TokenID, AmountToken} records";
      }
      return std::nullopt;
    }
    case Kind::SourceRecord: {
      if (!v.IsObject()) return "a record {Owner, Height}";
      if (const RpcValue* o = v.Get("Owner"); o && !schemaTextOrNull(*o)) return "a record {Owner, Height}";
      if (const RpcValue* h = v.Get("Height"); h && !h->IsNull() && !schemaFits<int32_t>(*h))
        return "a record {Owner, Height}";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<ParamField> ParamRecordFields(std::string_view record) {
  std::vector<ParamField> out;
  for (const Record& r : kRecords) {
    if (record != r.name) continue;
    for (const Field& f : r.fields) {
      const char* kind = "";
      switch (f.kind) {
        case Kind::Text: kind = "text"; break;
        case Kind::Bool: kind = "bool"; break;
        case Kind::I32: kind = "int32"; break;
        case Kind::U32: kind = "uint32"; break;
        case Kind::I64: kind = "int64"; break;
        case Kind::U64: kind = "uint64"; break;
        case Kind::TextList: kind = "[text]"; break;
        case Kind::I32List: kind = "[int32]"; break;
        case Kind::TokenPairs: kind = "[{TokenID, AmountToken}]"; break;
        case Kind::SourceRecord: kind = "{Owner, Height}"; break;
      }
      out.push_back({f.name, kind});
    }
  }
  return out;
}

bool IsKnownParamRecord(std::string_view record) {
  for (const Record& r : kRecords)
    if (record == r.name) return true;
  return false;
}

std::vector<std::string_view> ParamSchemaRecords() {
  std::vector<std::string_view> out;
  for (const Record& r : kRecords) out.emplace_back(r.name);
  return out;
}

qc::Error CheckRequiredParams(int command, const RpcValue& value) {
  for (const Required& r : kRequired) {
    if (command != r.command) continue;
    for (const char* f : r.fields) {
      const RpcValue* v = value.Get(f);
      if (!v || v->IsNull()) return qc::Error::Text("invalid argument 0: " + std::string(f) + " is required");
    }
    return {};
  }
  return {};
}

std::vector<int> CommandsWithRequiredParams() {
  std::vector<int> out;
  for (const Required& r : kRequired) out.push_back(r.command);
  return out;
}

std::vector<std::string_view> RequiredParams(int command) {
  for (const Required& r : kRequired)
    if (command == r.command) return std::vector<std::string_view>(r.fields.begin(), r.fields.end());
  return {};
}

qc::Error CheckParamRecord(std::string_view record, const RpcValue& value) {
  const RpcObject* obj = value.Object();
  if (!obj) return {};
  for (const Record& r : kRecords) {
    if (record != r.name) continue;
    for (const auto& [key, v] : *obj) {
      for (const Field& f : r.fields) {
        if (!KeyEqualFold(key, f.name)) continue;
        if (auto want = schemaMismatch(v, f.kind))
          return qc::Error::Text("invalid argument 0: " + std::string(f.name) + " wants " + *want);
      }
    }
    return {};
  }
  return {};
}

}  // namespace qc::nodeext::rpcquarn
