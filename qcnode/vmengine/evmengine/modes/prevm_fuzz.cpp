// Unconfirmed contract transactions from arbitrary bytes, previewed by a
// fresh preview-mode engine over an in-memory contract database: read as a
// transaction list and handed to the preview (records of any kind, wrong
// record types, unknown contracts). No crash; nothing reaches the engine's
// contract chain.
#include <cstdint>
#include <cstdlib>

#include "util/storage/memstorage.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmcontext.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/modes/prevm_context.h"

namespace {

namespace pfz = qc::vmengine::evmengine;
namespace pvm = qc::vmengine;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pvm::TxList list;
  qc::types::BytesReader r(qc::types::ByteView(data, size));
  if (list.Read(r)) return 0;
  auto space = std::make_shared<qc::util::storage::MemStorageSpace>();
  std::shared_ptr<pfz::evm::ethdb::Database> mem = pfz::evm::rawdb::NewMemoryDatabase();
  pfz::engine::MakeVmEngineArgs a;
  a.storeMaker = space->Factory();
  a.dbFolder = "prevm";
  a.openContractDB = [mem](const std::string&) -> qc::Result<std::shared_ptr<pfz::evm::ethdb::Database>> {
    return mem;
  };
  auto made = pfz::engine::MakeVmEngine(a);
  if (!made.ok()) return 0;
  std::unique_ptr<pfz::engine::Context> ct = std::move(*made);
  pvm::VmeConfig cfg;
  cfg.SysType = "PREVM";
  cfg.Genesis = true;
  if (ct->Init(nullptr, qc::types::Address{}, false, true, &cfg)) return 0;
  auto* mode = dynamic_cast<pfz::modes::PrevmContext*>(ct->GetExVmeContext());
  if (!mode) abort();
  ct->OnTimer(0);
  if (!mode->PreviewContext()) return 0;
  mode->PreviewList(list);
  // Previews never commit: the engine's contract chain stays empty.
  pfz::vmchain::VmContractChain* chain = ct->GetEVMC() ? ct->GetEVMC()->GetContractChain() : nullptr;
  if (chain && !chain->GetChainArray().empty()) abort();
  return 0;
}
