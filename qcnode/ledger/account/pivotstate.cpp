/*
 * Reads, writes, hashes and queries the pivot round's vote summaries and credit tables. Read-side
 * queries pick a table through getPivotTable or tableFor and turn its cumulative list back into
 * credits per row. Hashing runs from summary to leaf to combined digest, which the hash form of
 * the state then embeds in place of the summaries. The address list, the merged table and the
 * combined digest are filled lazily by const methods, so a mere read can change the object. Table
 * changes therefore have to go through AdjustByTable, and summaries have to be complete before the
 * first hash is taken.
 */
#include "ledger/account/pivotstate.h"

#include <algorithm>
#include <set>

#include "types/assets/merkle.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::account {

using types::Address;
using types::Currency;
using types::Digest;

// ---------------------------------------------------------------------------
// PivotSummaryInfo

Error PivotSummaryInfo::Write(types::Writer& w) const {
  // The field order is also what the summary hash covers, so moving a field changes the hash as
  // well as the record. Read lists the same fields in the same order.
  return types::BinaryWrites(w, Round, VoteRepresentative, VoteCredit, VoteStake, VoteCastCount, IsReliableNode);
}

// Blanks the object first, so a read that fails part-way leaves no field from an earlier use
// behind.
Error PivotSummaryInfo::Read(types::ByteReader& r) {
  *this = PivotSummaryInfo{};
  return types::BinaryReads(r, Round, VoteRepresentative, VoteCredit, VoteStake, VoteCastCount, IsReliableNode);
}

// Stakes are compared by amount through Cmp; the remaining fields have to match exactly.
bool PivotSummaryInfo::Equal(const PivotSummaryInfo& o) const {
  return Round == o.Round && VoteRepresentative == o.VoteRepresentative && VoteCredit == o.VoteCredit &&
         VoteStake.Cmp(o.VoteStake) == 0 && VoteCastCount == o.VoteCastCount && IsReliableNode == o.IsReliableNode;
}

// Hashes the written bytes, so two summaries agree exactly when their records do. A failed write
// gives the blank digest.
Digest PivotSummaryInfo::CalculateHash() const {
  types::Buffer b;
  if (Write(b)) return Digest{};
  return types::GetDigest(b.View());
}

Digest CalculatePivotSummaryHash(const PivotSummaryInfo* s) { return s ? s->CalculateHash() : Digest{}; }

// The digest covers the whole buffer, so bytes left from a previous leaf would enter this one.
// CollectCombinedPivotInfoData clears its shared buffer before each call and saves an allocation
// per account.
Digest CalculatePivotInfoHash(types::Bytes* buf, const Address& addr, uint32_t voteCastCount,
                              const Digest& summaryHash) {
  types::Bytes local;
  types::Bytes& b = buf ? *buf : local;
  b.insert(b.end(), addr.begin(), addr.end());
  // Most significant byte first: 0x01020304 is appended as 01 02 03 04.
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(voteCastCount >> (8 * i)));
  b.insert(b.end(), summaryHash.begin(), summaryHash.end());
  return types::GetDigest(b);
}

// ---------------------------------------------------------------------------
// PivotTable

uint32_t PivotTable::RowCredit(size_t i) const {
  if (i >= vctable.size()) return 0;
  // Undoes the running sum: with entries {10, 30, 35}, row 1 holds 30 - 10 = 20. Row 0 has no
  // entry before it and is its own credit.
  return i == 0 ? vctable[0] : vctable[i] - vctable[i - 1];
}

std::vector<Address> PivotTable::RowAddresses() const {
  std::vector<Address> rows(vctable.size());
  if (!vcindex) return rows;
  // Inverts the address-to-row index. The bound check keeps an index entry beyond the credit list
  // from writing outside the vector.
  for (const auto& [a, row] : *vcindex)
    if (row < rows.size()) rows[row] = a;
  return rows;
}

