#include "vmengine/evmengine/evm/core/vm/contracts.h"

#include <gmpxx.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "crypto/secp256k1/secp256k1.h"
#include "util/swatch/swatch.h"
#include "vmengine/evmengine/evm/core/vm/errors.h"
#include "vmengine/evmengine/evm/crypto/blake2b/blake2b.h"
#include "vmengine/evmengine/evm/crypto/bls12381/bls12381.h"
#include "vmengine/evmengine/evm/crypto/bn256/bn256.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/params/protocol_params.h"

namespace qc::vmengine::evmengine::evm::core::vm {

namespace bn = evm::crypto::bn256;
namespace bls = evm::crypto::bls12381;
using Bytes = std::vector<uint8_t>;
using BigInt = mpz_class;

const Error errBadPairingInput = Error::Text("bad elliptic curve pairing size");
const Error errBlake2FInvalidInputLength = Error::Text("invalid input length");
const Error errBlake2FInvalidFinalFlag = Error::Text("invalid final flag");
const Error errBLS12381InvalidInputLength = Error::Text("invalid input length");
const Error errBLS12381InvalidFieldElementTopBytes = Error::Text("invalid field element top bytes");
const Error errBLS12381G1PointSubgroup = Error::Text("g1 point is not on correct subgroup");
const Error errBLS12381G2PointSubgroup = Error::Text("g2 point is not on correct subgroup");
const Error errModExpInputTooLarge = Error::Text("modexp input too large");

namespace {

constexpr uint64_t kMaxGas = std::numeric_limits<uint64_t>::max();

uint64_t words(size_t n) { return (static_cast<uint64_t>(n) + 31) / 32; }

// size bytes of the input from start; what lies beyond the input is zero.
Bytes getData(ByteSpan in, uint64_t start, uint64_t size) {
  Bytes out(static_cast<size_t>(size), 0);
  if (start < in.size()) {
    const uint64_t n = std::min<uint64_t>(size, in.size() - start);
    std::copy_n(in.begin() + static_cast<ptrdiff_t>(start), n, out.begin());
  }
  return out;
}

BigInt bigOf(ByteSpan b) {
  BigInt v;
  if (!b.empty()) mpz_import(v.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
  return v;
}

// v as exactly n big-endian bytes (v < 256^n).
Bytes bytesOf(const BigInt& v, size_t n) {
  Bytes out(n, 0);
  size_t len = (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8;
  if (mpz_sgn(v.get_mpz_t()) == 0 || len > n) return out;
  mpz_export(out.data() + (n - len), nullptr, 1, 1, 1, 0, v.get_mpz_t());
  return out;
}

uint64_t saturate(const BigInt& v) {
  if (mpz_sizeinbase(v.get_mpz_t(), 2) > 64) return kMaxGas;
  uint64_t out = 0;
  mpz_export(&out, nullptr, -1, sizeof(out), 0, 0, v.get_mpz_t());
  return out;
}

uint64_t low64(ByteSpan word32) {
  uint64_t v = 0;
  for (size_t i = 24; i < 32; ++i) v = v << 8 | word32[i];
  return v;
}

// The bytes a hash takes between two looks at a time limit (about a
// millisecond of SHA-256, a few of RIPEMD-160).
constexpr size_t kHashSlice = size_t{1} << 20;

// The digest of in; under a limit (not nullptr) in slices of kHashSlice,
// the limit asked before each slice after the first.
Result<Bytes> digest(const EVP_MD* md, ByteSpan in, size_t outLen, TimeLimit* limit) {
  if (!md) return Error::Text("digest not available");
  const auto failed = [] { return Error::Text("digest failed"); };
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return failed();
  const size_t slice = limit ? kHashSlice : std::max<size_t>(in.size(), 1);
  for (size_t at = 0; at < in.size(); at += slice) {
    if (at != 0 && limit->Passed()) return ErrExecutionTimeout;
    if (EVP_DigestUpdate(ctx.get(), in.data() + at, std::min(slice, in.size() - at)) != 1) return failed();
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> buf{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), buf.data(), &n) != 1 || n != outLen) return failed();
  return Bytes(buf.begin(), buf.begin() + n);
}

// RIPEMD-160 sits in OpenSSL's default provider from 3.0.7 on and in its
// legacy provider before that.
const EVP_MD* ripemd160() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (!m && OSSL_PROVIDER_load(nullptr, "legacy")) {
      OSSL_PROVIDER_load(nullptr, "default");
      m = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    }
    return m;
  }();
  return md;
}

// ---- alt_bn128 ----

Result<Bytes> bnAdd(ByteSpan input) {
  Bytes in = getData(input, 0, 128);
  bn::G1 a, b, r;
  if (auto rest = a.Unmarshal(ByteSpan(in).first(64)); !rest.ok()) return rest.error();
  if (auto rest = b.Unmarshal(ByteSpan(in).subspan(64, 64)); !rest.ok()) return rest.error();
  r.Add(a, b);
  return r.Marshal();
}

Result<Bytes> bnScalarMul(ByteSpan input) {
  Bytes in = getData(input, 0, 96);
  bn::G1 a, r;
  if (auto rest = a.Unmarshal(ByteSpan(in).first(64)); !rest.ok()) return rest.error();
  r.ScalarMult(a, bigOf(ByteSpan(in).subspan(64, 32)));
  return r.Marshal();
}

Bytes word32(bool one) {
  Bytes out(32, 0);
  out[31] = one ? 1 : 0;
  return out;
}

// limit: nullptr for none; under one it is asked before each pair.
Result<Bytes> bnPairing(ByteSpan in, TimeLimit* limit) {
  if (in.size() % 192 != 0) return errBadPairingInput;
  std::vector<bn::G1> cs;
  std::vector<bn::G2> ts;
  cs.reserve(in.size() / 192);
  ts.reserve(in.size() / 192);
  for (size_t off = 0; off < in.size(); off += 192) {
    if (limit && limit->Passed()) return ErrExecutionTimeout;
    bn::G1 c;
    if (auto rest = c.Unmarshal(in.subspan(off, 64)); !rest.ok()) return rest.error();
    bn::G2 t;
    if (auto rest = t.Unmarshal(in.subspan(off + 64, 128)); !rest.ok()) return rest.error();
    cs.push_back(std::move(c));
    ts.push_back(std::move(t));
  }
  if (!limit) return word32(bn::PairingCheck(cs, ts));
  const std::optional<bool> ok = bn::PairingCheckUntil(cs, ts, [limit] { return limit->Passed(); });
  if (!ok) return ErrExecutionTimeout;
  return word32(*ok);
}

uint64_t pairingGas(size_t len, uint64_t base, uint64_t perPoint) { return base + (len / 192) * perPoint; }

// ---- BLS12-381 ----

template <class Group>
Result<Bytes> blsAdd(ByteSpan in, size_t pointLen) {
  if (in.size() != 2 * pointLen) return errBLS12381InvalidInputLength;
  Group g;
  auto a = g.DecodePoint(in.first(pointLen));
  if (!a.ok()) return a.error();
  auto b = g.DecodePoint(in.subspan(pointLen, pointLen));
  if (!b.ok()) return b.error();
  auto r = g.New();
  g.Add(r, *a, *b);
  return g.EncodePoint(r);
}

template <class Group>
Result<Bytes> blsMul(ByteSpan in, size_t pointLen) {
  if (in.size() != pointLen + 32) return errBLS12381InvalidInputLength;
  Group g;
  auto p = g.DecodePoint(in.first(pointLen));
  if (!p.ok()) return p.error();
  auto r = g.New();
  g.MulScalar(r, *p, bigOf(in.subspan(pointLen, 32)));
  return g.EncodePoint(r);
}

template <class Group>
Result<Bytes> blsMultiExp(ByteSpan in, size_t pointLen) {
  const size_t rec = pointLen + 32;
  if (in.empty() || in.size() % rec != 0) return errBLS12381InvalidInputLength;
  Group g;
  using Point = decltype(g.New());
  std::vector<Point> points;
  std::vector<BigInt> scalars;
  points.reserve(in.size() / rec);
  scalars.reserve(in.size() / rec);
  for (size_t off = 0; off < in.size(); off += rec) {
    auto p = g.DecodePoint(in.subspan(off, pointLen));
    if (!p.ok()) return p.error();
    points.push_back(*p);
    scalars.push_back(bigOf(in.subspan(off + pointLen, 32)));
  }
  auto r = g.New();
  if (Error err = g.MultiExp(r, points, scalars)) return err;
  return g.EncodePoint(r);
}

uint64_t multiExpGas(size_t len, size_t rec, uint64_t mulGas) {
  const uint64_t k = len / rec;
  if (k == 0) return 0;
  const uint64_t discount = params::Bls12381MultiExpDiscountTable[std::min<uint64_t>(k, 128) - 1];
  return k * mulGas * discount / 1000;
}

// A 64-byte field element: 16 zero bytes, then 48 bytes.
Result<std::array<uint8_t, 48>> fieldElement(ByteSpan in) {
  if (!std::all_of(in.begin(), in.begin() + 16, [](uint8_t b) { return b == 0; }))
    return errBLS12381InvalidFieldElementTopBytes;
  return bls::decodeFieldElement(in);
}

// ---- modexp pricing ----

BigInt modExpGas(ByteSpan input, bool eip2565) {
  Bytes head = getData(input, 0, 96);
  const BigInt baseLen = bigOf(ByteSpan(head).subspan(0, 32));
  const BigInt expLen = bigOf(ByteSpan(head).subspan(32, 32));
  const BigInt modLen = bigOf(ByteSpan(head).subspan(64, 32));
  ByteSpan data = input.size() > 96 ? input.subspan(96) : ByteSpan();

  BigInt expHead = 0;
  if (BigInt(static_cast<unsigned long>(data.size())) > baseLen) {
    const uint64_t off = baseLen.get_ui();
    const uint64_t len = expLen > 32 ? 32 : expLen.get_ui();
    expHead = bigOf(getData(data, off, len));
  }
  BigInt msb = 0;
  if (expHead != 0) msb = static_cast<unsigned long>(mpz_sizeinbase(expHead.get_mpz_t(), 2) - 1);
  BigInt adjusted = expLen <= 32 ? msb : BigInt(8 * (expLen - 32) + msb);
  if (adjusted < 1) adjusted = 1;

  const BigInt x = baseLen > modLen ? baseLen : modLen;
  if (eip2565) {
    BigInt w = (x + 7) / 8;
    BigInt gas = w * w * adjusted / 3;
    return gas < 200 ? BigInt(200) : gas;
  }
  BigInt complexity;
  if (x <= 64) {
    complexity = x * x;
  } else if (x <= 1024) {
    complexity = x * x / 4 + 96 * x - 3072;
  } else {
    complexity = x * x / 16 + 480 * x - 199680;
  }
  return complexity * adjusted / 20;
}

template <class T, class... A>
std::shared_ptr<const PrecompiledContract> make(A... a) {
  return std::make_shared<const T>(a...);
}

PrecompiledContracts homestead() {
  return {{PrecompileAddress(1), make<ecrecover>()},
          {PrecompileAddress(2), make<sha256hash>()},
          {PrecompileAddress(3), make<ripemd160hash>()},
          {PrecompileAddress(4), make<dataCopy>()}};
}

PrecompiledContracts byzantium() {
  PrecompiledContracts t = homestead();
  t[PrecompileAddress(5)] = make<bigModExp>(false);
  t[PrecompileAddress(6)] = make<bn256AddByzantium>();
  t[PrecompileAddress(7)] = make<bn256ScalarMulByzantium>();
  t[PrecompileAddress(8)] = make<bn256PairingByzantium>();
  return t;
}

PrecompiledContracts istanbul() {
  PrecompiledContracts t = homestead();
  t[PrecompileAddress(5)] = make<bigModExp>(false);
  t[PrecompileAddress(6)] = make<bn256AddIstanbul>();
  t[PrecompileAddress(7)] = make<bn256ScalarMulIstanbul>();
  t[PrecompileAddress(8)] = make<bn256PairingIstanbul>();
  t[PrecompileAddress(9)] = make<blake2F>();
  return t;
}

PrecompiledContracts berlin() {
  PrecompiledContracts t = istanbul();
  t[PrecompileAddress(5)] = make<bigModExp>(true);
  return t;
}

PrecompiledContracts blsTable() {
  return {{PrecompileAddress(10), make<bls12381G1Add>()},      {PrecompileAddress(11), make<bls12381G1Mul>()},
          {PrecompileAddress(12), make<bls12381G1MultiExp>()}, {PrecompileAddress(13), make<bls12381G2Add>()},
          {PrecompileAddress(14), make<bls12381G2Mul>()},      {PrecompileAddress(15), make<bls12381G2MultiExp>()},
          {PrecompileAddress(16), make<bls12381Pairing>()},    {PrecompileAddress(17), make<bls12381MapG1>()},
          {PrecompileAddress(18), make<bls12381MapG2>()}};
}

std::vector<common::Address> keysOf(const PrecompiledContracts& t) {
  std::vector<common::Address> out;
  out.reserve(t.size());
  for (const auto& [addr, _] : t) out.push_back(addr);
  return out;
}

}  // namespace

