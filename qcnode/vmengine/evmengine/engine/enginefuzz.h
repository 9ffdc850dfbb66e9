// The engine of the fuzz targets: an engine on an in-memory store with every
// handler bound, no node, no network and no contract database, made once per
// process.
#pragma once

#include <memory>

#include "util/storage/memstorage.h"
#include "vmengine/evmengine/engine/context.h"

namespace qc::vmengine::evmengine::engine {

// The process's fuzz engine on folder `folder` (kept for the process's
// life), with its own sync context unless asked not to; none when it cannot
// be made.
inline Context* MakeFuzzEngine(const char* folder, bool withSyncContext = true) {
  static auto space = std::make_shared<util::storage::MemStorageSpace>();
  MakeVmEngineArgs a;
  a.storeMaker = space->Factory();
  a.dbFolder = folder;
  a.withEVMContext = false;  // the message readers need no contract database
  a.withSyncContext = withSyncContext;
  auto made = MakeVmEngine(a);
  if (!made.ok()) return nullptr;
  Context* c = made->release();
  (void)c->Init(nullptr, types::Address{}, false, false, nullptr);
  return c;
}

}  // namespace qc::vmengine::evmengine::engine
