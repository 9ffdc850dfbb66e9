/*
 * Writes and reads big-endian values at Offset in one byte buffer. Writes get their room from
 * expand and reads are checked by checkSpace; when either refuses, the cursor stays where it was.
 * The length-prefixed forms are built from the plain ones and lean on the recorded error: after a
 * failed prefix the body call does nothing.
 */
#include "vmengine/evmengine/evm/sync/utils/wrappers/packing.h"

#include <cstring>

namespace qc::vmengine::evmengine::evm::sync::utils::wrappers {

const Error errInsufficientLength = Error::Text("packer has insufficient length for input");
const Error errNegativeOffset = Error::Text("negative offset");
const Error errInvalidInput = Error::Text("input does not match expected format");
const Error errBadBool = Error::Text("unexpected value when unpacking bool");
const Error errOversized = Error::Text("size is larger than limit");

bool Packer::expand(int64_t n) {
  const int64_t needed = Offset + n;
  // Space already in the buffer is not held to MaxSize, which is what lets a preallocated buffer
  // with MaxSize 0 be filled. In 32 bytes, one more byte fits at Offset 31 but not at 32.
  if (needed <= static_cast<int64_t>(Bytes_.size())) return !Errored();
  if (needed > MaxSize) {
    Err = errInsufficientLength;  // replaces an earlier failure
    return false;
  }
  if (Errored()) return false;
  if (static_cast<size_t>(needed) > Bytes_.capacity()) {
    // Capacity starts at 128 and doubles until it covers the need: 300 bytes from empty reserve
    // 512. The cut to MaxSize cannot fall below needed, which was compared with MaxSize above.
    size_t cap = Bytes_.capacity() == 0 ? 128 : Bytes_.capacity() * 2;
    while (cap < static_cast<size_t>(needed)) cap *= 2;
    if (cap > static_cast<size_t>(MaxSize)) cap = static_cast<size_t>(MaxSize);
    Bytes_.reserve(cap);
  }
  Bytes_.resize(static_cast<size_t>(needed));
  return true;
}

bool Packer::checkSpace(int64_t n) {
  if (Errored()) return false;
  if (Offset < 0) {
    Err = errNegativeOffset;
    return false;
  }
  if (n < 0) {
    Err = errInvalidInput;
    return false;
  }
  // Compares the rest with n instead of adding n to Offset, so a huge n cannot overflow. An Offset
  // past the end leaves a negative rest and fails even for n = 0.
  if (static_cast<int64_t>(Bytes_.size()) - Offset < n) {
    Err = errInsufficientLength;
    return false;
  }
  return true;
}

int64_t Packer::Remaining() const {
  if (Errored() || Offset < 0 || Offset > static_cast<int64_t>(Bytes_.size())) return 0;
  return static_cast<int64_t>(Bytes_.size()) - Offset;
}

namespace {
template <class T>
void putBE(uint8_t* p, T v) {
  // Fills from the last byte backwards: 258 as two bytes becomes 1, 2.
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v = static_cast<T>(v >> 8);
  }
}
template <class T>
T getBE(const uint8_t* p) {
  T v = 0;
  // Each step shifts the earlier bytes up: 1, 2 gives 1 * 256 + 2 = 258.
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}
}  // namespace

void Packer::PackByte(uint8_t v) {
  if (!expand(ByteLen)) return;
  Bytes_[static_cast<size_t>(Offset)] = v;
  Offset += ByteLen;
}

uint8_t Packer::UnpackByte() {
  if (!checkSpace(ByteLen)) return 0;
  return Bytes_[static_cast<size_t>(Offset++)];
}

bool Packer::UnpackBool() {
  const uint8_t b = UnpackByte();
  // UnpackByte yields 0 on failure as well as for a real 0, so only the error tells the two apart.
  if (Errored()) return false;
  if (b == 0) return false;
  if (b == 1) return true;
  Add(errBadBool);
  return false;
}

void Packer::PackShort(uint16_t v) {
  if (!expand(ShortLen)) return;
  putBE(Bytes_.data() + Offset, v);
  Offset += ShortLen;
}

uint16_t Packer::UnpackShort() {
  if (!checkSpace(ShortLen)) return 0;
  auto v = getBE<uint16_t>(Bytes_.data() + Offset);
  Offset += ShortLen;
  return v;
}

void Packer::PackInt(uint32_t v) {
  if (!expand(IntLen)) return;
  putBE(Bytes_.data() + Offset, v);
  Offset += IntLen;
}

uint32_t Packer::UnpackInt() {
  if (!checkSpace(IntLen)) return 0;
  auto v = getBE<uint32_t>(Bytes_.data() + Offset);
  Offset += IntLen;
  return v;
}

void Packer::PackLong(uint64_t v) {
  if (!expand(LongLen)) return;
  putBE(Bytes_.data() + Offset, v);
  Offset += LongLen;
}

uint64_t Packer::UnpackLong() {
  if (!checkSpace(LongLen)) return 0;
  auto v = getBE<uint64_t>(Bytes_.data() + Offset);
  Offset += LongLen;
  return v;
}

void Packer::PackFixedBytes(ByteView b) {
  if (!expand(static_cast<int64_t>(b.size()))) return;
  if (!b.empty()) std::memcpy(Bytes_.data() + Offset, b.data(), b.size());
  Offset += static_cast<int64_t>(b.size());
}

Bytes Packer::UnpackFixedBytes(int64_t n) {
  // Checked before the allocation, so an announced length beyond the input reserves no memory.
  if (!checkSpace(n)) return {};
  Bytes out(Bytes_.begin() + Offset, Bytes_.begin() + Offset + n);
  Offset += n;
  return out;
}

bool Packer::UnpackFixedInto(uint8_t* out, int64_t n) {
  if (!checkSpace(n)) return false;
  if (n > 0) std::memcpy(out, Bytes_.data() + Offset, static_cast<size_t>(n));
  Offset += n;
  return true;
}

void Packer::PackBytes(ByteView b) {
  PackInt(static_cast<uint32_t>(b.size()));
  PackFixedBytes(b);
}

Bytes Packer::UnpackBytes() {
  // A failed prefix read gives 0 and leaves the error set, on which UnpackFixedBytes returns
  // empty.
  const uint32_t n = UnpackInt();
  return UnpackFixedBytes(n);
}

Bytes Packer::UnpackLimitedBytes(uint32_t limit) {
  const uint32_t n = UnpackInt();
  // The limit is tested before the body is read; the cursor has already passed the prefix.
  if (n > limit) {
    Add(errOversized);
    return {};
  }
  return UnpackFixedBytes(n);
}

void Packer::PackStr(const std::string& s) {
  // Tested before the prefix goes out, so an oversized text leaves the buffer untouched and the
  // cast to 16 bits below loses nothing.
  if (s.size() > static_cast<size_t>(MaxStringLen)) {
    Add(errInvalidInput);
    return;
  }
  PackShort(static_cast<uint16_t>(s.size()));
  PackFixedBytes(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string Packer::UnpackStr() {
  const uint16_t n = UnpackShort();
  Bytes b = UnpackFixedBytes(n);
  return std::string(b.begin(), b.end());
}

std::string Packer::UnpackLimitedStr(uint16_t limit) {
  const uint16_t n = UnpackShort();
  if (n > limit) {
    Add(errOversized);
    return {};
  }
  Bytes b = UnpackFixedBytes(n);
  return std::string(b.begin(), b.end());
}

}  // namespace qc::vmengine::evmengine::evm::sync::utils::wrappers
