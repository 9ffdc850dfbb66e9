// The per-thread frame arena: what running frames use, kept from call to
// call on one thread so that setting up a frame allocates nothing once the
// thread has run a frame at that nesting level. For each level it holds an
// operand stack, a memory block and a padded copy of the frame's code; and it keeps the code analyses the
// thread used last (by code hash, in front of the process-wide cache), so a
// frame finds its analysis without a lock.
//
// Frames on one thread nest (a frame ends before the frame that called it),
// so levels are taken and given back in that order, whichever EVM the
// frames belong to. When the outermost frame ends, levels and blocks beyond
// the kept sizes are freed. Used only by its own thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "vmengine/evmengine/evm/core/vm/contract.h"
#include "vmengine/evmengine/evm/core/vm/memory.h"
#include "vmengine/evmengine/evm/core/vm/stack.h"

namespace qc::vmengine::evmengine::evm::core::vm {

class FrameArena {
 public:
  struct Level {
    Stack stack;
    MemoryBuffer memory;
    // The frame's code followed by kCodePadding zero bytes (STOP, and the
    // bytes a PUSH reads past the end), so the loop checks no code bound.
    std::vector<uint8_t> code;
  };
  static constexpr size_t kCodePadding = 33;

  // Levels kept when the outermost frame ends, and the largest memory block
  // each keeps.
  static constexpr size_t kKeptLevels = 8;
  static constexpr uint64_t kKeptMemory = uint64_t(4) << 20;
  // Analyses kept per thread; the set starts afresh when it is full.
  static constexpr size_t kKeptAnalyses = 256;

  static FrameArena& ThisThread();

  // The next level, its stack empty; Leave gives it back.
  Level& Enter();
  void Leave();
  size_t Depth() const { return used_; }
  size_t Levels() const { return levels_.size(); }

  // The analysis kept for hash when it has want bytes, else nullptr.
  const std::shared_ptr<const bitvec>* FindAnalysis(const Hash& hash, size_t want) const;
  const std::shared_ptr<const bitvec>& KeepAnalysis(const Hash& hash, std::shared_ptr<const bitvec> bits);

 private:
  std::vector<std::unique_ptr<Level>> levels_;
  size_t used_ = 0;
  JumpDestMap analyses_;
};

}  // namespace qc::vmengine::evmengine::evm::core::vm