common::Address PrecompileAddress(uint8_t n) {
  common::Address a{};
  a[common::AddressLength - 1] = n;
  return a;
}

// Built in this order at start-up: the tables, then their address lists.
const PrecompiledContracts PrecompiledContractsHomestead = homestead();
const PrecompiledContracts PrecompiledContractsByzantium = byzantium();
const PrecompiledContracts PrecompiledContractsIstanbul = istanbul();
const PrecompiledContracts PrecompiledContractsBerlin = berlin();
const PrecompiledContracts PrecompiledContractsBLS = blsTable();
const std::vector<common::Address> PrecompiledAddressesHomestead = keysOf(PrecompiledContractsHomestead);
const std::vector<common::Address> PrecompiledAddressesByzantium = keysOf(PrecompiledContractsByzantium);
const std::vector<common::Address> PrecompiledAddressesIstanbul = keysOf(PrecompiledContractsIstanbul);
const std::vector<common::Address> PrecompiledAddressesBerlin = keysOf(PrecompiledContractsBerlin);

const PrecompiledContracts& ActivePrecompiledContracts(const params::Rules& rules) {
  if (rules.IsBerlin) return PrecompiledContractsBerlin;
  if (rules.IsIstanbul) return PrecompiledContractsIstanbul;
  if (rules.IsByzantium) return PrecompiledContractsByzantium;
  return PrecompiledContractsHomestead;
}

