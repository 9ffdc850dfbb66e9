/*
 * Checks the VRF against keys and hashes made by libsodium: proofs repeat and verify, altered
 * inputs are refused, and fixed inputs give fixed bytes. The first two tests draw a fresh random
 * key on each run, while the last derives its key from a constant seed so that its outputs can be
 * compared with stored hex. The rejection cases are gathered in a table and run in one loop, each
 * labelled by the name printed on failure.
 */
#include "crypto/vrf/vrf.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

namespace qc::crypto::vrf {
namespace {

struct Key {
  std::array<uint8_t, 64> sk;
  std::array<uint8_t, 32> pk;
};

Key newKey() {
  Key k;
  EXPECT_EQ(sodium_init() >= 0, true);
  crypto_sign_keypair(k.pk.data(), k.sk.data());
  return k;
}

TEST(Ed25519Vrf, DeterministicAndVerifies) {
  Key k = newKey();
  for (std::vector<uint8_t> msg : {std::vector<uint8_t>{}, std::vector<uint8_t>{'x'}, std::vector<uint8_t>(500, 3)}) {
    auto a = Prove(k.sk, msg);
    auto b = Prove(k.sk, msg);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->Value, b->Value);
    EXPECT_EQ(a->Proof, b->Proof);
    EXPECT_TRUE(Verify(k.pk, msg, a->Value, a->Proof));
    // An appended zero byte gives a different message, so the value has to change; for the empty
    // message this compares no bytes with one zero byte.
    auto other = msg;
    other.push_back(0);
    auto c = Prove(k.sk, other);
    EXPECT_NE(c->Value, a->Value);
  }
}

// Starts from one valid proof and changes a single input per case, except where the value has to
// follow the proof to get past the first comparison.
TEST(Ed25519Vrf, Rejections) {
  Key k = newKey(), k2 = newKey();
  std::vector<uint8_t> msg = {'r', 'o', 'u', 'n', 'd'};
  auto p = Prove(k.sk, msg);
  ASSERT_TRUE(p.ok());
  std::vector<uint8_t> proof(p->Proof.begin(), p->Proof.end()), value(p->Value.begin(), p->Value.end());
  std::vector<uint8_t> pk(k.pk.begin(), k.pk.end());
  auto shorter = [](std::vector<uint8_t> v) { v.pop_back(); return v; };
  auto longer = [](std::vector<uint8_t> v) { v.push_back(0); return v; };
  struct Case {
    const char* name;
    std::vector<uint8_t> pk, msg, value, proof;
  };
  std::vector<Case> cases = {
      {"proof 95", pk, msg, value, shorter(proof)}, {"proof 97", pk, msg, value, longer(proof)},
      {"value 31", pk, msg, shorter(value), proof}, {"pk 33", longer(pk), msg, value, proof},
      {"other key", std::vector<uint8_t>(k2.pk.begin(), k2.pk.end()), msg, value, proof},
  };
  // One flipped bit in s, t, ii, the message, the key or the value.
  for (size_t bit : {0u, 100u, 255u, 256u, 300u, 511u, 512u, 700u}) {
    auto bad = proof;
    // Bits 0 to 255 fall in s, 256 to 511 in t and the rest in ii: bit 300 is bit 4 of byte 37,
    // inside t.
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    cases.push_back({"flipped proof bit", pk, msg, value, bad});
  }
  auto badMsg = msg;
  badMsg[2] ^= 0x20;
  cases.push_back({"flipped message bit", pk, badMsg, value, proof});
  auto badPk = pk;
  badPk[7] ^= 1;
  cases.push_back({"flipped key bit", badPk, msg, value, proof});
  auto badValue = value;
  badValue[31] ^= 0x80;
  cases.push_back({"flipped value bit", pk, msg, badValue, proof});
  // ii replaced by the identity encoding (with the matching value).
  auto idProof = proof;
  // The identity has x = 0 and y = 1, encoded as a one followed by 31 zero bytes. The value is
  // hashed again from it below, so the refusal has to come from a step after the value comparison.
  std::fill(idProof.begin() + 64, idProof.end(), 0);
  idProof[64] = 1;
  std::array<uint8_t, 64> h;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, idProof.data() + 64, 32);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_final(&st, h.data());
  cases.push_back({"identity ii", pk, msg, std::vector<uint8_t>(h.begin(), h.begin() + 32), idProof});
  // A small-order public key, and a non-canonical one.
  std::vector<uint8_t> smallOrder(32, 0);
  smallOrder[0] = 1;
  cases.push_back({"identity key", smallOrder, msg, value, proof});
  // EC FF … FF 7F is 2^255 − 20 in little-endian order, which is −1 in the field; the point (0,
  // −1) has order 2.
  std::vector<uint8_t> minusOne(32, 0xFF);
  minusOne[0] = 0xEC;
  minusOne[31] = 0x7F;
  cases.push_back({"order-2 key", minusOne, msg, value, proof});
  auto nonCanonical = pk;
  // Flipping the sign bit keeps y and selects −x, so the bytes decode to the negated key.
  nonCanonical[31] ^= 0x80;  // the other x
  cases.push_back({"negated key", nonCanonical, msg, value, proof});
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.pk, c.msg, c.value, c.proof)) << c.name;
  // The unchanged inputs still verify, which shows that the refusals above come from the changes.
  EXPECT_TRUE(Verify(pk, msg, value, proof));
  EXPECT_FALSE(Prove(std::vector<uint8_t>(31, 1), msg).ok());
}

}  // namespace
}  // namespace qc::crypto::vrf

namespace qc::crypto::vrf {
namespace {

std::string hexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// Outputs frozen as the earlier point arithmetic gave them: a faster
// arithmetic must keep every value and proof.
TEST(Ed25519Vrf, FrozenOutputs) {
  ASSERT_GE(sodium_init(), 0);
  std::array<uint8_t, 32> seed, pk;
  std::array<uint8_t, 64> sk;
  // The seed bytes run 1, 8, 15 and so on up to 218, so no value wraps.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  struct Case {
    std::vector<uint8_t> msg;
    const char* value;
    const char* proof;
  } cases[] = {
      {{},
       "f46801d30a1d3524efaf1087aafe3445ef92cbe5b39394c58ab356621d9791f8",
       "7764a6dc8a9d00cb13dfb29388adac25ea4cab09e83c6b339d1db7543f4c120a014b95b03530c4e09f92fd5703c69e05ff83022a88b976ba874965b130d5aa0fb289e9eb8fe03848d5b70f2d92cd792810fd6e8224028dad649d7f853112816c"},
      {{'f', 'r', 'o', 'z', 'e', 'n'}, "3cc6777e443b7c31805b73fa309bb1a8536da20faa110ccb29e9bec03208ec75", "cc24172ebd8f070eb1d438c4305d93ea7f1c031efaaea7d56e32f305a3e26e01ff55e6d352518abf6cee4ebe5984c2f4de7601c7bb799c14b41b97bd432519015af9a7cac2b8d0fd6d5245ea7c0ee882d3ff0ae393d69972b7d383002cf5b122"},
  };
  for (const auto& c : cases) {
    auto p = Prove(sk, c.msg);
    ASSERT_TRUE(p.ok());
    // Comparing as hex makes a failure print both strings in readable form.
    EXPECT_EQ(hexOf(p->Value), c.value);
    EXPECT_EQ(hexOf(p->Proof), c.proof);
    EXPECT_TRUE(Verify(pk, c.msg, p->Value, p->Proof));
  }
}

}  // namespace
}  // namespace qc::crypto::vrf
