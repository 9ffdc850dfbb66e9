// qcnode-sign: the client's signing step of a two-step proposal. It reads a
// secret key text (as debug_getKeys or debug_createAccount answer it: the
// algorithm byte and the key in base32 with a CRC-16) from standard input,
// signs the 32 bytes of the transaction hash given as its argument (the
// base64 `Hash` of the first step) and prints the signature text that the
// second step takes as `Sig`. The key never appears on the command line.
#include <iostream>
#include <iterator>
#include <string>

#include "types/digest.h"
#include "types/flexkey.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::cerr << "usage: printf '%s' SECRET_KEY | qcnode-sign HASH\n"
                 "  prints the signature of HASH (base64, 32 bytes) by the secret key read from standard input\n";
    return 2;
  }
  std::string key((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
  qc::types::FlexSecretKey sk;
  if (qc::Error e = sk.DecodeFromString(key)) {
    std::cerr << "qcnode-sign: the secret key does not decode: " << e.text() << "\n";
    return 1;
  }
  qc::types::Digest hash{};
  if (qc::Error e = hash.DecodeFromString(argv[1])) {
    std::cerr << "qcnode-sign: the hash does not decode (want the base64 Hash of the first step): " << e.text() << "\n";
    return 1;
  }
  auto sig = sk.Sign(hash);
  if (!sig.ok()) {
    std::cerr << "qcnode-sign: signing failed: " << sig.error().text() << "\n";
    return 1;
  }
  std::cout << sig->EncodeToString() << "\n";
  return 0;
}
