/*
 * Checks the hashing, address and signature functions against published digests, byte strings
 * written out by hand and the libsecp256k1 library. Expected addresses are rebuilt from their
 * preimages, so encoding and digest slicing are tested apart from each other. The signature tests
 * sit on the edges of the accepted ranges and compare the error texts for malformed input.
 */
#include "vmengine/evmengine/evm/crypto/keccak.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <fstream>
#include <sstream>

namespace crypto = qc::vmengine::evmengine::evm::crypto;
namespace common = qc::vmengine::evmengine::evm::common;
using common::BigInt;
using Bytes = std::vector<uint8_t>;

namespace {
Bytes H(const std::string& hex) { return common::FromHex(hex); }
std::string X(std::span<const uint8_t> b) { return common::Bytes2Hex(b); }
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
}  // namespace

TEST(EvmKeccak, KnownAnswers) {
  std::ifstream in(std::string(QC_TEST_DATA_DIR) + "/keccak256_ShortMsgKAT_256.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  long len = -1;
  std::string msg;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Len = ", 0) == 0) len = std::stol(line.substr(6));
    if (line.rfind("Msg = ", 0) == 0) msg = line.substr(6);
    if (line.rfind("MD = ", 0) == 0) {
      // Len counts bits; messages that do not end on a byte boundary cannot be passed to a byte
      // interface.
      if (len % 8 != 0) continue;
      Bytes m = H(msg);
      // Cuts the message to the stated length. For Len = 0 this leaves an empty message whatever
      // the Msg line holds.
      m.resize(static_cast<size_t>(len / 8));
      std::string want = line.substr(5);
      // X returns lower-case hex, so the expected digest is brought to the same case.
      for (auto& c : want) c = static_cast<char>(std::tolower(c));
      ASSERT_EQ(X(crypto::Keccak256(m)), want) << "len " << len;
      ++checked;
    }
  }
  // Without this the test would pass on a file in which no record was recognised.
  EXPECT_GT(checked, 0);
}