// Adds the credit before listing it, since the list holds sums that include their own row, and
// raises the count last, since the old count is the new row's number. Credits 10 then 20 give
// entries {10, 30} at rows 0 and 1. Row numbers match list positions as long as a table is built
// with the same `fill` throughout.
void PivotTable::CountRow(const Address& addr, uint32_t credit, bool reliable, bool fill) {
  totalVoteCredit += credit;
  if (fill) {
    vctable.push_back(totalVoteCredit);
    if (!vcindex) vcindex.emplace();
    (*vcindex)[addr] = voteCreditCount;
    if (reliable) reliableHosts.push_back(voteCreditCount);
  }
  ++voteCreditCount;
}

// Rows go out in row order, not address order, and carry no row number: the position in the list
// is the number, which Read assigns again.
Error PivotTable::Write(types::Writer& w) const {
  if (Error e = types::BinaryWrites(w, voteStakeLimit, voteCreditCount, totalVoteStake, totalVoteCredit)) return e;
  if (Error e = types::WriteCount7(w, vctable.size())) return e;
  const std::vector<Address> rows = RowAddresses();
  for (size_t i = 0; i < vctable.size(); ++i)
    if (Error e = types::BinaryWrites(w, rows[i], vctable[i])) return e;
  if (Error e = types::WriteCount7(w, reliableHosts.size())) return e;
  for (uint32_t row : reliableHosts)
    if (Error e = types::BinaryWrites(w, row)) return e;
  return {};
}

Error PivotTable::Read(types::ByteReader& r) {
  if (Error e = types::BinaryReads(r, voteStakeLimit, voteCreditCount, totalVoteStake, totalVoteCredit)) return e;
  uint64_t n = 0;
  if (Error e = types::ReadCount7(r, n)) return e;
  // Tests the claimed count against the input before the vector is sized by it, so a huge count
  // fails without a huge allocation.
  if (Error e = types::CheckListCount(r, n, VcTableRowSize)) return e;
  if (n > 0) {
    vctable.assign(n, 0);
    vcindex.emplace();
    for (uint64_t i = 0; i < n; ++i) {
      Address a{};
      if (Error e = types::BinaryReads(r, a, vctable[i])) return e;
      (*vcindex)[a] = static_cast<uint32_t>(i);
    }
  }
  uint64_t nr = 0;
  if (Error e = types::ReadCount7(r, nr)) return e;
  // The same test for the reliable rows, which take 4 bytes each.
  if (Error e = types::CheckListCount(r, nr, 4)) return e;
  reliableHosts.assign(nr, 0);
  for (uint32_t& row : reliableHosts)
    if (Error e = types::BinaryReads(r, row)) return e;
  return {};
}

// The index is optional, and an absent index differs from an empty one.
bool PivotTable::operator==(const PivotTable& o) const {
  return voteStakeLimit == o.voteStakeLimit && voteCreditCount == o.voteCreditCount &&
         totalVoteStake == o.totalVoteStake && totalVoteCredit == o.totalVoteCredit && vctable == o.vctable &&
         vcindex == o.vcindex && reliableHosts == o.reliableHosts;
}

// ---------------------------------------------------------------------------
// PivotState: tables

