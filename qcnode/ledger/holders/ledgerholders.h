// LedgerHolders: the holders of one shard ledger's data in one bundle, so
// that the Ledger and each part it is built of name them once.
//
// The Ledger derives from it virtually through every part (txcreate,
// contracts, debug, proof, books, migrate, prune, recon, query, load), so a
// ledger holds exactly one bundle, made before any part and gone after the
// last: a part reads and changes the holders as its own members. What a
// part needs beyond the holders it asks the Ledger through its pure virtual
// functions.
//
// A part derives from LedgerPart, never from LedgerHolders itself, and the
// Ledger checks that each of its parts does (LedgerParts). A class with this
// virtual base takes the bundle's alignment (16: the round-state chain's),
// while its own base subobject in the Ledger would need only 8 and be placed
// so; g++ then still takes a pointer to the part as 16-aligned and joins two
// neighbouring stores (the vtable pointers a destructor resets) into one
// aligned 16-byte store, which faults at such a place. LedgerPart carries
// the bundle's alignment into every part's own subobject, so every part
// sits where its type says.
//
// Rooms it includes: ledger/account, ledger/directory, ledger/express,
// ledger/montinfo, ledger/recvinfo, ledger/roundstate, ledger/store,
// ledger/sync and ledger/world.
//
// Ownership: the bundle owns every holder here but worldInfo and
// holdTxChain, which the node lends the ledger (they outlive it), and the
// parts handed over shared (pivotData, roundClock), kept alive here.
// evicted, splitter and splitApplier are made with no ledger to ask; the
// Ledger hands them its own when it is made.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "ledger/account/accounts.h"
#include "ledger/core/ledgerif.h"
#include "ledger/directory/directory.h"
#include "ledger/directory/splitapply.h"
#include "ledger/express/expresstxrefinfo.h"
#include "ledger/express/expresstxrefinfo_ledger.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "ledger/sync/syncdata.h"
#include "ledger/world/cmtpivot.h"
#include "ledger/world/evicted.h"
#include "ledger/world/splitdata.h"
#include "ledger/world/worldinfo.h"

namespace qc::ledger::holders {

struct LedgerHolders {
  LedgerHolders() = default;
  LedgerHolders(const LedgerHolders&) = delete;
  LedgerHolders& operator=(const LedgerHolders&) = delete;

  std::shared_ptr<const int64_t> Tag;
  ShardNum shard = 0;
  account::Accounts accounts;  // with the evict record (evictRecord) and the revived accounts (revivedAddress)
  MontInfoHolder montInfos;
  recvinfo::RecvInfoHolder recvInfos;
  ExpressTxRefInfoHolder expressTxRefInfos;
  world::WorldInfo* worldInfo = nullptr;
  ILedgerHoldTxChain* holdTxChain = nullptr;
  store::LedgerStorage storage;
  RoundNum prunedRound = 0;
  RoundNum setRound = 0;
  // The ledger's first sync has begun and not ended (the load's record of
  // it, load::LedgerLoad::MarkFirstSync).
  bool firstSync = false;
  // Its end was asked and the disk refused both the record's removal and
  // its rewrite as ended: tried again at each tick (RetryFirstSyncEnd).
  bool firstSyncEnding = false;
  // The round-state chain (rsChain), the last proposed core (lastProposedRS),
  // the consensus lock (consensusLock) and the proposed and conflicting
  // transactions (etcTxInfos).
  roundstate::LedgerRoundStates roundStates;
  // The epoch state (epstate) and setUseSplitTableRound.
  roundstate::ShardEpochs epochs;
  // The accounts that became hosts (becomeHostRecord) and the eviction checks.
  world::EvictedNodes evicted{&accounts, &storage, nullptr};
  directory::DirectoryInfo directory;
  std::shared_ptr<world::SplitPlan> splitPlan;
  sync::SyncTxMap restoredSyncTxs;
  sync::SyncTxMap canceledSyncTxs;
  // The least number of entries the next accounts sync asks the answering
  // peer's table to be sized for: grown after a table that did not decode
  // whole (the same table would fail the same way again), 0 after a sync
  // that reached its goal.
  uint32_t accountsSyncIbltFloor = 0;
  std::shared_ptr<IPivotData> pivotData;
  std::shared_ptr<IRoundClock> roundClock;
  // Split planning, split application and pivot making, over the accounts,
  // tables and epoch state above.
  world::ShardSplitter splitter{&accounts, nullptr};
  directory::ShardSplitApplier splitApplier{&accounts, &storage, &splitter, &evicted, &directory, &roundStates, nullptr};
  world::PivotMaker pivotMaker;
  // The express transfers over the receive lists and express references;
  // made by the Ledger's Init when it has a world view.
  std::unique_ptr<LedgerExpressTxs> expressTxs;
  // The tag the receive, monitoring and express lists log with.
  int recvTag = 0;

 protected:
  ~LedgerHolders() = default;
};

// The base of every part of the Ledger: the bundle, virtually, with the
// bundle's alignment for the part's own subobject (above).
class alignas(LedgerHolders) LedgerPart : public virtual LedgerHolders {
 protected:
  LedgerPart() = default;
  ~LedgerPart() = default;
};

}  // namespace qc::ledger::holders
