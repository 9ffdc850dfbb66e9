// Guests of a host account: for every account that has ever named the host
// as its representative, a history of AF_on / AF_off events saying from
// which round it belonged to the host. The holder's hash at a round is one
// input of the host's leaf hash; its shorter sync hash is compared in sync.
//
// Wire form: the guest count (Count7), then per guest the address (24) and
// its history (Count15 and 5 bytes per event). A holder read from an account
// record that says it has guests starts unloaded and is read on first use.
//
// The holder belongs to its host account; snapshots and joined holders are
// independent copies. No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ledger/account/account_summary.h"
#include "util/LRUcache/LRUcache.h"

namespace qc::ledger::account {

using types::Address;
using types::ByteReader;
using types::RoundNum;
using types::Writer;

inline constexpr int64_t GUESTS_HASH_CACHE_LIMIT = 10;

struct Guest {
  Address addr{};
  AliveFlags history;
  Error Write(Writer& w) const { return types::BinaryWrites(w, addr, history); }
  Error Read(ByteReader& r) { return types::BinaryReads(r, addr, history); }
};

bool AddrGuestComp(const Guest& g, const Address& a);
bool GuestGuestComp(const Guest& a, const Guest& b);

class GuestsHolder {
 public:
  GuestsHolder() = default;
  GuestsHolder(const GuestsHolder& o) : isLoaded(o.isLoaded), guests(o.guests) {}
  GuestsHolder& operator=(const GuestsHolder& o) {
    isLoaded = o.isLoaded;
    guests = o.guests;
    hashCache.Clear();
    return *this;
  }

  const AliveFlags* Lookup(const Address& guest) const;
  AliveFlags* Lookup(const Address& guest);
  void Update(const Address& guest, const AliveFlags& history);
  void UpdateIfValid(const Address& guest, const AliveFlags& history) {
    if (history.GetEventCount() > 0) Update(guest, history);
  }
  void Del(const Address& guest);
  int GetCount() const { return static_cast<int>(guests.size()); }
  Error Enum(const std::function<Error(const Address&, const AliveFlags&)>& cb) const;
  std::shared_ptr<GuestsHolder> GenerateSnapshot(RoundNum round) const;
  void DelHashCacheAfter(RoundNum round);
  Digest CalcHash(RoundNum round);
  ShortDigest CalcSyncHash(RoundNum round) const { return calcSyncHash(round); }
  Digest calcHash(RoundNum round) const;
  ShortDigest calcSyncHash(RoundNum round) const;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  void MarkLoaded() { isLoaded = true; }

  bool isLoaded = false;
  util::LRUcache::Cache<RoundNum, Digest> hashCache;
  std::vector<Guest> guests;  // ascending by address
};

using GuestsHolderPtr = std::shared_ptr<GuestsHolder>;

// Joins the guests of two holders at round r (see the account container).
GuestsHolderPtr JoinGuests(const GuestsHolder* a, const GuestsHolder* b, RoundNum r, bool unconfirmed);

}  // namespace qc::ledger::account
