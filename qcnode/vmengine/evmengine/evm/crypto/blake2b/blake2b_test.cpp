/*
 * Checks the compression routines and the digest against vector files, the portable routine and a
 * reference BLAKE2 library. The compression tests mostly walk the table from variants(), skip what
 * the processor lacks, and reach a routine either directly or through ForceCompression, which
 * redirects f. The digest tests feed the same bytes by different routes (in one piece, byte by
 * byte, across a saved state) and expect the same sum. The forced routine is shared by the whole
 * process, so tests that use it must not run on parallel threads.
 */
#include "vmengine/evmengine/evm/crypto/blake2b/blake2b.h"

#include <blake2.h>
#include <gtest/gtest.h>

#include "crypto/cryptotest/cryptotest.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace qc::vmengine::evmengine::evm::crypto::blake2b {
namespace {

using Bytes = std::vector<uint8_t>;

using qc::crypto::cryptotest::hex;
using qc::crypto::cryptotest::tohex;

std::string dataFile(const std::string& name) { return std::string(QC_TEST_DATA_DIR) + "/" + name; }

// Little-endian read that needs eight bytes at p; starting from p[7] leaves p[0] in the low byte
// whatever the host's byte order.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// One compression routine under test. When available is false, fn must not be called, since its
// instructions would fault on this processor.
struct Variant {
  const char* name;
  compressFn fn;
  bool available;
};

std::vector<Variant> variants() {
  return {{"generic", fGeneric, true}, {"sse4", fSSE4, useSSE4}, {"avx", fAVX, useAVX}, {"avx2", fAVX2, useAVX2}};
}

// Routes f through one variant for the life of the guard.
struct ForceCompression {
  explicit ForceCompression(compressFn fn) { setCompressionForTest(fn); }
  // Null brings back the start-up choice, not whatever was forced before, so guards must not be
  // nested: the inner one would end the outer one's effect early.
  ~ForceCompression() { setCompressionForTest(nullptr); }
};

struct FCall {
  std::array<uint64_t, 8> h;
  std::array<uint64_t, 16> m;
  std::array<uint64_t, 2> c;
  bool final;
  uint32_t rounds;
};

// The precompile's 213-byte argument form: rounds (4, big-endian), h (64),
// m (128), t (16), final flag (1); the words are little-endian.
FCall parseFInput(const Bytes& in) {
  // Reads up to in[212] without a length check, so the caller must make sure of 213 bytes first,
  // as checkEip152 does.
  FCall call{};
  call.rounds = uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
  for (int i = 0; i < 8; ++i) call.h[i] = le64(in.data() + 4 + 8 * i);
  for (int i = 0; i < 16; ++i) call.m[i] = le64(in.data() + 68 + 8 * i);
  call.c = {le64(in.data() + 196), le64(in.data() + 204)};
  // Only the value 1 means final; any other byte reads as not final.
  call.final = in[212] == 1;
  return call;
}

// Takes the call by value because F overwrites h; the caller can then run the same FCall through
// every variant from the same starting words.
std::string runF(FCall call) {
  F(call.h, call.m, call.c, call.final, call.rounds);
  Bytes out(64);
  // Writes each word low byte first: i = 9 takes bits 8 to 15 of h[1].
  for (int i = 0; i < 64; ++i) out[i] = static_cast<uint8_t>(call.h[i / 8] >> (8 * (i % 8)));
  return tohex(out);
}

// Runs one half of the vector file: cases of up to a million rounds when slow is false, the longer
// ones when it is true. Each case goes through every available variant by way of f.
void checkEip152(bool slow) {
  std::ifstream in(dataFile("blake2f_eip152.json"));
  ASSERT_TRUE(in.good());
  auto cases = nlohmann::json::parse(in);
  int run = 0;
  for (const auto& c : cases) {
    if (c["expected"].is_null()) continue;  // argument-form errors are the precompile's checks
    Bytes input = hex(c["input"].get<std::string>());
    // parseFInput indexes fixed positions, so a shorter input has to stop the test here.
    ASSERT_EQ(input.size(), 213u);
    FCall call = parseFInput(input);
    if ((call.rounds > 1000000) != slow) continue;
    for (const auto& v : variants()) {
      if (!v.available) continue;
      ForceCompression force(v.fn);
      EXPECT_EQ(runF(call), c["expected"].get<std::string>()) << c["name"] << " " << v.name;
    }
    ++run;
  }
  // Without this, a file whose cases were all skipped would pass with nothing checked.
  EXPECT_GT(run, 0);
}

TEST(F, Eip152Vectors) { checkEip152(false); }

// 2^32 - 1 rounds: minutes of CPU per variant.
TEST(F, DISABLED_Eip152MaximumRounds) { checkEip152(true); }

// With no rounds the working vector goes straight into the final xor, so the expected words can be
// written by hand. This pins down which words take the counter and the flag.
TEST(F, ZeroRoundsMixesOnlyCounterAndFlag) {
  for (const auto& v : variants()) {
    if (!v.available) continue;
    ForceCompression force(v.fn);
    std::array<uint64_t, 8> h;
    std::copy(iv, iv + 8, h.begin());
    std::array<uint64_t, 16> m{};
    // Non-zero message words make a round that runs by mistake visible, as it would mix them into
    // h.
    for (int i = 0; i < 16; ++i) m[i] = 0x0101010101010101ULL * i;
    F(h, m, {0x1234, 0x5678}, true, 0);
    // h ^= v[0..7] ^ v[8..15] with v = (h, iv ^ (0,0,0,0,c0,c1,flag,0)).
    EXPECT_EQ(h[0], iv[0] ^ iv[0] ^ iv[0]) << v.name;
    // Two of the three equal iv words cancel, which leaves iv[4] ^ 0x1234: the low counter word
    // lands in v[12] and comes back through h[4].
    EXPECT_EQ(h[4], iv[4] ^ iv[4] ^ iv[4] ^ 0x1234) << v.name;
    EXPECT_EQ(h[5], iv[5] ^ iv[5] ^ iv[5] ^ 0x5678) << v.name;
    EXPECT_EQ(h[6], iv[6] ^ iv[6] ^ iv[6] ^ ~uint64_t{0}) << v.name;
    // v[15] takes neither counter nor flag, so three copies of iv[7] reduce to one.
    EXPECT_EQ(h[7], iv[7]) << v.name;
  }
}

// Calls each routine directly, not through f, and compares it with fGeneric on random words. The
// fixed seed makes a failure repeatable.
TEST(F, VectorVariantsMatchPortable) {
  std::mt19937_64 rng(11);
  // The schedule has ten rows and then starts again, so the counts sit on both sides of 10 and 20,
  // where a wrong wrap or a late exit would show.
  const uint64_t roundCounts[] = {0, 1, 9, 10, 11, 12, 19, 20, 21, 100};
  // The last two flags are neither zero nor all ones; they show that a routine xors in the whole
  // word and does not treat it as a yes or no.
  const uint64_t flags[] = {0, ~uint64_t{0}, 0x8000000000000001ULL, 0x1234};
  for (uint64_t rounds : roundCounts) {
    for (uint64_t flag : flags) {
      uint64_t h[8], m[16];
      for (auto& x : h) x = rng();
      for (auto& x : m) x = rng();
      const uint64_t c0 = rng(), c1 = rng();
      uint64_t want[8];
      std::copy(h, h + 8, want);
      fGeneric(want, m, c0, c1, flag, rounds);
      for (const auto& v : variants()) {
        if (!v.available) continue;
        uint64_t got[8];
        std::copy(h, h + 8, got);
        v.fn(got, m, c0, c1, flag, rounds);
        EXPECT_TRUE(std::equal(got, got + 8, want)) << v.name << " rounds " << rounds << " flag " << flag;
      }
    }
  }
}

// The sliced compression gives f's words for any round count, across slice
// ends too; once stop says so it ends at that slice's start, h untouched.
TEST(F, SlicedMatchesAndStopsBetweenSlices) {
  std::mt19937_64 rng(12);
  uint64_t h[8], m[16];
  for (auto& x : h) x = rng();
  for (auto& x : m) x = rng();
  const uint64_t c0 = rng(), c1 = rng();
  for (uint64_t rounds : {uint64_t{0}, uint64_t{12}, SliceRounds, SliceRounds + 1, 2 * SliceRounds + 7}) {
    uint64_t want[8], got[8];
    std::copy(h, h + 8, want);
    std::copy(h, h + 8, got);
    f(want, m, c0, c1, ~uint64_t{0}, rounds);
    int asked = 0;
    // The longest run asks twice, so this stop never says yes and every call must finish.
    EXPECT_TRUE(fSliced(got, m, c0, c1, ~uint64_t{0}, rounds, [&] { return ++asked > 5; })) << rounds;
    EXPECT_TRUE(std::equal(got, got + 8, want)) << rounds;
    // Stop is asked before every slice but the first: 100,001 rounds ask once (100,000 / 100,000)
    // and 200,007 ask twice. The condition also keeps rounds = 0 from wrapping in rounds - 1.
    EXPECT_EQ(asked, rounds > SliceRounds ? int((rounds - 1) / SliceRounds) : 0) << rounds;
  }
  uint64_t got[8];
  std::copy(h, h + 8, got);
  int asked = 0;
  // Three slices ask before the second and the third. The yes comes at the second question, when
  // two slices have already run, and h must still hold its old words.
  EXPECT_FALSE(fSliced(got, m, c0, c1, 0, 3 * SliceRounds, [&] { return ++asked == 2; }));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(std::equal(got, got + 8, h));
}

TEST(F, ScheduleRowsArePermutationsInConsumptionOrder) {
  // The first round pairs the words (0,1), (2,3), (4,5), (6,7) for the columns. Grouped by first
  // and second inputs that reads 0, 2, 4, 6, then 1, 3, 5, 7, and the diagonals follow the same
  // pattern from 8.
  const uint8_t row0[16] = {0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15};
  EXPECT_TRUE(std::equal(row0, row0 + 16, precomputed[0]));
  for (const auto& row : precomputed) {
    uint32_t seen = 0;
    for (uint8_t i : row) seen |= 1u << i;
    // Sixteen entries can set all sixteen bits only if each index from 0 to 15 occurs once; a
    // repeated index leaves some bit clear.
    EXPECT_EQ(seen, 0xFFFFu);
  }
}

TEST(Digest, KnownAnswersUnkeyedAndKeyed) {
  std::ifstream in(dataFile("blake2b-kat.json"));
  ASSERT_TRUE(in.good());
  auto cases = nlohmann::json::parse(in);
  ASSERT_EQ(cases.size(), 512u);
  for (const auto& v : variants()) {
    if (!v.available) continue;
    ForceCompression force(v.fn);
    for (const auto& c : cases) {
      Bytes msg = hex(c["in"].get<std::string>());
      Bytes key = hex(c["key"].get<std::string>());
      auto d = New512(key);
      ASSERT_TRUE(d.ok());
      // An Error converts to true when it holds a failure, so ASSERT_FALSE means the write
      // succeeded.
      ASSERT_FALSE(d->Write(msg));
      EXPECT_EQ(tohex(d->Sum()), c["out"].get<std::string>()) << v.name << " len " << msg.size() << " key " << key.size();
    }
  }
}

TEST(Digest, KeyedKnownAnswersOfTheReferenceFile) {
  std::ifstream in(dataFile("blake2b-kat.txt"));
  ASSERT_TRUE(in.good());
  std::string line;
  // Both outlive a single line: the "in:" and "key:" lines fill them, and the "hash:" line that
  // follows uses them and checks the result.
  Bytes msg, key;
  int n = 0;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    // Lines with no tab, such as blank ones, carry no field and are passed over.
    if (tab == std::string::npos) continue;
    std::string val = line.substr(tab + 1);
    if (line.rfind("in:", 0) == 0) {
      msg = hex(val);
    } else if (line.rfind("key:", 0) == 0) {
      key = hex(val);
    } else if (line.rfind("hash:", 0) == 0) {
      auto d = New512(key);
      ASSERT_TRUE(d.ok());
      // Byte by byte, so the pending-block rule is exercised at every length.
      for (uint8_t b : msg) ASSERT_FALSE(d->Write(std::span<const uint8_t>(&b, 1)));
      EXPECT_EQ(tohex(d->Sum()), val) << "len " << msg.size();
      ++n;
    }
  }
  EXPECT_EQ(n, 256);
}

