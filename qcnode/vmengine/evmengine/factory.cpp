/*
 * Connects the engine maker to the node's engine factory. Registration first installs the default
 * parts, then hands over a lambda that turns each set of make arguments into one engine; the
 * lambda holds copies of its settings, so it can run after registration has returned.
 */
#include "vmengine/evmengine/factory.h"

#include <mutex>

#include "vmengine/enginefactory.h"
#include "vmengine/evmengine/modes/builtinmodes.h"
#include "vmengine/evmengine/sync/contractsync.h"

namespace qc::vmengine::evmengine {

void InstallEngineDefaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    modes::InstallBuiltInModes();
    sync::InstallContractSync();
  });
}

void RegisterEvmEngineFactory(std::function<void(engine::Context&)> parts, bool withSyncContext) {
  InstallEngineDefaults();
  vmengine::RegisterVmEngineFactory(
      [parts, withSyncContext](const vmengine::VmEngineMakeArgs& a) -> Result<std::unique_ptr<IVmEngine>> {
        engine::MakeVmEngineArgs m;
        m.net = a.net;
        m.round = a.round;
        m.storeMaker = a.storeMaker;
        m.dbFolder = a.dbPath;
        m.resetDB = a.reset;
        m.enableReducingMem = a.reduceMem;
        m.enableReducingStorage = a.reduceStorage;
        m.tag = a.tag;
        m.withSyncContext = withSyncContext;
        auto ct = engine::MakeVmEngine(m);
        if (!ct.ok()) return ct.error();
        // Runs before the move below, while the engine is still held as an engine::Context.
        if (parts) parts(**ct);
        return std::unique_ptr<IVmEngine>(std::move(*ct));
      });
}

// Has its own once flag: an earlier direct RegisterEvmEngineFactory call does not stop the first
// call here from registering.
void RegisterEvmEngineFactoryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterEvmEngineFactory(); });
}

}  // namespace qc::vmengine::evmengine
