// The ledger's contracts and VM previews: the contract and VM-engine
// queries, the engine block reward distribution, the recording of VM results
// in receive lists, and the VM previews (results of contract calls announced
// before they are final) from the network, with their round hash and proofs.
//
// Contract. A preview is filed for its contract (when the ledger holds or
// would hold it) and for every local account it pays, and only when its
// sender runs the VM engines; a final VM transaction ends the previews of
// its call. The first computation of a round's preview hash fixes it.
//
// Rooms it includes: ledger/holders (the ledger's holders), ledger/account,
// ledger/recvinfo, ledger/roundstate, ledger/store, ledger/vmrecord (the
// readers of the VM records), ledger/vmpreview (the preview lists) and
// ledger/world.
//
// Ownership: LedgerContracts is a base of the Ledger and is one with it. It
// owns the preview lists (vmPreviewResultList) and the runner check it is
// handed (by pointer, owned by the caller, which outlives the ledger's use of
// it); it shares the ledger's holders (holders::LedgerHolders: the account
// set, receive lists, storage set, round-state chain, shard and world, owned
// by the ledger). What else it needs of the ledger it asks through the pure
// virtual functions below, which the Ledger implements.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/holders/ledgerholders.h"
#include "ledger/account/accounts.h"
#include "ledger/core/ledgerif.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "ledger/vmpreview/contract_preview.h"
#include "ledger/vmrecord/contract.h"
#include "ledger/world/worldinfo.h"
#include "types/tx/eventproc.h"
#include "types/assets/merkle.h"
#include "types/tx/vmtxstate.h"

namespace qc::ledger::contracts {

class LedgerContracts : public holders::LedgerPart {
 public:
  LedgerContracts() = default;
  LedgerContracts(const LedgerContracts&) = delete;
  LedgerContracts& operator=(const LedgerContracts&) = delete;

  // ---- what the part asks of its ledger (the Ledger's own answers) ----
  virtual std::pair<account::AccountPtr, bool> getAccount(const Address& addr) = 0;
  virtual ShardNum GetTotalShardCount() const = 0;
  virtual types::IEventProc* getEventProc() = 0;

  // ---- contract and VM-engine queries (contract_state.cpp) ----
  // Error 40 for a contract the ledger does not hold.
  Result<ContractCode> GetContractCode(const Address& contract);
  struct ContractInfoAt {
    std::optional<Digest> stateHash;
    TxHeight height = 0;
    Currency balance;
    Error err;
  };
  // Error 40 for a contract not alive at round - 1.
  ContractInfoAt GetContractInfo(const Address& contract, RoundNum round);
  std::pair<types::BinData, Error> GetVmEngineType(const Address& vmeId);
  std::pair<Address, Error> GetVmEngineCreator(const Address& vmeId);
  // The engines whose creation (TX_CREATE_VME, its SysId) the account's
  // chain holds, newest first, each once: the walk reads the chain down
  // from its newest transaction and ends, as getLatestTx and getPrevTx end
  // it, at the lowest height held or one that cannot be read. None for an
  // account the ledger does not hold.
  std::vector<Address> GetVmEnginesCreatedBy(const Address& creator);
  // The engines the account has stake locked for: each engine that a lock
  // balance of its chain (a lock, an unlock, a creation) or of its summary
  // names, newest first, each once, whose latest lock balance
  // (getLatestLockBalance) is above zero; an engine all of whose stake was
  // unlocked is not one. The chain is walked as GetVmEnginesCreatedBy walks
  // it. None for an account the ledger does not hold or one that is no user.
  std::vector<Address> GetVmEnginesLockedBy(const Address& owner);
  std::pair<TxHeight, std::optional<Digest>> SearchContractLatestExistingStateDataKey(
      const Address& contract, const account::Account::CheckExistFn& checkExist);
  std::tuple<TxHeight, TxHeight, std::optional<Digest>, std::optional<Digest>> SearchContractFirstMissingStateDataKey(
      const Address& contract, const account::Account::CheckExistFn& checkExist);
  // Hands onReward each (contract, staking target, share of the contract's
  // gathered fuel) of the engine block at refHeight; refuses a block any
  // contract already rewarded and a reward table of zero total weight.
  Error CalculateVmeReward(const Address& vmeId, types::BlockHeight refHeight, const std::map<Address, int64_t>& rewards,
                           const VmeRewardFn& onReward);
  // Records a VM result that answers the lead named by vtx.RefLink in the
  // receiver's receive list; (entry, true) when recorded now, (entry, false)
  // when the same result was already there, (none, false) otherwise.
  std::pair<recvinfo::TxRecvInfoPtr, bool> AddVmeRecvInfo(const Address& receiver, const Address& contractOwner,
                                                const std::shared_ptr<types::VmTxState>& vtx, const Address& vmId,
                                                RoundNum confirmedRound);

  // ---- VM previews (contract_ledger.cpp) ----
  // Previews from the network, filed for the
  // contract and every local account they pay. A sender that is not a
  // runner of the VM engines is refused ("preview sender is not a runner").
  Error OnReceivePreviewVtx(const Address& sender, const Address& contract,
                            const std::shared_ptr<types::VmTxState>& vtx);
  void processPreviewVtxForContract(const Address& contract, const std::shared_ptr<types::VmTxState>& vtx);
  // A final VM transaction recorded for addr: its call's previews go.
  void OnReceiveVtx(const Address& addr, const types::VmTxState& vtx);
  AccountVmPreviewResultPtr GetAccountVmPreviewResult(const Address& addr);
  std::pair<Currency, types::TokenValues> GetAccountVmPreviewAmountsNotInRecvList(const Address& addr);
  // The round's preview hash; the first computation for a round fixes it.
  std::pair<Digest, Error> CalculateVmPreviewHash(RoundNum round);
  types::MerkleProof GenerateVmPreviewProof(RoundNum round, const types::VmTxState& vtx);
  std::vector<VmPreviewHashTable> GetVmPreviewHashTable() { return vmPreviewResultList.getHashTable(); }
  Error ApplyVmPreviewHashTable(const std::vector<VmPreviewHashTable>& table, RoundNum hashRound) {
    return vmPreviewResultList.applyHashTable(table, hashRound);
  }
  VmPreviewResultSnapshot GetVmPreviewResultSnapshot() { return vmPreviewResultList.getSnapshot(); }
  Error ApplyVmPreviewResultsSnapshot(const VmPreviewResultSnapshot& other, RoundNum curRound) {
    return vmPreviewResultList.applySnapshot(other, curRound);
  }
  void SetVmRunnerCheck(IVmRunnerCheck* check) { vmRunnerCheck = check; }

  // ---- owned ----
  VmPreviewResults vmPreviewResultList;
  IVmRunnerCheck* vmRunnerCheck = nullptr;


 protected:
  virtual ~LedgerContracts() = default;
};

}  // namespace qc::ledger::contracts
