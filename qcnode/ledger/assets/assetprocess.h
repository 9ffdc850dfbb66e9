// Asset-object processing: what connects a held account's asset store to its
// chain, one part of a shard's ledger.
//
// Contract. The store of a held account (kept by the held-account chain) is
// brought in step with the account's latest asset hash before each use:
// rolled back past a built but unapplied transaction, rebuilt from the held
// chain when it lags. The construction of an asset transaction applies its
// change to the store and commits it under the account's next height;
// applying a transaction never changes a store. The close-account and
// activate-all checks prove objects against the hashes.
//
// Ownership: the processor owns nothing but its wiring. It borrows the
// ledger's account set, its account tables and receive lists (all owned by
// the ledger, which outlives it) and the ledger's pointer to the held-account
// chain that Init hands it; the ledger answers the world's round through
// IAssetLedger.
// As the held accounts' asset objects (IHeldAssetObjects) it is what
// transaction creation reads unless the ledger's owner installs its own.
//
// Rooms it includes: ledger/account, ledger/core, ledger/recvinfo and
// ledger/store.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/core/ledgerif.h"
#include "ledger/store/storageset.h"
#include "ledger/recvinfo/recvinfo.h"
#include "types/assets/assetobject.h"
#include "types/assets/merkle.h"

namespace qc::ledger::assets {

using types::Address;
using types::Digest;
using types::RoundNum;
using types::TxHeight;

// What the processing asks of its ledger.
class IAssetLedger {
 public:
  virtual ~IAssetLedger() = default;
  // The world's current round (0 without a world).
  virtual RoundNum getLastRound() = 0;
};

class AssetProcessor final : public IHeldAssetObjects {
 public:
  // holdTxChain: the ledger's pointer to the held-account chain, read at
  // each use (none: every store operation answers "invalid account").
  AssetProcessor(IAssetLedger& ledger, account::Accounts& accounts, store::AccountsStorage& accountsStorage,
                 recvinfo::RecvInfoHolder& recvInfos, ILedgerHoldTxChain* const& holdTxChain)
      : ledger(ledger), accounts(accounts), accountsStorage(accountsStorage), recvInfos(recvInfos),
        holdTxChain(holdTxChain) {}
  AssetProcessor(const AssetProcessor&) = delete;
  AssetProcessor& operator=(const AssetProcessor&) = delete;

  // The change collected while one transaction is built.
  struct assetProcessingResult {
    std::vector<std::shared_ptr<types::AssetObject>> insertObjects;
    std::vector<std::shared_ptr<types::AssetObject>> removeObjects;
    types::AssetTransferList assetTransferList;
  };
  struct processedAssetObject {
    std::shared_ptr<types::AssetObject> object;
    types::MerkleProof proof;
    Digest prevRoot{};
    Digest newRoot{};
  };
  struct processedAssetTransfer {
    Digest prevRoot{};
    Digest newRoot{};
    types::AssetTransferList assetTransferList;
    types::MerkleProofMulti proof;
  };
  struct initializedAssetProcessing {
    assetstorage::AssetStorage* store = nullptr;
    TxHeight height = 0;
    Digest prevRoot{};
  };

  // For the RPC: the store of an account alive in this ledger.
  Result<assetstorage::AssetStorage*> GetAssetStorage(const Address& addr);
  Result<assetstorage::AssetStorage*> getAssetStorage(const account::AccountPtr& account);
  Result<assetstorage::AssetStorage*> getAssetStorageTxBase(const account::AccountPtr& account,
                                                            assetstorage::AssetStorage* assetStorage,
                                                            const Digest& lastAssetHash);
  Result<processedAssetObject> processTxAssetObject(const account::AccountPtr& account,
                                                    const types::AssetObject& assetObject);
  Result<initializedAssetProcessing> initializeAssetProcessing(const account::AccountPtr& account);
  Result<std::pair<types::MerkleProofMulti, Digest>> finalizeAssetProcessing(assetstorage::AssetStorage* assetStorage,
                                                                             assetProcessingResult& result,
                                                                             TxHeight height);
  Result<processedAssetTransfer> processTxTransferAssetObjects(const account::AccountPtr& account,
                                                               const types::AssetAmounts& assetAmounts);
  Result<processedAssetTransfer> processTxActivateAssetObjects(const account::AccountPtr& account,
                                                               const types::AssetTransferList& assetObjects);
  // The objects' hashes are set on the caller's objects.
  Result<std::pair<Digest, types::AssetProofObjects>> processActivateAssetObjects(
      const account::AccountPtr& account, types::AssetProofObjects& assetProofObjects);
  Result<types::AssetProofObjects> getOrderedAssetObjectList(const account::AccountPtr& account);
  Error verifyCloseAccountAssetObjects(const account::AccountPtr& account,
                                       const types::AssetProofObjects& assetProofObjects);
  Error verifyActivateAllAssetObjects(const account::AccountPtr& account, const Digest& assetHash,
                                      const types::AssetProofObjects& assetProofObjects);
  // The asset objects waiting for the alive account in its receive list
  // (transfers and closings it may activate at the world's round).
  std::vector<std::shared_ptr<types::AssetObject>> GetAssetFromReceiveList(const Address& addr);

  // ---- IHeldAssetObjects: by address, for transaction creation ----
  Result<types::AssetProofObjects> GetOrderedAssetObjectList(const Address& addr) override;
  Result<std::pair<Digest, types::AssetProofObjects>> ProcessActivateAssetObjects(
      const Address& addr, const types::AssetProofObjects& received) override;

 private:
  IAssetLedger& ledger;
  account::Accounts& accounts;
  store::AccountsStorage& accountsStorage;
  recvinfo::RecvInfoHolder& recvInfos;
  ILedgerHoldTxChain* const& holdTxChain;
};

}  // namespace qc::ledger::assets
