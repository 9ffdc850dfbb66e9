/*
 * Holds one 16-bit difference per shard, packs the list into a compact byte form and turns it into
 * rounds. Write picks the entry width from the largest difference, then emits the header, the
 * presence bitmap and the non-zero values. Read takes these apart in the same order and replaces
 * the held list as its last step. MakeRoundList subtracts the differences from a base round, which
 * RoundList::GetRound also returns for an index outside the list.
 */
#include "ledger/difflist/difflist.h"

#include <algorithm>
#include <array>

namespace qc::ledger::difflist {

// The -1 cannot be mistaken for an entry, as entries run from 0 to 65535.
int DiffList::GetDiff(int i) const {
  if (i < 0 || i >= GetCount()) return -1;
  return diffs_[static_cast<size_t>(i)];
}

Error DiffList::SetDiff(int i, int diff) {
  if (i < 0 || i >= GetCount()) return Error::Text("invalid index");
  // Only the low 16 bits are kept, so 65537 is stored as 1.
  diffs_[static_cast<size_t>(i)] = static_cast<uint16_t>(diff & 0xFFFF);
  return {};
}

bool DiffList::IsAllZero() const {
  return std::all_of(diffs_.begin(), diffs_.end(), [](uint16_t d) { return d == 0; });
}

uint16_t DiffList::GetMaxDiff() const {
  uint16_t m = 0;
  for (uint16_t d : diffs_) m = std::max(m, d);
  return m;
}

Error DiffList::Write(types::Writer& w) const {
  const size_t n = diffs_.size();
  if (n > static_cast<size_t>(MaxDiffListSize)) return Error::Text("too many shards");
  if (n < static_cast<size_t>(MinDiffListSize)) return Error::Text("invalid shard count");
  const uint16_t m = GetMaxDiff();
  const uint8_t flag = m == 0 ? flag_zero : (m < 256 ? flag_need8bit : flag_need16bit);
  const size_t nm1 = n - 1;
  types::Bytes out;
  if (n <= 64) {
    out.push_back(static_cast<uint8_t>(flag | nm1));
  } else {
    // For n = 100, n - 1 is 0x63, so the first byte is 0xE3 and the second is the flag plus 1;
    // Read joins 1 and 0x23 back to 99 and adds 1.
    out.push_back(static_cast<uint8_t>(flag_shardCountIsBig | (nm1 & 0x3F)));
    out.push_back(static_cast<uint8_t>(flag | (nm1 >> 6)));
  }
  if (flag != flag_zero) {
    const size_t mapStart = out.size();
    out.resize(mapStart + (n + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i)
      if (diffs_[i] != 0) out[mapStart + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    for (uint16_t d : diffs_) {
      if (d == 0) continue;
      if (flag == flag_need16bit) out.push_back(static_cast<uint8_t>(d >> 8));
      out.push_back(static_cast<uint8_t>(d & 0xFF));
    }
  }
  return w.Write(out);
}

Error DiffList::Read(types::ByteReader& r) {
  uint8_t first = 0;
  if (Error e = types::BinaryReads(r, first)) return e;
  size_t n = 0;
  uint8_t flag = 0;
  if ((first & 0xC0) == flag_shardCountIsBig) {
    uint8_t second = 0;
    if (Error e = types::BinaryReads(r, second)) return e;
    n = ((static_cast<size_t>(second & 0x3F) << 6) | (first & 0x3F)) + 1;
    flag = second & 0xC0;
    if (flag == flag_shardCountIsBig) return Error::Text("invalid format");
  } else {
    n = static_cast<size_t>(first & 0x3F) + 1;
    flag = first & 0xC0;
  }
  // Filled apart from diffs_, so a read that fails part way leaves the old list as it was.
  std::vector<uint16_t> out(n, 0);
  if (flag != flag_zero) {
    types::Bytes map((n + 7) / 8);
    if (Error e = types::ReadFull(r, map)) return e;
    // The reader takes as many values as the whole bitmap has set bits
    // (padding bits of the last byte included); values of padding bits are
    // read and dropped.
    size_t set = 0;
    for (size_t i = 0; i < map.size() * 8; ++i)
      if (map[i / 8] & (1u << (i % 8))) ++set;
    const size_t width = flag == flag_need16bit ? 2 : 1;
    if (Error e = types::CheckListCount(r, set, width)) return e;
    for (size_t i = 0; i < map.size() * 8; ++i) {
      if (!(map[i / 8] & (1u << (i % 8)))) continue;
      uint16_t v = 0;
      if (width == 2) {
        if (Error e = types::BinaryReads(r, v)) return e;
      } else {
        uint8_t b = 0;
        if (Error e = types::BinaryReads(r, b)) return e;
        v = b;
      }
      if (i < n) out[i] = v;
    }
  }
  diffs_ = std::move(out);
  return {};
}

// A negative n gives an empty list, which Write refuses.
DiffList MakeDiffList(int n) { return DiffList(std::vector<uint16_t>(static_cast<size_t>(std::max(n, 0)), 0)); }

RoundNum RoundList::GetRound(int i) const {
  if (i >= 0 && i < static_cast<int>(rounds.size())) return rounds[static_cast<size_t>(i)];
  return baseRound;
}

RoundList MakeRoundList(RoundNum round, const DiffList* roundDiff) {
  RoundList l;
  l.baseRound = round;
  // Without differences rounds stays empty, and GetRound then answers the base round for every
  // index.
  if (!roundDiff) return l;
  l.rounds.reserve(static_cast<size_t>(roundDiff->GetCount()));
  for (uint16_t d : roundDiff->Diffs()) l.rounds.push_back(d > 0 ? round - d : round);
  return l;
}

}  // namespace qc::ledger::difflist