const std::vector<common::Address>& ActivePrecompiles(const params::Rules& rules) {
  if (rules.IsBerlin) return PrecompiledAddressesBerlin;
  if (rules.IsIstanbul) return PrecompiledAddressesIstanbul;
  if (rules.IsByzantium) return PrecompiledAddressesByzantium;
  return PrecompiledAddressesHomestead;
}

PrecompileResult RunPrecompiledContract(const PrecompiledContract& p, ByteSpan input, uint64_t suppliedGas,
                                        TimeLimit* limit) {
  const uint64_t cost = p.RequiredGas(input);
  if (suppliedGas < cost) return {Bytes(), 0, ErrOutOfGas};
  auto out = limit ? p.RunTimed(input, *limit) : p.Run(input);
  if (!out.ok()) return {Bytes(), suppliedGas - cost, out.error()};
  return {std::move(*out), suppliedGas - cost, Error()};
}

// ---- 1 ecrecover ----

uint64_t ecrecover::RequiredGas(ByteSpan) const { return params::EcrecoverGas; }

Result<Bytes> ecrecover::Run(ByteSpan input) const {
  Bytes in = getData(input, 0, 128);
  const uint8_t v = static_cast<uint8_t>(in[63] - 27);
  const ByteSpan r = ByteSpan(in).subspan(64, 32), s = ByteSpan(in).subspan(96, 32);
  const bool clean = std::all_of(in.begin() + 32, in.begin() + 63, [](uint8_t b) { return b == 0; });
  if (!clean || !evm::crypto::ValidateSignatureValues(v, bigOf(r), bigOf(s), false)) return Bytes();
  std::array<uint8_t, 65> sig{};
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  sig[64] = v;
  auto pub = qc::crypto::secp256k1::RecoverPubkey(ByteSpan(in).first(32), sig);
  if (!pub.ok()) return Bytes();
  Bytes h = evm::crypto::Keccak256(ByteSpan(pub->data() + 1, 64));
  Bytes out(32, 0);
  std::copy(h.begin() + 12, h.end(), out.begin() + 12);
  return out;
}

