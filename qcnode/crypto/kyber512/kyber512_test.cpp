/*
 * Checks the KEM against a file of known answers and by its own properties. For each record of the
 * file, KatDrbg is started from the record's seed and yields d, z and m, which must then reproduce
 * the recorded keys, ciphertext and shared key byte for byte. The other tests mostly work on fresh
 * random keys, so their values differ from run to run while the property tested stays the same.
 */
#include "crypto/kyber512/kyber512.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qc::crypto::kyber512 {
namespace {

// Works on whole digit pairs only, so an odd last digit is dropped: "7C9" gives the single byte
// 0x7C.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The AES-256 CTR DRBG of the NIST known-answer harness (no derivation
// function, no personalisation, never reseeded).
class KatDrbg {
 public:
  // The seed must hold at least 48 bytes, because update takes a bare pointer and reads that many.
  explicit KatDrbg(const Bytes& seed48) {
    key_.fill(0);
    v_.fill(0);
    update(seed48.data());
  }
  // Each counter value gives 16 bytes, so 32 bytes take two blocks and resize cuts any surplus.
  // The closing update replaces key and counter, which makes the call pattern matter: three calls
  // for 32 bytes do not give the same stream as one call for 96.
  Bytes Generate(size_t n) {
    Bytes out;
    while (out.size() < n) {
      incV();
      uint8_t block[16];
      aes(v_.data(), block);
      out.insert(out.end(), block, block + 16);
    }
    out.resize(n);
    update(nullptr);
    return out;
  }

 private:
  // Counts big-endian: the last byte steps first and the carry moves left only when a byte wraps
  // to 0, so an ending of 00 FF becomes 01 00.
  void incV() {
    for (int i = 15; i >= 0; --i) {
      if (++v_[i] != 0) break;
    }
  }
  void aes(const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The input is exactly one ECB block, so this call writes all 16 bytes and no final call is
    // needed.
    EVP_EncryptUpdate(ctx, out, &len, in, 16);
    EVP_CIPHER_CTX_free(ctx);
  }
  // Makes 48 new bytes under the old key: 32 for the next key, 16 for the next counter. They are
  // collected in t first, since writing key_ any earlier would change the blocks still to come. A
  // null data leaves out the XOR.
  void update(const uint8_t* data) {
    uint8_t t[48];
    for (int i = 0; i < 3; ++i) {
      incV();
      aes(v_.data(), t + 16 * i);
    }
    if (data)
      for (int i = 0; i < 48; ++i) t[i] ^= data[i];
    std::copy(t, t + 32, key_.begin());
    std::copy(t + 32, t + 48, v_.begin());
  }
  std::array<uint8_t, 32> key_;
  std::array<uint8_t, 16> v_;
};

struct KatRecord {
  // A count of -1 marks a record that has not begun, so readKat does not store the empty one it
  // starts with.
  int count = -1;
  std::map<std::string, Bytes> f;
};

std::vector<KatRecord> readKat() {
  std::ifstream in(std::string(QC_TEST_DATA_DIR) + "/PQCkemKAT_1632.rsp");
  std::vector<KatRecord> out;
  std::string line;
  KatRecord cur;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), val = line.substr(eq + 3);
    // A count line opens a record, so the one before it is stored here. The last record has no
    // successor and is stored after the loop. A file that cannot be opened gives an empty list,
    // which the test's check for 100 records catches.
    if (key == "count") {
      if (cur.count >= 0) out.push_back(cur);
      cur = KatRecord{};
      cur.count = std::stoi(val);
    } else {
      cur.f[key] = unhex(val);
    }
  }
  if (cur.count >= 0) out.push_back(cur);
  return out;
}

TEST(Kyber512, Sizes) {
  EXPECT_EQ(PublicKeySize, 800u);
  EXPECT_EQ(SecretKeySize, 1632u);
  EXPECT_EQ(CiphertextSize, 768u);
  EXPECT_EQ(SharedKeySize, 32u);
  auto kp = GenerateKeyPair(rand::Reader());
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(kp->pk.size(), 800u);
  EXPECT_EQ(kp->sk.size(), 1632u);
  auto enc = Encapsulate(kp->pk, rand::Reader());
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->ct.size(), 768u);
}

TEST(Kyber512, KnownAnswersOfRoundThree) {
  const auto recs = readKat();
  ASSERT_EQ(recs.size(), 100u);
  for (const auto& r : recs) {
    SCOPED_TRACE(r.count);
    KatDrbg drbg(r.f.at("seed"));
    // The draws must stay in the order d, z, m and be three separate calls, as the generator
    // changes its state after each. The declarators of one declaration are evaluated from left to
    // right, so the order is fixed.
    const Bytes d = drbg.Generate(32), z = drbg.Generate(32), m = drbg.Generate(32);
    const KeyPair kp = GenerateKeyPairSeeded(d, z);
    ASSERT_EQ(kp.pk, r.f.at("pk"));
    ASSERT_EQ(kp.sk, r.f.at("sk"));
    auto enc = EncapsulateSeeded(kp.pk, m);
    ASSERT_TRUE(enc.ok());
    ASSERT_EQ(enc->ct, r.f.at("ct"));
    ASSERT_EQ(Bytes(enc->ss.begin(), enc->ss.end()), r.f.at("ss"));
    auto dec = Decapsulate(r.f.at("ct"), r.f.at("sk"));
    ASSERT_TRUE(dec.ok());
    ASSERT_EQ(Bytes(dec->begin(), dec->end()), r.f.at("ss"));
  }
}

