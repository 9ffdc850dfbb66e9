// The round-trip check of the fuzz targets: a record that reads from peer
// bytes must write, read back from what it wrote to the last byte, and write
// the same bytes again.
#pragma once

#include "types/core/codec.h"

namespace qc::types {

// What a refused write of a record that read means.
enum class FuzzWriteRefusal {
  Allowed,  // a read record may hold what a writer refuses (it is never sent on)
  Fault,    // everything that reads must write
};

// Reads `in` into a fresh R with `read(rec, reader)` and writes it with
// `write(rec, buffer)` (both return an error value, empty on success); traps
// on any break of the round trip. Returns whether `in` read.
template <class R, class ReadFn, class WriteFn>
bool FuzzRoundTrip(ByteView in, ReadFn&& read, WriteFn&& write,
                   FuzzWriteRefusal refusal = FuzzWriteRefusal::Allowed) {
  BytesReader r(in);
  R first;
  if (read(first, r)) return false;
  Buffer once;
  if (write(first, once)) {
    if (refusal == FuzzWriteRefusal::Fault) __builtin_trap();
    return true;
  }
  BytesReader r2(once.View());
  R second;
  if (read(second, r2) || r2.Len() != 0) __builtin_trap();
  Buffer twice;
  if (write(second, twice) || twice.Data() != once.Data()) __builtin_trap();
  return true;
}

// The same for records with Unmarshal/Marshal members.
template <class R>
bool FuzzRoundTripMarshal(ByteView in, FuzzWriteRefusal refusal = FuzzWriteRefusal::Allowed) {
  return FuzzRoundTrip<R>(
      in, [](R& rec, BytesReader& r) { return rec.Unmarshal(r); }, [](const R& rec, Buffer& b) { return rec.Marshal(b); },
      refusal);
}

// The same for records with Read/Write members.
template <class R>
bool FuzzRoundTripReadWrite(ByteView in, FuzzWriteRefusal refusal = FuzzWriteRefusal::Allowed) {
  return FuzzRoundTrip<R>(
      in, [](R& rec, BytesReader& r) { return rec.Read(r); }, [](const R& rec, Buffer& b) { return rec.Write(b); },
      refusal);
}

}  // namespace qc::types
