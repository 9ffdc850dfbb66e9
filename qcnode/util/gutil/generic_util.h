// Generic operations on ordered sequences and on maps walked in a
// reproducible order.
//
// Ordered sequences are std::vector<T> kept ascending by a caller's three-way
// comparison `cmp(probe, element)` (negative, 0, positive); the operations
// never put two equal elements into one. They own nothing: each takes the
// sequence by value and returns the new one (`s = OrderedSliceInsert(std::move(s), e, cmp)`).
//
// Map walks take any map with find/erase and a `less` on keys. A callback
// returns a stop value E (qc::Error or bool): the default (success, false)
// continues, anything else ends the walk and is its result. Callbacks may
// erase entries of the map they walk; an erased entry the walk has not reached
// yet is not visited. Keys are handed out as references to copies that live
// until the walk returns; values are handed out as copies.
//
// No locks: the caller serialises access. The P_TF_... pointers point at
// the core types' feature switches that utility packages read (bound once at
// start-up, null meaning off): P_TF_DETERMINISTIC_RANDOM_FOR_TEST, read by
// MapEnum on every call, and P_TF_DETAIL_LOG_ON_EXTMPT, the detail log of
// the round tries (util/extmpt).
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qc::util::gutil {

extern const bool* P_TF_DETERMINISTIC_RANDOM_FOR_TEST;
extern const bool* P_TF_DETAIL_LOG_ON_EXTMPT;

inline bool deterministicForTest() {
  return P_TF_DETERMINISTIC_RANDOM_FOR_TEST != nullptr && *P_TF_DETERMINISTIC_RANDOM_FOR_TEST;
}
inline bool detailLogOnExtMPT() { return P_TF_DETAIL_LOG_ON_EXTMPT != nullptr && *P_TF_DETAIL_LOG_ON_EXTMPT; }

// Three-way comparison of numbers (unsigned types compare unsigned).
template <class N>
int CmpNum(const N& a, const N& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Binary search for `key`: (position, true) when an equal element is met,
// else (insertion position, false).
template <class K, class T, class Cmp>
std::pair<std::size_t, bool> OrderedSliceSearchPos(const std::vector<T>& s, const K& key, Cmp&& cmp) {
  std::size_t lo = 0, hi = s.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int r = cmp(key, s[mid]);
    if (r == 0) return {mid, true};
    if (r < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return {lo, false};
}

namespace detail {
// The smallest index j with cmp(probe, s[j]) <= 0; s.size() when none.
template <class K, class T, class Cmp>
std::size_t lowerBound(const std::vector<T>& s, const K& probe, Cmp& cmp) {
  std::size_t lo = 0, hi = s.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (cmp(probe, s[mid]) <= 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}
}  // namespace detail

// Inserts e at its place; when an equal element is present, s is returned as
// it was (the present element stays).
template <class T, class Cmp>
std::vector<T> OrderedSliceInsert(std::vector<T> s, T e, Cmp&& cmp) {
  const std::size_t pos = detail::lowerBound(s, e, cmp);
  if (pos < s.size() && cmp(e, s[pos]) == 0) return s;
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), std::move(e));
  return s;
}

// Inserts e at its place, replacing an equal element.
template <class T, class Cmp>
std::vector<T> OrderedSliceUpdate(std::vector<T> s, T e, Cmp&& cmp) {
  const std::size_t pos = detail::lowerBound(s, e, cmp);
  if (pos < s.size() && cmp(e, s[pos]) == 0) {
    s[pos] = std::move(e);
    return s;
  }
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), std::move(e));
  return s;
}

// Removes the element equal to key, when there is one.
template <class K, class T, class Cmp>
std::vector<T> OrderedSliceDelete(std::vector<T> s, const K& key, Cmp&& cmp) {
  const std::size_t pos = detail::lowerBound(s, key, cmp);
  if (pos == s.size() || cmp(key, s[pos]) != 0) return s;
  s.erase(s.begin() + static_cast<std::ptrdiff_t>(pos));
  return s;
}

