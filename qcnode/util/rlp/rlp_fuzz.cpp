// Decodes arbitrary bytes into a nested record; whatever decodes must encode
// back to the very same bytes, since only canonical input is accepted.
#include <cstdlib>

#include "util/rlp/rlp.h"

namespace {
using namespace qc::util::rlp;

struct Id {
  uint32_t Round = 0;
  uint16_t Branch = 0;
  Bytes Key;
  static constexpr const char* kRlpName = "fuzz.Id";
  static constexpr auto kRlpFields =
      std::make_tuple(Field("Round", &Id::Round), Field("Branch", &Id::Branch), Field("Key", &Id::Key));
};
struct Rec {
  uint64_t A = 0;
  bool B = false;
  Id I;
  std::array<Bytes, 4> Arr;
  std::array<uint8_t, 2> Fixed{};
  std::vector<Id> Tail;
  static constexpr const char* kRlpName = "fuzz.Rec";
  static constexpr auto kRlpFields =
      std::make_tuple(Field("A", &Rec::A), Field("B", &Rec::B), Field("I", &Rec::I), Field("Arr", &Rec::Arr),
                      Field("Fixed", &Rec::Fixed), Field("Tail", &Rec::Tail, "tail"));
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  (void)CountValues(in);
  (void)SplitList(in);
  Rec r;
  if (!DecodeBytes(in, &r)) {
    auto e = EncodeToBytes(r);
    if (!e.ok() || *e != Bytes(data, data + size)) std::abort();
  }
  std::vector<Id> ids;
  if (!DecodeBytes(in, &ids)) {
    auto e = EncodeToBytes(ids);
    if (!e.ok() || *e != Bytes(data, data + size)) std::abort();
  }
  RawValue raw;
  if (!DecodeBytes(in, &raw) && raw != Bytes(data, data + size)) std::abort();
  return 0;
}
