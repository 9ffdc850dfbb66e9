// Transaction, receipt, header and block decoders on arbitrary input: no
// crash; accepted transactions and headers re-encode to their input.
#include <cstdint>
#include <cstdlib>

#include "vmengine/evmengine/evm/core/types/block.h"

namespace types = qc::vmengine::evmengine::evm::core::types;
namespace rlp = qc::vmengine::evmengine::evm::rlp;

// Feeds the same bytes to each decoder in turn, with a fresh object per attempt so that a partly
// filled result cannot affect the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> orig(data, data + size);
  types::Transaction tx;
  // No error means the input was accepted. It must then be the one encoding of that transaction;
  // abort turns a difference into a reported crash.
  if (!tx.UnmarshalBinary(in)) {
    auto out = tx.MarshalBinary();
    if (!out.ok() || *out != orig) abort();
    (void)tx.GetHash();
    (void)tx.MarshalJSON();
  }
  // Receipts are only decoded, not compared with their input.
  types::Receipt r;
  (void)r.UnmarshalBinary(in);
  types::ReceiptForStorage st;
  (void)rlp::DecodeBytes(in, &st);
  types::Header h;
  if (!rlp::DecodeBytes(in, &h)) {
    auto out = rlp::EncodeToBytes(h);
    if (!out.ok() || *out != orig) abort();
  }
  types::Block b;
  if (!rlp::DecodeBytes(in, &b)) (void)b.GetHash();
  // The explicit size keeps zero bytes inside the text.
  std::string text(reinterpret_cast<const char*>(data), size);
  types::Transaction jt;
  (void)jt.UnmarshalJSON(text);
  types::Header jh;
  (void)jh.UnmarshalJSON(text);
  types::Receipt jr;
  (void)jr.UnmarshalJSON(text);
  return 0;
}
