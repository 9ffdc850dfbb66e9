// The ledger that the kill-and-reopen tests open on a LevelDB folder: shard
// 0, writable, beside a world in memory. Used by the writer child and by the
// process that reopens the folder afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ledger/ledger.h"
#include "ledger/worldinfo.h"
#include "util/storage/memstorage.h"

namespace qc::ledger::testing {

struct CrashLedger {
  CrashLedger(const std::string& folder, const util::storage::StorageFactory& f) {
    EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(3);
    world.Init();
    if (world.SetStorage(space->Factory(), "/w", false)) return;
    world.SetStorageWritable(true);
    if (world.InitShards(1, 1, nullptr)) return;
    world.SetRound(100);
    l.Tag = std::make_shared<const int64_t>(3);
    if (l.SetStorage(f, folder, false)) return;
    l.Init(&world, nullptr);
    l.SetStorageWritable(true);
    l.SetShard(0);
    ok = true;
  }
  ~CrashLedger() { l.CloseStorage(); }
  CrashLedger(const CrashLedger&) = delete;
  CrashLedger& operator=(const CrashLedger&) = delete;

  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  WorldInfo world;
  Ledger l;
  bool ok = false;
};

}  // namespace qc::ledger::testing
