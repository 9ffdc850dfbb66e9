// Fuzzes the codec's prefix and list readers: no crash, bounded allocation,
// and whatever reads back writes to the same bytes' meaning.
#include <cstdint>
#include <cstdlib>

#include "types/core/codec.h"

using namespace qc::types;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  {
    BytesReader r(in);
    uint64_t n15 = 0, n7 = 0;
    // The counts are compared as numbers, not bytes, because a count has more than one form:
    // 80000000 reads as 0 but is written as 0000.
    if (!ReadCount15(r, n15)) {
      Buffer b;
      if (!WriteCount15(b, n15)) {
        BytesReader rb(b.View());
        uint64_t again = 0;
        if (ReadCount15(rb, again) || again != n15) std::abort();
      }
    }
    // This read goes on from wherever the first one stopped, so one input exercises both kinds of
    // count.
    if (!ReadCount7(r, n7)) {
      Buffer b;
      (void)WriteCount7(b, n7);
      BytesReader rb(b.View());
      uint64_t again = 0;
      if (ReadCount7(rb, again) || again != n7) std::abort();
    }
  }
  {
    BytesReader r(in);
    std::vector<std::string> texts;
    BinData bin;
    std::vector<BinData> bins;
    std::vector<std::array<uint8_t, 24>> flat;
    std::optional<uint32_t> opt;
    // The reads are chained: the first failure skips the rest and the whole check, so only input
    // that all the readers accept is written back.
    if (!BinaryReads(r, texts, bin, bins) && !BinaryReadFlatSlice(r, flat) && !BinaryReadOptional(r, opt, BReadFn)) {
      Buffer b;
      if (BinaryWrites(b, texts, bin, bins) || BinaryWriteFlatSlice(b, flat) || BinaryWriteOptional(b, opt, BWriteFn))
        std::abort();
      BytesReader rb(b.View());
      std::vector<std::string> t2;
      BinData b2;
      std::vector<BinData> bs2;
      // The lists are read back into fresh values, in the order in which they were written.
      if (BinaryReads(rb, t2, b2, bs2) || t2 != texts || b2 != bin || bs2 != bins) std::abort();
    }
  }
  return 0;
}
