/*
 * Gives each thread reusable interpreter storage: a stack of levels, one per nested call, and
 * caches of block tables, padded code and analyses keyed by hash. Every Enter needs one matching
 * Leave, innermost first. Levels and block tables are trimmed only when the outermost call leaves,
 * so nested frames can keep using theirs. The code and analysis caches can be emptied by any Keep
 * call.
 */
#include "vmengine/evmengine/evm/core/vm/arena.h"

namespace qc::vmengine::evmengine::evm::core::vm {

FrameArena& FrameArena::ThisThread() {
  thread_local FrameArena arena;
  return arena;
}

FrameArena::Level& FrameArena::Enter() {
  // Levels are held by pointer, so growing the vector does not move those that outer calls still
  // refer to.
  if (used_ == levels_.size()) levels_.push_back(std::make_unique<Level>());
  Level& lv = *levels_[used_++];
  // Only the stack is reset here; the other buffers stay as the previous call left them.
  lv.stack.reset();
  return lv;
}

void FrameArena::Leave() {
  --used_;
  // Outer calls may still use their levels and block tables, so nothing is released before the
  // last one ends.
  if (used_ != 0) return;
  if (levels_.size() > kKeptLevels) levels_.resize(kKeptLevels);
  for (auto& lv : levels_) {
    if (lv->memory.cap > kKeptMemory) lv->memory.Free();
  }
  if (blockBytes_ > kKeptBlockBytes / 2) {
    blocks_.clear();
    // This points into blocks_, so it must go when the map is cleared.
    lastBlocks_ = nullptr;
    for (auto& lv : levels_) {
      // Swapping with an empty vector gives up the capacity, which clear would keep.
      std::vector<BlockEntry>().swap(lv->blocks);
      std::vector<uint8_t>().swap(lv->blockCode);
    }
    blockBytes_ = 0;
  }
}

// Code with a nonzero hash shares one table per hash; code with a zero hash gets the level's own
// table, rebuilt on each call. A pair of nulls means there is no table, because the budget is
// spent or the kept length differs from n.
FrameArena::BlockSet FrameArena::Blocks(const Hash& hash, const uint8_t* padded, size_t n, Level& lv) {
  constexpr size_t kPerByte = sizeof(BlockEntry) + 1;
  const size_t bytes = n * kPerByte;
  if (!IsZeroHash(hash)) {
    KeptBlocks* kept = lastBlocks_ && SameHash(lastBlocksHash_, hash) ? lastBlocks_ : nullptr;
    if (!kept) {
      if (auto it = blocks_.find(hash); it != blocks_.end()) {
        kept = &it->second;
        lastBlocksHash_ = hash;
        lastBlocks_ = kept;
      }
    }
    if (kept) {
      if (kept->entries.size() != n) return {nullptr, nullptr};
      return {kept->entries.data(), kept->code.data()};
    }
    if (blockBytes_ + bytes > kKeptBlockBytes) return {nullptr, nullptr};
    auto& v = blocks_[hash];
    v.entries.assign(n, BlockEntry{});
    v.code.assign(padded, padded + n);
    blockBytes_ += bytes;
    return {v.entries.data(), v.code.data()};
  }
  if (lv.blocks.capacity() < n) {
    if (blockBytes_ + bytes > kKeptBlockBytes) return {nullptr, nullptr};
    // Only growth is charged: going from a capacity of 100 to 150 adds 50 * kPerByte.
    blockBytes_ += bytes - lv.blocks.capacity() * kPerByte;
  }
  lv.blocks.assign(n, BlockEntry{});
  lv.blockCode.assign(padded, padded + n);
  return {lv.blocks.data(), lv.blockCode.data()};
}

// Remembers the last hit to skip the map lookup. The result points into the map and holds only
// until the next KeepCode; copy the shared_ptr to keep the code longer.
const std::shared_ptr<const std::vector<uint8_t>>* FrameArena::FindCode(const Hash& hash) const {
  if (lastCode_ && SameHash(lastCodeHash_, hash)) return lastCode_;
  auto it = codes_.find(hash);
  if (it == codes_.end()) return nullptr;
  lastCodeHash_ = hash;
  lastCode_ = &it->second;
  return lastCode_;
}

void FrameArena::KeepCode(const Hash& hash, std::shared_ptr<const std::vector<uint8_t>> padded) {
  if (padded->size() > kKeptCodeBytes) return;
  // Must be dropped before the erase or clear below removes the entry it points to.
  lastCode_ = nullptr;
  if (auto it = codes_.find(hash); it != codes_.end()) {
    codeBytes_ -= it->second->size();
    codes_.erase(it);
  }
  // When the budget would be exceeded the whole cache is emptied, with no choice of single
  // entries.
  if (codeBytes_ + padded->size() > kKeptCodeBytes) {
    codes_.clear();
    codeBytes_ = 0;
  }
  // The size is read before the move on the next line empties padded.
  codeBytes_ += padded->size();
  codes_.emplace(hash, std::move(padded));
}

const std::shared_ptr<const bitvec>* FrameArena::FindAnalysis(const Hash& hash, size_t want) const {
  const std::shared_ptr<const bitvec>* kept = nullptr;
  if (lastAnalysis_ && SameHash(lastAnalysisHash_, hash)) {
    kept = lastAnalysis_;
  } else {
    auto it = analyses_.find(hash);
    if (it == analyses_.end()) return nullptr;
    kept = &it->second;
    lastAnalysisHash_ = hash;
    lastAnalysis_ = kept;
  }
  // An analysis of another size is reported as not found, so the caller can rely on the length it
  // asked for.
  return (*kept)->size() == want ? kept : nullptr;
}

void FrameArena::KeepAnalysis(const Hash& hash, std::shared_ptr<const bitvec> bits) {
  if (bits->size() > kKeptAnalysisBytes) return;
  lastAnalysis_ = nullptr;
  if (auto it = analyses_.find(hash); it != analyses_.end()) {
    analysisBytes_ -= it->second->size();
    analyses_.erase(it);
  }
  // Unlike the code cache, this one is bounded by entry count as well as by size.
  if (analyses_.size() >= kKeptAnalyses || analysisBytes_ + bits->size() > kKeptAnalysisBytes) {
    analyses_.clear();
    analysisBytes_ = 0;
  }
  analysisBytes_ += bits->size();
  analyses_.emplace(hash, std::move(bits));
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
