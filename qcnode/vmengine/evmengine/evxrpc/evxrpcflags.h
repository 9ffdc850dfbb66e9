// The VM engine RPC package's flag on the process's flag table: `evxrpc`,
// the port asked for the engines' Ethereum-style JSON-RPC front end.
//
// Registered once, by the first call of EvxRpcFlags() (the library and the
// program call it before they parse the table). Engines after the first of
// a process search their HTTP port from its value (0: they are served in
// process too).
#pragma once

#include "util/flagtable/flagtable.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace flags = util::flagtable;

struct EvxRpcFlagCells {
  flags::IntFlag evxrpc;  // `evxrpc`: integer, default 0
};

// Registers the flag on `table` (again: the same cell) and returns it.
EvxRpcFlagCells RegisterEvxRpcFlags(flags::FlagTable& table);
// The cell on the process's table, registered at the first call.
const EvxRpcFlagCells& EvxRpcFlags();

}  // namespace qc::vmengine::evmengine::evxrpc
