/*
 * Gives the resolver short-lived memory of what has arrived and what must wait, as four
 * independent stores that take the time from their caller and hold no lock here. Arrival flags and
 * message states gather bits under a hash, while votes wait under an account and height until
 * taken or too old. The waiting-transaction store is the involved one: its account map owns the
 * entries, and four indexes by age, by size and by mark age mirror it, so insertSlot, eraseSlot,
 * markGone and dropMark must change both sides together. Add fills it, making room when full, and
 * Work drains it through the caller's hooks.
 */
#include "node/txprocess/resolver/conflictresolver_stores.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "types/core/flexkey.h"

namespace qc::node::txprocess::resolver {

// Two transactions with the same signature, round and low 16 bits of time stamp share a key,
// whatever else differs. If the signature cannot be written, or there is none, the key comes from
// the transaction's hash instead, so a key is produced in either case.
types::Digest ArrivalKeyOf(const types::TxData& tx) {
  types::Buffer b;
  bool signedForm = false;
  if (const auto* fs = tx.GetSignature()) {
    signedForm = !fs->Write(b);
  } else if (const auto* vs = tx.GetVSignature()) {
    signedForm = !b.Write(*vs);
  }
  if (signedForm) {
    // Round and time stamp are laid out high byte first, so the key does not depend on the
    // machine's byte order. Round 258 with time stamp 5 appends 00 00 01 02 00 05.
    const auto round = static_cast<uint32_t>(tx.Round);
    const auto ts = static_cast<uint16_t>(tx.TimeStamp);
    const uint8_t tail[6] = {static_cast<uint8_t>(round >> 24), static_cast<uint8_t>(round >> 16),
                             static_cast<uint8_t>(round >> 8),  static_cast<uint8_t>(round),
                             static_cast<uint8_t>(ts >> 8),     static_cast<uint8_t>(ts)};
    (void)b.Write(types::ByteView(tail, sizeof tail));
    return types::GetDigest(b.View());
  }
  auto h = types::calculateTxHash(tx, true);
  // Transactions whose hash fails fall back to the blank digest and so share one arrival key.
  types::Digest d = h.ok() ? *h : types::BlankDigest;
  return types::GetDigest(d);
}

// Looks without recording: the caller passes the returned key to AddArrivalTx once it wants the
// arrival remembered, which saves hashing the transaction twice.
std::pair<bool, types::Digest> ArrivalMemory::DidArriveRecently(int64_t now, const types::TxData& tx, uint8_t bit) {
  // Time moves first, so that a key past its span is forgotten before the lookup.
  checker_.AdvanceTime(now);
  const auto key = ArrivalKeyOf(tx);
  // The flags are one byte, so bits 0 to 7 exist; a larger one reports not seen but still yields
  // the key.
  if (bit >= 8) return {false, key};
  auto [flags, found] = checker_.CheckData(key, util::dupchk::UpdateNone, 0);
  return {found && (flags & (1u << bit)) != 0, key};
}

// Reads the old flags and writes back the union, since registering the new bit alone would lose
// the others: flags 1 with bit 2 become 5. A bit of 8 or more registers the key with its flags
// unchanged. The clock is not advanced here.
void ArrivalMemory::AddArrivalTx(const types::Digest& key, uint8_t bit) {
  auto [flags, found] = checker_.CheckData(key, util::dupchk::UpdateNone, 0);
  uint8_t v = found ? flags : 0;
  if (bit < 8) v = static_cast<uint8_t>(v | (1u << bit));
  checker_.Register(key, util::dupchk::UpdateData, v);
}

// Messages are grouped by owner and height, then told apart by message key, so several proposals
// for one height keep separate states. Bits are added and not cleared: a message accepted (1) that
// later fails its signature (2) holds 3, and the readers below must test both bits.
Error TxMsgHashStore::Add(const MsgProposeTx& msg, int32_t state, LocalTime now) {
  if (!msg.Tx) return Error::Text("invalid tx");
  auto key = msg.MessageKey();
  if (!key.ok()) return key.error();
  auto& list = map_[types::TxKey{msg.TxOwner, msg.Tx->Height}];
  for (auto& e : list) {
    if (e.MsgKey == *key) {
      e.State |= state;
      e.LifeTime = now + TxMsgHashLifeTime;
      return {};
    }
  }
  auto link = LinkHashOf(msg.Tx);
  if (!link) return Error::Text("invalid tx");
  list.push_back(TxMsgHash{*key, *link, state, now + TxMsgHashLifeTime});
  return {};
}

// One shared bit is enough: asking with state 3 matches an entry that holds 1 or 2. An expired
// entry still counts until RemoveTimeout runs.
bool TxMsgHashStore::Has(const MsgProposeTx& msg, int32_t state) const {
  if (!msg.Tx) return false;
  auto it = map_.find(types::TxKey{msg.TxOwner, msg.Tx->Height});
  if (it == map_.end()) return false;
  auto key = msg.MessageKey();
  if (!key.ok()) return false;
  for (const auto& e : it->second)
    if ((e.State & state) != 0 && e.MsgKey == *key) return true;
  return false;
}

// Compares by link hash, so it sees all stored messages that carry this transaction, whatever
// their signatures.
bool TxMsgHashStore::HasSignFailOfTx(const types::Address& owner, const types::TxData& tx) const {
  auto it = map_.find(types::TxKey{owner, tx.Height});
  if (it == map_.end()) return false;
  auto link = types::CalculateLinkHash(&tx);
  if (!link.ok()) return false;
  bool failed = false;
  for (const auto& e : it->second) {
    if (e.TxHash != *link) continue;
    // One message accepted and not failed decides at once, whatever the order in the list. States
    // 3 and 1 for the same transaction give false; state 3 alone gives true.
    if ((e.State & TxMsgAccepted) != 0 && (e.State & TxMsgSignFailed) == 0) return false;
    if ((e.State & TxMsgSignFailed) != 0) failed = true;
  }
  return failed;
}

// The message must itself be stored as accepted, otherwise there is no push of its own to undo and
// the answer is false.
bool TxMsgHashStore::MayRewindOnFailure(const MsgProposeTx& msg) const {
  if (!msg.Tx) return false;
  auto it = map_.find(types::TxKey{msg.TxOwner, msg.Tx->Height});
  if (it == map_.end()) return false;
  auto key = msg.MessageKey();
  auto link = LinkHashOf(msg.Tx);
  if (!key.ok() || !link) return false;
  bool acceptedThis = false;
  for (const auto& e : it->second) {
    if (e.TxHash != *link) continue;
    // Tested before the keys are compared, so a verified message blocks the rewind even when it is
    // msg itself.
    if ((e.State & TxMsgVerified) != 0) return false;
    if (e.MsgKey == *key) {
      acceptedThis = (e.State & TxMsgAccepted) != 0;
    } else if ((e.State & TxMsgAccepted) != 0 && (e.State & TxMsgSignFailed) == 0) {
      return false;
    }
  }
  return acceptedThis;
}

// LifeTime is the moment of expiry, not a duration, and an entry whose moment equals now stays.
// Keys left without messages are erased too, so that KeyCount does not grow with dead heights.
void TxMsgHashStore::RemoveTimeout(LocalTime now) {
  for (auto it = map_.begin(); it != map_.end();) {
    auto& l = it->second;
    l.erase(std::remove_if(l.begin(), l.end(), [now](const TxMsgHash& e) { return e.LifeTime < now; }), l.end());
    if (l.empty())
      it = map_.erase(it);
    else
      ++it;
  }
}

bool PendingVoteStore::Add(const types::TxKey& key, const types::Address& voter, const types::TxPtr& tx, uint64_t seq,
                           LocalTime now) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    // Old keys are cleared only under pressure, since the sweep walks the whole map; if that frees
    // nothing, the new key is refused and the votes already held stay.
    if (map_.size() >= MaxKeys) RemoveOld(now);
    if (map_.size() >= MaxKeys) return false;
    // Since is set by the first vote and later votes do not renew it, so steady voting cannot keep
    // a key past MaxAge.
    it = map_.emplace(key, Entry{{}, now}).first;
  }
  auto& agg = it->second.Votes;
  // A voter already counted may still send an update when the key is full; only a new voter is
  // turned away.
  if (agg.GetVoteInfo(voter) == nullptr && agg.Size() >= MaxVotersPerKey) return false;
  return agg.AddVoteInfo(voter, tx, seq);
}