const PivotTable& PivotState::getUnsplitTable() const {
  // Without a branch there is nothing to merge. Otherwise the merge is built once and kept, and
  // the returned reference points into that cache. Assigning mainTable or branchTable directly
  // after this would leave the old merge in place; AdjustByTable drops it.
  if (!branchTable) return mainTable;
  if (unsplitTable) return *unsplitTable;
  const PivotTable& m = mainTable;
  const PivotTable& b = *branchTable;
  PivotTable u;
  u.voteStakeLimit = m.voteStakeLimit.Add(b.voteStakeLimit);
  u.totalVoteStake = m.totalVoteStake.Add(b.totalVoteStake);
  u.voteCreditCount = m.voteCreditCount + b.voteCreditCount;
  u.totalVoteCredit = m.totalVoteCredit + b.totalVoteCredit;
  u.vctable = m.vctable;
  // Branch sums start from zero, so they are raised by the main total to keep the joined list
  // cumulative. Main {10, 30} and branch {5, 15} give {10, 30, 35, 45}.
  for (uint32_t v : b.vctable) u.vctable.push_back(m.totalVoteCredit + v);
  // Branch rows follow the main rows, so their numbers rise by the main row count. With two main
  // rows, branch rows 0 and 1 become 2 and 3, in the index and in the reliable list alike.
  const auto shift = static_cast<uint32_t>(m.vctable.size());
  if (m.vcindex || b.vcindex) {
    u.vcindex.emplace();
    if (m.vcindex) *u.vcindex = *m.vcindex;
    // Added after the main entries, so an address present in both tables ends up with its branch
    // row.
    if (b.vcindex)
      for (const auto& [a, row] : *b.vcindex) (*u.vcindex)[a] = row + shift;
  }
  u.reliableHosts = m.reliableHosts;
  for (uint32_t row : b.reliableHosts) u.reliableHosts.push_back(row + shift);
  unsplitTable = std::move(u);
  return *unsplitTable;
}

const PivotTable& PivotState::getPivotTable() const {
  // Tested first, so useBranchTable has no effect until the split is in effect. Without a branch
  // table both flags are ignored.
  if (branchTable && !useSplitTable) return getUnsplitTable();
  if (branchTable && useBranchTable) return *branchTable;
  return mainTable;
}

// Asking for the unsplit view bypasses the two selection flags; otherwise the caller gets the
// current table.
const PivotTable& PivotState::tableFor(bool useUnsplit) const {
  if (useUnsplit) return branchTable ? getUnsplitTable() : mainTable;
  return getPivotTable();
}

// Caps the stake at the node limit of the chosen table: 50000 under a limit of 25000 counts as
// 25000, while 5000 stays as it is.
Currency PivotState::GetEffectiveVoteStake(const PivotSummaryInfo& s, bool useUnsplit) const {
  const Currency& limit = tableFor(useUnsplit).voteStakeLimit;
  return s.VoteStake.Cmp(limit) <= 0 ? s.VoteStake : limit;
}

std::pair<PivotSummaryPtr, bool> PivotState::GetPivotInfo(const Address& addr) const {
  auto it = pivotInfos.find(addr);
  if (it == pivotInfos.end()) return {nullptr, false};
  return {it->second, true};
}

const std::vector<Address>& PivotState::PrepareAddrs() const {
  // Size is the staleness test. InsertPivotInfo either replaces a summary, which keeps the
  // addresses, or adds an address, which changes the size. Copying in map order makes the list
  // ascending, as the leaves and the readable form need.
  if (addrs.size() != pivotInfos.size()) {
    addrs.clear();
    addrs.reserve(pivotInfos.size());
    for (const auto& kv : pivotInfos) addrs.push_back(kv.first);
  }
  return addrs;
}

std::pair<std::vector<Digest>, int> PivotState::CollectCombinedPivotInfoData(const Address* owner) const {
  const std::vector<Address>& as = PrepareAddrs();
  std::vector<Digest> leaves;
  leaves.reserve(as.size());
  int index = -1;
  types::Bytes buf;
  for (const Address& a : as) {
    auto it = pivotInfos.find(a);
    const PivotSummaryInfo* s = it == pivotInfos.end() ? nullptr : it->second.get();
    buf.clear();
    // An address without a summary still gets a leaf, made from a count of 0 and the blank digest,
    // so leaf positions match the address list.
    leaves.push_back(CalculatePivotInfoHash(&buf, a, s ? s->VoteCastCount : 0, CalculatePivotSummaryHash(s)));
    if (owner && index < 0 && a == *owner) index = static_cast<int>(leaves.size()) - 1;
  }
  return {std::move(leaves), index};
}

// Works from the present summaries on each call and leaves the cached digest alone.
Digest PivotState::CalculateCombinedPivotInfoHash() const {
  auto [leaves, index] = CollectCombinedPivotInfoData(nullptr);
  (void)index;
  return types::ReduceDigestArray(leaves, false);
}