// Merges two ordered sequences. For equal elements one is kept: the one that
// sel(a, b) returns a reference to (sel may change either first), or b
// without sel. An empty side yields the other side unchanged.
template <class T, class Cmp, class Sel>
std::vector<T> OrderedSliceUnionHandledData(const std::vector<T>& as, const std::vector<T>& bs, Cmp&& cmp, Sel&& sel) {
  if (as.empty()) return bs;
  if (bs.empty()) return as;
  std::vector<T> out;
  out.reserve(as.size() + bs.size());
  std::size_t i = 0, j = 0;
  while (i < as.size() && j < bs.size()) {
    const int r = cmp(as[i], bs[j]);
    if (r < 0) {
      out.push_back(as[i++]);
    } else if (r > 0) {
      out.push_back(bs[j++]);
    } else {
      if constexpr (std::is_null_pointer_v<std::remove_cvref_t<Sel>>) {
        out.push_back(bs[j]);
      } else {
        T a = as[i];
        T b = bs[j];
        out.push_back(sel(a, b));
      }
      ++i;
      ++j;
    }
  }
  out.insert(out.end(), as.begin() + static_cast<std::ptrdiff_t>(i), as.end());
  out.insert(out.end(), bs.begin() + static_cast<std::ptrdiff_t>(j), bs.end());
  return out;
}

template <class T, class Cmp>
std::vector<T> OrderedSliceUnionHandledData(const std::vector<T>& as, const std::vector<T>& bs, Cmp&& cmp) {
  return OrderedSliceUnionHandledData(as, bs, cmp, nullptr);
}

// The elements of as that bs lacks; each element of bs cancels at most one
// equal element of as.
template <class T, class Cmp>
std::vector<T> OrderedSliceSubtract(const std::vector<T>& as, const std::vector<T>& bs, Cmp&& cmp) {
  if (bs.empty()) return as;
  std::vector<T> out;
  out.reserve(as.size());
  std::size_t i = 0, j = 0;
  while (i < as.size()) {
    if (j == bs.size()) {
      out.insert(out.end(), as.begin() + static_cast<std::ptrdiff_t>(i), as.end());
      break;
    }
    const int r = cmp(as[i], bs[j]);
    if (r < 0) {
      out.push_back(as[i++]);
    } else if (r == 0) {
      ++i;
      ++j;
    } else {
      ++j;
    }
  }
  return out;
}

template <class T>
struct CompareResult {
  std::vector<T> more;  // only in as
  std::vector<T> same;  // in both (the element of as)
  std::vector<T> less;  // only in bs
};

template <class T, class Cmp>
CompareResult<T> OrderedSliceCompare(const std::vector<T>& as, const std::vector<T>& bs, Cmp&& cmp) {
  CompareResult<T> r;
  r.more.reserve(as.size());
  r.same.reserve(as.size());
  r.less.reserve(bs.size());
  std::size_t i = 0, j = 0;
  while (i < as.size() && j < bs.size()) {
    const int c = cmp(as[i], bs[j]);
    if (c < 0) {
      r.more.push_back(as[i++]);
    } else if (c == 0) {
      r.same.push_back(as[i++]);
      ++j;
    } else {
      r.less.push_back(bs[j++]);
    }
  }
  r.more.insert(r.more.end(), as.begin() + static_cast<std::ptrdiff_t>(i), as.end());
  r.less.insert(r.less.end(), bs.begin() + static_cast<std::ptrdiff_t>(j), bs.end());
  return r;
}

// Walks both sequences in order and reports each step as callback(a, b) with
// a null side for an element only the other has; the first failing result
// (an Error that is set) ends the walk and is returned.
template <class T, class Cmp, class F>
auto OrderedSliceCompareCall(const std::vector<T>& as, const std::vector<T>& bs, Cmp&& cmp, F&& callback)
    -> decltype(callback(static_cast<const T*>(nullptr), static_cast<const T*>(nullptr))) {
  using E = decltype(callback(static_cast<const T*>(nullptr), static_cast<const T*>(nullptr)));
  std::size_t i = 0, j = 0;
  while (i < as.size() && j < bs.size()) {
    const int c = cmp(as[i], bs[j]);
    E e{};
    if (c < 0) {
      e = callback(&as[i++], nullptr);
    } else if (c > 0) {
      e = callback(nullptr, &bs[j++]);
    } else {
      e = callback(&as[i++], &bs[j++]);
    }
    if (static_cast<bool>(e)) return e;
  }
  for (; i < as.size(); ++i) {
    if (E e = callback(&as[i], nullptr); static_cast<bool>(e)) return e;
  }
  for (; j < bs.size(); ++j) {
    if (E e = callback(nullptr, &bs[j]); static_cast<bool>(e)) return e;
  }
  return E{};
}

