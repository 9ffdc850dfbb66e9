// Registers MakeVmEngine as the factory behind the node's VM engine
// managers: each engine is made with its node's network facade.
#pragma once

#include <functional>

#include "vmengine/evmengine/engine/context.h"

namespace qc::vmengine::evmengine {

// parts: called on each new engine before it is handed out (installs the
// EVM context, consensus driver and sync); may be empty. withSyncContext:
// the engines make their own catch-up sync context at Init
// (MakeVmEngineArgs::withSyncContext).
void RegisterEvmEngineFactory(std::function<void(Context&)> parts = nullptr, bool withSyncContext = true);

// The node programs' registration: RegisterEvmEngineFactory without parts,
// done on the first call of the process only (a factory registered later by
// the host stays).
void RegisterEvmEngineFactoryOnce();

}  // namespace qc::vmengine::evmengine
