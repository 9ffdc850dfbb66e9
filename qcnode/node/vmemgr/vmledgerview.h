// The manager's view of the node's local shard ledger: engine and contract
// accounts, engine blocks and their shard proofs, results recorded into the
// receive lists, the activations and rewards the ledger builds, and the
// confirmed leads of contract accounts.
#pragma once

#include <map>
#include <memory>

#include "node/vmemgr/vmledgerif.h"

namespace qc::ledger {
class Ledger;
namespace recvinfo {
struct txRecvInfo;
}
}  // namespace qc::ledger

namespace qc::node::vmemgr {

class LedgerVmView final : public IVmLedger {
 public:
  // The ledger outlives the view.
  explicit LedgerVmView(ledger::Ledger* l) : l(l) {}

  types::ShardNum GetShard() override;
  bool HasAccount(const types::Address& addr) override;
  bool HasAccountAtRound(const types::Address& addr, types::RoundNum round) override;
  bool CanUpdateAccount(const types::Address& addr, types::RoundNum round) override;
  types::RoundNum GetLatestValidatedRound() override;

  std::pair<std::string, Error> GetVmEngineType(const types::Address& vmeId) override;
  std::pair<types::Address, Error> GetVmEngineCreator(const types::Address& vmeId) override;
  std::vector<types::Address> GetVmEnginesCreatedBy(const types::Address& creator) override;
  std::vector<types::Address> GetVmEnginesLockedBy(const types::Address& owner) override;
  Result<std::pair<types::Address, std::string>> GetContractCode(const types::Address& contract) override;

  VmCreatedTx CreateTxVmEngineBlock(types::RoundNum round, const types::Address& vmeId,
                                    const types::VmEngineBlock& block) override;
  // Answers for exactly the round asked, not the nearest one below: with validated states at 20
  // and 40, round 30 gives nothing.
  std::optional<types::Digest> GetValidatedAccountHash(types::RoundNum nextRound) override;
  Result<ledger::store::TxListWithShardProof> GenerateTxShardProof(const types::Address& addr,
                                                                   types::TxHeight baseHeight, int count,
                                                                   types::RoundNum checkRound) override;

  // The round is an upper bound on confirmation: a lead confirmed in round 32 is found at 40 and
  // refused at 31.
  std::tuple<types::TxPtr, Error> GetRefTx(const types::Address& sender, types::TxHeight index,
                                           const types::Address& receiver, types::RoundNum round) override;
  // An empty result means no preview is held for this call. Otherwise the flag tells whether the
  // preview equals vtx, so a differing preview still comes back, with false.
  std::optional<std::pair<bool, types::MerkleProof>> FindPreviewProof(const types::Address& addr,
                                                                       const types::VmTxState& vtx) override;
  // Gives false both for a result already recorded and for one whose RefLink matches no lead, so
  // false alone does not tell which.
  bool AddVmeRecvInfo(const types::Address& receiver, const types::Address& contractOwner,
                      const std::shared_ptr<types::VmTxState>& vtx, const types::Address& vmId,
                      types::RoundNum round) override;
  // Starts a new set of handles, so finish with the entries of one walk before running the next.
  // Leads that already have a follow are left out.
  void EnumConfirmedVmLeads(const std::function<void(const VmLeadRecvEntry&)>& fn) override;
  // Reads the receive list now, while the entry's own followHeight stays as it was at the walk.
  // Empty means no follow, or a handle from an older walk.
  std::optional<types::TxHeight> GetFollowHeight(const VmLeadRecvEntry& entry) override;
  // Frees the entry in the receive list for another activation; RewindAccountChain is the call
  // that takes a transaction off the chain.
  void ClearFollow(const VmLeadRecvEntry& entry) override;
  VmCreatedTx CreateTxActivateOpenContract(types::RoundNum round, const types::Address& owner,
                                           const types::Address& sender, const types::TxPtr& refTx,
                                           const std::shared_ptr<types::VmTxState>& vtx) override;
  VmCreatedTx CreateTxActivateCallContract(types::RoundNum round, const types::Address& owner,
                                           const types::Address& caller, const types::TxPtr& refTx,
                                           const std::shared_ptr<types::VmTxState>& vtx) override;
  // The transaction at the given height goes too, together with those above it, and is reported as
  // cancelled.
  Error RewindAccountChain(const types::Address& addr, types::TxHeight height) override;

  // Hands each payment to fn, which builds and applies it. A reference height that was already
  // rewarded is refused, so a repeat pays nothing.
  Error CalculateVmeReward(const types::Address& vmeId, types::BlockHeight refHeight,
                           const std::map<types::Address, int64_t>& rewards, const VmeRewardFn& fn) override;
  VmCreatedTx CreateTxContractTransferReward(types::RoundNum round, const types::Address& contract,
                                             const types::Address& target, const types::Currency& amount,
                                             types::BlockHeight refHeight) override;

  // Takes leads confirmed in confirmedRound or earlier that have no follow yet.
  std::vector<ContractLeadEntry> GetActivatableContractLeads(types::RoundNum confirmedRound) override;

 private:
  ledger::Ledger* l;
  // The entries handed out by the latest walk of the VM leads, by handle:
  // their receiver and key in the receiver's list (the list may replace an
  // entry's record); each walk replaces them.
  struct leadKey {
    types::Address receiver{};
    types::TxKey key;
  };
  std::map<uint64_t, leadKey> leadEntries;
  std::shared_ptr<ledger::recvinfo::txRecvInfo> liveEntry(const VmLeadRecvEntry& entry);
  // Has to run on across walks: restarted at zero, it would let an entry kept from an older walk
  // name one of the new walk.
  uint64_t nextHandle = 0;
};

}  // namespace qc::node::vmemgr
