// The byte-addressed memory of one EVM frame and the functions that tell the
// interpreter how much memory an operation needs. The interpreter grows the
// memory before an operation writes to it; lastGasCost is the memory fee
// already charged for the current size. One Memory belongs to one frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vmengine/evmengine/evm/core/vm/stack.h"

namespace qc::vmengine::evmengine::evm::core::vm {

class Memory {
 public:
  // Copies min(size, value.size()) bytes to offset; nothing for size 0.
  void Set(uint64_t offset, uint64_t size, std::span<const uint8_t> value);
  // Writes the word's 32-byte big-endian form at offset.
  void Set32(uint64_t offset, const Word& val);
  // Grows with zero bytes up to size; never shrinks.
  void Resize(uint64_t size) {
    if (store_.size() < size) store_.resize(size);
  }
  // A copy of [offset, offset+size); empty for size 0 or offset past the end.
  std::vector<uint8_t> GetCopy(uint64_t offset, uint64_t size) const;
  // The same range without copying.
  std::span<const uint8_t> GetPtr(uint64_t offset, uint64_t size) const;
  uint64_t Len() const { return store_.size(); }
  std::vector<uint8_t>& Data() { return store_; }
  const std::vector<uint8_t>& Data() const { return store_; }

  uint64_t lastGasCost = 0;

 private:
  std::vector<uint8_t> store_;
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
