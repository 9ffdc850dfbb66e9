// The snapshot package's meters, registered in the default registry on
// first use. They count only while metrics collection is on.
#pragma once

#include <memory>

#include "vmengine/evmengine/evm/metrics/metrics.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

struct snapshotMeters {
  snapshotMeters();
  using M = std::shared_ptr<metrics::Meter>;
  M cleanAccountHit, cleanAccountMiss, cleanAccountInex, cleanAccountRead, cleanAccountWrite;
  M cleanStorageHit, cleanStorageMiss, cleanStorageInex, cleanStorageRead, cleanStorageWrite;
  M dirtyAccountHit, dirtyAccountMiss, dirtyAccountInex, dirtyAccountRead, dirtyAccountWrite;
  M dirtyStorageHit, dirtyStorageMiss, dirtyStorageInex, dirtyStorageRead, dirtyStorageWrite;
  M flushAccountItem, flushAccountSize, flushStorageItem, flushStorageSize;
  M bloomAccountTrueHit, bloomAccountFalseHit, bloomAccountMiss;
  M bloomStorageTrueHit, bloomStorageFalseHit, bloomStorageMiss;
  std::shared_ptr<metrics::ResettingTimer> bloomIndex;
};

const snapshotMeters& m();
inline void mark(const snapshotMeters::M& meter, int64_t n) { meter->Mark(n); }

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
