// The accounts histogram and diff from arbitrary bytes: read, written again,
// every address index resolved, and the diff offered to a ledger without a
// store (which has no round state to check it against). No crash.
#include <cstdint>

#include "vmengine/evmengine/vmledger/histogram.h"

namespace vl = qc::vmengine::evmengine::vmledger;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qt::BytesReader r(qt::ByteView(data, size));
  vl::AccountsHistogram h;
  if (h.Read(r)) h.info.clear();
  vl::AccountsHistogramDiff d;
  if (d.Read(r)) return 0;
  qt::Buffer out;
  (void)h.Write(out);
  (void)d.Write(out);
  for (const auto& a : d.accountInfo) (void)vl::getAddrFromHistogramPair(h, d, a.addrIndex);
  for (const auto& a : d.removeTxInfo) (void)vl::getAddrFromHistogramPair(h, d, a.addrIndex);
  for (const auto& a : d.jumpLinksInfo) (void)vl::getAddrFromHistogramPair(h, d, a.addrIndex);
  vl::VmLedgerPtr l = vl::NewVmLedger();
  (void)l->AdjustLedger_ApplyAccountsHistogramDiff(10, h, d, nullptr, [](const qt::Address&, const vl::VmTxPtr&) {});
  vl::AccountsHistogram base = h;
  (void)l->GenerateAccountsHistogramDiff(base, 10);
  return 0;
}
