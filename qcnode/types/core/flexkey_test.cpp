/*
 * Pins down the observable contract of the flexible keys: table sizes, exact error texts, the
 * three encodings, signing and VRF proofs. Tests that need real keys take them from one
 * process-wide cache filled on first use, so they can run in any order and must treat the pairs as
 * read-only. Malformed inputs are built by hand from an algorithm byte and filler, which needs no
 * key generation. Two tests also replace process-wide state, the random source and the logger, for
 * the length of a call or two.
 */
#include "types/core/flexkey.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "types/core/testutil_test.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/clog/logcapture_test.h"
#include "util/strfmt/strfmt.h"

namespace qc::types {
namespace {

using testutil::Str;

// Key generation of the lattice algorithms is slow enough to do once per
// algorithm for the whole program.
const FlexKeyPair& keyOf(KeyAlgorithm alg) {
  // Held during generation too, so two callers asking for the same algorithm cannot both generate
  // it. The returned reference outlives the lock, which works because entries are never changed or
  // erased and std::map does not move them on insertion.
  static std::mutex mu;
  static std::map<KeyAlgorithm, FlexKeyPair> keys;
  std::lock_guard<std::mutex> lock(mu);
  auto it = keys.find(alg);
  if (it == keys.end()) {
    auto kp = GenerateFlexKeyPair(alg, nullptr);
    EXPECT_TRUE(kp.ok()) << kp.error().text();
    // A failed generation is cached as a blank pair: the failure is reported here once, and later
    // callers get empty keys instead of a retry.
    it = keys.emplace(alg, kp.ok() ? *kp : FlexKeyPair{}).first;
  }
  return it->second;
}

TEST(FlexKey, AlgorithmTable) {
  struct Case {
    KeyAlgorithm alg;
    const char* name;
    int pub, sec, sig;
  };
  // Row 3 is the sum of rows 2 and 1 in each column: 1793 + 32 = 1825, 8193 + 64 = 8257 and 1330 +
  // 64 = 1394.
  const Case cases[] = {{1, "ED25519", 32, 64, 64},       {2, "FALCON", 1793, 8193, 1330},
                        {3, "FALCON+ED25519", 1825, 8257, 1394}, {4, "DILITHIUM", 1760, 3856, 3366},
                        {5, "ECSCHNORR", 33, 32, 64}};
  for (const auto& c : cases) {
    auto name = GetKeyAlgorithmName(c.alg);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, c.name);
    EXPECT_EQ(GetPublicKeySize(c.alg), c.pub);
    EXPECT_EQ(GetSecretKeySize(c.alg), c.sec);
    EXPECT_EQ(GetSignatureSize(c.alg), c.sig);
  }
  // The values just below and just above the valid range, and the largest a KeyAlgorithm can hold.
  for (KeyAlgorithm bad : {0, 6, 255}) {
    auto name = GetKeyAlgorithmName(bad);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(ErrCode(name.error()), util::cerrors::E_InvalidKeyAlgorithm);
    EXPECT_EQ(name.error().text(), "invalid key algorithm");
    EXPECT_EQ(GetPublicKeySize(bad) + GetSecretKeySize(bad) + GetSignatureSize(bad), 0);
  }
}

TEST(FlexKey, FromBytes) {
  // Builds the head bytes followed by zeros: b({1}, 33) is 34 bytes, one more than the 1 + 32 an
  // Ed25519 public key needs, so the parsed length must still be 32.
  auto b = [](std::initializer_list<uint8_t> head, size_t zeros) {
    Bytes v(head);
    v.resize(v.size() + zeros, 0);
    return v;
  };
  struct Case {
    const char* what;
    Bytes in;
    int kind;  // 0 public, 1 secret, 2 signature
    // Null means the parse must succeed, and only then are alg and len compared.
    const char* err;
    KeyAlgorithm alg;
    size_t len;
  };
  // The too-short rows miss by exactly one byte: b({2}, 1329) has 1330 bytes where a Falcon
  // signature needs 1 + 1330 = 1331.
  const Case cases[] = {
      {"empty", {}, 0, "empty bytes", 0, 0},
      {"algorithm 1 alone", {1}, 0, "invalid public key size", 0, 0},
      {"blank with trailing bytes", {0, 9, 9}, 0, nullptr, 0, 0},
      {"unknown algorithm", {7}, 0, nullptr, 7, 0},
      {"later bytes ignored", b({1}, 33), 0, nullptr, 1, 32},
      {"secret too short", b({5}, 31), 1, "invalid public key size", 0, 0},
      {"secret ecschnorr", b({5}, 32), 1, nullptr, 5, 32},
      {"ed25519 signature", b({1}, 64), 2, nullptr, 1, 64},
      {"ecschnorr signature", b({5}, 64), 2, nullptr, 5, 64},
      {"falcon signature one short", b({2}, 1329), 2, "invalid public key size", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err;
    KeyAlgorithm alg = 0;
    size_t len = 0;
    // Generic because the three parsers return different Result types; it reduces each to the
    // error, or to the algorithm and length.
    auto take = [&](auto r) {
      if (!r.ok()) {
        err = r.error();
        return;
      }
      alg = r->alg;
      len = r->v.size();
    };
    if (c.kind == 0) take(FlexPublicKeyFromBytes(c.in));
    if (c.kind == 1) take(FlexSecretKeyFromBytes(c.in));
    if (c.kind == 2) take(FlexSignatureFromBytes(c.in));
    if (c.err) {
      EXPECT_EQ(err.text(), c.err);
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(alg, c.alg);
      EXPECT_EQ(len, c.len);
    }
  }
}

TEST(FlexKey, BlankValue) {
  FlexPublicKey blank;
  EXPECT_EQ(blank.ToBytes(), Bytes{0});
  EXPECT_EQ(blank.Size(), 1);
  Buffer w;
  ASSERT_FALSE(blank.Write(w));
  EXPECT_EQ(w.Data(), Bytes{0});
  EXPECT_TRUE(blank.Equal(BlankNPublicKey));
  EXPECT_FALSE(blank.Equal(static_cast<const FlexPublicKey*>(nullptr)));
  // Algorithm 7 has size 0 in the table, so nothing follows the algorithm byte.
  EXPECT_EQ((FlexSignature{7, {}}.ToBytes()), Bytes{7});
}

// Reading the blank value into a value that held a key leaves no old bytes.
TEST(FlexKey, ReadBlankDropsOldBytes) {
  FlexPublicKey k{KeyAlgorithm_EcSchnorr, Bytes(33, 7)};
  Bytes zero{0};
  BytesReader r(zero);
  ASSERT_FALSE(k.Read(r));
  EXPECT_EQ(k.alg, 0);
  EXPECT_TRUE(k.v.empty());
  EXPECT_TRUE(k.Equal(BlankNPublicKey));
}

TEST(FlexKey, ShortReadLeavesValue) {
  FlexSignature s{KeyAlgorithm_Ed25519, Bytes(64, 3)};
  // Holds the algorithm byte and 39 of the 64 signature bytes, so the read fails after the new
  // algorithm is already known. Storing that algorithm before the bytes arrive would break the
  // checks below.
  Bytes in(40, 0);
  in[0] = KeyAlgorithm_EcSchnorr;
  BytesReader r(in);
  EXPECT_TRUE(s.Read(r));
  EXPECT_EQ(s.alg, KeyAlgorithm_Ed25519);
  EXPECT_EQ(s.v, Bytes(64, 3));
  FlexPublicKey k;
  // Braces are needed here: with parentheses this line would declare a function.
  BytesReader none{ByteView()};
  EXPECT_TRUE(k.Read(none));
}

TEST(FlexKey, SignVerifyEveryAlgorithm) {
  const Bytes msg(100, 0x5a);
  for (KeyAlgorithm alg = 1; alg <= 5; ++alg) {
    SCOPED_TRACE(static_cast<int>(alg));
    const auto& kp = keyOf(alg);
    ASSERT_EQ(kp.pk.v.size(), static_cast<size_t>(GetPublicKeySize(alg)));
    ASSERT_EQ(kp.sk.v.size(), static_cast<size_t>(GetSecretKeySize(alg)));
    auto sig = kp.sk.Sign(msg);
    ASSERT_TRUE(sig.ok()) << sig.error().text();
    EXPECT_EQ(sig->alg, alg);
    EXPECT_EQ(sig->v.size(), static_cast<size_t>(GetSignatureSize(alg)));
    EXPECT_TRUE(kp.pk.Verify(msg, *sig));
    Bytes other = msg;
    other[0] ^= 1;
    EXPECT_FALSE(kp.pk.Verify(other, *sig));
    // A signature of another algorithm is refused before any algorithm runs.
    FlexSignature wrong = *sig;
    // Algorithms 1 and 5 both have 64-byte signatures, so when they are swapped the length cannot
    // give the mismatch away.
    wrong.alg = alg == 5 ? 1 : 5;
    EXPECT_FALSE(kp.pk.Verify(msg, wrong));

    // Wire, text and JSON forms round-trip.
    Buffer w;
    ASSERT_FALSE(kp.pk.Write(w));
    ASSERT_FALSE(kp.sk.Write(w));
    ASSERT_FALSE(sig->Write(w));
    // The values lie back to back with no separators, and each length follows from its own
    // algorithm byte. For algorithm 5 that is 34 + 33 + 65 = 132 bytes. They must be read in the
    // order they were written.
    EXPECT_EQ(w.Len(), static_cast<size_t>(kp.pk.Size() + kp.sk.Size() + sig->Size()));
    BytesReader r(w.View());
    FlexPublicKey pk2;
    FlexSecretKey sk2;
    FlexSignature sig2;
    ASSERT_FALSE(pk2.Read(r));
    ASSERT_FALSE(sk2.Read(r));
    ASSERT_FALSE(sig2.Read(r));
    // Nothing may be left over, which shows that each read consumed exactly its own value.
    EXPECT_EQ(r.Len(), 0);
    EXPECT_TRUE(pk2.Equal(kp.pk));
    EXPECT_TRUE(sk2.Equal(kp.sk));
    EXPECT_TRUE(sig2.Equal(*sig));

    FlexPublicKey pk3;
    ASSERT_FALSE(pk3.UnmarshalJSON(kp.pk.MarshalJSON()));
    EXPECT_TRUE(pk3.Equal(kp.pk));
    FlexSecretKey sk3;
    ASSERT_FALSE(sk3.DecodeFromString(kp.sk.EncodeToString()));
    EXPECT_TRUE(sk3.Equal(kp.sk));
    FlexSignature sig3;
    ASSERT_FALSE(sig3.UnmarshalJSON(sig->MarshalJSON()));
    EXPECT_TRUE(sig3.Equal(*sig));
  }
}

TEST(FlexKey, HybridWireSizes) {
  const auto& kp = keyOf(KeyAlgorithm_FalconEd25519);
  auto sig = kp.sk.Sign(Str("hybrid"));
  ASSERT_TRUE(sig.ok());
  auto wireLen = [](const auto& v) {
    Buffer w;
    EXPECT_FALSE(v.Write(w));
    return w.Len();
  };
  // One algorithm byte plus both parts: 1 + 1793 + 32, then 1 + 8193 + 64, then 1 + 1330 + 64.
  EXPECT_EQ(wireLen(kp.pk), 1826u);
  EXPECT_EQ(wireLen(kp.sk), 8258u);
  EXPECT_EQ(wireLen(*sig), 1395u);
}

// Both halves of a hybrid signature must hold.
TEST(FlexKey, HybridNeedsBothHalves) {
  const auto& kp = keyOf(KeyAlgorithm_FalconEd25519);
  const ByteView text = Str("both halves");
  const Bytes msg = Bytes(text.begin(), text.end());
  auto sig = kp.sk.Sign(msg);
  ASSERT_TRUE(sig.ok());
  ASSERT_TRUE(kp.pk.Verify(msg, *sig));

  FlexSignature edTampered = *sig;
  // The Ed25519 part starts at offset 1330, so this flips a bit in its byte 10 and leaves the
  // Falcon part intact. Only the Ed25519 check can refuse it.
  edTampered.v[1330 + 10] ^= 0x04;
  EXPECT_FALSE(kp.pk.Verify(msg, edTampered));

  // Only the Ed25519 half is valid: an Ed25519 signature with the hybrid's
  // Ed25519 secret key over the same message, behind a zero Falcon part.
  FlexSecretKey edOnly{KeyAlgorithm_Ed25519, Bytes(kp.sk.v.begin() + 8193, kp.sk.v.end())};
  auto edSig = edOnly.Sign(msg);
  ASSERT_TRUE(edSig.ok());
  FlexSignature edHalf{KeyAlgorithm_FalconEd25519, Bytes(1394, 0)};
  // Fills bytes 1330 to 1393, the last 64 of the 1394.
  std::copy(edSig->v.begin(), edSig->v.end(), edHalf.v.begin() + 1330);
  EXPECT_FALSE(kp.pk.Verify(msg, edHalf));

  FlexSignature falconTampered = *sig;
  // Offset 60 lies within the Falcon part (0 to 1329), so here the Ed25519 part stays valid.
  falconTampered.v[60] ^= 0x01;
  EXPECT_FALSE(kp.pk.Verify(msg, falconTampered));
}

TEST(FlexKey, SignErrors) {
  struct Case {
    KeyAlgorithm alg;
    Bytes sk;
    const char* err;
  };
  // The rows fix the order of the checks. An empty key is reported before an unknown algorithm, as
  // the row with algorithm 0 shows; algorithm 9 needs a non-empty key to reach its own error. In
  // the last row, 100 bytes stand against the table's 8257.
  const Case cases[] = {{5, {}, "ERROR: msk is nil"},
                        {0, {}, "ERROR: msk is nil"},
                        {9, Bytes(32, 1), "ERROR: Sign(), invalid key algorithm."},
                        {3, Bytes(100, 1), "invalid secret key size"}};
  for (const auto& c : cases) {
    auto r = Sign(c.alg, c.sk, Str("m"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.err);
  }
  auto missing = FlexSecretKey::Sign(nullptr, Str("m"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "ERROR: sk is nil");
  for (KeyAlgorithm bad : {0, 6}) {
    auto kp = GenerateKeyPair(bad, nullptr);
    ASSERT_FALSE(kp.ok());
    EXPECT_EQ(kp.error().text(), "ERROR: GenerateKeyPair(), invalid key algorithm.");
  }
  // Inputs of the wrong length answer false, since Verify has no way to report an error.
  EXPECT_FALSE(Verify(KeyAlgorithm_Ed25519, {}, Str("m"), Bytes(64)));
  EXPECT_FALSE(Verify(KeyAlgorithm_FalconEd25519, Bytes(10), Str("m"), Bytes(10)));
}

TEST(FlexKey, MarshalMissing) {
  auto pk = FlexPublicKey::MarshalJSON(nullptr);
  auto sk = FlexSecretKey::MarshalJSON(nullptr);
  auto sig = FlexSignature::MarshalJSON(nullptr);
  EXPECT_EQ(pk.error().text(), "nil");
  EXPECT_EQ(sk.error().text(), "nil");
  EXPECT_EQ(sig.error().text(), "nil ");
}

// A secret key is not printable: strfmt has no text form for it.
static_assert(!util::strfmt::detail::HasString<FlexSecretKey>);

// Signing takes its randomness from the process random source.
TEST(FlexKey, SigningDrawsFromProcessSource) {
  // Fetched before the reader goes down, because on a cold cache keyOf would have to generate the
  // pair and needs randomness for that.
  const FlexKeyPair& kp = keyOf(KeyAlgorithm_EcSchnorr);
  auto sig = testutil::WithSecureReaderDown([&] { return kp.sk.Sign(Str("m")); });
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().text(), "reader down");
}

using LineRecorder = util::clog::testing::LogLines;

TEST(FlexKey, Vrf) {
  for (KeyAlgorithm alg : {KeyAlgorithm_Ed25519, KeyAlgorithm_EcSchnorr}) {
    SCOPED_TRACE(static_cast<int>(alg));
    const auto& kp = keyOf(alg);
    auto [vr, proof] = kp.sk.GenerateVRF(kp.pk, Str("seed"));
    EXPECT_EQ(vr.size(), 32u);
    EXPECT_EQ(proof.size(), alg == 1 ? 96u : 81u);
    EXPECT_TRUE(kp.pk.VerifyVRF(vr, proof, Str("seed")));
    // The output and proof are unchanged, so only the seed can cause the refusal.
    EXPECT_FALSE(kp.pk.VerifyVRF(vr, proof, Str("other seed")));
  }
  // Different algorithms give nothing.
  auto [vr, proof] = keyOf(1).sk.GenerateVRF(keyOf(5).pk, Str("seed"));
  EXPECT_TRUE(vr.empty() && proof.empty());

  auto rec = std::make_shared<LineRecorder>();
  util::clog::SetLoggerRuntime(rec);
  const auto& falcon = keyOf(KeyAlgorithm_Falcon);
  // The lengths are those of a valid Ed25519 output and proof, so the refusal comes from the
  // algorithm, not from the sizes.
  EXPECT_FALSE(falcon.pk.VerifyVRF(Bytes(32), Bytes(96), Str("seed")));
  // Comes before the ASSERT_EQ, which leaves the test on failure and would skip this call, keeping
  // the recorder installed for later tests.
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_EQ(rec->lines.size(), 1u);
  // The logger ends the line the call left open.
  EXPECT_EQ(rec->lines[0], "invalid validation key algorithm.\n");
}

}  // namespace
}  // namespace qc::types
