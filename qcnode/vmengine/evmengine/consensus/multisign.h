// The multi-signature round over an agreed VM round state (messages 620 to
// 624): the proposers of a VM round commit to nonces in their proposals,
// each of them (an aggregator) broadcasts a co-signer list once the state is
// agreed, listed co-signers reveal their nonces and send partial signatures
// for every accepted list, every node assembles each list's n-of-n EC-Schnorr
// multi-signature, votes 10 s after its first valid one, and the one that
// gathers more than two thirds of the committee weight is written into the
// VM ledger and broadcast.
//
// Runs only while TF_USE_VMRS_MULTI_SIGN is on; the handlers are bound
// whatever the switch says. With the switch off 620 to 623 find no elected
// state and are ignored, and a final result (624) is refused. With it on a
// final result is stored only after the ledger verified the multi-signature
// against the co-signers' committee keys and their weight.
//
// The state belongs to the round-state consensus, which drives it through
// the hooks below and answers the weights through IVmRSMultiSignConsensus.
// A co-signer counts once in a list's weight however often it is named. A
// key answer that comes after the state moved to another height is dropped.
//
// Everything runs on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ecschnorr/ecschnorr.h"
#include "vmengine/evmengine/consensus/multisignmsg.h"
#include "vmengine/evmengine/vmledger/roundstate.h"

namespace qc::vmengine::evmengine {
namespace vmledger {
class VmLedger;
}
}  // namespace qc::vmengine::evmengine

namespace qc::vmengine::evmengine::consensus {

class INodeVC;
using crypto::ecschnorr::ByteVec;

// What the multi-signature round asks of the round-state consensus.
class IVmRSMultiSignConsensus {
 public:
  virtual ~IVmRSMultiSignConsensus() = default;
  virtual int32_t GetTotalCommitteeWeight(types::RoundNum round) = 0;
  virtual int32_t GetCommitteeWeight(const types::Address& addr, types::RoundNum round) = 0;
  // The height of the latest round state as the consensus reports it for
  // the round (getLastRSHash).
  virtual types::BlockHeight getLastRSHeight(types::RoundNum round) = 0;
};

inline constexpr int64_t MultiSignVoteWait = 10'000'000'000;

struct VmRSMultiCosigner {
  ByteVec promise;
  ByteVec nonce;
  bool check = false;
  std::optional<types::VPublicKey> pk;
};

struct VmRSMultiSignCandidate {
  std::vector<types::Address> coSigners;
  std::vector<ByteVec> L;
  ByteVec aggregatedPk;
  ByteVec aggregatedNonce;
  ByteVec c;
  std::map<types::Address, ByteVec> partials;
  ByteVec sign;
  uint8_t sendPartialSign = 1;
  uint8_t makeMultiSign = 1;
  int64_t totalWeight = 0;
  std::map<types::Address, types::VSign> votes;
};

// The elected round state: what the group signs (proposer ‖ written core)
// and the weights of the votes that elected it.
struct VmRSElected {
  types::Bytes message;
  std::map<types::Address, int32_t> voteWeights;
};

struct VmRSMultiSignState {
  types::BlockHeight height = 0;
  types::RoundNum roundA = 0;
  bool stopCollectingPromises = false;
  bool successToMakeSignerList = false;
  bool alreadyBroadcastNonce = false;
  bool finalized = false;
  bool drop = false;
  uint8_t votingState = 0;
  std::map<types::Address, VmRSMultiCosigner> coSigners;
  ByteVec pNonce;
  ByteVec sNonce;
  ByteVec promise;
  std::optional<VmRSElected> elected;
  std::map<types::Address, VmRSMultiSignCandidate> candidates;
  std::map<types::Address, types::Address> votes;
  int32_t totalCommitteeWeight = 0;
};

struct HeightNRound {
  types::BlockHeight height = 0;
  types::RoundNum round = 0;
};

// Writes the promise, or 32 zero bytes when there is none.
Error writePromise(types::Writer& w, const ByteVec& promise);

class VmRSMultiSign {
 public:
  VmRSMultiSign(INodeVC* node, IVmRSMultiSignConsensus* csc);
  ~VmRSMultiSign();
  VmRSMultiSign(const VmRSMultiSign&) = delete;
  VmRSMultiSign& operator=(const VmRSMultiSign&) = delete;