// The pointer leads into the map: it survives additions of other keys but not Take or RemoveOld of
// its own.
const VoteAggregator* PendingVoteStore::Get(const types::TxKey& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second.Votes;
}

std::optional<VoteAggregator> PendingVoteStore::Take(const types::TxKey& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  // The votes are moved out before the erase, which destroys the entry they sat in.
  VoteAggregator v = std::move(it->second.Votes);
  map_.erase(it);
  return v;
}

void PendingVoteStore::RemoveOld(LocalTime now) {
  for (auto it = map_.begin(); it != map_.end();) {
    if (now - it->second.Since > MaxAge)
      it = map_.erase(it);
    else
      ++it;
  }
}

// The count is part of the set's key, so a change means erasing the old pair and adding the new
// one: from 3 to 4, {3, owner} goes and {4, owner} comes. An account with no entries has no pair,
// and makeRoom relies on that.
void NonPushedTxStore::resize(const types::Address& owner, size_t before, size_t after) {
  if (before > 0) bySize_.erase({before, owner});
  if (after > 0) bySize_.emplace(after, owner);
}

// Expects an account already in accounts_ and a slot that passed Add's checks; it files the slot
// and updates the run heads, the age index, the size index and the counts.
void NonPushedTxStore::insertSlot(const types::Address& owner, Account& a, types::TxHeight h, Slot s) {
  auto [hit, fresh] = a.Heights.try_emplace(h);
  if (fresh) {
    // With 5 and 7 waiting, both are heads; adding 6 joins them, so 6 does not become a head and 7
    // stops being one.
    if (!a.Heights.contains(h - 1)) a.Heads.insert(h);
    a.Heads.erase(h + 1);
  }
  // Since is read before the slot is moved from. The age index keeps the slot's address, which
  // holds because list nodes do not move.
  const LocalTime since = s.Info.Since;
  hit->second.push_back(std::move(s));
  Slot& placed = hit->second.back();
  placed.Age = ages_.emplace(since, AgeRef{owner, h, &placed});
  // An account that gains its first entry no longer holds a mark alone, so its mark leaves the
  // limited share but stays in markAges_.
  if (a.Count == 0 && a.Gone) marksOnly_.erase({a.Gone->Since, owner});
  resize(owner, a.Count, a.Count + 1);
  ++a.Count;
  ++count_;
}

