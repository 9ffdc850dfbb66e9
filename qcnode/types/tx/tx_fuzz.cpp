// Fuzzes the transaction readers: the stored form (ReadTx), its base64 text
// and the JSON form. No crash and bounded allocation on any input; whatever
// reads back without error writes out and reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/core/addresscodec.h"
#include "types/tx/tx.h"

using namespace qc::types;

namespace {

void checkStable(const TxData& tx) {
  Buffer once;
  if (WriteTx(&tx, once)) return;  // e.g. a jump distance without link can be read but not written
  BytesReader r(once.View());
  auto [again, err] = ReadTx(r);
  if (err || !again) std::abort();
  Buffer twice;
  if (WriteTx(again.get(), twice) || twice.Data() != once.Data()) std::abort();
  (void)calculateTxHash(*again, false);
  (void)CalculateLinkHash(again.get());
  auto js = MarshalTxJSON(*again);
  if (js.ok()) (void)UnmarshalJsonToTx(*js);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  ByteView in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  if (mode == 0) {
    BytesReader r(in);
    auto [tx, err] = ReadTx(r);
    if (!err && tx) checkStable(*tx);
  } else if (mode == 1) {
    auto [tx, err] = UnmarshalBase64ToTx(text);
    if (!err && tx) checkStable(*tx);
  } else {
    auto [tx, err] = UnmarshalJsonToTx(text);
    if (!err && tx) checkStable(*tx);
  }
  return 0;
}
