/*
 * Checks the Keccak code in layers, from the permutation up to the hash registry. The permutation
 * is compared with published states first, because the bytewise reference sponge further down
 * calls the same KeccakF1600 and so can reveal faults in absorbing, padding and squeezing, but not
 * in the permutation. Whole digests are then compared with known-answer files and with OpenSSL.
 * The remaining tests pin the sponge's behaviour as a value: split writes, copies, Sum without
 * side effects, and the switch from absorbing to squeezing.
 */
#include "crypto/sha3/sha3.h"

#include <gtest/gtest.h>

#include "crypto/cryptotest/cryptotest.h"
#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qc::crypto::sha3 {
namespace {

using Bytes = std::vector<uint8_t>;

using cryptotest::hex;
using cryptotest::tohex;

std::string dataFile(const std::string& name) { return std::string(QC_TEST_DATA_DIR) + "/" + name; }

struct Kat {
  Bytes msg;
  Bytes md;
};

// Reads the byte-aligned entries (Len, Msg, MD) of a known-answer file.
std::vector<Kat> readKat(const std::string& name) {
  // Entries are collected line by line and rely on the order Len, Msg, MD: the MD line completes
  // an entry with the values last seen. A file that cannot be opened records a failure and gives
  // an empty list, which the callers' minimum counts also catch.
  std::ifstream in(dataFile(name));
  EXPECT_TRUE(in.good()) << name;
  std::vector<Kat> out;
  std::string line;
  long len = -1;
  Bytes msg;
  while (std::getline(in, line)) {
    if (line.rfind("Len = ", 0) == 0) {
      len = std::stol(line.substr(6));
    } else if (line.rfind("Msg = ", 0) == 0) {
      msg = hex(line.substr(6));
      // Len counts bits, and it decides the size whatever the Msg line holds: Len = 0 gives an
      // empty message even if a filler byte is written there.
      msg.resize(static_cast<size_t>(len / 8));
    } else if (line.rfind("MD = ", 0) == 0) {
      // Lengths such as 5 bits are skipped, since the sponge takes whole bytes.
      if (len % 8 == 0) out.push_back({msg, hex(line.substr(5))});
    }
  }
  return out;
}

Bytes sum(const state& s) { return s.Sum(); }

Bytes opensslDigest(const EVP_MD* md, const Bytes& msg) {
  Bytes out(EVP_MD_size(md));
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr), 1);
  return out;
}

TEST(KeccakF1600, MatchesPublishedStates) {
  std::ifstream in(dataFile("KeccakF-1600-IntermediateValues.txt"));
  ASSERT_TRUE(in.good());
  std::string line;
  std::vector<Bytes> after;
  while (std::getline(in, line)) {
    if (line == "State after permutation:") {
      std::string bytes;
      std::getline(in, bytes);
      after.push_back(hex(bytes));
    }
  }
  // The file must give two states: the permutation of all-zero lanes, and the permutation of that
  // result. The lanes are therefore carried over from one round of the loop to the next.
  ASSERT_EQ(after.size(), 2u);
  uint64_t lanes[25] = {};
  for (const Bytes& want : after) {
    KeccakF1600(lanes);
    ASSERT_EQ(want.size(), 200u);
    Bytes got(200);
    // Lanes hold their bytes least significant first, so state byte 10 is bits 16 to 23 of lane 1.
    for (int i = 0; i < 200; ++i) got[i] = static_cast<uint8_t>(lanes[i / 8] >> (8 * (i % 8)));
    EXPECT_EQ(tohex(got), tohex(want));
  }
}

TEST(KeccakF1600, RoundConstantsMatchPublishedTable) {
  std::ifstream in(dataFile("KeccakF-1600-IntermediateValues.txt"));
  std::string line;
  int i = 0;
  while (std::getline(in, line) && i < 24) {
    if (line.rfind("RC[", 0) != 0) continue;
    // Skips the equals sign and the space after it, then reads the constant as hexadecimal.
    EXPECT_EQ(RoundConstants[i], std::stoull(line.substr(line.find('=') + 2), nullptr, 16)) << i;
    ++i;
  }
  // Without this count, an unreadable file would pass with nothing compared.
  EXPECT_EQ(i, 24);
}

