/*
 * Turns the shard committee's vote object and the proposer's proof to bytes and back, and derives
 * from the vote object its key, its signing text, its blank twin and its log text. The full vote
 * form and the propose info share the same two list helpers, so they differ only in the leading
 * proposer. Key and signing text cover proposer and core alone; the previous votes and
 * sub-proposers travel with the object but change neither. Functions here keep no state between
 * calls, and read failures come back as errors.
 */
#include "node/localproc/consensus/rsrecords.h"

#include "util/strfmt/strfmt.h"

namespace qc::node::localproc::consensus {

namespace {

Error writeRSCandLists(types::Writer& w, const std::vector<VoteInfo>& votes, const std::vector<SubProposer>& subs) {
  if (Error err = types::BinaryWriteSlice(w, votes, [](types::Writer& ww, const VoteInfo& v) { return v.Write(ww); }))
    return err;
  return types::BinaryWriteSlice(w, subs, [](types::Writer& ww, const SubProposer& s) { return s.Write(ww); });
}

// Fills s step by step, so an error can leave it half filled; both callers then drop the object
// and return only the error. The order core, votes, sub-proposers must match the writers.
Error readRSCandBody(types::ByteReader& r, RSCandState& s) {
  auto core = std::make_shared<RSCore>();
  if (Error err = core->Read(r)) return err;
  s.Core = std::move(core);
  // The minimum bounds the count by the bytes left: a claimed count of 3 needs at least 270 more
  // bytes.
  if (Error err = types::BinaryReadSlice(r, s.PrevVotes, RSCandListMinElemSize,
                                         [](types::ByteReader& rr, VoteInfo& v) { return v.Read(rr); }))
    return err;
  return types::BinaryReadSlice(r, s.PrevSubProposers, RSCandListMinElemSize,
                                [](types::ByteReader& rr, SubProposer& sp) { return sp.Read(rr); });
}

}  // namespace

bool RSCandState::IsBlank() const {
  // A missing core counts as blank, but only together with the default proposer.
  return Proposer == Address{} && (!Core || Core->AcctHash == types::BlankDigest);
}

ledger::roundstate::RoundState RSCandState::ToRoundState() const {
  ledger::roundstate::RoundState rs;
  if (Core) rs.Core = *Core;
  rs.Proposer = Proposer;
  return rs;
}

const RSCandState* AsRSCandState(const network::consensus::VoteObjectPtr& obj) {
  // Yields null for a null obj as well, so callers need a single check.
  return dynamic_cast<const RSCandState*>(obj.get());
}

Error WriteRSCandState(types::Writer& w, const RSCandState& s) {
  // Checked before the first write, so a missing core leaves w untouched.
  if (!s.Core) return types::ErrNilValue("RSCore");
  if (Error err = types::BinaryWrites(w, s.Proposer)) return err;
  if (Error err = s.Core->Write(w)) return err;
  return writeRSCandLists(w, s.PrevVotes, s.PrevSubProposers);
}

Result<RSCandStatePtr> ReadRSCandState(types::ByteReader& r) {
  auto s = std::make_shared<RSCandState>();
  if (Error err = types::BinaryReads(r, s->Proposer)) return err;
  if (Error err = readRSCandBody(r, *s)) return err;
  return s;
}

Result<Bytes> WriteProposeInfo(const RSCore& core, const std::vector<VoteInfo>& prevVotes,
                               const std::vector<SubProposer>& prevSubPros) {
  types::Buffer w;
  if (Error err = core.Write(w)) return err;
  if (Error err = writeRSCandLists(w, prevVotes, prevSubPros)) return err;
  return w.Take();
}

Result<RSCandStatePtr> ReadProposeInfo(const Address& proposer, ByteView info) {
  types::BytesReader r(info);
  auto s = std::make_shared<RSCandState>();
  // The info does not carry the proposer, so the caller's address completes the object.
  s->Proposer = proposer;
  if (Error err = readRSCandBody(r, *s)) return err;
  return s;
}

bool RSCandHasShortSubProposer(const RSCandState& s) {
  for (const SubProposer& sp : s.PrevSubProposers)
    if (types::AddressSize + types::MinByteSliceSize + sp.VrfProof.size() < RSCandListMinElemSize) return true;
  return false;
}

Digest RSCandStateKey(const RSCandState& s) { return s.ToRoundState().CalculateHash(); }

Bytes SerializeRSCandState(const RSCandState& s, bool forPrecommit) {
  Bytes buf;
  ledger::roundstate::SerializeRSInfo(buf, s.Proposer, s.Core ? *s.Core : RSCore{});
  // The extra byte makes the two texts differ, so a signature for one stage does not verify for
  // the other.
  if (forPrecommit) buf.push_back(1);
  return buf;
}

RSCandStatePtr MakeBlankRSCandState(const RSCandState& base) {
  auto blank = std::make_shared<RSCandState>();
  auto core = std::make_shared<RSCore>();
  if (base.Core) {
    const RSCore& b = *base.Core;
    core->NextRound = b.NextRound;
    core->TotalShardSupply = b.TotalShardSupply;
    core->TotalUnactivatedBalance = b.TotalUnactivatedBalance;
    core->PrevLink = b.PrevLink;
    core->PrevNextRound = b.PrevNextRound;
    core->PruneRound = b.PruneRound;
    // The incentive record itself is not copied; the hash steps back to the link that record
    // holds, or stays as in the base when there is none.
    core->IncentiveHash = b.Incentive ? b.Incentive->PrevLink : b.IncentiveHash;
  }
  // Set even when the base has no core, so WriteRSCandState accepts the twin.
  blank->Core = std::move(core);
  blank->PrevVotes = base.PrevVotes;
  blank->PrevSubProposers = base.PrevSubProposers;
  return blank;
}

std::string RSCandStateDesc(const Digest& key, const RSCandState& s) {
  const RSCore core = s.Core ? *s.Core : RSCore{};
  return util::strfmt::Sprintf(
      "PrevRound=%d  best Proposer=%.2x  totalHeight=(%d) totalShardSupply=%s totalUnactivatedBalance=%d hash=%.2x "
      "PrevLink=%.2x",
      core.PrevNextRound, key, core.TotalAddedTxCount, core.TotalShardSupply.String(),
      core.TotalUnactivatedBalance, core.AcctHash, core.PrevLink);
}

Error ProposerProof::Write(types::Writer& w) const {
  return types::BinaryWrites(w, SelectedCount, types::BinData(VrfHash), types::BinData(VrfProof));
}

Error ProposerProof::Read(types::ByteReader& r) {
  // Staged in locals: a failed read leaves VrfHash and VrfProof unchanged, though SelectedCount
  // may already be overwritten.
  types::BinData h, p;
  if (Error err = types::BinaryReads(r, SelectedCount, h, p)) return err;
  VrfHash = std::move(h);
  VrfProof = std::move(p);
  return {};
}

Result<ProposerProof> ReadProposerProof(ByteView proof) {
  types::BytesReader r(proof);
  ProposerProof p;
  if (Error err = p.Read(r)) return err;
  return p;
}

std::string MakeSortitionSeedText(const Digest& seedHash, RoundNum round, const types::Currency& totalStake) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string s = "&";
  // 65 is the "&" plus 64 hex digits of a 32-byte digest; the rest is room for round and stake,
  // and longer text still fits by growing.
  s.reserve(65 + 24);
  for (uint8_t b : seedHash) {
    s.push_back(hexDigits[b >> 4]);
    s.push_back(hexDigits[b & 0xf]);
  }
  // Round 255 gives ",ff,", without padding.
  s += util::strfmt::Sprintf(",%x,", round);
  s += totalStake.HexString();
  return s;
}

}  // namespace qc::node::localproc::consensus
