// Round-state lists and chain proofs from arbitrary bytes: a count byte and
// that many round states, then a proof. The list is offered to a ledger
// without a store and with a one-member committee; the proof is folded from
// the first state's link. No crash.
#include <cstdint>
#include <vector>

#include "vmengine/evmengine/vmledger/ledger.h"

namespace vl = qc::vmengine::evmengine::vmledger;
namespace qt = qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qt::BytesReader r(qt::ByteView(data + 1, size - 1));
  std::vector<vl::VmRoundState> list;
  for (int i = 0; i < data[0] % 16; ++i) {
    vl::VmRoundState rs;
    if (rs.Read(r)) break;
    list.push_back(rs);
  }
  qt::MerkleProof proof;
  if (!proof.Read(r) && !list.empty()) (void)proof.ComputeProof(list.front().CalculateLinkHash(), false);
  static const vl::VmLedgerPtr ledger = [] {
    vl::VmLedgerPtr l = vl::NewVmLedger();
    qt::Address member{};
    member[0] = 0x40;
    l->SetRoundStateCommittee([](const qt::Address&, qt::RoundNum, vl::VPKeyAnswer answer) { return answer(nullptr); },
                              [member](const qt::Address& a, qt::RoundNum) { return a == member ? 100 : 0; },
                              [](qt::RoundNum) { return 100; });
    return l;
  }();
  (void)ledger->RestoreRoundStateChain(list, nullptr);
  return 0;
}
