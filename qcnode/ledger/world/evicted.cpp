// Evicted and become-host nodes and move-shard events (see evicted.h).
#include "ledger/world/evicted.h"

#include <algorithm>
#include <string>

#include "ledger/store/failedwrites.h"
#include "types/tx/txbase.h"
#include "types/tx/txfields.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::world {

using account::Account;
using account::AccountPtr;
using account::AF_immigrating;
using account::af_isAliveAtPos;
using account::PivotSummaryInfo;
using roundstate::EvictionEvent;
using roundstate::IncentiveInfo;
using store::AccountsStorage;
using types::Address;
using types::ByteReader;
using types::Bytes;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::Writer;

namespace clog = util::clog;
namespace cerrors = util::cerrors;

Error marshalBecomeHostRecord(Writer& w, const bhRecord& rec) {
  // The count is 16 bits wide: a larger record would be cut and read back
  // as a different one.
  if (rec.size() > 0xFFFF) return Error::Text("too many become-host entries");
  // The layout is the count followed by address and round pairs in the record's own order.
  // unmarshalBecomeHostRecord reads the same sequence, so the two must change together.
  if (Error e = types::BinaryWrites(w, static_cast<uint16_t>(rec.size()))) return e;
  for (const auto& [a, r] : rec)
    if (Error e = types::BinaryWrites(w, a, r)) return e;
  return {};
}

std::pair<bhRecord, Error> unmarshalBecomeHostRecord(ByteReader& r) {
  bhRecord rec;
  uint16_t count = 0;
  if (Error e = types::BinaryReads(r, count)) return {rec, e};
  // The count comes from stored bytes, so it is held against what the reader still has before the
  // loop trusts it.
  if (Error e = types::CheckListCount(r, count, BecomeHostEntrySize)) return {rec, e};
  for (uint16_t i = 0; i < count; ++i) {
    Address a{};
    RoundNum round = 0;
    // A failure partway returns an empty record instead of the entries read so far, so a caller
    // cannot take half a list for a whole one.
    if (Error e = types::BinaryReads(r, a, round)) return {bhRecord{}, e};
    rec[a] = round;
  }
  return {rec, Error()};
}

// Adds to l1 the addresses of l2 it lacks, using one cursor that only moves forward. Both lists
// must therefore be sorted, and l2 free of duplicates. New addresses go at the end, so the result
// is not sorted in general: {1, 3} with {2, 3, 4} gives {1, 3, 2, 4}. The search stops at n1, the
// original length, and never looks at what was appended.
std::vector<Address> appendUnique(std::vector<Address> l1, const std::vector<Address>& l2) {
  const size_t n1 = l1.size();
  size_t i = 0;
  for (const Address& b : l2) {
    while (i < n1 && l1[i] < b) ++i;
    if (i < n1 && l1[i] == b) {
      ++i;
      continue;
    }
    l1.push_back(b);
  }
  return l1;
}

// Draws a number from 0 to n - 1 without bias; n must not be 0. Draws at or above the largest
// multiple of n are thrown away. With a span of 8 and n = 3 the limit is 6: keeping 6 and 7 would
// make remainders 0 and 1 more frequent than 2. The number of draws used can thus vary, but it is
// the same for the same generator state.
uint64_t evictUniformBelow(util::alfg::LaggedFibonacci& g, uint64_t n) {
  constexpr uint64_t span = uint64_t{1} << 63;
  const uint64_t limit = span - span % n;
  for (;;) {
    const auto v = static_cast<uint64_t>(g.Int63());
    if (v < limit) return v % n;
  }
}

namespace {
struct evictCandidate {
  Address addr{};
  Currency stake;
  uint32_t credit = 0;
};
}  // namespace

