// Typed readers of parameter-record fields for the node's handlers: each
// decodes one field of a record (key matched without regard to case) and
// fails with an error naming the field instead of leaving a half value.
#pragma once

#include <string_view>
#include <vector>

#include "nodeext/rpcquarn/rpclayer.h"
#include "types/address.h"
#include "types/currency.h"
#include "types/flexkey.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::rpcquarn {

// An address in its text form; absent, empty or malformed: an error.
qc::Result<types::Address> ReadAddressField(const RpcValue& rec, std::string_view field);
// An amount as a decimal text of the smallest unit; absent: zero.
qc::Result<types::Currency> ReadAmountField(const RpcValue& rec, std::string_view field);
// Unpadded standard base64 (quotes removed first); absent: no bytes.
qc::Result<std::vector<uint8_t>> ReadBase64Field(const RpcValue& rec, std::string_view field);
// A signature in its text form; absent or empty: the blank signature (none given).
qc::Result<types::FlexSignature> ReadSignatureField(const RpcValue& rec, std::string_view field);

}  // namespace qc::nodeext::rpcquarn
