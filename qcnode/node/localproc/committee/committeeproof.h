// Member proofs of the shard's round-state committee channel.
//
// Every node whose host sits on the shard's committee joins one fast channel
// per shard (kind CHKIND_RS_COMMITTEE) and proves its seat with a member
// proof over its member id (the channel DNA, signed as 4 big-endian bytes).
// The channel's environment proof is the round concerned (4 bytes,
// big-endian).
//
// Ring form (TF_USE_RS_RINGSIGN on), binary codec:
//   ring signature (Count15 length + bytes), shard (4, signed),
//   sign round (4), committee list (Count7 + 24-byte addresses, ascending).
// The ring is the validation keys of the listed accounts at the sign round,
// in list order.
// Owner form (switch off): exactly 92 bytes: the validation signature (64),
// the shard (4), the signer's host account (24).
//
// Proof making and checking reach the ledger, the committee weights and the
// world info through small interfaces, so that the same code serves the node
// and the tests. Everything runs on the node's processing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::node::localproc::committee {

using network::netsub::nodeid::ChMemberID;
using types::Address;
using types::ByteView;
using types::Bytes;
using types::RoundNum;
using types::ShardNum;
using types::VPublicKey;

// The kind's name in channel log lines.
inline constexpr char RSCommitteeKindName[] = "RS__CMT";
inline constexpr size_t OwnerMemberProofSize = 92;

// "<<SHARD:%d:RS COMMITTEE CHANNEL>>" with the shard in decimal.
std::string CommitteeChannelSeed(ShardNum shard);

// The environment proof of a round: its 4 big-endian bytes.
Bytes MakeRoundEnvProof(RoundNum round);
// The round of an environment proof; the codec's error when it is short.
Result<RoundNum> ReadRoundEnvProof(ByteView envProof);

// The signed message of a member proof: the member id, 4 bytes big-endian.
std::array<uint8_t, 4> MemberIdMessage(ChMemberID dna);

struct CommitteeRingProof {
  types::VRingSign RingSign;
  ShardNum Shard = -1;
  RoundNum SignRound = 0;
  std::vector<Address> Committee;
};

struct CommitteeOwnerProof {
  types::VSign Sign{};
  ShardNum Shard = -1;
  Address Owner{};
};

Result<Bytes> encodeCommitteeChannelMemberProof(const types::VRingSign& ringSign, ShardNum shard, RoundNum signRound,
                                                const std::vector<Address>& committee);
// On a failure in the first three fields: shard -1, sign round 0, an empty
// list and the error; a failure in the list keeps the three fields read.
Error decodeCommitteeChannelMemberProof(ByteView proof, CommitteeRingProof& out);

Bytes encodeCommitteeOwnerProof(const CommitteeOwnerProof& p);
// Exactly 92 bytes, else an error.
Error decodeCommitteeOwnerProof(ByteView proof, CommitteeOwnerProof& out);

// What checking a member proof needs of the node.
class ICommitteeProofVerifyEnv {
 public:
  virtual ~ICommitteeProofVerifyEnv() = default;
  virtual ShardNum GetLocalShard() = 0;
  // (exists, sibling shard) of a recent split of the local shard.
  virtual std::pair<bool, ShardNum> GetLocalSiblingShard() = 0;
  // The lowest of the committee rounds in force at the round (at least 1).
  virtual RoundNum GetCommitteeBottomRound(RoundNum round) = 0;
  // The account's shard committee weight at the round is above 0.
  virtual bool IsShardCommittee(const Address& addr, RoundNum round, ShardNum shard) = 0;
  // The validation keys of the listed accounts at the round, in list order.
  virtual Error FindVpkList(RoundNum round, const std::vector<Address>& list, std::vector<VPublicKey>& keys) = 0;
  // The account's validation key for the round, or none.
  virtual std::optional<VPublicKey> ReqAccountValidateKey(const Address& addr, RoundNum round) = 0;
  // For the log line of a proof of another shard.
  virtual Bytes LogNodeId() = 0;
  virtual std::optional<Address> GetHost() = 0;
};

// The kind's member verifier: calls result exactly once, before returning.
// ringForm selects the proof form (the node passes TF_USE_RS_RINGSIGN).
void VerifyCommitteeChannelMemberProof(ICommitteeProofVerifyEnv& env, bool ringForm, ChMemberID dna, ByteView proof,
                                       ByteView envProof, const std::function<void(bool)>& result);

// What making a member proof needs of the node.
class ICommitteeProofMakeEnv : public ICommitteeProofVerifyEnv {
 public:
  // The host's committee weight in the local ledger at the round is above 0.
  virtual bool IsCommittee(const Address& addr, RoundNum round) = 0;
  virtual bool HasAccountAtRound(const Address& addr, RoundNum round) = 0;
  virtual const types::VSecretKey* GetHostValidateSecretKey() = 0;
  // (committee accounts in ascending order, sign round): the latest round at
  // or below the round, within the committee window, whose committee holds
  // the host.
  virtual Error GetNewCommitteeListFor(const Address& host, RoundNum round, std::vector<Address>& list,
                                       RoundNum& signRound) = 0;
  // FindVpkList with the host's position in the list (-1 when absent).
  virtual Error FindVpkListWithIndex(RoundNum round, const std::vector<Address>& list, const Address& host,
                                     std::vector<VPublicKey>& keys, int& hostIndex) = 0;
};

// The proof maker of the committee channel join: a fresh proof while the
// host sits on the committee at the environment round, else the old proof
// while it still verifies. Errors: "no host @makeCommitteeChannelMemberProof"
// (code 44), "no qualification @makeCommitteeChannelMemberProof", "no account
// at this round (ledger is not normal)", "host is not in committee", and
// those of signing.
Result<Bytes> MakeCommitteeChannelMemberProof(ICommitteeProofMakeEnv& env, bool ringForm, ChMemberID dna,
                                              ByteView envProof, ByteView oldProof);

}  // namespace qc::node::localproc::committee