// The first call fixes the digest, and CalculateHash reaches it too through the hash form.
// Summaries inserted afterwards do not show in it.
Digest PivotState::PrepareHash() const {
  if (!pivotHash) pivotHash = CalculateCombinedPivotInfoHash();
  return *pivotHash;
}

std::pair<Currency, Error> PivotState::GetAccountVoteStake(const Address& addr, bool useUnsplit) const {
  auto it = pivotInfos.find(addr);
  if (it == pivotInfos.end()) return {Currency{}, util::cerrors::New(util::cerrors::E_NoAccount)};
  if (!it->second) return {Currency{}, Error{}};
  return {GetEffectiveVoteStake(*it->second, useUnsplit), Error{}};
}

// Reads the credit from the current table, not from the summary. Zero covers a missing index and
// an address without a row.
uint32_t PivotState::GetAccountVoteCredit(const Address& addr) const {
  const PivotTable& t = getPivotTable();
  if (!t.vcindex) return 0;
  auto it = t.vcindex->find(addr);
  if (it == t.vcindex->end()) return 0;
  return t.RowCredit(it->second);
}

VoteCreditTableView PivotState::GetVoteCreditTable() const {
  const PivotTable& t = getPivotTable();
  VoteCreditTableView v;
  // The view points into the state's own table, so it must not outlive the state or a table
  // replacement. The row addresses are its own copy.
  v.vctable = &t.vctable;
  v.vcindex = t.vcindex ? &*t.vcindex : nullptr;
  v.rowAddrs = t.RowAddresses();
  return v;
}

// Rebuilds the running sums after raising reliable hosts by `level` times the table's total
// credit. Credits 10, 20 and 5 total 35; at level 2 with row 1 reliable its weight is 20 + 70 =
// 90, giving {10, 100, 105}. Level 0 reproduces the table.
std::vector<uint32_t> PivotState::MakeEmergencyVoteCreditTable(uint32_t level) const {
  level = std::min(level, maxEmergencyLevel);
  const PivotTable& t = getPivotTable();
  const std::vector<Address> rows = t.RowAddresses();
  std::vector<uint32_t> out;
  out.reserve(t.vctable.size());
  uint32_t sum = 0;
  for (size_t i = 0; i < t.vctable.size(); ++i) {
    uint32_t weight = t.RowCredit(i);
    if (level > 0 && t.vcindex) {
      auto it = pivotInfos.find(rows[i]);
      // Reliability comes from the summary's flag, not from the table's reliable rows.
      if (it != pivotInfos.end() && it->second && it->second->IsReliableNode) weight += level * t.totalVoteCredit;
    }
    sum += weight;
    out.push_back(sum);
  }
  return out;
}

void PivotState::AdjustByTable(const PivotTable& main, const PivotTable* branch, types::ShardNum shard) {
  branchShard = shard;
  mainTable = main;
  if (branch)
    branchTable = *branch;
  else
    branchTable.reset();
  // The merge came from the previous tables and would otherwise still be served. The selection
  // flags keep their values.
  unsplitTable.reset();
}

// Flips the selection without touching a table, and reports whether either flag changed.
bool PivotState::UseSplitTable(bool split, bool branch) {
  const bool changed = useSplitTable != split || useBranchTable != branch;
  useSplitTable = split;
  useBranchTable = branch;
  return changed;
}

Error PivotState::RemoveEvictedNodes(const std::vector<Address>& evicted, const ReliableHostTest& isReliable) {
  // Leaves early so that an empty list keeps an existing branch table; the path below ends with a
  // single main table and shard 0.
  if (evicted.empty()) return {};
  const std::set<Address> out(evicted.begin(), evicted.end());
  // Built in full from the accounts that pass the filter before AdjustByTable replaces the tables.
  // The summaries themselves stay.
  PivotTable t = GenerateTableByFilter([&out](const Address& a) { return out.count(a) == 0; }, isReliable);
  AdjustByTable(t, nullptr, 0);
  return {};
}

