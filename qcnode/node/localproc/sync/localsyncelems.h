// The directory, receive-list, VM preview hash table, express-transfer
// reference and current-list elements of the local ledger sync: the records
// their answers carry and the request functions the node core calls with a
// fresh LedgerSyncContext (localsync.h, which includes this header's names
// through localsyncdefs.h). The answering handlers are SyncAnswerer's
// (localsync.h).
//
// Written forms (binary codec; `tag` only while TF_USE_MSG_TAG is on):
//   msgRequestDirectorySyncDetail   reqMore (1), DirHistogram
//   msgReplyDirectorySync           tag, shard (i32), round (4),
//                                   splitRound (4), DirHistogramDiff
//   msgReplyVmPreviewHashTableSync  tag, shard (i32), tables: count (7-bit),
//                                   each at least 5 bytes
//   msgReplyExpressTxRefListSync    tag, shard (i32), bottomRound (4),
//                                   bottomPrevLink (32), records: count
//                                   (7-bit), each at least 90 bytes
//   msgReplyCurrentListSync         tag, shard (i32), shardCount (i32),
//                                   AccountsHistogramDiff,
//                                   RecvInfoListSnapshot, express records
//                                   (count, at least 90 bytes each)
//   msgReplyCurrentVmPreviewResultList  shard (i32), VmPreviewResultSnapshot
// Every reader checks a count against the bytes left before it allocates.
//
// Everything runs on the node's processing thread; no locks.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "ledger/vmpreview/contract_preview.h"
#include "ledger/directory/directory.h"
#include "ledger/express/expresstxrefinfo.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/sync/syncdata.h"
#include "network/protocol/tcpsync.h"
#include "node/localproc/sync/localsyncdefs.h"

