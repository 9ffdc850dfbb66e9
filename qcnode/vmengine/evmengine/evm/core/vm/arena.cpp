#include "vmengine/evmengine/evm/core/vm/arena.h"

namespace qc::vmengine::evmengine::evm::core::vm {

FrameArena& FrameArena::ThisThread() {
  thread_local FrameArena arena;
  return arena;
}

FrameArena::Level& FrameArena::Enter() {
  if (used_ == levels_.size()) levels_.push_back(std::make_unique<Level>());
  Level& lv = *levels_[used_++];
  lv.stack.reset();
  return lv;
}

void FrameArena::Leave() {
  --used_;
  if (used_ != 0) return;
  if (levels_.size() > kKeptLevels) levels_.resize(kKeptLevels);
  for (auto& lv : levels_) {
    if (lv->memory.cap > kKeptMemory) lv->memory.Free();
    if (lv->blocks.capacity() * sizeof(BlockEntry) > kKeptMemory) std::vector<BlockEntry>().swap(lv->blocks);
  }
  if (blockBytes_ > kKeptBlockBytes) {
    blocks_.clear();
    blockBytes_ = 0;
  }
}

BlockEntry* FrameArena::Blocks(const Hash& hash, size_t n, Level& lv) {
  if (hash != Hash{}) {
    auto [it, fresh] = blocks_.try_emplace(hash);
    if (fresh) {
      it->second.assign(n, BlockEntry{});
      blockBytes_ += n * sizeof(BlockEntry);
    }
    if (it->second.size() == n) return it->second.data();
  }
  lv.blocks.assign(n, BlockEntry{});
  return lv.blocks.data();
}

const std::shared_ptr<const bitvec>* FrameArena::FindAnalysis(const Hash& hash, size_t want) const {
  auto it = analyses_.find(hash);
  if (it == analyses_.end() || it->second->size() != want) return nullptr;
  return &it->second;
}

const std::shared_ptr<const bitvec>& FrameArena::KeepAnalysis(const Hash& hash, std::shared_ptr<const bitvec> bits) {
  if (analyses_.size() >= kKeptAnalyses && !analyses_.count(hash)) analyses_.clear();
  return analyses_.insert_or_assign(hash, std::move(bits)).first->second;
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