// Search in a sequence of record references ordered by (GetKey0, GetKey1):
// K0 has Compare (-1, 0, 1), K1 is a signed number. Returns (position, the
// found record) or (insertion position, null).
template <class PT, class K0, class K1>
std::pair<std::size_t, PT> ComparableOrderedK2PtrSliceSearch(const std::vector<PT>& list, const K0& k0, const K1& k1) {
  struct _key {
    const K0& k0;
    const K1& k1;
  };
  const _key probe{k0, k1};
  auto [pos, found] = OrderedSliceSearchPos(list, probe, [](const _key& k, const PT& p) -> int {
    const int c = k.k0.Compare(p->GetKey0());
    if (c != 0) return c;
    const auto key1 = p->GetKey1();
    return k.k1 < key1 ? -1 : (key1 < k.k1 ? 1 : 0);
  });
  if (found) return {pos, list[pos]};
  return {pos, PT{}};
}

// Removes, in place, every element whose entry index the predicate marks; the
// predicate is called once per index in ascending order and may read s[k]
// (still the element that was there on entry) when called for k. Returns s.
template <class T, class F>
std::vector<T>& SliceDeleteAllIf(std::vector<T>& s, F&& checkForDelete) {
  std::size_t w = 0;
  bool removed = false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (checkForDelete(k)) {
      removed = true;
      continue;
    }
    if (w != k) s[w] = std::move(s[k]);
    ++w;
  }
  if (!removed) return s;
  s.resize(w);
  return s;
}

// A key and its value. Its fields are listed for the binary codec, so a pair
// of fixed-size values has the codec's fixed-size form (key, then value).
template <class K, class V>
struct KVPair {
  K Key;
  V Value;
  friend bool operator==(const KVPair&, const KVPair&) = default;
  auto Fields() { return std::tie(Key, Value); }
  auto Fields() const { return std::tie(Key, Value); }
};

// The flat form of a map from K to V.
template <class K, class V>
struct Flatmap : std::vector<KVPair<K, V>> {
  using std::vector<KVPair<K, V>>::vector;

  // A new map with one entry per pair; of pairs that share a key the later wins.
  template <class M = std::map<K, V>>
  M Unflatten() const {
    M m;
    for (const auto& p : *this) m.insert_or_assign(p.Key, p.Value);
    return m;
  }
  // The same storage seen as a plain sequence of pairs.
  std::vector<KVPair<K, V>>* AsSlicePtr() { return this; }
  const std::vector<KVPair<K, V>>* AsSlicePtr() const { return this; }
};

namespace detail {
template <class M, class F>
using MapEnumResult =
    std::invoke_result_t<F&, const typename M::key_type&, const typename M::mapped_type&>;

template <class M, class F>
MapEnumResult<M, F> visitKeys(M& m, const std::vector<typename M::key_type>& keys, F& callback) {
  using E = MapEnumResult<M, F>;
  for (const auto& k : keys) {
    auto it = m.find(k);
    if (it == m.end()) continue;  // erased by an earlier callback
    const typename M::mapped_type v = it->second;
    if (E e = callback(k, v); static_cast<bool>(e)) return e;
  }
  return E{};
}
}  // namespace detail

// Walks the map in ascending key order under `less`. A key erased by an
// earlier callback is not visited.
template <class M, class Less, class F>
detail::MapEnumResult<M, F> MapEnumOrdered(M& m, Less&& less, F&& callback) {
  std::vector<typename M::key_type> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end(), less);
  return detail::visitKeys(m, keys, callback);
}

// Walks the map in its own order; with the deterministic switch on, exactly as
// MapEnumOrdered.
template <class M, class Less, class F>
detail::MapEnumResult<M, F> MapEnum(M& m, Less&& less, F&& callback) {
  if (deterministicForTest()) return MapEnumOrdered(m, less, callback);
  std::vector<typename M::key_type> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.push_back(kv.first);
  return detail::visitKeys(m, keys, callback);
}

// One pair per entry, ascending by key under `less`. The order never depends
// on the map's own order, so flattened maps written or hashed by different
// nodes give the same bytes.
template <class M, class Less>
Flatmap<typename M::key_type, typename M::mapped_type> MapFlatten(const M& m, Less&& less) {
  Flatmap<typename M::key_type, typename M::mapped_type> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back({kv.first, kv.second});
  std::sort(out.begin(), out.end(), [&less](const auto& a, const auto& b) { return less(a.Key, b.Key); });
  return out;
}

// Walks the pairs in sequence order with a copy of each key.
template <class K, class V, class F>
auto FlatmapEnum(const Flatmap<K, V>& s, F&& callback) -> std::invoke_result_t<F&, const K&, const V&> {
  using E = std::invoke_result_t<F&, const K&, const V&>;
  for (const auto& p : s) {
    const K k = p.Key;
    if (E e = callback(k, p.Value); static_cast<bool>(e)) return e;
  }
  return E{};
}

}  // namespace qc::util::gutil
