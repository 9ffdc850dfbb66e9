// Sorted lists of inclusive ranges ("chunks") of held positions.
//
// ChunkList<T> records which positions of a numbered sequence a node holds
// (transaction heights, rounds, block heights). T is a 32-bit integer type;
// comparisons follow its signedness and pos + 1 / pos - 1 wrap in T.
// Normal form: chunks sorted by Bottom, disjoint and never adjacent. The
// single-position operations and the set operations keep it; AddNewPosRange
// and reading take chunks as given.
//
// Lookups come plain (0 when nothing is found) and with an E suffix (value and
// found flag). HeightChunks answers -1 where a plain lookup finds nothing.
//
// Wire form: count (signed 32-bit big-endian), then Bottom and Top of each
// chunk (32-bit big-endian). A plain value: no locking, one owner at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "util/codec/codec.h"

namespace qc::util::chunklist {

template <class T>
struct Chunk {
  T Bottom{};
  T Top{};
  bool operator==(const Chunk&) const = default;
};

template <class T>
class ChunkList {
  static_assert(std::is_integral_v<T> && sizeof(T) == 4, "chunk positions are 32-bit integers");

 public:
  using Pos = T;

  void Init() {}
  void Clear() { list_.clear(); list_.shrink_to_fit(); }
  ChunkList Clone() const { return *this; }

  int GetChunkCount() const { return static_cast<int>(list_.size()); }
  Chunk<T>* GetChunkAt(int i) { return &list_[static_cast<std::size_t>(i)]; }
  const Chunk<T>* GetChunkAt(int i) const { return &list_[static_cast<std::size_t>(i)]; }
  const std::vector<Chunk<T>>& Chunks() const { return list_; }

  Chunk<T>* GetChunkFromPos(T pos) {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it)
      if (it->Bottom <= pos) return &*it;
    return nullptr;
  }

  int64_t GetPosCount() const {
    int64_t n = 0;
    for (const auto& c : list_)
      n += static_cast<int64_t>(static_cast<uint32_t>(static_cast<uint32_t>(c.Top) - static_cast<uint32_t>(c.Bottom) + 1u));
    return n;
  }

  void AddNewPosRange(T bottom, T to) {
    list_.push_back({bottom, to});
    std::sort(list_.begin(), list_.end(), [](const Chunk<T>& a, const Chunk<T>& b) { return a.Bottom < b.Bottom; });
  }

