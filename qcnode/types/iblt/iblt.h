// Invertible Bloom lookup tables for set reconciliation.
//
// An IBLT<K, V> is a fixed array of cells into which (key, value) pairs are
// folded by XOR and counting. Two nodes that build tables over their own
// pairs with the same cell count can subtract one from the other and peel the
// difference back out: pairs only one side has (m = +1 / -1) and keys both
// have with different values (m = 0), at a cost proportional to the size of
// the difference. K and V are fixed-size byte arrays (std::array based, with
// Xor and Byte); the all-zero value stands for a missing element.
//
// The cell choice (MD5, then the shared lagged Fibonacci generator) and the
// pair checksum (first 8 bytes of BLAKE2b-256) are part of the wire format:
// every node must choose the same cells.
//
// Wire form: cell count (unsigned 32-bit big-endian), then per cell KeySum,
// ValueSum, HashSum (8 bytes) and Count (signed 32-bit big-endian).
//
// Tables with 1 or 2 cells cannot place a pair in 3 distinct cells: they are
// refused on read and ignore insertions. Peeling accepts a pure cell only when
// it is one of its pair's own cells and is bounded by the cell count, so a
// crafted table cannot make it loop. Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "types/core/codec.h"
#include "types/core/digest.h"
#include "util/cerrors/error.h"
#include "util/gutil/dbgutil.h"
#include "util/strfmt/strfmt.h"

namespace qc::types::iblt {

using types::ShortDigest;

inline constexpr int kHashCount = 3;

using HashFunc = std::vector<int> (*)(std::span<const uint8_t> x, int mCellCount, int kHashCount);

// The cell choice: MD5 of x seeds the shared generator; k distinct indexes
// below m, ascending. Empty when m < k (no such choice exists).
std::vector<int> DefaultHashFunc(std::span<const uint8_t> x, int mCellCount, int kHashCount);

// The pair checksum: the first 8 bytes of BLAKE2b-256 over key and value bytes.
ShortDigest PairChecksum(std::span<const uint8_t> key, std::span<const uint8_t> value);

template <class K, class V>
struct ListEntry {
  K k{};
  V v{};
  int32_t m = 0;  // +1 only on this side, -1 only on the subtracted side, 0 both (values differ)
};

template <class K, class V>
struct ListEntries : std::map<K, ListEntry<K, V>> {
  // The keys with m = 1, m = 0 and m = -1.
  void Classify(std::set<K>* more, std::set<K>* diff, std::set<K>* less) const {
    for (const auto& [k, e] : *this) {
      if (e.m == 1) more->insert(k);
      else if (e.m == 0) diff->insert(k);
      else less->insert(k);
    }
  }

  struct Counts {
    int more = 0, diff = 0, less = 0;
  };

  // Prints every entry to standard output and returns the three counts.
  Counts DebugPrint() const {
    Counts c;
    std::string out = std::string(21, '-') + "\n";
    int n = 0;
    for (const auto& [k, e] : *this) {
      const char* word = e.m == 1 ? "more" : e.m == 0 ? "diff" : "less";
      (e.m == 1 ? c.more : e.m == 0 ? c.diff : c.less)++;
      out += util::strfmt::Sprintf("%4v, %v, %v, %v\n", ++n, word, ByteVec(e.k), ByteVec(e.v));
    }
    out += std::string(21, '-') + "\n";
    out += util::strfmt::Sprintf("more:%v, diff:%v, less%v\n", c.more, c.diff, c.less);
    std::fputs(out.c_str(), stdout);
    return c;
  }

  void DebugLog(const std::function<void(const std::string&)>& log) const {
    for (const auto& [k, e] : *this) {
      const std::vector<uint8_t> head(k.begin(), k.begin() + std::min<std::size_t>(3, k.size()));
      log(util::strfmt::Sprintf("addr:%v, count:%v", head, e.m));
    }
  }

 private:
  template <class A>
  static std::vector<uint8_t> ByteVec(const A& a) {
    return std::vector<uint8_t>(a.begin(), a.end());
  }
};

template <class K, class V>
class IBLT {
 public:
  struct IndexCell {
    int32_t Count = 0;
    K KeySum{};
    V ValueSum{};
    ShortDigest HashSum{};
  };

