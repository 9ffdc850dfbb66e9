/*
 * Registers the snapshot's meters and one timer under a common name prefix and hands them out
 * through a single shared instance. The first call of m() builds the set, and later calls return
 * the same object.
 */
#include "vmengine/evmengine/evm/core/state/snapshot/metrics.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

namespace {
// Adds the prefix: "clean/account/hit" is registered as "state/snapshot/clean/account/hit".
std::shared_ptr<metrics::Meter> meter(const char* name) {
  return metrics::NewRegisteredMeter(std::string("state/snapshot/") + name);
}
}  // namespace

// Each field needs an entry here: one left out would stay a null pointer, which mark dereferences.
// The timer is of another type, so it bypasses the helper and spells out its full name.
snapshotMeters::snapshotMeters()
    : cleanAccountHit(meter("clean/account/hit")),
      cleanAccountMiss(meter("clean/account/miss")),
      cleanAccountInex(meter("clean/account/inex")),
      cleanAccountRead(meter("clean/account/read")),
      cleanAccountWrite(meter("clean/account/write")),
      cleanStorageHit(meter("clean/storage/hit")),
      cleanStorageMiss(meter("clean/storage/miss")),
      cleanStorageInex(meter("clean/storage/inex")),
      cleanStorageRead(meter("clean/storage/read")),
      cleanStorageWrite(meter("clean/storage/write")),
      dirtyAccountHit(meter("dirty/account/hit")),
      dirtyAccountMiss(meter("dirty/account/miss")),
      dirtyAccountInex(meter("dirty/account/inex")),
      dirtyAccountRead(meter("dirty/account/read")),
      dirtyAccountWrite(meter("dirty/account/write")),
      dirtyStorageHit(meter("dirty/storage/hit")),
      dirtyStorageMiss(meter("dirty/storage/miss")),
      dirtyStorageInex(meter("dirty/storage/inex")),
      dirtyStorageRead(meter("dirty/storage/read")),
      dirtyStorageWrite(meter("dirty/storage/write")),
      flushAccountItem(meter("flush/account/item")),
      flushAccountSize(meter("flush/account/size")),
      flushStorageItem(meter("flush/storage/item")),
      flushStorageSize(meter("flush/storage/size")),
      bloomAccountTrueHit(meter("bloom/account/truehit")),
      bloomAccountFalseHit(meter("bloom/account/falsehit")),
      bloomAccountMiss(meter("bloom/account/miss")),
      bloomStorageTrueHit(meter("bloom/storage/truehit")),
      bloomStorageFalseHit(meter("bloom/storage/falsehit")),
      bloomStorageMiss(meter("bloom/storage/miss")),
      bloomIndex(metrics::NewRegisteredResettingTimer("state/snapshot/bloom/index")) {}

const snapshotMeters& m() {
  // Initialisation of a local static is thread-safe, so concurrent first calls register once. The
  // object is never deleted, so the reference stays valid for code that still runs during process
  // exit.
  static const snapshotMeters* meters = new snapshotMeters();
  return *meters;
}

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
