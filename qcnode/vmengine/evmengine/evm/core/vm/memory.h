// The byte-addressed memory of one EVM frame and the functions that tell the
// interpreter how much memory an operation needs. The interpreter grows the
// memory before an operation writes to it; lastGasCost is the memory fee
// already charged for the current size. One Memory belongs to one frame.
// A frame's Memory may borrow its bytes from a MemoryBuffer that outlives it
// (the interpreter's per-thread frame arena): it takes the buffer's block and
// gives it back, grown or not, when it ends, so a later frame reuses it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "vmengine/evmengine/evm/core/vm/stack.h"

namespace qc::vmengine::evmengine::evm::core::vm {

// A block of bytes kept between frames; its contents mean nothing.
struct MemoryBuffer {
  uint8_t* data = nullptr;
  uint64_t cap = 0;
  MemoryBuffer() = default;
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  ~MemoryBuffer() { std::free(data); }
  void Free() {
    std::free(data);
    data = nullptr;
    cap = 0;
  }
};

class Memory {
 public:
  Memory() = default;
  // An empty memory on the block of home, which it gives back when it ends;
  // home must outlive it.
  explicit Memory(MemoryBuffer& home) : data_(home.data), cap_(home.cap), home_(&home) {
    home.data = nullptr;
    home.cap = 0;
  }
  ~Memory() {
    if (home_) {
      home_->data = data_;
      home_->cap = cap_;
    } else {
      std::free(data_);
    }
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  Memory(Memory&& o) noexcept
      : data_(o.data_),
        len_(o.len_),
        wordEnd_(o.wordEnd_),
        cap_(o.cap_),
        zeroed_(o.zeroed_),
        home_(o.home_),
        lastGasCost(o.lastGasCost) {
    o.data_ = nullptr;
    o.len_ = o.wordEnd_ = o.cap_ = o.zeroed_ = 0;
    o.home_ = nullptr;
  }

  // Copies min(size, value.size()) bytes to offset; nothing for size 0.
  [[gnu::always_inline]] void Set(uint64_t offset, uint64_t size, std::span<const uint8_t> value) {
    if (size == 0) return;
    if (offset > len_ || size > len_ - offset) {
      invalidAccess();
      return;
    }
    size_t n = std::min<uint64_t>(size, value.size());
    if (n) std::memcpy(data_ + offset, value.data(), n);
  }
  // Writes the word's 32-byte big-endian form at offset.
  [[gnu::always_inline]] void Set32(uint64_t offset, const Word& val) {
    if (offset > len_ || 32 > len_ - offset) {
      invalidAccess();
      return;
    }
    val.WriteBytes32(data_ + offset);
  }
  // Grows with zero bytes up to size; never shrinks. The capacity at least
  // doubles when it grows, so the bytes are copied a bounded number of
  // times, and each new byte is zeroed once (a borrowed block is not zeroed
  // beforehand: its bytes are zeroed as the memory grows over them, in
  // stretches reaching past the new size, so that growth a word at a time
  // zeroes nothing most times). The bytes it zeroed: the work of the growth
  // (0 most times).
  [[gnu::always_inline]] uint64_t Resize(uint64_t size) {
    if (size <= len_) return 0;
    uint64_t zeroed = 0;
    if (size > zeroed_) [[unlikely]] zeroed = zeroTo(size);
    len_ = size;
    wordEnd_ = size >= 32 ? size - 31 : 0;
    return zeroed;
  }
  // A copy of [offset, offset+size); empty for size 0 or offset past the end.
  std::vector<uint8_t> GetCopy(uint64_t offset, uint64_t size) const {
    auto p = GetPtr(offset, size);
    return {p.begin(), p.end()};
  }
  // The same range without copying.
  std::span<const uint8_t> GetPtr(uint64_t offset, uint64_t size) const {
    if (size == 0 || offset >= len_) return {};
    return {data_ + offset, std::min<uint64_t>(size, len_ - offset)};
  }
  uint64_t Len() const { return len_; }
  // The offsets below this hold a whole word inside the memory: a 32-byte
  // access at an offset below it needs no growth.
  uint64_t WordEnd() const { return wordEnd_; }
  std::span<uint8_t> Data() { return {data_, static_cast<size_t>(len_)}; }
  std::span<const uint8_t> Data() const { return {data_, static_cast<size_t>(len_)}; }

 private:
  void grow(uint64_t size);  // capacity for at least size bytes
  uint64_t zeroTo(uint64_t size);  // capacity and zero bytes up to at least size: the bytes zeroed
  static void invalidAccess();

  uint8_t* data_ = nullptr;
  uint64_t len_ = 0;
  uint64_t wordEnd_ = 0;  // len_ - 31, or 0 below one word
  uint64_t cap_ = 0;
  uint64_t zeroed_ = 0;  // bytes [len_, zeroed_) are zero
  MemoryBuffer* home_ = nullptr;

 public:
  uint64_t lastGasCost = 0;
};

inline Memory NewMemory() { return Memory(); }

struct MemSize {
  uint64_t size;
  bool overflow;
};

// offset + length in 64 bits; (0, false) for a zero length.
MemSize calcMemSize64(const Word& off, const Word& l);
// (size + 31) / 32; 2^59 for a size above 2^64 - 32.
inline uint64_t toWordSize(uint64_t size) {
  if (size > UINT64_MAX - 31) return uint64_t(1) << 59;
  return (size + 31) / 32;
}

using memorySizeFunc = MemSize (*)(const Stack&);

MemSize memoryKeccak256(const Stack& s);
MemSize memoryCallDataCopy(const Stack& s);
MemSize memoryReturnDataCopy(const Stack& s);
MemSize memoryCodeCopy(const Stack& s);
MemSize memoryExtCodeCopy(const Stack& s);
MemSize memoryMLoad(const Stack& s);
MemSize memoryMStore8(const Stack& s);
MemSize memoryMStore(const Stack& s);
MemSize memoryCreate(const Stack& s);
MemSize memoryCreate2(const Stack& s);
MemSize memoryCall(const Stack& s);
MemSize memoryDelegateCall(const Stack& s);
MemSize memoryStaticCall(const Stack& s);
MemSize memoryReturn(const Stack& s);
MemSize memoryRevert(const Stack& s);
MemSize memoryLog(const Stack& s);

}  // namespace qc::vmengine::evmengine::evm::core::vm
