// Pivot states: the vote picture of a shard frozen at one past round (the
// pivot round) at an epoch change.
//
// PivotSummaryInfo is one account's vote summary at the pivot round.
// PivotTable is a vote-credit table: a cumulative credit list (entry i is
// the credit of rows 0..i added up), the row of every address, the rows of
// the reliable hosts, the stake cap of one node and the totals. PivotState
// holds the summaries of every user account of the pivot round and up to
// three tables: the main table, after a decided split a branch table for the
// accounts that move to the new shard, and their merge (the unsplit table,
// built on first use). The "current table" is the unsplit table while a
// branch table exists and the split is not in effect, the branch table when
// the local shard is the branch shard, else the main table.
//
// Written forms (binary codec, fixed widths big-endian; counts Count7):
//   PivotSummaryInfo: Round (4), VoteRepresentative (24), VoteCredit (4),
//     VoteStake (currency form), VoteCastCount (4), IsReliableNode (1).
//   PivotTable: voteStakeLimit, voteCreditCount (4), totalVoteStake,
//     totalVoteCredit (4), the rows (count; address 24 + cumulative credit 4
//     each, a row without an address written as 24 zero bytes), the
//     reliable-host rows (count; 4 each).
//   PivotState: round (4), totalAddedTxCount (8), checkRound (4),
//     branchShard (4), prevLink (32), the number of summaries (2), a branch
//     presence byte, mainTable, branchTable when present, then either the
//     summaries (readable form: address 24 + summary, ascending addresses)
//     or the combined pivot-info hash (hash form, 32).
//   The readable form refuses a state of more than 65535 summaries (the count
//   would not fit); the hash form writes the count cut to 16 bits, as every
//   node does, the combined hash covering every summary.
//
// Hashes: a summary hashes to BLAKE2b-256 of its written form; a pivot-info
// leaf is BLAKE2b-256(address ‖ VoteCastCount (4) ‖ summary hash); the
// combined pivot-info hash is the Merkle root of the leaves in ascending
// address order (an odd level carries its first node up; no leaves give the
// blank digest); a pivot state hashes to BLAKE2b-256 of its hash form. The
// combined hash is cached on first use (PrepareHash) and never recomputed.
//
// Plain values used on the node's processing thread; no locks. The unsplit
// table and the sorted address list are caches filled by const readers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::ledger::account {

struct PivotSummaryInfo {
  types::RoundNum Round = 0;
  types::Address VoteRepresentative{};
  uint32_t VoteCredit = 0;
  types::Currency VoteStake;
  uint32_t VoteCastCount = 0;
  bool IsReliableNode = false;

  Error Write(types::Writer& w) const;
  // Reads a fresh summary.
  Error Read(types::ByteReader& r);
  bool Equal(const PivotSummaryInfo& o) const;
  bool Valid() const { return Round != 0; }
  types::Digest CalculateHash() const;
};

using PivotSummaryPtr = std::shared_ptr<PivotSummaryInfo>;

// The hash of a summary that may be absent (absent: the blank digest).
types::Digest CalculatePivotSummaryHash(const PivotSummaryInfo* s);

// The leaf of one account in the combined pivot-info tree. The bytes are
// appended to `buf` when given (it must then be empty), else to a fresh one.
types::Digest CalculatePivotInfoHash(types::Bytes* buf, const types::Address& addr, uint32_t voteCastCount,
                                     const types::Digest& summaryHash);

// The size of one written row of a table.
inline constexpr uint64_t VcTableRowSize = 28;
// The most summaries the readable form of a pivot state can carry.
inline constexpr size_t MaxPivotStateSummaries = 0xFFFF;
// The highest level of the emergency vote-credit table.
inline constexpr uint32_t maxEmergencyLevel = 4;

struct PivotTable {
  types::Currency voteStakeLimit;
  uint32_t voteCreditCount = 0;
  types::Currency totalVoteStake;
  uint32_t totalVoteCredit = 0;
  std::vector<uint32_t> vctable;
  // Absent when the rows were only counted (table creation off).
  std::optional<std::map<types::Address, uint32_t>> vcindex;
  std::vector<uint32_t> reliableHosts;

  // The credit of row i (entry i minus entry i-1); 0 outside the list.
  uint32_t RowCredit(size_t i) const;
  // One address per row of vctable, from the index (blank where no address
  // names the row).
  std::vector<types::Address> RowAddresses() const;
  // Counts a row for `addr` with the given credit; `fill` also lists it.
  void CountRow(const types::Address& addr, uint32_t credit, bool reliable, bool fill);

