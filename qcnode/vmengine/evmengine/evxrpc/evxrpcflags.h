// The VM engine RPC package's flag on the process's flag table: `evxrpc`,
// the port asked for the engines' Ethereum-style JSON-RPC front end.
//
// Registered once, by the first call of EvxRpcFlags() (the library and the
// program call it before they parse the table). Engines after the first of
// a process search their HTTP port from its value (0: they are served in
// process too); so does the first on a node that serves no debug namespace.
#pragma once

#include "util/flagtable/flagtable.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace flags = util::flagtable;

// The flag's line in the usage listing: which engines it serves.
inline constexpr const char* EvxRpcFlagUsage =
    "-evxrpc=19595: first TCP port of the HTTP JSON-RPC servers (\"eth\", \"net\") of the second and\n"
    "further VM engines of the process, each on the next free port; the first engine answers in process\n"
    "only (debug_requestVme), and so do all with 0; an \"EVX\" engine serves its own at 19595; on a node\n"
    "without the debug namespace (a joined node) the first engine too takes its port from this flag";

struct EvxRpcFlagCells {
  flags::IntFlag evxrpc;  // `evxrpc`: integer, default 0
};

// Registers the flag on `table` (again: the same cell) and returns it.
EvxRpcFlagCells RegisterEvxRpcFlags(flags::FlagTable& table);
// The cell on the process's table, registered at the first call.
const EvxRpcFlagCells& EvxRpcFlags();

}  // namespace qc::vmengine::evmengine::evxrpc
