#include "vmengine/evmengine/sync/contractsync.h"

#include "vmengine/evmengine/sync/evmblocksync.h"
#include "vmengine/evmengine/sync/evmlinkedsync.h"
#include "vmengine/evmengine/sync/evmstatesync.h"
#include "vmengine/evmengine/sync/vmsynccontext.h"

namespace qc::vmengine::evmengine::sync {

ContractStateSync::ContractStateSync(engine::Context& ct) : ct_(ct) {}

ContractStateSync::~ContractStateSync() = default;

void ContractStateSync::Bind() {
  if (!trie_) trie_ = std::make_unique<StateTrieSync>(&ct_);
  trie_->Bind();
  if (block_) block_->SetTrieSync(trie_->BlockSyncStarter());
}

void ContractStateSync::Tick() {
  if (block_) block_->Outcomes().Run();
  if (trie_) trie_->UpdateSyncClient();
}

void ContractStateSync::CancelAll() {
  if (trie_) trie_->CancelAll();
}

std::shared_ptr<engine::IVmSyncContext> ContractStateSync::MakeSyncContext(bool genesis) {
  auto sync = std::make_shared<VmEngineSyncContext>();
  sync->Tag = ct_.Tag;
  sync->Init(&ct_, genesis);
  // Step 2 fetches missing contract blocks, beside the steps Init installed.
  bindContractStateSync(ct_, *sync);
  return sync;
}

void InstallContractSync() {
  engine::SetContractSyncMaker(
      [](engine::Context& ct) -> std::unique_ptr<engine::IContractSync> { return std::make_unique<ContractStateSync>(ct); });
}

ContractBlockSync* BlockSyncOf(engine::Context& ct) {
  auto* cs = dynamic_cast<ContractStateSync*>(ct.NeedContractSync("block sync"));
  return cs ? &cs->BlockSync() : nullptr;
}

StateTrieSync* StateSyncOf(engine::Context& ct) {
  auto* cs = dynamic_cast<ContractStateSync*>(ct.ContractSync());
  return cs ? cs->StateSync() : nullptr;
}

}  // namespace qc::vmengine::evmengine::sync
