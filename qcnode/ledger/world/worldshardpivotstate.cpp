/*
 * Answers questions about vote credits and reliable hosts from a shard's pivot states, and keeps
 * the per-shard list of those states hash-linked. A lookup takes a round, finds the state in
 * effect through the incentive records, then picks the main, branch or joined table by comparing
 * the planned branch shard with the shard count. New states pass through acceptPivotState, which
 * compares hashes taken over the written form, so a change to Write also changes the links and
 * announcements that are checked here. The ShardInfo and WorldInfo methods at the end wrap these
 * free functions and turn a lost shard or state into an error, a zero or a null.
 */
#include "ledger/world/worldshardpivotstate.h"

#include "ledger/world/worldinfo.h"

#include <algorithm>

#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using store::ShardsStorage;
using types::Digest;

namespace {

// Shared by write and checkSize, so a table that passes checkSize before installing is not later
// refused by write for its length. 65535 entries pass and 65536 are refused.
Error checkVCTableSize(const shardVCTable& t) {
  if (t.vctable.size() <= MaxVCTableEntries) return {};
  return Error::Text(util::strfmt::Sprintf("too many vote credits: %d>%d", t.vctable.size(), MaxVCTableEntries));
}

}  // namespace

// The binary search relies on reliableHosts being ascending; read enforces this, while code that
// fills the list by hand has to keep it.
bool shardVCTable::isReliableIndex(uint32_t i) const {
  return std::binary_search(reliableHosts.begin(), reliableHosts.end(), i);
}

// An address missing from the table is simply not reliable; there is no separate error for it.
bool shardVCTable::isReliableNodeHost(const Address& addr) const {
  auto it = vcindex.find(addr);
  return it != vcindex.end() && isReliableIndex(it->second);
}

// Inverts vcindex in one pass. A position that no address maps to keeps a zero address, and an
// index beyond the table is skipped, so the result has exactly as many entries as vctable.
std::vector<Address> shardVCTable::addressesByIndex() const {
  std::vector<Address> out(vctable.size());
  for (const auto& [addr, i] : vcindex)
    if (i < out.size()) out[i] = addr;
  return out;
}

Error shardVCTable::write(Writer& w) const {
  if (Error e = checkVCTableSize(*this)) return e;
  const std::vector<Address> byIndex = addressesByIndex();
  // The size check above has to come first: it is what makes this narrowing to 16 bits lossless.
  if (Error e = types::WriteCount7(w, static_cast<uint16_t>(vctable.size()))) return e;
  for (size_t i = 0; i < vctable.size(); ++i)
    if (Error e = types::BinaryWrites(w, byIndex[i], vctable[i])) return e;
  return types::BinaryWriteFlatSlice(w, reliableHosts);
}

// Replaces the whole table. An error returns at once and leaves what was filled up to that point,
// so the contents are usable only after success.
Error shardVCTable::read(ByteReader& r) {
  vctable.clear();
  vcindex.clear();
  reliableHosts.clear();
  uint64_t count = 0;
  if (Error e = types::ReadCount7(r, count)) return e;
  if (count > 0) {
    // Compares the claimed count with the bytes left before the resize below, so a short input
    // cannot demand a huge allocation. Five records need 5*28 = 140 bytes.
    if (Error e = types::CheckListCount(r, count, VCTableRecordSize)) return e;
    if (count > MaxVCTableEntries)
      return Error::Text(util::strfmt::Sprintf("too many vote credits: %d>%d", count, MaxVCTableEntries));
    vctable.resize(static_cast<size_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
      Address addr{};
      if (Error e = types::BinaryReads(r, addr, vctable[i])) return e;
      // emplace does not overwrite, so a repeated address is noticed here; accepting it would
      // leave one index without an address.
      if (!vcindex.emplace(addr, i).second) return Error::Text("duplicate vote credit address");
    }
  }
  if (Error e = types::BinaryReadFlatSlice(r, reliableHosts)) return e;
  for (size_t i = 0; i < reliableHosts.size(); ++i) {
    // Requires strictly rising indices inside the table, so a repeat is refused too. With three
    // entries {2, 1} fails at i = 1; with one entry {1} fails at i = 0.
    if (reliableHosts[i] >= vctable.size() || (i > 0 && reliableHosts[i] <= reliableHosts[i - 1]))
      return Error::Text("invalid reliable hosts");
  }
  return {};
}

