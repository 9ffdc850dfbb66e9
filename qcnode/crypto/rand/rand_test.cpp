/*
 * Checks that the process reader fills whole buffers and that ReadFull joins short reads or passes
 * on the source's error.
 */
#include "crypto/rand/rand.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qc::crypto::rand {
namespace {

// A reader that hands out a fixed number of bytes, a few at a time.
class shortReader final : public IReader {
 public:
  shortReader(size_t total, size_t step) : left_(total), step_(step) {}
  size_t Read(std::span<uint8_t> buf, Error& err) override {
    size_t n = std::min({buf.size(), left_, step_});
    for (size_t i = 0; i < n; ++i) buf[i] = 0xAB;
    left_ -= n;
    if (left_ == 0 && n < buf.size()) err = Error::Text("EOF");
    return n;
  }

 private:
  size_t left_, step_;
};

TEST(Rand, ReaderFillsWholeBuffer) {
  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  Error err;
  EXPECT_EQ(Reader().Read(a, err), a.size());
  EXPECT_FALSE(err);
  EXPECT_EQ(Reader().Read(b, err), b.size());
  EXPECT_NE(a, b);
}

TEST(Rand, EmptyReadGivesZero) {
  Error err;
  EXPECT_EQ(Reader().Read(std::span<uint8_t>(), err), 0u);
  EXPECT_FALSE(err);
}

TEST(Rand, ReadFull) {
  std::array<uint8_t, 32> buf{};
  // Six reads of 5 give 30 bytes; the seventh is cut to the 2 still wanted.
  shortReader enough(64, 5);
  EXPECT_FALSE(ReadFull(enough, buf));
  EXPECT_EQ(buf[31], 0xAB);
  // Reads give 7, 7 and then 6 of the 18 still wanted, so EOF comes with the last bytes and
  // ReadFull stops at 20 of 32.
  shortReader few(20, 7);
  Error err = ReadFull(few, buf);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "EOF");
}

}  // namespace
}  // namespace qc::crypto::rand
