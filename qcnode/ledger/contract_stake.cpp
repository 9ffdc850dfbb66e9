// Stake locks and stake events: the lock record's written form, the stake
// events of a shard's report (written forms and checks against the round
// state's account trie) and the world view's operations on the lock lists.
#include <algorithm>
#include <set>

#include "ledger/validatedevents.h"
#include "ledger/worldinfo.h"
#include "types/txfields.h"
#include "util/assert/assert.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger {

namespace {

// Smallest written forms, used to check counts against the bytes left.
constexpr uint64_t kStakeLockAmountMin = types::AddressSize + types::MinCurrencySize;
constexpr uint64_t kStakeChangeEventMin = types::AddressSize + 1;  // id, empty list
constexpr uint64_t kStakeAccountMin = types::AddressSize + 4;      // address, flags and count

// Accepts just 0 and 1, so a flag has a single written form. Another byte is an error and leaves
// present as it was.
Error stakeReadFlag(ByteReader& r, bool& present) {
  uint8_t flag = 0;
  if (Error e = types::BinaryReads(r, flag)) return e;
  if (flag > 1) return Error::Text("invalid presence flag");
  present = flag == 1;
  return {};
}

// Sibling i of an address proof, or none when the proof is shorter.
const Digest* stakeProofSibling(const types::MerkleProof& p, int i) {
  // The count is tested first, so a short proof yields nullptr, which the callers turn into a
  // refusal. With two siblings, index 2 is already out of range.
  if (p.GetCount() <= i) return nullptr;
  return p.GetSiblingAt(i).second;
}

// Whether tx sets the stake of exactly vmeId.
bool stakeTxLocksFor(const types::TxData* tx, const Address& vmeId) {
  // A transaction that sets a locked balance without naming an engine counts as no match.
  const types::LockBalanceInfo lb = types::GetLockBalanceFromTx(tx);
  return lb.has && lb.vmeId && *lb.vmeId == vmeId;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lock records

Error LockStakeInfo::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, Round, Disabled)) return e;
  if (Error e = types::WriteCount7(w, Amount.size())) return e;
  // The map iterates in ascending engine order, so equal records give equal bytes.
  for (const auto& [engine, amount] : Amount)
    if (Error e = types::BinaryWrites(w, engine, amount)) return e;
  return {};
}

// Old amounts are cleared first and Round and Disabled are overwritten in place. After an error
// the record may be half filled, so the caller must not use it.
Error LockStakeInfo::Read(ByteReader& r) {
  Amount.clear();
  if (Error e = types::BinaryReads(r, Round, Disabled)) return e;
  uint64_t count = 0;
  if (Error e = types::ReadCount7(r, count)) return e;
  if (count == 0) return {};
  // Bounds the count by the smallest size of an entry, so a huge count in a short input is refused
  // before the loop starts.
  if (Error e = types::CheckListCount(r, count, kStakeLockAmountMin)) return e;
  for (uint64_t i = 0; i < count; ++i) {
    Address engine{};
    Currency amount;
    if (Error e = types::BinaryReads(r, engine, amount)) return e;
    // An engine has one amount. Without this test emplace would keep the first of two entries and
    // drop the second unnoticed.
    if (!Amount.emplace(engine, std::move(amount)).second) return Error::Text("duplicate lock-stake engine");
  }
  return {};
}

// ---------------------------------------------------------------------------
// Stake events: written forms

Error ChangeStakeEvent::Write(types::Writer& w) const {
  if (Error e = types::WriteCount7(w, Txs.size())) return e;
  for (const types::TxPtr& tx : Txs) {
    // The count has already gone out here, so after this error the bytes in w are not a complete
    // record.
    if (!tx) return types::ErrNilValue("TxData");
    if (Error e = types::WriteTx(tx, w)) return e;
  }
  return {};
}

Error ChangeStakeEvent::Read(types::ByteReader& r) {
  Txs.clear();
  uint64_t count = 0;
  if (Error e = types::ReadCount7(r, count)) return e;
  if (count == 0) return {};
  // Must run before reserve: the memory asked for then depends on the bytes present and not on the
  // count the input claims.
  if (Error e = types::CheckListCount(r, count, types::TxBaseStoredSize)) return e;
  Txs.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    auto [tx, err] = types::ReadTx(r);
    if (err) return err;
    Txs.push_back(std::move(tx));
  }
  return {};
}

Error StakeMoveShardEvent::Write(types::Writer& w) const {
  return types::BinaryWrites(w, AliveFlag.Pos, AliveFlag.On, SummaryHash, GuestHash);
}

// Takes the fields in the order Write puts them out. Whether the flag and its position are
// acceptable is decided later, in Verify.
Error StakeMoveShardEvent::Read(types::ByteReader& r) {
  return types::BinaryReads(r, AliveFlag.Pos, AliveFlag.On, SummaryHash, GuestHash);
}

// The layout is proof flag, 16-bit event count, move flag, then the optional proof, the events and
// the optional move. Read depends on this order, as the three header fields tell it which parts
// follow.
Error AccountStakeEvents::Write(types::Writer& w) const {
  // The count goes out as uint16_t: 65536 events would be cast to 0 and the reader would misread
  // everything behind the header.
  if (ChangeStakeEvents.size() > 0xFFFF) return Error::Text("too many stake change events");
  if (Error e = types::BinaryWrites(w, static_cast<uint8_t>(AddrProof ? 1 : 0),
                                    static_cast<uint16_t>(ChangeStakeEvents.size()),
                                    static_cast<uint8_t>(StakeMoveShardEvents ? 1 : 0)))
    return e;
  if (AddrProof)
    if (Error e = AddrProof->Write(w)) return e;
  for (const auto& [vmeId, ev] : ChangeStakeEvents) {
    if (Error e = types::BinaryWrites(w, vmeId)) return e;
    if (Error e = ev.Write(w)) return e;
  }
  if (StakeMoveShardEvents)
    if (Error e = StakeMoveShardEvents->Write(w)) return e;
  return {};
}

Error AccountStakeEvents::Read(types::ByteReader& r) {
  AddrProof.reset();
  ChangeStakeEvents.clear();
  StakeMoveShardEvents.reset();
  bool hasProof = false, hasMove = false;
  uint16_t count = 0;
  if (Error e = stakeReadFlag(r, hasProof)) return e;
  if (Error e = types::BinaryReads(r, count)) return e;
  if (Error e = stakeReadFlag(r, hasMove)) return e;
  if (hasProof) {
    types::MerkleProof p;
    if (Error e = p.Read(r)) return e;
    AddrProof = std::move(p);
  }
  if (count > 0)
    if (Error e = types::CheckListCount(r, count, kStakeChangeEventMin)) return e;
  for (uint16_t i = 0; i < count; ++i) {
    Address vmeId{};
    if (Error e = types::BinaryReads(r, vmeId)) return e;
    // Engine ids must rise strictly, which also bars duplicates and leaves one order for a given
    // set of events. After id 5, both another 5 and a 3 are refused.
    if (!ChangeStakeEvents.empty() && !(ChangeStakeEvents.rbegin()->first < vmeId))
      return Error::Text("invalid stake event order");
    ChangeStakeEvent ev;
    if (Error e = ev.Read(r)) return e;
    // The order test has made this id the largest so far, so end() is the right hint and the
    // insertion needs no search.
    ChangeStakeEvents.emplace_hint(ChangeStakeEvents.end(), vmeId, std::move(ev));
  }
  if (hasMove) {
    StakeMoveShardEvent ev;
    if (Error e = ev.Read(r)) return e;
    StakeMoveShardEvents = ev;
  }
  return {};
}

Error WriteStakeEvents(types::Writer& w, const StakeEvents& ev) {
  if (ev.size() > 0xFFFF) return Error::Text("too many stake event accounts");
  if (Error e = types::BinaryWrites(w, static_cast<uint16_t>(ev.size()))) return e;
  for (const auto& [addr, events] : ev) {
    if (Error e = types::BinaryWrites(w, addr)) return e;
    if (Error e = events.Write(w)) return e;
  }
  return {};
}

// Adds to ev without clearing it, unlike the Read methods above. Entries the caller already had
// stay unless the same address is read, and after an error the accounts read so far remain.
Error ReadStakeEvents(types::ByteReader& r, StakeEvents& ev) {
  uint16_t count = 0;
  if (Error e = types::BinaryReads(r, count)) return e;
  if (count == 0) return {};
  if (Error e = types::CheckListCount(r, count, kStakeAccountMin)) return e;
  std::optional<Address> prev;
  for (uint16_t i = 0; i < count; ++i) {
    Address addr{};
    if (Error e = types::BinaryReads(r, addr)) return e;
    // Compares with the last address read and not with the map, because ev may hold entries from
    // before this call.
    if (prev && !(*prev < addr)) return Error::Text("invalid stake event order");
    prev = addr;
    AccountStakeEvents events;
    if (Error e = events.Read(r)) return e;
    ev[addr] = std::move(events);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Stake events: checks

Error ChangeStakeEvent::Check(const Address& vmeId, const types::MerkleProof& addrProof) const {
  // Txs runs from the account's latest transaction back to the one that sets the stake for vmeId.
  // The proof fixes the front, the links tie each older transaction to the one after it, and the
  // back supplies the stake. The caller must have verified addrProof first, as
  // AccountStakeEvents::Check does.
  if (Txs.empty()) return Error::Text("no transactions");
  for (const types::TxPtr& tx : Txs)
    if (!tx) return Error::Text("a missing transaction");
  const Digest* chainHash = stakeProofSibling(addrProof, IndexOfTxChainHashFromAddressHash);
  if (!chainHash) return Error::Text("the address proof has no chain hash");
  Result<Digest> first = types::CalculateLinkHash(Txs.front().get());
  if (!first.ok()) return first.error();
  // Anchors the list to the account's proven chain hash. Without it the link tests below would
  // show only that the transactions fit each other, not that they belong to this account.
  if (*first != *chainHash)
    return Error::Text(util::strfmt::Sprintf("the first transaction (height %d) is not the account's latest",
                                             Txs.front()->Height));
  if (!stakeTxLocksFor(Txs.back().get(), vmeId))
    return Error::Text(util::strfmt::Sprintf("the last transaction (height %d) does not set the stake of %.4x",
                                             Txs.back()->Height, vmeId));
  // Walks from the second oldest transaction to the front. With three transactions i is 1, then 0;
  // with one the loop body does not run and the two tests above decide.
  for (size_t i = Txs.size() - 1; i-- > 0;) {
    Result<Digest> after = types::CalculateLinkHash(Txs[i + 1].get());
    // The hash of the next older transaction must be this one's PrevLink, so none can be left out
    // in between.
    if (!after.ok() || *after != Txs[i]->PrevLink)
      return Error::Text(util::strfmt::Sprintf("a gap before height %d", Txs[i]->Height));
    // A newer transaction that sets the same engine would make the back one outdated, and
    // StakeChanged takes the new amount from the back.
    if (stakeTxLocksFor(Txs[i].get(), vmeId))
      return Error::Text(util::strfmt::Sprintf("height %d sets the stake of %.4x again", Txs[i]->Height, vmeId));
  }
  return {};
}

// Rebuilds the account's state hash from the event and compares it with sibling 0 of the address
// proof. The alive flag's hash is joined with GuestHash first and the result with SummaryHash;
// this nesting is part of the format.
bool StakeMoveShardEvent::Verify(const types::MerkleProof& addrProof, RoundNum baseRound) const {
  // With baseRound 40, a flag position of 39 is refused and 40 passes.
  if (AliveFlag.Pos < baseRound) return false;
  if (AliveFlag.On != AF_immigrating && AliveFlag.On != AF_splitting1) return false;
  const Digest* stateHash = stakeProofSibling(addrProof, 0);
  if (!stateHash) return false;
  const Digest af = CalculateAliveFlagHash(AliveFlag);
  const Digest h1 = types::GetSumDigest({ByteView(af.data(), af.size()), ByteView(GuestHash.data(), GuestHash.size())});
  const Digest h2 =
      types::GetSumDigest({ByteView(h1.data(), h1.size()), ByteView(SummaryHash.data(), SummaryHash.size())});
  return h2 == *stateHash;
}

// The proof is checked against goalHash before anything else, because the checks of the stake
// changes and of the move take their expected hashes from its siblings.
Error AccountStakeEvents::Check(const Address& addr, const Digest& goalHash, RoundNum baseRound) const {
  if (!AddrProof) return Error::Text("no address proof");
  Digest leaf{};
  // The leaf is the address at the front of a zeroed digest, so the bytes behind it stay zero.
  std::copy(addr.begin(), addr.end(), leaf.begin());
  if (!AddrProof->VerifyProof(leaf, goalHash, false))
    return Error::Text("the address proof does not reach the account hash");
  for (const auto& [vmeId, ev] : ChangeStakeEvents)
    if (Error e = ev.Check(vmeId, *AddrProof))
      return Error::Text(util::strfmt::Sprintf("stake change for %.4x: %s", vmeId, e.text()));
  if (StakeMoveShardEvents && !StakeMoveShardEvents->Verify(*AddrProof, baseRound))
    return Error::Text("the stake move does not fit the address proof");
  return {};
}

// An Error tests true when it holds a failure, hence the negation.
bool VerifyStakeEvents(const StakeEvents& ev, const Digest& goalHash, RoundNum baseRound) {
  return !CheckStakeEvents(ev, goalHash, baseRound);
}

// Stops at the first account that fails and puts its address before the message. An empty set
// passes.
Error CheckStakeEvents(const StakeEvents& ev, const Digest& goalHash, RoundNum baseRound) {
  for (const auto& [addr, events] : ev)
    if (Error e = events.Check(addr, goalHash, baseRound))
      return Error::Text(util::strfmt::Sprintf("stake events of %.4x: %s", addr, e.text()));
  return {};
}

// ---------------------------------------------------------------------------
// The world view's lock lists

namespace {

// The number of leading shards of the list that existed before `round`.
size_t stakeShardsBefore(const std::vector<ShardInfoPtr>& shards, RoundNum round) {
  // Cuts from the back, so it relies on newer shards standing behind older ones. Base rounds 0, 0
  // and 50 give 2 for round 50 and 3 for round 51.
  size_t n = shards.size();
  while (n > 0 && shards[n - 1]->baseInfo.Round >= round) --n;
  return n;
}

}  // namespace

// Closes the account's current record in the other shards and opens one with the same amounts in
// the target shard. The lock lists are kept newest first: front() is the current record and new
// ones are inserted before it.
void WorldInfo::StakeEnterShard(ShardNum shard, RoundNum round, const Address& addr, const AliveFlagEvent& aliveFlag) {
  std::optional<std::map<Address, Currency>> moving;
  for (size_t i = 0; i < shards.size(); ++i) {
    if (static_cast<ShardNum>(i) == shard) continue;
    ShardInfo& s = *shards[i];
    auto it = s.lockStakes.find(addr);
    if (it == s.lockStakes.end() || it->second.empty()) continue;
    LockStakeInfo& newest = it->second.front();
    if (newest.IsDisabledAt(round)) continue;
    util::assert::Should(!moving, "stake of %.2x in force in more than one shard", addr);
    // Copied and not moved out, so the closed record keeps its amounts for queries about earlier
    // rounds.
    moving = newest.Amount;
    newest.Disabled = round;
    (void)storeShardInfo(static_cast<ShardNum>(i));
  }
  if (!moving || moving->empty()) return;
  ShardNum target = shard;
  // In a split the record goes to the last shard in the list, whose base round should equal the
  // flag's position, and not to the shard passed in.
  if (aliveFlag.On == AF_splitting1 && !shards.empty()) {
    target = static_cast<ShardNum>(shards.size() - 1);
    util::assert::Should(shards.back()->baseInfo.Round == aliveFlag.Pos, "split target base round %d != %d",
                   shards.back()->baseInfo.Round, aliveFlag.Pos);
  }
  ShardInfo* t = GetShardInfo(target);
  if (!t) return;
  auto& list = t->lockStakes[addr];
  // The closing 0 is Disabled: the record has no end round yet, which is what StakeChanged looks
  // for.
  list.insert(list.begin(), LockStakeInfo{round, std::move(*moving), 0});
  (void)storeShardInfo(target);
}

// Each record holds the account's whole table of locked amounts, so a change copies the current
// table and overwrites just the changed engines. If round 10 has A at 5 and B at 3, and round 12
// sets B to 0, the new front record has A at 5 and B at 0.
void WorldInfo::StakeChanged(ShardNum shard, RoundNum round, const Address& addr,
                             const std::map<Address, ChangeStakeEvent>& changed) {
  ShardInfo* s = GetShardInfo(shard);
  if (!s) return;
  // The new locked balance per changed engine, from each event's last transaction.
  std::map<Address, Currency> amounts;
  for (const auto& [vmeId, ev] : changed) {
    if (ev.Txs.empty() || !ev.Txs.back()) continue;
    const types::LockBalanceInfo lb = types::GetLockBalanceFromTx(ev.Txs.back().get());
    if (!lb.has || !lb.lockBalance) continue;
    amounts[vmeId] = *lb.lockBalance;
  }
  std::map<Address, Currency> table;
  auto it = s->lockStakes.find(addr);
  // A closed front record passes nothing on; the new table then starts empty and holds just the
  // changed engines.
  if (it != s->lockStakes.end() && !it->second.empty() && it->second.front().Disabled == 0) {
    LockStakeInfo& newest = it->second.front();
    // A further change in the same round is merged into that round's record instead of adding a
    // second one for it.
    if (newest.Round == round) {
      for (const auto& [vmeId, amount] : amounts) newest.Amount[vmeId] = amount;
      (void)storeShardInfo(shard);
      return;
    }
    if (newest.Round < round) table = newest.Amount;
  }
  for (const auto& [vmeId, amount] : amounts) table[vmeId] = amount;
  auto& list = s->lockStakes[addr];
  list.insert(list.begin(), LockStakeInfo{round, std::move(table), 0});
  (void)storeShardInfo(shard);
}

// In each shard the record that applied at round is the first one with Round <= round, since the
// list is newest first. Records from rounds 30 and 10, asked for round 20, give the one from 10.
bool WorldInfo::IsContractRunner(const Address& addr, RoundNum round) const {
  if (addr == Address{}) return false;
  const size_t n = stakeShardsBefore(shards, round);
  for (size_t i = 0; i < n; ++i) {
    const ShardInfo& s = *shards[i];
    auto it = s.lockStakes.find(addr);
    if (it == s.lockStakes.end()) continue;
    auto rec = std::find_if(it->second.begin(), it->second.end(),
                            [round](const LockStakeInfo& l) { return l.Round <= round; });
    // If the record found is closed at round, the older ones behind it are not tried, because it
    // had replaced them.
    if (rec == it->second.end() || rec->IsDisabledAt(round)) continue;
    // A zero amount can stay in the table after a change, so an entry alone does not make the
    // account a runner.
    for (const auto& [vmeId, amount] : rec->Amount)
      if (amount.Sign() > 0) return true;
  }
  return false;
}

// Uses the same record choice as IsContractRunner, but for one engine. The set merges an address
// found in several shards and gives the result in ascending order.
std::vector<Address> WorldInfo::GetVmeRunners(const Address& vmeId, RoundNum round) const {
  std::set<Address> runners;
  const size_t n = stakeShardsBefore(shards, round);
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [addr, recs] : shards[i]->lockStakes) {
      auto rec = std::find_if(recs.begin(), recs.end(), [round](const LockStakeInfo& l) { return l.Round <= round; });
      if (rec == recs.end() || rec->IsDisabledAt(round)) continue;
      auto amount = rec->Amount.find(vmeId);
      if (amount != rec->Amount.end() && amount->second.Sign() > 0) runners.insert(addr);
    }
  }
  return {runners.begin(), runners.end()};
}

// Follows the stake back in time, across shards, to the start of its unbroken run. Open records
// from rounds 10 and 30 that both list vmeId give 40 at round 50. The result is 0 when no run is
// found, and also when it began in round itself.
RoundNum WorldInfo::getStakeLockedDurationForVme(const Address& addr, const Address& vmeId, RoundNum round) const {
  const size_t n = stakeShardsBefore(shards, round);
  RoundNum fromRound = round;
  RoundNum bound = round;
  // Each pass that finds a candidate lowers the bound below it, so the
  // search ends after at most `round` passes.
  for (size_t i = 0; i < n;) {
    const ShardInfo& s = *shards[i];
    std::optional<RoundNum> candidate;
    auto it = s.lockStakes.find(addr);
    if (it != s.lockStakes.end()) {
      for (const LockStakeInfo& rec : it->second) {
        if (rec.Round > bound) continue;
        // Going back through the list, the first record that is closed at bound or does not list
        // vmeId ends the run in this shard; records behind that gap do not count.
        if (rec.IsDisabledAt(bound) || !rec.Amount.count(vmeId)) break;
        candidate = rec.Round;
      }
    }
    if (!candidate) {
      ++i;
      continue;
    }
    fromRound = *candidate;
    // Nothing can start before round 0, and bound must not drop to -1.
    if (fromRound == 0) break;
    bound = fromRound - 1;
    // The stake may have come from a shard already passed, so the search starts over for a record
    // that held just before. A run starting at 30 sets bound to 29, and a record in another shard
    // still in force at 29 extends it.
    i = 0;
  }
  return round - fromRound;
}

// Drops lock records too old to matter for the pivot rounds still held. With an oldest pivot round
// of 25, records from 40, 20, 10 and 5 shrink to 40 and 20.
void WorldInfo::PruneLockStakeInfo() {
  for (const ShardInfoPtr& s : shards) {
    if (s->pivotStates.empty()) continue;
    // Relies on pivotStates being ordered with the oldest state last.
    const RoundNum oldest = s->pivotStates.back().round;
    bool changed = false;
    for (auto it = s->lockStakes.begin(); it != s->lockStakes.end();) {
      auto& locks = it->second;
      // The newest record below the oldest pivot round must stay, as it still tells the stake at
      // that point; just those behind it are erased.
      auto first = std::find_if(locks.begin(), locks.end(), [oldest](const LockStakeInfo& l) { return l.Round < oldest; });
      if (first != locks.end() && first + 1 != locks.end()) {
        locks.erase(first + 1, locks.end());
        changed = true;
      }
      if (locks.empty()) {
        // erase returns the next entry; advancing the erased iterator instead would be undefined
        // behaviour.
        it = s->lockStakes.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (changed) (void)storeShardInfo(s->id);
  }
}

}  // namespace qc::ledger
