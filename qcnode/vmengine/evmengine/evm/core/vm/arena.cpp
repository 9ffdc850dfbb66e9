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
  }
  if (blockBytes_ > kKeptBlockBytes / 2) {
    blocks_.clear();
    for (auto& lv : levels_) {
      std::vector<BlockEntry>().swap(lv->blocks);
      std::vector<uint8_t>().swap(lv->blockCode);
    }
    blockBytes_ = 0;
  }
}

FrameArena::BlockSet FrameArena::Blocks(const Hash& hash, const uint8_t* padded, size_t n, Level& lv) {
  constexpr size_t kPerByte = sizeof(BlockEntry) + 1;
  const size_t bytes = n * kPerByte;
  if (!IsZeroHash(hash)) {
    if (auto it = blocks_.find(hash); it != blocks_.end()) {
      if (it->second.entries.size() != n) return {nullptr, nullptr};
      return {it->second.entries.data(), it->second.code.data()};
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
    blockBytes_ += bytes - lv.blocks.capacity() * kPerByte;
  }
  lv.blocks.assign(n, BlockEntry{});
  lv.blockCode.assign(padded, padded + n);
  return {lv.blocks.data(), lv.blockCode.data()};
}

const std::shared_ptr<const std::vector<uint8_t>>* FrameArena::FindCode(const Hash& hash) const {
  auto it = codes_.find(hash);
  return it == codes_.end() ? nullptr : &it->second;
}

void FrameArena::KeepCode(const Hash& hash, std::shared_ptr<const std::vector<uint8_t>> padded) {
  if (padded->size() > kKeptCodeBytes) return;
  if (auto it = codes_.find(hash); it != codes_.end()) {
    codeBytes_ -= it->second->size();
    codes_.erase(it);
  }
  if (codeBytes_ + padded->size() > kKeptCodeBytes) {
    codes_.clear();
    codeBytes_ = 0;
  }
  codeBytes_ += padded->size();
  codes_.emplace(hash, std::move(padded));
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
