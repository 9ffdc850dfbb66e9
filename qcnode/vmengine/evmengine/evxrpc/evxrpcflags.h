// The VM engine RPC package's flags on the process's flag table: `evxrpc`,
// the port asked for the engines' Ethereum-style JSON-RPC front end, and
// `evxviewtimeout`, the time limit of a view (eth_call, debug_viewContract
// and a peer's view of a contract).
//
// Registered once, by the first call of EvxRpcFlags() (the library and the
// program call it before they parse the table). Engines after the first of
// a process search their HTTP port from its value (0: they are served in
// process too); so does the first on a node that serves no debug namespace.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/flagtable/flagtable.h"

namespace qc::vmengine::evmengine::evxrpc {

namespace flags = util::flagtable;

// The flag's line in the usage listing: which engines it serves.
inline constexpr const char* EvxRpcFlagUsage =
    "-evxrpc=19595: first TCP port of the HTTP JSON-RPC servers (\"eth\", \"net\") of the second and\n"
    "further VM engines of the process, each on the next free port; the first engine answers in process\n"
    "only (debug_requestVme), and so do all with 0; an \"EVX\" engine serves its own at 19595; on a node\n"
    "without the debug namespace (a joined node) the first engine too takes its port from this flag";

// The time limit of a view unless the flag gives another, in milliseconds:
// far above a real view's time (one of 30,000,000 gas runs in some 15 to
// 40 ms) and low enough that a client looping views to the view gas keeps
// another's calls under half a second (docs/rpc.md).
inline constexpr int64_t DefaultViewTimeoutMs = 150;

inline constexpr const char* ViewTimeoutFlagUsage =
    "-evxviewtimeout=150: milliseconds a view of a contract (eth_call, debug_viewContract, a peer's view) may run\n"
    "before it is stopped and answered \"execution timeout\"; 0 or less: no limit (a view runs to its gas)";

struct EvxRpcFlagCells {
  flags::IntFlag evxrpc;          // `evxrpc`: integer, default 0
  flags::IntFlag evxviewtimeout;  // `evxviewtimeout`: integer, default DefaultViewTimeoutMs
};

// Registers the flag on `table` (again: the same cell) and returns it.
EvxRpcFlagCells RegisterEvxRpcFlags(flags::FlagTable& table);
// The cells on the process's table, registered at the first call.
const EvxRpcFlagCells& EvxRpcFlags();
// The time limit of a view the process's table gives (`evxviewtimeout`); 0:
// none.
std::chrono::milliseconds ViewTimeLimit();

}  // namespace qc::vmengine::evmengine::evxrpc
