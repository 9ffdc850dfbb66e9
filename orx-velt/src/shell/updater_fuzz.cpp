// Outside bytes as the update endpoint's release record and as a minisign
// public key, signature and package. Mode byte:
//   0: the whole input is a release record (parse_release);
//   1: three NUL-separated parts are the key's and the signature's Base64
//      text and the package;
//   2: the input chooses the package, the trusted comment, the algorithm
//      ("Ed" or "ED") and at most one byte to change of a signature made
//      here with a fixed key: it must verify when nothing was changed, and
//      must not when a signed byte was.
// No crash in any mode.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/updater.h"

using namespace velt;
using namespace velt::shell;

namespace {

std::string b64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the NUL
  return out;
}

struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  std::string file_b64;
  Key() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pk, sk, seed);
    std::string bin = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    file_b64 = b64("untrusted comment: minisign public key\n" + b64(bin) + "\n");
  }
  std::string sign(std::string_view msg) const {
    unsigned char s[crypto_sign_BYTES];
    crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return std::string(reinterpret_cast<const char*>(s), sizeof s);
  }
};

void signed_case(const Key& key, std::string_view in) {
  if (in.size() < 4) return;
  const bool prehashed = in[0] & 1;
  const uint8_t field = static_cast<uint8_t>(in[1]) % 4;  // 0: none, 1: signature, 2: global signature, 3: package
  const uint8_t pos = static_cast<uint8_t>(in[2]);
  const uint8_t comment_len = static_cast<uint8_t>(in[3]);
  in.remove_prefix(4);
  std::string comment(in.substr(0, comment_len));
  for (char& c : comment)
    if (c == '\n' || c == '\r') c = ' ';  // one line
  in.remove_prefix(std::min<size_t>(comment_len, in.size()));
  std::string package(in);

  std::string msg = package;
  if (prehashed) {
    unsigned char h[64];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
    msg.assign(reinterpret_cast<const char*>(h), sizeof h);
  }
  std::string sig = key.sign(msg);
  std::string global = key.sign(sig + comment);
  std::string tampered_pkg = package;
  bool changed = true;
  if (field == 1) sig[pos % sig.size()] ^= 1;
  else if (field == 2) global[pos % global.size()] ^= 1;
  else if (field == 3 && !package.empty()) tampered_pkg[pos % package.size()] ^= 1;
  else changed = false;
  std::string sig_bin = std::string(prehashed ? "ED" : "Ed") + key.id + sig;
  std::string sig_file = "untrusted comment: signature\n" + b64(sig_bin) + "\ntrusted comment: " + comment + "\n" +
                         b64(global) + "\n";
  Status st = verify_minisign(key.file_b64, b64(sig_file), tampered_pkg);
  if (st.ok() == changed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Key key;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = parse_release(in, "linux-x86_64");
      if (r && (r->raw_json != in)) std::abort();
      break;
    }
    case 1: {
      size_t a = in.find('\0'), b = a == std::string_view::npos ? a : in.find('\0', a + 1);
      if (b == std::string_view::npos) return 0;
      (void)verify_minisign(std::string(in.substr(0, a)), std::string(in.substr(a + 1, b - a - 1)), in.substr(b + 1));
      break;
    }
    default:
      signed_case(key, in);
  }
  return 0;
}
