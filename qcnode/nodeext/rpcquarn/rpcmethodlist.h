// The list of the node's RPC methods as an operator reads it, made from the
// one method list (rpcmethods.h) and the parameter schema, so that it cannot
// drift from what the server serves: docs/rpc.md carries it, and a node
// answers an unknown method with the names it serves.
#pragma once

#include <string>
#include <vector>

namespace qc::nodeext::rpcquarn {

// The wire names of the methods, in the list's order; the debug namespace's
// only with `withDebug`.
std::vector<std::string> RpcMethodNames(bool withDebug);

// A Markdown table, one row a method: its wire name, its parameter (none, a
// text, or the record's fields with their kinds, a required field marked
// with "!"), the record it answers and when ("at once", or "may be later":
// after other nodes answered).
std::string RpcMethodTable();

}  // namespace qc::nodeext::rpcquarn