// ---- 2 to 4 ----

uint64_t sha256hash::RequiredGas(ByteSpan in) const {
  return words(in.size()) * params::Sha256PerWordGas + params::Sha256BaseGas;
}
Result<Bytes> sha256hash::Run(ByteSpan in) const { return digest(EVP_sha256(), in, 32, nullptr); }
Result<Bytes> sha256hash::RunTimed(ByteSpan in, TimeLimit& limit) const {
  return digest(EVP_sha256(), in, 32, &limit);
}

uint64_t ripemd160hash::RequiredGas(ByteSpan in) const {
  return words(in.size()) * params::Ripemd160PerWordGas + params::Ripemd160BaseGas;
}
namespace {
// The digest in the last 20 bytes of a word.
Result<Bytes> ripemd160Word(ByteSpan in, TimeLimit* limit) {
  auto d = digest(ripemd160(), in, 20, limit);
  if (!d.ok()) return d.error();
  Bytes out(12, 0);
  out.insert(out.end(), d->begin(), d->end());
  return out;
}
}  // namespace
Result<Bytes> ripemd160hash::Run(ByteSpan in) const { return ripemd160Word(in, nullptr); }
Result<Bytes> ripemd160hash::RunTimed(ByteSpan in, TimeLimit& limit) const { return ripemd160Word(in, &limit); }

uint64_t dataCopy::RequiredGas(ByteSpan in) const {
  return words(in.size()) * params::IdentityPerWordGas + params::IdentityBaseGas;
}
Result<Bytes> dataCopy::Run(ByteSpan in) const { return Bytes(in.begin(), in.end()); }

// ---- 5 bigModExp ----

uint64_t bigModExp::RequiredGas(ByteSpan input) const { return saturate(modExpGas(input, eip2565)); }

Result<Bytes> bigModExp::Run(ByteSpan input) const { return run(input, nullptr); }
Result<Bytes> bigModExp::RunTimed(ByteSpan input, TimeLimit& limit) const { return run(input, &limit); }

Result<Bytes> bigModExp::run(ByteSpan input, TimeLimit* limit) const {
  // An input whose price does not fit 64 bits can never be paid for; it is
  // refused rather than given memory for its lengths.
  if (mpz_sizeinbase(modExpGas(input, eip2565).get_mpz_t(), 2) > 64) return errModExpInputTooLarge;
  try {
    return modExp(input, limit);
  } catch (const std::exception&) {
    return errModExpInputTooLarge;
  }
}

namespace {
// The exponentiations (the exponent's bits times the modulus' limbs
// squared) that run in one go under a time limit too: some milliseconds.
constexpr double kPowmOneGo = double(uint64_t{1} << 24);
// Moduli of fewer limbs ask the limit every 16 steps, so the clock costs
// little; from this many on a step takes some microseconds or more.
constexpr size_t kAskEveryStepLimbs = 16;
// From this many limbs on (32 KiB) a reduction by GMP's division would take
// milliseconds (some 210 ms at 1.7 MB, three to four multiplications' time):
// the exponentiation reduces by multiplications instead (Barrett), so that
// no step is longer than one multiplication of the modulus' size.
constexpr size_t kBarrettLimbs = 4096;

// Multiplications under a limit, each asking it first. The question names
// the least time the multiplication takes, worked out from the largest one
// measured before it: a multiplication of operands at least λ times as long
// takes at least λ times as long (GMP's work per limb grows with the size),
// and a squaring no longer than a multiplication of the same operands; with
// three quarters of that for the machine's noise. It is measured in the
// thread's CPU time, which a wait for a processor on a busy machine does not
// stretch and which no multiplication's wall time is below (measured by the
// wall clock, one that the machine's other work held back would name more
// than the next one takes). Before any such measurement it names none (the
// clock's question alone). So a
// multiplication that cannot end before the limit does not begin, and the
// exponentiation stops at once instead.
class timedMultiplier {
 public:
  explicit timedMultiplier(TimeLimit& limit) : limit_(limit) {}
  // r = a * b (r may be a or b); false, r unset, once the limit passes
  // within the least time this multiplication takes.
  bool Mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
    const size_t x = mpz_size(a), y = mpz_size(b);
    const size_t small = std::min(x, y), large = std::max(x, y);
    const bool square = a == b;
    util::swatch::Duration least = leastOf(squares_, small, large);
    if (!square) least = std::max(least, leastOf(products_, small, large));
    if (limit_.PassesWithin(least)) return false;
    const util::swatch::Duration t0 = util::swatch::ThreadCpuTime();
    mpz_mul(r, a, b);
    keep(square ? squares_ : products_, small, large, util::swatch::ThreadCpuTime() - t0);
    return true;
  }

