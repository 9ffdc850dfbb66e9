// Stake locks: the world view's operations on the lock lists (the lock
// record's written form is in worldstorage.cpp, the stake events of a
// shard's report in validatedevents.cpp).
#include <algorithm>
#include <set>

#include "ledger/world/worldinfo.h"
#include "types/tx/txfields.h"
#include "util/assert/assert.h"

namespace qc::ledger::world {

using account::AF_splitting1;
using account::AliveFlagEvent;
using roundstate::ChangeStakeEvent;
using store::LockStakeInfo;
using types::Currency;

// ---------------------------------------------------------------------------
// The world view's lock lists

namespace {

// The number of leading shards of the list that existed before `round`.
size_t stakeShardsBefore(const std::vector<ShardInfoPtr>& shards, RoundNum round) {
  // Counts from the back and stops at the first older shard, which relies on base rounds not
  // decreasing along the list. With base rounds 0, 0 and 360, round 360 gives 2 and round 361
  // gives 3.
  size_t n = shards.size();
  while (n > 0 && shards[n - 1]->baseInfo.Round >= round) --n;
  return n;
}

}  // namespace

// Moves an address's stake into the shard it enters: the open record elsewhere is closed at this
// round, and its amounts go into a new record at the target. The address is expected to have stake
// in force in at most one other shard.
void WorldInfo::StakeEnterShard(ShardNum shard, RoundNum round, const Address& addr, const AliveFlagEvent& aliveFlag) {
  std::optional<std::map<Address, Currency>> moving;
  for (size_t i = 0; i < shards.size(); ++i) {
    if (static_cast<ShardNum>(i) == shard) continue;
    ShardInfo& s = *shards[i];
    auto it = s.lockStakes.find(addr);
    if (it == s.lockStakes.end() || it->second.empty()) continue;
    // Lists are kept newest first, so only the front record can be the current one.
    LockStakeInfo& newest = it->second.front();
    if (newest.IsDisabledAt(round)) continue;
    util::assert::Should(!moving, "stake of %.2x in force in more than one shard", addr);
    moving = newest.Amount;
    // The record is closed and not erased, because lookups for earlier rounds still need it.
    newest.Disabled = round;
    (void)storeShardInfo(static_cast<ShardNum>(i));
  }
  if (!moving || moving->empty()) return;
  ShardNum target = shard;
  // While splitting, the stake goes to the last shard of the list instead of the one passed in;
  // that shard's base round is expected to match the position in the flag.
  if (aliveFlag.On == AF_splitting1 && !shards.empty()) {
    target = static_cast<ShardNum>(shards.size() - 1);
    util::assert::Should(shards.back()->baseInfo.Round == aliveFlag.Pos, "split target base round %d != %d",
                         shards.back()->baseInfo.Round, aliveFlag.Pos);
  }
  ShardInfo* t = GetShardInfo(target);
  if (!t) return;
  auto& list = t->lockStakes[addr];
  // Inserting at the front keeps the newest-first order that the lookups below rely on; a Disabled
  // of 0 marks the record as open.
  list.insert(list.begin(), LockStakeInfo{round, std::move(*moving), 0});
  (void)storeShardInfo(target);
}

void WorldInfo::StakeChanged(ShardNum shard, RoundNum round, const Address& addr,
                             const std::map<Address, ChangeStakeEvent>& changed) {
  ShardInfo* s = GetShardInfo(shard);
  if (!s) return;
  // The new locked balance per changed engine, from each event's last transaction.
  std::map<Address, Currency> amounts;
  for (const auto& [vmeId, ev] : changed) {
    // Events without a last transaction, or whose transaction carries no lock balance, leave that
    // engine's amount untouched.
    if (ev.Txs.empty() || !ev.Txs.back()) continue;
    const types::LockBalanceInfo lb = types::GetLockBalanceFromTx(ev.Txs.back().get());
    if (!lb.has || !lb.lockBalance) continue;
    amounts[vmeId] = *lb.lockBalance;
  }
  std::map<Address, Currency> table;
  auto it = s->lockStakes.find(addr);
  if (it != s->lockStakes.end() && !it->second.empty() && it->second.front().Disabled == 0) {
    LockStakeInfo& newest = it->second.front();
    // A second change in the same round updates the record in place, so the round does not get two
    // records.
    if (newest.Round == round) {
      for (const auto& [vmeId, amount] : amounts) newest.Amount[vmeId] = amount;
      (void)storeShardInfo(shard);
      return;
    }
    // Carries the amounts of unchanged engines forward. If round 5 holds A 100 and B 50, and round
    // 9 sets B to 70, the new record holds A 100 and B 70 while the old one stays as history. A
    // disabled record is not carried over.
    if (newest.Round < round) table = newest.Amount;
  }
  for (const auto& [vmeId, amount] : amounts) table[vmeId] = amount;
  auto& list = s->lockStakes[addr];
  list.insert(list.begin(), LockStakeInfo{round, std::move(table), 0});
  (void)storeShardInfo(shard);
}

bool WorldInfo::IsContractRunner(const Address& addr, RoundNum round) const {
  if (addr == Address{}) return false;
  const size_t n = stakeShardsBefore(shards, round);
  for (size_t i = 0; i < n; ++i) {
    const ShardInfo& s = *shards[i];
    auto it = s.lockStakes.find(addr);
    if (it == s.lockStakes.end()) continue;
    // The first record not newer than the round is the one that was in force then, given the
    // newest-first order.
    auto rec = std::find_if(it->second.begin(), it->second.end(),
                            [round](const LockStakeInfo& l) { return l.Round <= round; });
    // A closed record does not settle the answer, since the stake may have moved to another shard,
    // so the search goes on.
    if (rec == it->second.end() || rec->IsDisabledAt(round)) continue;
    for (const auto& [vmeId, amount] : rec->Amount)
      if (amount.Sign() > 0) return true;
  }
  return false;
}

std::vector<Address> WorldInfo::GetVmeRunners(const Address& vmeId, RoundNum round) const {
  // The set drops addresses found in several shards and returns the rest in address order,
  // independent of shard order.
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

// Follows the lock back across records and shards to its earliest unbroken start. With shard 0
// holding a record from 20 closed at 50, and shard 1 one from 50, round 60 first finds 50, then
// looks at 49, finds 20, and returns 40.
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
        // A closed record, or one without this engine, ends the unbroken run within this shard.
        if (rec.IsDisabledAt(bound) || !rec.Amount.count(vmeId)) break;
        // Overwritten by older records as the loop goes on, so it ends up as the oldest round of
        // the run.
        candidate = rec.Round;
      }
    }
    if (!candidate) {
      ++i;
      continue;
    }
    fromRound = *candidate;
    // Stops before the unsigned subtraction below would wrap.
    if (fromRound == 0) break;
    bound = fromRound - 1;
    // The earlier part of the lock may lie in any shard, so the search restarts from the first
    // one.
    i = 0;
  }
  return round - fromRound;
}

void WorldInfo::PruneLockStakeInfo() {
  for (const ShardInfoPtr& s : shards) {
    // Without a pivot state there is no oldest round to prune against, so the shard's records
    // stay.
    if (s->pivotStates.empty()) continue;
    const RoundNum oldest = s->pivotStates.back().round;
    bool changed = false;
    for (auto it = s->lockStakes.begin(); it != s->lockStakes.end();) {
      auto& locks = it->second;
      auto first =
          std::find_if(locks.begin(), locks.end(), [oldest](const LockStakeInfo& l) { return l.Round < oldest; });
      // The newest record before the oldest pivot round is kept, as it may still be in force
      // there. With records at 90, 50, 30 and 10 and an oldest round of 60, 90 and 50 stay, and 30
      // and 10 go.
      if (first != locks.end() && first + 1 != locks.end()) {
        locks.erase(first + 1, locks.end());
        changed = true;
      }
      if (locks.empty()) {
        // erase returns the next element, so the iterator is advanced only in the other branch.
        it = s->lockStakes.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    // Written once per shard after its addresses are done, and only if something was removed.
    if (changed) (void)storeShardInfo(s->id);
  }
}

}  // namespace qc::ledger::world
