// Records of the shard round-state consensus: the object the shard committee
// votes on (RSCandState) with its wire form and its blank twin, the propose
// info a proposer sends, the proposer's sortition proof and the seed text of
// the sortition.
//
// Wire forms (binary codec, integers big-endian):
//   vote object:   Proposer (24), RSCore, PrevVotes (Count7 list of
//                  VoteInfo), PrevSubProposers (Count7 list of SubProposer);
//   propose info:  the same without the leading Proposer;
//   proposer proof: selected count (4), VRF hash and VRF proof (Count15
//                  byte strings).
// Both lists are read with a minimum element size of 90 bytes, so a count is
// checked against the bytes left before anything is allocated.
//
// Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "network/consensus/traits.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/currency.h"
#include "types/core/digest.h"
#include "util/cerrors/error.h"

namespace qc::node::localproc::consensus {

using ledger::roundstate::RSCore;
using ledger::roundstate::SubProposer;
using ledger::roundstate::VoteInfo;
using types::Address;
using types::Bytes;
using types::ByteView;
using types::Digest;
using types::RoundNum;

// Minimum written size of a list element of the vote object.
inline constexpr uint64_t RSCandListMinElemSize = 90;

struct RSCandState final : network::consensus::IVoteObject {
  Address Proposer{};
  std::shared_ptr<RSCore> Core;
  std::vector<VoteInfo> PrevVotes;
  std::vector<SubProposer> PrevSubProposers;

  // Blank: the accounts hash is the blank digest and the proposer blank.
  bool IsBlank() const;
  // The round state of the core and proposer, without votes.
  ledger::roundstate::RoundState ToRoundState() const;
};
using RSCandStatePtr = std::shared_ptr<RSCandState>;

// The object behind an engine vote object; null for another type.
const RSCandState* AsRSCandState(const network::consensus::VoteObjectPtr& obj);

Error WriteRSCandState(types::Writer& w, const RSCandState& s);
Result<RSCandStatePtr> ReadRSCandState(types::ByteReader& r);

// The propose info: core, previous votes, previous sub-proposers.
Result<Bytes> WriteProposeInfo(const RSCore& core, const std::vector<VoteInfo>& prevVotes,
                               const std::vector<SubProposer>& prevSubPros);
// Reads a propose info into an object of the given proposer.
Result<RSCandStatePtr> ReadProposeInfo(const Address& proposer, ByteView info);

// True when a previous sub-proposer is written in fewer bytes than the list
// minimum (a short or empty VRF proof): such a record does not read back
// when that list ends its buffer.
bool RSCandHasShortSubProposer(const RSCandState& s);

// The candidate key: BLAKE2b-256 of the written proposer and core.
Digest RSCandStateKey(const RSCandState& s);
// The text votes sign: the written proposer and core, with a byte 1 appended
// for a precommit.
Bytes SerializeRSCandState(const RSCandState& s, bool forPrecommit);
// The blank twin that voters can choose against the base object.
RSCandStatePtr MakeBlankRSCandState(const RSCandState& base);
// "PrevRound=%d  best Proposer=%.2x  totalHeight=(%d) ..." for log lines.
std::string RSCandStateDesc(const Digest& key, const RSCandState& s);

struct ProposerProof {
  uint32_t SelectedCount = 0;
  Bytes VrfHash;
  Bytes VrfProof;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};
Result<ProposerProof> ReadProposerProof(ByteView proof);

// The sortition seed: "&<seed hash hex>,<round hex>,<total stake hex>",
// lower-case hexadecimal, total stake in base units.
std::string MakeSortitionSeedText(const Digest& seedHash, RoundNum round, const types::Currency& totalStake);

}  // namespace qc::node::localproc::consensus