const shardVCTable& ShardPivotState::getUnsplitTable() const {
  if (unsplitTable) return *unsplitTable;
  // Starts from a copy of the main table, so without a branch table the result equals the main
  // table.
  auto joined = std::make_shared<shardVCTable>(mainTable);
  if (branchTable) {
    const uint32_t m = static_cast<uint32_t>(mainTable.vctable.size());
    const uint32_t total = mainTable.totalVoteCredit();
    // Branch credits are cumulative from zero and must continue from the main total. Main {5, 8}
    // and branch {2, 6} give {5, 8, 10, 14}, which keeps the own credits 2 and 4 as differences.
    for (uint32_t v : branchTable->vctable) joined->vctable.push_back(total + v);
    // Branch indices move up by the main table's length. An address present in both tables keeps
    // its main index, because emplace leaves an existing key alone.
    for (const auto& [addr, i] : branchTable->vcindex) joined->vcindex.emplace(addr, m + i);
    // Main indices lie below m, so appending the shifted branch indices keeps the list ascending
    // for the binary search.
    for (uint32_t i : branchTable->reliableHosts) joined->reliableHosts.push_back(m + i);
  }
  unsplitTable = std::move(joined);
  return *unsplitTable;
}

const shardVCTable& ShardPivotState::chooseTable(ShardNum totalShardCount, bool useBranch) const {
  if (!branchTable) return mainTable;
  // Shards are numbered from 0, so branchShard 4 exists once the count is 5. At count 4 the split
  // is still ahead and useBranch has no effect.
  if (branchShard < totalShardCount) return useBranch ? *branchTable : mainTable;
  return getUnsplitTable();
}

std::tuple<const std::vector<uint32_t>&, const std::map<Address, uint32_t>&, std::vector<Address>>
ShardPivotState::GetVoteCreditTable(ShardNum totalShardCount, bool useBranch) const {
  const shardVCTable& t = chooseTable(totalShardCount, useBranch);
  // The first two elements refer into this state, or into its cached joined table, and must not
  // outlive it or a later Read. The address list is a fresh vector.
  return {t.vctable, t.vcindex, t.addressesByIndex()};
}

bool ShardPivotState::isReliableNodeHost(const Address& addr, ShardNum totalShardCount, bool useBranch) const {
  return chooseTable(totalShardCount, useBranch).isReliableNodeHost(addr);
}

size_t ShardPivotState::getReliableNodeHostCount(ShardNum totalShardCount, bool useBranch) const {
  return chooseTable(totalShardCount, useBranch).reliableHosts.size();
}

std::vector<uint32_t> ShardPivotState::MakeEmergencyVoteCreditTable(unsigned level, ShardNum totalShardCount,
                                                                    bool useBranch) const {
  const shardVCTable& t = chooseTable(totalShardCount, useBranch);
  const uint32_t total = t.totalVoteCredit();
  // Level is capped at 4. With a total of 10, level 7 gives a bonus of 40 for a reliable host.
  const uint32_t bonus = std::min(level, 4u) * total;
  std::vector<uint32_t> out(t.vctable.size());
  uint32_t sum = 0;
  for (size_t i = 0; i < t.vctable.size(); ++i) {
    // The bonus goes onto the entry's own credit and the sum is rebuilt, since adding it to a
    // cumulative value would not carry over to later entries. Credits 5, 3, 2 with index 1
    // reliable and a bonus of 40 give 5, 48, 50.
    uint32_t weight = t.ownCredit(i);
    if (t.isReliableIndex(static_cast<uint32_t>(i))) weight += bonus;
    sum += weight;
    out[i] = sum;
  }
  return out;
}

Error ShardPivotState::checkSize() const {
  if (Error e = checkVCTableSize(mainTable)) return e;
  if (branchTable) return checkVCTableSize(*branchTable);
  return {};
}