namespace qc::node::localproc::sync {

// The least written sizes of the list elements of the replies.
inline constexpr uint64_t minVmPreviewHashTableSize = 5;
inline constexpr uint64_t minExpressTxRefInfoSize = 90;
inline constexpr uint64_t minAccountVmPreviewResultSize = 28;

// ---- 403: directory ----
struct msgRequestDirectorySyncDetail final : network::IMarshal {
  bool reqMore = false;
  ledger::directory::DirHistogram histo;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReplyDirectorySync final : network::IMarshal {
  types::MsgTag tag;
  ShardNum shard = 0;
  RoundNum round = 0;
  RoundNum splitRound = 0;
  ledger::directory::DirHistogramDiff histoDiff;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 406: VM preview hash tables ----
struct msgReplyVmPreviewHashTableSync final : network::IMarshal {
  types::MsgTag tag;
  ShardNum shard = 0;
  std::vector<ledger::VmPreviewHashTable> data;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 407: express-transfer references ----
struct msgReplyExpressTxRefListSync final : network::IMarshal {
  types::MsgTag tag;
  ShardNum shard = 0;
  RoundNum bottomRound = 0;
  Digest bottomPrevLink{};
  std::vector<ledger::ExpressTxRefInfoPtr> data;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 409: current VM preview results ----
struct msgReplyCurrentVmPreviewResultList final : network::IMarshal {
  ShardNum shard = 0;
  ledger::VmPreviewResultSnapshot results;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 408: current list ----
struct msgReplyCurrentListSync final : network::IMarshal {
  types::MsgTag tag;
  ShardNum shard = 0;
  ShardNum shardCount = 0;
  std::shared_ptr<ledger::sync::AccountsHistogramDiff> info;
  ledger::recvinfo::RecvInfoListSnapshotPtr recvList;
  std::vector<ledger::ExpressTxRefInfoPtr> expressTxRef;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

using FnSyncDone = std::function<void(Error err)>;

// ---- 405: receive lists ----

// The responder's first answer: an IBLT over its sync targets, or none.
struct msgReplyReceiveListIbltSync final : network::IMarshal {
  ShardNum shard = 0;
  bool useIblt = false;
  std::shared_ptr<ledger::recvinfo::RecvInfoIblt> ibltInfo;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// The requester's detail for one responder. A reader refuses an index that
// is not below the count.
struct msgRequestReceiveListIbltSync final : network::IMarshal {
  uint16_t index = 0;
  uint16_t count = 0;
  bool useIblt = false;
  ledger::recvinfo::DistributedRounds dr;
  std::shared_ptr<ledger::recvinfo::RecvDiffList> ibltDiff;
  std::shared_ptr<ledger::recvinfo::RecvDiffList> ibltLess;
  ledger::recvinfo::RecvInfoHashList hashList;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// The last answer. recvListIbltDiff carries no keys: the reader reads one
// entry per key of the sets it sent (ibltDiff.Diff and .Less, given before
// the read); without them it reads none.
struct msgReplyReceiveListSync final : network::IMarshal {
  types::MsgTag tag;
  ShardNum shard = 0;
  ShardNum shardCount = 0;
  RoundNum setRound = 0;
  bool prunedRoundChanged = false;
  // recvList holds the whole confirmed lists (a whole transfer, also the
  // answer to a difference sync whose difference would not fit its counts).
  bool isTcpSync = false;
  ledger::recvinfo::RecvInfoListSnapshotPtr recvList;
  types::MerkleProofMultis recvListProofs;
  ledger::recvinfo::RecvInfoIbltDiff recvListIbltDiff;
  std::shared_ptr<ledger::recvinfo::RecvInfoHashListDiff> recvListHashDiff;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// The responder's IBLT size for its number of sync targets: 5 % of them,
// times 3, plus 3.
inline int RecvInfosIbltCellCount(int syncTargets) { return syncTargets * 5 / 100 * 3 + 3; }

// The consensus round for which a requester prunes its ledger when an
// answer says the responder pruned at `answerSetRound` (the consensus round
// of the responder's last prune; 0: no pruning). The ledger's prune for a
// consensus round applies the prune round that the ledger's own validated
// round state of the round before carries, so a responder's set round only
// chooses among prune rounds of the chain the sync verified: it is taken
// when it is above the ledger's set round and that state lies at or below
// the goal, and only while the goal carries a prune round above the
// ledger's pruned round. (A prune round itself is no consensus round: the
// ledger's prune for it would read the prune round of an older state.)
RoundNum SyncPruneConsensusRound(const ledger::roundstate::RoundState& goalRS, RoundNum ledgerPrunedRound,
                                 RoundNum ledgerSetRound, RoundNum answerSetRound);

// Whether this node can answer for the receive lists at hashRound: its
// accounts snapshot there has the requested root and its receive lists are
// at the requested hash (logs its reasons when not).
bool canAnswerRecvList(SyncAnswerer& c, ledger::Ledger& l, RoundNum hashRound, const Digest& accountsHash,
                       const Digest& recvHash, std::string_view name, uint32_t traceTag);

// ---- the current list and the current VM preview results ----

// The local checks before a current-list request: error 72, 68, 80 or 13
// when the earlier elements did not leave the ledger at the goal state.
Error CheckCurrentListGoal(ledger::Ledger& l, const ledger::roundstate::RoundState& goalRS);
// Whether a received express-transfer reference is admitted at the node's
// current round c (settlement rounds may be cleared); false: dropped.
bool AdmitExpressTxRef(ledger::Ledger& l, ledger::world::IShardRSView& world, RoundNum c,
                       ledger::ExpressTxRefInfo& info);
// The entries of a peer's preview result snapshot that the ledger would file
// itself: entries of its own accounts or of contracts of its shard, each
// preview present and naming the entry's account as caller, transfer target
// or contract.
ledger::VmPreviewResultSnapshot FilterPreviewResultSnapshot(ledger::Ledger& l,
                                                            const ledger::VmPreviewResultSnapshot& in);

Error RequestCurrentListSync(LedgerSyncContext& sc, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goalRS,
                             FnAccountsDone syncDone, FnSyncExpired syncExpire);
// Starts the chain of at most six 409 queries (trial 0 to 5).
void triggerRequestCurrentVmPreviewResultList(LedgerSyncContext& sc, int trial);
Error requestCurrentVmPreviewResultList(LedgerSyncContext& sc, std::function<void()> onExpire);

// The receive-list element (see the file comment of localsync_recv.cpp).
Error RequestReceiveListSync(LedgerSyncContext& sc, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goalRS,
                             FnDetailState updateAdditionalDetailState, FnSyncDone syncDone,
                             FnSyncExpired syncExpire);

// ---- the directory ----

// The last round from the directory's pruned round up to confirmedRound at
// which the round-state chain's directory hash matches the directory trie
// (the pruned round when none does), whether one did, and whether every
// round with a hash matched. An empty directory gives (0, found, all equal).
struct DirConsistency {
  RoundNum fromRound = 0;
  bool found = false;
  bool allEqual = true;
};
DirConsistency FindDirectoryConsistentRound(ledger::Ledger& l, RoundNum confirmedRound);

// The entries an answer may touch, kept before it is applied, so that a
// failed apply or a result without the goal's hash can be undone.
struct DirectoryApplyUndo {
  std::map<types::KeyAddress, ledger::directory::AccountDirectoryPtr> before;  // none: the entry did not exist
  RoundNum splitRound = 0;
  RoundNum fromRound = 0;
  static DirectoryApplyUndo Capture(ledger::directory::DirectoryInfo& di, const ledger::directory::DirHistogram& base,
                                    const ledger::directory::DirHistogramDiff& diff, const std::set<Address>& more);
  Error Restore(ledger::directory::DirectoryInfo& di) const;
};

// goalRS none: round 0 and the blank hash.
Error RequestDirectorySync(LedgerSyncContext& sc, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState* goalRS,
                           FnDetailState updateAdditionalDetailState, FnSyncDone syncDone, FnSyncExpired syncExpire);
struct msgRequestDirectorySync;  // localsync.h
struct msgReqAccSyncBase;        // localsync.h
// Applies and verifies a final answer; the directory changes only when the
// result has the goal's hash (or, of an incomplete IBLT difference, by its
// decoded part).
Error recvDirectoryLastAnswer(LedgerSyncContext& sc, const msgReplyDirectorySync& answer,
                              const msgRequestDirectorySync& q, const msgReqAccSyncBase& base,
                              const msgRequestDirectorySyncDetail& sent, RoundNum goalRound, RoundNum aPrunedRound,
                              const Digest& goalHash, bool useIblt, bool complete, const std::set<Address>& more,
                              const FnSyncDone& syncDone);

// ---- the VM preview hash tables and express-transfer references ----
//
// Both do nothing but report success when the ledger already has the goal's
// hash. A received table replaces nothing unless it proves against the
// validated round state of its own round; a reply that holds a table that
// does not, or two tables of one round, is refused as a whole.
Error RequestVmPreviewHashTableSync(LedgerSyncContext& sc, network::protocol::SyncConnHolder& th,
                                    const ledger::roundstate::RoundState& goalRS, FnSyncDone syncDone, FnSyncExpired syncExpire);
Error RequestExpressTxRefListSync(LedgerSyncContext& sc, network::protocol::SyncConnHolder& th,
                                  const ledger::roundstate::RoundState& goalRS, FnSyncDone syncDone, FnSyncExpired syncExpire);

// The checks of a received preview table list against the round states from
// the goal back to the pruned round; the tables to store (those proven, in
// round order) or the error that refuses the reply.
struct vmPreviewTablesCheck {
  std::vector<ledger::VmPreviewHashTable> tables;
  Error err;
};
vmPreviewTablesCheck CheckReceivedVmPreviewTables(ledger::Ledger& l, const ledger::roundstate::RoundState& goalRS,
                                                  std::vector<ledger::VmPreviewHashTable> received);

}  // namespace qc::node::localproc::sync
