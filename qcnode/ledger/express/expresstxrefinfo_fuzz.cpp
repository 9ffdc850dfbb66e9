// Express-transfer records from peers (ledger sync, immigrating accounts)
// and their proofs: the readers must refuse or accept any bytes without
// crashing; what they accept writes back and reads again to the same bytes,
// and a scratch holder takes accepted records in and hashes and proves them.
#include <cstddef>
#include <cstdint>

#include "ledger/express/expresstxrefinfo.h"
#include "util/assert/assert.h"

namespace {

using namespace qc::ledger;

using namespace qc::ledger::world;

using namespace qc::ledger::roundstate;

using namespace qc::ledger::account;
namespace types = qc::types;

// No round state is known: every proof check ends early.
class ExpressFuzzView final : public IShardRSView {
 public:
  bool HasShard(ShardNum) override { return false; }
  std::shared_ptr<RoundState> GetLatestValidatedRoundState(ShardNum) override { return nullptr; }
  std::shared_ptr<RoundState> SearchValidatedRoundState(ShardNum, RoundNum) override { return nullptr; }
  std::shared_ptr<RoundState> GetValidatedRoundState(ShardNum, RoundNum) override { return nullptr; }
  RoundNum GetNextValidatedRound(ShardNum, RoundNum) override { return 0; }
};

void expressFuzzRecord(types::ByteView in) {
  types::BytesReader r(in);
  auto rec = std::make_shared<ExpressTxRefInfo>();
  if (rec->Read(r)) return;
  types::Buffer b1;
  if (rec->Write(b1)) return;
  types::BytesReader r2(b1.View());
  ExpressTxRefInfo again;
  if (again.Read(r2) || r2.Len() != 0) __builtin_trap();
  types::Buffer b2;
  if (again.Write(b2) || b2.Data() != b1.Data()) __builtin_trap();

  ExpressFuzzView view;
  (void)rec->CheckProofs(view);
  ExpressTxRefInfoHolder h;
  h.Reset(nullptr);
  const RoundNum round = rec->Confirmed ? rec->Confirmed : rec->Rejected;
  h.AddCurrentDataAfter(round > 5 ? round - 5 : 0, {rec});
  for (RoundNum n : {round, round + 1, 0xFFFFFFFFu}) {
    const types::Digest goal = h.GetHash(n);
    if (std::optional<types::MerkleProof> p = h.GenerateProof(n, rec->Key)) {
      ExpressTxRefProof xp{1, n, *p, rec->Confirmed != 0};
      if (!xp.Verify(rec->Key, goal)) __builtin_trap();
    }
  }
  (void)h.AreAllRefTxsConfirmed(rec->Key);
  (void)h.GetConfirmedDataBefore(round);
  (void)h.GetCurrentDataAfter(round);
}

void expressFuzzProof(types::ByteView in) {
  types::BytesReader r(in);
  ExpressTxRefProof p;
  if (p.Read(r)) return;
  types::Buffer b1;
  if (p.Write(b1)) return;
  types::BytesReader r2(b1.View());
  ExpressTxRefProof again;
  if (again.Read(r2) || r2.Len() != 0) __builtin_trap();
  (void)again.Verify(RefTxInfo{}, types::Digest{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qc::util::assert::SetQuietMode(true);
  if (size == 0) return 0;
  const types::ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    expressFuzzRecord(in);
  } else {
    expressFuzzProof(in);
  }
  return 0;
}