// The branch flag goes out before the tables because Read needs it to know whether a second table
// follows. The joined table is not written, so building it leaves the hash unchanged.
Error ShardPivotState::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, round, branchShard, prevLink, branchTable != nullptr)) return e;
  if (Error e = types::BinaryWriteFlatSlice(w, addrs)) return e;
  if (Error e = mainTable.write(w)) return e;
  if (branchTable) return branchTable->write(w);
  return {};
}

Error ShardPivotState::Read(ByteReader& r) {
  // Drops the joined table first; it was built from the old tables and would otherwise keep
  // answering for them.
  unsplitTable.reset();
  branchTable.reset();
  bool hasBranch = false;
  if (Error e = types::BinaryReads(r, round, branchShard, prevLink, hasBranch)) return e;
  if (Error e = types::BinaryReadFlatSlice(r, addrs)) return e;
  if (Error e = mainTable.read(r)) return e;
  if (!hasBranch) return {};
  auto branch = std::make_shared<shardVCTable>();
  if (Error e = branch->read(r)) return e;
  // The branch table is attached only after it has been read in full, so a failed read leaves
  // none.
  branchTable = std::move(branch);
  return {};
}

// Serialises the state again on each call; nothing is cached, so loops over states pay for it each
// time.
Digest ShardPivotState::CalculateHash() const {
  types::Buffer buf;
  (void)Write(buf);
  return types::GetDigest(buf.View());
}

namespace detail {

using types::Digest;

void checkConvertLink(RoundNum round, const Digest& prevLink) {
  // Round 1 must have a blank link and other rounds must not; either mismatch trips the assertion.
  util::assert::Should((prevLink == types::BlankDigest) == (round == 1), "");
}
}  // namespace detail

const ShardPivotState* findEpochPivotState(const std::vector<IncentiveInfo>& incentives,
                                           const std::vector<ShardPivotState>& pivotStates, RoundNum round) {
  RoundNum pivotRound = 0;
  for (const IncentiveInfo& inc : incentives) {
    // Records run newest first, so the first match is the latest epoch begun by this round. With
    // epochs starting at 32, 22 and 12, round 31 selects the record for 22 and its EndRound.
    if (inc.NewEpochRound <= round) {
      pivotRound = inc.EndRound;
      break;
    }
  }
  for (const ShardPivotState& ps : pivotStates)
    if (ps.round == pivotRound) return &ps;
  return nullptr;
}

Error acceptPivotState(const std::vector<IncentiveInfo>& incentives, std::vector<ShardPivotState>& pivotStates,
                       const ShardPivotState* p) {
  if (p == nullptr) return {};
  if (incentives.empty()) return Error::Text("empty incentive info");
  const Digest h = p->CalculateHash();
  const Digest& announced = incentives.front().NewEpochShardPivotStateHash;
  // The newest announcement is already installed, so p can only be that same state again. It is
  // asserted and nothing is inserted.
  if (!pivotStates.empty() && announced == pivotStates.front().CalculateHash()) {
    util::assert::Should(h == announced, "unknown pivot state");
    return {};
  }
  const bool isAnnounced = std::any_of(incentives.begin(), incentives.end(),
                                       [&h](const IncentiveInfo& inc) { return inc.NewEpochShardPivotStateHash == h; });
  // An empty list takes its first state without an announcement, as there is nothing yet to link
  // it to.
  if (!isAnnounced && !pivotStates.empty()) return Error::Text("hash mismatch");
  if (!pivotStates.empty() && p->prevLink != pivotStates.front().CalculateHash())
    return util::cerrors::New(util::cerrors::E_PrevLinkMismatched);
  if (Error e = p->checkSize()) return e;
  // The new state goes in front, so the trim to three drops the oldest.
  pivotStates.insert(pivotStates.begin(), *p);
  if (pivotStates.size() > 3) pivotStates.resize(3);
  return {};
}

