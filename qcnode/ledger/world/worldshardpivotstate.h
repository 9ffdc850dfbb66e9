// Shard pivot states: the world view's compact copy of a shard's epoch pivot
// state (its vote-credit tables and reliable node hosts), one per shard and
// epoch, linked per shard through prevLink.
//
// Written forms (binary codec, big-endian, counts in 7-bit groups):
//   shardVCTable: count, then per index i {address of index i (24), the
//     cumulative credit vctable[i] (4)}; count, then the reliable-host
//     indices (4 each). At most 65535 entries (the count is 16 bits wide):
//     a larger table is refused when written and when installed.
//   ShardPivotState: round (4), branchShard (4, signed), prevLink (32),
//     branch-table presence (1), addrs (count, 24 each), mainTable, then
//     branchTable when present. CalculateHash is BLAKE2b-256 of that form.
//
// The table used for a question depends on whether the planned split has
// happened: with a branch table and branchShard below the shard count the
// branch table (for the branch shard) or the main table; with a branch table
// and the split still to come the joined ("unsplit") table; otherwise the
// main table.
//
// A pivot state is immutable once made, apart from the joined table, which is
// built on first use and shared by copies. Runs on the node's processing
// thread; no locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "types/core/round.h"

namespace qc::ledger::world {

using types::Address;
using types::ByteReader;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::Writer;

// The written size of one vote-credit record: address and credit.
inline constexpr uint64_t VCTableRecordSize = 28;
// The largest number of entries a written vote-credit table can carry.
inline constexpr size_t MaxVCTableEntries = 0xFFFF;
// The smallest written ShardPivotState (no addresses, two empty tables).
inline constexpr uint64_t MinShardPivotStateSize = 4 + 4 + 32 + 1 + 1 + 2;

struct shardVCTable {
  std::vector<uint32_t> vctable;        // cumulative credits
  std::map<Address, uint32_t> vcindex;  // address -> index
  std::vector<uint32_t> reliableHosts;  // ascending indices

  // The last cumulative entry; 0 for an empty table.
  uint32_t totalVoteCredit() const { return vctable.empty() ? 0 : vctable.back(); }
  // The address's own credit.
  uint32_t ownCredit(size_t i) const { return i == 0 ? vctable[0] : vctable[i] - vctable[i - 1]; }
  bool isReliableIndex(uint32_t i) const;
  bool isReliableNodeHost(const Address& addr) const;
  // The addresses placed at their indices.
  std::vector<Address> addressesByIndex() const;

  Error write(Writer& w) const;
  // Refuses duplicate addresses and reliable-host lists that are not
  // ascending indices of the table.
  Error read(ByteReader& r);
  bool operator==(const shardVCTable&) const = default;
};

// The pivot table a ShardPivotState is made from: its cumulative credits,
// its address index and its reliable-host indices.
template <class T>
concept PivotTableSource = requires(const T& t) {
  t.vctable;
  t.vcindex;
  t.reliableHosts;
};

struct ShardPivotState {
  RoundNum round = 0;
  std::vector<Address> addrs;  // ascending
  ShardNum branchShard = 0;
  shardVCTable mainTable;
  std::shared_ptr<const shardVCTable> branchTable;  // absent when no split was planned
  Digest prevLink{};

  RoundNum GetRound() const { return round; }
  // The main and branch tables joined; built on first use and kept.
  const shardVCTable& getUnsplitTable() const;
  // The table the rule above picks for a shard count and shard side.
  const shardVCTable& chooseTable(ShardNum totalShardCount, bool useBranch) const;
  // (credits, index, addresses in index order): the first two are the
  // chosen table's own lists.
  std::tuple<const std::vector<uint32_t>&, const std::map<Address, uint32_t>&, std::vector<Address>> GetVoteCreditTable(
      ShardNum totalShardCount, bool useBranch) const;
  bool isReliableNodeHost(const Address& addr, ShardNum totalShardCount, bool useBranch) const;
  size_t getReliableNodeHostCount(ShardNum totalShardCount, bool useBranch) const;
  // Cumulative weights: own credit, plus min(level, 4) times the table's
  // total for a reliable host; unsigned 32-bit arithmetic.
  std::vector<uint32_t> MakeEmergencyVoteCreditTable(unsigned level, ShardNum totalShardCount, bool useBranch) const;
  // Whether both tables fit their written form.
  Error checkSize() const;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  Digest CalculateHash() const;