// Every form of the permutation this processor runs gives the published
// states, and all forms agree on random states.
TEST(KeccakF1600, EveryFormMatchesThePublishedStatesAndTheOthers) {
  const std::vector<PermutationImpl> impls = PermutationImpls();
  ASSERT_FALSE(impls.empty());
  std::ifstream in(dataFile("KeccakF-1600-IntermediateValues.txt"));
  ASSERT_TRUE(in.good());
  std::string line;
  std::vector<Bytes> after;
  while (std::getline(in, line))
    if (line == "State after permutation:" && std::getline(in, line)) after.push_back(hex(line));
  ASSERT_EQ(after.size(), 2u);
  for (const PermutationImpl& p : impls) {
    uint64_t lanes[25] = {};
    for (const Bytes& want : after) {
      p.permute(lanes);
      Bytes got(200);
      for (int i = 0; i < 200; ++i) got[i] = static_cast<uint8_t>(lanes[i / 8] >> (8 * (i % 8)));
      EXPECT_EQ(tohex(got), tohex(want)) << p.name;
    }
  }
  std::mt19937_64 rng(11);
  for (int n = 0; n < 200; ++n) {
    uint64_t first[25];
    for (uint64_t& l : first) l = rng();
    // The first state is all ones instead of random; the fixed seed above makes the others the
    // same in each run.
    if (n == 0) std::fill(std::begin(first), std::end(first), ~uint64_t(0));
    uint64_t want[25];
    std::copy(std::begin(first), std::end(first), want);
    // The last form in the list serves as the reference for the others. Where the processor runs a
    // single form, it is compared with itself here, and the published states above are the real
    // check.
    impls.back().permute(want);
    for (const PermutationImpl& p : impls) {
      uint64_t got[25];
      std::copy(std::begin(first), std::end(first), got);
      p.permute(got);
      EXPECT_TRUE(std::equal(std::begin(got), std::end(got), std::begin(want))) << p.name << " state " << n;
    }
  }
}

// The sponge byte by byte, straight from its definition: the reference for
// the word-wise absorbing, padding and squeezing of state.
Bytes referenceSponge(const Bytes& msg, size_t rate, uint8_t ds, size_t outLen) {
  uint8_t st[200] = {};
  auto permute = [&] {
    uint64_t lanes[25] = {};
    for (int i = 0; i < 200; ++i) lanes[i / 8] |= uint64_t(st[i]) << (8 * (i % 8));
    KeccakF1600(lanes);
    for (int i = 0; i < 200; ++i) st[i] = static_cast<uint8_t>(lanes[i / 8] >> (8 * (i % 8)));
  };
  size_t pos = 0;
  for (uint8_t b : msg) {
    st[pos++] ^= b;
    // A full block is permuted at once, so pos stays below rate and the domain byte has room. A
    // 136-byte message at rate 136 leaves pos at 0, and the padding fills a block of its own.
    if (pos == rate) {
      permute();
      pos = 0;
    }
  }
  st[pos] ^= ds;
  // With one byte free in the block, both padding steps hit the same byte: for Keccak-256 that is
  // 0x01 ^ 0x80 = 0x81.
  st[rate - 1] ^= 0x80;
  permute();
  Bytes out;
  pos = 0;
  while (out.size() < outLen) {
    if (pos == rate) {
      permute();
      pos = 0;
    }
    out.push_back(st[pos++]);
  }
  return out;
}

