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
// Rooms it includes: ledger/account and ledger/montinfo (and names the
// store's accounts of ledger/store). Ownership: free functions; nothing is
// kept.
#pragma once

#include <string>

#include "ledger/account/account.h"
#include "ledger/montinfo/montinfo.h"
#include "types/HSMT/hsmt.h"
#include "types/core/address.h"
#include "types/tx/txbase.h"

namespace qc::ledger::store {
struct AccountsStorage;
}  // namespace qc::ledger::store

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

// The lines of an account's chain from its newest transaction down
// ("DebugDumpAccount N<node> …", the node id's first four characters), at
// most `depth` of them (0: the whole chain) and at most 50; the chain's end
// and an unexpected end are said on standard output, and so is an account
// that is none (an empty dump).
std::string DumpAccountChain(const std::string& nodeId, const types::Address& addr, const account::AccountPtr& acc,
                             store::AccountsStorage& st, int64_t depth);
// The account's line of the account list ("DebugShowAccountList <address>
// height= <h> balance=<b>") on standard error, the local time in front.
void LogAccountListLine(const account::AccountPtr& a, store::AccountsStorage& st);
// The address's first two bytes and every chunk of the account's held
// heights ("bottom-top, ") on one line of standard output.
void PrintHeightChunks(const account::Account& a);
// "[ADDR=…:PKEY=…,VKEY=…,REPR=…] " of an account's cached user keys ("nil"
// for one not cached); empty for an account with no cache.
std::string DumpUserCache(const account::Account& a);

// The proof line by line between two banners: each height digest in full,
// then each sibling with its position bit; empty for no proof.
std::string DebugDumpJumpLinkProof(const types::HSMT::JumpLinkProof* jumpLinkProof);

}  // namespace qc::ledger::debug
