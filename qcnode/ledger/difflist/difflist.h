// DiffList: a compact per-shard list of small round differences (one
// unsigned 16-bit entry per shard, 1 to 4096 entries), carried by world
// round states; RoundList: the rounds such a list stands for.
//
// Written form (n entries, m the largest):
//   header: n <= 64: one byte flag | (n - 1);
//           65..4096: 0xC0 | ((n - 1) & 0x3F), then flag | ((n - 1) >> 6)
//   flag:   0x00 when m is 0, 0x40 when m < 256, 0x80 otherwise
//   body (flags 0x40 and 0x80): a presence bitmap of ceil(n / 8) bytes (bit
//   i mod 8 of byte i / 8, set for a non-zero entry), then the non-zero
//   entries in shard order, one byte each (0x40) or two big-endian (0x80).
// A list without entries is written as the single header byte 0x00 would
// claim one zero entry, so Write refuses it ("invalid shard count").
//
// Plain values; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "types/core/codec.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::ledger::difflist {

using types::RoundNum;

inline constexpr int MinDiffListSize = 1;
inline constexpr int MaxDiffListSize = 4096;
inline constexpr uint8_t flag_zero = 0x00;
inline constexpr uint8_t flag_need8bit = 0x40;
inline constexpr uint8_t flag_need16bit = 0x80;
inline constexpr uint8_t flag_shardCountIsBig = 0xC0;

class DiffList {
 public:
  DiffList() = default;
  explicit DiffList(std::vector<uint16_t> diffs) : diffs_(std::move(diffs)) {}

  int GetCount() const { return static_cast<int>(diffs_.size()); }
  int GetDiff(int i) const;
  Error SetDiff(int i, int diff);
  bool IsAllZero() const;
  uint16_t GetMaxDiff() const;
  bool IsEqual(const DiffList& o) const { return diffs_ == o.diffs_; }
  const std::vector<uint16_t>& Diffs() const { return diffs_; }

  Error Write(types::Writer& w) const;
  Error Writev(types::Writer& w) const { return Write(w); }
  Error Read(types::ByteReader& r);

 private:
  std::vector<uint16_t> diffs_;
};

DiffList MakeDiffList(int n);

struct RoundList {
  RoundNum baseRound = 0;
  std::vector<RoundNum> rounds;
  RoundNum GetRound(int i) const;
};

// baseRound = round; per entry, round - entry for a positive entry, else round.
RoundList MakeRoundList(RoundNum round, const DiffList* roundDiff);

}  // namespace qc::ledger::difflist
