// The snapshot tree: every layer by its state root, one disk layer with the
// diff layers of later blocks above it (possibly branching). Update adds a
// block's layer, Cap bounds the chains by merging old diff layers into an
// accumulator and writing it to the disk layer once it is large, Disable
// switches the snapshot off, and the iterators merge the layers of a root.
//
// Any task may call the tree: one readers-writer lock guards the layer map,
// taken before any layer lock.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "vmengine/evmengine/evm/core/state/snapshot/iterator.h"
#include "vmengine/evmengine/evm/core/state/snapshot/snapshot.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

struct Config {
  int CacheSize = 0;  // clean-cache budget of a disk layer, MiB
  bool Recovery = false;
  bool NoBuild = false;
  bool AsyncBuild = false;
};

class Tree final : public SnapshotTree {
 public:
  // A tree over a complete flat state of root (a disk layer without generation).
  Tree(Config config, std::shared_ptr<ethdb::KeyValueStore> diskdb, std::shared_ptr<trie::Database> triedb,
       const Hash& root);

  std::shared_ptr<snapshot::Snapshot> Snapshot(const Hash& blockRoot) override;
  std::vector<std::shared_ptr<snapshot::Snapshot>> Snapshots(const Hash& root, int limits, bool nodisk);
  Error Update(const Hash& blockRoot, const Hash& parentRoot, HashSet destructs, HashMap<Bytes> accounts,
               HashMap<StorageMap> storage) override;
  Error Cap(const Hash& root, int layers) override;
  Error Disable();
  // Drops every layer and starts generating the flat state of root from its
  // trie into a new disk layer.
  Error Rebuild(const Hash& root);
  // Writes the diff layers under root, oldest first, as "SnapshotJournal";
  // returns the disk layer's root.
  Result<Hash> Journal(const Hash& root);
  Hash DiskRoot();
  Result<std::unique_ptr<snapshot::AccountIterator>> AccountIterator(const Hash& root, const Hash& seek);
  Result<std::unique_ptr<snapshot::StorageIterator>> StorageIterator(const Hash& root, const Hash& account,
                                                                     const Hash& seek);
  // Rebuilds the account trie and every storage trie of root from the flat
  // entries and checks the result against root.
  Error Verify(const Hash& root);
  // Called after each flatten of cap; none unless set.
  std::function<void()> onFlatten;

 private:
  std::shared_ptr<layer> lookup(const Hash& root);
  Result<std::shared_ptr<diskLayer>> cap(std::shared_ptr<diffLayer> diff, int layers);
  Result<std::shared_ptr<diskLayer>> diffToDisk(const std::shared_ptr<diffLayer>& bottom);
  std::shared_ptr<diskLayer> disklayer();
  // Stops generation and marks every layer stale.
  void staleAll();
  Error generating();

  Config config_;
  std::shared_ptr<ethdb::KeyValueStore> diskdb_;
  std::shared_ptr<trie::Database> triedb_;
  HashMap<std::shared_ptr<layer>> layers_;
  std::shared_mutex lock_;
};

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