  bool DelPosRange(T bottom, T to) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->Bottom == bottom && it->Top == to) {
        list_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Makes `pos` the highest held position. A `pos` in a gap or below every
  // chunk is held by itself (the positions between are not taken as held).
  bool AddPosAtTop(T pos) {
    if (list_.empty()) {
      list_.push_back({pos, pos});
      return true;
    }
    Chunk<T>& last = list_.back();
    if (pos == inc(last.Top) && pos > last.Top) {
      last.Top = pos;
      return true;
    }
    if (pos > last.Top) {
      AddNewPosRange(pos, pos);
      return true;
    }
    while (!list_.empty() && list_.back().Bottom > pos) list_.pop_back();
    if (list_.empty() || list_.back().Top < pos) {
      // In a gap (or below the lowest chunk): hold the position alone.
      if (!list_.empty() && inc(list_.back().Top) == pos) list_.back().Top = pos;
      else list_.push_back({pos, pos});
      return true;
    }
    list_.back().Top = pos;
    return true;
  }

  bool AddPosAtBottom(T pos) {
    if (list_.empty()) {
      list_.push_back({pos, pos});
      return true;
    }
    Chunk<T>& first = list_.front();
    if (pos >= first.Bottom) return false;
    if (pos == dec(first.Bottom)) {
      first.Bottom = pos;
      return true;
    }
    list_.insert(list_.begin(), {pos, pos});
    return true;
  }

  std::pair<T, bool> GetTopPosE() const { return list_.empty() ? std::pair<T, bool>{0, false} : std::pair<T, bool>{list_.back().Top, true}; }
  std::pair<T, bool> GetBottomPosE() const { return list_.empty() ? std::pair<T, bool>{0, false} : std::pair<T, bool>{list_.front().Bottom, true}; }
  std::pair<T, bool> GetLatestChunkBottomPosE() const {
    return list_.empty() ? std::pair<T, bool>{0, false} : std::pair<T, bool>{list_.back().Bottom, true};
  }

  bool CutTopFromPos(T pos) {
    if (list_.empty()) return false;
    bool removed = false;
    while (!list_.empty()) {
      Chunk<T>& c = list_.back();
      if (c.Bottom >= pos) {
        list_.pop_back();
        removed = true;
      } else if (c.Top >= pos) {
        c.Top = dec(pos);
        return true;
      } else {
        break;
      }
    }
    return removed;
  }

  bool CutBottomBeforePos(T pos) {
    if (list_.empty()) return false;
    std::size_t drop = 0;
    bool result = false;
    while (drop < list_.size()) {
      Chunk<T>& c = list_[drop];
      if (c.Top < pos) {
        ++drop;
        result = true;
      } else if (pos < c.Bottom) {
        break;
      } else {
        c.Bottom = pos;
        result = true;
        break;
      }
    }
    list_.erase(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(drop));
    return result;
  }

  bool InsertPos(T pos) {
    if (list_.empty()) {
      AddNewPosRange(pos, pos);
      return true;
    }
    for (std::size_t i = 0; i < list_.size(); ++i) {
      Chunk<T>& c = list_[i];
      if (c.Bottom > inc(pos) && inc(pos) > pos) {
        list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(i), {pos, pos});
        return true;
      }
      if (c.Bottom == inc(pos) && inc(pos) > pos) {
        c.Bottom = pos;
        return true;
      }
      if (pos <= c.Top) {
        if (pos >= c.Bottom) return false;
        // Below this chunk: only reachable at the type's upper edge.
        list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(i), {pos, pos});
        return true;
      }
      if (pos == inc(c.Top)) {
        if (i + 1 < list_.size() && list_[i + 1].Bottom == inc(pos)) {
          c.Top = list_[i + 1].Top;
          list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i + 1));
        } else {
          c.Top = pos;
        }
        return true;
      }
    }
    list_.push_back({pos, pos});
    return true;
  }

  bool DelPos(T pos) {
    for (std::size_t i = 0; i < list_.size(); ++i) {
      Chunk<T>& c = list_[i];
      if (pos < c.Bottom) return false;
      if (pos > c.Top) continue;
      if (pos == c.Bottom) {
        if (c.Bottom == c.Top) list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
        else c.Bottom = inc(pos);
      } else if (pos == c.Top) {
        c.Top = dec(pos);
      } else {
        const Chunk<T> lower{c.Bottom, dec(pos)};
        c.Bottom = inc(pos);
        list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(i), lower);
      }
      return true;
    }
    return false;
  }

  bool HasPos(T pos) const {
    for (const auto& c : list_)
      if (c.Bottom <= pos && pos <= c.Top) return true;
    return false;
  }

  std::pair<T, bool> GetClosestPosE(T pos) const {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
      if (it->Top <= pos) return {it->Top, true};
      if (it->Bottom <= pos) return {pos, true};
    }
    return {0, false};
  }

  std::pair<T, bool> GetNextPosE(T pos) const {
    const T n = inc(pos);
    if (n < pos) return {0, false};  // nothing above the type's maximum
    for (const auto& c : list_) {
      if (c.Bottom >= n) return {c.Bottom, true};
      if (c.Top >= n) return {n, true};
    }
    return {0, false};
  }

  std::pair<T, bool> GetTopPosInSameChunkE(T pos) const {
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
      if (it->Bottom <= pos) {
        if (pos <= it->Top) return {it->Top, true};
        return {0, false};
      }
    }
    return {0, false};
  }

  T GetTopPos() const { return GetTopPosE().first; }
  T GetBottomPos() const { return GetBottomPosE().first; }
  T GetLatestChunkBottomPos() const { return GetLatestChunkBottomPosE().first; }
  T GetClosestPos(T pos) const { return GetClosestPosE(pos).first; }
  T GetNextPos(T pos) const { return GetNextPosE(pos).first; }
  T GetTopPosInSameChunk(T pos) const { return GetTopPosInSameChunkE(pos).first; }

  ChunkList GetChunkListToDownload(const ChunkList& having) const {
    ChunkList r = *this;
    ExcludeChunkList(&r, &having);
    return r;
  }

  ChunkList GetChunkListToUpload(const ChunkList& having) const {
    ChunkList r = having;
    ExcludeChunkList(&r, this);
    ExcludeUnlinked(&r, this);
    return r;
  }

  template <class F>
  Error EnumRange(T from, T to, F&& callback) const {
    if (to < from) return Error();
    for (const auto& c : list_) {
      if (c.Top < from) continue;
      if (c.Bottom > to) break;
      const T lo = std::max(c.Bottom, from);
      const T hi = std::min(c.Top, to);
      for (T p = lo;; p = inc(p)) {
        if (Error e = callback(p)) return e;
        if (p == hi) break;
      }
    }
    return Error();
  }

  bool IsSubsetOf(const ChunkList& superset) const {
    std::size_t i = 0, j = 0;
    while (i < list_.size() && j < superset.list_.size()) {
      const Chunk<T>& c = list_[i];
      const Chunk<T>& s = superset.list_[j];
      if (s.Top < c.Bottom) ++j;
      else if (c.Bottom < s.Bottom || s.Top < c.Top) return false;
      else ++i;
    }
    return i >= list_.size();
  }

  std::string Dump() const {
    std::string s;
    for (const auto& c : list_) {
      s += std::to_string(c.Bottom);
      s += '-';
      s += std::to_string(c.Top);
      s += ", ";
    }
    return s;
  }

  // Writes the wire form; returns the first write error.
  Error Write(codec::Writer& w) const {
    if (Error e = codec::BinaryWrites(w, static_cast<int32_t>(list_.size()))) return e;
    for (const auto& c : list_)
      if (Error e = codec::BinaryWrites(w, c.Bottom, c.Top)) return e;
    return Error();
  }

  // Replaces the chunks by those read from the wire form. A count that is
  // negative or that the bytes left cannot hold is refused before anything is
  // sized; on any failure the list is unchanged.
  Error Read(codec::ByteReader& r) {
    int32_t count = 0;
    if (Error e = codec::BinaryReads(r, count)) return e;
    if (count < 0) return Error::Text("invalid chunk count");
    if (Error e = codec::CheckListCount(r, static_cast<uint64_t>(count), 8)) return e;
    std::vector<Chunk<T>> chunks(static_cast<std::size_t>(count));
    for (auto& c : chunks)
      if (Error e = codec::BinaryReads(r, c.Bottom, c.Top)) return e;
    list_ = std::move(chunks);
    return Error();
  }

  bool operator==(const ChunkList&) const = default;

  template <class U>
  friend void ExcludeChunkList(ChunkList<U>* including, const ChunkList<U>* excluding);
  template <class U>
  friend void ExcludeUnlinked(ChunkList<U>* including, const ChunkList<U>* excluding);

 private:
  static T inc(T v) { return static_cast<T>(static_cast<std::make_unsigned_t<T>>(v) + 1u); }
  static T dec(T v) { return static_cast<T>(static_cast<std::make_unsigned_t<T>>(v) - 1u); }

  std::vector<Chunk<T>> list_;
};

