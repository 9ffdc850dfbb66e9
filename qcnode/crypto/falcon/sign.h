// The Falcon signing engine.
//
// A falcon_sign context makes one signature: new, set seed, set private key,
// start, update (any number of times), generate once. The secret key is
// expanded into an FFT-form basis and an LDL tree; all randomness comes from
// the context's SHAKE256 generator, so the same seed, key and message give
// the same nonce and body. The expanded key and work space are wiped when
// the key is replaced and when the context is destroyed. One thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/falcon/fpr.h"
#include "crypto/falcon/frng.h"
#include "crypto/falcon/shake.h"

namespace qc::crypto::falcon {

struct falcon_sign {
  shake_context sc{};
  shake_context rng{};
  int seeded = 0;
  int flipped = 0;
  unsigned q = 0;
  unsigned logn = 0;
  unsigned ternary = 0;
  fpr* sk = nullptr;  // expanded key, sk_len values
  size_t sk_len = 0;
  fpr* tmp = nullptr;  // work space, tmp_len values
  size_t tmp_len = 0;
  std::unique_ptr<fpr[]> store;  // backs sk and tmp (taken from a pool of wiped buffers)
  ~falcon_sign();
};

std::unique_ptr<falcon_sign> falcon_sign_new();
void falcon_sign_set_seed(falcon_sign* fs, const void* seed, size_t len, int replace);
int rng_ready_fs(falcon_sign* fs);
int falcon_sign_set_private_key(falcon_sign* fs, const void* skey, size_t len);
int falcon_sign_start(falcon_sign* fs, void* r);
void falcon_sign_start_external_nonce(falcon_sign* fs, const void* r, size_t rlen);
void falcon_sign_update(falcon_sign* fs, const void* data, size_t len);
// Writes the body (header byte and encoded s2); its length, or 0.
size_t falcon_sign_generate(falcon_sign* fs, void* sig, size_t sig_max_len, int comp);

// Internal steps, exposed for tests.
inline size_t ffLDL_treesize(unsigned logn) { return size_t(logn + 1) << logn; }
int gaussian0_sampler(prng* p);
int BerExp(prng* p, fpr x);
int sampler(prng* p, fpr mu, fpr sigma);
fpr falcon_sigma();

}  // namespace qc::crypto::falcon
