// The node's carrier record (message 505) from arbitrary bytes: read, and
// its packet handed to an engine with every handler bound, with and without
// the sync suspension. No crash.
#include <cstdint>

#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/enginefuzz.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/vmengine.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ve::engine::Context* ct = ve::engine::MakeFuzzEngine("carrier", false);
  if (!ct) return 0;
  qc::vmengine::msgCarryVmBroadcast m;
  qt::BytesReader r(qt::ByteView(data, size));
  if (m.Read(r)) return 0;
  const bool sync = size > 0 && (data[0] & 1);
  if (sync) ct->setSyncCompleted(false);
  ct->OnReceiveVmBroadcast(qt::Bytes(m.data.begin(), m.data.end()));
  if (sync) ct->setSyncCompleted(true);
  return 0;
}