// Undoes insertSlot. It may erase the account itself, so a caller must look the account up again
// before using any of the three iterators.
void NonPushedTxStore::eraseSlot(Accounts::iterator a, std::map<types::TxHeight, std::list<Slot>>::iterator h,
                                 std::list<Slot>::iterator s) {
  Account& acc = a->second;
  // The age record goes first, because its iterator is stored in the slot that the next line
  // destroys.
  ages_.erase(s->Age);
  h->second.erase(s);
  if (h->second.empty()) {
    const types::TxHeight height = h->first;
    acc.Heads.erase(height);
    acc.Heights.erase(h);
    // When a height empties, the one above loses its parent and starts a run: with 5, 6 and 7
    // waiting, removing 6 makes 7 a head.
    if (acc.Heights.contains(height + 1)) acc.Heads.insert(height + 1);
  }
  resize(a->first, acc.Count, acc.Count - 1);
  --acc.Count;
  --count_;
  if (acc.Count == 0 && acc.Gone) marksOnly_.emplace(acc.Gone->Since, a->first);
  dropIfEmpty(a);
}

void NonPushedTxStore::dropIfEmpty(Accounts::iterator a) {
  if (a->second.Count == 0 && !a->second.Gone) accounts_.erase(a);
}

// Both index pairs are built from Since, so they are erased before the mark is reset. The iterator
// may be dead afterwards.
void NonPushedTxStore::dropMark(Accounts::iterator a) {
  std::optional<LetGo>& g = a->second.Gone;
  if (!g) return;
  markAges_.erase({g->Since, a->first});
  if (a->second.Count == 0) marksOnly_.erase({g->Since, a->first});
  g.reset();
  dropIfEmpty(a);
}

void NonPushedTxStore::removeOldMarks(LocalTime now) {
  // The oldest mark stands first, so the loop ends at the first one young enough, and dropMark
  // removes that front pair, which moves the loop on.
  while (!markAges_.empty() && now - markAges_.begin()->first > MaxAge) {
    dropMark(accounts_.find(markAges_.begin()->second));
    ++stats_.MarksExpired;
  }
}

// Records one height let go, widening the account's existing mark or making one. Letting go 12,
// then 11, then 10 leaves Low 10 and High 12 with the link of 12. Call it after the entry has been
// erased, since it reads the count to see whether the mark stands alone.
void NonPushedTxStore::markGone(const types::Address& owner, types::TxHeight h, const types::Digest& link,
                                LocalTime now) {
  auto a = accounts_.find(owner);
  const bool alone = a == accounts_.end() || a->second.Count == 0;
  if (alone && (a == accounts_.end() || !a->second.Gone)) {
    // A new mark alone for an account without entries: at most an eighth
    // of the bound, the marks that aged out gone first, then the oldest.
    removeOldMarks(now);
    // With the default bound the share is 131072 / 8 = 16384 marks. A bound under 8 gives a share
    // of zero, and then no such mark is made.
    if (marksOnly_.size() >= maxTxs_ / OverBoundShare) {
      ++stats_.MarksLetGo;
      if (marksOnly_.empty()) return;
      dropMark(accounts_.find(marksOnly_.begin()->second));
    }
    a = accounts_.try_emplace(owner).first;
  }
  std::optional<LetGo>& g = a->second.Gone;
  if (!g) {
    g = LetGo{h, h, link, now, 0, false};
  } else {
    // The old pairs must go while Since still has the value they were filed under; the new ones
    // are added at the end. The time of the last ask is kept, so a widened mark does not bring the
    // next ask forward.
    markAges_.erase({g->Since, owner});
    if (alone) marksOnly_.erase({g->Since, owner});
    g->Low = std::min(g->Low, h);
    if (h >= g->High) {
      g->High = h;
      g->HighLink = link;
    }
    g->Since = now;
  }
  markAges_.emplace(now, owner);
  if (alone) marksOnly_.emplace(now, owner);
}