  // Binds the handlers of 620 to 624 (suspended while the engine syncs).
  void BindHandlers();

  void clearMultiSignState(types::BlockHeight height, types::RoundNum round);
  std::pair<bool, Error> prepareVmRSMultiSign(types::BlockHeight height, types::RoundNum round);
  Result<ByteVec> generateNonce4VmRSMultiSign(types::BlockHeight height, types::RoundNum round);
  Error addPromise4VmRSMultiSign(types::RoundNum round, const types::Address& proposer, const ByteVec& promise);
  void stopCollectingPromises4WRSMultiSign(types::BlockHeight height, types::RoundNum round, VmRSElected elected);
  Error broadcastSignerList4VmRSMultiSign(types::RoundNum round);
  std::pair<bool, Error> checkSigners(const std::vector<types::Address>& list);
  // The weight of a co-signer's vote for the elected state: from the votes
  // that elected it here, else from the votes this node's ledger holds for
  // that state since (verified votes of late precommits and of other
  // runners' broadcasts of the agreed state merge there): a proposer whose
  // vote came after this node saw two thirds still counts. None without a
  // vote.
  std::optional<int32_t> electedVoteWeight(const types::Address& voter);

  Error onReceiveCosignerList4VmRSMultiSign(const network::Message& m);
  Error broadcastNonce4VmRSMultiSign(types::BlockHeight height, types::RoundNum round);
  Error onReceiveNonce4VmRSMultiSign(const network::Message& m);
  Error broadcastPartialSign4VmRSMultiSign(types::BlockHeight height, types::RoundNum round,
                                           const types::Address& aggregator, int index);
  Error onReceivePartialSign4VmRSMultiSign(const network::Message& m);
  Error onWaitPartialSign4VmRSMultiSignEnd(const HeightNRound& hr);
  Error voteVmRSMultiSign(types::BlockHeight height, types::RoundNum round);
  Error onReceiveVoting4VmRSMultiSign(const network::Message& m);
  std::pair<bool, Error> addMultiSignVote(const MsgVoteVmRSMultiSign& vote);
  Error writeVmRSMultiSign(const MsgVoteVmRSMultiSign& vote);
  Error broadcastWRSMultiSign(const MsgVoteVmRSMultiSign& vote);
  Error onReceiveVmRSMultiSign(const network::Message& m);

  const VmRSMultiSignState& State() const { return st; }
  VmRSMultiSignState& MutableState() { return st; }

 private:
  // The receive checks shared by 620 to 623 up to the key request; `then`
  // runs with the sender's key once the signature verified.
  template <class M>
  Error receiveChecked(const network::Message& msg, const char* fn, const types::Address M::*sender,
                       const char* noKeyError, bool isVote, std::function<Error(const M&)> then);
  Error sign(types::Bytes msg, types::VSign& out);
  Error onVerifiedCosignerList(const MsgSignerList4VmRSMultiSign& m);
  Error onVerifiedNonce(const MsgNonce4VmRSMultiSign& m);
  Error onVerifiedPartialSign(const MsgPartialSign4VmRSMultiSign& m);
  Error onVerifiedVote(const MsgVoteVmRSMultiSign& m);
  types::Address host() const;
  vmledger::VmLedger* ledger() const;
  vmledger::VmRoundStatePtr latestRS() const;
  // The checked co-signer entry of an address, or none.
  const VmRSMultiCosigner* checkedCosigner(const types::Address& a) const;

  INodeVC* node;
  IVmRSMultiSignConsensus* csc;
  VmRSMultiSignState st;
  std::shared_ptr<int> life_;
};

}  // namespace qc::vmengine::evmengine::consensus
