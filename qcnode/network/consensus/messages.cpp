/*
 * Each message body is turned into wire bytes by Marshal and back by Unmarshal, and the two must
 * list the same fields in the same order, since nothing on the wire names a field. The serialize
 * methods build the shorter byte string that a signature covers. Bodies holding a vote object also
 * need a hook object: a polka passes it down through LockedCandidate to Candidate, while a
 * candidate reply holds it as a member. The first error ends a read or write, so the target or the
 * writer may then be partly filled.
 */
#include "network/consensus/messages.h"

namespace qc::network::consensus {

using ledger::roundstate::VoteInfoSize;

// ---------------------------------------------------------------------------
// Lock record.

Error LockedCandidate::Write(Writer& w, IWriteVoteObject& tr) const {
  if (!Cand) return types::ErrNilValue("Candidate");
  if (Error err = Cand->Write(w, tr)) return err;
  return types::BinaryWrites(w, Stage);
}

Error LockedCandidate::Read(ByteReader& r, IReadVoteObject& tr) {
  // After a failed read Cand is non-null but may be half filled, and Stage still has its earlier
  // value, so the caller must drop the record.
  Cand = std::make_shared<Candidate>();
  if (Error err = Cand->Read(r, tr)) return err;
  return types::BinaryReads(r, Stage);
}

std::vector<ledger::roundstate::VoteInfo> LockedCandidate::GetValidatorList() {
  std::vector<ledger::roundstate::VoteInfo> out;
  if (!Cand) return out;
  const VotesInfoMap& voters = Cand->GetVotes(Stage);
  out.reserve(voters.size());
  for (const auto& [voter, vote] : voters) {
    // Null votes are skipped, so the list can be shorter than the voter map.
    if (!vote) continue;
    ledger::roundstate::VoteInfo vi;
    vi.Voter = voter;
    // The ledger record has 16 bits for the weight, so higher bits are dropped: 65597 (65536 + 61)
    // becomes 61.
    vi.Weight = static_cast<uint16_t>(static_cast<uint64_t>(vote->Weight) & 0xFFFF);
    vi.Sign = vote->Signature;
    out.push_back(vi);
  }
  return out;
}

std::vector<ledger::roundstate::SubProposer> LockedCandidate::GetSubProposerList() const {
  std::vector<ledger::roundstate::SubProposer> out;
  if (!Cand) return out;
  out.reserve(Cand->GetSubProposers().size());
  for (const SubProposerInfo& s : Cand->GetSubProposers()) {
    ledger::roundstate::SubProposer sp;
    sp.Proposer = s.Proposer;
    out.push_back(std::move(sp));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Proposal.

Error msgProposeState::Marshal(Writer& w) const {
  return types::BinaryWrites(w, tag, isPrimaryProposer, shard, proposer, nextRound, info, proof, sign);
}

Error msgProposeState::Unmarshal(ByteReader& r) {
  return types::BinaryReads(r, tag, isPrimaryProposer, shard, proposer, nextRound, info, proof, sign);
}

// The signature is computed over these bytes, so sign itself stays out. The tag stays out too,
// which keeps a signature valid whichever way the tag switch is set.
Bytes msgProposeState::serialize() const {
  types::Buffer b;
  (void)types::BinaryWrites(b, isPrimaryProposer, shard, proposer, nextRound, info, proof);
  return b.Take();
}

// ---------------------------------------------------------------------------
// Prevote.

Error msgPrevoteState::Marshal(Writer& w) const {
  return types::BinaryWrites(w, tag, shard, stage, candidate, nextRound, voteSign, sender, sign);
}

Error msgPrevoteState::Unmarshal(ByteReader& r) {
  return types::BinaryReads(r, tag, shard, stage, candidate, nextRound, voteSign, sender, sign);
}

// The sender is not part of this form: two members casting the same vote with the same voteSign
// sign identical bytes.
Bytes msgPrevoteState::serialize() const {
  types::Buffer b;
  (void)types::BinaryWrites(b, shard, stage, candidate, nextRound, voteSign);
  return b.Take();
}

// ---------------------------------------------------------------------------
// Precommit.

Error msgPrecommitState::Marshal(Writer& w) const {
  // The list is written after the fixed fields, although votes is declared before stage, sender
  // and sign.
  if (Error err = types::BinaryWrites(w, tag, shard, candidate, nextRound, voteSign, stage, sender, sign)) return err;
  return types::BinaryWriteSlice(w, votes, types::IWriteFn);
}

Error msgPrecommitState::Unmarshal(ByteReader& r) {
  if (Error err = types::BinaryReads(r, tag, shard, candidate, nextRound, voteSign, stage, sender, sign)) return err;
  // VoteInfoSize is the size of one entry, which lets the count be checked against the bytes left:
  // a count of 3 needs 270 bytes and fails if 180 remain.
  return types::BinaryReadSlice(r, votes, VoteInfoSize, types::IReadFn);
}

// Unlike Marshal, this leaves out stage and sender, so changing either does not invalidate sign.
Bytes msgPrecommitState::serialize() const {
  types::Buffer b;
  (void)types::BinaryWrites(b, shard, candidate, nextRound, voteSign);
  (void)types::BinaryWriteSlice(b, votes, types::IWriteFn);
  return b.Take();
}

// ---------------------------------------------------------------------------
// Polka.

Error msgInformPolka::marshalWithTraits(Writer& w, IWriteVoteObject& tr) const {
  // A missing state fails before anything is written, but a state with a null Cand fails after the
  // shard has gone out.
  if (!state) return types::ErrNilValue("LockedCandidate");
  if (Error err = types::BinaryWrites(w, shard)) return err;
  return state->Write(w, tr);
}

Error msgInformPolka::unmarshalWithTraits(ByteReader& r, IReadVoteObject& tr) {
  if (Error err = types::BinaryReads(r, shard)) return err;
  state = std::make_shared<LockedCandidate>();
  return state->Read(r, tr);
}

// IMarshal passes just a writer, so the adaptor keeps the hooks and hands them on here.
Error marshalAdaptor::Marshal(Writer& w) const {
  if (tr == nullptr) return types::ErrNilValue("IWriteVoteObject");
  return msg.marshalWithTraits(w, *tr);
}

// ---------------------------------------------------------------------------
// Candidate request and reply.

Error msgRequestCandidate::Marshal(Writer& w) const {
  if (Error err = types::BinaryWrites(w, tag, senderVKey)) return err;
  return key.write(w);
}

Error msgRequestCandidate::Unmarshal(ByteReader& r) {
  if (Error err = types::BinaryReads(r, tag, senderVKey)) return err;
  return key.read(r);
}

Error msgReplyCandidate::Marshal(Writer& w) const {
  if (tr == nullptr) return types::ErrNilValue("IVoteObjectCodec");
  if (!state) return types::ErrNilValue("IVoteObject");
  if (Error err = types::BinaryWrites(w, tag, backup, blank, vrfProof)) return err;
  return tr->WriteVoteObject(w, state);
}

Error msgReplyCandidate::Unmarshal(ByteReader& r) {
  if (tr == nullptr) return types::ErrNilValue("IVoteObjectCodec");
  if (Error err = types::BinaryReads(r, tag, backup, blank, vrfProof)) return err;
  Result<VoteObjectPtr> obj = tr->ReadVoteObject(r);
  if (!obj.ok()) return obj.error();
  // A null object counts as a failure, so state is non-null after each successful read. On failure
  // state keeps its old value, though the flags and proof may already be overwritten.
  if (!*obj) return types::ErrNilValue("IVoteObject");
  state = std::move(*obj);
  return {};
}

}  // namespace qc::network::consensus
