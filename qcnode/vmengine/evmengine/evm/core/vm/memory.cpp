/*
 * Supplies the slow path of a frame's memory growth and works out from the stack operands how many
 * bytes an operation needs. The size functions read the stack and report overflow in their result;
 * they grow nothing. Resize calls zeroTo when the new size passes zeroed_, and zeroTo calls grow
 * when it passes cap_, which keeps len_ <= zeroed_ <= cap_.
 */
#include "vmengine/evmengine/evm/core/vm/memory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "util/assert/assert.h"

namespace qc::vmengine::evmengine::evm::core::vm {

void Memory::grow(uint64_t size) {
  // Small memories start at 4 KiB; then at least twice the old capacity.
  uint64_t cap = std::max<uint64_t>({size, 2 * cap_, 4096});
  if (cap > SIZE_MAX) throw std::bad_alloc();
  // realloc copies the used bytes (or remaps the pages of a large block).
  auto* p = static_cast<uint8_t*>(std::realloc(data_, static_cast<size_t>(cap)));
  // On failure realloc leaves the old block valid, and data_ still points to it, so the destructor
  // can release it.
  if (!p) throw std::bad_alloc();
  data_ = p;
  cap_ = cap;
}

// Needs size > zeroed_, as Resize ensures; otherwise end - zeroed_ could wrap.
uint64_t Memory::zeroTo(uint64_t size) {
  if (size > cap_) grow(size);
  // Zero ahead by as much as the memory holds (at least 1 KiB), inside the
  // capacity.
  const uint64_t ahead = std::max<uint64_t>(size, 1024);
  // Subtracting from cap_ avoids overflow in size + ahead. With 4096 bytes of capacity, a first
  // growth to 32 zeroes up to 1056.
  const uint64_t end = cap_ - size <= ahead ? cap_ : size + ahead;
  std::memset(data_ + zeroed_, 0, static_cast<size_t>(end - zeroed_));
  const uint64_t zeroed = end - zeroed_;
  zeroed_ = end;
  return zeroed;
}

void Memory::invalidAccess() { util::assert::Should(false, "invalid memory: store empty"); }

MemSize calcMemSize64(const Word& off, const Word& l) {
  if (!l.IsUint64()) return {0, true};
  // Tested before the offset, so a zero length needs no memory even at a huge offset.
  if (l.Uint64() == 0) return {0, false};
  if (!off.IsUint64()) return {0, true};
  uint64_t end = off.Uint64() + l.Uint64();
  // An unsigned sum that wrapped is smaller than its operand: 2^64 - 1 plus 2 gives 1.
  if (end < off.Uint64()) return {0, true};
  return {end, false};
}

namespace {
inline MemSize w(const Stack& s, int o, int l) { return calcMemSize64(*s.Back(o), *s.Back(l)); }
inline MemSize fixedAt(const Stack& s, uint64_t n) {
  const Word& off = *s.Back(0);
  if (!off.IsUint64()) return {0, true};
  uint64_t end = off.Uint64() + n;
  if (end < off.Uint64()) return {0, true};
  return {end, false};
}
inline MemSize larger(MemSize a, MemSize b) {
  if (a.overflow || b.overflow) return {0, true};
  return {std::max(a.size, b.size), false};
}
}  // namespace

MemSize memoryKeccak256(const Stack& s) { return w(s, 0, 1); }
MemSize memoryCallDataCopy(const Stack& s) { return w(s, 0, 2); }
MemSize memoryReturnDataCopy(const Stack& s) { return w(s, 0, 2); }
MemSize memoryCodeCopy(const Stack& s) { return w(s, 0, 2); }
MemSize memoryExtCodeCopy(const Stack& s) { return w(s, 1, 3); }
MemSize memoryMLoad(const Stack& s) { return fixedAt(s, 32); }
MemSize memoryMStore8(const Stack& s) { return fixedAt(s, 1); }
MemSize memoryMStore(const Stack& s) { return fixedAt(s, 32); }
MemSize memoryCreate(const Stack& s) { return w(s, 1, 2); }
MemSize memoryCreate2(const Stack& s) { return w(s, 1, 2); }
// Input and output ranges share one growth, so the farther end decides.
MemSize memoryCall(const Stack& s) { return larger(w(s, 5, 6), w(s, 3, 4)); }
MemSize memoryDelegateCall(const Stack& s) { return larger(w(s, 4, 5), w(s, 2, 3)); }
MemSize memoryStaticCall(const Stack& s) { return larger(w(s, 4, 5), w(s, 2, 3)); }
MemSize memoryReturn(const Stack& s) { return w(s, 0, 1); }
MemSize memoryRevert(const Stack& s) { return w(s, 0, 1); }
MemSize memoryLog(const Stack& s) { return w(s, 0, 1); }

}  // namespace qc::vmengine::evmengine::evm::core::vm