// Removes from `including`, in place, every position that `excluding` holds.
// Both lists are in normal form; the result stays in normal form.
template <class T>
void ExcludeChunkList(ChunkList<T>* including, const ChunkList<T>* excluding) {
  auto& in = including->list_;
  const auto& ex = excluding->list_;
  std::size_t ci = 0;
  while (ci < in.size()) {
    bool nextIncluding = true;
    for (std::size_t ei = 0; ei < ex.size(); ++ei) {
      const Chunk<T>& e = ex[ei];
      Chunk<T>& c = in[ci];
      if (e.Top < c.Bottom) continue;
      if (e.Bottom <= c.Bottom) {
        if (c.Top <= e.Top) {
          in.erase(in.begin() + static_cast<std::ptrdiff_t>(ci));
          nextIncluding = false;  // the chunk that took its place, from the first e
          break;
        }
        c.Bottom = ChunkList<T>::inc(e.Top);
        continue;
      }
      if (e.Top < c.Top) {
        const Chunk<T> lower{c.Bottom, ChunkList<T>::dec(e.Bottom)};
        c.Bottom = ChunkList<T>::inc(e.Top);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(ci), lower);
        ++ci;  // go on with the upper part, from the first e
        nextIncluding = false;
        break;
      }
      if (e.Bottom <= c.Top) {
        c.Top = ChunkList<T>::dec(e.Bottom);
        continue;
      }
      break;  // e and all later excluding chunks lie above c
    }
    if (nextIncluding) ++ci;
  }
}

// Keeps only the chunks of `including` whose Top + 1 is the Bottom of some
// chunk of `excluding`; an empty `excluding` changes nothing.
template <class T>
void ExcludeUnlinked(ChunkList<T>* including, const ChunkList<T>* excluding) {
  const auto& ex = excluding->list_;
  if (ex.empty()) return;
  std::erase_if(including->list_, [&](const Chunk<T>& c) {
    const T next = ChunkList<T>::inc(c.Top);
    return std::none_of(ex.begin(), ex.end(), [&](const Chunk<T>& e) { return e.Bottom == next; });
  });
}

}  // namespace qc::util::chunklist