// Pins the generator by itself, so that a mismatch in the known-answer test can be told apart from
// a wrong random stream.
TEST(Kyber512, DrbgMatchesTheHarnessValuesOfRecordZero) {
  KatDrbg d(unhex("061550234D158C5EC95595FE04EF7A25767F2E24CC2BC479D09D86DC9ABCFDE7056A8C266F9EF97ED08541DBD2E1FFA1"));
  EXPECT_EQ(d.Generate(32), unhex("7C9935A0B07694AA0C6D10E4DB6B1ADD2FD81A25CCB148032DCD739936737F2D"));
  EXPECT_EQ(d.Generate(32), unhex("8626ED79D451140800E03B59B956F8210E556067407D13DC90FA9E8B872BFB8F"));
  EXPECT_EQ(d.Generate(32), unhex("147C03F7A5BEBBA406C8FAE1874D7F13C80EFE79A3A9A874CC09FE76F6997615"));
}

TEST(Kyber512, DecapsulationEqualsEncapsulationOverManyKeys) {
  for (int i = 0; i < 1000; ++i) {
    auto kp = GenerateKeyPair(rand::Reader());
    ASSERT_TRUE(kp.ok());
    auto enc = Encapsulate(kp->pk, rand::Reader());
    ASSERT_TRUE(enc.ok());
    auto dec = Decapsulate(enc->ct, kp->sk);
    ASSERT_TRUE(dec.ok());
    ASSERT_EQ(*dec, enc->ss) << "key " << i;
  }
}

TEST(Kyber512, AlteredCiphertextGivesTheRejectionKey) {
  auto kp = GenerateKeyPair(rand::Reader());
  ASSERT_TRUE(kp.ok());
  auto enc = Encapsulate(kp->pk, rand::Reader());
  ASSERT_TRUE(enc.ok());
  // First, inner and last byte of the ciphertext. Each round starts from a new copy, so exactly
  // one bit differs from the valid ciphertext.
  for (size_t pos : {size_t{0}, size_t{300}, size_t{767}}) {
    Bytes ct = enc->ct;
    ct[pos] ^= 0x01;
    auto dec = Decapsulate(ct, kp->sk);
    ASSERT_TRUE(dec.ok());
    EXPECT_NE(*dec, enc->ss) << pos;
    auto again = Decapsulate(ct, kp->sk);
    EXPECT_EQ(*again, *dec) << "implicit rejection is deterministic";
  }
  // Another secret key gives another key too.
  auto other = GenerateKeyPair(rand::Reader());
  auto dec = Decapsulate(enc->ct, other->sk);
  ASSERT_TRUE(dec.ok());
  EXPECT_NE(*dec, enc->ss);
}

TEST(Kyber512, WrongSizesAreRefused) {
  auto kp = GenerateKeyPair(rand::Reader());
  ASSERT_TRUE(kp.ok());
  Bytes shortPk(kp->pk.begin(), kp->pk.end() - 1);
  EXPECT_EQ(Encapsulate(shortPk, rand::Reader()).error().text(), "invalid public key size");
  EXPECT_EQ(EncapsulateSeeded(kp->pk, Bytes(31)).error().text(), "invalid message size");
  EXPECT_EQ(Decapsulate(Bytes(767), kp->sk).error().text(), "invalid ciphertext size");
  // The ciphertext has the right size here, so the secret key is the only input that can be
  // refused.
  EXPECT_EQ(Decapsulate(Bytes(768), Bytes(1631)).error().text(), "invalid secret key size");
}

// A reader that fails at once.
class FailingReader final : public rand::IReader {
 public:
  size_t Read(std::span<uint8_t>, Error& err) override {
    err = Error::Text("no entropy");
    return 0;
  }
};

TEST(Kyber512, FailingRandomSourceIsReported) {
  FailingReader bad;
  EXPECT_TRUE(GenerateKeyPair(bad).error());
  // This key comes from the working reader, which leaves the failing one as the only cause of an
  // error in Encapsulate.
  auto kp = GenerateKeyPair(rand::Reader());
  EXPECT_TRUE(Encapsulate(kp->pk, bad).error());
}

// Tries all 2^24 inputs below 16777216, including the edges where a rounded reciprocal would slip
// first: 3328 must give 0 and 3329 must give 1.
TEST(Kyber512, DivisionByTheModulusIsExact) {
  for (uint32_t x = 0; x < (1u << 24); ++x) ASSERT_EQ(detail::DivQForTest(x), x / 3329) << x;
}

}  // namespace
}  // namespace qc::crypto::kyber512
