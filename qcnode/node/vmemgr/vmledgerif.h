// What the VM engine manager reads and changes of the node's local ledger
// and of its world view. The node hands the manager these views (its local
// ledger and world info behind them); tests hand it doubles.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/montinfo/montinfo.h"
#include "ledger/store/ledgerproof.h"
#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "types/tx/txfields.h"
#include "types/tx/vmtxstate.h"
#include "types/HSMT/hsmt.h"
#include "util/cerrors/error.h"

namespace qc::node::vmemgr {

using JumpLinkProofPtr = std::shared_ptr<types::HSMT::JumpLinkProof>;

// A transaction built by the ledger, with the proof of its jump link.
struct VmCreatedTx {
  types::TxPtr tx;
  JumpLinkProofPtr jumpLinkProof;
  Error err;
};

// One transaction of an account's chain to propose.
struct TxInfoToPropose {
  types::TxPtr Tx;
  JumpLinkProofPtr JumpLinkProof;
};

// A confirmed receive entry that carries a VM lead and has no follow yet
// (or one that may be rewound).
struct VmLeadRecvEntry {
  types::Address receiver{};
  types::Address vmId{};           // the engine of the VM lead
  types::TxType leadType = 0;      // kind of the lead transaction
  std::shared_ptr<types::VmTxState> vtx;
  std::optional<types::TxHeight> followHeight;  // the follow transaction, when there is one
  uint64_t id = 0;                 // the ledger's handle of the entry
};

// A confirmed contract-account lead that can be activated.
struct ContractLeadEntry {
  types::Address sender{};
  types::TxPtr tx;
};

class IVmLedger {
 public:
  virtual ~IVmLedger() = default;
  virtual types::ShardNum GetShard() = 0;
  virtual bool HasAccount(const types::Address& addr) = 0;
  virtual bool HasAccountAtRound(const types::Address& addr, types::RoundNum round) = 0;
  virtual bool CanUpdateAccount(const types::Address& addr, types::RoundNum round) = 0;
  virtual types::RoundNum GetLatestValidatedRound() = 0;

  // ---- contract and engine accounts
  virtual std::pair<std::string, Error> GetVmEngineType(const types::Address& vmeId) = 0;
  virtual std::pair<types::Address, Error> GetVmEngineCreator(const types::Address& vmeId) = 0;
  // The engines whose creation the account's chain holds (TX_CREATE_VME):
  // those the local ledger knows it created, whether or not their creation
  // is confirmed or their account opened yet; none for an account the
  // ledger does not hold.
  virtual std::vector<types::Address> GetVmEnginesCreatedBy(const types::Address& creator) = 0;
  // The engines the account has stake locked for (TX_LOCK_STAKE_FOR_VME,
  // TX_CREATE_VME) and has not unlocked all of (TX_UNLOCK_STAKE), as its
  // chain holds them, confirmed or not; none for an account the ledger does
  // not hold.
  virtual std::vector<types::Address> GetVmEnginesLockedBy(const types::Address& owner) = 0;
  // (engine id, system type) of a contract's code.
  virtual Result<std::pair<types::Address, std::string>> GetContractCode(const types::Address& contract) = 0;

  // ---- engine blocks and their proofs
  virtual VmCreatedTx CreateTxVmEngineBlock(types::RoundNum round, const types::Address& vmeId,
                                            const types::VmEngineBlock& block) = 0;
  // The account hash of the validated round state whose next round is
  // nextRound; none when there is no such round state.
  virtual std::optional<types::Digest> GetValidatedAccountHash(types::RoundNum nextRound) = 0;
  virtual Result<ledger::store::TxListWithShardProof> GenerateTxShardProof(const types::Address& addr,
                                                                           types::TxHeight baseHeight, int count,
                                                                           types::RoundNum checkRound) = 0;

  // ---- results into receive lists
  virtual std::tuple<types::TxPtr, Error> GetRefTx(const types::Address& sender, types::TxHeight index,
                                                   const types::Address& receiver, types::RoundNum round) = 0;
  // The preview of the same reference as vtx, when the ledger has one: (the
  // preview equals vtx, its proof at the latest validated round).
  virtual std::optional<std::pair<bool, types::MerkleProof>> FindPreviewProof(const types::Address& addr,
                                                                               const types::VmTxState& vtx) = 0;
  // True when the result was added now.
  virtual bool AddVmeRecvInfo(const types::Address& receiver, const types::Address& contractOwner,
                              const std::shared_ptr<types::VmTxState>& vtx, const types::Address& vmId,
                              types::RoundNum round) = 0;
  // Hands out the entries first, then calls fn for each: fn may change the
  // ledger.
  virtual void EnumConfirmedVmLeads(const std::function<void(const VmLeadRecvEntry&)>& fn) = 0;
  // The height of the entry's follow now (an activation pushed after the
  // walk may have set one); none without a follow.
  virtual std::optional<types::TxHeight> GetFollowHeight(const VmLeadRecvEntry& entry) = 0;
  virtual void ClearFollow(const VmLeadRecvEntry& entry) = 0;
  virtual VmCreatedTx CreateTxActivateOpenContract(types::RoundNum round, const types::Address& owner,
                                                   const types::Address& sender, const types::TxPtr& refTx,
                                                   const std::shared_ptr<types::VmTxState>& vtx) = 0;
  virtual VmCreatedTx CreateTxActivateCallContract(types::RoundNum round, const types::Address& owner,
                                                   const types::Address& caller, const types::TxPtr& refTx,
                                                   const std::shared_ptr<types::VmTxState>& vtx) = 0;
  // Removes the account's transactions from height on, reporting each
  // removed one as a cancelled sync transaction.
  virtual Error RewindAccountChain(const types::Address& addr, types::TxHeight height) = 0;

  // ---- rewards
  using VmeRewardFn = std::function<Error(const types::Address& contract, const types::Address& receiver,
                                          const types::Currency& amount)>;
  virtual Error CalculateVmeReward(const types::Address& vmeId, types::BlockHeight refHeight,
                                   const std::map<types::Address, int64_t>& rewards, const VmeRewardFn& fn) = 0;
  virtual VmCreatedTx CreateTxContractTransferReward(types::RoundNum round, const types::Address& contract,
                                                     const types::Address& target, const types::Currency& amount,
                                                     types::BlockHeight refHeight) = 0;

  // ---- contract leads (receive lists of contract accounts)
  virtual std::vector<ContractLeadEntry> GetActivatableContractLeads(types::RoundNum confirmedRound) = 0;
};

class IVmWorld {
 public:
  virtual ~IVmWorld() = default;
  virtual types::ShardNum GetShardCount() = 0;
  virtual types::ShardNum CalculateHomeShard(const types::Address& addr) = 0;
  // (verified, error); error 57 "outdated rs" when the world does not know
  // the round state the proof refers to.
  virtual std::pair<bool, Error> VerifyTxShardProof(types::ShardNum shard,
                                                    const ledger::store::TxListWithShardProof& proof) = 0;
  virtual bool IsReliableNodeHost(const types::Address& addr, types::RoundNum round) = 0;
  // The next round of the shard's latest validated round state (0 when there
  // is none); none when the world has no record of the shard.
  virtual std::optional<types::RoundNum> GetLatestValidatedNextRound(types::ShardNum shard) = 0;
  // The hosts whose stake in force at the round is locked for the engine, in
  // address order.
  virtual std::vector<types::Address> GetVmEngineRunners(const types::Address& vmeId, types::RoundNum round) = 0;
};

}  // namespace qc::node::vmemgr