 private:
  struct measured {
    size_t small = 0, large = 0;  // the operands' limbs
    util::swatch::Duration took{};
  };
  static util::swatch::Duration leastOf(const measured& m, size_t small, size_t large) {
    if (m.small == 0) return {};
    const double times = std::min(double(small) / double(m.small), double(large) / double(m.large));
    if (times < 1) return {};
    return util::swatch::Duration(static_cast<util::swatch::Duration::rep>(0.75 * times * double(m.took.count())));
  }
  // Keeps the largest measurement, at one size the quickest.
  static void keep(measured& m, size_t small, size_t large, util::swatch::Duration took) {
    if (small > m.small || (small == m.small && large > m.large) ||
        (small == m.small && large == m.large && took < m.took))
      m = {small, large, took};
  }
  TimeLimit& limit_;
  measured squares_, products_;
};

// Barrett's reduction by mod (of k bits, at least kBarrettLimbs limbs): with
// mu = floor(2^2k / mod), x < 2^2k reduces to x - q mod with q from two
// multiplications, q at most two below x's quotient. mu comes from Newton's
// iteration on the modulus' top bits, its precision about doubled by each
// step (two multiplications), then made exact. Every multiplication goes
// through the timed multiplier.
class barrettReducer {
 public:
  barrettReducer(mpz_srcptr mod, timedMultiplier& mul) : mod_(mod), mul_(mul), k_(mpz_sizeinbase(mod, 2)) {}
  // Works out mu; false once the limit passes.
  bool Prepare();
  // x (0 <= x < 2^2k) mod the modulus, in place; false once the limit passes.
  bool Reduce(mpz_ptr x);

 private:
  mpz_srcptr mod_;
  timedMultiplier& mul_;
  size_t k_;
  BigInt mu_, q_, t_;
};

bool barrettReducer::Prepare() {
  // Newton's steps go from precision p to p' <= 2p - 8 bits (the error of
  // one step, some units in its last bits, then stays below one unit of
  // the next); the first precision is worked out by a division.
  constexpr size_t kGuard = 8, kDirect = 512, kTail = 64;
  std::vector<size_t> precisions{k_};
  while (precisions.back() > kDirect) precisions.push_back((precisions.back() + kGuard + 1) / 2);
  std::reverse(precisions.begin(), precisions.end());
  mpz_ptr y = mu_.get_mpz_t();
  BigInt top, power;
  size_t p = precisions.front();
  // y = floor(2^2p / top p bits of the modulus).
  mpz_tdiv_q_2exp(top.get_mpz_t(), mod_, k_ - p);
  mpz_set_ui(power.get_mpz_t(), 1);
  mpz_mul_2exp(power.get_mpz_t(), power.get_mpz_t(), 2 * p);
  mpz_tdiv_q(y, power.get_mpz_t(), top.get_mpz_t());
  for (size_t i = 1; i < precisions.size(); ++i) {
    const size_t next = precisions[i];
    // y about 2^2next / top next bits: y <<= next - p, then
    // y = 2y - top * y^2 / 2^2next, y^2 cut to its top next + kTail bits.
    mpz_tdiv_q_2exp(top.get_mpz_t(), mod_, k_ - next);
    mpz_mul_2exp(y, y, next - p);
    if (!mul_.Mul(t_.get_mpz_t(), y, y)) return false;
    mpz_tdiv_q_2exp(t_.get_mpz_t(), t_.get_mpz_t(), next - kTail);
    if (!mul_.Mul(t_.get_mpz_t(), t_.get_mpz_t(), top.get_mpz_t())) return false;
    mpz_tdiv_q_2exp(t_.get_mpz_t(), t_.get_mpz_t(), next + kTail);
    mpz_mul_2exp(y, y, 1);
    mpz_sub(y, y, t_.get_mpz_t());
    p = next;
  }
  // Exact: 0 <= 2^2k - mu mod < mod, by a few steps of one at most.
  if (!mul_.Mul(t_.get_mpz_t(), y, mod_)) return false;
  mpz_set_ui(power.get_mpz_t(), 1);
  mpz_mul_2exp(power.get_mpz_t(), power.get_mpz_t(), 2 * k_);
  mpz_sub(t_.get_mpz_t(), power.get_mpz_t(), t_.get_mpz_t());
  for (int n = 0; mpz_sgn(t_.get_mpz_t()) < 0 || mpz_cmp(t_.get_mpz_t(), mod_) >= 0; ++n) {
    if (n == 64) {
      // Newton's error is some units: never here; the exact quotient then.
      mpz_tdiv_q(y, power.get_mpz_t(), mod_);
      break;
    }
    if (mpz_sgn(t_.get_mpz_t()) < 0) {
      mpz_sub_ui(y, y, 1);
      mpz_add(t_.get_mpz_t(), t_.get_mpz_t(), mod_);
    } else {
      mpz_add_ui(y, y, 1);
      mpz_sub(t_.get_mpz_t(), t_.get_mpz_t(), mod_);
    }
  }
  return true;
}

