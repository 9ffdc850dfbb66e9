// Proofs against the world round state: that a run of an account's
// transactions, or the latest data an account stored with a post-data
// transaction, is part of the chain as the whole world confirmed it. Both
// end at the root hash of a validated world round state, so any node that
// knows that state can check them without holding the account's shard.
//
// The ledger makes the account's part and the world info the shard's part;
// these functions choose the rounds, join the parts and check a stored-data
// proof. The check round of a proof is CheckRoundP1 - 1: the next round of
// the latest validated world round state when the proof was made. Nothing
// is logged and no state changes; node thread only.
#pragma once

#include <utility>
#include <vector>

#include "ledger/store/ledgerproof.h"
#include "types/core/address.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::ledger {
class Ledger;
namespace world {
class WorldInfo;
}
namespace world {
struct WorldRoundState;
}
}  // namespace qc::ledger

namespace qc::node::state {

// The shard's round in a world round state: its next round less the shard's
// round difference; a shard outside the differences counts as one round
// ahead (next round + 1).
types::RoundNum ShardRoundInWRS(const ledger::world::WorldRoundState& wrs, types::ShardNum shard);

// count transactions of addr from base, savedTxs standing in for heights
// the ledger no longer holds, proven to the latest validated world root
// ("invalid latest validated wrs" without one).
Result<ledger::store::TxListWithProof> generateTxWorldProof(ledger::Ledger& l, ledger::world::WorldInfo& wi,
                                                            types::ShardNum shard, const types::Address& addr,
                                                            const std::vector<types::TxPtr>& savedTxs,
                                                            types::TxHeight base, int count);
// Against the validated world round state of the check round; a relative
// proof (CheckRoundP1 0) against the ledger's transaction that anchors it.
std::pair<bool, Error> verifyTxWorldProof(ledger::Ledger* l, ledger::world::WorldInfo& wi,
                                          const ledger::store::TxListWithProof& p);

// The proof of the account's latest stored data without Tx and TxProof
// (GenerateLatestStoredDataProof adds them).
Result<ledger::store::LatestStoredDataProof> generateLatestStoredDataProof(
    ledger::Ledger& l, ledger::world::WorldInfo& wi, types::ShardNum shard, const types::Address& addr,
    types::TxHeight height, types::TxHeight label, types::TxHeight prevHeight);
// The complete proof: the post-data transaction at height with its world
// proof, and the latest stored-data proof of the same check round.
Result<ledger::store::LatestStoredDataProof> GenerateLatestStoredDataProof(
    ledger::Ledger& l, ledger::world::WorldInfo& wi, types::ShardNum shard, const types::Address& addr,
    types::TxHeight height, types::TxHeight label, types::TxHeight prevHeight);
// Accepts a proof whose check round is at most validity rounds before the
// latest validated world round state.
std::pair<bool, Error> verifyLatestStoredDataProof(ledger::world::WorldInfo& wi, types::RoundNum validity,
                                                   const ledger::store::LatestStoredDataProof& p);

// A world proof of count transactions from the height of the first of txs,
// txs standing in for the ledger's ("transactions should be provided").
Result<ledger::store::TxListWithProof> MakeTxProof(ledger::Ledger& l, ledger::world::WorldInfo& wi,
                                                   types::ShardNum shard, const types::Address& addr,
                                                   const std::vector<types::TxPtr>& txs, int count);

}  // namespace qc::node::state
