// Account and round-state records from peers and from disk: summaries,
// alive-flag lists, guest holders, stored account records, round states,
// incentive infos and account proofs. Every reader must refuse or accept
// any bytes without crashing or allocating without bound; accepted records
// write back to bytes that read as the same record.
#include <cstddef>
#include <cstdint>

#include "ledger/account/accounts.h"
#include "ledger/roundstate/roundstate.h"
#include "util/storage/memstorage.h"

namespace {

using namespace qc;
using namespace qc::ledger::roundstate;
using namespace qc::ledger::account;
using namespace qc::ledger::store;

template <class R>
bool readAll(types::ByteView in, R& rec) {
  types::BytesReader r(in);
  return !rec.Read(r);
}

template <class R>
void roundTrip(types::ByteView in) {
  R rec;
  if (!readAll(in, rec)) return;
  types::Buffer b;
  if (rec.Write(b)) return;  // e.g. a round state without votes
  R back;
  if (!readAll(b.View(), back)) __builtin_trap();
  types::Buffer b2;
  if (back.Write(b2) || b2.Data() != b.Data()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  util::assert::SetQuietMode(true);
  const types::ByteView in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      roundTrip<SummaryInfo>(in);
      break;
    case 1:
      roundTrip<AliveFlags>(in);
      break;
    case 2:
      roundTrip<GuestsHolder>(in);
      break;
    case 3: {
      // A stored account record (and its summary record) under an address.
      auto space = std::make_shared<util::storage::MemStorageSpace>();
      AccountStorage t;
      t.SetStorage(space->Factory()());
      if (t.Open("acc", 1)) return 0;
      t.SetWritable(true);
      Address a{};
      const size_t half = in.size() / 2;
      (void)t.GetDataStorage()->Write(makeAddrKey(a), in.subspan(0, half));
      (void)t.GetDataStorage()->Write(MakeIdAddrKey(AccountSummaryPrefix, a), in.subspan(half));
      Result<AccountPtr> r = t.Read<AccountPtr>(a);
      if (r.ok()) {
        AccountPtr acc = *r;
        (void)acc->calculateAliveflagHash(5);
        (void)acc->GetConfirmingHashRound(7);
        (void)acc->hasAccountAtRound(9);
      }
      break;
    }
    case 4:
      roundTrip<RoundState>(in);
      break;
    case 5:
      roundTrip<IncentiveInfo>(in);
      break;
    case 6: {
      // An account proof from a peer, checked against a leaf.
      MerkleProof p;
      if (!readAll(in, p)) return 0;
      (void)p.VerifyProof(types::Digest{}, types::Digest{}, true);
      (void)p.VerifyProof(types::Digest{}, types::Digest{}, false);
      break;
    }
  }
  return 0;
}
