/*
 * Runs searches over small tables and checks their results with VerifyProofOfWork. The helper
 * search turns the two callbacks into one blocking call, so each test reads as a plain sequence.
 * Inputs and table seed are fixed, so apart from the timing of the expiry test the results repeat
 * from run to run.
 */
#include "crypto/pow/pow.h"

#include <gtest/gtest.h>

#include <future>

namespace qc::crypto::pow {
namespace {

struct Outcome {
  bool expired = false;
  uint64_t nonce = 0;
  Error err;
};

Outcome search(MemPow& mp, const std::vector<uint8_t>& in, uint64_t threshold, int access,
               std::chrono::nanoseconds limit = std::chrono::seconds(60)) {
  // Held by a shared pointer because std::function needs copyable callables and a promise can only
  // be moved. A second set_value would throw, so an answer through both callbacks would not go
  // unnoticed.
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  mp.FindProofOfWorkWithinTime(
      in, threshold, access, limit, [p](uint64_t n, Error e) { p->set_value(Outcome{false, n, e}); },
      [p] { p->set_value(Outcome{true, 0, Error()}); });
  return f.get();
}

std::vector<uint8_t> input(uint8_t seed, size_t len) {
  std::vector<uint8_t> v(len);
  // Seed 1 gives 13, 20, 27 and so on, modulo 256.
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed * 13 + i * 7);
  return v;
}

// To exceed this a digest needs its top 12 bits set, about 1 nonce in 4096, so a table of 2^16
// entries holds around 16 hits.
constexpr uint64_t kThreshold = 0xFFF0000000000000ULL;

TEST(MemPow, FoundNonceVerifies) {
  MemPow mp;
  mp.Init(1 << 16, true);
  for (uint8_t s = 0; s < 4; ++s) {
    auto in = input(s, 40 + s);
    Outcome o = search(mp, in, kThreshold, 10);
    ASSERT_FALSE(o.expired);
    ASSERT_FALSE(o.err) << o.err.text();
    EXPECT_TRUE(mp.VerifyProofOfWork(in, kThreshold, 10, o.nonce));
    EXPECT_TRUE(mp.VerifyProofOfWork(in, kThreshold, 10, o.nonce));  // the table never changes
    // One more step ends the walk on another value, which would pass only about once in 4096.
    EXPECT_FALSE(mp.VerifyProofOfWork(in, kThreshold, 11, o.nonce));
    EXPECT_FALSE(mp.VerifyProofOfWork(in, 0xFFFFFFFFFFFFFFFFULL, 10, o.nonce));
  }
}

TEST(MemPow, ThresholdExtremes) {
  MemPow mp;
  mp.Init(1 << 10, false);  // built lazily by the first search
  auto in = input(9, 64);
  // Nothing exceeds this threshold, so all 1024 nonces are tried and the search ends with the
  // error, not with an expiry.
  Outcome none = search(mp, in, 0xFFFFFFFFFFFFFFFFULL, 10);
  ASSERT_FALSE(none.expired);
  EXPECT_EQ(none.err.text(), "Nonce not found");
  EXPECT_EQ(none.nonce, 0u);
  Outcome easy = search(mp, in, 0, 10);
  EXPECT_FALSE(easy.err);
  EXPECT_EQ(easy.nonce, 0u);
}

TEST(MemPow, ExpiresWhenTheLimitRunsOut) {
  MemPow mp;
  mp.Init(1 << 20, true);
  // Nothing can pass, so the search ends by expiry or at the end of the table; 2^20 nonces give
  // the timer ample time to come first.
  Outcome o = search(mp, input(3, 50), 0xFFFFFFFFFFFFFFFFULL, 10, std::chrono::nanoseconds(0));
  EXPECT_TRUE(o.expired);
}

TEST(MemPow, WalkDependsOnTheWholeInput) {
  MemPow mp;
  mp.Init(1 << 12, true);
  auto a = input(1, 64), b = a;
  b[50] ^= 1;  // same first 32 bytes
  // About every second nonce passes, so a differing walk shows with a chance near one half per
  // nonce and is all but certain within 64.
  const uint64_t half = 0x8000000000000000ULL;
  bool differ = false;
  for (uint64_t n = 0; n < 64; ++n) {
    // With no steps the digest is not used and only the equal first 32 bytes count, so both inputs
    // must agree.
    EXPECT_EQ(mp.VerifyProofOfWork(a, half, 0, n), mp.VerifyProofOfWork(b, half, 0, n));
    differ |= mp.VerifyProofOfWork(a, half, 10, n) != mp.VerifyProofOfWork(b, half, 10, n);
  }
  EXPECT_TRUE(differ);
}

TEST(MemPow, ShortInputsArePadded) {
  MemPow mp;
  mp.Init(1 << 16, true);
  std::vector<uint8_t> shortIn = {1, 2, 3, 4, 5};
  Outcome o = search(mp, shortIn, kThreshold, 10);
  ASSERT_FALSE(o.err);
  EXPECT_TRUE(mp.VerifyProofOfWork(shortIn, kThreshold, 10, o.nonce));
  // An empty input is hashed as 32 zero bytes, and a threshold of 0 accepts practically any nonce.
  EXPECT_FALSE(search(mp, {}, 0, 3).err);
}

}  // namespace
}  // namespace qc::crypto::pow
