/*
 * Turns round-state records into bytes and back, and derives their hashes, equality tests and
 * independent copies from those bytes and fields. RoundState writes its RSCore first, and the core
 * writes its optional IncentiveInfo last, so a change of field order in one Write must be matched
 * in its Read and alters the hashes built on it. IncentiveHash ties a core to its incentive
 * record, while PrevLink enters the link hash and so ties a round to the one before it. Errors
 * from the codec are passed up at once, which can leave a half-read object behind.
 */
#include "ledger/roundstate/roundstate.h"

#include <algorithm>

#include "util/assert/assert.h"

namespace qc::ledger::roundstate {

namespace {

Digest digestOf(const types::Bytes& b) { return types::GetDigest(b); }

// Writes the count, then Owner and Height for each key, the order in which IncentiveInfo::Read
// takes them back.
template <class V>
Error writeRetireKeys(Writer& w, const std::vector<V>& keys) {
  if (Error e = types::WriteCount7(w, keys.size())) return e;
  for (const auto& k : keys)
    if (Error e = types::BinaryWrites(w, k.Owner, k.Height)) return e;
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// IncentiveInfo

Error IncentiveInfo::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, Round, TotalIncentive, TotalVoteCastCount, StartRound, EndRound, NewEpoch,
                                    NewEpochRound, PivotSummaryHash, PivotStake, EvictedStake, PivotVoteCredit,
                                    SplitShard, SplitTrial, EvictToUnstableIndex, NewEpochPivotStateHash,
                                    NewEpochShardPivotStateHash, PrevIncentiveRound, PrevLink))
    return e;
  // The plane is written only under the flag. A plane held while SplitShard is false is therefore
  // neither stored nor covered by CalculateHash.
  if (SplitShard)
    if (Error e = types::BinaryWriteOptional(w, SplitPlane, types::IWriteFn)) return e;
  if (Error e = types::BinaryWriteFlatSlice(w, EvictNodes)) return e;
  return writeRetireKeys(w, RetireAccounts);
}

Error IncentiveInfo::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, Round, TotalIncentive, TotalVoteCastCount, StartRound, EndRound, NewEpoch,
                                   NewEpochRound, PivotSummaryHash, PivotStake, EvictedStake, PivotVoteCredit,
                                   SplitShard, SplitTrial, EvictToUnstableIndex, NewEpochPivotStateHash,
                                   NewEpochShardPivotStateHash, PrevIncentiveRound, PrevLink))
    return e;
  // Drops a plane left from earlier use of this object, because the branch below does not touch
  // the field when SplitShard is false.
  SplitPlane.reset();
  if (SplitShard)
    if (Error e = types::BinaryReadOptional(r, SplitPlane, types::IReadFn)) return e;
  if (Error e = types::BinaryReadFlatSlice(r, EvictNodes)) return e;
  uint64_t n = 0;
  if (Error e = types::ReadCount7(r, n)) return e;
  RetireAccounts.clear();
  // The count comes from the input, so it is checked against the 28-byte entry size before resize
  // allocates for it. A count of 1000, for example, stands for 28,000 bytes of keys.
  if (Error e = types::CheckListCount(r, n, RetireTxKeySize)) return e;
  RetireAccounts.resize(static_cast<size_t>(n));
  for (auto& k : RetireAccounts)
    if (Error e = types::BinaryReads(r, k.Owner, k.Height)) return e;
  return {};
}

Digest IncentiveInfo::CalculateHash() const {
  types::Buffer b;
  // A failed write gives a default Digest rather than an error, so callers cannot tell the failure
  // from the return value alone.
  if (Write(b)) return Digest{};
  return types::GetDigest(b.View());
}

