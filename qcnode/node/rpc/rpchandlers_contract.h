// The pieces of the contract, VM engine, synthetic-account, data and
// asset-object handlers that stand on their own: the reader of a raw
// transaction handed in as JSON, and the VM engine id a contract is created
// for when the client names none.
//
// Pure functions: no node, no shared state; safe from any thread.
#pragma once

#include <string_view>

#include "types/core/address.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"

namespace qc::node::rpc::rpch {

// A transaction from its JSON object text: the "Type" key names the kind
// ("type not found" without it, "unknown tx type" when it is not the text of
// a kind's name), then the whole object is read as a record of that kind.
// Malformed or too deeply nested JSON is refused with the reader's error.
Result<types::TxPtr> parseTx(std::string_view text);

// The VM engine id of a contract created without one: a VM-engine-class
// synthetic address of shard 0 of one shard whose random part is the same
// on every call; only its creation-hour part follows the clock, so two
// calls within one hour give the same id.
types::Address DefaultVmEngineId();

}  // namespace qc::node::rpc::rpch
