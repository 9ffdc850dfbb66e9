// The JSON kinds of the parameter records' fields, made from the list of the
// records (QC_RPC_PARAMS in paramrecords.h). The server checks a record's
// fields against them before the call is posted, so a field of the wrong kind
// (a number for a text, a text for a number, a number out of its width, a
// list for a record) is an invalid-params error of the call itself and never
// reaches the node thread. Fields not named here, and null values,
// are not checked; keys match without regard to letter case.
#pragma once

#include <string_view>
#include <vector>

#include "nodeext/rpcquarn/rpclayer.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::rpcquarn {

// Checks `value` (an object) against the fields of the parameter record
// `record`; an unknown record name checks nothing. The error names the
// field and the kind it wants ("invalid argument 0: Account wants a text").
qc::Error CheckParamRecord(std::string_view record, const RpcValue& value);
// Checks that `value` (an object) holds every field that the method of
// command `command` (cmd::quarn_TransferCoin) requires, null counting as
// absent; the error names the first missing one ("invalid argument 0: FeeType
// is required"). A method with no required fields checks nothing. The
// methods that share a command share its required fields.
qc::Error CheckRequiredParams(int command, const RpcValue& value);
// The required fields of a command's method, in the order they are checked.
std::vector<std::string_view> RequiredParams(int command);
// The commands whose methods have required fields.
std::vector<int> CommandsWithRequiredParams();
// The fields of a parameter record with their kinds' short names ("text",
// "int32", "[text]", ...), in the record's order; none for an unknown record.
struct ParamField {
  std::string_view name;
  std::string_view kind;
};
std::vector<ParamField> ParamRecordFields(std::string_view record);
// True when the kinds of `record`'s fields are known.
bool IsKnownParamRecord(std::string_view record);
// The records whose fields' kinds are known, in the schema's order: those of
// QC_RPC_PARAMS (paramrecords.h), which the schema is made from.
std::vector<std::string_view> ParamSchemaRecords();

}  // namespace qc::nodeext::rpcquarn
