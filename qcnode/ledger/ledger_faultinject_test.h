// Fault injection for tests: damage to a ledger's records, stored data and
// memory alike, made at random so that a test can check that the node finds
// it and repairs it from its peers (local sync, receive-list
// reconciliation). Built only into test programs: nothing in the node calls
// these, and no switch or command of the product reaches them.
//
// Every draw is one Intn of the process random source (crypto/grand); with
// its deterministic mode (and TF_DETERMINISTIC_RANDOM_FOR_TEST for the walks
// whose order is otherwise free) a run is reproducible. Call on the thread
// that runs the node owning the ledger, never beside its own processing.
#pragma once

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"

namespace qc::ledger::testing {

// Cuts back the chains of a random choice of the stored accounts that the
// node does not hold: each chosen account (one draw below 2) loses its
// transactions from a random height above its summary on (the transaction
// there must be of a round above the pruned round), in the records and the
// account trie alike. Also drops the cached proposal round and the debug
// snapshot cache.
void DebugContaminateAccount(Ledger& l);

// Drops, for each shard of the world view chosen by a draw below 2, the
// shard's latest round state (index, cache and storage).
void DebugContaminateShardsInWorldInfo(world::WorldInfo& w);

}  // namespace qc::ledger::testing
