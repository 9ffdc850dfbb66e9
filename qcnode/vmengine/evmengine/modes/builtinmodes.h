// The single-node modes of this package as the engine's built-in mode
// contexts.
#pragma once

namespace qc::vmengine::evmengine::modes {

// Sets "SingleFast" (AloneContext), "NVM" (NonVMContext), "PREVM"
// (PrevmContext) and "EVX" (EVXContext) as the built-in makers
// (SetBuiltInExVmeContext, process-wide).
void InstallBuiltInModes();

}  // namespace qc::vmengine::evmengine::modes
