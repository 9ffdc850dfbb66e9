// The JSON kinds of the parameter records' fields. The server checks a
// record's fields against them before the call is posted, so a field of the
// wrong kind (a number for a text, a text for a number, a number out of its
// width, a list for a record) is an invalid-params error of the call itself
// and never reaches the node thread. Fields not named here, and null values,
// are not checked; keys match without regard to letter case.
#pragma once

#include <string_view>

#include "nodeext/rpcquarn/rpcvalue.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::rpcquarn {

// Checks `value` (an object) against the fields of the parameter record
// `record`; an unknown record name checks nothing. The error names the
// field and the kind it wants ("invalid argument 0: Account wants a text").
qc::Error CheckParamRecord(std::string_view record, const RpcValue& value);
// True when the kinds of `record`'s fields are known.
bool IsKnownParamRecord(std::string_view record);

}  // namespace qc::nodeext::rpcquarn
