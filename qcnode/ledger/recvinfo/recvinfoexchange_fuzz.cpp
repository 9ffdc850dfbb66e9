// Receive-info exchange records from peers (hash lists and their answers, key
// sets and IBLT answers, snapshots, account lists and proofs, distributed
// rounds): the readers must refuse or accept any bytes without crashing or
// allocating beyond the input; what they accept writes back to bytes that
// read and write again unchanged.
#include <cstddef>
#include <cstdint>

#include "ledger/recvinfo/recvinfoexchange.h"
#include "types/core/roundtrip_fuzz.h"

namespace {

using namespace qc::ledger;
using namespace qc::ledger::recvinfo;
namespace types = qc::types;

// The hash-list answer writes confirmed clones: writing may refuse entries,
// and what it writes must read back.
void exchangeFuzzHashListDiff(types::ByteView in) {
  types::BytesReader r(in);
  RecvInfoHashListDiff d;
  if (d.Read(r)) return;
  d.hashRound = 0xFFFFFFFFu;
  types::Buffer b;
  if (d.Write(b)) return;
  types::BytesReader r2(b.View());
  RecvInfoHashListDiff back;
  if (back.Read(r2) || r2.Len() != 0) __builtin_trap();
}

// Key sets, then the IBLT answer read into them.
void exchangeFuzzKeySets(types::ByteView in) {
  types::BytesReader r(in);
  auto keys = std::make_shared<RecvDiffList>();
  if (keys->ReadKey(r)) return;
  types::Buffer b;
  if (keys->WriteKey(b)) __builtin_trap();
  RecvDiffList again;
  types::BytesReader r2(b.View());
  if (again.ReadKey(r2) || r2.Len() != 0) __builtin_trap();
  RecvInfoIbltDiff answer;
  answer.Diff = keys;
  (void)answer.Read(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const types::ByteView in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      (void)qc::types::FuzzRoundTripReadWrite<RecvInfoHashList>(in);
      break;
    case 1:
      exchangeFuzzHashListDiff(in);
      break;
    case 2:
      exchangeFuzzKeySets(in);
      break;
    case 3:
      (void)qc::types::FuzzRoundTripReadWrite<RecvInfoListSnapshot>(in);
      break;
    case 4:
      (void)qc::types::FuzzRoundTripReadWrite<AccountRecvList>(in);
      break;
    case 5:
      (void)qc::types::FuzzRoundTripReadWrite<AccountRecvListProof>(in);
      break;
    default:
      (void)qc::types::FuzzRoundTripReadWrite<DistributedRounds>(in);
      break;
  }
  return 0;
}
