// Ledger bookkeeping beside the ledger record: the reconciliation data of
// ledger sync (which accounts and directory entries two nodes hold
// differently), the rules that choose and bound prune rounds, and the
// pieces of pruning and emigration that stand on the holders alone.
//
// Reconciliation. The answering node sends either an invertible Bloom
// lookup table over all its entries (24-byte address keys, the first 8
// bytes of the entry's hash as value, 3 cells per entry, 3 x max(n, 3)
// cells for n expected differences) or the list of entries changed since
// a round with their short hashes; the asking node turns the answer into
// the entries it has more, those both have with different hashes, and
// those it has fewer.
//
// A table from a peer is never larger than MaxIBLTCellCount cells: the
// answering side sends a list instead, and the asking side refuses a
// larger one before it builds its own table of the same size. A peer's
// pruned round never changes the asking node's trie or its pruned round.
//
// All on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ledger/directory/directoryentry.h"
#include "ledger/roundstate/roundstate.h"
#include "types/address.h"
#include "types/digest.h"
#include "util/cerrors/error.h"
#include "types/iblt/iblt.h"

namespace qc::ledger {

using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::ShortDigest;

namespace account {
class Accounts;
}
namespace directory {
class DirectoryInfo;
}

using AddrIBLT = types::iblt::IBLT<Address, ShortDigest>;
using AddrIBLTPtr = std::shared_ptr<AddrIBLT>;

// The largest table exchanged (the table for 65,536 expected differences;
// a list of that many entries is 2 MiB).
inline constexpr int64_t MaxIBLTCellCount = 3 * 65536;

// The cells of a table for tableSize expected differences.
int64_t IBLTCellCount(int64_t tableSize, bool sizeAdjust);

// (address, full hash) of every entry, handed to insert.
using IBLTEnum = std::function<void(const std::function<void(const Address&, const Digest&)>& insert)>;

struct IBLTInfoResult {
  Error err;
  bool useIblt = false;
  bool syncAll = false;
  std::vector<directory::AddrDigestPair> aChanged;
  AddrIBLTPtr ibltInfo;
};

struct ChangedIBLTResult {
  std::set<Address> more, diff, less;
  bool complete = false;
  Error err;
};

struct ExtractDiffResult {
  bool useIbltNew = false;
  bool reqMore = false;
  RoundNum qFromRoundNew = 0;
  std::set<Address> more, diff, less;
  bool complete = false;
  Error err;
};

// A table of max(tableSize, 3) cells (times 3 with sizeAdjust), filled with
// every entry; none when that is more than MaxIBLTCellCount cells.
AddrIBLTPtr generateIBLT(int64_t tableSize, bool sizeAdjust, const IBLTEnum& enumEntries);

// The answering side: a table or a list of changed entries.
IBLTInfoResult generateIBLTInfo(bool isQFromRoundFound, RoundNum qFromRound, RoundNum qPrunedRound,
                                RoundNum aPrunedRound, RoundNum hashRound, uint64_t qChangedCount,
                                uint64_t aliveCount,
                                const std::function<std::pair<std::set<Address>, Error>(RoundNum, RoundNum)>& listChanged,
                                const IBLTEnum& enumEntries,
                                const std::function<std::optional<Digest>(const Address&)>& getRawHash);

// The asking side's decoding of a peer's table against its own entries.
ChangedIBLTResult extractChangedIBLT(RoundNum qPrunedRound, RoundNum aPrunedRound, const AddrIBLT* aIbltInfo,
                                     const IBLTEnum& enumEntries, const std::function<bool(const Address&)>& exist);

// The two sides over a shard ledger's accounts and directory.
IBLTInfoResult GenerateAccountsIBLTInfo(account::Accounts& accounts, RoundNum worldRound, bool isQFromRoundFound,
                                        RoundNum qFromRound, RoundNum qPrunedRound, RoundNum aPrunedRound,
                                        RoundNum hashRound, uint64_t qChangedCount);
IBLTInfoResult GenerateDirectoryIBLTInfo(directory::DirectoryInfo& directory, bool isQFromRoundFound,
                                         RoundNum qFromRound, RoundNum qPrunedRound, RoundNum aPrunedRound,
                                         RoundNum hashRound, uint64_t qChangedCount);
ExtractDiffResult ExtractDiffAccounts(account::Accounts& accounts, bool useIblt, bool syncAll, RoundNum qFromRound,
                                      RoundNum qPrunedRound, RoundNum aPrunedRound, RoundNum hashRound,
                                      const AddrIBLT* aIbltInfo);
ExtractDiffResult ExtractDiffDirectory(directory::DirectoryInfo& directory, bool useIblt, bool syncAll,
                                       RoundNum qFromRound, RoundNum qPrunedRound, RoundNum aPrunedRound,
                                       const AddrIBLT* aIbltInfo);

// ---------------------------------------------------------------------------
// Prune rounds.
//
// The shard proposes a prune round in its round states (CalculatePruneRound)
// and prunes up to the one carried by the previous validated round state.
// The rules below read a ledger only through PruneRoundView, so that the
// round-state chain and the world view can be given by any owner.

// The distance from an epoch's start to its pivot that bounds pruning: the
// epoch's pivot distance, during the initial epochs at least 3.
RoundNum GetEpochPivotRoundUpperLimit(RoundNum round);

// 1 up to round 5; else the largest 5k + 1 not above round - 5.
RoundNum calculateQuantizedPruneRound(RoundNum round);

using RoundStateRef = std::shared_ptr<roundstate::RoundState>;

struct PruneRoundView {
  ShardNum shard = 0;
  RoundNum prunedRound = 0;
  RoundNum setRound = 0;
  // The newest round state of the chain, and the one in force at a round.
  std::function<RoundStateRef()> latestRS;
  std::function<RoundStateRef(RoundNum)> rsAt;
  // The validated round state at or before a round (walking back over blank
  // ones), and the oldest validated one after a round.
  std::function<RoundStateRef(RoundNum)> validatedRSAt;
  std::function<RoundStateRef(RoundNum)> nextValidatedRSAfter;
  // Of the world's latest validated world round state: its NextRound minus
  // this shard's lag in RoundDiffs (-1 for a shard it does not list); none
  // without such a state.
  std::function<std::optional<int64_t>()> worldConfirmedBound;
  // NextRound of the validated world round state at or before a round.
  std::function<std::optional<RoundNum>(RoundNum)> validatedWRSRoundAt;
};

// Keeps the seven newest round states and the rounds the world has not yet
// confirmed for this shard: the candidate lowered accordingly.
RoundNum applyRSKeepRule(const PruneRoundView& v, RoundNum p);
RoundNum AdjustPruneRound(const PruneRoundView& v, RoundNum round, RoundNum pruneRound);
RoundNum CalculatePruneRound(const PruneRoundView& v, RoundNum round);

}  // namespace qc::ledger
