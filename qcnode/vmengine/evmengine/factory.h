// Registers MakeVmEngine as the factory behind the node's VM engine
// managers: each engine is made with its node's network facade. The factory
// also installs the engine's default parts from the packages above it: the
// single-node mode contexts (modes) and the contract-state catch-up (sync).
#pragma once

#include <functional>

#include "vmengine/evmengine/engine/context.h"

namespace qc::vmengine::evmengine {

// The built-in mode contexts ("SingleFast", "NVM", "PREVM", "EVX") and each
// engine's ContractStateSync, process-wide; done once, on the first call
// (RegisterEvmEngineFactory calls it; so do test programs that make engines
// with MakeVmEngine).
void InstallEngineDefaults();

// parts: called on each new engine before it is handed out (installs the
// EVM context, consensus driver and sync); may be empty. withSyncContext:
// the engines make their own catch-up sync context at Init
// (MakeVmEngineArgs::withSyncContext).
void RegisterEvmEngineFactory(std::function<void(engine::Context&)> parts = nullptr, bool withSyncContext = true);

// The node programs' registration: RegisterEvmEngineFactory without parts,
// done on the first call of the process only (a factory registered later by
// the host stays).
void RegisterEvmEngineFactoryOnce();

}  // namespace qc::vmengine::evmengine
