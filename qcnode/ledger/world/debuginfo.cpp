// The ledger debug registry (see debuginfo.h).
#include "ledger/world/debuginfo.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "ledger/world/worldinfo.h"

namespace qc::ledger::world {

using account::RetireAccountInfo;

bool ENABLE_LEDGER_DEBUG_INFO = false;

namespace {

// The registry and its lock; they live for the process.
std::map<int64_t, ledgerDebugInfo>& g_ledgerDebugInfo() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe, so no start-up order has to be kept.
  static std::map<int64_t, ledgerDebugInfo> registry;
  return registry;
}

}  // namespace

std::shared_mutex& DebugRegistryMutex() {
  static std::shared_mutex mtx;
  return mtx;
}

std::optional<ledgerDebugInfo> DebugGetLedgerDebugInfo(int64_t tag) {
  if (!ENABLE_LEDGER_DEBUG_INFO) return std::nullopt;
  // The shared lock is held until the return value has been copied, so a writer cannot change the
  // record halfway through.
  std::shared_lock lock(DebugRegistryMutex());
  auto it = g_ledgerDebugInfo().find(tag);
  if (it == g_ledgerDebugInfo().end()) return std::nullopt;
  return it->second;
}

void WorldInfo::DebugSetEvictedInfo(RoundNum round) {
  if (!ENABLE_LEDGER_DEBUG_INFO) return;
  // The value lists are made before the lock is taken.
  std::vector<EvictedNodeInfo> evicted;
  for (const EvictedNodeInfoPtr& e : globalInfo.GetConfirmingEvictedNodesInfo(round))
    if (e) evicted.push_back(*e);
  std::vector<RetireAccountInfo> retired;
  for (const RetireAccountInfoPtr& r : globalInfo.GetRetireAccountInfo(round))
    if (r) retired.push_back(*r);
  std::unique_lock lock(DebugRegistryMutex());
  // Indexing makes the record on the tag's first write. Both lists are replaced under one
  // exclusive lock, so a reader never sees lists of two different rounds together.
  ledgerDebugInfo& rec = g_ledgerDebugInfo()[GetTag()];
  rec.evictedNodeInfo = std::move(evicted);
  rec.retireAccInfo = std::move(retired);
}

// Goes straight to the world's own records, without testing the debug flag or touching the
// registry.
Error WorldInfo::DebugAddRetireAccountInfo(const Address& addr, TxHeight height, RoundNum retireRound,
                                           ShardNum retireShard) {
  return globalInfo.addRetireAccountInfo(addr, height, retireRound, retireShard);
}

}  // namespace qc::ledger::world
