// The contract-state side of an engine's catch-up, as the sync package makes
// it for each engine (IContractSync of engine/context.h): the contract block
// sync over 608 (evmblocksync.h, its methods in evmblocksync.cpp), the
// state-trie sync over 607 it starts (evmstatesync.h), and the 606 query it
// serves (evmlinkedsync.cpp). The engine reaches it only through
// IContractSync; InstallContractSync makes it every engine's, and
// BlockSyncOf / StateSyncOf find its parts from an engine.
//
// Everything runs on the node's processing thread but the trie sync's
// background workers (evmstatesync.h).
#pragma once

#include <memory>

#include "vmengine/evmengine/engine/context.h"

namespace qc::vmengine::evmengine::sync {

class IBlockSyncHost;
class ContractBlockSync;
class StateTrieSync;

class ContractStateSync final : public engine::IContractSync {
 public:
  explicit ContractStateSync(engine::Context& ct);
  ~ContractStateSync() override;
  ContractStateSync(const ContractStateSync&) = delete;
  ContractStateSync& operator=(const ContractStateSync&) = delete;

  void Bind() override;
  void Tick() override;
  void CancelAll() override;
  // A VmEngineSyncContext of the engine with its contract-state step
  // (bindContractStateSync).
  std::shared_ptr<engine::IVmSyncContext> MakeSyncContext(bool genesis) override;
  Error SyncStateBlock(const types::Digest& wanted, std::function<void(bool)> done) override;
  void CancelBlockSync() override;
  // The 608 handler: serves the blocks of the engine's contract chain.
  Error ServeBlockSync(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView m) override;
  // The 606 handler (evmlinkedsync.h): declines, without an error, marks
  // whose states are not held here; answers over the fast track once the
  // requester has proved its key, declining with "not found state hash
  // data" when the chain between the marks is broken.
  Error ServeLinkedState(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView m) override;
  // The block sync (made on first use) and the trie sync (made by Bind).
  ContractBlockSync& BlockSync();
  StateTrieSync* StateSync() { return trie_.get(); }

 private:
  engine::Context& ct_;
  std::unique_ptr<IBlockSyncHost> host_;
  std::unique_ptr<ContractBlockSync> block_;
  // Last: its background tasks are cancelled and joined first.
  std::unique_ptr<StateTrieSync> trie_;
};

// Every engine made from now on gets a ContractStateSync (process-wide,
// SetContractSyncMaker).
void InstallContractSync();

// The engine's block sync (made on first use); null without a contract sync
// of this package (an engine made without the installed defaults), said once
// in the log.
ContractBlockSync* BlockSyncOf(engine::Context& ct);
// The engine's state-trie sync over 607 (made at Init); null without one.
StateTrieSync* StateSyncOf(engine::Context& ct);

}  // namespace qc::vmengine::evmengine::sync