bool barrettReducer::Reduce(mpz_ptr x) {
  if (mpz_cmp(x, mod_) < 0) return true;
  mpz_tdiv_q_2exp(q_.get_mpz_t(), x, k_ - 1);
  if (!mul_.Mul(q_.get_mpz_t(), q_.get_mpz_t(), mu_.get_mpz_t())) return false;
  mpz_tdiv_q_2exp(q_.get_mpz_t(), q_.get_mpz_t(), k_ + 1);
  if (!mul_.Mul(q_.get_mpz_t(), q_.get_mpz_t(), mod_)) return false;
  mpz_sub(x, x, q_.get_mpz_t());
  for (int n = 0; mpz_cmp(x, mod_) >= 0; ++n) {
    if (n == 2) {
      // q is at most two below the quotient: never here.
      mpz_tdiv_r(x, x, mod_);
      break;
    }
    mpz_sub(x, x, mod_);
  }
  return true;
}

// The steps of an exponentiation under a limit: products of two numbers
// below the modulus and their reductions. Below kBarrettLimbs limbs a
// product is a multiplication and GMP's division, each step asking the
// limit first (every 16th below kAskEveryStepLimbs limbs); from there on
// the timed multiplier and Barrett's reduction, whose every multiplication
// asks it.
class timedSteps {
 public:
  timedSteps(TimeLimit& limit, mpz_srcptr mod)
      : limit_(limit), mod_(mod), mul_(limit), barrett_(mod, mul_),
        large_(mpz_size(mod) >= kBarrettLimbs), askEvery_(mpz_size(mod) >= kAskEveryStepLimbs ? 1 : 16) {}
  // Before the first step; false once the limit passes.
  bool Prepare() { return !large_ || barrett_.Prepare(); }
  // r = a * b mod the modulus (a, b below it; r may be either); false once
  // the limit passes.
  bool Product(mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
    if (large_) return mul_.Mul(r, a, b) && barrett_.Reduce(r);
    if (asked_++ % askEvery_ == 0 && limit_.Passed()) return false;
    mpz_mul(r, a, b);
    mpz_tdiv_r(r, r, mod_);
    return true;
  }
  // x mod the modulus for x below the modulus times 2^limbs*64 (Barrett:
  // below the modulus times 2^(limbs-1)*64); false once the limit passes.
  bool Reduce(mpz_ptr x) {
    if (large_) return barrett_.Reduce(x);
    if (asked_++ % askEvery_ == 0 && limit_.Passed()) return false;
    mpz_tdiv_r(x, x, mod_);
    return true;
  }
  // The limbs of the base's chunks that Reduce takes one at a time.
  size_t ChunkLimbs() const { return large_ ? mpz_size(mod_) - 1 : mpz_size(mod_); }

 private:
  TimeLimit& limit_;
  mpz_srcptr mod_;
  timedMultiplier mul_;
  barrettReducer barrett_;
  bool large_;
  uint64_t askEvery_, asked_ = 0;
};

// base^exp mod mod (mod > 0) under a limit, in steps (timedSteps): the base
// reduced a chunk of the modulus' length at a time from its top, the powers
// of it up to the largest 4-bit window of the exponent, then from the
// exponent's top window down four squarings and a multiplication by the
// window's power each; false once the limit passes. An exponentiation of
// little work runs in one go.
bool powmTimed(BigInt& result, const BigInt& base, const BigInt& exp, const BigInt& mod, TimeLimit& limit) {
  mpz_srcptr m = mod.get_mpz_t();
  mpz_srcptr e = exp.get_mpz_t();
  const size_t bits = mpz_sizeinbase(e, 2);
  const size_t limbs = mpz_size(m);
  const size_t baseLimbs = mpz_size(base.get_mpz_t());
  if (double(bits) * double(limbs) * double(limbs) <= kPowmOneGo && baseLimbs <= limbs) {
    mpz_powm(result.get_mpz_t(), base.get_mpz_t(), e, m);
    return true;
  }
  timedSteps steps(limit, m);
  if (!steps.Prepare()) return false;
  std::array<BigInt, 16> powers;
  {
    // The base reduced: its top chunk (below the modulus times 2^64), then
    // each chunk below it after what is reduced so far.
    mpz_ptr b = powers[1].get_mpz_t();
    const mp_limb_t* bl = mpz_limbs_read(base.get_mpz_t());
    const size_t w = steps.ChunkLimbs();
    const size_t chunks = baseLimbs > w ? (baseLimbs + w - 1) / w : 1;
    mpz_t chunk;
    mpz_set(b, mpz_roinit_n(chunk, bl + (chunks - 1) * w, static_cast<mp_size_t>(baseLimbs - (chunks - 1) * w)));
    if (!steps.Reduce(b)) return false;
    for (size_t i = chunks - 1; i-- > 0;) {
      mpz_mul_2exp(b, b, w * GMP_NUMB_BITS);
      mpz_add(b, b, mpz_roinit_n(chunk, bl + i * w, static_cast<mp_size_t>(w)));
      if (!steps.Reduce(b)) return false;
    }
  }
  const size_t windows = (bits + 3) / 4;
  const auto nibble = [e](size_t w) {
    unsigned v = 0;
    for (int k = 3; k >= 0; --k) v = v << 1 | unsigned(mpz_tstbit(e, 4 * w + size_t(k)));
    return v;
  };
  unsigned largest = 0;
  for (size_t w = 0; w < windows; ++w) largest = std::max(largest, nibble(w));
  for (unsigned k = 2; k <= largest; ++k)
    if (!steps.Product(powers[k].get_mpz_t(), powers[k - 1].get_mpz_t(), powers[1].get_mpz_t())) return false;
  mpz_ptr r = result.get_mpz_t();
  // The top window's power (1 for an exponent of 0), then the windows below.
  if (const unsigned first = nibble(windows - 1); first != 0) {
    mpz_set(r, powers[first].get_mpz_t());
  } else {
    mpz_set_ui(r, 1);
    mpz_tdiv_r(r, r, m);
  }
  for (size_t w = windows - 1; w-- > 0;) {
    for (int k = 0; k < 4; ++k)
      if (!steps.Product(r, r, r)) return false;
    if (const unsigned v = nibble(w); v != 0)
      if (!steps.Product(r, r, powers[v].get_mpz_t())) return false;
  }
  return true;
}
}  // namespace