// Compares by value: two null pointers are equal, one null is not, and planes are compared by
// content rather than by pointer. List order matters for EvictNodes and RetireAccounts. The two
// new-epoch state hashes count only when withNewEpochStateHash is set.
bool IncentiveInfoEqual(const IncentiveInfo* a, const IncentiveInfo* b, bool withNewEpochStateHash) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (a->Round != b->Round || a->TotalIncentive.Cmp(b->TotalIncentive) != 0 ||
      a->TotalVoteCastCount != b->TotalVoteCastCount || a->StartRound != b->StartRound || a->EndRound != b->EndRound ||
      a->NewEpoch != b->NewEpoch || a->NewEpochRound != b->NewEpochRound ||
      a->PivotSummaryHash != b->PivotSummaryHash || a->PivotStake.Cmp(b->PivotStake) != 0 ||
      a->EvictedStake.Cmp(b->EvictedStake) != 0 || a->PivotVoteCredit != b->PivotVoteCredit ||
      a->SplitShard != b->SplitShard || a->SplitTrial != b->SplitTrial ||
      a->PrevIncentiveRound != b->PrevIncentiveRound || a->PrevLink != b->PrevLink)
    return false;
  if ((a->SplitPlane != nullptr) != (b->SplitPlane != nullptr)) return false;
  if (a->SplitPlane && !a->SplitPlane->Equal(*b->SplitPlane)) return false;
  if (a->EvictNodes != b->EvictNodes) return false;
  if (a->RetireAccounts.size() != b->RetireAccounts.size()) return false;
  for (size_t i = 0; i < a->RetireAccounts.size(); ++i)
    if (!(a->RetireAccounts[i] == b->RetireAccounts[i])) return false;
  if (withNewEpochStateHash && (a->NewEpochPivotStateHash != b->NewEpochPivotStateHash ||
                                a->NewEpochShardPivotStateHash != b->NewEpochShardPivotStateHash))
    return false;
  return true;
}

bool IncentiveInfo::Equal(const IncentiveInfo* other, bool withNewEpochStateHash) const {
  return IncentiveInfoEqual(this, other, withNewEpochStateHash);
}

std::shared_ptr<IncentiveInfo> IncentiveInfo::deepCopy() const {
  auto c = std::make_shared<IncentiveInfo>(*this);
  // The copy constructor shares the plane through its shared_ptr, so a separate Point4 is made to
  // keep later changes from showing in both records.
  if (SplitPlane) c->SplitPlane = std::make_shared<util::bigmath::Point4>(*SplitPlane);
  return c;
}

// ---------------------------------------------------------------------------
// RSCore

Error RSCore::Write(Writer& w) const {
  if (Error e = types::BinaryWrites(w, NextRound, AcctHash, TotalAddedTxCount, TotalShardSupply,
                                    TotalUnactivatedBalance, RecvHash, ExpressTxRefHash, DirHash, VmPreviewHash,
                                    PrevLink, PrevNextRound, PruneRound, IncentiveHash))
    return e;
  return types::BinaryWriteOptional(w, Incentive, types::IWriteFn);
}

Error RSCore::Read(ByteReader& r) {
  if (Error e = types::BinaryReads(r, NextRound, AcctHash, TotalAddedTxCount, TotalShardSupply, TotalUnactivatedBalance,
                                   RecvHash, ExpressTxRefHash, DirHash, VmPreviewHash, PrevLink, PrevNextRound,
                                   PruneRound, IncentiveHash))
    return e;
  Error err = types::BinaryReadOptional(r, Incentive, types::IReadFn);
  // With no previous hash at hand, only the match between IncentiveHash and the record just read
  // can be tested. The link to the earlier incentive is tested when the state is pushed.
  if (!err && Incentive) util::assert::Should(CheckIncentiveHash(nullptr), "invalid incentive hash");
  return err;
}

bool RSCore::EqualWithoutPrevLink(const RSCore& o) const {
  return NextRound == o.NextRound && AcctHash == o.AcctHash && TotalAddedTxCount == o.TotalAddedTxCount &&
         TotalShardSupply.Cmp(o.TotalShardSupply) == 0 && TotalUnactivatedBalance == o.TotalUnactivatedBalance &&
         RecvHash == o.RecvHash && ExpressTxRefHash == o.ExpressTxRefHash && DirHash == o.DirHash &&
         VmPreviewHash == o.VmPreviewHash && PrevNextRound == o.PrevNextRound && PruneRound == o.PruneRound &&
         IncentiveHash == o.IncentiveHash && IncentiveInfoEqual(Incentive.get(), o.Incentive.get(), true);
}

