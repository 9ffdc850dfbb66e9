// The node's carrier record (message 505) from arbitrary bytes: read, and
// its packet handed to an engine with every handler bound, with and without
// the sync suspension. No crash.
#include <cstdint>

#include "node/vmemgr/vmeresult.h"
#include "util/storage/memstorage.h"
#include "vmengine/evmengine/context.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ve::Context* ct = [] {
    static auto space = std::make_shared<qc::util::storage::MemStorageSpace>();
    ve::MakeVmEngineArgs a;
    a.storeMaker = space->Factory();
    a.dbFolder = "carrier";
    a.withEVMContext = false;  // the message carriers need no contract database
    auto made = ve::MakeVmEngine(a);
    if (!made.ok()) return static_cast<ve::Context*>(nullptr);
    ve::Context* c = made->release();
    (void)c->Init(nullptr, qt::Address{}, false, false, nullptr);
    return c;
  }();
  if (!ct) return 0;
  qc::node::vmemgr::msgCarryVmBroadcast m;
  qt::BytesReader r(qt::ByteView(data, size));
  if (m.Read(r)) return 0;
  const bool sync = size > 0 && (data[0] & 1);
  if (sync) ct->setSyncCompleted(false);
  ct->OnReceiveVmBroadcast(qt::Bytes(m.data.begin(), m.data.end()));
  if (sync) ct->setSyncCompleted(true);
  return 0;
}
