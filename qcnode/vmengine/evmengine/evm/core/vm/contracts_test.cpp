/*
 * Checks the precompiled contracts: which numbers the fork tables hold, what the contracts charge,
 * what Run returns, and how a run ends when gas or time runs out. Helpers build inputs from hex
 * text, 32-byte words and a seeded byte stream, and load JSON vectors; the tests mostly look a
 * contract up by fork table and number. Outputs are compared with literals, with vectors or, for
 * timed runs, with the untimed Run of the same input. The time limits used here react to the
 * questions a run asks and not to a clock, so stops fall at chosen places.
 */
#include "vmengine/evmengine/evm/core/vm/contracts.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "util/swatch/swatch.h"
#include "vmengine/evmengine/evm/core/vm/errors.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/params/protocol_params.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using Bytes = std::vector<uint8_t>;

// An optional 0x prefix is dropped, then two digits make a byte: "0x1F" gives 31. ORing 0x20 folds
// upper case to lower, so 'F' counts as 'f', 15. Digits are not checked, so the text must be valid
// hex; an odd last digit is ignored.
Bytes hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  if (s.substr(0, 2) == "0x") s.remove_prefix(2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

// Big-endian and right-aligned, as the EVM lays out a word: word(1000) has 0x03 at index 30, 0xe8
// at index 31 and zeros before them.
Bytes word(uint64_t v) {
  Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return w;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const PrecompiledContract& at(const PrecompiledContracts& t, uint8_t n) { return *t.at(PrecompileAddress(n)); }

// rel is taken from the crypto directory, reached from QC_TEST_SRC_DIR. A file that cannot be
// opened is reported without ending the test, and malformed JSON gives a discarded value, as the
// parser's exceptions are turned off.
nlohmann::json vectors(const std::string& rel) {
  std::ifstream f(std::string(QC_TEST_SRC_DIR) + "/../../crypto/" + rel);
  EXPECT_TRUE(f.good()) << rel;
  return nlohmann::json::parse(f, nullptr, false);
}

TEST(Precompiles, AddressesAndTables) {
  // An address has 24 bytes here, and a precompile's number sits in the last one, index 23.
  common::Address sha = PrecompileAddress(2);
  for (size_t i = 0; i < 23; ++i) EXPECT_EQ(sha[i], 0);
  EXPECT_EQ(sha[23], 2);

  auto numbers = [](const std::vector<common::Address>& list) {
    std::vector<int> out;
    for (const auto& a : list) out.push_back(a[23]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(numbers(PrecompiledAddressesHomestead), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(numbers(PrecompiledAddressesByzantium), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(numbers(PrecompiledAddressesIstanbul), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(numbers(PrecompiledAddressesBerlin), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(PrecompiledContractsBLS.size(), 9u);

  // No fork reaches the BLS numbers.
  params::Rules r;
  // The flags add up as the forks do: fork 0 sets none, fork 2 sets Byzantium and Istanbul, fork 3
  // sets the three of them.
  for (int fork = 0; fork < 4; ++fork) {
    r.IsByzantium = fork >= 1;
    r.IsIstanbul = fork >= 2;
    r.IsBerlin = fork >= 3;
    EXPECT_EQ(ActivePrecompiledContracts(r).count(PrecompileAddress(10)), 0u);
    EXPECT_EQ(ActivePrecompiles(r).size(), ActivePrecompiledContracts(r).size());
  }
  r = params::Rules{};
  r.IsByzantium = r.IsIstanbul = true;
  // Comparing addresses shows that the shared table itself is returned, not a copy of it.
  EXPECT_EQ(&ActivePrecompiledContracts(r), &PrecompiledContractsIstanbul);
  EXPECT_EQ(&ActivePrecompiles(r), &PrecompiledAddressesIstanbul);
  // Istanbul prices the alt_bn128 add by EIP-1108, Byzantium does not.
  EXPECT_EQ(at(PrecompiledContractsIstanbul, 6).RequiredGas({}), 150u);
  EXPECT_EQ(at(PrecompiledContractsByzantium, 6).RequiredGas({}), 500u);
}

// The inputs are zero bytes, because the prices in this list follow from the length alone. The
// hashes and identity charge a base and a rate per started 32-byte word: 33 bytes of SHA-256 are 2
// words, 60 + 2 * 12 = 84. Pairings count whole 192-byte pairs: 200 bytes hold one, so Istanbul
// asks 45000 + 34000 = 79000.
TEST(Precompiles, PricesPerFork) {
  struct Case {
    const char* name;
    const PrecompiledContracts* table;
    uint8_t n;
    size_t inputLen;
    uint64_t price;
  };
  const Case cases[] = {
      {"ecrecover homestead", &PrecompiledContractsHomestead, 1, 128, 3000},
      {"ecrecover istanbul", &PrecompiledContractsIstanbul, 1, 0, 3000},
      {"sha256 empty", &PrecompiledContractsIstanbul, 2, 0, 60},
      {"sha256 one word", &PrecompiledContractsIstanbul, 2, 32, 72},
      {"sha256 33 bytes", &PrecompiledContractsIstanbul, 2, 33, 84},
      {"ripemd160 empty", &PrecompiledContractsIstanbul, 3, 0, 600},
      {"ripemd160 one byte", &PrecompiledContractsHomestead, 3, 1, 720},
      {"identity empty", &PrecompiledContractsIstanbul, 4, 0, 15},
      {"identity one word", &PrecompiledContractsBerlin, 4, 32, 18},
      {"bn add byzantium", &PrecompiledContractsByzantium, 6, 128, 500},
      {"bn add istanbul", &PrecompiledContractsIstanbul, 6, 128, 150},
      {"bn mul byzantium", &PrecompiledContractsByzantium, 7, 96, 40000},
      {"bn mul istanbul", &PrecompiledContractsIstanbul, 7, 96, 6000},
      {"bn pairing byzantium, none", &PrecompiledContractsByzantium, 8, 0, 100000},
      {"bn pairing byzantium, two", &PrecompiledContractsByzantium, 8, 384, 260000},
      {"bn pairing istanbul, none", &PrecompiledContractsIstanbul, 8, 0, 45000},
      {"bn pairing istanbul, one and a part", &PrecompiledContractsIstanbul, 8, 200, 79000},
      {"blake2f wrong length", &PrecompiledContractsIstanbul, 9, 214, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(at(*c.table, c.n).RequiredGas(Bytes(c.inputLen, 0)), c.price) << c.name;
  }
  // Modexp: Byzantium and Istanbul use the EIP-198 price, Berlin EIP-2565.
  Bytes in = cat({word(1), word(1), word(1), Bytes{3, 5, 7}});
  // The input asks for 3^5 mod 7 = 243 mod 7 = 5. By EIP-198 it costs 1 * 1 * 2 / 20, rounded down
  // to 0, where 2 is the position of the exponent's top bit; EIP-2565 has a floor of 200.
  EXPECT_EQ(at(PrecompiledContractsByzantium, 5).RequiredGas(in), 0u);
  EXPECT_EQ(at(PrecompiledContractsIstanbul, 5).RequiredGas(in), 0u);
  EXPECT_EQ(at(PrecompiledContractsBerlin, 5).RequiredGas(in), 200u);
  EXPECT_EQ(*at(PrecompiledContractsIstanbul, 5).Run(in), Bytes{5});
}

TEST(Precompiles, RunChargesPrice) {
  const auto& id = at(PrecompiledContractsIstanbul, 4);
  Bytes in(33, 7);
  // Two started words cost 15 + 2 * 3 = 21, so 100 gas leaves 79, and 20 gas is one short and is
  // lost.
  EXPECT_EQ(id.RequiredGas(in), 21u);
  auto r = RunPrecompiledContract(id, in, 100);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.ret, in);
  EXPECT_EQ(r.remainingGas, 79u);
  auto poor = RunPrecompiledContract(id, in, 20);
  EXPECT_TRUE(IsErr(poor.err, ErrOutOfGas));
  EXPECT_TRUE(poor.ret.empty());
  EXPECT_EQ(poor.remainingGas, 0u);
  // A failed run still takes the price.
  auto failed = RunPrecompiledContract(at(PrecompiledContractsIstanbul, 9), Bytes(212), 50);
  // The 212 bytes are one short of the 213 that blake2F needs. Such an input is priced at 0, so
  // the whole 50 gas is left.
  EXPECT_TRUE(Error::Same(failed.err, errBlake2FInvalidInputLength));
  EXPECT_EQ(failed.remainingGas, 50u);
}

TEST(Precompiles, Hashes) {
  const auto& sha = at(PrecompiledContractsIstanbul, 2);
  const auto& rmd = at(PrecompiledContractsIstanbul, 3);
  Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(*sha.Run(abc), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // The digest has 20 bytes and comes back behind 12 zero bytes, so that it fills a word.
  EXPECT_EQ(*rmd.Run(abc), hex("0000000000000000000000008eb208f7e05d987a9b044a8e98c6b087f15a0bfc"));
  EXPECT_EQ(sha.RequiredGas(abc), 72u);
  EXPECT_EQ(rmd.RequiredGas(Bytes(33)), 840u);
  EXPECT_EQ(sha.RequiredGas({}), 60u);
}

TEST(Precompiles, ModExp) {
  const bigModExp eip198(false), eip2565(true);
  Bytes in = cat({word(1), word(1), word(1), Bytes{3, 5, 7}});
  EXPECT_EQ(*eip198.Run(in), Bytes{5});
  EXPECT_EQ(eip198.RequiredGas(in), 0u);
  EXPECT_EQ(eip2565.RequiredGas(in), 200u);

  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  };
  // Three length words come first, then base, exponent and modulus at those lengths. In the
  // short-data case the two-byte modulus has just the byte 1 in the input and is read as 0x0100 =
  // 256, so 2^3 mod 256 gives 0, 8. The output is as long as the modulus: 2^8 mod 1000 = 256 fills
  // 32 bytes.
  const Case cases[] = {
      {"all lengths zero", cat({word(0), word(0), word(0)}), {}},
      {"zero modulus", cat({word(1), word(1), word(2), Bytes{3, 5, 0, 0}}), {0, 0}},
      {"base one", cat({word(1), word(1), word(1), Bytes{1, 0, 7}}), {1}},
      {"short data is zero padded", cat({word(1), word(1), word(2), Bytes{2, 3, 1}}), {0, 8}},
      {"empty input", {}, {}},
      {"padded result", cat({word(1), word(1), word(32), Bytes{2, 8}, word(1000)}), word(256)},
  };
  for (const auto& c : cases) {
    auto out = eip198.Run(c.in);
    ASSERT_TRUE(out.ok()) << c.what;
    EXPECT_EQ(*out, c.out) << c.what;
  }

  // A large exponent length raises the price; an unpayable one saturates.
  Bytes big = cat({word(64), word(64), word(64)});
  // The lengths take 96 bytes and the zero base 64, so the 0xff pushed next is the exponent's
  // first byte. The top bit of the exponent's first 32 bytes is then bit 255, and its other 32
  // bytes add 8 * 32: 4096 * 511 / 20 = 104652.
  big.resize(96 + 64, 0);
  big.push_back(0xff);
  EXPECT_EQ(eip198.RequiredGas(big), 64u * 64u * (8 * 32 + 255) / 20);
  // The base length is 2^256 - 1, which does not fit in a uint64_t; the price must end at the
  // largest uint64_t and not wrap to a small one.
  Bytes huge = cat({Bytes(32, 0xff), word(1), word(1)});
  EXPECT_EQ(eip198.RequiredGas(huge), ~uint64_t(0));
  EXPECT_EQ(eip2565.RequiredGas(huge), ~uint64_t(0));
  // With all the gas there is, such an input is refused, not given memory.
  auto r = RunPrecompiledContract(eip198, huge, ~uint64_t(0));
  EXPECT_TRUE(Error::Same(r.err, errModExpInputTooLarge));
  EXPECT_EQ(r.remainingGas, 0u);
  // A modulus length of 2^63 - 1 does fit in a uint64_t, so this checks that a size is refused
  // also when its length can be represented.
  Bytes hugeMod = cat({word(1), word(1), Bytes(24, 0), Bytes{0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}});
  EXPECT_TRUE(Error::Same(eip198.Run(hugeMod).error(), errModExpInputTooLarge));
}

TEST(Precompiles, Blake2F) {
  const auto& f = at(PrecompiledContractsIstanbul, 9);
  EXPECT_EQ(f.RequiredGas(Bytes(212)), 0u);
  EXPECT_TRUE(Error::Same(f.Run(Bytes(212)).error(), errBlake2FInvalidInputLength));
  Bytes in(213, 0);
  // The first four bytes are the round count, big-endian, and a round costs one gas: byte 3 set to
  // 12 makes the price 12.
  in[3] = 12;
  EXPECT_EQ(f.RequiredGas(in), 12u);
  // The last byte is the final-block flag, for which 0 and 1 are the valid values.
  in[212] = 2;
  EXPECT_TRUE(Error::Same(f.Run(in).error(), errBlake2FInvalidFinalFlag));
  // The EIP-152 vectors.
  for (const auto& v : vectors("blake2b/testdata/blake2f_eip152.json")) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const Bytes input = hex(v["input"].get<std::string>());
    // The vector of 2^32 - 1 rounds takes minutes; its price is checked instead.
    if (f.RequiredGas(input) > (1u << 20)) {
      EXPECT_EQ(f.RequiredGas(input), 0xffffffffu);
      continue;
    }
    auto out = f.Run(input);
    if (v["expected"].is_null()) {
      EXPECT_FALSE(out.ok());
    } else {
      ASSERT_TRUE(out.ok()) << out.error().text();
      EXPECT_EQ(*out, hex(v["expected"].get<std::string>()));
    }
  }
}

// A time limit that has passed from its n-th question on (never for 0);
// counts the questions.
class askedLimit final : public TimeLimit {
 public:
  // passAt counts from 1: with 2, the first question is answered false and later ones true. With 0
  // the questions are still counted, which tells where the last one falls.
  explicit askedLimit(int passAt) : passAt_(passAt) {}
  bool Passed() override { return ++asked >= passAt_ && passAt_ != 0; }
  int asked = 0;

 private:
  int passAt_;
};

// Bytes of a simple stream (xorshift), for inputs of any size.
Bytes streamBytes(size_t n, uint64_t seed) {
  // The seed must not be zero, since xorshift stays at zero from there. Equal seeds give equal
  // bytes, so a failure can be repeated.
  Bytes out(n);
  for (auto& b : out) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    b = static_cast<uint8_t>(seed);
  }
  return out;
}

Bytes modExpInput(const Bytes& base, const Bytes& exp, const Bytes& mod) {
  return cat({word(base.size()), word(exp.size()), word(mod.size()), base, exp, mod});
}

// Under a time limit the contracts whose work grows with their input run in
// steps: while the limit has not passed they give Run's output (the sliced
// hashes, modexp by windows, blake2F's rounds in slices, the pairing pair by
// pair), and once it has passed they stop with "execution timeout", at
// their first step as at their last.
TEST(Precompiles, TimedRunsGiveRunsOutputAndStopOnceTheLimitPasses) {
  struct Case {
    std::string what;
    const PrecompiledContract& p;
    Bytes in;
  };
  // The cases hold their contracts by reference, so this one is declared before them and outlives
  // them.
  const bigModExp modexp(true);
  std::vector<Case> cases;
  cases.push_back({"sha256 of 3 MiB", at(PrecompiledContractsIstanbul, 2), streamBytes((3 << 20) + 5, 1)});
  cases.push_back({"ripemd160 of 3 MiB", at(PrecompiledContractsIstanbul, 3), streamBytes((3 << 20) + 5, 2)});
  Bytes oddMod = streamBytes(600, 4);
  oddMod.back() |= 1;
  cases.push_back({"modexp of 600-byte operands, odd modulus", modexp,
                   modExpInput(streamBytes(600, 3), streamBytes(600, 5), oddMod)});
  Bytes evenMod = streamBytes(64, 7);
  evenMod.back() &= 0xf0;
  Bytes longExp = streamBytes(40 << 10, 8);
  longExp[0] = 0;  // leading zero bits
  cases.push_back({"modexp of a 40 KiB exponent, 64-byte even modulus", modexp,
                   modExpInput(streamBytes(64, 6), longExp, evenMod)});
  cases.push_back({"modexp with a base above the modulus", modexp,
                   modExpInput(Bytes(700, 0xff), streamBytes(600, 9), oddMod)});
  Bytes blake(213, 0);
  const uint32_t rounds = 250'007;  // three slices, the last one short and off the schedule's period
  // The rounds fill bytes 0 to 3, big-endian; the 208 bytes of state, message and counters fill 4
  // to 211, and byte 212 is the final flag.
  for (int i = 0; i < 4; ++i) blake[i] = static_cast<uint8_t>(rounds >> (24 - 8 * i));
  const Bytes state = streamBytes(208, 10);
  std::copy(state.begin(), state.end(), blake.begin() + 4);
  blake[212] = 1;
  cases.push_back({"blake2F of 250,007 rounds", at(PrecompiledContractsIstanbul, 9), blake});
  for (const auto& v : vectors("bn256/testdata/ecpairing.json")) {
    const Bytes in = hex(v["input"].get<std::string>());
    // The loop below needs a Run that succeeds and more than one step to stop at, so failing
    // vectors and those of fewer than two 192-byte pairs are left out.
    if (in.size() >= 2 * 192 && !v["expected"].is_null()) {
      cases.push_back({"pairing " + v["name"].get<std::string>(), at(PrecompiledContractsIstanbul, 8), in});
    }
  }
  // Six cases are fixed above, so more than seven means that at least two pairing vectors were
  // found.
  ASSERT_GT(cases.size(), 7u) << "the pairing vectors of two pairs or more";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plain = c.p.Run(c.in);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    askedLimit never(0);
    const auto timed = c.p.RunTimed(c.in, never);
    ASSERT_TRUE(timed.ok()) << timed.error().text();
    EXPECT_EQ(*timed, *plain);
    EXPECT_GT(never.asked, 1);
    // The unstopped run told how many questions there are; the limit now passes at the first of
    // them, then at the last. Inside this loop, at is a question's number and hides the helper of
    // that name.
    for (int at : {1, never.asked}) {
      askedLimit passed(at);
      const auto stopped = c.p.RunTimed(c.in, passed);
      EXPECT_TRUE(!stopped.ok() && Error::Same(stopped.error(), ErrExecutionTimeout))
          << "passed at question " << at << ": " << (stopped.ok() ? "ran to its end" : stopped.error().text());
    }
    // Through the entry point too, with the gas taken.
    askedLimit passedAgain(1);
    // Five gas above the price shows that a run stopped by time costs its price and leaves the
    // rest, whereas running out of gas leaves nothing.
    const uint64_t gas = c.p.RequiredGas(c.in) + 5;
    const PrecompileResult r = RunPrecompiledContract(c.p, c.in, gas, &passedAgain);
    EXPECT_TRUE(Error::Same(r.err, ErrExecutionTimeout)) << r.err.text();
    EXPECT_EQ(r.remainingGas, 5u);
  }
  // A modexp of little work runs in one go, asking nothing.
  class refusing final : public TimeLimit {
   public:
    bool Passed() override {
      ADD_FAILURE() << "asked";
      return true;
    }
  } refuse;
  const Bytes small = modExpInput(streamBytes(256, 11), streamBytes(256, 12), oddMod);
  const auto once = modexp.RunTimed(small, refuse);
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(*once, *modexp.Run(small));
}

// modexp under a limit in steps, for each shape of input whose steps differ,
// on moduli reduced by GMP's division and, from 32 KiB on, by
// multiplications (exponents of no window, one window or several, bases of
// several chunks of the modulus, a base of zero, moduli of all ones, of one
// top bit, even): the output of Run. No question names more time than the
// run's thread then worked (its CPU time, beside the machine's noise), on a
// busy machine too, where the wall time of a step grows with the time the
// thread waits for a processor. A limit that passes within any time that a
// question names stops it before its end.
TEST(Precompiles, TimedModExpInStepsGivesRunsOutputAndStopsWhenItCannotEndInTime) {
  const bigModExp modexp(false);
  // A limit that never passes; what the questions named, and when (the
  // thread's CPU time).
  class watching final : public TimeLimit {
   public:
    // Both kinds of question go into one list, a plain one as zero work.
    bool Passed() override { return PassesWithin({}); }
    bool PassesWithin(std::chrono::nanoseconds work) override {
      asked.push_back({util::swatch::ThreadCpuTime(), work});
      return false;
    }
    std::vector<std::pair<util::swatch::Duration, std::chrono::nanoseconds>> asked;
  };
  // The top bit is set so that the modulus really is n bytes long; leading zero bits would make
  // its value shorter than the size the case names.
  const auto modulus = [](size_t n, uint64_t seed) {
    Bytes m = streamBytes(n, seed);
    m[0] |= 0x80;
    return m;
  };
  const Bytes mod32k = modulus(32 << 10, 21), base32k = streamBytes(32 << 10, 22);
  struct Case {
    std::string what;
    Bytes in;
  };
  std::vector<Case> cases;
  for (const Bytes& exp : {Bytes{}, Bytes{1}, Bytes{2}, Bytes{3}, Bytes{17}, Bytes{0, 0x9c, 0x3f}}) {
    cases.push_back({"a 32 KiB modulus, exponent of " + std::to_string(exp.size()) + " bytes ending " +
                         std::to_string(exp.empty() ? 0 : exp.back()),
                     modExpInput(base32k, exp, mod32k)});
  }
  cases.push_back({"an 80 KiB base over a 32 KiB modulus", modExpInput(streamBytes(80 << 10, 24), Bytes{5}, mod32k)});
  cases.push_back({"a base of zero", modExpInput(Bytes(32 << 10, 0), Bytes{7}, mod32k)});
  cases.push_back({"a modulus of all ones", modExpInput(base32k, Bytes{0x35}, Bytes(40 << 10, 0xff))});
  Bytes topBit(33 << 10, 0);
  // One bit in the first of 33 * 1024 bytes makes the modulus 2^270328, a power of two.
  topBit[0] = 1;
  cases.push_back({"a modulus of one top bit", modExpInput(base32k, Bytes{0x35}, topBit)});
  Bytes even = modulus(36 << 10, 25);
  even.back() = 0;
  cases.push_back({"an even modulus", modExpInput(streamBytes(36 << 10, 26), Bytes{0x61}, even)});
  cases.push_back({"a 20 KiB base over an 8 KiB modulus",
                   modExpInput(streamBytes(20 << 10, 27), Bytes{5}, modulus(8 << 10, 28))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plain = modexp.Run(c.in);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    watching never;
    const auto timed = modexp.RunTimed(c.in, never);
    // Read right after the run, before the comparisons use CPU time of their own and loosen the
    // bound below.
    const util::swatch::Duration end = util::swatch::ThreadCpuTime();
    ASSERT_TRUE(timed.ok()) << timed.error().text();
    EXPECT_EQ(*timed, *plain);
    // Work named at a question must fit in the CPU time the run still used after it, with 5 ms for
    // noise: if 20 ms followed, up to 25 ms may be named.
    for (const auto& [at, work] : never.asked) EXPECT_LE(work, end - at + std::chrono::milliseconds(5));
  }
  // A limit that passes within any time a question names.
  class soon final : public TimeLimit {
   public:
    // A plain question gets no for an answer here, so the stop has to come from a question that
    // names its work.
    bool Passed() override { return false; }
    bool PassesWithin(std::chrono::nanoseconds work) override { return work.count() > 0; }
  } passing;
  const auto stopped = modexp.RunTimed(modExpInput(base32k, streamBytes(64, 29), mod32k), passing);
  EXPECT_TRUE(!stopped.ok() && Error::Same(stopped.error(), ErrExecutionTimeout));
}

TEST(Precompiles, Ecrecover) {
  // A signature made here with libsecp256k1.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  // Key and hash are fixed, and the null nonce function selects the library's deterministic
  // default, so the signature does not change from run to run.
  Bytes sk(32, 0x11), hash(32, 0x22);
  secp256k1_ecdsa_recoverable_signature rs;
  ASSERT_EQ(secp256k1_ecdsa_sign_recoverable(ctx, &rs, hash.data(), sk.data(), nullptr, nullptr), 1);
  Bytes sig(64);
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, sig.data(), &recid, &rs);
  secp256k1_pubkey pk;
  ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, sk.data()), 1);
  Bytes pub(65);
  size_t len = 65;
  secp256k1_ec_pubkey_serialize(ctx, pub.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_context_destroy(ctx);
  // The first of the 65 bytes is the prefix of an uncompressed key and is not hashed. The
  // recovered address is the last 20 bytes of the 32-byte hash.
  Bytes h = evm::crypto::Keccak256(std::span<const uint8_t>(pub).subspan(1));
  Bytes want(32, 0);  // the address right-aligned in a word
  std::copy(h.begin() + 12, h.end(), want.begin() + 12);

  const auto& ec = at(PrecompiledContractsIstanbul, 1);
  // The hash is at byte 0, v at 32, r at 64 and s at 96. A recovery id of 0 becomes v = 27, and 1
  // becomes 28.
  Bytes in = cat({hash, word(27 + static_cast<uint64_t>(recid)), sig});
  EXPECT_EQ(ec.RequiredGas(in), 3000u);
  Bytes before = in;
  EXPECT_EQ(*ec.Run(in), want);
  EXPECT_EQ(in, before);

  Bytes v29 = in;
  // Byte 63 is the lowest byte of v; byte 40, changed below, lies in the upper part of v, which
  // must be zero. Both inputs give an empty output and no error, as the empty input does.
  v29[63] = 29;
  EXPECT_TRUE(ec.Run(v29)->empty());
  Bytes dirty = in;
  dirty[40] = 1;
  EXPECT_TRUE(ec.Run(dirty)->empty());
  EXPECT_TRUE(ec.Run({})->empty());
}

TEST(Precompiles, Bn256Vectors) {
  const std::pair<const char*, uint8_t> files[] = {
      {"bn256/testdata/ecadd.json", 6}, {"bn256/testdata/ecmul.json", 7}, {"bn256/testdata/ecpairing.json", 8}};
  for (const auto& [file, n] : files) {
    for (const auto& v : vectors(file)) {
      SCOPED_TRACE(v["name"].get<std::string>());
      auto out = at(PrecompiledContractsIstanbul, n).Run(hex(v["input"].get<std::string>()));
      if (v["expected"].is_null()) {
        EXPECT_FALSE(out.ok());
      } else {
        ASSERT_TRUE(out.ok()) << out.error().text();
        EXPECT_EQ(*out, hex(v["expected"].get<std::string>()));
      }
    }
  }
  const auto& pairing = at(PrecompiledContractsIstanbul, 8);
  // No pairs make an empty product, which is one, so the check succeeds and returns the word 1.
  EXPECT_EQ(*pairing.Run({}), word(1));
  EXPECT_TRUE(Error::Same(pairing.Run(Bytes(191)).error(), errBadPairingInput));
  EXPECT_EQ(pairing.RequiredGas(Bytes(384)), 45000u + 2 * 34000u);
  EXPECT_EQ(at(PrecompiledContractsByzantium, 8).RequiredGas(Bytes(384)), 100000u + 2 * 80000u);
}

TEST(Precompiles, Bls12381Vectors) {
  const std::pair<const char*, uint8_t> files[] = {
      {"add_G1_bls", 10},  {"mul_G1_bls", 11},         {"add_G2_bls", 13},        {"mul_G2_bls", 14},
      {"multiexp_G2_bls", 15}, {"pairing_check_bls", 16}, {"map_fp_to_G1_bls", 17}, {"map_fp2_to_G2_bls", 18}};
  for (const auto& [file, n] : files) {
    // A name stands for two files, one of inputs with a result and one of inputs that must fail.
    for (const std::string prefix : {"", "fail-"}) {
      std::string name = prefix + file;
      if (name == "fail-multiexp_G2_bls") name = "fail-msm_G2_bls";
      for (const auto& v : vectors("bls12381/testdata/" + name + ".json")) {
        const std::string vname = v["Name"].get<std::string>();
        SCOPED_TRACE(vname);
        // Multiplications and multi-exponentiations test only that points
        // are on the curve, not their subgroup.
        if (vname.find("not_in_correct_subgroup") != std::string::npos && n != 16) continue;
        auto out = at(PrecompiledContractsBLS, n).Run(hex(v["Input"].get<std::string>()));
        // These vectors mark a failure by the key ExpectedError and not by a null result. That the
        // run fails is checked, not the text of its error.
        if (v.contains("ExpectedError")) {
          EXPECT_FALSE(out.ok());
        } else {
          ASSERT_TRUE(out.ok()) << out.error().text();
          EXPECT_EQ(*out, hex(v["Expected"].get<std::string>()));
        }
      }
    }
  }
}

TEST(Precompiles, Bls12381Gas) {
  // The discounts are thousandths, looked up by the number of pairs. The first, 1200, belongs to a
  // single pair and raises its price.
  EXPECT_EQ(params::Bls12381MultiExpDiscountTable.front(), 1200u);
  EXPECT_EQ(params::Bls12381MultiExpDiscountTable.back(), 174u);
  const uint64_t first8[] = {1200, 888, 764, 641, 594, 547, 500, 453};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(params::Bls12381MultiExpDiscountTable[i], first8[i]);

  const auto& g1msm = at(PrecompiledContractsBLS, 12);
  EXPECT_EQ(g1msm.RequiredGas({}), 0u);
  // A pair takes 160 bytes here: 12000 * 1200 / 1000 = 14400. For 200 pairs the table's last entry
  // applies: 200 * 12000 * 174 / 1000 = 417600.
  EXPECT_EQ(g1msm.RequiredGas(Bytes(160)), 14400u);
  EXPECT_EQ(g1msm.RequiredGas(Bytes(160 * 200)), 200u * 12000u * 174u / 1000u);
  EXPECT_EQ(at(PrecompiledContractsBLS, 15).RequiredGas(Bytes(288 * 2)), 2u * 55000u * 888u / 1000u);
  EXPECT_EQ(at(PrecompiledContractsBLS, 16).RequiredGas(Bytes(384)), 138000u);
  EXPECT_TRUE(Error::Same(g1msm.Run({}).error(), errBLS12381InvalidInputLength));
  Bytes fe(64, 0);
  // A field element is 48 bytes behind 16 bytes that must be zero; byte 3 lies in that padding.
  fe[3] = 1;
  EXPECT_TRUE(Error::Same(at(PrecompiledContractsBLS, 17).Run(fe).error(), errBLS12381InvalidFieldElementTopBytes));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm
