// The accounts sync records (633) from arbitrary bytes: the first byte picks
// the record (request, detail, reply), the rest is its payload. A record
// that reads must write and read back the same; a reply that reads is then
// applied against an empty histogram on the fuzz engine, whose ledger has no
// validated round state, so that nothing may be kept. No crash, no
// allocation beyond what the bytes can hold.
#include <cstdint>

#include "types/core/roundtrip_fuzz.h"
#include "vmengine/evmengine/engine/enginefuzz.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/sync/vmaccountsync.h"

namespace ve = qc::vmengine::evmengine;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ve::engine::Context* ct = ve::engine::MakeFuzzEngine("vmaccountsync", false);
  static ve::sync::VmEngineSyncContext* sc = [] {
    auto* s = new ve::sync::VmEngineSyncContext();
    if (ct) s->Init(ct, false);
    return s;
  }();
  if (!ct || size == 0) return 0;
  const qt::ByteView payload(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)qt::FuzzRoundTripMarshal<ve::sync::msgRequestAccountsSync>(payload, qt::FuzzWriteRefusal::Fault);
      break;
    case 1:
      (void)qt::FuzzRoundTripMarshal<ve::sync::msgRequestAccountsSyncDetail>(payload);
      break;
    default: {
      if (!qt::FuzzRoundTripMarshal<ve::sync::msgReplyAccountsSync>(payload)) break;
      ve::sync::msgReplyAccountsSync reply;
      qt::BytesReader r(payload);
      if (reply.Unmarshal(r)) __builtin_trap();
      const qt::RefTxInfo latest = ct->Ledger().GetLatestExecutedTxLink();
      ve::sync::VmAccountsSync as(ct, sc);
      ve::sync::VmAccountsSyncDoneResult res = as.applyReply(5, ve::vmledger::AccountsHistogram{}, reply);
      // Without a validated goal nothing is kept.
      if (!(ct->Ledger().GetLatestExecutedTxLink() == latest) || !ct->RecvTxList().GetSnapshot().Empty()) __builtin_trap();
      (void)res;
      break;
    }
  }
  return 0;
}
