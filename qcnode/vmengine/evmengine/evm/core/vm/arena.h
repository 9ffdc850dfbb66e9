// The per-thread frame arena: what running frames use, kept from call to
// call on one thread so that setting up a frame allocates nothing once the
// thread has run a frame at that nesting level. For each level it holds an
// operand stack and a memory block; it keeps the code analyses the thread
// used last (by code hash, in front of the process-wide cache), so a frame
// finds its analysis without a lock, and the padded codes of the accounts it
// called last (by code hash), so a call copies no code.
//
// Frames on one thread nest (a frame ends before the frame that called it),
// so levels are taken and given back in that order, whichever EVM the
// frames belong to. When the outermost frame ends, levels and blocks beyond
// the kept sizes are freed. Used only by its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <memory>
#include <vector>

#include "vmengine/evmengine/evm/core/vm/contract.h"
#include "vmengine/evmengine/evm/core/vm/memory.h"
#include "vmengine/evmengine/evm/core/vm/stack.h"

namespace qc::vmengine::evmengine::evm::core::vm {

// What the loop knows of an operation in a block (a straight run of
// operations checked once at its start, see fillBlock in interpreter.cpp):
// rest is the constant gas of the block's operations from this one to the
// block's end; where a block starts, need is the stack height it needs and
// growth the most it raises the height (kUnknown: not worked out yet).
struct BlockEntry {
  static constexpr uint16_t kUnknown = UINT16_MAX;
  uint32_t rest = 0;
  uint16_t need = 0;
  uint16_t growth = kUnknown;
};

class FrameArena {
 public:
  struct Level {
    Stack stack;
    MemoryBuffer memory;
    // The block entries and block code of a frame whose code has no hash.
    std::vector<BlockEntry> blocks;
    std::vector<uint8_t> blockCode;
  };
  // A code's block entries and its block code: a copy of its padded code in
  // which the loop marks the pairs of operations it runs as one (see
  // fillBlock in interpreter.cpp).
  struct BlockSet {
    BlockEntry* entries;
    uint8_t* code;
  };

  // Levels kept when the outermost frame ends, and the largest memory block
  // each keeps.
  static constexpr size_t kKeptLevels = 8;
  static constexpr uint64_t kKeptMemory = uint64_t(4) << 20;
  // Analyses kept per thread, and the most bytes of them; the set starts
  // afresh when it is full or an analysis would pass that.
  static constexpr size_t kKeptAnalyses = 256;
  static constexpr size_t kKeptAnalysisBytes = size_t(4) << 20;
  // The most bytes of block entries a thread holds.
  static constexpr size_t kKeptBlockBytes = size_t(8) << 20;
  // The most bytes of padded code a thread keeps; the set starts afresh
  // when a code would pass it.
  static constexpr size_t kKeptCodeBytes = size_t(16) << 20;

  static FrameArena& ThisThread();

  // The next level, its stack empty; Leave gives it back.
  Level& Enter();
  void Leave();
  size_t Depth() const { return used_; }
  size_t Levels() const { return levels_.size(); }

  // The analysis kept for hash when it has want bytes, else nullptr.
  const std::shared_ptr<const bitvec>* FindAnalysis(const Hash& hash, size_t want) const;
  // Keeps bits for hash (none over kKeptAnalysisBytes).
  void KeepAnalysis(const Hash& hash, std::shared_ptr<const bitvec> bits);
  // The bytes of the analyses kept.
  size_t AnalysisBytes() const { return analysisBytes_; }

  // The padded code (PadCode) kept for hash, or nullptr.
  const std::shared_ptr<const std::vector<uint8_t>>* FindCode(const Hash& hash) const;
  void KeepCode(const Hash& hash, std::shared_ptr<const std::vector<uint8_t>> padded);

  // The block entries and block code for the padded code of n bytes (code
  // and padding) of a frame on level lv, kept by code hash (a code without a
  // hash gets fresh ones on the level; fresh block code is a copy of padded),
  // or null entries: a hash kept for another length, or the thread's entries
  // at kKeptBlockBytes (the frame then runs without blocks). Valid until the
  // outermost frame ends; then they are dropped if they take more than half
  // of kKeptBlockBytes.
  BlockSet Blocks(const Hash& hash, const uint8_t* padded, size_t n, Level& lv);

 private:
  std::vector<std::unique_ptr<Level>> levels_;
  size_t used_ = 0;
  JumpDestMap analyses_;
  size_t analysisBytes_ = 0;
  struct KeptBlocks {
    std::vector<BlockEntry> entries;
    std::vector<uint8_t> code;
  };
  std::unordered_map<Hash, KeptBlocks, HashHasher, HashEq> blocks_;
  size_t blockBytes_ = 0;
  std::unordered_map<Hash, std::shared_ptr<const std::vector<uint8_t>>, HashHasher, HashEq> codes_;
  size_t codeBytes_ = 0;
  // The entries of the last hash found in blocks_, codes_ and analyses_ (a
  // thread mostly calls one code over and over: no search, no division by
  // the bucket count). Elements of the maps stay where they are until they
  // are erased, and every erase, clear or replacement resets these.
  Hash lastBlocksHash_{};
  KeptBlocks* lastBlocks_ = nullptr;
  mutable Hash lastCodeHash_{};
  mutable const std::shared_ptr<const std::vector<uint8_t>>* lastCode_ = nullptr;
  mutable Hash lastAnalysisHash_{};
  mutable const std::shared_ptr<const bitvec>* lastAnalysis_ = nullptr;
};

}  // namespace qc::vmengine::evmengine::evm::core::vm