bool pivotChainValid(const RoundState* rs, const std::vector<IncentiveInfo>& incentives,
                     const std::vector<ShardPivotState>& pivotStates) {
  if (rs == nullptr || incentives.empty() || pivotStates.empty()) return false;
  // Skips records newer than the round state. If that skips them all, the search returns to the
  // newest one and the hash comparison below decides.
  size_t first = 0;
  while (first < incentives.size() && incentives[first].Round > rs->Core.NextRound) ++first;
  if (first == incentives.size()) first = 0;
  if (incentives[first].CalculateHash() != rs->Core.IncentiveHash) return false;
  for (size_t i = first + 1; i < incentives.size(); ++i)
    if (incentives[i].CalculateHash() != incentives[i - 1].PrevLink) return false;
  const IncentiveInfo& inc = incentives[first];
  // Same idea for pivot states: those past the chosen record's EndRound are skipped, since an
  // older record announces an older state.
  size_t firstPS = 0;
  while (firstPS < pivotStates.size() && pivotStates[firstPS].round > inc.EndRound) ++firstPS;
  if (firstPS == pivotStates.size()) firstPS = 0;
  for (size_t i = firstPS + 1; i < pivotStates.size(); ++i)
    if (pivotStates[i].CalculateHash() != pivotStates[i - 1].prevLink) return false;
  return pivotStates[firstPS].CalculateHash() == inc.NewEpochShardPivotStateHash;
}

// ---------------------------------------------------------------------------
// A shard's pivot states and the world-wide questions

const ShardPivotState* ShardInfo::GetEpochPivotState(RoundNum round) const {
  return findEpochPivotState(incentives, pivotStates, round);
}

Error ShardInfo::updatePivotState(const ShardPivotState* p) { return acceptPivotState(incentives, pivotStates, p); }

bool ShardInfo::CheckPivotStateValid(RoundNum round, const ShardsStorage& st) {
  if (rsChunks.GetChunkCount() == 0 || incentives.empty() || pivotStates.empty()) return false;
  // The latest round state serves when it does not lie past round - 1; otherwise an earlier one is
  // searched for.
  RoundStatePtr rs = latestVRS && round - 1 >= latestVRS->Core.NextRound ? latestVRS : searchVRS(round - 1, st);
  return pivotChainValid(rs.get(), incentives, pivotStates);
}

Error WorldInfo::UpdateShardPivotState(ShardNum shard, const ShardPivotState* p) {
  ShardInfo* si = GetShardInfo(shard);
  if (!si) return util::cerrors::New(util::cerrors::E_InvalidShard);
  if (Error e = si->updatePivotState(p)) return e;
  (void)storeShardInfo(shard);
  return {};
}

std::pair<bool, Error> WorldInfo::IsReliableNodeHostAtShard(ShardNum shard, const Address& addr, RoundNum round) {
  ShardInfo* si = GetShardInfo(shard);
  if (!si) return {false, util::cerrors::New(util::cerrors::E_InvalidShard)};
  const ShardPivotState* ps = si->GetEpochPivotState(round);
  if (!ps) return {false, util::cerrors::New(util::cerrors::E_NoPivotState)};
  return {ps->isReliableNodeHost(addr, GetTotalShardCount(), IsBranchShard(shard, round)), {}};
}

bool WorldInfo::IsReliableNodeHost(const Address& addr, RoundNum round) {
  const ShardNum n = GetTotalShardCountAtRound(round);
  for (ShardNum s = 0; s < n; ++s) {
    auto [ok, err] = IsReliableNodeHostAtShard(s, addr, round);
    // A shard that cannot answer counts as a no and the scan goes on. The genesis address is
    // accepted only after the shards have been asked.
    if (ok && !err) return true;
  }
  return genesisAddr && *genesisAddr == addr;
}

size_t WorldInfo::GetReliableNodeCountAtShard(ShardNum shard, RoundNum round) {
  ShardInfo* si = GetShardInfo(shard);
  if (!si) return 0;
  const ShardPivotState* ps = si->GetEpochPivotState(round);
  if (!ps) return 0;
  return ps->getReliableNodeHostCount(GetTotalShardCount(), IsBranchShard(shard, round));
}

size_t WorldInfo::GetTotalReliableNodeCount(RoundNum round) {
  size_t total = 0;
  const ShardNum n = GetTotalShardCountAtRound(round);
  for (ShardNum s = 0; s < n; ++s) total += GetReliableNodeCountAtShard(s, round);
  return total;
}

}  // namespace qc::ledger::world
