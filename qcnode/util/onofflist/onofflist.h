// On/off event lists: how a one-byte state code changes along a position axis.
//
// Each event (Pos, On) says that from Pos on the state is On, up to the next
// event; before the first event the traits' initial event is in force. Events
// are sorted by Pos, each Pos at most once. Lookups scan from the latest event
// backwards (the recent end is asked most). Safe lookups fall back to the
// initial event instead of no event. A plain value: one owner at a time;
// pointers returned by lookups are valid until the list next changes.
//
// Wire form: the event count in the codec's 15-bit count form, then each
// event as Pos (32-bit big-endian) and On (one byte).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "util/codec/codec.h"

namespace qc::util::onofflist {

template <class P, class S>
struct Event {
  P Pos{};
  S On{};
  bool Is(S on) const { return On == on; }
  bool IsNot(S on) const { return On != on; }
  bool operator==(const Event&) const = default;
};

// Traits: a stateless type with `static const Event<P,S>& InitialEvent()` and
// `static constexpr int EventSize()` (5).
template <class Tr, class P, class S>
concept OnOffListTraits = requires {
  { Tr::InitialEvent() } -> std::convertible_to<const Event<P, S>&>;
  { Tr::EventSize() } -> std::convertible_to<int>;
};

// Traits whose initial event is (0, 0): the state is off before any event.
template <class P, class S>
struct ZeroInitialTraits {
  static const Event<P, S>& InitialEvent() {
    static const Event<P, S> e{};
    return e;
  }
  static constexpr int EventSize() { return 5; }
};

template <class P, class S, class Traits = ZeroInitialTraits<P, S>>
  requires OnOffListTraits<Traits, P, S>
class OnOffList {
  static_assert(std::is_unsigned_v<P> && sizeof(P) == 4 && sizeof(S) == 1);

 public:
  using EventT = Event<P, S>;
  using Lookup = std::pair<int64_t, const EventT*>;

  void Reset() {
    events_.clear();
    events_.shrink_to_fit();
  }
  int GetEventCount() const { return static_cast<int>(events_.size()); }
  const std::vector<EventT>& Events() const { return events_; }

  int GetEventCountAt(P pos) const {
    for (int64_t i = last(); i >= 0; --i)
      if (at(i).Pos <= pos) return static_cast<int>(i + 1);
    return 0;
  }

  const EventT* GetEvent(int64_t i, bool safe) const {
    if (i >= 0 && i < static_cast<int64_t>(events_.size())) return &at(i);
    return fallback(safe);
  }

  void SetAtPos(S on, P pos, bool overwrite) {
    if (events_.empty()) {
      if (on != 0) events_.push_back({pos, on});
      return;
    }
    for (int64_t i = last(); i >= 0; --i) {
      EventT& e = events_[static_cast<std::size_t>(i)];
      if (e.Pos == pos) {
        if (overwrite) e.On = on;
        return;
      }
      if (e.Pos < pos) {
        if (e.On == on) return;
        events_.insert(events_.begin() + i + 1, EventT{pos, on});
        return;
      }
    }
    events_.insert(events_.begin(), EventT{pos, on});
  }

  Lookup GetEventAtPos(P pos, bool safe) const {
    for (int64_t i = last(); i >= 0; --i)
      if (at(i).Pos <= pos) return {i, &at(i)};
    return {-1, fallback(safe)};
  }

  Lookup GetLatestEvent(bool safe) const {
    if (events_.empty()) return {-1, fallback(safe)};
    return {last(), &events_.back()};
  }

  Lookup GetLatestAwakeningEvent(bool safe) const {
    int64_t found = -1;
    for (int64_t i = last(); i >= 0; --i) {
      if (at(i).On == 0) {
        if (i == last()) continue;
        break;
      }
      found = i;
    }
    if (found >= 0) return {found, &at(found)};
    return {-1, fallback(safe)};
  }

  S GetLatestV() const { return GetLatestEvent(true).second->On; }
  P GetLatestPos() const { return GetLatestEvent(true).second->Pos; }
  S GetAtPos(P pos) const { return GetEventAtPos(pos, true).second->On; }
  bool Is(S on) const { return GetLatestV() == on; }
  bool IsNot(S on) const { return GetLatestV() != on; }
  bool IsAtPos(S on, P pos) const { return GetAtPos(pos) == on; }
  bool IsNotAtPos(S on, P pos) const { return GetAtPos(pos) != on; }

