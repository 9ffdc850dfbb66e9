// Included by the test programs, fuzz targets and benchmarks that make
// engines with MakeVmEngine: the engine's default parts (the built-in mode
// contexts, the contract-state sync) are installed at start-up, as the
// factory installs them for the node.
#pragma once

#include "vmengine/evmengine/factory.h"

namespace qc::vmengine::evmengine {

inline const bool engineDefaultsInstalled = (InstallEngineDefaults(), true);

}  // namespace qc::vmengine::evmengine