// Called with the store at its bound. True means the offer may be inserted, either because one
// entry was let go or because a needed offer may pass the bound: by default up to 131072 + 16384 =
// 147456 entries.
bool NonPushedTxStore::makeRoom(const types::Address& owner, const types::TxData& tx, bool needed, LocalTime now) {
  const bool mayPass = needed && count_ < maxTxs_ + maxTxs_ / OverBoundShare;
  if (bySize_.empty()) return mayPass;
  auto own = accounts_.find(owner);
  const size_t ownCount = own == accounts_.end() ? 0 : own->second.Count;
  // The account whose run is let go at its top: the one with the most
  // waiting, the offer counted in its own.
  const auto& longest = *bySize_.rbegin();
  // If the longest account has 10 entries and the owner also has 10, the offer would make 11 and
  // the owner gives way itself; with 9 it would only tie, and the other account gives way.
  const bool ownIsLongest = ownCount + 1 > longest.first || longest.second == owner;
  auto victimAcc = ownIsLongest ? own : accounts_.find(longest.second);
  std::optional<std::pair<std::map<types::TxHeight, std::list<Slot>>::iterator, std::list<Slot>::iterator>> victim;
  if (victimAcc != accounts_.end() && victimAcc->second.Count > 0) {
    auto& heights = victimAcc->second.Heights;
    // Downward from the top, a few heights at most, never the lowest (the
    // run's next entry); a needed entry only for a needed offer (a parent
    // nearer the chain than it, whose run it ends).
    int steps = 0;
    for (auto h = heights.end(); h != heights.begin() && steps < 16; ++steps) {
      --h;
      if (h == heights.begin()) break;
      for (auto s = h->second.rbegin(); s != h->second.rend(); ++s)
        if (!s->Info.Needed || needed) {
          // A reverse iterator's base points one past its element, so it is advanced first to get
          // the forward iterator of this same slot.
          victim.emplace(h, std::next(s).base());
          break;
        }
      if (victim) break;
    }
  }
  // The offer is itself the farthest entry of the longest run.
  if (ownIsLongest && (!victim || tx.Height > victim->first->first)) return mayPass;
  if (!victim) return mayPass;
  // Height, link and owner are copied because eraseSlot destroys the slot. The lowest height was
  // not eligible, so the account still has entries and its mark does not count against the share
  // of marks alone.
  const types::TxHeight h = victim->first->first;
  const types::Digest link = victim->second->Link;
  const types::Address goneOwner = victimAcc->first;
  eraseSlot(victimAcc, victim->first, victim->second);
  markGone(goneOwner, h, link, now);
  ++stats_.Refused;
  return true;
}

// Checks for a double and for the per-height limit before looking for room, so such an offer
// cannot push out another entry. A double keeps its first Since and proof.
bool NonPushedTxStore::Add(const types::Address& owner, const types::TxPtr& tx,
                           std::shared_ptr<types::HSMT::JumpLinkProof> proof, LocalTime now, bool needed) {
  if (!tx) return false;
  const std::optional<types::Digest> link = LinkHashOf(tx);
  if (!link) return false;
  auto a = accounts_.find(owner);
  if (a != accounts_.end()) {
    auto h = a->second.Heights.find(tx->Height);
    if (h != a->second.Heights.end()) {
      for (Slot& e : h->second)
        if (types::IsSameTx(e.Info.Tx.get(), tx.get())) {
          // The need is only raised: a later offer without it does not take it back.
          e.Info.Needed = e.Info.Needed || needed;
          return false;
        }
      if (h->second.size() >= MaxPerKey) {
        ++stats_.Refused;
        return false;
      }
    }
    // The parent of a waiting entry: a run needs it.
    if (!needed)
      if (auto c = a->second.Heights.find(tx->Height + 1); c != a->second.Heights.end())
        for (const Slot& e : c->second)
          if (e.Info.Tx && e.Info.Tx->PrevLink == *link) needed = true;
  }
  // Expired entries go first, so a live one is let go only when age alone freed nothing.
  if (count_ >= maxTxs_) RemoveOld(now);
  if (count_ >= maxTxs_ && !makeRoom(owner, *tx, needed, now)) {
    ++stats_.Refused;
    markGone(owner, tx->Height, *link, now);
    return false;
  }
  // Looked up afresh, as the steps above may have erased the account.
  a = accounts_.try_emplace(owner).first;
  insertSlot(owner, a->second, tx->Height, Slot{NonPushedTxInfo{tx, std::move(proof), now, needed}, *link, {}});
  return true;
}

// The pointer stays good while that entry waits; erasing the entry ends it.
const NonPushedTxInfo* NonPushedTxStore::Find(const types::Address& owner, types::TxHeight h,
                                              const types::Digest& link) const {
  auto a = accounts_.find(owner);
  if (a == accounts_.end()) return nullptr;
  auto it = a->second.Heights.find(h);
  if (it == a->second.Heights.end()) return nullptr;
  for (const Slot& e : it->second)
    if (e.Link == link) return &e.Info;
  return nullptr;
}

