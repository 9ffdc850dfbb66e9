/*
 * Turns world round states into bytes and back, and derives the hashes that chain one record to
 * the next. The state hash covers the written form of the core, so a change of field order in
 * WRSCore::Write changes the hashes as well as the format. SigHash ties the votes to the record:
 * the hash functions refresh it while votes are attached and otherwise use the stored value, so a
 * record hashes alike with or without its votes. getWRS relies on this when it joins a record with
 * votes stored apart from it.
 */
#include "ledger/world/worldinfo_wrs.h"

#include <algorithm>

namespace qc::ledger::world {

using roundstate::VoteInfo;
using store::LedgerStorageWorld;
using types::Address;
using types::ByteReader;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::Writer;

// ---------------------------------------------------------------------------
// WRSCore

Error WRSCore::Write(Writer& w) const {
  // Checked before the first byte goes out, so a refused core leaves nothing in the writer. The
  // link has no presence flag of its own: with JumpDist 3 and no link, the reader would take the
  // next 32 bytes, meant for RoundDiffs, as the link.
  if ((JumpDist != 0) != JumpLink.has_value()) return Error::Text("invalid jump link");
  if (Error e = types::BinaryWrites(w, Height, NextRound, TotalTxCount, TotalSupply, TotalUnactivatedBalance, RootHash,
                                    GlobalInfoHash, AddShardRound, FeeLevel, JumpDist, PrevLink, PrevNextRound))
    return e;
  if (JumpLink)
    if (Error e = types::BinaryWrites(w, *JumpLink)) return e;
  return RoundDiffs.Write(w);
}

Error WRSCore::Read(ByteReader& r) {
  // Fields are read straight into this object, so a failure part way leaves a mix of new and old
  // values.
  if (Error e = types::BinaryReads(r, Height, NextRound, TotalTxCount, TotalSupply, TotalUnactivatedBalance, RootHash,
                                   GlobalInfoHash, AddShardRound, FeeLevel, JumpDist, PrevLink, PrevNextRound))
    return e;
  // A reused object may still hold a link; kept beside JumpDist 0, it would make the next Write
  // fail.
  JumpLink.reset();
  if (JumpDist != 0) {
    Digest d{};
    if (Error e = types::BinaryReads(r, d)) return e;
    JumpLink = d;
  }
  return RoundDiffs.Read(r);
}

bool WRSCore::Equal(const WRSCore& o) const {
  // Cores that compare equal here can still differ in state hash, because the hash covers Height.
  return NextRound == o.NextRound && TotalTxCount == o.TotalTxCount && TotalSupply.Cmp(o.TotalSupply) == 0 &&
         TotalUnactivatedBalance == o.TotalUnactivatedBalance && RootHash == o.RootHash &&
         GlobalInfoHash == o.GlobalInfoHash && AddShardRound == o.AddShardRound && PrevLink == o.PrevLink &&
         PrevNextRound == o.PrevNextRound && RoundDiffs.IsEqual(o.RoundDiffs) && JumpDist == o.JumpDist &&
         FeeLevel == o.FeeLevel && JumpLink == o.JumpLink;
}

// ---------------------------------------------------------------------------
// WRSSignInfo

Error WRSSignInfo::Write(Writer& w) const { return types::BinaryWriteSlice(w, Validators, types::IWriteFn); }

Error WRSSignInfo::Read(ByteReader& r) {
  std::vector<VoteInfo> v;
  // WrsVoteSize is 24 + 2 + 64 = 90, the written size of one vote. With it a count that the
  // remaining bytes cannot hold is refused up front.
  if (Error e = types::BinaryReadSlice(r, v, WrsVoteSize, types::IReadFn)) return e;
  // The votes are checked in a temporary, so Validators keeps its old content when reading fails.
  WRSSignInfo tmp{std::move(v)};
  if (tmp.HasDuplicateVoter()) return Error::Text("duplicated voter");
  Validators = std::move(tmp.Validators);
  return {};
}

Digest WRSSignInfo::CalculateHash() const { return CalculateValidatorsHash(Validators); }

bool WRSSignInfo::HasDuplicateVoter() const {
  std::vector<const Address*> voters;
  voters.reserve(Validators.size());
  for (const VoteInfo& v : Validators) voters.push_back(&v.Voter);
  // Sorting brings votes of one voter side by side, so a single pass finds them. Only pointers
  // move; the order of Validators stays.
  std::sort(voters.begin(), voters.end(), [](const Address* a, const Address* b) { return *a < *b; });
  return std::adjacent_find(voters.begin(), voters.end(),
                            [](const Address* a, const Address* b) { return *a == *b; }) != voters.end();
}

const VoteInfo* WRSSignInfo::FindVote(const Address& voter) const {
  for (const VoteInfo& v : Validators)
    if (v.Voter == voter) return &v;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Hashes

Digest CalculateWRSHash(const WRSCore& core) {
  types::Buffer b;
  // A core that Write refuses gives the all-zero digest instead of an error.
  if (core.Write(b)) return Digest{};
  return types::GetDigest(b.View());
}

Digest CalculateValidatorsHash(const std::vector<VoteInfo>& votes) {
  std::vector<const VoteInfo*> sorted;
  sorted.reserve(votes.size());
  for (const VoteInfo& v : votes) sorted.push_back(&v);
  // Votes listed as 4, 1, 3 or as 3, 4, 1 are both hashed as 1, 3, 4. Votes of the same voter
  // would keep their list order, and the hash would depend on it.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const VoteInfo* a, const VoteInfo* b) { return a->Voter < b->Voter; });
  types::DigestBuilder h;
  for (const VoteInfo* v : sorted) {
    types::Buffer b(WrsVoteSize);
    (void)v->Write(b);
    h.Write(b.View());
  }
  return h.Sum();
}

Digest CalculateWRSObjHash(WorldRoundState& wrs) {
  Digest h = CalculateWRSHash(wrs.Core);
  // Must come before SigHash is mixed in, or votes assigned directly to SigInfo would not count.
  // It changes the record, hence the non-const parameter.
  wrs.RefreshSigHash();
  h = types::GetSumDigest({types::ByteView(h), types::ByteView(wrs.SigHash)});
  return types::GetSumDigest({types::ByteView(h), types::ByteView(wrs.Core.RootHash)});
}

Digest CalculateWRSLinkHash(const WorldRoundStatePtr& wrs) {
  if (!wrs) return Digest{};
  // The chain code comes back through WrsHsmtTraits to CalculateWRSObjHash, so this call too may
  // update SigHash in the shared record.
  return WrsChain::CalculateObjLinkHash(wrs);
}

// ---------------------------------------------------------------------------
// WorldRoundState

Error WorldRoundState::Write(Writer& w, bool writeSigInfo) const {
  if (Error e = Core.Write(w)) return e;
  // Asking for votes is not enough: a record that has none falls back to flag 0 and its hash.
  const bool withVotes = writeSigInfo && SigInfo;
  if (Error e = types::BinaryWrites(w, withVotes)) return e;
  if (withVotes) return SigInfo->Write(w);
  // Computed afresh when votes are present, since this const method cannot refresh a SigHash that
  // lags behind them.
  const Digest h = SigInfo ? SigInfo->CalculateHash() : SigHash;
  return types::BinaryWrites(w, h);
}

Error WorldRoundState::Read(ByteReader& r) {
  if (Error e = Core.Read(r)) return e;
  uint8_t flag = 0;
  if (Error e = types::BinaryReads(r, flag)) return e;
  if (flag == 1) {
    auto si = std::make_shared<WRSSignInfo>();
    if (Error e = si->Read(r)) return e;
    // Set only after the whole list was accepted; on an error SigInfo and SigHash stay as they
    // were, though Core is already replaced.
    SigInfo = std::move(si);
    SigHash = SigInfo->CalculateHash();
    return {};
  }
  if (flag != 0) return Error::Text("invalid sign info flag");
  SigInfo.reset();
  return types::BinaryReads(r, SigHash);
}

Digest WorldRoundState::CalculateHash() const { return CalculateWRSHash(Core); }

Digest WorldRoundState::CalculateLinkHash() {
  RefreshSigHash();
  // A shared_ptr with an empty owner points at this object without owning it, so a record on the
  // stack is not deleted when the pointer goes away.
  return WrsChain::CalculateObjLinkHash(std::shared_ptr<WorldRoundState>(std::shared_ptr<WorldRoundState>(), this));
}

void WorldRoundState::RefreshSigHash() {
  // Without votes the stored value stays, as nothing else here records what they were. SetSigInfo
  // with null therefore keeps the hash of the dropped votes.
  if (SigInfo) SigHash = SigInfo->CalculateHash();
}

void WorldRoundState::SetSigInfo(std::shared_ptr<WRSSignInfo> si) {
  SigInfo = std::move(si);
  RefreshSigHash();
}

int WorldRoundState::GetShardCount() const {
  int n = Core.RoundDiffs.GetCount();
  // The added shard counts before it has an entry of its own: with 4 entries and AddShardRound
  // 130, NextRound 130 gives 5 and 129 gives 4. Values 0 and 1 add nothing.
  if (Core.AddShardRound >= 2 && Core.NextRound >= Core.AddShardRound) ++n;
  return n;
}

int WorldRoundState::GetRoundDiff(ShardNum shard) const {
  // The bound is the number of entries, not GetShardCount: with 4 entries and a count of 5, shard
  // 4 gives -1.
  if (shard < 0 || shard >= Core.RoundDiffs.GetCount()) return -1;
  return Core.RoundDiffs.GetDiff(shard);
}

std::shared_ptr<WorldRoundState> WorldRoundState::DeepCopy() const {
  auto c = std::make_shared<WorldRoundState>(*this);
  // Copying the struct copies only the pointer, so without this step both records would share one
  // vote list.
  if (SigInfo) c->SigInfo = std::make_shared<WRSSignInfo>(*SigInfo);
  return c;
}

Error WriteWRSWithSignFunc(Writer& w, const WorldRoundState& wrs) { return wrs.Write(w, true); }

WorldRoundStatePtr getWRS(RoundNum round, RoundNum signRound, const LedgerStorageWorld& storage) {
  Result<WorldRoundState> rec = storage.worldRoundStateStorage.Read<WorldRoundState>(round);
  if (!rec.ok()) return nullptr;
  auto wrs = std::make_shared<WorldRoundState>(std::move(*rec));
  if (round >= signRound) {
    Result<WRSSignInfo> si = storage.wrsSignStorage.Read<WRSSignInfo>(round);
    // Votes that do not hash to the stored SigHash would change the record's
    // link hash: they are left out like an unreadable entry.
    if (si.ok() && si->CalculateHash() == wrs->SigHash && !si->HasDuplicateVoter())
      wrs->SigInfo = std::make_shared<WRSSignInfo>(std::move(*si));
  }
  return wrs;
}

}  // namespace qc::ledger::world
