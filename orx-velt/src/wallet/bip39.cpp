/*
 * Converts entropy to a word phrase, a phrase to a seed, and a seed plus a path to a signing key.
 * A word's position in the list is its 11-bit value, so both directions depend on the list order.
 * The list and its reverse index are built once on first use and then only read. Bad input comes
 * back as a failed result, and the local buffers that hold key material are wiped on the way out.
 */
#include "wallet/bip39.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <cstring>
#include <map>

#include "wallet/keys.h"

namespace velt::wallet {

const std::vector<std::string>& bip39_words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    std::string cur;
    for (const char* p = bip39_english_text(); *p; ++p) {
      // Treating both characters as separators and skipping empty runs makes CRLF and blank lines
      // harmless.
      if (*p == '\n' || *p == '\r') {
        if (!cur.empty()) w.push_back(cur);
        cur.clear();
      } else {
        cur += *p;
      }
    }
    // Keeps the last word when the text does not end in a newline.
    if (!cur.empty()) w.push_back(cur);
    return w;
  }();
  return words;
}

namespace {
const std::map<std::string, int>& word_index() {
  static const std::map<std::string, int> idx = [] {
    std::map<std::string, int> m;
    const auto& w = bip39_words();
    for (size_t i = 0; i < w.size(); ++i) m[w[i]] = static_cast<int>(i);
    return m;
  }();
  return idx;
}

void hmac512(const uint8_t* key, size_t klen, const uint8_t* data, size_t dlen, uint8_t out[64]) {
  unsigned int len = 64;
  HMAC(EVP_sha512(), key, static_cast<int>(klen), data, dlen, out, &len);
}
}  // namespace

Res<std::string> entropy_to_mnemonic(const std::vector<uint8_t>& entropy) {
  size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0) return fail("entropy must be 16 to 32 bytes, a multiple of 4");
  uint8_t h[32];
  SHA256(entropy.data(), n, h);
  // One checksum bit follows for every 32 bits of entropy: 16 bytes give 128 + 4 = 132 bits, or 12
  // words, and 32 bytes give 256 + 8 = 264, or 24 words.
  size_t bits = n * 8 + n / 4;
  // Reads bits from the highest of each byte down, running on from the entropy into its hash as if
  // they were one string.
  auto bit = [&](size_t i) {
    uint8_t b = i < n * 8 ? entropy[i / 8] : h[(i - n * 8) / 8];
    return (b >> (7 - i % 8)) & 1;
  };
  std::string out;
  for (size_t w = 0; w < bits / 11; ++w) {
    int idx = 0;
    // Eleven bits give 0 to 2047, which stays within a list of 2048 words.
    for (size_t k = 0; k < 11; ++k) idx = (idx << 1) | bit(w * 11 + k);
    if (w) out += ' ';
    out += bip39_words()[static_cast<size_t>(idx)];
  }
  wipe(h, sizeof h);
  return out;
}

Res<std::array<uint8_t, 64>> mnemonic_to_seed(const std::string& phrase) {
  std::vector<int> idx;
  size_t start = 0;
  // Running one step past the end closes the last word without a trailing space. An empty phrase
  // therefore yields one empty word and fails.
  for (size_t i = 0; i <= phrase.size(); ++i) {
    if (i == phrase.size() || phrase[i] == ' ') {
      std::string w = phrase.substr(start, i - start);
      start = i + 1;
      auto it = word_index().find(w);
      if (it == word_index().end())
        return fail(w.empty() ? std::string("empty word (leading, trailing or doubled space)")
                              : "unknown word at position " + std::to_string(idx.size() + 1));
      idx.push_back(it->second);
    }
  }
  size_t words = idx.size();
  if (words != 12 && words != 15 && words != 18 && words != 21 && words != 24)
    return fail("invalid number of words: " + std::to_string(words));
  // Undoes the sizing above: 12 words are 132 bits, of which 132 / 33 = 4 are checksum, leaving
  // 128 bits or 16 bytes.
  size_t total_bits = words * 11, cs_bits = total_bits / 33, ent_bytes = (total_bits - cs_bits) / 8;
  std::vector<uint8_t> ent(ent_bytes + 1, 0);
  for (size_t b = 0; b < total_bits; ++b) {
    int v = (idx[b / 11] >> (10 - b % 11)) & 1;
    if (b < ent_bytes * 8) ent[b / 8] = static_cast<uint8_t>(ent[b / 8] | (v << (7 - b % 8)));
  }
  uint8_t h[32];
  SHA256(ent.data(), ent_bytes, h);
  for (size_t k = 0; k < cs_bits; ++k) {
    size_t b = ent_bytes * 8 + k;
    int v = (idx[b / 11] >> (10 - b % 11)) & 1;
    // The checksum is at most 8 bits, for 24 words, so the first hash byte is enough.
    if (v != ((h[0] >> (7 - k)) & 1)) {
      wipe(ent.data(), ent.size());
      return fail("invalid checksum");
    }
  }
  wipe(ent.data(), ent.size());
  std::array<uint8_t, 64> seed;
  const char salt[] = "mnemonic";
  // The seed is stretched from the phrase text, not from the decoded entropy, so the exact
  // spelling and spacing count. The salt length of 8 leaves out the terminating zero.
  PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()), reinterpret_cast<const unsigned char*>(salt), 8,
                    2048, EVP_sha512(), 64, seed.data());
  return seed;
}