std::vector<std::pair<types::Address, NonPushedTxInfo>> NonPushedTxStore::All() const {
  std::vector<std::pair<types::Address, NonPushedTxInfo>> out;
  out.reserve(count_);
  for (const auto& [owner, a] : accounts_)
    for (const auto& [h, l] : a.Heights)
      for (const Slot& e : l) out.emplace_back(owner, e.Info);
  return out;
}

void NonPushedTxStore::Remove(const types::Address& owner, const types::TxData& tx) {
  auto a = accounts_.find(owner);
  if (a == accounts_.end()) return;
  auto h = a->second.Heights.find(tx.Height);
  if (h == a->second.Heights.end()) return;
  for (auto e = h->second.begin(); e != h->second.end(); ++e)
    if (types::IsSameTx(e->Info.Tx.get(), &tx)) {
      // At most one copy waits (Add refuses a double).
      eraseSlot(a, h, e);
      return;
    }
}

// Follows the age index from the oldest entry and stops at the first within MaxAge. The lookups
// are not checked, since they rely on ages_ naming live slots only.
void NonPushedTxStore::RemoveOld(LocalTime now) {
  while (!ages_.empty() && now - ages_.begin()->first > MaxAge) {
    // A copy, because eraseSlot removes the record it came from.
    const AgeRef ref = ages_.begin()->second;
    auto a = accounts_.find(ref.Owner);
    auto h = a->second.Heights.find(ref.Height);
    auto s = std::find_if(h->second.begin(), h->second.end(), [&](const Slot& e) { return &e == ref.S; });
    eraseSlot(a, h, s);
    ++stats_.Expired;
  }
  removeOldMarks(now);
}

// The indexes must empty together with the accounts they point into; the statistics are kept.
void NonPushedTxStore::Clear() {
  accounts_.clear();
  ages_.clear();
  bySize_.clear();
  count_ = 0;
  markAges_.clear();
  marksOnly_.clear();
}

