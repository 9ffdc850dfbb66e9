// The round-state chain, latest round state and epoch state elements of
// local ledger sync.
#include "ledger/ledger.h"
#include "node/localproc/localproc.h"
#include "node/localproc/localsync.h"

namespace qc::node::localproc {

namespace clog = util::clog;

// Orders two records best first, a negative result favouring d1: higher round, then more
// validators, then more sub-proposers. The digests play no part. Rounds 20 and 18 give -1; equal
// rounds with 4 and 7 validators give 3, favouring d2.
int compareLatestRSSyncData(const Digest&, const Digest&, ByteView d1, ByteView d2) {
  latestRSSyncData a, b;
  {
    types::BytesReader r(d1);
    (void)a.Unmarshal(r);
  }
  {
    types::BytesReader r(d2);
    (void)b.Unmarshal(r);
  }
  // A record without a state counts as round 0 with empty lists.
  const RoundNum ra = a.syncRS ? a.syncRS->Core.NextRound : 0;
  const RoundNum rb = b.syncRS ? b.syncRS->Core.NextRound : 0;
  if (ra < rb) return 1;
  if (ra > rb) return -1;
  // Signed sizes let the difference go below zero.
  const int64_t va = a.syncRS ? static_cast<int64_t>(a.syncRS->Validators.size()) : 0;
  const int64_t vb = b.syncRS ? static_cast<int64_t>(b.syncRS->Validators.size()) : 0;
  if (va != vb) return static_cast<int>(vb - va);
  const int64_t sa = a.syncRS ? static_cast<int64_t>(a.syncRS->SubProposers.size()) : 0;
  const int64_t sb = b.syncRS ? static_cast<int64_t>(b.syncRS->SubProposers.size()) : 0;
  return static_cast<int>(sb - sa);
}

}  // namespace qc::node::localproc
