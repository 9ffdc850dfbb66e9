// EncryptMsg + MsgIn of 1 KiB messages beside OpenSSL AES-256-CBC (encrypt
// and decrypt) of the same bytes with a fresh IV, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "crypto/rand/rand.h"
#include "network/peerxnet/msgx/msgx.h"

namespace qc::network::peerxnet::msgx {
namespace {

constexpr size_t kSize = 1024;

void BM_EnvelopeRoundTrip1KiB(benchmark::State& st) {
  // The switches are process-wide, so they are set here rather than assumed: the body must be
  // encrypted, and without compression, for the figure to be comparable with the plain AES run
  // below.
  pxenv::ENCRYPT_MSG = true;
  pxenv::COMPRESS_MSG = false;
  const krypto::Cipher key = krypto::AesNewCipher(types::Bytes(32, 7));
  netsub::nodeid::NodeID me{};
  me[0] = 1;
  Msg m;
  m.Type = pxenv::CMD_UPDATE_NODE;
  m.SenderID = me.AsBinStr();
  m.Content = DataSlice::FromBytes(types::Bytes(kSize, 0x5A));
  // Built once outside the loop, so the time measured is EncryptMsg plus MsgIn and leaves out
  // MsgOut.
  auto pm = MsgOut(m);
  for (auto _ : st) {
    auto body = EncryptMsg(*pm, key.get());
    auto back = MsgIn(body->Chunks()[0], key.get(), me);
    benchmark::DoNotOptimize(back);
  }
  // Counts the 1024 content bytes once per iteration, although they are both encrypted and
  // decrypted. The OpenSSL run counts the same way, so the two rates compare directly.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_EnvelopeRoundTrip1KiB);

void BM_OpenSSLAes256CbcRoundTrip1KiB(benchmark::State& st) {
  const types::Bytes key(32, 7), plain(kSize + 48, 0x5A);  // the message with its 37-byte header, padded
  types::Bytes ct(plain.size() + 16), back(plain.size() + 16);
  uint8_t iv[16];
  for (auto _ : st) {
    (void)crypto::rand::ReadFull(crypto::rand::Reader(), iv);
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    EVP_EncryptInit_ex(e, EVP_aes_256_cbc(), nullptr, key.data(), iv);
    // With padding off the input must be whole 16-byte blocks: 1024 + 37 = 1061 rounds up to 1072,
    // which is 67 blocks. The ciphertext is then as long as the plaintext, so plain.size() also
    // serves as the decrypt length.
    EVP_CIPHER_CTX_set_padding(e, 0);
    EVP_EncryptUpdate(e, ct.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(e, ct.data() + n, &f);
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(d, EVP_aes_256_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(d, 0);
    EVP_DecryptUpdate(d, back.data(), &n, ct.data(), static_cast<int>(plain.size()));
    EVP_DecryptFinal_ex(d, back.data() + n, &f);
    EVP_CIPHER_CTX_free(d);
    benchmark::DoNotOptimize(back.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_OpenSSLAes256CbcRoundTrip1KiB);

}  // namespace
}  // namespace qc::network::peerxnet::msgx
