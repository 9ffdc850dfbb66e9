// The record of one account import: where it stands, its counters and
// messages, the transactions that wait for an outside signature or for the
// step machine to propose them, and the import's own log file.
//
// The record is shared by the child node's task (which runs the import's
// steps) and the parent node's thread (the RPC side). Every accessor takes
// `mtx` for its one operation; `mtx` is not re-entrant, so code that already
// holds it calls `proposeSignTx`, never `ProposeSignTx`. The child's task
// writes `node`, `target`, `nodeStartTime` and `progressStepTime` directly
// on its first tick, before any other thread reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"

namespace qc::node {
class Node;
}

namespace qc::nodeext::immigratenode {

// The import's steps, an index into the step-name table.
enum ImportStep : int64_t {
  STEP_SET_HOST = 0,
  STEP_BECOME_HOST = 1,
  STEP_BECOME_HOST_WAITING = 2,
  STEP_BECOME_GUEST = 3,
  STEP_BECOME_GUEST_FIND = 4,
  STEP_TRANSFER_HOLD_CHAIN = 5,
  STEP_DOWNLOAD_TXS = 6,
  STEP_COMPLETE = 7,
  STEP_CLOSING = 8,
};

// The name of a step; "Unknown" outside 0 to 8.
std::string StepName(int64_t step);

// A transaction of the import waiting for an outside signature.
struct UnsignedTX {
  types::TxPtr Tx;
  types::Digest TxHash{};  // the hash without signature: what the signer signs
};
using UnsignedTXPtr = std::shared_ptr<UnsignedTX>;

// The outcome of a proposal; an empty error means success.
using ProposeResultFunc = std::function<void(Error)>;

// A signed transaction waiting to be proposed by the step machine; whoever
// proposes it reports the outcome through `Result` (may be empty).
struct ProposeSignedTX {
  types::TxPtr Tx;
  ProposeResultFunc Result;
};
using ProposeSignedTXPtr = std::shared_ptr<ProposeSignedTX>;

// The highest and lowest heights of the target's held transaction chain.
struct HoldTxHeight {
  types::TxHeight top = 0;
  types::TxHeight bottom = 0;
};
using HoldTxHeightPtr = std::shared_ptr<HoldTxHeight>;

// Signs a transaction in place with the key the import was started with.
using AutoSignFunc = std::function<Error(types::TxData&)>;

// Appends "YYYY-MM-DD hh:mm:ss: text" and a line break to `fileName`
// (created 0644 when missing) and echoes the text to the node's logger as
// "<AccountImmigrate> text". A file that cannot be opened or written loses
// the line silently, echo included.
void saveLog(const std::string& fileName, const std::string& text);

// The local date and time to the second, as in "2024-03-05 17:08:09".
std::string logTimeStamp();

// What the RPC side shows of an import, read in one locked step.
struct ImportProgress {
  std::string message;
  int64_t step = 0;
  int64_t count = 0;
  int64_t retryCount = 0;
  std::string logMessage;
  UnsignedTXPtr unsignedTx;
};

class ImportAccountState {
 public:
  explicit ImportAccountState(AutoSignFunc autoSign = nullptr) : autoSignFunc(std::move(autoSign)) {}
  ImportAccountState(const ImportAccountState&) = delete;
  ImportAccountState& operator=(const ImportAccountState&) = delete;

  // ---- written by the child's task on its first tick ----
  node::Node* node = nullptr;
  types::Address target{};
  types::NetworkTime nodeStartTime = 0;
  types::NetworkTime progressStepTime = 0;

  // ---- accessors, each under mtx ----
  int64_t getStep() const;
  // A different step resets processCount to 0.
  void setStep(int64_t step);
  // Adds 1 to the step and keeps processCount.
  void stepNext();
  int64_t getCount() const;
  void incCount();
  int64_t getRetryCount() const;
  void clearRetryCount();
  void incRetryCount();
  void setMessage(const std::string& text, types::RoundNum round);
  std::string getMessage() const;
  std::string getLogMessage() const;
  types::RoundNum getTryRound() const;
  void setExitingGuest(bool v);
  bool getExitingGuest() const;
  void setTargetRepresentative(const types::Address& a);
  types::Address getTargetRepresentative() const;
  void setHoldTxHeight(HoldTxHeightPtr h);
  HoldTxHeightPtr getHoldTxHeight() const;
  UnsignedTXPtr GetUnsignedTx() const;
  // Kind 2 stores into becomeHostTx, kind 3 into becomeGuestTx (none
  // clears); any other kind changes nothing.
  void setProposedTx(types::TxType kind, types::TxPtr tx);
  types::TxPtr getBecomeHostTx() const;
  types::TxPtr getBecomeGuestTx() const;
  // Clears unsignedTx.
  void clearUnsignedTx();
  // In one locked step: setProposedTx(kind, tx) and clearUnsignedTx.
  void setSucceededTx(types::TxType kind, types::TxPtr tx);
  std::string getStepString() const;
  ImportProgress getProgress() const;
  // The pending proposal, taken away in one locked step.
  ProposeSignedTXPtr TakeProposeTx();
  // The child node's id (64 hexadecimal digits); log lines before it is set
  // are dropped.
  void setNodeId(const std::string& id);
  std::string getNodeId() const;
  // The step machine's last error, written and read on different threads;
  // success until one is set.
  void setLastError(Error err);
  Error getLastError() const;
  // "node_<nodeId>.log", or empty while there is no node id.
  std::string logFileName() const;

  // Parks a signed transaction for the step machine. Refuses (false, the
  // callback told why) a second one while one is pending ("already have a
  // propose Tx") and a kind without a flexible signature ("Tx not signed").
  bool ProposeSignTx(types::TxPtr tx, ProposeResultFunc result);

  // Takes a transaction of the import that still needs a signature. None
  // clears the waiting one (true). False when the import already has that
  // become-host / become-guest transaction, or when auto-signing succeeded
  // but the signed transaction could not be parked for proposal.
  bool SetUnsignedTx(const types::Digest& hash, types::TxPtr tx);

  // Writes one line of this import's log ("node_<nodeId>.log" in the working
  // directory); nothing while the node id is unknown.
  void saveLog(const std::string& text);

 private:
  void storeProposedTx(types::TxType kind, types::TxPtr tx);
  bool proposeSignTx(types::TxPtr tx, const ProposeResultFunc& result);

  mutable std::mutex mtx;
  int64_t processStep = STEP_SET_HOST;
  int64_t processCount = 0;
  std::string processMessage;
  std::string lastLogMessage;
  types::Address targetRepresentative{};
  bool exitingGuest = false;
  types::RoundNum tryRound = 0;
  int64_t retryCount = 0;
  std::string nodeId;
  Error lastError;
  UnsignedTXPtr unsignedTx;
  types::TxPtr becomeHostTx;
  types::TxPtr becomeGuestTx;
  HoldTxHeightPtr holdTxHeight;
  ProposeSignedTXPtr proposeTx;
  AutoSignFunc autoSignFunc;
};
using ImportAccountStatePtr = std::shared_ptr<ImportAccountState>;

}  // namespace qc::nodeext::immigratenode