uint32_t PivotState::GetTotalVoteCreditTableSize() const {
  size_t n = mainTable.vctable.size();
  if (branchTable) n += branchTable->vctable.size();
  return static_cast<uint32_t>(n);
}

void PivotState::EnumTotalVoteCreditTable(const std::function<void(uint32_t, const Address&)>& cb) const {
  uint32_t mainEntries = 0;
  if (mainTable.vcindex) {
    // Follows the index, so calls come in address order rather than row order.
    for (const auto& [a, row] : *mainTable.vcindex) cb(row, a);
    mainEntries = static_cast<uint32_t>(mainTable.vcindex->size());
  }
  if (branchTable && branchTable->vcindex)
    for (const auto& [a, row] : *branchTable->vcindex) cb(row + mainEntries, a);
}

// ---------------------------------------------------------------------------
// PivotState: written forms

Error PivotState::Write(types::Writer& w, bool readable) const {
  if (readable && pivotInfos.size() > MaxPivotStateSummaries)
    return util::cerrors::Newf(util::cerrors::E_InvalidArgument, "pivot state: %d summaries do not fit a 16-bit count",
                               pivotInfos.size());
  const auto count = static_cast<uint16_t>(pivotInfos.size());
  if (Error e = types::BinaryWrites(w, round, totalAddedTxCount, checkRound, branchShard, prevLink, count,
                                    branchTable.has_value()))
    return e;
  if (Error e = mainTable.Write(w)) return e;
  if (branchTable)
    if (Error e = branchTable->Write(w)) return e;
  // The hash form stops here with the combined digest, which also fills the cache.
  if (!readable) return types::BinaryWrites(w, PrepareHash());
  // Stands in for a null summary, so that the entries written match the count in the header.
  const PivotSummaryInfo blank;
  for (const Address& a : PrepareAddrs()) {
    if (Error e = types::BinaryWrites(w, a)) return e;
    auto it = pivotInfos.find(a);
    const PivotSummaryInfo* s = it == pivotInfos.end() || !it->second ? &blank : it->second.get();
    if (Error e = s->Write(w)) return e;
  }
  return {};
}

Error PivotState::Read(types::ByteReader& r) {
  *this = PivotState{};
  uint16_t count = 0;
  bool hasBranch = false;
  if (Error e = types::BinaryReads(r, round, totalAddedTxCount, checkRound, branchShard, prevLink, count, hasBranch))
    return e;
  if (Error e = mainTable.Read(r)) return e;
  if (hasBranch) {
    branchTable.emplace();
    if (Error e = branchTable->Read(r)) return e;
  }
  // An address and the smallest summary (two-byte zero amount).
  constexpr uint64_t minEntry = 24 + 4 + 24 + 4 + 2 + 4 + 1;
  // An entry takes at least 63 bytes, so a count of 10 needs 630. Checked before the list is
  // reserved.
  if (Error e = types::CheckListCount(r, count, minEntry)) return e;
  addrs.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    Address a{};
    if (Error e = types::BinaryReads(r, a)) return e;
    auto s = std::make_shared<PivotSummaryInfo>();
    if (Error e = s->Read(r)) return e;
    // The writer lists addresses once each, ascending; anything else would
    // give a state whose hash no writer reproduces.
    if (!addrs.empty() && !(addrs.back() < a))
      return util::cerrors::Newf(util::cerrors::E_InvalidArgument, "pivot state: summary %d out of address order", i);
    // Filled together with the map, so PrepareAddrs finds equal sizes and has nothing to rebuild.
    addrs.push_back(a);
    pivotInfos.emplace(a, std::move(s));
  }
  return {};
}

// Uses the hash form, which leaves out the selection flags, so switching tables does not change
// the hash.
Digest PivotState::CalculateHash() const {
  types::Buffer b;
  if (Write(b, false)) return Digest{};
  return types::GetDigest(b.View());
}

Digest CalculatePivotStateHash(const PivotState* p) { return p ? p->CalculateHash() : Digest{}; }

}  // namespace qc::ledger::account
