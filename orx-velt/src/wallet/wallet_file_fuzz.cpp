// Outside bytes as the text of the wallet file and as Base64. No crash; an
// accepted file written again in its canonical form reads back to the same
// parts, and accepted Base64 is canonical (it encodes back to itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wallet/wallet_file.h"

using namespace velt::wallet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto w = parse_wallet_file(text)) {
    if (w->nonce.size() != 12) std::abort();
    const std::string again = "{\"salt\":\"" + base64_encode(w->salt.data(), w->salt.size()) + "\",\"nonce\":\"" +
                              base64_encode(w->nonce.data(), w->nonce.size()) + "\",\"ciphertext\":\"" +
                              base64_encode(w->ciphertext.data(), w->ciphertext.size()) + "\"}";
    auto back = parse_wallet_file(again);
    if (!back || back->salt != w->salt || back->nonce != w->nonce || back->ciphertext != w->ciphertext) std::abort();
  }
  if (auto d = base64_decode(text)) {
    if (base64_encode(d->data(), d->size()) != text) std::abort();
  }
  return 0;
}