  static constexpr std::size_t kCellWireSize = sizeof(K) + sizeof(V) + 8 + 4;

  IBLT() = default;
  explicit IBLT(int cellCount) : Cell(static_cast<std::size_t>(cellCount < 0 ? 0 : cellCount)) {}

  int HashCount = kHashCount;
  HashFunc HashFunction = &DefaultHashFunc;
  std::vector<IndexCell> Cell;

  int CellCount() const { return static_cast<int>(Cell.size()); }

  // Adds the pair to its cells; false (nothing changed) when the table has
  // fewer cells than the hash count.
  bool Insert(const K& key, const V& value) { return fold(key, value, +1); }
  // Folds the pair out of its cells, subtracting `count` from their counts.
  bool Delete(const K& key, const V& value, int32_t count) { return fold(key, value, -static_cast<int64_t>(count)); }

  // This table becomes this minus `a`; tables of different sizes are refused.
  Error Subtract(const IBLT& a) {
    if (a.Cell.size() != Cell.size()) return Error::Text("iblt cell count mismatch");
    for (std::size_t i = 0; i < Cell.size(); ++i) {
      IndexCell& c = Cell[i];
      const IndexCell& o = a.Cell[i];
      c.KeySum.Xor(o.KeySum);
      c.ValueSum.Xor(o.ValueSum);
      c.HashSum.Xor(o.HashSum);
      c.Count = wrapAdd(c.Count, -static_cast<int64_t>(o.Count));
    }
    return Error();
  }

  // Peels the table (consuming it): the entries it held and whether every
  // cell ended empty.
  std::pair<ListEntries<K, V>, bool> ListEntries_() {
    ListEntries<K, V> r;
    bool complete = peel([&](const K& k, const V& v, int32_t count) {
      auto it = r.find(k);
      if (it != r.end()) it->second.m = 0;
      else r.emplace(k, ListEntry<K, V>{k, v, count});
    });
    return {std::move(r), complete};
  }

  // Peels like ListEntries_ and returns the keys found with count findType.
  std::set<K> FindEntries(int32_t findType) {
    std::set<K> r;
    peel([&](const K& k, const V&, int32_t count) {
      if (count == findType) r.insert(k);
    });
    return r;
  }

  IBLT Clone() const {
    IBLT c;
    c.Cell = Cell;
    return c;
  }

  Error Write(types::Writer& w) const {
    if (Error e = types::BinaryWrites(w, static_cast<uint32_t>(Cell.size()))) return e;
    for (const auto& c : Cell)
      if (Error e = types::BinaryWrites(w, c.KeySum, c.ValueSum, c.HashSum, c.Count)) return e;
    return Error();
  }

  // A missing table writes a cell count of 0.
  static Error WriteTable(const IBLT* t, types::Writer& w) {
    if (!t) return types::BinaryWrites(w, uint32_t{0});
    return t->Write(w);
  }

  // An iterator over the peeled entries in ascending key order (consumes the table).
  class Iterator : public util::gutil::Iterator<K, V> {
   public:
    explicit Iterator(std::vector<ListEntry<K, V>> r) : r_(std::move(r)) {}
    bool Next() override {
      if (pos_ + 1 >= static_cast<int64_t>(r_.size())) return false;
      ++pos_;
      return true;
    }
    const K& GetKey() override { return cur().k; }
    const V& GetHash() override { return cur().v; }
    std::any GetData() override { return cur().k; }
    std::any GetNode() override { return cur(); }

   private:
    const ListEntry<K, V>& cur() const { return r_[static_cast<std::size_t>(pos_)]; }
    std::vector<ListEntry<K, V>> r_;
    int64_t pos_ = -1;
  };

  Iterator Begin() {
    auto [entries, complete] = ListEntries_();
    std::vector<ListEntry<K, V>> v;
    v.reserve(entries.size());
    for (auto& [k, e] : entries) v.push_back(e);
    return Iterator(std::move(v));
  }

  template <class KeyCmp, class DataEqual>
  util::gutil::CompareLists DebugCompare(IBLT& a, KeyCmp&& keyCmp, DataEqual&& dataEqual) {
    Iterator mine = Begin();
    Iterator theirs = a.Begin();
    return util::gutil::Compare<K, V>(mine, theirs, keyCmp, dataEqual);
  }

