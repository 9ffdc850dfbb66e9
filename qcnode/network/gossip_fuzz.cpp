// The records peers send about gossip and time from outside bytes: the key
// lists of pull-gossip notices and requests, and the time-sync record. A
// record that reads writes back to the bytes it was read from.
#include <cstddef>
#include <cstdint>

#include "network/gossip.h"
#include "network/nettimer.h"

using namespace qc::network;

namespace {

template <class R>
void roundTrip(qc::types::ByteView in) {
  qc::types::BytesReader r(in);
  R rec;
  if (rec.Read(r)) return;
  qc::types::Buffer w;
  if (rec.Write(w)) __builtin_trap();
  const size_t used = r.Offset();
  // The key count may be written in a longer form than needed; compare what
  // follows it.
  if constexpr (std::is_same_v<R, msgSyncTime>) {
    if (w.Len() != used || !std::equal(w.View().begin(), w.View().end(), in.begin())) __builtin_trap();
  } else {
    if (w.Len() > used) __builtin_trap();
    qc::types::BytesReader r2(w.View());
    R back;
    if (back.Read(r2) || back.keys != rec.keys || back.newPos != rec.newPos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const qc::types::ByteView in(data + 1, size - 1);
  if (data[0] & 1) roundTrip<msgSyncTime>(in);
  else roundTrip<msgKeys>(in);
  return 0;
}
