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

// The lane routine slots, bound once while the program starts.
void (*const xorIn)(state&, std::span<const uint8_t>) = xorInUnaligned;
void (*const copyOut)(const state&, std::span<uint8_t>) = copyOutUnaligned;

}  // namespace

void xorInUnaligned(state& d, std::span<const uint8_t> buf) {
  const size_t n = std::min<size_t>(buf.size(), maxRate) / 8;
  const uint8_t* p = buf.data();
  for (size_t i = 0; i < n; ++i) d.a[i] ^= load64le(p + 8 * i);
}

void copyOutUnaligned(const state& d, std::span<uint8_t> buf) {
  const size_t n = std::min<size_t>(buf.size(), maxRate);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(buf.data(), d.a, n);
  } else {
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(d.a[i / 8] >> (8 * (i % 8)));
  }
}

state::state(int rate_, int outputLen_, uint8_t dsbyte_) : rate(rate_), dsbyte(dsbyte_), outputLen(outputLen_) {
  assert(rate_ >= 8 && rate_ <= maxRate && rate_ % 8 == 0 && "sponge rate must be a multiple of 8 up to 168");
}

void state::Reset() {
  std::memset(a, 0, sizeof a);
  dir = spongeAbsorbing;
  bufStart = 0;
  bufLen = 0;
}

void state::permute() {
  if (dir == spongeAbsorbing) {
    xorIn(*this, std::span<const uint8_t>(storage, static_cast<size_t>(rate)));
    bufStart = 0;
    bufLen = 0;
    KeccakF1600(a);
  } else {
    KeccakF1600(a);
    bufStart = 0;
    bufLen = rate;
    copyOut(*this, std::span<uint8_t>(storage, static_cast<size_t>(rate)));
  }
}

qc::Error state::Write(std::span<const uint8_t> p) {
  if (dir == spongeSqueezing) return qc::Error::Text(std::string(errWriteAfterRead));
  const uint8_t* src = p.data();
  size_t left = p.size();
  const size_t r = static_cast<size_t>(rate);
  while (left > 0) {
    if (bufLen == 0 && left >= r) {
      xorIn(*this, std::span<const uint8_t>(src, r));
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

void state::padAndPermute(uint8_t ds) {
  // An absorbing window holds at most rate-1 bytes here, so the domain byte fits.
  storage[bufLen] = ds;
  std::memset(storage + bufLen + 1, 0, static_cast<size_t>(rate - bufLen - 1));
  bufLen = rate;
  storage[rate - 1] ^= 0x80;
  permute();
  dir = spongeSqueezing;
  bufStart = 0;
  bufLen = rate;
  copyOut(*this, std::span<uint8_t>(storage, static_cast<size_t>(rate)));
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
  state dup(*this);
  dup.Read(out.first(std::min(out.size(), static_cast<size_t>(outputLen))));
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
