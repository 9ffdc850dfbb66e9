// Loading a shard ledger from its storage set at start, after a reset and for
// a destination ledger, and re-raising the events of validated round states.
//
// A set that has never been pruned holds no "SetRound" (and, when the owner's
// first SetShard ran before the set was writable, no "ShardNum" either), and
// one before its first epoch change no pivot states: a value that is not
// stored counts as not set (0, the owner's shard, no pivot states), and only
// a value that cannot be read stops the load. A brand-new set, which holds
// nothing, therefore loads without error, and so every error of the load is
// stored data that cannot be read: a table whose keys cannot be listed, a
// record that does not decode, a chain that does not link or verify. Only the
// express references, the pivot summary hash and single unreadable rows of
// the receive, timeout, incentive, monitoring and directory tables are
// logged or skipped and do not stop the load.
//
// Rooms it includes: ledger/holders (the ledger's holders), ledger/account,
// ledger/directory, ledger/express, ledger/montinfo, ledger/prune (the
// prune-round rules that trim the round-state chain after a load),
// ledger/recvinfo, ledger/roundstate, ledger/store and ledger/world.
//
// Ownership: LedgerLoad is a base of the Ledger and is one with it. It owns
// nothing; it fills the ledger's holders (holders::LedgerHolders: the account
// set, receive and monitoring lists, express references, round-state chain,
// epoch state, storage set, directory, eviction records and pivot maker; it
// sets the shard, pruned round and set round from the set, and reads the tag,
// world and held chain; all owned by the ledger). What else it needs of the
// ledger it asks through the pure virtual functions below, which the Ledger
// implements.
//
// Threads: the node's processing thread only, like its ledger; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "ledger/holders/ledgerholders.h"
#include "ledger/account/accounts.h"
#include "ledger/core/ledgerif.h"
#include "ledger/directory/directory.h"
#include "ledger/express/expresstxrefinfo.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/prune/managedata_prunerules.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "ledger/world/cmtpivot.h"
#include "ledger/world/evicted.h"
#include "ledger/world/worldinfo.h"
#include "types/tx/eventproc.h"

namespace qc::ledger::load {

class LedgerLoad : public holders::LedgerPart {
 public:
  LedgerLoad() = default;
  LedgerLoad(const LedgerLoad&) = delete;
  LedgerLoad& operator=(const LedgerLoad&) = delete;

  // ---- what the load asks of its ledger (the Ledger's own answers) ----
  virtual RoundNum GetLatestValidatedRound() = 0;
  virtual RoundNum GetPrevValidatedRound(RoundNum round) = 0;
  virtual types::IEventProc* getEventProc() = 0;
  // The ledger as the prune-round rules read it (the prune part's).
  virtual prune::PruneRoundView pruneRoundView() = 0;

  // ---- loading and repair (ledgerload.cpp) ----
  // Loads the whole ledger from its set (before the set is writable).
  Error ReadLedgerData();
  // Takes the incentive infos of the world's record of this ledger's shard
  // into the epoch state (the load does so between the world and the
  // ledger read); whether they replaced the held ones.
  bool RestoreEpochIncentivesFromWorld();
  // (incentive round states, ascending; the newest round loaded; error).
  std::tuple<std::vector<roundstate::RoundStatePtr>, RoundNum, Error> readRoundStateData();
  Error readEtcData();
  std::optional<roundstate::ValidatedEventList> ReapplyValidatedEvents(RoundNum pivotRound, bool write);
  // ---- the ledger's first sync (ledgerload.cpp) ----
  // A ledger that takes its first round states from its peers' sync holds
  // them before the accounts and directory that vouch for them, until the
  // sync has taken those too. So the sync stores this record (FirstSyncKey
  // in the etc table) before it takes them into a ledger that holds none,
  // and ends it once the node's sync has completed on the ledger. While it
  // stands, the load checks the votes of the latest round state whose
  // voters' keys the ledger holds and leaves the others to the sync that
  // goes on after the start (a stop or a kill at any step of the first
  // sync leaves a ledger that starts and syncs on); a ledger without it has
  // every vote checked, and a vote whose voter it does not hold stops the
  // load. Only a voter whose account is not stored is left unchecked: a
  // held voter without a key in force at the round, or a voter's record
  // that cannot be read, stops the load as without the record. A failed
  // write is the error.
  Error MarkFirstSync();
  // Removes the record. A failed removal is counted and the record is kept
  // as ended (FirstSyncEnded), which the next load takes as no record and
  // removes; when that write fails too, the first sync stays under way
  // and its end is tried again at each tick (RetryFirstSyncEnd) until the
  // disk takes it.
  void EndFirstSync();
  void RetryFirstSyncEnd() {
    if (firstSyncEnding) EndFirstSync();
  }
  bool InFirstSync() const { return firstSync; }
  static constexpr std::string_view FirstSyncKey = "FirstSync";
  // The record's one byte.
  static constexpr uint8_t FirstSyncUnderWay = 1;
  static constexpr uint8_t FirstSyncEnded = 0;

  // The work of a tick: a run of the marked deletions, and a run of the
  // receive entries prunes removed released.
  void DeleteTxDelayed() {
    storage.DeleteTxDelayed();
    recvInfos.ReleasePrunedEntries(RELEASED_PRUNED_ENTRIES_A_TICK);
  }
  static constexpr size_t RELEASED_PRUNED_ENTRIES_A_TICK = 16384;


 protected:
  virtual ~LedgerLoad() = default;
};

}  // namespace qc::ledger::load
