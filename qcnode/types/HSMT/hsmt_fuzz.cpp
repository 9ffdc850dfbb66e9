// Reads peer bytes as a jump-link proof and checks it against a fixed object:
// no crash, no over-read, whatever the proof holds.
#include <cstddef>
#include <cstdint>

#include "types/HSMT/hsmt.h"

namespace {
struct Obj {
  int32_t height;
  qc::types::Digest prev, jump, self;
  uint8_t dist;
};
struct Traits {
  using P = const Obj*;
  static bool IsNil(const P& o) { return !o; }
  static int32_t GetIndex(const P& o) { return o->height; }
  static qc::types::Digest GetIndexHash(const P& o) { return qc::types::HSMT::detail::IndexDigest(static_cast<uint32_t>(o->height)); }
  static int32_t GetPrevIndex(const P& o) { return o->height - 1; }
  static const qc::types::Digest& GetPrevLink(const P& o) { return o->prev; }
  // Not null even when dist is 0, so VerifyObjJumpLink does not take its early "no jump link" exit
  // and goes on to examine the proof.
  static const qc::types::Digest* GetJumpLink(const P& o) { return &o->jump; }
  static uint8_t GetJumpDist(const P& o) { return o->dist; }
  static qc::types::Digest CalculateObjHash(const P& o) { return o->self; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qc::types::HSMT::JumpLinkProof p;
  qc::types::BytesReader r({data + 1, size - 1});
  if (p.Read(r)) return 0;
  // The first input byte picks the object, the rest is the proof. Heights run from 1000 to 1255
  // and distances from 0 to 11: 10 and 11 are refused by Pow10, 4 to 9 reach below index 0, and 0
  // to 3 get as far as hashing. Byte 15, for example, gives height 1015, distance 3 and target 15.
  const Obj o{1000 + data[0], {}, {}, {}, static_cast<uint8_t>(data[0] % 12)};
  (void)qc::types::HSMT::Chain<const Obj*, int32_t, Traits>::VerifyObjJumpLink(&o, &p);
  qc::types::Buffer w;
  (void)p.Write(w);
  return 0;
}