// Keeps the incentive chain. Without a record the hash must carry over unchanged; with one,
// IncentiveHash must be the record's own hash and the record's PrevLink must equal the previous
// hash. For example, after hash A, a round without a record keeps A, and a round with a new record
// of hash B must hold B and link to A. A null prev skips the comparison with the earlier round.
bool RSCore::CheckIncentiveHash(const Digest* prev) const {
  if (!Incentive) return !prev || IncentiveHash == *prev;
  if (IncentiveHash != Incentive->CalculateHash()) return false;
  return !prev || Incentive->PrevLink == *prev;
}

// ---------------------------------------------------------------------------
// RoundState

types::Bytes& SerializeRSInfo(types::Bytes& buf, const Address& proposer, const RSCore& core) {
  types::Buffer b;
  (void)b.Write(types::ByteView(proposer.data(), proposer.size()));
  (void)core.Write(b);
  const types::Bytes& d = b.Data();
  // Appends instead of replacing, so CalculateMerkleSiblingHash can add votes to the same buffer.
  buf.insert(buf.end(), d.begin(), d.end());
  return buf;
}

Error RoundState::Write(Writer& w) const {
  if (Error e = Core.Write(w)) return e;
  if (Error e = types::BinaryWriteSlice(w, Validators, types::IWriteFn)) return e;
  // A state without votes is refused, but its core and zero count have already gone to the writer,
  // so output from a failed call must be discarded.
  if (Validators.empty()) return Error::Text("invalid validator");
  if (Error e = types::BinaryWrites(w, Proposer)) return e;
  return types::BinaryWriteSlice(w, SubProposers, types::IWriteFn);
}

Error RoundState::Read(ByteReader& r) {
  if (Error e = Core.Read(r)) return e;
  if (Error e = types::BinaryReadSlice(r, Validators, VoteInfoSize, types::IReadFn)) return e;
  // A record without votes ends here, so the proposer and sub-proposers are reset first to keep
  // old values from surviving in a reused object.
  Proposer = Address{};
  SubProposers.clear();
  if (Validators.empty()) return {};
  if (Error e = types::BinaryReads(r, Proposer)) return e;
  return types::BinaryReadSlice(r, SubProposers, SubProposerMinSize, types::IReadFn);
}

// Votes and sub-proposers stay out of this hash, so it does not change as late votes are merged.
Digest RoundState::CalculateHash() const {
  types::Bytes buf;
  return digestOf(SerializeRSInfo(buf, Proposer, Core));
}

Digest RoundState::CalculateMerkleSiblingHash() const {
  types::Bytes buf;
  SerializeRSInfo(buf, Proposer, Core);
  std::vector<types::Bytes> votes, subs;
  // Each vote becomes its own byte string so that sorting moves whole records.
  for (const auto& v : Validators) {
    types::Buffer b;
    (void)v.Write(b);
    votes.push_back(b.Take());
  }
  for (const auto& s : SubProposers) {
    types::Buffer b;
    (void)s.Write(b);
    subs.push_back(b.Take());
  }
  // Ascending by address (the first 24 bytes); the rest breaks ties so that
  // the stored order never matters.
  std::sort(votes.begin(), votes.end());
  std::sort(subs.begin(), subs.end());
  for (const auto& v : votes) buf.insert(buf.end(), v.begin(), v.end());
  for (const auto& s : subs) buf.insert(buf.end(), s.begin(), s.end());
  return digestOf(buf);
}

Digest RoundState::CalculateLinkHash() const {
  // The sibling hash covers the votes, so two holders of the same core but different vote sets get
  // different link hashes. PushRoundState has to allow for this.
  const Digest s = CalculateMerkleSiblingHash();
  return types::GetSumDigest(
      {types::ByteView(s.data(), s.size()), types::ByteView(Core.PrevLink.data(), Core.PrevLink.size())});
}

std::pair<bool, RoundNum> RoundState::IsEpochChanged() const {
  // The presence of an incentive record is what marks an epoch change; the round returned is its
  // StartRound.
  if (Core.Incentive) return {true, Core.Incentive->StartRound};
  return {false, 0};
}

RoundState RoundState::DeepCopy() const {
  RoundState c = *this;
  // The plain copy above shares the incentive record, so it is replaced by its own deep copy; the
  // vectors are already separate.
  if (Core.Incentive) c.Core.Incentive = Core.Incentive->deepCopy();
  return c;
}

}  // namespace qc::ledger::roundstate