// Picks the nodes to evict by a seeded random draw, bounded by a head count, a share of the pivot
// stake and a share of the vote credit. The draw yields positions in the candidate list, so the
// order of PrepareAddrs matters as much as the seed: reordering candidates or adding a draw
// changes who is chosen. The result is sorted, and empty when eviction is disabled or there are
// too few candidates.
std::vector<Address> EvictedNodes::collectEvictedNodes(const ISplitPivotState& pivot, RoundNum pivotRound,
                                                       const Digest& seedHash, const IncentiveInfo& incen) {
  if (types::TF_DISABLE_EVICT) return {};
  const int64_t tag = ledger->Tag();
  const ShardNum shard = ledger->Shard();
  const RoundNum world = ledger->WorldRound();
  std::vector<evictCandidate> cand;
  for (const Address& a : pivot.PrepareAddrs()) {
    const PivotSummaryInfo* info = pivot.GetPivotInfo(a);
    // Only accounts that represent themselves and hold vote credit are candidates; those voting
    // through someone else are passed over.
    if (!info || info->VoteRepresentative != a || info->VoteCredit == 0) continue;
    if (ledger->isReliableNodeHostAtPivotRound(a, pivotRound)) continue;
    cand.push_back({a, pivot.GetEffectiveVoteStake(*info), info->VoteCredit});
  }
  const auto n = static_cast<int64_t>(cand.size());
  if (n <= 3) {
    clog::Printf(clog::CL_Evict_Assign, clog::L_NORMAL_INFO, true,
                 "EvAsNode: CoEvict: N[%.03d] round= %d, shard= %d: can't evict nodes because of the lack of "
                 "totalVcHolders(%d) for round %d.\n",
                 tag, pivotRound, shard, n, world);
    return {};
  }
  // Multiplying before dividing keeps the precision; the result is rounded down. A small shard can
  // thus reach 0 here, which the minimum below lifts again.
  int64_t k = n * MAX_RATIO_NODE_TO_EVICT / 100;
  if (k > MAX_NUM_NODE_TO_EVICT) {
    k = MAX_NUM_NODE_TO_EVICT;
    clog::Printf(clog::CL_Evict_Assign, clog::L_NORMAL_INFO, true,
                 "EvAsNode: CoEvict: N[%.03d] round= %d, shard= %d: forcibly adjusted to %d because of too many "
                 "evicted node for round %d.\n",
                 tag, pivotRound, shard, k, world);
  }
  // Never more than the candidates: the draw picks each at most once.
  const int64_t want = std::min(std::max(k, MIN_NUM_NODE_TO_EVICT), n);
  const Currency stakeLimit = incen.PivotStake.MulI64(TARGET_RATIO_STAKE).DivI64(100);
  const uint32_t creditLimit =
      static_cast<uint32_t>(incen.PivotVoteCredit * static_cast<uint32_t>(TARGET_RATIO_VC)) / 100;
  uint64_t seed = 0;
  // Reads the first eight hash bytes with byte 0 lowest: 01 02 followed by zeros gives 0x0201. The
  // byte order is fixed here and does not depend on the machine.
  for (int i = 7; i >= 0; --i) seed = (seed << 8) | seedHash[static_cast<size_t>(i)];
  util::alfg::LaggedFibonacci g(static_cast<int64_t>(seed));

  std::vector<Address> kept;
  // The generator lives outside the loop, so each trial continues the sequence and draws
  // differently. Seeding it inside would repeat the same trial.
  for (int trial = 0; trial < EVICT_TRIAL; ++trial) {
    std::vector<size_t> pos(cand.size());
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = i;
    Currency stake;
    uint32_t credit = 0;
    int64_t count = 0;
    while (count < want) {
      // Only the first n - count positions can be drawn, since picked ones are moved to the end.
      // From {0, 1, 2, 3}, picking position 1 leaves {0, 2, 3, 1}, and the next draw is below 3.
      const auto pick = static_cast<size_t>(evictUniformBelow(g, static_cast<uint64_t>(n - count)));
      const evictCandidate& c = cand[pos[pick]];
      // Compare in 64 bits: the sum of two credits may not fit in 32.
      if (stake.Add(c.stake).Cmp(stakeLimit) > 0 ||
          static_cast<uint64_t>(credit) + c.credit > static_cast<uint64_t>(creditLimit)) {
        clog::Printf(clog::CL_Evict_Assign, 9, true,
                     "EvAsNode: CoEvict: N[%.03d] round= %d, shard= %d, trial= %d: success to gather nodes (%d) "
                     "(stake:%s/%s,vc:%d/%d)\n",
                     tag, pivotRound, shard, trial, count, stake.String(), stakeLimit.String(), credit, creditLimit);
        // The first candidate that would pass a limit ends the trial; no lighter one is tried in
        // its place. Another trial may get further.
        break;
      }
      stake.Add_Set(c.stake);
      credit += c.credit;
      const size_t moved = pos[pick];
      pos.erase(pos.begin() + static_cast<std::ptrdiff_t>(pick));
      pos.push_back(moved);
      ++count;
    }
    std::vector<Address> got;
    // The picks are the last `count` entries of pos, because each one was moved there.
    for (size_t i = pos.size() - static_cast<size_t>(count); i < pos.size(); ++i) {
      const Address& a = cand[pos[i]].addr;
      util::assert::Should(a != Address{}, "blank address");
      got.push_back(a);
    }
    std::sort(got.begin(), got.end());
    // The trial with the most nodes wins, and the strict comparison keeps the earliest among
    // equals.
    if (got.size() > kept.size()) kept = std::move(got);
  }
  if (kept.empty()) {
    clog::Printf(clog::CL_Evict_Assign, clog::L_NORMAL_INFO, true,
                 "EvAsNode: CoEvict: N[%.03d] round= %d, shard= %d: fail to collect evicted nodes for pivot round %d\n",
                 tag, pivotRound, shard, world);
  } else if (clog::IsLogLevel(clog::CL_Evict_Assign, clog::L_NORMAL_INFO)) {
    std::string line = util::strfmt::Sprintf(
        "EvAsNode: CoEvict: N[%.03d] round= %d, shard= %d: evicts nodes (%d) for pivot round %d: ", tag, pivotRound,
        shard, kept.size(), world);
    for (const Address& a : kept) line += util::strfmt::Sprintf("[%.2x] ", a);
    clog::Printf(clog::CL_Evict_Assign, clog::L_NORMAL_INFO, true, "%s\n", line);
  }
  return kept;
}

