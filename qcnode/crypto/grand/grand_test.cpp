/*
 * Checks the process-wide random generator in both of its modes: bounds, spread, repeatability,
 * choice of byte reader and handling of a failing entropy source. The mode and the secure reader
 * are global state, so each test sets what it needs and the fixture puts both back. Number draws
 * go through Rand, while byte draws go through the reader chosen by mode and by whether
 * determinism is allowed.
 */
#include "crypto/grand/grand.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qc::crypto::grand {
namespace {

// Each test leaves the process in the secure mode it started in.
class Grand : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs after the test body has returned, when a reader declared there is already destroyed, so
    // the pointer to it must be dropped before anything draws again.
    detail::SetSecureReader(nullptr);
    SetRandomType(RT_CryptoRand);
  }
};

// Interleaves the five kinds of draw, 100 values in all, so two runs match only if every kind
// consumes the generator identically.
std::vector<uint64_t> sequence() {
  std::vector<uint64_t> out;
  for (int i = 0; i < 20; ++i) {
    out.push_back(static_cast<uint64_t>(Rand.Intn(1000)));
    out.push_back(static_cast<uint64_t>(Rand.Int63n(int64_t{1} << 40)));
    out.push_back(static_cast<uint64_t>(Rand.Int31()));
    out.push_back(Rand.Uint32());
    out.push_back(Rand.Uint64());
  }
  return out;
}

TEST_F(Grand, NonPositiveBoundsAnswerZeroAndSayWhy) {
  struct Case {
    int64_t n;
    bool intn;
    const char* message;
  };
  const Case cases[] = {
      {0, true, "Critical Error: grnad.Rand.Intn(): argument must be positive number.\n"},
      {-3, true, "Critical Error: grnad.Rand.Intn(): argument must be positive number.\n"},
      {0, false, "Critical Error: grnad.Rand.Int63n(): argument must be positive number.\n"},
      {-1, false, "Critical Error: grnad.Rand.Int63n(): argument must be positive number.\n"},
  };
  for (const Case& c : cases) {
    // Capture has to start before the draw, and fetching the text ends it, so each case sees its
    // own message only.
    testing::internal::CaptureStderr();
    const int64_t v = c.intn ? Rand.Intn(c.n) : Rand.Int63n(c.n);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(Rand.Intn(1), 0);
    EXPECT_EQ(Rand.Int63n(1), 0);
  }
}

TEST_F(Grand, DrawsStayInRangeAndCoverIt) {
  for (int mode : {RT_CryptoRand, RT_DebugRand}) {
    SetRandomType(mode);
    uint32_t orBits = 0, andBits = ~0u;
    std::array<int, 3> buckets{};
    for (int i = 0; i < 30000; ++i) {
      ASSERT_GE(Rand.Int31(), 0);
      const uint32_t u = Rand.Uint32();
      // After the loop a bit stuck at 0 would be missing from orBits, and a bit stuck at 1 would
      // survive in andBits.
      orBits |= u;
      andBits &= u;
      const int64_t k = Rand.Intn(3);
      ASSERT_TRUE(k >= 0 && k < 3);
      ++buckets[k];
      const int64_t big = Rand.Int63n((int64_t{1} << 62) + 7);
      ASSERT_TRUE(big >= 0 && big < (int64_t{1} << 62) + 7);
    }
    EXPECT_EQ(orBits, 0xFFFFFFFFu) << mode;
    EXPECT_EQ(andBits, 0u) << mode;
    // 30000 draws give about 10000 per bucket with a standard deviation near 82, so a margin of
    // 1000 doesn't fail by chance.
    for (int b : buckets) EXPECT_TRUE(b > 9000 && b < 11000) << mode << " " << b;
  }
}

TEST_F(Grand, DeterministicModeRepeatsNumbersAndBytes) {
  SetRandomType(RT_DebugRand);
  const std::vector<uint64_t> first = sequence();
  std::vector<uint8_t> bytes1(64);
  ASSERT_FALSE(crypto::rand::ReadFull(detail::ReaderFor(RT_DebugRand, true), bytes1));

  SetRandomType(RT_DebugRand);  // re-seeds with the built-in seed
  EXPECT_EQ(sequence(), first);
  std::vector<uint8_t> bytes2(64);
  ASSERT_FALSE(crypto::rand::ReadFull(detail::ReaderFor(RT_DebugRand, true), bytes2));
  EXPECT_EQ(bytes1, bytes2);
  // Two buffers left untouched would also compare equal, so this shows that bytes were really
  // written.
  EXPECT_NE(bytes1, std::vector<uint8_t>(64, 0));

  SetRandomType(RT_CryptoRand);
  EXPECT_NE(sequence(), first);
}

TEST_F(Grand, DeterministicBytesReachKeysOnlyWhereTheBuildAllowsIt) {
  crypto::rand::IReader& secure = crypto::rand::Reader();
  EXPECT_EQ(&detail::ReaderFor(RT_CryptoRand, true), &secure);
  EXPECT_EQ(&detail::ReaderFor(RT_CryptoRand, false), &secure);
  EXPECT_EQ(&detail::ReaderFor(RT_DebugRand, false), &secure);
  EXPECT_NE(&detail::ReaderFor(RT_DebugRand, true), &secure);

  SetRandomType(RT_DebugRand);
  // Both sides are booleans: the secure reader is returned exactly when the build forbids the
  // deterministic one.
  EXPECT_EQ(&GetReader() == &secure, !DeterministicReaderAllowed());
#ifdef NDEBUG
  // An optimised build without assertions is a release build here.
  EXPECT_FALSE(DeterministicReaderAllowed());
#endif
  SetRandomType(RT_CryptoRand);
  EXPECT_EQ(&GetReader(), &secure);
}

class BrokenReader final : public crypto::rand::IReader {
 public:
  size_t Read(std::span<uint8_t>, Error& err) override {
    err = Error::Text("entropy source gone");
    return 0;
  }
};

TEST_F(Grand, SecureSourceFailureIsReportedNeverHidden) {
  BrokenReader broken;
  detail::SetSecureReader(&broken);
  SetRandomType(RT_CryptoRand);

  // With an error pointer a failed draw returns 0 and fills it; without one, as in the death check
  // below, the process ends.
  Error err;
  EXPECT_EQ(Rand.Int63n(10, &err), 0);
  EXPECT_EQ(err.text(), "entropy source gone");
  err = Error();
  EXPECT_EQ(Rand.Uint64(&err), 0u);
  EXPECT_TRUE(err);
  std::array<uint8_t, 16> key{};
  EXPECT_EQ(crypto::rand::ReadFull(GetReader(), key).text(), "entropy source gone");

  // The statement runs in a child process, so this test carries on afterwards.
  EXPECT_DEATH(Rand.Intn(10), "the secure random source failed");

  // The deterministic mode does not touch the secure source.
  SetRandomType(RT_DebugRand);
  err = Error();
  Rand.Int63n(10, &err);
  EXPECT_FALSE(err);
}

TEST_F(Grand, UnknownModeStopsTheProcess) {
  EXPECT_DEATH(SetRandomType(2), "ERROR: invalid random type @types.grand\\(\\)");
}

}  // namespace
}  // namespace qc::crypto::grand
