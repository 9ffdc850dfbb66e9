// Fuzz target: the EVX mode's root file ("VmeStateDB.root") as read at start.
// A text that decodes must name a 32-byte state hash and a non-empty folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vmengine/evmengine/modes/evxcontext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto c = qc::vmengine::evmengine::modes::ParseEvxRootFile(text);
  if (c && c->DBPath.empty()) std::abort();
  return 0;
}