  Error Write(types::Writer& w) const;
  // Reads into this table: rows rebuild vctable and vcindex (left as they
  // were when the count is 0), the reliable rows replace reliableHosts.
  Error Read(types::ByteReader& r);
  bool operator==(const PivotTable& o) const;
};

// The current vote-credit table as the committee draw uses it.
struct VoteCreditTableView {
  const std::vector<uint32_t>* vctable = nullptr;
  const std::map<types::Address, uint32_t>* vcindex = nullptr;  // none when the rows were only counted
  std::vector<types::Address> rowAddrs;                         // one per row
};

class PivotState {
 public:
  using AddrFilter = std::function<bool(const types::Address&)>;
  using ReliableHostTest = std::function<bool(const types::Address&, types::RoundNum)>;

  types::RoundNum GetRound() const { return round; }
  types::RoundNum GetEpochStartRound() const { return checkRound; }
  void InsertPivotInfo(const types::Address& addr, PivotSummaryPtr summary) { pivotInfos[addr] = std::move(summary); }
  // (summary, whether the address has an entry); the summary may be null.
  std::pair<PivotSummaryPtr, bool> GetPivotInfo(const types::Address& addr) const;
  const std::vector<types::Address>& PrepareAddrs() const;

  // The leaves of the combined pivot-info tree and the owner's position (-1
  // without an owner or when it has no entry).
  std::pair<std::vector<types::Digest>, int> CollectCombinedPivotInfoData(const types::Address* owner) const;
  types::Digest CalculateCombinedPivotInfoHash() const;
  types::Digest PrepareHash() const;

  // (stake, error): no entry gives error 37 "no account"; an entry without
  // a summary gives zero.
  std::pair<types::Currency, Error> GetAccountVoteStake(const types::Address& addr, bool useUnsplit) const;
  uint32_t GetAccountVoteCredit(const types::Address& addr) const;
  VoteCreditTableView GetVoteCreditTable() const;
  std::vector<uint32_t> MakeEmergencyVoteCreditTable(uint32_t level) const;
  uint32_t GetTotalVoteCredit() const { return getPivotTable().totalVoteCredit; }
  const types::Currency& GetTotalVoteStake(bool useUnsplit) const { return tableFor(useUnsplit).totalVoteStake; }
  types::Currency GetEffectiveVoteStake(const PivotSummaryInfo& s, bool useUnsplit) const;

  void AdjustByTable(const PivotTable& main, const PivotTable* branch, types::ShardNum shard);
  bool UseSplitTable(bool split, bool branch);
  Error RemoveEvictedNodes(const std::vector<types::Address>& evicted, const ReliableHostTest& isReliable);
  PivotTable GenerateTableByFilter(const AddrFilter& filter, const ReliableHostTest& isReliable) const;
  // (sum of the surpluses over the node stake limit, the limit).
  std::pair<types::Currency, types::Currency> applyVoteStakeAntiDominationPolicy(const types::Currency& rawTotal,
                                                                                 const AddrFilter& filter) const;

  // Rows of the main table plus rows of the branch table.
  uint32_t GetTotalVoteCreditTableSize() const;
  // (row, address) of every main index entry, then of every branch index
  // entry with the row raised by the number of main index entries.
  void EnumTotalVoteCreditTable(const std::function<void(uint32_t, const types::Address&)>& cb) const;

  // The current table (see the file comment).
  const PivotTable& getPivotTable() const;
  const PivotTable& getUnsplitTable() const;

  Error Write(types::Writer& w, bool readable) const;
  // Reads the readable form into a fresh state.
  Error Read(types::ByteReader& r);
  types::Digest CalculateHash() const;

  // Fields (see the file comment).
  mutable std::vector<types::Address> addrs;
  std::map<types::Address, PivotSummaryPtr> pivotInfos;
  types::RoundNum round = 0;
  types::TotalTxHeight totalAddedTxCount = 0;
  mutable std::optional<types::Digest> pivotHash;
  types::RoundNum checkRound = 0;
  types::ShardNum branchShard = 0;
  PivotTable mainTable;
  std::optional<PivotTable> branchTable;
  types::Digest prevLink{};
  mutable std::optional<PivotTable> unsplitTable;
  bool useSplitTable = false;
  bool useBranchTable = false;

 private:
  const PivotTable& tableFor(bool useUnsplit) const;
};

using PivotStatePtr = std::shared_ptr<PivotState>;

// The hash of a pivot state that may be absent (absent: the blank digest).
types::Digest CalculatePivotStateHash(const PivotState* p);

}  // namespace qc::ledger::account
