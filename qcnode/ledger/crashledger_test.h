// The ledger that the kill-and-reopen tests open on a LevelDB folder: shard
// 0, writable, beside a world in memory. Used by the writer child and by the
// process that reopens the folder afterwards. With `held`, the node's
// held-account chain sits beside it in the folder's "hold" (with its asset
// stores), read back from its tables and brought in step with the ledger as
// at a start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::ledger::testing {

struct CrashLedger {
  CrashLedger(const std::string& folder, const util::storage::StorageFactory& f, bool held = false) : held(held) {
    store::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(3);
    world.Init();
    if (world.SetStorage(space->Factory(), worldFolder.str() + "/w", false)) return;
    world.SetStorageWritable(true);
    if (world.InitShards(1, 1, nullptr)) return;
    world.SetRound(100);
    if (held) {
      hold.Tag = world.Tag;
      hold.Init(&events);
      if (hold.SetStorage(f, folder + "/hold", false)) return;
      hold.SetStorageWritable(true);
      if (hold.LoadStorage()) return;
    }
    l.Tag = std::make_shared<const int64_t>(3);
    if (l.SetStorage(f, folder, false)) return;
    l.Init(&world, held ? &hold : nullptr);
    l.SetStorageWritable(true);
    l.SetShard(0);
    if (held) hold.ReconcileWithLedger(l);
    ok = true;
  }
  ~CrashLedger() {
    l.CloseStorage();
    if (held) hold.CloseStorage();
  }
  CrashLedger(const CrashLedger&) = delete;
  CrashLedger& operator=(const CrashLedger&) = delete;

  // The world's folder (its stores are in memory, but its set makes it).
  util::testsupport::TempFolder worldFolder{"crash-world"};
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  world::WorldInfo world;
  const bool held;
  LedgerEventLog events;
  HoldTxChain hold;
  Ledger l;
  bool ok = false;
};

}  // namespace qc::ledger::testing
