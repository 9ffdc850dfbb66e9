// Outside bytes as the wallet's key texts (the first byte picks):
//   0: a private key; 1: a hash in hex; 2: a mnemonic phrase;
//   3: a derivation path (derived from a fixed seed when it parses);
//   4: entropy whose mnemonic, with at most one word replaced as the input
//      says, is checked again and turned into a key along the default path.
// No crash; accepted keys and hashes print back to their own text, and a
// phrase made from entropy is always accepted.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wallet/bip39.h"
#include "wallet/keys.h"

using namespace velt::wallet;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void from_entropy(const std::string& in) {
  if (in.size() < 3) return;
  const size_t len = 16 + 4 * (static_cast<uint8_t>(in[0]) % 5);
  const uint16_t word = static_cast<uint16_t>((static_cast<uint8_t>(in[1]) << 8 | static_cast<uint8_t>(in[2])) % 2048);
  const size_t slot = static_cast<uint8_t>(in[0]) / 5;  // which word to replace (none when past the end)
  std::vector<uint8_t> entropy(in.begin() + 3, in.end());
  entropy.resize(len);
  auto phrase = entropy_to_mnemonic(entropy);
  if (!phrase) std::abort();
  auto seed = mnemonic_to_seed(*phrase);
  if (!seed) std::abort();
  std::vector<std::string> words;
  for (size_t p = 0; p <= phrase->size();) {
    size_t e = phrase->find(' ', p);
    if (e == std::string::npos) e = phrase->size();
    words.push_back(phrase->substr(p, e - p));
    p = e + 1;
  }
  if (slot < words.size()) {
    words[slot] = bip39_words()[word];
    std::string changed;
    for (const auto& w : words) changed += (changed.empty() ? "" : " ") + w;
    (void)mnemonic_to_seed(changed);  // the checksum decides
  }
  auto path = parse_derivation_path(kDefaultDerivationPath);
  if (!path || !derive_signer(*seed, *path)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto k = parse_private_key(text)) {
        std::string body = text.size() == 66 ? text.substr(2) : text;
        if (k->secret_text() != "0x" + lower(body)) std::abort();
        auto again = parse_private_key(k->secret_text());
        if (!again || again->address_text() != k->address_text()) std::abort();
      }
      break;
    case 1:
      if (auto h = decode_hash_hex(text)) {
        size_t start = 0;
        while (text.compare(start, 2, "0x") == 0) start += 2;
        if (hex_lower(h->data(), h->size()) != lower(text.substr(start))) std::abort();
      }
      break;
    case 2:
      if (text.size() < 1024) (void)mnemonic_to_seed(text);
      break;
    case 3:
      if (auto p = parse_derivation_path(text); p && p->size() <= 16) {
        static const std::array<uint8_t, 64> seed = {1, 2, 3};
        (void)derive_signer(seed, *p);
      }
      break;
    default:
      from_entropy(text);
  }
  return 0;
}
