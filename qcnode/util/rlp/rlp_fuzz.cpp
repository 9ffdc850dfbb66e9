// Decodes arbitrary bytes into a nested record; whatever decodes must encode
// back to the very same bytes, since only canonical input is accepted.
#include <cstdlib>

#include "util/rlp/rlp.h"

namespace {
using namespace qc::util::rlp;

struct FuzzId {
  uint32_t Round = 0;
  uint16_t Branch = 0;
  Bytes Key;
  static constexpr const char* kRlpName = "fuzz.Id";
  static constexpr auto kRlpFields =
      std::make_tuple(Field("Round", &FuzzId::Round), Field("Branch", &FuzzId::Branch), Field("Key", &FuzzId::Key));
};
// Mixes the shapes a record can hold: an integer, a bool, a nested record, a list of exactly four
// strings, a two-byte string and a tail that takes the elements left over.
struct FuzzRec {
  uint64_t A = 0;
  bool B = false;
  FuzzId I;
  std::array<Bytes, 4> Arr;
  std::array<uint8_t, 2> Fixed{};
  std::vector<FuzzId> Tail;
  static constexpr const char* kRlpName = "fuzz.Rec";
  static constexpr auto kRlpFields =
      std::make_tuple(Field("A", &FuzzRec::A), Field("B", &FuzzRec::B), Field("I", &FuzzRec::I), Field("Arr", &FuzzRec::Arr),
                      Field("Fixed", &FuzzRec::Fixed), Field("Tail", &FuzzRec::Tail, "tail"));
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  (void)CountValues(in);
  (void)SplitList(in);
  FuzzRec r;
  // An Error is true on failure, so the body runs only for input that decoded. A failed encode
  // aborts too, as a decoded record must be encodable.
  if (!DecodeBytes(in, &r)) {
    auto e = EncodeToBytes(r);
    if (!e.ok() || *e != Bytes(data, data + size)) std::abort();
  }
  std::vector<FuzzId> ids;
  if (!DecodeBytes(in, &ids)) {
    auto e = EncodeToBytes(ids);
    if (!e.ok() || *e != Bytes(data, data + size)) std::abort();
  }
  // A RawValue holds the encoded bytes themselves, so it is compared with the input directly,
  // without encoding it again.
  RawValue raw;
  if (!DecodeBytes(in, &raw) && raw != Bytes(data, data + size)) std::abort();
  return 0;
}