// Every message length from 0 to 300 bytes (each position of the last block's
// padding, across two block borders), for Keccak-256, SHA3-512 and an output
// longer than one block, by Sum and by Read.
TEST(Sponge, EveryLengthMatchesTheBytewiseSponge) {
  struct Case {
    int rate, outputLen;
    uint8_t ds;
  };
  // The cases reach both branches of SumTo. Outputs of 32, 64 and 168 bytes fit in one block and
  // are squeezed from a copy of the lanes; 300 bytes at rate 136 do not fit and go through Read on
  // a copied sponge.
  const Case cases[] = {{136, 32, dsbyteKeccak}, {72, 64, dsbyteSHA3}, {136, 300, dsbyteSHAKE}, {168, 168, dsbyteSHAKE}};
  std::mt19937 rng(5);
  Bytes msg(300);
  for (auto& b : msg) b = static_cast<uint8_t>(rng());
  for (const Case& c : cases) {
    for (size_t len = 0; len <= msg.size(); ++len) {
      const Bytes m(msg.begin(), msg.begin() + static_cast<long>(len));
      const Bytes want = referenceSponge(m, static_cast<size_t>(c.rate), c.ds, static_cast<size_t>(c.outputLen));
      state s(c.rate, c.outputLen, c.ds);
      // Two writes: one partial block buffered, the rest possibly whole blocks.
      const size_t cut = std::min<size_t>(len, 5);
      ASSERT_FALSE(s.Write(std::span<const uint8_t>(m.data(), cut)));
      // At rate 72 and length 300, this write adds 67 bytes to the 5 buffered ones, absorbs three
      // whole blocks straight from the input and buffers the last 12 bytes.
      ASSERT_FALSE(s.Write(std::span<const uint8_t>(m.data() + cut, len - cut)));
      // Sum has to come before Read: Read closes the input, and a Sum after it would give the
      // following bytes of the stream.
      ASSERT_EQ(tohex(sum(s)), tohex(want)) << "rate " << c.rate << " len " << len;
      Bytes read(static_cast<size_t>(c.outputLen));
      s.Read(read);
      ASSERT_EQ(tohex(read), tohex(want)) << "rate " << c.rate << " len " << len;
    }
  }
}

struct KatFile {
  const char* file;
  state (*make)();
};

TEST(Sponge, KnownAnswers) {
  const KatFile files[] = {
      {"keccak256_ShortMsgKAT_256.txt", NewKeccak256},
      {"ShortMsgKAT_SHA3-256.txt", New256},
  };
  for (const auto& f : files) {
    auto kats = readKat(f.file);
    // Guards against a file that parses to few or no entries, with which the loop below would pass
    // without testing much.
    ASSERT_GE(kats.size(), 256u) << f.file;
    for (const auto& k : kats) {
      state s = f.make();
      ASSERT_FALSE(s.Write(k.msg));
      EXPECT_EQ(tohex(sum(s)), tohex(k.md)) << f.file << " len " << k.msg.size();
    }
  }
}

TEST(Sponge, ShakeStreamMatchesKnownAnswers) {
  auto kats = readKat("ShortMsgKAT_SHAKE256.txt");
  ASSERT_GE(kats.size(), 256u);
  for (const auto& k : kats) {
    // SHAKE256 on the generic sponge; read in uneven parts across block borders.
    state s(136, 32, dsbyteSHAKE);
    ASSERT_FALSE(s.Write(k.msg));
    Bytes got(k.md.size());
    size_t off = 0;
    size_t step = 1;
    while (off < got.size()) {
      size_t n = std::min(step, got.size() - off);
      EXPECT_EQ(s.Read(std::span<uint8_t>(got.data() + off, n)), n);
      off += n;
      // The parts grow as 1, 4, 13, 40, 121 bytes. The first four end at byte 58, so the fifth, if
      // the answer is long enough, runs to byte 179 and crosses the border at 136.
      step = step * 3 + 1;
    }
    EXPECT_EQ(tohex(got), tohex(k.md)) << "len " << k.msg.size();
  }
}

