// The ledger debug registry: one debug record per node of the process, keyed
// by the node's tag (the Tag of its Ledger and WorldInfo), so that the nodes
// of a local test network run in one process can look at each other's data.
//
// Everything here is behind ENABLE_LEDGER_DEBUG_INFO, which is off and which
// nothing in the system turns on. With it off every hook returns after one
// flag test and allocates nothing.
//
// The record holds what the world consensus notes when it starts a round
// (WorldInfo::DebugSetEvictedInfo): the confirming evicted-node records and
// the retire-account records of that round, as values. Nothing in the
// system reads them back; DebugGetLedgerDebugInfo is for tests and debug
// commands.
//
// Thread model: the registry is shared by every node of the process, whose
// processing threads call the hooks. Writers hold the registry lock
// exclusively, readers shared, each only around the map access.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "ledger/account/accounts.h"
#include "ledger/world/worldevictednodeinfo.h"

namespace qc::ledger::world {

// Unlocks the registry for every hook.
extern bool ENABLE_LEDGER_DEBUG_INFO;

// A node's debug record. A record is made by the first write for its tag
// and is never removed; a later write overwrites the fields it sets.
struct ledgerDebugInfo {
  std::vector<EvictedNodeInfo> evictedNodeInfo;
  std::vector<account::RetireAccountInfo> retireAccInfo;
};

// The registry's lock, shared by every part of the registry (the ledger's
// records sit under it too).
std::shared_mutex& DebugRegistryMutex();

// A copy of the tag's record; none when the registry is off or the tag has
// no record.
std::optional<ledgerDebugInfo> DebugGetLedgerDebugInfo(int64_t tag);

}  // namespace qc::ledger::world
