// VM preview result records as peers send them (an account's results with
// its conflicting results and pool) and the stake events of a shard report:
// the readers must refuse or accept any bytes without crashing; accepted
// preview records are filed into a preview store, chained and hashed.
#include <cstddef>
#include <cstdint>

#include "ledger/vmpreview/contract_preview.h"
#include "ledger/roundstate/validatedevents.h"
#include "util/assert/assert.h"
#include "util/storage/memstorage.h"

namespace {

namespace types = qc::types;
using qc::ledger::AccountVmPreviewResult;

// Files every preview of the entry into a fresh memory store and builds
// and hashes the chains: no crash, whatever the records hold.
void previewRecordsFuzzFile(const AccountVmPreviewResult& rec) {
  auto space = std::make_shared<qc::util::storage::MemStorageSpace>();
  qc::ledger::store::VmPreviewResultStorage st;
  st.SetStorage(space->Factory()());
  if (st.Open("/pvmr", 1)) return;
  st.SetWritable(true);
  qc::ledger::VmPreviewResults results;
  results.storage = &st;
  for (const auto& r : rec.Results) results.receivePreviewVtx(rec.Addr, r.Contract, r.Vtx);
  for (const auto& c : rec.Conflicting)
    for (const auto& r : c.List) results.receivePreviewVtx(rec.Addr, r.Contract, r.Vtx);
  auto entry = std::get<0>(results.getAccountVmPreviewResult(rec.Addr, true));
  for (const auto& p : rec.VtxPool) entry->insertIntoVtxPool(p);
  qc::ledger::store::AccountsStorage accSt;
  (void)results.calculatePreviewHash(5, accSt, nullptr, [](const types::Address&, const types::RefTxInfo& ref) {
    auto ri = std::make_shared<qc::ledger::recvinfo::txRecvInfo>();
    ri->Sender = ref.RefAddr;
    return ri;  // no lead: every extension is refused, single elements stay
  });
  (void)results.getSnapshot();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::util::assert::SetQuietMode(true);
  if (size == 0) return 0;
  types::BytesReader r(types::ByteView(data + 1, size - 1));
  switch (data[0] % 3) {
    case 0: {
      AccountVmPreviewResult rec;
      if (rec.Read(r)) return 0;
      types::Buffer b;
      if (rec.Write(b)) return 0;
      previewRecordsFuzzFile(rec);
      break;
    }
    case 1: {
      qc::ledger::ConflictingVmPreview c;
      if (qc::ledger::ReadConflictingVmPreview(r, c)) return 0;
      types::Buffer b;
      (void)qc::ledger::WriteConflictingVmPreview(b, c);
      break;
    }
    default: {
      qc::ledger::roundstate::StakeEvents ev;
      if (qc::ledger::roundstate::ReadStakeEvents(r, ev)) return 0;
      types::Buffer b;
      (void)qc::ledger::roundstate::WriteStakeEvents(b, ev);
      (void)qc::ledger::roundstate::VerifyStakeEvents(ev, types::Digest{}, 0);
      break;
    }
  }
  return 0;
}