// Runs four steps for an account: drop settled entries, push what can move, ask for missing
// parents, then deal with its mark. Iterators are looked up again after hooks that may change the
// store.
NonPushedTxStore::PassCost NonPushedTxStore::Work(const PassHooks& hooks, LocalTime now) {
  PassCost cost;
  std::vector<types::Address> owners;
  owners.reserve(accounts_.size());
  // Owners are copied up front, so an account that a hook adds during the pass waits for the next
  // one.
  for (const auto& [owner, a] : accounts_) owners.push_back(owner);
  // A copy of the entries at one height: the hooks may change the store.
  auto copyAt = [](const std::list<Slot>& l) {
    std::vector<NonPushedTxInfo> out;
    out.reserve(l.size());
    for (const Slot& e : l) out.push_back(e.Info);
    return out;
  };
  for (const types::Address& owner : owners) {
    auto a = accounts_.find(owner);
    if (a == accounts_.end()) continue;
    // Settled entries at the bottom go (a chain's rounds rise with it).
    while (a != accounts_.end() && a->second.Count > 0) {
      auto low = a->second.Heights.begin();
      // Stale runs on the live list, not on a copy, so it must not remove entries. The loop ends
      // at the first lowest height without a settled entry, and heights above it are not examined.
      auto s = std::find_if(low->second.begin(), low->second.end(),
                            [&](const Slot& e) { return hooks.Stale && hooks.Stale(e.Info); });
      if (s == low->second.end()) break;
      eraseSlot(a, low, s);
      a = accounts_.find(owner);
    }
    if (a == accounts_.end()) continue;
    ++cost.Accounts;
    std::optional<types::TxHeight> top = hooks.ChainTop ? hooks.ChainTop(owner) : std::nullopt;
    // The entries that can move: at or below the chain's next height, lowest
    // first; each push raises the height. Without the account in the ledger
    // only its lowest entry is tried.
    types::TxHeight cursor = std::numeric_limits<types::TxHeight>::min();
    // With the next height at 10 and entries at 10, 11 and 13, pushing 10 raises it to 11, pushing
    // 11 raises it to 12, and 13 ends the loop. The cursor moves on even when a push fails, so no
    // height is tried twice.
    while (true) {
      a = accounts_.find(owner);
      if (a == accounts_.end() || a->second.Heights.empty()) break;
      auto h = a->second.Heights.lower_bound(cursor);
      if (h == a->second.Heights.end()) break;
      const types::TxHeight height = h->first;
      if (top ? height > *top : cursor != std::numeric_limits<types::TxHeight>::min()) break;
      for (const NonPushedTxInfo& info : copyAt(h->second)) {
        ++cost.Tried;
        if (!hooks.Try || !hooks.Try(owner, info) || !info.Tx) continue;
        // The hook may have removed the entry or the account already, so both are looked up again
        // and the slot is matched by its transaction pointer.
        if (auto at = accounts_.find(owner); at != accounts_.end()) {
          if (auto hh = at->second.Heights.find(height); hh != at->second.Heights.end()) {
            auto s = std::find_if(hh->second.begin(), hh->second.end(),
                                  [&](const Slot& e) { return e.Info.Tx == info.Tx; });
            if (s != hh->second.end()) eraseSlot(at, hh, s);
          }
        }
      }
      // Stops before height + 1 would overflow.
      if (height == std::numeric_limits<types::TxHeight>::max()) break;
      cursor = height + 1;
      if (top && hooks.ChainTop) top = hooks.ChainTop(owner);
      if (!top) break;
    }
    a = accounts_.find(owner);
    // Without a chain height, neither parents nor let-go entries can be judged, so the rest is
    // skipped.
    if (a == accounts_.end() || !top) continue;
    // The lowest entry of each run above the chain: its parent is missing.
    if (hooks.AskParent && *top < std::numeric_limits<types::TxHeight>::max()) {
      // A head at the next height itself has its parent in the ledger, so the search starts one
      // above: with next height 10 and entries at 10, 11 and 14, only 14 asks.
      std::vector<types::TxHeight> heads(a->second.Heads.lower_bound(*top + 1), a->second.Heads.end());
      for (types::TxHeight hh : heads) {
        auto at = accounts_.find(owner);
        if (at == accounts_.end()) break;
        auto h = at->second.Heights.find(hh);
        if (h == at->second.Heights.end()) continue;
        for (const NonPushedTxInfo& info : copyAt(h->second)) {
          ++cost.Asked;
          hooks.AskParent(owner, info);
        }
      }
      a = accounts_.find(owner);
      if (a == accounts_.end()) continue;
    }
    // Entries let go for room that the chain has reached: asked for again
    // while the mark lives.
    if (std::optional<LetGo>& g = a->second.Gone) {
      // For a mark from 20 to 25, a next height of 26 means the chain has passed it, and the mark
      // is dropped. From 20 to 25 it may ask, unless an entry already waits at the next height or
      // the last ask was under AskAgainTime ago.
      if (*top > g->High) {
        dropMark(a);
        continue;
      }
      // Checked here as well, so an old mark does not ask even if RemoveOld has not run yet.
      if (now - g->Since > MaxAge) {
        ++stats_.MarksExpired;
        dropMark(a);
        continue;
      }
      if (*top >= g->Low && !a->second.Heights.contains(*top) && (!g->Asked || now - g->AskedAt >= AskAgainTime)) {
        g->Asked = true;
        g->AskedAt = now;
        ++stats_.AskedAgain;
        // Copied before the call, since the hook may change the store and end the mark.
        const types::TxHeight high = g->High;
        const types::Digest link = g->HighLink;
        if (hooks.AskAgain) hooks.AskAgain(owner, high, link);
      }
    }
  }
  return cost;
}

}  // namespace qc::node::txprocess::resolver
