/*
 * Pins the key, mnemonic and path code to fixed vectors and exact error texts. The signature test
 * recovers the public key through its own secp256k1 context, so the signer is measured against the
 * library and not against itself. The mnemonic tests follow one chain from entropy to phrase, seed
 * and signer, then turn to phrases and paths that must be refused.
 */
#include "wallet/keys.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "wallet/bip39.h"

namespace velt::wallet {
namespace {

// The value lands in the last byte because scalars are big-endian: key_of(7) is 31 zero bytes,
// then 7.
Bytes32 key_of(uint8_t last) {
  Bytes32 k{};
  k[31] = last;
  return k;
}

// Scalar 1 gives the curve's generator point, whose address is widely known; its mixed case checks
// the EIP-55 checksum too. The hash expectation tells Keccak-256 from SHA3-256, which pads its
// input differently.
TEST(Keys, KnownAddresses) {
  auto one = WalletSigner::from_key(key_of(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->address_text(), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  EXPECT_EQ(one->secret_text(), "0x0000000000000000000000000000000000000000000000000000000000000001");
  EXPECT_EQ(hex_lower(keccak256("").data(), 32), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(Keys, PrivateKeyTextRules) {
  std::string digits = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string addr;
  // All four spellings must lead to one key. The first round stores the address that the later
  // ones are compared with.
  for (const std::string& t : {digits, "0x" + digits, "0X" + digits, "0x" + upper}) {
    auto s = parse_private_key(t);
    ASSERT_TRUE(s) << t;
    EXPECT_EQ(s->secret_text(), "0x" + digits);
    if (addr.empty()) addr = s->address_text();
    EXPECT_EQ(s->address_text(), addr);
  }
  struct Case { std::string text; const char* reason; };
  // The second text is the curve order n, valid hex but one past the largest scalar. Dropping one
  // digit leaves 63 (odd), dropping two leaves 62 (even but short). Position 10 of the 'g' is
  // counted after the prefix.
  for (const Case& c : {Case{std::string(64, '0'), "signature error"},
                        Case{"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "signature error"},
                        Case{digits.substr(1), "odd number of digits"},
                        Case{digits.substr(2), "invalid string length"},
                        Case{" " + digits.substr(1), "invalid character ' ' at position 0"},
                        Case{"0x" + digits.substr(0, 10) + "g" + digits.substr(11), "invalid character 'g' at position 10"}}) {
    auto s = parse_private_key(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.reason) << c.text;
  }
}

TEST(Keys, HashTextRules) {
  std::string d(64, 'a');
  struct Case { std::string text; bool ok; size_t len; const char* reason; };
  // Only the lower-case prefix is stripped, so "0X" stays and fails at its X, index 1. Length is
  // left to the caller: 62 digits decode to 31 bytes.
  for (const Case& c : {Case{d, true, 32, ""}, Case{"0x" + d, true, 32, ""}, Case{"0x0x" + d, true, 32, ""},
                        Case{"0X" + d, false, 0, "Invalid character 'X' at position 1"},
                        Case{d.substr(1), false, 0, "Odd number of digits"}, Case{"", true, 0, ""},
                        Case{"0x", true, 0, ""}, Case{d.substr(2), true, 31, ""}}) {
    auto r = decode_hash_hex(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(r->size(), c.len);
    else EXPECT_EQ(r.error(), c.reason);
  }
}

TEST(Keys, SignaturesAreDeterministicLowSAndRecoverable) {
  auto s = WalletSigner::from_key(key_of(7));
  ASSERT_TRUE(s);
  Bytes32 digest = message_digest("hello");
  // The literal is split after \x19 because a hex escape would swallow the E that follows. The 5
  // is the length of "hello".
  EXPECT_EQ(digest, keccak256(std::string("\x19" "Ethereum Signed Message:\n5hello")));
  auto a = s->sign(digest), b = s->sign(digest);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->r, b->r);
  EXPECT_EQ(a->s, b->s);
  // s at most n/2.
  const std::string half = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
  // Both texts are 64 lower-case hex digits, so string order equals numeric order.
  EXPECT_LE(hex_lower(a->s.data(), 32), half);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  uint8_t compact[64];
  std::copy(a->r.begin(), a->r.end(), compact);
  std::copy(a->s.begin(), a->s.end(), compact + 32);
  secp256k1_ecdsa_recoverable_signature sig;
  ASSERT_TRUE(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, compact, a->parity));
  secp256k1_pubkey pk;
  ASSERT_TRUE(secp256k1_ecdsa_recover(ctx, &pk, &sig, digest.data()));
  uint8_t ser[65];
  size_t len = 65;
  secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  // The uncompressed form starts with a tag byte, skipped here because public_key() holds only x
  // and y.
  EXPECT_TRUE(std::equal(ser + 1, ser + 65, s->public_key().begin()));
  secp256k1_context_destroy(ctx);
}

TEST(Bip39, KnownVectorAndDerivation) {
  // 128 entropy bits plus 4 checksum bits make twelve 11-bit words; the checksum sits in the last
  // one, hence "about".
  auto words = entropy_to_mnemonic(std::vector<uint8_t>(16, 0));
  ASSERT_TRUE(words);
  std::string abandon;
  for (int i = 0; i < 11; ++i) abandon += "abandon ";
  abandon += "about";
  EXPECT_EQ(*words, abandon);
  auto seed = mnemonic_to_seed(abandon);
  ASSERT_TRUE(seed);
  EXPECT_EQ(hex_lower(seed->data(), 64),
            "5eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc1"
            "9a5ac40b389cd370d086206dec8aa6c43daea6690f20ad3d8d48b2d2ce9e38e4");
  auto s = derive_signer(*seed, *parse_derivation_path(kDefaultDerivationPath));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->address_text(), "0x9858EfFD232B4033E47d90003D41EC34EcaEda94");
  auto other = derive_signer(*seed, *parse_derivation_path("m/44h/60H/0'/0/1"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->address_text(), s->address_text());
  EXPECT_EQ(bip39_words().size(), 2048u);
}

TEST(Bip39, PhrasesAreTakenExactly) {
  std::string abandon;
  for (int i = 0; i < 11; ++i) abandon += "abandon ";
  // In order: wrong checksum, capital letter, leading, trailing and doubled space, unknown word,
  // and eleven words instead of twelve.
  for (const std::string& bad : {abandon + "abandon", abandon + "About", " " + abandon + "about",
                                 abandon + "about ", "abandon  " + abandon.substr(8) + "about", abandon + "zzz",
                                 abandon.substr(8) + "about"}) {
    EXPECT_FALSE(mnemonic_to_seed(bad)) << bad;
  }
}

TEST(Bip39, PathRules) {
  // 2147483647 is the largest index, since the top bit marks hardening; one more is refused.
  for (const char* ok : {"m", "m/0", "m/44'/60'/0'/0/0", "m/2147483647'"}) EXPECT_TRUE(parse_derivation_path(ok)) << ok;
  for (const char* bad : {"", "44'/0", "m/", "m//0", "m/x", "m/2147483648", "M/0", "m/0/"})
    EXPECT_FALSE(parse_derivation_path(bad)) << bad;
  // 44 is 0x2C, and hardening sets the top bit: 0x8000002C.
  EXPECT_EQ(*parse_derivation_path("m/44'/1"), (std::vector<uint32_t>{0x8000002Cu, 1u}));
}

}  // namespace
}  // namespace velt::wallet
