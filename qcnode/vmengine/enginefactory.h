// The factory behind every VM engine the node's managers make.
//
// An engine package registers its maker once (process-wide); the node's VM
// engine manager makes each engine it runs through the registered maker,
// handing it the node's network facade, the current round, the store maker
// and the engine's folder. Registration and lookup take one lock, so either
// may happen on any thread; a maker runs on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "util/storage/storage.h"
#include "vmengine/vmengine.h"

namespace qc::network {
class NetFacade;
}

namespace qc::vmengine {

// What a factory needs to make one engine.
struct VmEngineMakeArgs {
  network::NetFacade* net = nullptr;  // the node's network facade
  RoundNum round = 0;
  util::storage::StorageFactory storeMaker;
  std::string dbPath;  // the engine's folder: its VM ledger "vm", with the contract database "vm/contract_db"
  bool reset = false;
  bool reduceMem = true;
  bool reduceStorage = true;
  int* tag = nullptr;
};
using VmEngineFactory = std::function<qc::Result<std::unique_ptr<IVmEngine>>(const VmEngineMakeArgs&)>;

// Process-wide: the factory behind every engine the managers make (empty: none).
void RegisterVmEngineFactory(VmEngineFactory factory);
// The factory registered last; empty when none is.
VmEngineFactory RegisteredVmEngineFactory();

}  // namespace qc::vmengine
