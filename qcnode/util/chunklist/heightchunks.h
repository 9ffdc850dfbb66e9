// HeightChunks: the chunk list of an account chain's transaction heights.
// Every ChunkList operation is available; the lookups that can find nothing
// answer -1 instead of 0.
#pragma once

#include <cstdint>

#include "util/chunklist/chunklist.h"

namespace qc::util::chunklist {

class HeightChunks : public ChunkList<int32_t> {
 public:
  using Base = ChunkList<int32_t>;
  HeightChunks() = default;
  explicit HeightChunks(Base b) : Base(std::move(b)) {}

  int32_t GetTopPos() const { return orNone(GetTopPosE()); }
  int32_t GetBottomPos() const { return orNone(GetBottomPosE()); }
  int32_t GetLatestChunkBottomPos() const { return orNone(GetLatestChunkBottomPosE()); }
  int32_t GetClosestPos(int32_t pos) const { return orNone(GetClosestPosE(pos)); }
  int32_t GetNextPos(int32_t pos) const { return orNone(GetNextPosE(pos)); }
  int32_t GetTopPosInSameChunk(int32_t pos) const { return orNone(GetTopPosInSameChunkE(pos)); }

  HeightChunks Clone() const { return *this; }
  HeightChunks GetChunkListToDownload(const HeightChunks& having) const { return HeightChunks(Base::GetChunkListToDownload(having)); }
  HeightChunks GetChunkListToUpload(const HeightChunks& having) const { return HeightChunks(Base::GetChunkListToUpload(having)); }
  void AddPosAtTop(int32_t pos) { Base::AddPosAtTop(pos); }

 private:
  static int32_t orNone(std::pair<int32_t, bool> r) { return r.second ? r.first : -1; }
};

}  // namespace qc::util::chunklist
