// One-line text forms of transactions and the dumps built from them, for
// people reading logs and debug RPC results: an account's latest
// transactions, every account's dump, the monitored sent-transaction lists,
// account heights and balances, held-height chunks and cached user keys.
// Lines show short prefixes of keys, hashes and signatures only: enough to
// tell records apart by eye, not to rebuild them.
//
// Nothing here changes the ledger or reports an error; the node's processing
// thread only, like the rest of the ledger.
//
// Rooms it includes: ledger/montinfo. Ownership: free functions; nothing is
// kept.
#pragma once

#include <string>

#include "ledger/montinfo/montinfo.h"
#include "types/HSMT/hsmt.h"
#include "types/address.h"
#include "types/txbase.h"

namespace qc::ledger::debug {

class LedgerDebug;

// The transaction's one-line text, ending in a newline, for every kind (the
// burn kinds included, so that RPC and log dumps show them too).
std::string debugDumpTx(const types::Address& addr, const types::TxData& tx);

// debugDumpTx of the entry's owner and transaction followed at once by
// "proofShard:%d, proofRound:%d".
std::string DebugDumpMontInfo(const LedgerDebug* l, const TxProofInfo& montInfo);
// Every entry by owner in ascending address order, list order within an
// owner, each followed by "\n"; empty for an empty map.
std::string DebugDumpMontInfos(const LedgerDebug* l, const MontInfoMap& montInfos);

// The proof line by line between two banners: each height digest in full,
// then each sibling with its position bit; empty for no proof.
std::string DebugDumpJumpLinkProof(const types::HSMT::JumpLinkProof* jumpLinkProof);

}  // namespace qc::ledger::debug
