#include "vmengine/evmengine/modes/builtinmodes.h"

#include <memory>

#include "vmengine/evmengine/modes/alonecontext.h"
#include "vmengine/evmengine/modes/evxcontext.h"
#include "vmengine/evmengine/modes/nvmcontext.h"
#include "vmengine/evmengine/modes/prevm_context.h"

namespace qc::vmengine::evmengine {

void InstallBuiltInModes() {
  SetBuiltInExVmeContext("SingleFast", [] { return std::make_unique<AloneContext>(); });
  SetBuiltInExVmeContext("NVM", [] { return std::make_unique<NonVMContext>(); });
  SetBuiltInExVmeContext("PREVM", [] { return std::make_unique<PrevmContext>(); });
  SetBuiltInExVmeContext("EVX", [] { return std::make_unique<EVXContext>(); });
}

}  // namespace qc::vmengine::evmengine
