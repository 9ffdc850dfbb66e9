/*
 * Registers one maker per built-in mode name with the engine layer; no context is constructed
 * during registration, only when a maker is invoked.
 */
#include "vmengine/evmengine/modes/builtinmodes.h"

#include <memory>

#include "vmengine/evmengine/modes/alonecontext.h"
#include "vmengine/evmengine/modes/evxcontext.h"
#include "vmengine/evmengine/modes/nvmcontext.h"
#include "vmengine/evmengine/modes/prevm_context.h"

namespace qc::vmengine::evmengine::modes {

void InstallBuiltInModes() {
  // Each call of a maker returns a new object that the caller owns, so per-engine state such as
  // AloneContext's localRound starts from its initial value.
  engine::SetBuiltInExVmeContext("SingleFast", [] { return std::make_unique<AloneContext>(); });
  engine::SetBuiltInExVmeContext("NVM", [] { return std::make_unique<NonVMContext>(); });
  engine::SetBuiltInExVmeContext("PREVM", [] { return std::make_unique<PrevmContext>(); });
  engine::SetBuiltInExVmeContext("EVX", [] { return std::make_unique<EVXContext>(); });
}

}  // namespace qc::vmengine::evmengine::modes
