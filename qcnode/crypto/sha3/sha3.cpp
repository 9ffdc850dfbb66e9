#include "crypto/sha3/sha3.h"

#include <bit>
#include <cassert>
#include <cstring>

namespace qc::crypto::sha3 {

namespace {

inline uint64_t load64le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// XORs n whole 64-bit little-endian words of p into lanes.
inline void xorWords(uint64_t* lanes, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) lanes[i] ^= load64le(p + 8 * i);
}

// Copies the first n state bytes of lanes to out.
inline void copyBytes(uint8_t* out, const uint64_t* lanes, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, lanes, n);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(lanes[i / 8] >> (8 * (i % 8)));
  }
}

// Zeroes the 25 lanes by a copy of zero lanes, which becomes plain vector
// moves (a memset of this size becomes a string instruction whose start-up
// costs more than the stores).
constexpr uint64_t zeroLanes[25] = {};
inline void clearLanes(uint64_t* lanes) { std::memcpy(lanes, zeroLanes, sizeof zeroLanes); }

}  // namespace

void xorInUnaligned(state& d, std::span<const uint8_t> buf) {
  xorWords(d.a, buf.data(), std::min<size_t>(buf.size(), maxRate) / 8);
}

void copyOutUnaligned(const state& d, std::span<uint8_t> buf) {
  copyBytes(buf.data(), d.a, std::min<size_t>(buf.size(), maxRate));
}

state::state(int rate_, int outputLen_, uint8_t dsbyte_) : rate(rate_), dsbyte(dsbyte_), outputLen(outputLen_) {
  assert(rate_ >= 8 && rate_ <= maxRate && rate_ % 8 == 0 && "sponge rate must be a multiple of 8 up to 168");
  clearLanes(a);
}

void state::Reset() {
  clearLanes(a);
  dir = spongeAbsorbing;
  bufStart = 0;
  bufLen = 0;
}

void state::permute() {
  if (dir == spongeAbsorbing) {
    xorWords(a, storage, static_cast<size_t>(rate) / 8);
    bufStart = 0;
    bufLen = 0;
    KeccakF1600(a);
  } else {
    KeccakF1600(a);
    bufStart = 0;
    bufLen = rate;
    copyBytes(storage, a, static_cast<size_t>(rate));
  }
}

qc::Error state::Write(std::span<const uint8_t> p) {
  if (dir == spongeSqueezing) return qc::Error::Text(std::string(errWriteAfterRead));
  const uint8_t* src = p.data();
  size_t left = p.size();
  const size_t r = static_cast<size_t>(rate);
  while (left > 0) {
    if (bufLen == 0 && left >= r) {
      xorWords(a, src, r / 8);
      KeccakF1600(a);
      src += r;
      left -= r;
      continue;
    }
    const size_t take = std::min(r - static_cast<size_t>(bufLen), left);
    std::memcpy(storage + bufLen, src, take);
    bufLen += static_cast<int>(take);
    src += take;
    left -= take;
    if (bufLen == rate) permute();
  }
  return {};
}

void state::padInto(uint64_t* lanes, uint8_t ds) const {
  // An absorbing window holds at most rate-1 bytes here, so the domain byte fits.
  const size_t whole = static_cast<size_t>(bufLen) / 8;
  xorWords(lanes, storage, whole);
  uint64_t last = 0;
  for (size_t i = 8 * whole; i < static_cast<size_t>(bufLen); ++i) last |= uint64_t(storage[i]) << (8 * (i % 8));
  last |= uint64_t(ds) << (8 * (bufLen % 8));
  lanes[whole] ^= last;
  // The final 1 bit of pad10*1: the top bit of byte rate-1, the last byte of
  // lane rate/8-1.
  lanes[rate / 8 - 1] ^= uint64_t(0x80) << 56;
}

void state::padAndPermute(uint8_t ds) {
  padInto(a, ds);
  KeccakF1600(a);
  dir = spongeSqueezing;
  bufStart = 0;
  bufLen = rate;
  copyBytes(storage, a, static_cast<size_t>(rate));
}

size_t state::Read(std::span<uint8_t> out) {
  if (dir == spongeAbsorbing) padAndPermute(dsbyte);
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = std::min(out.size() - done, static_cast<size_t>(bufLen));
    std::memcpy(out.data() + done, storage + bufStart, n);
    bufStart += static_cast<int>(n);
    bufLen -= static_cast<int>(n);
    done += n;
    if (bufLen == 0) permute();
  }
  return out.size();
}

std::vector<uint8_t> state::Sum(std::span<const uint8_t> in) const {
  std::vector<uint8_t> out(in.begin(), in.end());
  out.resize(in.size() + static_cast<size_t>(outputLen));
  SumTo(std::span<uint8_t>(out.data() + in.size(), static_cast<size_t>(outputLen)));
  return out;
}

void state::SumTo(std::span<uint8_t> out) const {
  const size_t n = std::min(out.size(), static_cast<size_t>(outputLen));
  if (dir == spongeAbsorbing && n <= static_cast<size_t>(rate)) {
    // The digest fits in one squeeze: permute a copy of the lanes only.
    uint64_t lanes[25];
    std::memcpy(lanes, a, sizeof lanes);
    padInto(lanes, dsbyte);
    KeccakF1600(lanes);
    copyBytes(out.data(), lanes, n);
    return;
  }
  state dup(*this);
  dup.Read(out.first(n));
}

state New224() { return state(144, 28, dsbyteSHA3); }
state New256() { return state(136, 32, dsbyteSHA3); }
state New384() { return state(104, 48, dsbyteSHA3); }
state New512() { return state(72, 64, dsbyteSHA3); }
state NewKeccak256() { return state(136, 32, dsbyteKeccak); }

namespace {

template <state (*F)()>
std::unique_ptr<hashreg::Hash> makeHash() {
  return std::make_unique<state>(F());
}

const bool registered = [] {
  hashreg::RegisterHash(hashreg::SHA3_224, makeHash<New224>);
  hashreg::RegisterHash(hashreg::SHA3_256, makeHash<New256>);
  hashreg::RegisterHash(hashreg::SHA3_384, makeHash<New384>);
  hashreg::RegisterHash(hashreg::SHA3_512, makeHash<New512>);
  return true;
}();

}  // namespace

}  // namespace qc::crypto::sha3