Res<std::vector<uint32_t>> parse_derivation_path(const std::string& path) {
  if (path.empty() || path[0] != 'm') return fail("the path must start with \"m\"");
  std::vector<uint32_t> out;
  if (path.size() == 1) return out;
  if (path[1] != '/') return fail("expected \"/\" after \"m\"");
  size_t start = 2;
  // The end of the string closes the last step, so "m/" and "m/0/" fail on an empty step.
  for (size_t i = 2; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string step = path.substr(start, i - start);
    start = i + 1;
    bool hard = false;
    if (!step.empty() && (step.back() == '\'' || step.back() == 'h' || step.back() == 'H')) {
      hard = true;
      step.pop_back();
    }
    // Ten digits are enough for the largest index, 2147483647, and keep the sum below far from
    // overflowing 64 bits.
    if (step.empty() || step.size() > 10) return fail("invalid step \"" + path.substr(0, i) + "\"");
    uint64_t v = 0;
    for (char c : step) {
      if (c < '0' || c > '9') return fail("invalid step \"" + step + "\"");
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v >= 0x80000000ull) return fail("step " + step + " is out of range");
    // Bit 31 marks a hardened step, which is why plain numbers must stay below it: 44' becomes
    // 0x8000002C.
    out.push_back(static_cast<uint32_t>(v) | (hard ? 0x80000000u : 0));
  }
  return out;
}

Res<WalletSigner> derive_signer(const std::array<uint8_t, 64>& seed, const std::vector<uint32_t>& path) {
  uint8_t I[64];
  const char* master = "Bitcoin seed";
  hmac512(reinterpret_cast<const uint8_t*>(master), std::strlen(master), seed.data(), seed.size(), I);
  Bytes32 key, chain;
  // The left half of the HMAC output is the key, the right half the chain code; each step below
  // splits its output the same way.
  std::memcpy(key.data(), I, 32);
  std::memcpy(chain.data(), I + 32, 32);
  auto cleanup = [&] {
    wipe(I, sizeof I);
    wipe(key.data(), 32);
    wipe(chain.data(), 32);
  };
  if (!secp256k1_ec_seckey_verify(secp_context(), key.data())) {
    cleanup();
    return fail("derived master key is invalid");
  }
  for (uint32_t step : path) {
    uint8_t data[37];
    // A hardened step hashes a zero byte and the private key, a normal one the 33-byte compressed
    // public key. Either fills 33 bytes, and the index follows in big-endian order to make 37.
    if (step & 0x80000000u) {
      data[0] = 0;
      std::memcpy(data + 1, key.data(), 32);
    } else {
      secp256k1_pubkey pk;
      if (!secp256k1_ec_pubkey_create(secp_context(), &pk, key.data())) {
        cleanup();
        return fail("derivation failed");
      }
      size_t len = 33;
      secp256k1_ec_pubkey_serialize(secp_context(), data, &len, &pk, SECP256K1_EC_COMPRESSED);
    }
    data[33] = static_cast<uint8_t>(step >> 24);
    data[34] = static_cast<uint8_t>(step >> 16);
    data[35] = static_cast<uint8_t>(step >> 8);
    data[36] = static_cast<uint8_t>(step);
    hmac512(chain.data(), 32, data, sizeof data, I);
    wipe(data, sizeof data);
    Bytes32 tweak;
    std::memcpy(tweak.data(), I, 32);
    // Adds the tweak to the parent key in place, modulo the curve order. A tweak outside the valid
    // range or a zero sum ends the derivation instead of moving on to another index.
    if (!secp256k1_ec_seckey_verify(secp_context(), tweak.data()) || !secp256k1_ec_seckey_tweak_add(secp_context(), key.data(), tweak.data())) {
      wipe(tweak.data(), 32);
      cleanup();
      return fail("derivation produced an invalid key");
    }
    wipe(tweak.data(), 32);
    // Replaced only now, because the HMAC above had to be keyed with the parent's chain code.
    std::memcpy(chain.data(), I + 32, 32);
  }
  // The signer keeps its own copy of the key, so the local one can be wiped before the result is
  // checked.
  auto s = WalletSigner::from_key(key);
  cleanup();
  if (!s) return fail("derivation produced an invalid key");
  return s;
}

}  // namespace velt::wallet