 private:
  // Counts wrap in 32 bits, so tables from any peer subtract without overflow.
  static int32_t wrapAdd(int32_t a, int64_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(static_cast<uint64_t>(b)));
  }

  std::vector<uint8_t> pairBytes(const K& key, const V& value) const {
    std::vector<uint8_t> data(key.begin(), key.end());
    data.insert(data.end(), value.begin(), value.end());
    return data;
  }

  bool fold(const K& key, const V& value, int64_t delta) {
    return foldAt(key, value, delta, HashFunction(pairBytes(key, value), CellCount(), HashCount));
  }

  bool foldAt(const K& key, const V& value, int64_t delta, const std::vector<int>& idx) {
    if (static_cast<int>(idx.size()) < HashCount) return false;
    const ShortDigest sum = PairChecksum(std::span<const uint8_t>(key.data(), key.size()),
                                         std::span<const uint8_t>(value.data(), value.size()));
    for (int i = 0; i < HashCount; ++i) {
      IndexCell& c = Cell[static_cast<std::size_t>(idx[static_cast<std::size_t>(i)])];
      c.Count = wrapAdd(c.Count, delta);
      c.KeySum.Xor(key);
      c.ValueSum.Xor(value);
      c.HashSum.Xor(sum);
    }
    return true;
  }

  template <class OnPure>
  bool peel(OnPure&& onPure) {
    const int m = CellCount();
    int peels = 0;
    for (int pass = 0; pass <= m; ++pass) {
      bool any = false;
      for (int i = 0; i < m && peels < m; ++i) {
        IndexCell& c = Cell[static_cast<std::size_t>(i)];
        if (c.Count != 1 && c.Count != -1) continue;
        const ShortDigest sum = PairChecksum(std::span<const uint8_t>(c.KeySum.data(), c.KeySum.size()),
                                             std::span<const uint8_t>(c.ValueSum.data(), c.ValueSum.size()));
        if (sum != c.HashSum) continue;
        const std::vector<int> own = HashFunction(pairBytes(c.KeySum, c.ValueSum), m, HashCount);
        if (std::find(own.begin(), own.end(), i) == own.end()) continue;  // not this pair's cell
        const K k = c.KeySum;
        const V v = c.ValueSum;
        const int32_t count = c.Count;
        onPure(k, v, count);
        foldAt(k, v, -static_cast<int64_t>(count), own);
        ++peels;
        any = true;
      }
      if (!any || peels >= m) break;
    }
    for (const auto& c : Cell)
      if (c.Count != 0 || !c.HashSum.IsBlank()) return false;
    return true;
  }
};

template <class K, class V>
IBLT<K, V> NewIBLT(int cellCount) {
  return IBLT<K, V>(cellCount);
}

// Reads a table; a count the bytes left cannot hold is refused before any
// cell is allocated, and so are tables of 1 or 2 cells.
template <class K, class V>
Result<IBLT<K, V>> ReadIBLT(types::ByteReader& r) {
  uint32_t count = 0;
  if (Error e = types::BinaryReads(r, count)) return e;
  constexpr uint64_t cellSize = IBLT<K, V>::kCellWireSize;
  if (static_cast<uint64_t>(count) * cellSize > static_cast<uint64_t>(r.Len()))
    return Error::Text("<iblt cell size * count> is bigger than buffer size");
  if (count > 0 && count < static_cast<uint32_t>(kHashCount)) return Error::Text("iblt has too few cells");
  IBLT<K, V> t(static_cast<int>(count));
  for (auto& c : t.Cell)
    if (Error e = types::BinaryReads(r, c.KeySum, c.ValueSum, c.HashSum, c.Count)) return e;
  return t;
}

// Byte-wise comparison of two entries' keys: -1, 0 or 1.
template <class K, class V>
int Cmp(const ListEntry<K, V>& a, const ListEntry<K, V>& b) {
  for (std::size_t i = 0; i < a.k.size(); ++i)
    if (a.k[i] != b.k[i]) return a.k[i] < b.k[i] ? -1 : 1;
  return 0;
}

}  // namespace qc::types::iblt