Result<Bytes> bigModExp::modExp(ByteSpan input, TimeLimit* limit) {
  Bytes head = getData(input, 0, 96);
  const uint64_t baseLen = low64(ByteSpan(head).subspan(0, 32));
  const uint64_t expLen = low64(ByteSpan(head).subspan(32, 32));
  const uint64_t modLen = low64(ByteSpan(head).subspan(64, 32));
  ByteSpan data = input.size() > 96 ? input.subspan(96) : ByteSpan();
  if (baseLen == 0 && modLen == 0) return Bytes();
  // Offsets past the data read as zeros; a sum beyond 64 bits is past it too.
  const uint64_t expOff = baseLen;
  const uint64_t modOff = baseLen > kMaxGas - expLen ? kMaxGas : baseLen + expLen;
  const BigInt mod = bigOf(getData(data, modOff, modLen));
  if (mod == 0) return Bytes(static_cast<size_t>(modLen), 0);
  const BigInt base = bigOf(getData(data, 0, baseLen));
  BigInt result;
  if (base == 1) {
    result = base % mod;
  } else {
    const BigInt exp = bigOf(getData(data, expOff, expLen));
    if (!limit) {
      mpz_powm(result.get_mpz_t(), base.get_mpz_t(), exp.get_mpz_t(), mod.get_mpz_t());
    } else if (!powmTimed(result, base, exp, mod, *limit)) {
      return ErrExecutionTimeout;
    }
  }
  return bytesOf(result, static_cast<size_t>(modLen));
}

// ---- 6 to 8 alt_bn128 ----

uint64_t bn256AddByzantium::RequiredGas(ByteSpan) const { return params::Bn256AddGasByzantium; }
Result<Bytes> bn256AddByzantium::Run(ByteSpan in) const { return bnAdd(in); }
uint64_t bn256AddIstanbul::RequiredGas(ByteSpan) const { return params::Bn256AddGasIstanbul; }
Result<Bytes> bn256AddIstanbul::Run(ByteSpan in) const { return bnAdd(in); }

uint64_t bn256ScalarMulByzantium::RequiredGas(ByteSpan) const { return params::Bn256ScalarMulGasByzantium; }
Result<Bytes> bn256ScalarMulByzantium::Run(ByteSpan in) const { return bnScalarMul(in); }
uint64_t bn256ScalarMulIstanbul::RequiredGas(ByteSpan) const { return params::Bn256ScalarMulGasIstanbul; }
Result<Bytes> bn256ScalarMulIstanbul::Run(ByteSpan in) const { return bnScalarMul(in); }

uint64_t bn256PairingByzantium::RequiredGas(ByteSpan in) const {
  return pairingGas(in.size(), params::Bn256PairingBaseGasByzantium, params::Bn256PairingPerPointGasByzantium);
}
Result<Bytes> bn256PairingByzantium::Run(ByteSpan in) const { return bnPairing(in, nullptr); }
Result<Bytes> bn256PairingByzantium::RunTimed(ByteSpan in, TimeLimit& limit) const { return bnPairing(in, &limit); }
uint64_t bn256PairingIstanbul::RequiredGas(ByteSpan in) const {
  return pairingGas(in.size(), params::Bn256PairingBaseGasIstanbul, params::Bn256PairingPerPointGasIstanbul);
}
Result<Bytes> bn256PairingIstanbul::Run(ByteSpan in) const { return bnPairing(in, nullptr); }
Result<Bytes> bn256PairingIstanbul::RunTimed(ByteSpan in, TimeLimit& limit) const { return bnPairing(in, &limit); }

// ---- 9 blake2F ----

namespace {
constexpr size_t kBlake2FInputLength = 213;

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
}  // namespace

uint64_t blake2F::RequiredGas(ByteSpan in) const {
  if (in.size() != kBlake2FInputLength) return 0;
  return uint64_t(in[0]) << 24 | uint64_t(in[1]) << 16 | uint64_t(in[2]) << 8 | in[3];
}

namespace {
// limit: nullptr for none; under one more than blake2b::SliceRounds rounds
// run in slices, the limit asked between them.
Result<Bytes> blake2FRun(ByteSpan in, TimeLimit* limit) {
  if (in.size() != kBlake2FInputLength) return errBlake2FInvalidInputLength;
  if (in[212] != 0 && in[212] != 1) return errBlake2FInvalidFinalFlag;
  const uint64_t rounds = uint64_t(in[0]) << 24 | uint64_t(in[1]) << 16 | uint64_t(in[2]) << 8 | in[3];
  uint64_t h[8], m[16];
  for (int i = 0; i < 8; ++i) h[i] = le64(in.data() + 4 + 8 * i);
  for (int i = 0; i < 16; ++i) m[i] = le64(in.data() + 68 + 8 * i);
  const uint64_t t0 = le64(in.data() + 196), t1 = le64(in.data() + 204);
  const uint64_t flag = in[212] == 1 ? ~uint64_t(0) : 0;
  if (!limit) {
    evm::crypto::blake2b::f(h, m, t0, t1, flag, rounds);
  } else if (!evm::crypto::blake2b::fSliced(h, m, t0, t1, flag, rounds, [limit] { return limit->Passed(); })) {
    return ErrExecutionTimeout;
  }
  Bytes out(64);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(h[i] >> (8 * j));
  return out;
}
}  // namespace

