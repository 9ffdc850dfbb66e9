#include "nodeext/immigratenode/importstate.h"

#include <array>
#include <ctime>

#include "nodeext/immigratenode/importfile.h"
#include "types/core/flexkey.h"
#include "types/tx/txkinds.h"
#include "util/clog/clog.h"

namespace qc::nodeext::immigratenode {

namespace {

constexpr std::array<const char*, 9> STEP_NAMES = {
    "SET_HOST",           "BECOME_HOST",      "BECOME_HOST_WAITING", "BECOME_GUEST", "BECOME_GUEST_FIND",
    "TRANSFER_HOLD_CHAIN", "DOWNLOAD_TXS", "COMPLETE",            "CLOSING",
};

}  // namespace

std::string StepName(int64_t step) {
  if (step < 0 || step >= static_cast<int64_t>(STEP_NAMES.size())) return "Unknown";
  return STEP_NAMES[static_cast<size_t>(step)];
}

std::string logTimeStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void saveLog(const std::string& fileName, const std::string& text) {
  const std::string line = logTimeStamp() + ": " + text + "\n";
  if (writeFileWith(fileName, textBytes(line), O_APPEND)) return;
  util::clog::Printf(util::clog::CL_Main, util::clog::L_CRITICAL_ERROR, false, "<AccountImmigrate> %s\n", text);
}

int64_t ImportAccountState::getStep() const {
  std::lock_guard lk(mtx);
  return processStep;
}

void ImportAccountState::setStep(int64_t step) {
  std::lock_guard lk(mtx);
  if (step != processStep) processCount = 0;
  processStep = step;
}

void ImportAccountState::stepNext() {
  std::lock_guard lk(mtx);
  ++processStep;
}

int64_t ImportAccountState::getCount() const {
  std::lock_guard lk(mtx);
  return processCount;
}

void ImportAccountState::incCount() {
  std::lock_guard lk(mtx);
  ++processCount;
}

int64_t ImportAccountState::getRetryCount() const {
  std::lock_guard lk(mtx);
  return retryCount;
}

void ImportAccountState::clearRetryCount() {
  std::lock_guard lk(mtx);
  retryCount = 0;
}

void ImportAccountState::incRetryCount() {
  std::lock_guard lk(mtx);
  ++retryCount;
}

void ImportAccountState::setMessage(const std::string& text, types::RoundNum round) {
  std::lock_guard lk(mtx);
  processMessage = text;
  tryRound = round;
}

std::string ImportAccountState::getMessage() const {
  std::lock_guard lk(mtx);
  return processMessage;
}

std::string ImportAccountState::getLogMessage() const {
  std::lock_guard lk(mtx);
  return lastLogMessage;
}

types::RoundNum ImportAccountState::getTryRound() const {
  std::lock_guard lk(mtx);
  return tryRound;
}

void ImportAccountState::setExitingGuest(bool v) {
  std::lock_guard lk(mtx);
  exitingGuest = v;
}

bool ImportAccountState::getExitingGuest() const {
  std::lock_guard lk(mtx);
  return exitingGuest;
}

void ImportAccountState::setTargetRepresentative(const types::Address& a) {
  std::lock_guard lk(mtx);
  targetRepresentative = a;
}

types::Address ImportAccountState::getTargetRepresentative() const {
  std::lock_guard lk(mtx);
  return targetRepresentative;
}

void ImportAccountState::setHoldTxHeight(HoldTxHeightPtr h) {
  std::lock_guard lk(mtx);
  holdTxHeight = std::move(h);
}

HoldTxHeightPtr ImportAccountState::getHoldTxHeight() const {
  std::lock_guard lk(mtx);
  return holdTxHeight;
}

UnsignedTXPtr ImportAccountState::GetUnsignedTx() const {
  std::lock_guard lk(mtx);
  return unsignedTx;
}

void ImportAccountState::storeProposedTx(types::TxType kind, types::TxPtr tx) {
  if (kind == types::TX_BECOME_HOST) {
    becomeHostTx = std::move(tx);
  } else if (kind == types::TX_BECOME_GUEST) {
    becomeGuestTx = std::move(tx);
  }
}

void ImportAccountState::setProposedTx(types::TxType kind, types::TxPtr tx) {
  std::lock_guard lk(mtx);
  storeProposedTx(kind, std::move(tx));
}

types::TxPtr ImportAccountState::getBecomeHostTx() const {
  std::lock_guard lk(mtx);
  return becomeHostTx;
}

types::TxPtr ImportAccountState::getBecomeGuestTx() const {
  std::lock_guard lk(mtx);
  return becomeGuestTx;
}

void ImportAccountState::setSucceededTx(types::TxType kind, types::TxPtr tx) {
  std::lock_guard lk(mtx);
  storeProposedTx(kind, std::move(tx));
  unsignedTx.reset();
}

void ImportAccountState::clearUnsignedTx() {
  std::lock_guard lk(mtx);
  unsignedTx.reset();
}

ImportProgress ImportAccountState::getProgress() const {
  std::lock_guard lk(mtx);
  return ImportProgress{processMessage, processStep, processCount, retryCount, lastLogMessage, unsignedTx};
}

std::string ImportAccountState::getStepString() const {
  std::lock_guard lk(mtx);
  return StepName(processStep);
}

ProposeSignedTXPtr ImportAccountState::TakeProposeTx() {
  std::lock_guard lk(mtx);
  ProposeSignedTXPtr p = std::move(proposeTx);
  proposeTx.reset();
  return p;
}

void ImportAccountState::setNodeId(const std::string& id) {
  std::lock_guard lk(mtx);
  nodeId = id;
}

std::string ImportAccountState::getNodeId() const {
  std::lock_guard lk(mtx);
  return nodeId;
}

void ImportAccountState::setLastError(Error err) {
  std::lock_guard lk(mtx);
  lastError = std::move(err);
}

Error ImportAccountState::getLastError() const {
  std::lock_guard lk(mtx);
  return lastError;
}

std::string ImportAccountState::logFileName() const {
  std::lock_guard lk(mtx);
  return nodeId.empty() ? std::string() : "node_" + nodeId + ".log";
}

bool ImportAccountState::proposeSignTx(types::TxPtr tx, const ProposeResultFunc& result) {
  if (proposeTx) {
    if (result) result(Error::Text("already have a propose Tx"));
    return false;
  }
  if (!tx || !tx->GetSignature()) {
    if (result) result(Error::Text("Tx not signed"));
    return false;
  }
  proposeTx = std::make_shared<ProposeSignedTX>(ProposeSignedTX{std::move(tx), result});
  return true;
}

bool ImportAccountState::ProposeSignTx(types::TxPtr tx, ProposeResultFunc result) {
  std::lock_guard lk(mtx);
  return proposeSignTx(std::move(tx), result);
}

bool ImportAccountState::SetUnsignedTx(const types::Digest& hash, types::TxPtr tx) {
  std::lock_guard lk(mtx);
  if (!tx) {
    unsignedTx.reset();
    return true;
  }
  if ((tx->Type == types::TX_BECOME_HOST && becomeHostTx) || (tx->Type == types::TX_BECOME_GUEST && becomeGuestTx)) {
    return false;
  }
  if (autoSignFunc && !autoSignFunc(*tx)) {
    // Signed: straight to the proposal slot. A refusal there (one already
    // pending) is the caller's to know, not a success.
    return proposeSignTx(std::move(tx), nullptr);
  }
  unsignedTx = std::make_shared<UnsignedTX>(UnsignedTX{std::move(tx), hash});
  return true;
}

void ImportAccountState::saveLog(const std::string& text) {
  std::lock_guard lk(mtx);
  if (nodeId.empty()) return;
  lastLogMessage = text;
  immigratenode::saveLog("node_" + nodeId + ".log", text);
}

}  // namespace qc::nodeext::immigratenode
