// The bodies of the six messages of the consensus engine, with the lock
// record and the candidate key they carry. Each travels as the payload of a
// network Message under an id that the owning consensus instance registers.
//
// Binary codec throughout: fixed-width values big-endian, bools and stages
// one byte, shards and rounds four bytes, addresses (24), digests (32),
// validation public keys (33) and signatures (64) raw, byte strings behind a
// 15-bit length, lists behind a 7-bit-group count. The `tag` field takes two
// bytes only while TF_USE_MSG_TAG is on; nothing checks it.
//
// Signatures: a proposal's `sign` covers isPrimaryProposer, shard, proposer,
// nextRound, info and proof; a prevote's covers shard, stage, candidate,
// nextRound and voteSign; a precommit's covers shard, candidate, nextRound,
// voteSign and the carried prevotes (count and entries). Polkas, candidate
// requests and replies carry no signature of their own.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "network/consensus/traits.h"
#include "network/consensus/votes.h"
#include "network/message.h"
#include "types/core/codec.h"

namespace qc::network::consensus {

using types::MsgTag;

// A candidate as requests and the request guards name it: 32 bytes of key,
// then 4 bytes of round.
struct CandidateKey {
  Digest Candidate{};
  RoundNum NextRound = 0;

  Error write(Writer& w) const { return types::BinaryWrites(w, Candidate, NextRound); }
  Error read(ByteReader& r) { return types::BinaryReads(r, Candidate, NextRound); }
  auto operator<=>(const CandidateKey&) const = default;
};
inline constexpr uint64_t CandidateKeySize = 36;

// The engine's lock: the candidate that passed a prevote stage, and that
// stage. A null Cand means unlocked.
struct LockedCandidate {
  CandidatePtr Cand;
  VoteStage Stage = 0;

  // The Candidate form (with every stage and vote it holds), then Stage.
  // Read replaces Cand with a fresh candidate before reading it.
  Error Write(Writer& w, IWriteVoteObject& tr) const;
  Error Read(ByteReader& r, IReadVoteObject& tr);

  // The votes of the locked stage as ledger vote records (the stage's voter
  // map is created if missing); empty when unlocked.
  std::vector<ledger::roundstate::VoteInfo> GetValidatorList();
  // The locked candidate's sub-proposers, addresses only.
  std::vector<ledger::roundstate::SubProposer> GetSubProposerList() const;
};

struct msgProposeState final : network::IMarshal {
  MsgTag tag;
  bool isPrimaryProposer = false;
  ShardNum shard = 0;
  Address proposer{};
  RoundNum nextRound = 0;
  BinData info;   // the proposal payload
  BinData proof;  // the qualification proof
  VSign sign{};

  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
  // The signed form, in a fresh buffer.
  Bytes serialize() const;
};

struct msgPrevoteState final : network::IMarshal {
  MsgTag tag;
  ShardNum shard = 0;
  VoteStage stage = 0;
  Digest candidate{};
  RoundNum nextRound = 0;
  VSign voteSign{};  // over Serialize (round, object, forPrecommit false)
  Address sender{};
  VSign sign{};

  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
  Bytes serialize() const;
};

struct msgPrecommitState final : network::IMarshal {
  MsgTag tag;
  ShardNum shard = 0;
  Digest candidate{};
  RoundNum nextRound = 0;
  VSign voteSign{};                      // over Serialize (round, object, forPrecommit true)
  std::vector<ledger::roundstate::VoteInfo> votes;  // the justifying prevotes, 90 bytes each; last on the wire
  VoteStage stage = 0;                  // the prevote stage of the justification
  Address sender{};
  VSign sign{};

  Error Marshal(Writer& w) const override;
  // A vote count whose entries would pass the bytes left is refused before
  // any entry is read.
  Error Unmarshal(ByteReader& r);
  Bytes serialize() const;
};

// The lock sent to the peers that should learn it. Writing and reading the
// vote object need the hooks, so it is no IMarshal by itself. For sending,
// state may refer to the engine's live lock without owning it (an aliasing
// pointer with no owner): the message then carries what the lock holds when
// it is written.
struct msgInformPolka {
  ShardNum shard = 0;
  std::shared_ptr<LockedCandidate> state;

  Error marshalWithTraits(Writer& w, IWriteVoteObject& tr) const;
  // Allocates a fresh LockedCandidate before reading.
  Error unmarshalWithTraits(ByteReader& r, IReadVoteObject& tr);
};

// The IMarshal that sends a polka: writes msg with tr.
struct marshalAdaptor final : network::IMarshal {
  msgInformPolka msg;
  IWriteVoteObject* tr = nullptr;

  marshalAdaptor() = default;
  marshalAdaptor(msgInformPolka m, IWriteVoteObject* t) : msg(std::move(m)), tr(t) {}
  Error Marshal(Writer& w) const override;
};

struct msgRequestCandidate final : network::IMarshal {
  MsgTag tag;
  VPublicKey senderVKey{};  // the requester's validation public key
  CandidateKey key;

  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReplyCandidate final : network::IMarshal {
  MsgTag tag;
  IVoteObjectCodec* tr = nullptr;  // writes and reads the object; not on the wire
  VoteObjectPtr state;
  bool backup = false;
  bool blank = false;
  BinData vrfProof;

  // Wire order: tag, backup, blank, vrfProof, then the object through tr.
  Error Marshal(Writer& w) const override;
  // tr must be set first.
  Error Unmarshal(ByteReader& r);
};

}  // namespace qc::network::consensus
