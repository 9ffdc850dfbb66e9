// The two transactions of an account import, seen from the importer: the
// become-host transaction (kind 2) binds the child node's host validation
// key to the account, the become-guest transaction (kind 3) then makes the
// account a guest of the parent node's host. Each is first created unsigned
// and parked in the import's record, signed there (by the import's own key)
// or by an outside signer, taken up by the child's next tick and proposed;
// a success moves the import's step on.
//
// Threads: the become-host work, ProposeSignedTx and both success handlers
// run on the child node's thread; the become-guest creation and proposal
// calls run on the parent node's thread (ImportLinks::callParentThread),
// and what they learn comes back to the child through CallThread. The
// parent's held-account chain is changed only on the parent's thread.
//
// This header also holds the two narrow views the importer hands in: the
// record of one import (ImportRecord) and the nodes and queues around it
// (ImportLinks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nodeext/immigratenode/importtx.h"
#include "nodeext/immigratenode/instantcontext.h"
#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/tx/txbase.h"
#include "types/HSMT/hsmt.h"
#include "util/cerrors/error.h"

namespace qc::node {
class Node;
}

namespace qc::nodeext::immigratenode {

// ---- package switches (read at every use, never changed while a node runs) ----
// true: the parent proposes the become-guest transaction through its own
// BecomeGuest, which asks the account's holder over the network; false: the
// parent builds the signed request message and the child creates the
// transaction from it.
inline bool USE_PROPOSE_CLASSIC = true;
// false: resetKeyBind does nothing.
inline bool USE_RESET_KEYBIND = true;
// true: the signed become-host transaction is proposed exactly as signed
// (ImportLinks::sendRawTransaction) instead of being rebuilt by the child.
inline bool USE_RAW_TRANSACTION = false;
// USE_DEBUG_TX_LOG (importtx.h), true: debug files of the proposed
// transactions (ImportLinks::saveDebugTx).

// Steps of an import that these handlers read or set.
inline constexpr int64_t ImportStepBecomeHost = 1;
inline constexpr int64_t ImportStepBecomeHostWaiting = 2;
inline constexpr int64_t ImportStepBecomeGuest = 3;
inline constexpr int64_t ImportStepBecomeGuestFind = 4;

// A signed transaction waiting to be proposed, with the callback through
// which whoever proposes it reports the outcome (none: nobody listens; an
// empty error: success). Called exactly once for every proposal taken.
struct SignedProposal {
  types::TxPtr Tx;
  std::function<void(Error)> Result;
};

// The record of one import as these handlers use it; every call takes the
// record's own lock for its whole effect.
class ImportRecord {
 public:
  virtual ~ImportRecord() = default;
  virtual int64_t GetStep() = 0;
  // A change of step resets the step's pass count.
  virtual void SetStep(int64_t step) = 0;
  // One line of the import's log.
  virtual void SaveLog(const std::string& text) = 0;
  // Parks a created transaction (signing it at once when the import has its
  // own key); false when the import already has a succeeded one of its kind.
  virtual bool SetUnsignedTx(const types::Digest& hash, const types::TxPtr& tx) = 0;
  // Takes the waiting signed proposal out, in one locked step.
  virtual std::optional<SignedProposal> TakeProposeTx() = 0;
  // In one locked step: the succeeded transaction of its kind (2 or 3) is
  // recorded and the unsigned one dropped.
  virtual void SetSucceededTx(types::TxType kind, const types::TxPtr& tx) = 0;
  // The succeeded transaction of the kind, or none.
  virtual types::TxPtr GetSucceededTx(types::TxType kind) = 0;
  virtual void SetProgressStepTime(types::NetworkTime t) = 0;
  // Whether the account was the parent's guest when the import began and
  // its old guest record is not yet settled.
  virtual bool GetExitingGuest() = 0;
  virtual void SetExitingGuest(bool on) = 0;
};
using ImportRecordPtr = std::shared_ptr<ImportRecord>;

// The nodes and queues around one import.
struct ImportLinks {
  // The parent node; used only on its own thread.
  node::Node* parent = nullptr;
  // The child node's context (its node, its CallThread queue).
  InstantContextPtr child;
  // Queues work to the parent node's thread.
  std::function<void(std::function<void()>)> callParentThread;
  // Proposes a signed transaction exactly as signed on the given node:
  // (jump-link proof, error). Used only with USE_RAW_TRANSACTION; none
  // gives an error.
  std::function<std::pair<std::optional<types::HSMT::JumpLinkProof>, Error>(node::Node&, const types::TxPtr&,
                                                                           const types::Address&)>
      sendRawTransaction;
  // Writes a debug file of a proposed transaction under a name; used only
  // with USE_DEBUG_TX_LOG, may be empty.
  std::function<void(const std::string& name, const types::Address& target, const types::TxPtr& tx,
                     const types::HSMT::JumpLinkProof* proof, const Error& err)>
      saveDebugTx;
  // Writes a debug data file (text) under a name; may be empty.
  std::function<void(const std::string& name, const std::string& data)> saveData;
};

// ---- creation ----
// What a creation reports: the hash to sign, the transaction, an error.
using FnBecomeHostCreated = std::function<void(const types::Digest* hash, const types::TxPtr& tx, const Error& err)>;

// The child creates an unsigned become-host transaction for the target and
// hands it to `created`; nothing is proposed. The result is the creation's
// own error.
Error createBecomeHostTx(node::Node& child, const types::Address& target, FnBecomeHostCreated created);
// The creation callback of step 1: logs a failure, or parks the
// transaction in the record.
FnBecomeHostCreated BecomeHostCreatedCallback(const ImportRecordPtr& record);

// ---- proposal (child's thread, every tick) ----
// Takes the waiting signed proposal and proposes it by the record's step:
// true when a proposal was started. A proposal taken is always answered
// through its Result, exactly once.
bool ProposeSignedTx(const ImportLinks& links, const types::Address& target, const ImportRecordPtr& record);
bool proposeSignedBecomeHostTx(const SignedProposal& p, const ImportLinks& links, const types::Address& target,
                               const ImportRecordPtr& record);

// ---- success (child's thread) ----
void successBecomeHost(const types::Address& target, const types::TxPtr& tx, ImportRecord& record);

// ---- key bind ----
// For an account the node holds without a key bind: sets an empty key bind
// and logs "Reset KeyBind"; true when it did so.
bool resetKeyBind(node::Node& n, const types::Address& addr, ImportRecord& record);

// ---- shared helpers of the become-host and become-guest handlers ----
// The kind's name ("Unknown TX type" beyond the table).
std::string TxKindName(const types::TxPtr& tx);
// The hash a signer signs (without the signature); blank when it cannot be
// made.
types::Digest UnsignedHash(const types::TxData& tx);
// The creation log line and hand-over to the record shared by both kinds.
void ParkCreatedTx(ImportRecord& record, const types::Digest* hash, const types::TxPtr& tx);
// Reports an outcome once, when anybody listens.
void ReportProposal(const SignedProposal& p, const Error& err);

}  // namespace qc::nodeext::immigratenode
