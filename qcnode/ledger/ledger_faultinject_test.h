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

// Shifts the rounds of a random choice of directory entries: each chosen
// entry (one draw below 2) whose latest key block and latest shard block
// are both of rounds above the pruned round + 1 has each of the two rounds
// moved by a draw below 3, less 1; the entry is stored and the directory
// trie is marked from the smallest of the four rounds. Also drops the
// cached proposal round and the directory's debug hash cache.
void DebugContaminateDirectory(Ledger& l);

// Cuts the receive lists (incoming transfers) of a random choice of
// receivers: each receiver with a non-empty list takes a draw below 2; on 0
// a draw below the list's length gives the first position cut, and every
// entry from there on loses its stored record and leaves the list. Timeout
// and incentive lists stay. Also drops the cached proposal round and every
// cached receive-hash tree of a round below 0xFFFFFFFA.
void DebugContaminateReceiveList(Ledger& l);

// Disturbs the epoch's pivot states in memory only: with more than one
// held, a draw of 0 (below 2) drops the newest; then, with one held, a
// draw of 0 (below 2) moves the newest one's round by a draw below 3, less
// 1. Also drops the cached proposal round.
void DebugContaminateEpochState(Ledger& l);

// Drops, for each shard of the world view chosen by a draw below 2, the
// shard's latest round state (index, cache and storage).
void DebugContaminateShardsInWorldInfo(world::WorldInfo& w);

}  // namespace qc::ledger::testing