// Returns the recorded nodes still valid at the round, in address order, and drops the others from
// becomeHostRecord on the way. An entry goes when its account is not found at that round or has an
// alive-flag event later than the recorded round. Only the record in memory changes;
// storeBecomeHostRecord has to be called to save it.
std::vector<Address> EvictedNodes::collectBecomeHostNodes(RoundNum round) {
  std::vector<Address> out;
  for (auto it = becomeHostRecord.begin(); it != becomeHostRecord.end();) {
    AccountPtr a = accounts->getAccountAtRound(it->first, round);
    if (a && a->aliveFlags.GetLatestPos() <= it->second) {
      out.push_back(it->first);
      ++it;
    } else {
      it = becomeHostRecord.erase(it);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Error EvictedNodes::readBecomeHostRecord(int64_t tag) {
  Result<Bytes> raw = storage->etcStorage.Read(BecomeHostRecordKey);
  // No record (or no store to hold one) is an empty record; a record the
  // store cannot give is an error like one that does not decode.
  if (!raw.ok() && !util::storage::IsNotStored(raw.error())) return raw.error();
  if (raw.ok()) {
    types::BytesReader r(*raw);
    auto [rec, err] = unmarshalBecomeHostRecord(r);
    if (err) return err;
    // Assigned only after a full decode, so an error leaves the record in memory as it was.
    becomeHostRecord = std::move(rec);
  }
  clog::Printf(clog::CL_Ledger, clog::L_MAJOR_INFO, true, "N#%02d - readBecomeHostRecord ok. (bhCount=%d)\n", tag,
               becomeHostRecord.size());
  return {};
}

bool EvictedNodes::storeBecomeHostRecord() {
  types::Buffer w;
  // A record too large for its count is not written at all, and the stored one stays.
  if (marshalBecomeHostRecord(w, becomeHostRecord)) return false;
  return store::StoredOrCounted("etc", storage->etcStorage.Write(BecomeHostRecordKey, w.View()));
}

bool EvictedNodes::hasAccountAlive(const Address& addr, RoundNum round) {
  auto [raw, ok] = accounts->getRawAccount(addr);
  return ok && raw && raw->hasAccountAtRound(round).has_value();
}

// Decides whether the account is evicted through its representative, by searching the
// representative's eviction records from newest to oldest. Each record is judged against the world
// round state that covers its assignment. The answer holds the destination shard plus one, so that
// 0 can mean "not evicted" while shard 0 remains a possible destination.
EvictAnswer EvictedNodes::getAccountEvictInfo(const Account& account, RoundNum nextRound) {
  EvictAnswer no;
  if (IsStationaryClass(account.Class())) return no;
  AccountsStorage& st = *accounts->accountStorage;
  const Address R = const_cast<Account&>(account).getTargetRepresentativeWithTx(nextRound, st).first;
  const std::vector<EvictedNodeInfo>* recs = ledger->EvictedNodeInfos(R);
  if (!recs || recs->empty()) return no;
  std::optional<EvictWorldRound> W = ledger->LatestWorldRoundState();
  if (!W) return no;
  auto i = static_cast<int64_t>(recs->size()) - 1;
  while (i >= 0 && (*recs)[static_cast<size_t>(i)].AssignedRound > W->NextRound) --i;
  // Records assigned beyond the latest world round state have been skipped. The walk relies on the
  // records being in ascending order of AssignedRound.
  for (; i >= 0; --i) {
    const EvictedNodeInfo& E = (*recs)[static_cast<size_t>(i)];
    // Steps back until AssignedRound is above PrevNextRound. With an assignment at 35 and a state
    // spanning 40 to 50, the state for 40 is loaded; if that one begins at 30, the walk stops. W
    // is not reset for the next record, which is older and needs the same state or an earlier one.
    while (W->PrevNextRound >= E.AssignedRound) {
      // A world round state that does not go back would loop for ever.
      if (W->PrevNextRound >= W->NextRound) return no;
      W = ledger->GetWorldRoundState(W->PrevNextRound);
      if (!W) return no;
    }
    const RoundNum base = W->RoundOf(E.EvictedShard);
    AccountPtr r = accounts->getAccount(R);
    if (!r) return no;
    // The record counts only if this shard did the evicting, the state's round for the shard has
    // reached the eviction, that state lies before nextRound, and the assigned and accepted rounds
    // differ.
    bool counts = E.EvictedShard == ledger->Shard() && E.EvictedRound <= base && W->NextRound < nextRound &&
                  E.AssignedRound != E.AcceptedRound;
    if (counts) {
      const auto& evs = r->aliveFlags.Events();
      // An arrival at or after the eviction round means the representative came back, which
      // cancels the record. Events are read newest first, so the first one before that round ends
      // the search.
      for (auto ev = evs.rbegin(); ev != evs.rend(); ++ev) {
        if (ev->Pos < E.EvictedRound) break;
        if (ev->On == AF_immigrating) {
          counts = false;
          break;
        }
      }
    }
    // A summary newer than the acceptance also cancels the record. An AcceptedRound of 0 means not
    // accepted yet, so there is nothing to compare with.
    if (counts && r->summary && E.AcceptedRound != 0 && r->summary->Round > E.AcceptedRound) counts = false;
    if (counts) return {E.AssignedShard + 1, R, W->NextRound};
  }
  return no;
}

// Works out the answer from accounts->evictRecord and, under the debug flag, asserts that `fresh`
// agrees with it. The return value is more than a debugging aid: isAccountEvicted hands it out
// when TF_USE_NEW_EVICT_CHECK is off.
EvictAnswer EvictedNodes::dbgCompareEvict(const Account& account, RoundNum nextRound, const EvictAnswer& fresh) {
  EvictAnswer old;
  const bool freshSays = fresh.destP1 != 0 || fresh.repr != Address{};
  if (IsStationaryClass(account.Class())) {
    if (types::TF_DEBUG_NEW_EVICT_CHECK) util::assert::Should(!freshSays, "isAccountEvicted 1 round:%v", nextRound);
    return old;
  }
  AccountsStorage& st = *accounts->accountStorage;
  const Address R = const_cast<Account&>(account).getTargetRepresentativeWithTx(nextRound, st).first;
  auto it = accounts->evictRecord.infos.find(R);
  // The comparison is strict: an eviction at round 30 takes effect for nextRound 31, not for 30.
  if (it != accounts->evictRecord.infos.end() && it->second.evictRound < nextRound) {
    old.destP1 = it->second.evictDest + 1;
    old.repr = R;
  }
  if (types::TF_DEBUG_NEW_EVICT_CHECK) {
    if (old.destP1 != 0) {
      const bool same = fresh.destP1 == old.destP1 && fresh.repr == old.repr;
      util::assert::Should(same, "isAccountEvicted 2 round:%v", nextRound);
      if (!same) (void)getAccountEvictInfo(account, nextRound);
    } else {
      util::assert::Should(!freshSays, "isAccountEvicted 3 round:%v, tag:%v", nextRound, ledger->Tag());
      if (freshSays) (void)getAccountEvictInfo(account, nextRound);
    }
  }
  return old;
}

// Both answers are computed on every call, whichever one is returned, so the comparison runs under
// either setting.
EvictAnswer EvictedNodes::isAccountEvicted(const Account& account, RoundNum nextRound) {
  EvictAnswer fresh = getAccountEvictInfo(account, nextRound);
  EvictAnswer old = dbgCompareEvict(account, nextRound, fresh);
  return types::TF_USE_NEW_EVICT_CHECK ? fresh : old;
}

std::tuple<bool, ShardNum, Error> EvictedNodes::IsAccountEvicted(const Address& addr, RoundNum round) {
  auto [a, ok] = accounts->getRawAccount(addr);
  if (!ok || !a || !af_isAliveAtPos(a->aliveFlags, round - 1)) return {false, 0, cerrors::New(cerrors::E_NoAccount)};
  const EvictAnswer ans = isAccountEvicted(*a, round);
  // For an account that is not evicted the shard comes out as -1, so the flag has to be tested
  // before the shard is used.
  return {ans.destP1 != 0, ans.destP1 - 1, Error()};
}

types::TxPtr EvictedNodes::IsAccountEmigrating(const Address& addr, RoundNum nextRound) {
  AccountPtr a = accounts->getAccount(addr);
  if (!a) return nullptr;
  return ledger->isAccountEmigrating(a, nextRound);
}

// Calls at most one of the two callbacks, with emigration taking precedence over eviction. The
// return value tells whether the account is leaving, even if the matching callback is empty.
bool EvictedNodes::ExecuteCallbackWhenAccountIsOutgoing(const Address& addr, RoundNum round,
                                                        const std::function<void(const Address&)>& onEmigrating,
                                                        const std::function<void(ShardNum)>& onEvicted) {
  auto [a, ok] = accounts->getRawAccount(addr);
  if (!ok || !a) return false;
  if (!af_isAliveAtPos(a->aliveFlags, round - 1)) return false;
  if (types::TxPtr tx = ledger->isAccountEmigrating(a, round)) {
    const Address* repr = types::GetRepresentativeFromTx(addr, tx.get());
    // An emigration counts only when the representative it names is not alive here at that round.
    // Otherwise the account may still be leaving by eviction, so control falls through to that
    // test.
    if (repr && !hasAccountAlive(*repr, round)) {
      if (onEmigrating) onEmigrating(*repr);
      return true;
    }
  }
  const EvictAnswer ans = isAccountEvicted(*a, round);
  if (ans.destP1 != 0) {
    if (onEvicted) onEvicted(ans.destP1 - 1);
    return true;
  }
  return false;
}

// Looks for the address in the eviction lists of past epochs. It starts at the first record whose
// epoch had begun by `round`, which relies on EpochIncentives listing the newest first, and then
// follows PrevLink backwards.
bool EvictedNodes::IsAccountInEvictList(const Address& addr, RoundNum bottomRound, RoundNum round) {
  const std::vector<std::shared_ptr<const IncentiveInfo>> incs = ledger->EpochIncentives();
  size_t i = 0;
  while (i < incs.size() && incs[i]->NewEpochRound > round) ++i;
  if (i >= incs.size()) return false;
  std::shared_ptr<const IncentiveInfo> cur = incs[i];
  // Each step must reach another record: at most one visit per record.
  for (size_t steps = 0; cur && steps <= incs.size(); ++steps) {
    if (std::find(cur->EvictNodes.begin(), cur->EvictNodes.end(), addr) != cur->EvictNodes.end()) return true;
    // Tested after the list, so the record that reaches the bottom is still searched. With records
    // at 60, 40 and 20 and a bottom of 40, the one at 20 is not.
    if (bottomRound >= cur->Round) return false;
    std::shared_ptr<const IncentiveInfo> prev;
    for (const auto& p : incs)
      if (p->CalculateHash() == cur->PrevLink) {
        prev = p;
        break;
      }
    // When no record has the linked hash, cur becomes null, the loop ends and the answer is false.
    cur = prev;
  }
  return false;
}

Error EvictedNodes::WriteEvictionEventToStorage(const Address& addr, const EvictionEvent& ev) {
  return storage->moveShardEventStorage.WriteEvictionEventByAddress(addr, ev);
}
Error EvictedNodes::DelEvictionEventFromStorage(const Address& addr) {
  return storage->moveShardEventStorage.DelEvictionEventByAddress(addr);
}
Error EvictedNodes::WriteEmigrationEventToStorage(const Address& addr, const types::TxData& tx) {
  return storage->moveShardEventStorage.WriteEmigrationEventByAddress(addr, tx);
}
Error EvictedNodes::DelEmigrationEventFromStorage(const Address& addr) {
  return storage->moveShardEventStorage.DelEmigrationEventByAddress(addr);
}

std::pair<AccountMoveShardEvents, Error> EvictedNodes::ReadMoveShardEventsFromStorage() {
  AccountMoveShardEvents out;
  auto [ev, err] = storage->moveShardEventStorage.ReadAllEvictionEventFromStorage<EvictionEvent>();
  out.Eviction = std::move(ev);
  // On a failure here the eviction events obtained so far are returned along with the error, and
  // the emigration events are not read. The caller must check the error before using either list.
  if (err) return {std::move(out), err};
  auto [em, err2] = storage->moveShardEventStorage.ReadAllEmigrationEventFromStorage();
  out.Emigration = std::move(em);
  return {std::move(out), err2};
}

}  // namespace qc::ledger::world
