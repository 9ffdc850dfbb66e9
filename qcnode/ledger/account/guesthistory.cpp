/*
 * Keeps the on/off histories of guests in a vector sorted by address, one entry per address, and
 * hashes, serializes and joins them. Lookup, Update and Del binary-search that vector, while
 * hashing and JoinGuests walk it in order, so digests and merges depend on the sorting. CalcHash
 * caches its results by round. Changing a history leaves that cache alone, so DelHashCacheAfter
 * has to follow before CalcHash is asked about later rounds.
 */
#include "ledger/account/guesthistory.h"

#include <algorithm>

#include "ledger/store/accountstorage.h"

namespace qc::ledger::account {

using store::GuestMinSize;
using types::Address;
using types::ByteReader;
using types::RoundNum;
using types::Writer;

bool AddrGuestComp(const Guest& g, const Address& a) { return g.addr < a; }
bool GuestGuestComp(const Guest& a, const Guest& b) { return a.addr < b.addr; }

// The pointer goes into the vector itself: an Update that inserts, a Del or a Read can leave it
// dangling.
const AliveFlags* GuestsHolder::Lookup(const Address& guest) const {
  auto it = std::lower_bound(guests.begin(), guests.end(), guest, AddrGuestComp);
  if (it == guests.end() || it->addr != guest) return nullptr;
  return &it->history;
}

AliveFlags* GuestsHolder::Lookup(const Address& guest) {
  return const_cast<AliveFlags*>(static_cast<const GuestsHolder*>(this)->Lookup(guest));
}

void GuestsHolder::Update(const Address& guest, const AliveFlags& history) {
  auto it = std::lower_bound(guests.begin(), guests.end(), guest, AddrGuestComp);
  if (it != guests.end() && it->addr == guest) {
    it->history = history;
    return;
  }
  guests.insert(it, Guest{guest, history});
}

void GuestsHolder::Del(const Address& guest) {
  auto it = std::lower_bound(guests.begin(), guests.end(), guest, AddrGuestComp);
  if (it != guests.end() && it->addr == guest) guests.erase(it);
}

// Stops at the first error and returns it. The callback must not add or remove guests, as that
// would invalidate the running iteration.
Error GuestsHolder::Enum(const std::function<Error(const Address&, const AliveFlags&)>& cb) const {
  for (const auto& g : guests)
    if (Error e = cb(g.addr, g.history)) return e;
  return {};
}

std::shared_ptr<GuestsHolder> GuestsHolder::GenerateSnapshot(RoundNum round) const {
  auto s = std::make_shared<GuestsHolder>();
  s->isLoaded = true;
  for (const auto& g : guests) {
    AliveFlags h = g.history.MakeSnapshot(round);
    // Guests left without events are dropped; appending in iteration order keeps the snapshot
    // sorted.
    if (h.GetEventCount() > 0) s->guests.push_back(Guest{g.addr, std::move(h)});
  }
  return s;
}

void GuestsHolder::DelHashCacheAfter(RoundNum round) {
  if (round == 0) {
    hashCache.Clear();
    return;
  }
  // The hash of a round looks at position round - 1, so a change in round 10 first matters to the
  // hash of round 11 and the one cached for 10 stays.
  hashCache.DelValuesIf([round](const RoundNum& r, const Digest&) { return r > round; });
}

Digest GuestsHolder::CalcHash(RoundNum round) {
  auto [d, err] = hashCache.GetLRUCachedValue(GUESTS_HASH_CACHE_LIMIT, round, false, [this](const RoundNum& r) {
    return util::LRUcache::Fetched<Digest>{calcHash(r), true, Error()};
  });
  if (err) return Digest{};
  return d;
}

Digest GuestsHolder::calcHash(RoundNum round) const {
  types::Buffer b;
  const RoundNum p = round - 1;
  for (const auto& g : guests) {
    auto [i, ev] = g.history.GetEventAtPos(p, false);
    // A guest that is off adds nothing, so it hashes like an absent one.
    if (!ev || ev->On == AF_off) continue;
    if (types::BinaryWrites(b, g.addr, ev->Pos, ev->On)) return Digest{};
  }
  if (b.Len() == 0) return Digest{};
  return types::GetDigest(b.View());
}

ShortDigest GuestsHolder::calcSyncHash(RoundNum round) const {
  if (guests.empty()) return ShortDigest{};
  types::Buffer b;
  const RoundNum p = round - 1;
  for (const auto& g : guests)
    if (g.history.MakeSnapshot(p).Write(b)) return ShortDigest{};
  const Digest d = types::GetDigest(b.View());
  ShortDigest s{};
  std::copy(d.begin(), d.begin() + static_cast<long>(s.size()), s.begin());
  return s;
}

Error GuestsHolder::Write(Writer& w) const { return types::BinaryWriteSlice(w, guests, types::IWriteFn); }

Error GuestsHolder::Read(ByteReader& r) {
  std::vector<Guest> in;
  if (Error e = types::BinaryReadSlice(r, in, GuestMinSize, types::IReadFn)) return e;
  // Readers keep the holder's order invariant: ascending, one per address.
  for (size_t i = 1; i < in.size(); ++i)
    if (!(in[i - 1].addr < in[i].addr)) return Error::Text("unordered guests");
  // Replaced only once the whole list is decoded and checked, so a failed read keeps the old
  // guests and their hashes.
  guests = std::move(in);
  hashCache.Clear();
  return {};
}

GuestsHolderPtr JoinGuests(const GuestsHolder* a, const GuestsHolder* b, RoundNum r, bool unconfirmed) {
  if (!a && !b) return nullptr;
  const GuestsHolder* P = a;
  const GuestsHolder* S = b;
  // P takes precedence: a when unconfirmed, otherwise b.
  if (!unconfirmed) std::swap(P, S);
  static const std::vector<Guest> none;
  const auto& pg = P ? P->guests : none;
  const auto& sg = S ? S->guests : none;
  auto out = std::make_shared<GuestsHolder>();
  out->isLoaded = true;
  size_t i = 0, j = 0;
  while (i < pg.size() || j < sg.size()) {
    // Equal addresses land here too, and S's entry is skipped whole, not merged. With P holding 1
    // and 3 and S holding 1 and 2, the result takes 1 from P, 2 from S, 3 from P.
    if (j >= sg.size() || (i < pg.size() && !(sg[j].addr < pg[i].addr))) {
      const Guest& g = pg[i];
      if (j < sg.size() && sg[j].addr == g.addr) ++j;
      RoundNum cut = r;
      if (unconfirmed) {
        // Moves the cut past the guest's newest event: with r 12 and a latest event at 15 it
        // becomes 16.
        const RoundNum next = g.history.GetLatestPos() + 1;
        if (g.history.GetEventCount() > 0 && next > cut) cut = next;
      }
      AliveFlags h = Join<RoundNum, OnOffState, onOffTraits>(&g.history, nullptr, cut);
      if (h.GetEventCount() > 0) out->guests.push_back(Guest{g.addr, std::move(h)});
      ++i;
    } else {
      const Guest& g = sg[j];
      AliveFlags h = Join<RoundNum, OnOffState, onOffTraits>(nullptr, &g.history, r);
      if (h.GetEventCount() > 0) out->guests.push_back(Guest{g.addr, std::move(h)});
      ++j;
    }
  }
  // An empty join gives null, as two null inputs do, so callers must check the result.
  if (out->guests.empty()) return nullptr;
  return out;
}

}  // namespace qc::ledger::account
