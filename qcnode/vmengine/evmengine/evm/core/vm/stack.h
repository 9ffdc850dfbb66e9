// The EVM operand stack: a fixed array of 1024 256-bit words (four 64-bit
// limbs each), the last pushed word on top. The operations do no bounds
// checks; the interpreter checks each operation's minimum and maximum stack
// height first. Stacks are reused through a pool (newstack/returnStack) that
// is safe for concurrent use; one Stack belongs to one frame at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "vmengine/evmengine/evm/common/uint256/uint256.h"

namespace qc::vmengine::evmengine::evm::core::vm {

using Word = common::uint256::Int;

inline constexpr int kStackLimit = 1024;

// Copies a stack word limb by limb through general registers. The
// operations write their results limb by limb; a copy in wider loads would
// read a word back across several such stores, which the processor cannot
// forward from its store buffer (a stall of about a dozen cycles per copy).
// The empty asm keeps the compiler from merging the limbs into vector moves.
// Exchanges two stack words the same way, limb by limb, two limbs of each
// at a time (so the loop keeps registers for its own locals).
[[gnu::always_inline]] inline void swapWords(Word& x, Word& y) {
  uint64_t a = x.w[0], b = x.w[1], e = y.w[0], f = y.w[1];
  asm("" : "+r"(a), "+r"(b), "+r"(e), "+r"(f));
  x.w[0] = e;
  x.w[1] = f;
  y.w[0] = a;
  y.w[1] = b;
  uint64_t c = x.w[2], d = x.w[3], g = y.w[2], h = y.w[3];
  asm("" : "+r"(c), "+r"(d), "+r"(g), "+r"(h));
  x.w[2] = g;
  x.w[3] = h;
  y.w[2] = c;
  y.w[3] = d;
}

[[gnu::always_inline]] inline void copyWord(Word& dst, const Word& src) {
  uint64_t a = src.w[0], b = src.w[1], c = src.w[2], d = src.w[3];
  asm("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
  dst.w[0] = a;
  dst.w[1] = b;
  dst.w[2] = c;
  dst.w[3] = d;
}

class Stack {
 public:
  std::span<Word> Data() { return {data_.data(), static_cast<size_t>(len_)}; }
  std::span<const Word> Data() const { return {data_.data(), static_cast<size_t>(len_)}; }
  void push(const Word& w) { data_[len_++] = w; }
  Word pop() { return data_[--len_]; }
  // Drops the top; its slot keeps the word until the next push.
  void drop() { --len_; }
  int len() const { return len_; }
  // Exchanges the words at positions len-n and len-1 (SWAPk uses n = k+1).
  void swap(int n) { swapWords(data_[len_ - n], data_[len_ - 1]); }
  // Pushes a copy of the word at position len-n.
  void dup(int n) {
    copyWord(data_[len_], data_[len_ - n]);
    ++len_;
  }
  Word* peek() { return &data_[len_ - 1]; }
  // The word n places below the top; Back(0) is the top.
  Word* Back(int n) { return &data_[len_ - n - 1]; }
  const Word* Back(int n) const { return &data_[len_ - n - 1]; }
  void reset() { len_ = 0; }
  // The first slot and the slot above the top: the interpreter's loop keeps
  // the top in a local (StackTop) and writes it back with setTop before
  // anything else reads the stack.
  Word* bottom() { return data_.data(); }
  Word* top() { return data_.data() + len_; }
  void setTop(Word* t) { len_ = static_cast<int>(t - data_.data()); }

 private:
  std::array<Word, kStackLimit + 1> data_;
  int len_ = 0;
};

// The top of a Stack held in a local of the interpreter's loop (so in a
// register): the same operations as Stack, on the slot above the top.
// Always inlined: the interpreter's loop is too large for the compiler to
// inline them by itself, and a call per SWAP or DUP costs more than its body.
struct StackTop {
  Word* sp;
  [[gnu::always_inline]] void push(const Word& w) { *sp++ = w; }
  [[gnu::always_inline]] Word pop() { return *--sp; }
  [[gnu::always_inline]] void drop() { --sp; }
  [[gnu::always_inline]] void swap(int n) { swapWords(sp[-n], sp[-1]); }
  [[gnu::always_inline]] void dup(int n) {
    copyWord(*sp, sp[-n]);
    ++sp;
  }
  [[gnu::always_inline]] Word* peek() { return sp - 1; }
  [[gnu::always_inline]] Word* Back(int n) { return sp - n - 1; }
  [[gnu::always_inline]] const Word* Back(int n) const { return sp - n - 1; }
};

// An empty stack from the pool.
Stack* newstack();
// Empties the stack and puts it back into the pool.
void returnStack(Stack* s);

}  // namespace qc::vmengine::evmengine::evm::core::vm