TEST(EvmKeccak, EntryPoints) {
  const std::string empty = "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";
  // No parts at all and one empty part must both give the digest of the empty string.
  EXPECT_EQ(X(crypto::Keccak256()), empty);
  EXPECT_EQ(X(crypto::Keccak256(Bytes{})), empty);
  EXPECT_EQ(X(crypto::Keccak256(S("abc"))), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Parts are joined with nothing between them, so where the input is split must not matter.
  EXPECT_EQ(crypto::Keccak256(S("ab"), S("c")), crypto::Keccak256(S("abc")));
  // 0x80 and 0xc0 are the RLP forms of the empty string and the empty list; their digests are
  // Ethereum's empty trie root and empty uncle hash.
  EXPECT_EQ(X(crypto::Keccak256Hash(Bytes{0x80})), "56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  EXPECT_EQ(X(crypto::Keccak256Hash(Bytes{0xc0})), "1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347");
  auto st = crypto::NewKeccakState();
  EXPECT_EQ(X(crypto::HashData(st, S("abc"))), X(crypto::Keccak256(S("abc"))));
  EXPECT_EQ(X(crypto::HashData(st, S("abc"))), X(crypto::Keccak256(S("abc"))));  // reused state
}

TEST(EvmKeccak, CreateAddressLists) {
  common::Address creator = common::HexToAddress("0x0102030405060708090a0b0c0d0e0f101112131415161718");
  std::string cb = X(creator);
  struct Case {
    uint64_t nonce;
    std::string want;
  } cases[] = {
      {0, "da98" + cb + "80"},
      {127, "da98" + cb + "7f"},
      {128, "db98" + cb + "8180"},
      {UINT64_MAX, "e298" + cb + "88ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Bytes in = crypto::CreateAddressInput(creator, c.nonce);
    EXPECT_EQ(X(in), c.want);
    common::Address a = crypto::CreateAddress(creator, c.nonce);
    // An address has 24 bytes but the digest supplies 20, so the first four must stay zero.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], 0);
    common::Hash d = crypto::Keccak256Hash(in);
    EXPECT_EQ(X(std::span<const uint8_t>(a.data() + 4, 20)), X(std::span<const uint8_t>(d.data() + 12, 20)));
  }
  EXPECT_EQ(crypto::CreateAddressInput(creator, 0).size(), 27u);
  EXPECT_EQ(crypto::CreateAddressInput(creator, 128).size(), 28u);
  EXPECT_EQ(crypto::CreateAddressInput(creator, UINT64_MAX).size(), 35u);
  common::Address other = creator;
  // A single flipped bit in the creator has to change the derived address, here and for
  // CreateAddress2 below.
  other[21] ^= 1;
  EXPECT_NE(crypto::CreateAddress(creator, 1), crypto::CreateAddress(other, 1));

  std::array<uint8_t, 32> salt{};
  salt[31] = 9;
  common::Hash code = crypto::Keccak256Hash(S("code"));
  common::Address c2 = crypto::CreateAddress2(creator, salt, code);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c2[i], 0);
  Bytes input{0xff};
  input.insert(input.end(), creator.begin(), creator.end());
  input.insert(input.end(), salt.begin(), salt.end());
  input.insert(input.end(), code.begin(), code.end());
  // 1 prefix byte, 24 of address, 32 of salt and 32 of code hash.
  ASSERT_EQ(input.size(), 89u);
  EXPECT_EQ(c2, common::BytesToAddress(std::span<const uint8_t>(crypto::Keccak256Hash(input).data() + 12, 20)));
  EXPECT_NE(crypto::CreateAddress2(other, salt, code), c2);
}

TEST(EvmKeccak, SignatureValues) {
  const BigInt& n = crypto::Secp256k1N();
  const BigInt& half = crypto::Secp256k1HalfN();
  // The order ends in 4141 (hex) and is odd, so its half is (n-1)/2 and ends in 20a0.
  EXPECT_EQ(half.get_str(16), "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
  struct Case {
    uint8_t v;
    BigInt r, s;
    bool homestead, want;
  } cases[] = {
      {0, 1, half, true, true},        {0, 1, half + 1, true, false}, {0, 1, half + 1, false, true},
      {0, 0, 1, false, false},         {1, 1, 0, false, false},       {0, n, 1, false, false},
      {2, 1, 1, false, false},         {1, n - 1, n - 1, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crypto::ValidateSignatureValues(c.v, c.r, c.s, c.homestead), c.want) << c.r << " " << c.s;
}

TEST(EvmKeccak, Ecrecover) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  uint8_t key[32] = {};
  key[31] = 7;
  common::Hash msg = crypto::Keccak256Hash(S("message"));
  secp256k1_ecdsa_recoverable_signature rs;
  // With null for the nonce function the library uses its default, deterministic one, so every run
  // signs alike.
  ASSERT_EQ(secp256k1_ecdsa_sign_recoverable(ctx, &rs, msg.data(), key, nullptr, nullptr), 1);
  Bytes sig(65);
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, sig.data(), &recid, &rs);
  // The compact form fills bytes 0..63 with r and s; the recovery id goes last, at offset 64.
  sig[64] = static_cast<uint8_t>(recid);
  secp256k1_pubkey pub;
  ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pub, key), 1);
  Bytes want(65);
  size_t len = 65;
  secp256k1_ec_pubkey_serialize(ctx, want.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // The expected key is already serialised into want, so the context is no longer needed.
  secp256k1_context_destroy(ctx);

  auto got = crypto::Ecrecover(msg, sig);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, want);
  // Each of these calls spoils one input only, so the text shows which check answered.
  EXPECT_EQ(crypto::Ecrecover(Bytes(31), sig).error().text(), "invalid message length, need 32 bytes");
  EXPECT_EQ(crypto::Ecrecover(msg, Bytes(64)).error().text(), "invalid signature length");
  // Recovery ids run from 0 to 3, so 4 is the first value out of range.
  sig[64] = 4;
  EXPECT_EQ(crypto::Ecrecover(msg, sig).error().text(), "invalid signature recovery id");
}