TEST(Sponge, EmptyMessageDigests) {
  struct Case {
    state (*make)();
    const char* want;
  };
  // Nothing is written, so the absorbed block is padding alone. New256 and NewKeccak256 share
  // their rate and output length; the domain byte by itself makes their digests differ.
  const Case cases[] = {
      {New224, "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
      {New256, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {New384, "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f004"},
      {New512,
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e30"
       "1758586281dcd26"},
      {NewKeccak256, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
  };
  for (const auto& c : cases) EXPECT_EQ(tohex(sum(c.make())), c.want);
}

// SHA3-224/384/512 against OpenSSL's independent implementation, at lengths
// around every block border of each rate.
TEST(Sponge, FixedOutputFunctionsMatchOpenssl) {
  struct Case {
    state (*make)();
    const EVP_MD* md;
    int rate;
  };
  // Each rate is 200 bytes less twice the digest length, for example 200 - 2 * 28 = 144 for
  // New224.
  const Case cases[] = {
      {New224, EVP_sha3_224(), 144},
      {New256, EVP_sha3_256(), 136},
      {New384, EVP_sha3_384(), 104},
      {New512, EVP_sha3_512(), 72},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    for (int base : {0, 1, 2, 3}) {
      for (int delta : {-2, -1, 0, 1, 2}) {
        // At rate 72 this gives 0 to 2, 70 to 74, 142 to 146 and 214 to 218; the negative lengths
        // of base 0 are skipped.
        int len = base * c.rate + delta;
        if (len < 0) continue;
        Bytes msg(static_cast<size_t>(len));
        for (auto& b : msg) b = static_cast<uint8_t>(rng());
        state s = c.make();
        ASSERT_FALSE(s.Write(msg));
        EXPECT_EQ(tohex(sum(s)), tohex(opensslDigest(c.md, msg))) << "rate " << c.rate << " len " << len;
        EXPECT_EQ(s.Size(), EVP_MD_size(c.md));
        EXPECT_EQ(s.BlockSize(), c.rate);
      }
    }
  }
}

TEST(Sponge, SplitWritesGiveTheSameDigest) {
  Bytes msg(1000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31 + 7);
  state whole = NewKeccak256();
  ASSERT_FALSE(whole.Write(msg));
  const Bytes want = sum(whole);
  // The sizes lie around the rate of 136. Pieces of 135 leave one byte to fill at the second
  // write, 136 keeps the buffer empty until the final 48 bytes, and 137 absorbs a block directly
  // and buffers one byte.
  for (size_t chunk : {1u, 7u, 135u, 136u, 137u, 300u}) {
    state s = NewKeccak256();
    for (size_t off = 0; off < msg.size(); off += chunk) {
      size_t n = std::min(chunk, msg.size() - off);
      ASSERT_FALSE(s.Write(std::span<const uint8_t>(msg.data() + off, n)));
    }
    EXPECT_EQ(tohex(sum(s)), tohex(want)) << "chunk " << chunk;
  }
}

TEST(Sponge, SumLeavesTheSpongeUnchanged) {
  state s = NewKeccak256();
  ASSERT_FALSE(s.Write(std::string_view("abc")));
  const Bytes first = sum(s);
  EXPECT_EQ(tohex(sum(s)), tohex(first));
  // Writing goes on after two Sums. Had either of them padded the sponge itself, this write would
  // fail or the digest would differ from that of "abcdef".
  ASSERT_FALSE(s.Write(std::string_view("def")));
  state ref = NewKeccak256();
  ASSERT_FALSE(ref.Write(std::string_view("abcdef")));
  EXPECT_EQ(tohex(sum(s)), tohex(sum(ref)));
  // Sum appends to its prefix.
  const Bytes prefix = {1, 2, 3};
  Bytes withPrefix = s.Sum(prefix);
  ASSERT_EQ(withPrefix.size(), 35u);
  EXPECT_EQ(Bytes(withPrefix.begin(), withPrefix.begin() + 3), prefix);
  EXPECT_EQ(tohex(std::span<const uint8_t>(withPrefix).subspan(3)), tohex(sum(ref)));
}

TEST(Sponge, WriteAfterReadIsAUsageError) {
  state s = NewKeccak256();
  ASSERT_FALSE(s.Write(std::string_view("abc")));
  Bytes none;
  s.Read(none);  // an empty read still closes the input
  EXPECT_EQ(s.direction(), spongeSqueezing);
  // One lane is kept to show that the refused write does not reach the state.
  const uint64_t before = s.lanes()[0];
  qc::Error err = s.Write(std::string_view("x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "sha3: write to sponge after read");
  EXPECT_EQ(s.lanes()[0], before);
  // Reset makes it a fresh sponge again.
  s.Reset();
  // Reset clears the lanes and the window but not the storage bytes, so equal digests also show
  // that old bytes there have no effect.
  ASSERT_FALSE(s.Write(std::string_view("abc")));
  state ref = NewKeccak256();
  ASSERT_FALSE(ref.Write(std::string_view("abc")));
  EXPECT_EQ(tohex(sum(s)), tohex(sum(ref)));
}

TEST(Sponge, ReadAcrossBlocksAndCloneContinueTheStream) {
  state s(136, 32, dsbyteSHAKE);
  ASSERT_FALSE(s.Write(std::string_view("stream")));
  // Copied before the first read, so it produces the stream from byte 0 and gives the expected
  // bytes for the parts read below.
  state other = s;
  Bytes all(500);
  other.Read(all);
  // Read in parts, one ending exactly at the block border.
  Bytes a(136), b(50);
  // Emptying the window makes Read permute at once, so the next read starts at the first byte of
  // the second block.
  s.Read(a);
  EXPECT_EQ(tohex(a), tohex(std::span<const uint8_t>(all).first(136)));
  s.Read(b);
  EXPECT_EQ(tohex(b), tohex(std::span<const uint8_t>(all).subspan(136, 50)));
  // A clone made mid-block continues where the original stands.
  std::unique_ptr<ShakeHash> c = s.Clone();
  Bytes x(100), y(100);
  // The stream stands at 136 + 50 = 186, with 86 bytes left in the second block, so these 100
  // bytes take 14 from the third. The clone has its own storage, and reading it does not move the
  // original.
  c->Read(x);
  s.Read(y);
  EXPECT_EQ(tohex(x), tohex(y));
  EXPECT_EQ(tohex(x), tohex(std::span<const uint8_t>(all).subspan(186, 100)));
  // Sum on a squeezing sponge hands out the next bytes of the stream and keeps its place.
  Bytes next = s.Sum();
  EXPECT_EQ(tohex(next), tohex(std::span<const uint8_t>(all).subspan(286, 32)));
  Bytes z(32);
  // Reading the same 32 bytes, 286 to 317, shows that Sum squeezed from a copy.
  s.Read(z);
  EXPECT_EQ(tohex(z), tohex(next));
}

TEST(Registry, MakesTheFixedOutputFunctionsByIdentifier) {
  struct Case {
    hashreg::HashID id;
    const EVP_MD* md;
  };
  const Case cases[] = {{hashreg::SHA3_224, EVP_sha3_224()},
                        {hashreg::SHA3_256, EVP_sha3_256()},
                        {hashreg::SHA3_384, EVP_sha3_384()},
                        {hashreg::SHA3_512, EVP_sha3_512()}};
  const Bytes msg = {'a', 'b', 'c'};
  for (const auto& c : cases) {
    // The identifiers are registered by a static initializer in sha3.cpp, so no set-up call is
    // needed here.
    ASSERT_TRUE(hashreg::Available(c.id));
    auto h = hashreg::New(c.id);
    ASSERT_TRUE(h);
    ASSERT_FALSE(h->Write(msg));
    EXPECT_EQ(tohex(h->Sum({})), tohex(opensslDigest(c.md, msg)));
  }
}

}  // namespace
}  // namespace qc::crypto::sha3
