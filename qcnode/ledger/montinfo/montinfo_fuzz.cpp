// Monitored sent transactions and receive-entry proofs from peers (the lists
// an account brings to a new shard, proof and timeout messages): the readers
// must refuse or accept any bytes without crashing; what they accept writes
// back and reads again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo_proof.h"
#include "types/core/roundtrip_fuzz.h"
#include "util/assert/assert.h"

namespace {

using namespace qc::ledger;

using namespace qc::ledger::recvinfo;

using namespace qc::ledger::world;

using namespace qc::ledger::roundstate;

using namespace qc::ledger::account;
namespace types = qc::types;

// No round state is known: every timeout proof is refused.
class MontFuzzView final : public IShardRSView {
 public:
  bool HasShard(ShardNum) override { return false; }
  std::shared_ptr<RoundState> GetLatestValidatedRoundState(ShardNum) override { return nullptr; }
  std::shared_ptr<RoundState> SearchValidatedRoundState(ShardNum, RoundNum) override { return nullptr; }
  std::shared_ptr<RoundState> GetValidatedRoundState(ShardNum, RoundNum) override { return nullptr; }
  RoundNum GetNextValidatedRound(ShardNum, RoundNum) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::util::assert::SetQuietMode(true);
  if (size == 0) return 0;
  const types::ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)qc::types::FuzzRoundTrip<TxProofInfo>(
        in, [](TxProofInfo& e, types::ByteReader& r) { return e.Read(r); },
        [](const TxProofInfo& e, types::Writer& w) { return e.Write(w); });
    // A received list merged into a holder without table or ledger.
    types::BytesReader r(in);
    auto e = std::make_shared<TxProofInfo>();
    if (!e->Read(r)) {
      MontInfoHolder h;
      h.Reset(nullptr, nullptr);
      TxProofInfos list{e, e};
      h.AppendMontList(e->Owner, &list);
      if (h.GetMontInfoList(e->Owner).size() > 1) __builtin_trap();
    }
  } else {
    (void)qc::types::FuzzRoundTrip<TxTimeoutProof>(
        in, [](TxTimeoutProof& p, types::ByteReader& r) { return p.Read(r); },
        [](const TxTimeoutProof& p, types::Writer& w) { return p.Write(w); });
    types::BytesReader r(in);
    TxTimeoutProof p;
    if (!p.Read(r)) {
      MontFuzzView view;
      if (p.Verify(view).first) __builtin_trap();
      (void)p.GetTimeoutTx();
    }
  }
  return 0;
}
