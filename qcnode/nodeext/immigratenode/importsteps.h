// The step machine of one account import: ImportAccount starts a child node
// for the account, and importProc, called on every tick of that child, moves
// the import through its steps (host set-up and sync, become-host,
// become-guest, the held chain's arrival by transfer or download, closing).
//
// Threads: importProc and the child-side work run on the child node's task;
// the work it queues with callParentThread runs on the parent node's thread
// inside the importer's Update; a download runs on a task of its own and
// only queues its result to the parent's thread. Everything shared lives in
// the import's record (ImportAccountState, under its own lock) or in the
// job's own cells below, each under the job's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "nodeext/immigratenode/accountimporter.h"
#include "nodeext/immigratenode/becomehost.h"
#include "nodeext/immigratenode/importstate.h"
#include "nodeext/immigratenode/instantcontext.h"
#include "types/core/address.h"
#include "types/core/flexkey.h"
#include "types/core/round.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::immigratenode {

// A pass runs when the child's network time is more than this past the last.
inline constexpr double IMPORT_PASS_INTERVAL_S = 10.0;
// A step that waits longer than this (ns of the parent's network time) ends
// the import.
inline constexpr types::NetworkTime IMPORT_STEP_TIMEOUT_NS = 2400000000000LL;
// Step 4 goes back to step 3 when more rounds than this have passed since
// the round of the last step-3 pass.
inline constexpr uint32_t IMPORT_GUEST_WAIT_ROUNDS = 3;
// Passes of step 7 before the child is closed.
inline constexpr int64_t IMPORT_COMPLETE_PASSES = 20;

// The import's record as the become-host and become-guest handlers see it:
// a view of the one ImportAccountState, no second copy of its fields.
class StateRecord final : public ImportRecord {
 public:
  explicit StateRecord(ImportAccountStatePtr s) : state(std::move(s)) {}
  int64_t GetStep() override { return state->getStep(); }
  void SetStep(int64_t step) override { state->setStep(step); }
  void SaveLog(const std::string& text) override { state->saveLog(text); }
  bool SetUnsignedTx(const types::Digest& hash, const types::TxPtr& tx) override {
    return state->SetUnsignedTx(hash, tx);
  }
  std::optional<SignedProposal> TakeProposeTx() override;
  void SetSucceededTx(types::TxType kind, const types::TxPtr& tx) override { state->setSucceededTx(kind, tx); }
  types::TxPtr GetSucceededTx(types::TxType kind) override;
  // Written on the child's thread only.
  void SetProgressStepTime(types::NetworkTime t) override { state->progressStepTime = t; }
  bool GetExitingGuest() override { return state->getExitingGuest(); }
  void SetExitingGuest(bool on) override { state->setExitingGuest(on); }

  const ImportAccountStatePtr state;
};

// The bottom and top transactions of an account's held chain (each may be
// none), or the error of reading them.
using HoldRange = std::tuple<types::TxPtr, types::TxPtr, Error>;
// What a download hands back: the transactions sorted by height, or an error.
using DownloadDone = std::function<void(std::vector<types::TxPtr>, Error)>;

// The two nodes of an import as the step machine uses them. The child's
// calls run on the child's thread, the parent's on the parent's thread;
// ParentTime may be read from any thread.
class ImportNodes {
 public:
  enum Side { Child, Parent };
  virtual ~ImportNodes() = default;

  // ---- the child ----
  virtual bool HasHost() = 0;
  // Makes a validation key pair for the account and takes it as host.
  virtual Error TakeHost(const types::Address& target) = 0;
  // In NODE_STATE_SYNC_COMPLETE or NODE_STATE_STABLE.
  virtual bool Synced() = 0;
  virtual std::string NodeId() = 0;
  virtual types::NetworkTime ChildTime() = 0;
  virtual types::RoundNum ChildRound() = 0;
  virtual std::pair<types::Address, Error> TargetRepresentative(const types::Address& addr) = 0;
  virtual bool Holding(const types::Address& addr) = 0;
  // 0 when no validated round precedes `round`.
  virtual types::RoundNum PrevValidatedRound(types::RoundNum round) = 0;
  virtual Error ValidateKey(const types::Address& addr, types::RoundNum round) = 0;
  virtual std::pair<types::TxHeight, Error> TxBlockEnd(const types::Address& addr) = 0;
  virtual Error CreateBecomeHost(const types::Address& target, const ImportRecordPtr& record) = 0;
  virtual bool ProposeSigned(const ImportLinks& links, const types::Address& target,
                             const ImportRecordPtr& record) = 0;
  virtual bool SettleGuest(const ImportLinks& links, const types::Address& target, const ImportRecordPtr& record) = 0;

  // ---- either, on that node's thread ----
  virtual HoldRange GetHoldRange(Side side, const types::Address& addr) = 0;
  virtual void ResetKeyBind(Side side, const types::Address& addr, ImportRecord& record) = 0;

  // ---- the parent ----
  virtual types::NetworkTime ParentTime() = 0;
  virtual bool FindGuest(const types::Address& addr) = 0;
  virtual bool FindSettledGuest(const types::Address& addr, ImportRecord& record) = 0;
  virtual Error CreateBecomeGuest(const ImportLinks& links, const types::Address& target,
                                  const ImportRecordPtr& record) = 0;
  virtual Error RestoreTxs(const types::Address& addr, std::vector<types::TxPtr> txs) = 0;

  // ---- the download: starts a task and returns at once ----
  virtual void Download(const std::string& url, DownloadDone done) = 0;
};
using ImportNodesPtr = std::shared_ptr<ImportNodes>;

// The nodes of a real import: the importer's parent node and the node of
// `child` (read at every call: a restarted child is a new node). Without a
// child only the parent's calls may be used.
ImportNodesPtr MakeImportNodes(AccountImporter& importer, InstantContext* child);
// Builds the nodes of an import: without a child for the parent-side
// questions of ImportAccount, with it on the child's first tick.
using ImportNodesFactory = std::function<ImportNodesPtr(AccountImporter& importer, InstantContext* child)>;

// Starts the import of `target` (on the parent node's thread). With a node
// secret key the import signs its own transactions; without one it waits for
// signatures through RPC. "no create function" when the importer has no
// way to make a child node, "child node not created" when making it failed:
// no import runs then. `makeNodes` defaults to MakeImportNodes.
Result<InstantContextPtr> ImportAccount(AccountImporter& importer, const types::Address& target,
                                        const types::FlexSecretKey* nodeSecretKey, const std::string& storageUrl,
                                        ImportNodesFactory makeNodes = nullptr);

// The result of step 4 once the account is the parent's guest: 7 when the
// parent already holds the whole chain (from height 0, top above 0), else 5.
int64_t checkStepByAccountTxs(ImportNodes& nodes, ImportAccountState& state, const types::Address& target);

// The heights of a held-chain range (0 for a missing transaction).
std::pair<types::TxHeight, types::TxHeight> HoldRangeHeights(const HoldRange& r);

}  // namespace qc::nodeext::immigratenode