Result<Bytes> blake2F::Run(ByteSpan in) const { return blake2FRun(in, nullptr); }
Result<Bytes> blake2F::RunTimed(ByteSpan in, TimeLimit& limit) const { return blake2FRun(in, &limit); }

// ---- 10 to 18 BLS12-381 ----

namespace {
constexpr size_t kG1Len = 128, kG2Len = 256;
}  // namespace

uint64_t bls12381G1Add::RequiredGas(ByteSpan) const { return params::Bls12381G1AddGas; }
Result<Bytes> bls12381G1Add::Run(ByteSpan in) const { return blsAdd<bls::G1>(in, kG1Len); }

uint64_t bls12381G1Mul::RequiredGas(ByteSpan) const { return params::Bls12381G1MulGas; }
Result<Bytes> bls12381G1Mul::Run(ByteSpan in) const { return blsMul<bls::G1>(in, kG1Len); }

uint64_t bls12381G1MultiExp::RequiredGas(ByteSpan in) const {
  return multiExpGas(in.size(), kG1Len + 32, params::Bls12381G1MulGas);
}
Result<Bytes> bls12381G1MultiExp::Run(ByteSpan in) const { return blsMultiExp<bls::G1>(in, kG1Len); }

uint64_t bls12381G2Add::RequiredGas(ByteSpan) const { return params::Bls12381G2AddGas; }
Result<Bytes> bls12381G2Add::Run(ByteSpan in) const { return blsAdd<bls::G2>(in, kG2Len); }

uint64_t bls12381G2Mul::RequiredGas(ByteSpan) const { return params::Bls12381G2MulGas; }
Result<Bytes> bls12381G2Mul::Run(ByteSpan in) const { return blsMul<bls::G2>(in, kG2Len); }

uint64_t bls12381G2MultiExp::RequiredGas(ByteSpan in) const {
  return multiExpGas(in.size(), kG2Len + 32, params::Bls12381G2MulGas);
}
Result<Bytes> bls12381G2MultiExp::Run(ByteSpan in) const { return blsMultiExp<bls::G2>(in, kG2Len); }

uint64_t bls12381Pairing::RequiredGas(ByteSpan in) const {
  return params::Bls12381PairingBaseGas + (in.size() / 384) * params::Bls12381PairingPerPairGas;
}

Result<Bytes> bls12381Pairing::Run(ByteSpan in) const {
  if (in.empty() || in.size() % 384 != 0) return errBLS12381InvalidInputLength;
  bls::Engine e;
  std::vector<bls::PointG1> g1s;
  std::vector<bls::PointG2> g2s;
  g1s.reserve(in.size() / 384);
  g2s.reserve(in.size() / 384);
  for (size_t off = 0; off < in.size(); off += 384) {
    auto p1 = e.g1().DecodePoint(in.subspan(off, kG1Len));
    if (!p1.ok()) return p1.error();
    auto p2 = e.g2().DecodePoint(in.subspan(off + kG1Len, kG2Len));
    if (!p2.ok()) return p2.error();
    if (!e.g1().InCorrectSubgroup(*p1)) return errBLS12381G1PointSubgroup;
    if (!e.g2().InCorrectSubgroup(*p2)) return errBLS12381G2PointSubgroup;
    g1s.push_back(*p1);
    g2s.push_back(*p2);
  }
  for (size_t i = 0; i < g1s.size(); ++i) e.AddPair(g1s[i], g2s[i]);
  return word32(e.Check());
}

uint64_t bls12381MapG1::RequiredGas(ByteSpan) const { return params::Bls12381MapG1Gas; }

Result<Bytes> bls12381MapG1::Run(ByteSpan in) const {
  if (in.size() != 64) return errBLS12381InvalidInputLength;
  auto fe = fieldElement(in);
  if (!fe.ok()) return fe.error();
  bls::G1 g = bls::NewG1();
  auto p = g.MapToCurve(*fe);
  if (!p.ok()) return p.error();
  return g.EncodePoint(*p);
}

uint64_t bls12381MapG2::RequiredGas(ByteSpan) const { return params::Bls12381MapG2Gas; }

Result<Bytes> bls12381MapG2::Run(ByteSpan in) const {
  if (in.size() != 128) return errBLS12381InvalidInputLength;
  auto c0 = fieldElement(in.first(64));
  if (!c0.ok()) return c0.error();
  auto c1 = fieldElement(in.subspan(64, 64));
  if (!c1.ok()) return c1.error();
  std::array<uint8_t, 96> raw{};
  std::copy(c1->begin(), c1->end(), raw.begin());
  std::copy(c0->begin(), c0->end(), raw.begin() + 48);
  bls::G2 g = bls::NewG2();
  auto p = g.MapToCurve(raw);
  if (!p.ok()) return p.error();
  return g.EncodePoint(*p);
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