// Covers all 64 digest sizes, since the size is part of the starting state and a shorter digest is
// not a cut-off longer one.
TEST(Digest, EverySizeMatchesTheReferenceLibrary) {
  Bytes msg(300);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  Bytes key(64);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(255 - i);
  for (int size = 1; size <= 64; ++size) {
    for (size_t klen : {size_t{0}, size_t{1}, size_t{64}}) {
      // The lengths surround the 128-byte block: empty, one short of a block, exactly one, one
      // over, exactly two, and two with a 44-byte tail.
      for (size_t mlen : {size_t{0}, size_t{127}, size_t{128}, size_t{129}, size_t{256}, size_t{300}}) {
        auto d = newDigest(size, std::span<const uint8_t>(key).first(klen));
        ASSERT_TRUE(d.ok());
        ASSERT_FALSE(d->Write(std::span<const uint8_t>(msg).first(mlen)));
        Bytes want(static_cast<size_t>(size));
        // The library takes its output and key lengths separately and returns 0 on success;
        // without a key it gets a null pointer and length 0.
        ASSERT_EQ(::blake2b(want.data(), msg.data(), klen ? key.data() : nullptr, want.size(), mlen, klen), 0);
        EXPECT_EQ(tohex(d->Sum()), tohex(want)) << size << " " << klen << " " << mlen;
        EXPECT_EQ(d->Size(), size);
        EXPECT_EQ(d->BlockSize(), 128);
      }
    }
  }
}

TEST(Digest, ConstructorErrors) {
  Bytes longKey(65, 1);
  struct Case {
    int size;
    size_t keyLen;
    const char* err;
  };
  // The rows with both a bad size and a 65-byte key expect the size error, which fixes the order
  // of the two checks. Size 1 with a 64-byte key, and size 64 with none, are limits that must be
  // accepted.
  const Case cases[] = {
      {0, 0, "blake2b: invalid hash size"},   {65, 0, "blake2b: invalid hash size"},
      {0, 65, "blake2b: invalid hash size"},  {65, 65, "blake2b: invalid hash size"},
      {32, 65, "blake2b: invalid key size"},  {1, 64, nullptr},
      {64, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto d = newDigest(c.size, std::span<const uint8_t>(longKey).first(c.keyLen));
    if (c.err) {
      ASSERT_FALSE(d.ok()) << c.size << " " << c.keyLen;
      EXPECT_EQ(d.error().text(), c.err);
    } else {
      EXPECT_TRUE(d.ok()) << c.size << " " << c.keyLen;
    }
  }
}

TEST(Digest, SumIsRepeatableAndWritingContinues) {
  auto d = New256();
  ASSERT_TRUE(d.ok());
  // 200 bytes are one block and 72 bytes over, so the first Sum has to pad a partly filled block
  // without disturbing it; the next 100 bytes then run across the block end at 256.
  ASSERT_FALSE(d->Write(Bytes(200, 'a')));
  Bytes s1 = d->Sum();
  // Sum works on a const digest, so asking again must give the same bytes and leave room for more
  // writes.
  EXPECT_EQ(tohex(d->Sum()), tohex(s1));
  ASSERT_FALSE(d->Write(Bytes(100, 'b')));
  Bytes all(200, 'a');
  all.insert(all.end(), 100, 'b');
  auto ref = New256();
  ASSERT_FALSE(ref->Write(all));
  EXPECT_EQ(tohex(d->Sum()), tohex(ref->Sum()));
  d->Reset();
  auto fresh = New256();
  EXPECT_EQ(tohex(d->Sum()), tohex(fresh->Sum()));
}

TEST(Digest, StateFormResumes) {
  Bytes msg(500);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  for (int size : {1, 32, 48, 64}) {
    // Splits at 128 and 129 matter most. A full block may turn out to be the last one, which is
    // compressed with the final flag, so it has to wait in the buffer and be carried by the saved
    // state.
    for (size_t split : {size_t{0}, size_t{1}, size_t{128}, size_t{129}, size_t{300}}) {
      auto d = newDigest(size, {});
      ASSERT_FALSE(d->Write(std::span<const uint8_t>(msg).first(split)));
      auto state = d->MarshalBinary();
      ASSERT_TRUE(state.ok());
      ASSERT_EQ(state->size(), 213u);
      auto resumed = New512();  // any size: the state form carries it
      ASSERT_FALSE(resumed->UnmarshalBinary(*state));
      ASSERT_FALSE(resumed->Write(std::span<const uint8_t>(msg).subspan(split)));
      auto whole = newDigest(size, {});
      ASSERT_FALSE(whole->Write(msg));
      EXPECT_EQ(tohex(resumed->Sum()), tohex(whole->Sum())) << size << " " << split;
    }
  }
}

TEST(Digest, StateFormErrors) {
  // The state form has no place for a key, so a keyed digest must refuse to produce one.
  auto keyed = New256(Bytes{1, 2, 3});
  auto m = keyed->MarshalBinary();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "crypto/blake2b: cannot marshal MACs");

  auto d = New256();
  ASSERT_FALSE(d->Write(Bytes(10, 'x')));
  Bytes good = d->MarshalBinary().value();
  // Copies the valid state and changes a single byte, so each case breaks one thing only. Byte 83
  // holds the digest size, and byte 212, the last, the fill of the pending block.
  auto withByte = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    Bytes input;
    const char* err;
  };
  // The order of checks shows here: an empty or two-byte input fails on the identifier before its
  // length is judged, while a state short by one byte still has its identifier and fails on size.
  const Case cases[] = {
      {{}, "crypto/blake2b: invalid hash state identifier"},
      {{'b', '2'}, "crypto/blake2b: invalid hash state identifier"},
      {withByte(0, 'x'), "crypto/blake2b: invalid hash state identifier"},
      {Bytes(good.begin(), good.end() - 1), "crypto/blake2b: invalid hash state size"},
      {withByte(83, 0), "crypto/blake2b: invalid hash state digest size"},
      {withByte(83, 65), "crypto/blake2b: invalid hash state digest size"},
      {withByte(212, 129), "crypto/blake2b: invalid hash state offset"},
      {withByte(212, 255), "crypto/blake2b: invalid hash state offset"},
  };
  for (const auto& c : cases) {
    auto target = New512();
    // The sum stands in for the private state: if a refused restore had altered the chaining
    // value, counter or size, the two sums would differ.
    const Bytes before = target->Sum();
    qc::Error err = target->UnmarshalBinary(c.input);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(tohex(target->Sum()), tohex(before));  // unchanged
  }
  // The extremes of the accepted ranges restore.
  auto target = New512();
  // An offset of 128 is a full pending block and therefore valid; 129 would point past the buffer.
  EXPECT_FALSE(target->UnmarshalBinary(withByte(212, 128)));
  EXPECT_FALSE(target->UnmarshalBinary(withByte(83, 64)));
}

TEST(Registry, MakesUnkeyedDigestsByIdentifier) {
  struct Case {
    qc::crypto::hashreg::HashID id;
    int size;
  };
  for (const Case& c : {Case{qc::crypto::hashreg::BLAKE2b_256, 32}, Case{qc::crypto::hashreg::BLAKE2b_384, 48}, Case{qc::crypto::hashreg::BLAKE2b_512, 64}}) {
    auto h = qc::crypto::hashreg::New(c.id);
    ASSERT_TRUE(h);
    ASSERT_FALSE(h->Write(Bytes{'a', 'b', 'c'}));
    // The buffer has the expected digest length, so comparing the hex texts checks the registry's
    // digest size as well as its bytes.
    Bytes want(static_cast<size_t>(c.size));
    const uint8_t abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(::blake2b(want.data(), abc, nullptr, want.size(), 3, 0), 0);
    EXPECT_EQ(tohex(h->Sum({})), tohex(want));
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::crypto::blake2b
