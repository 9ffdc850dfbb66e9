// The consensus state of a VM engine: the committee of contract runners
// (each with the round it entered and may leave) and the candidates that
// asked to join, each with the signed votes of committee members.
//
// Weight of a member at round r: r - enterRound capped at 100 while it is
// valid (enterRound <= r, and r < leaveRound unless leaveRound is 0); 0 for
// anyone else. A candidate is admitted once its voters hold at least three
// quarters of the committee's weight; it enters at the round of the state
// that admits it (so it weighs 0 there). Total weight 0 admits only into an
// empty committee (bootstrap).
//
// Every vote is a signature of a member's validation key over
// SerializeVmRunnerInfo(candidate, candidate key); votes are kept sorted by
// voter, one per voter. Votes of a received snapshot are verified against
// the keys of the committee they are merged into; votes that do not verify
// or come from no member are dropped.
//
// Stored in the etc table, both keys in one batch, ascending by address
// (big-endian integers): "cmt" = per member addr (24) ‖ vpkey (33) ‖
// enterRound (4) ‖ leaveRound (4); "cand" = per candidate addr (24) ‖ vpkey
// (33) ‖ vote count (2) ‖ per vote voter (24) ‖ signature (64).
// Snapshot form: round (4) ‖ member count (4) ‖ candidate count (4) ‖ the
// member records ‖ the candidate records.
//
// No locks: used on the engine's processing thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/keys/validationkey.h"
#include "vmengine/evmengine/vmledger/ledger.h"

namespace qc::vmengine::evmengine::vmledger {

using types::VPublicKey;
using types::VSign;

inline constexpr size_t VmRunnerRecordSize = 65;
inline constexpr size_t VmCandidateMinSize = 59;
inline constexpr size_t VmrVoteSize = 88;
inline constexpr int32_t MaxVoteWeight = 100;
inline const char* const EtcCommittee = "cmt";
inline const char* const EtcCandidates = "cand";

inline const Error ErrInvalidVSign = Error::Text("invalid vsign");

struct vmRunnerPair {
  Address addr{};
  VPublicKey vpkey{};
  RoundNum enterRound = 0;
};

struct vmRunnerInfo {
  vmRunnerPair runner;
  RoundNum enterRound = 0;
  RoundNum leaveRound = 0;
  bool isValidAt(RoundNum r) const { return enterRound <= r && (leaveRound == 0 || r < leaveRound); }
  Error write(Writer& w) const;
  Error read(ByteReader& r);
};

struct VmrVoteInfo {
  Address Addr{};
  VSign Signature{};
  bool operator==(const VmrVoteInfo&) const = default;
};

struct vmrCandidateInfo {
  vmRunnerPair runner;
  std::vector<VmrVoteInfo> votes;
  bool stored = false;  // read back from the store (keeps its runner)
  Error write(Writer& w) const;
  Error read(ByteReader& r);
};

struct VmCStateSnapshot {
  RoundNum round = 0;
  std::vector<vmRunnerInfo> committee;
  std::vector<vmrCandidateInfo> candidates;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  Digest CalculateHash() const;
};

// addr ‖ vpkey: what a member signs to vote for a runner.
types::Bytes SerializeVmRunnerInfo(const Address& addr, const VPublicKey& vpkey);

// A record of the state ("cmt", "cand") in the ledger's table `etc` that
// does not read: the error naming it, the table and why.
Error CStateRecordUnread(const ledger::store::EtcStorage& etc, const char* key, const Error& why);

class VmConsensusState {
 public:
  void Init(VmLedger& ledger);
  void Reset();
  // Reads the members and candidates back; records not stored read as none.
  // A record that does not read (the store fails to read it, or it does not
  // decode) is the error naming it: nothing of either is taken, and until
  // a snapshot of the runners' state is applied (ApplySnapshot) the state
  // takes no registration, vote or admission and writes nothing over the
  // records (Unread).
  Error ReadData();
  const Error& Unread() const { return unread; }

  int32_t GetVoteWeight(const Address& addr, RoundNum round) const;
  int32_t GetTotalVoteWeight(RoundNum round) const;
  bool IsContractRunnerNode(const Address& addr, RoundNum round) const;
  std::optional<VPublicKey> GetCommitteeVPublicKey(RoundNum round, const Address& addr) const;
  std::optional<VPublicKey> GetCandidateVPublicKey(RoundNum round, const Address& addr) const;
  Error RegisterCandidate(RoundNum round, const Address& addr, const VPublicKey& vpkey);
  Error AddVoteToCandidate(RoundNum round, const Address& addr, const VPublicKey& vpkey, RoundNum enterRound,
                           const Address& voter, const VPublicKey& voterKey, const VSign& voterSign);
  // Counts the stored votes of every candidate again at the round (the
  // members' weights grow round by round) and admits those that now carry
  // three quarters of the committee's weight; the admitted, in address order.
  std::vector<Address> AdmitCandidates(RoundNum round);
  Error EnumCandidates(const std::function<Error(const Address&, RoundNum, const std::vector<VmrVoteInfo>&)>& cb) const;
  std::shared_ptr<VmCStateSnapshot> GetSnapshot(RoundNum round) const;
  Error ApplySnapshot(const VmCStateSnapshot& snapshot);
  Digest CalculateRootHash(RoundNum round) const { return GetSnapshot(round)->CalculateHash(); }

  std::string DebugPrintCommittee() const;
  std::string DebugGetDumpAtRound(RoundNum round) const;
  std::string Format(char verb) const;

  std::map<Address, vmRunnerInfo> committee;
  std::map<Address, vmrCandidateInfo> candidates;
  ledger::store::EtcStorage* storage = nullptr;
  // The one runner an empty committee admits (the engine's creator); none:
  // whoever is voted for first.
  std::optional<Address> firstMember;

  int32_t getTotalVotes(const std::vector<VmrVoteInfo>& votes, RoundNum round) const;
  // Both lists taken sorted by voter; one entry per voter.
  static std::vector<VmrVoteInfo> mergeVoteInfo(std::vector<VmrVoteInfo> mine, std::vector<VmrVoteInfo> given);
  // Members and candidates in one batch of the etc table; the records'
  // error, writing nothing, while they did not read (Unread).
  Error writeState() const;
  // writeState, a refusal of the store logged (naming the table): the
  // state in memory stays as changed and is written whole at the next
  // write.
  Error persist() const;
  // Admits the candidate when its stored votes carry enough weight at the
  // round; false when it stays a candidate (or is none).
  bool admitIfCounted(const Address& addr, RoundNum round);
  Error readCommittee();
  Error readCandidates();
  // Why the stored records did not read at the last ReadData; empty once
  // they did, or once a snapshot took their place.
  Error unread;
};

// Makes the state's committee the one the ledger weighs round-state votes
// with: member keys answered at once (none for anyone else). The ledger holds
// the state weakly: once it is gone, no key and no weight.
void BindConsensusStateToLedger(const std::shared_ptr<VmConsensusState>& state, VmLedger& ledger);

}  // namespace qc::vmengine::evmengine::vmledger