  bool IsFromPos(S on, P pos) const {
    if (events_.empty()) return true;
    return events_.back().On == on && events_.back().Pos <= pos;
  }

  bool IsNotFromPos(S on, P pos) const {
    for (int64_t i = last(); i >= 0; --i) {
      if (at(i).On == on) return false;
      if (at(i).Pos <= pos) break;
    }
    return true;
  }

  bool HasFromPos(S on, P pos) const {
    for (int64_t i = last(); i >= 0 && at(i).Pos >= pos; --i)
      if (at(i).On == on) return true;
    return false;
  }

  OnOffList MakeSnapshot(P pos) const {
    OnOffList r;
    for (const auto& e : events_)
      if (e.Pos <= pos) r.events_.push_back(e);
    return r;
  }

  bool CutBefore(P pos) {
    const auto n = std::erase_if(events_, [&](const EventT& e) { return e.Pos < pos; });
    return n > 0;
  }

  bool CutFrom(P pos) {
    const auto n = std::erase_if(events_, [&](const EventT& e) { return e.Pos >= pos; });
    return n > 0;
  }

  template <class Pred>
  std::vector<P> GetRangeIntersection(P from, P to, Pred&& checkOn) const {
    std::vector<P> out;
    auto [i, e] = GetEventAtPos(from, true);
    bool on = checkOn(*e);
    if (on) out.push_back(from);
    for (int64_t k = i + 1; k < static_cast<int64_t>(events_.size()); ++k) {
      const EventT& ev = at(k);
      if (ev.Pos > to) break;
      if (static_cast<bool>(checkOn(ev)) != on) {
        out.push_back(ev.Pos);
        on = !on;
      }
    }
    if (on) out.push_back(to);
    return out;
  }

  // Writes the wire form; returns the first write error.
  Error Write(codec::Writer& w) const {
    if (Error e = codec::WriteCount15(w, events_.size())) return e;
    for (const auto& ev : events_)
      if (Error e = codec::BinaryWrites(w, ev.Pos, ev.On)) return e;
    return Error();
  }
  Error Writev(codec::Writer& w) const { return Write(w); }

  // Reads the wire form. Refuses a count the bytes left cannot hold ("count
  // overflow") and positions that are not strictly ascending; on failure the
  // list is unchanged. A count of 0 leaves the list as it was.
  Error Read(codec::ByteReader& r) {
    uint64_t count = 0;
    if (Error e = codec::ReadCount15(r, count)) return e;
    if (count > static_cast<uint64_t>(r.Len()) / static_cast<uint64_t>(Traits::EventSize())) return Error::Text("count overflow");
    if (count == 0) return Error();
    std::vector<EventT> evs(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < evs.size(); ++k) {
      if (Error e = codec::BinaryReads(r, evs[k].Pos, evs[k].On)) return e;
      if (k > 0 && evs[k].Pos <= evs[k - 1].Pos) return Error::Text("unordered on/off events");
    }
    events_ = std::move(evs);
    return Error();
  }

  bool operator==(const OnOffList&) const = default;

  template <class P2, class S2, class T2>
    requires OnOffListTraits<T2, P2, S2>
  friend OnOffList<P2, S2, T2> Join(const OnOffList<P2, S2, T2>* l1, const OnOffList<P2, S2, T2>* l2, P2 pos);

 private:
  static const EventT* fallback(bool safe) { return safe ? &Traits::InitialEvent() : nullptr; }
  int64_t last() const { return static_cast<int64_t>(events_.size()) - 1; }
  const EventT& at(int64_t i) const { return events_[static_cast<std::size_t>(i)]; }

  std::vector<EventT> events_;
};

// The events of l1 before `pos` followed by those of l2 from `pos` on; an
// absent list counts as empty. Neither input changes.
template <class P, class S, class Traits>
  requires OnOffListTraits<Traits, P, S>
OnOffList<P, S, Traits> Join(const OnOffList<P, S, Traits>* l1, const OnOffList<P, S, Traits>* l2, P pos) {
  OnOffList<P, S, Traits> r;
  if (l1)
    for (const auto& e : l1->events_)
      if (e.Pos < pos) r.events_.push_back(e);
  if (l2)
    for (const auto& e : l2->events_)
      if (e.Pos >= pos) r.events_.push_back(e);
  return r;
}

}  // namespace qc::util::onofflist