 private:
  mutable std::shared_ptr<const shardVCTable> unsplitTable;
};

namespace detail {

using types::Digest;
using types::RoundNum;

template <class T>
const T& pivotDeref(const T& v) {
  return v;
}
template <class T>
const T& pivotDeref(const std::shared_ptr<T>& v) {
  return *v;
}
template <class T>
const T& pivotDeref(const std::unique_ptr<T>& v) {
  return *v;
}
template <class T>
const T* pivotPtr(const T* v) {
  return v;
}
template <class T>
const T* pivotPtr(const std::shared_ptr<T>& v) {
  return v.get();
}
template <class T>
const T* pivotPtr(const std::unique_ptr<T>& v) {
  return v.get();
}
template <class T>
const T* pivotPtr(const std::optional<T>& v) {
  return v ? &*v : nullptr;
}
template <PivotTableSource T>
shardVCTable reducePivotTable(const T& t) {
  shardVCTable out;
  out.vctable.assign(t.vctable.begin(), t.vctable.end());
  for (const auto& [addr, index] : t.vcindex) out.vcindex.emplace(addr, static_cast<uint32_t>(index));
  out.reliableHosts.assign(t.reliableHosts.begin(), t.reliableHosts.end());
  return out;
}
void checkConvertLink(RoundNum round, const Digest& prevLink);
}  // namespace detail

// A compact copy of an epoch's pivot state linked to prevLink. P has round,
// addrs, branchShard, mainTable and branchTable (a table or a reference to
// one; branchTable may be absent).
template <class P>
ShardPivotState ConvertPivotState(const P& state, const Digest& prevLink) {
  detail::checkConvertLink(state.round, prevLink);
  ShardPivotState out;
  out.round = state.round;
  out.addrs.assign(state.addrs.begin(), state.addrs.end());
  std::sort(out.addrs.begin(), out.addrs.end());
  out.branchShard = state.branchShard;
  out.mainTable = detail::reducePivotTable(detail::pivotDeref(state.mainTable));
  if (const auto* branch = detail::pivotPtr(state.branchTable))
    out.branchTable = std::make_shared<const shardVCTable>(detail::reducePivotTable(*branch));
  out.prevLink = prevLink;
  return out;
}

// The operations of a shard's pivot-state list (newest first, at most three)
// against its incentive records (newest first).

// The pivot state in effect at round: the one whose round is the EndRound of
// the first incentive record with NewEpochRound <= round (pivot round 0 when
// none qualifies); absent when there is none.
const ShardPivotState* findEpochPivotState(const std::vector<roundstate::IncentiveInfo>& incentives,
                                           const std::vector<ShardPivotState>& pivotStates, RoundNum round);
// Accepts p as the newest pivot state (nothing for an absent p). Errors:
// "empty incentive info", 59 "prev link mismatched", "hash mismatch", and a
// table too large to be stored; nothing changes on error.
Error acceptPivotState(const std::vector<roundstate::IncentiveInfo>& incentives,
                       std::vector<ShardPivotState>& pivotStates, const ShardPivotState* p);
// Whether rs (the validated round state before the round asked), the
// incentive records and the pivot states form one hash-linked chain.
bool pivotChainValid(const roundstate::RoundState* rs, const std::vector<roundstate::IncentiveInfo>& incentives,
                     const std::vector<ShardPivotState>& pivotStates);

}  // namespace qc::ledger::world
