// The records an engine's front end keeps in the engine's own folder (none
// for a front end without a folder):
//  - "sendTransactions.sav": the accepted transactions, one line each, in
//    the order they were taken: a JSON object whose one member is the
//    transaction's hash ("0x" and 64 hex digits) and whose value holds the
//    transaction's fields "Nonce", "GasPrice", "Gas", "To", "Value", "Data"
//    (base64), "V", "R", "S" (numbers in full). Each send appends its line
//    and syncs it, so that a send costs what its own line costs, however
//    many came before; nothing is read back on a send. A crash or a power
//    loss may cut the last line: a line that does not read is skipped.
//  - "rpcPort.sav": the port the front end served on at its last start
//    (as text), which its next start tries first; rewritten through a
//    temporary file, synced before it is renamed over the record and the
//    folder synced after, so a crash or a power loss leaves the old port or
//    the new one, never a part.
// The transaction count rests on neither: the engine's own contract store
// keeps every nonce it took or ran.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "util/cerrors/error.h"
#include "util/clog/countedline.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"

namespace qc::vmengine::evmengine::evxrpc {

inline constexpr const char* kSendRecordFile = "sendTransactions.sav";
inline constexpr const char* kRpcPortFile = "rpcPort.sav";

class SendRecord {
 public:
  // `folder`: the engine's folder (empty: nothing is recorded).
  explicit SendRecord(std::string folder = {}) : folder_(std::move(folder)) {}
  // The record's file (empty without a folder).
  std::string Path() const;
  // The bytes of refused lines kept for the next append at most: past it,
  // the oldest kept lines are left out, counted and logged.
  static constexpr size_t kMaxKeptBytes = 8 << 20;
  // Appends the transaction's line, after the lines earlier appends the
  // disk refused (kept in memory until then); the error of a refused
  // append, whose lines stay kept for the next one (the newest
  // kMaxKeptBytes of them).
  Error Add(const std::string& hashHex, const vmtypes::EthLegacyTx& tx);
  // The JSON text recorded for a hash (its last line), read from the file.
  std::optional<std::string> Get(const std::string& hashHex) const;
  // The bytes of lines the disk refused, kept for the next append.
  size_t Unwritten() const;
  // The refused lines left out past kMaxKeptBytes, never to be written.
  uint64_t LeftOut() const;

 private:
  // Leaves out the oldest kept lines past kMaxKeptBytes (mu_ held).
  void keepWithinBound();

  std::string folder_;
  mutable std::mutex mu_;
  std::string kept_;
  uint64_t leftOut_ = 0;
  util::clog::CountedLine leftOutLine_;
  // An append failed and may have left a part of its line at the end of
  // the file: the next one begins with a line break, so that its own line
  // reads. Set at first (a process before this one may have been killed
  // in an append).
  bool mayBeTorn_ = true;
};

// The port kept in `folder`'s rpcPort.sav; none when it keeps none, or
// what it keeps is no port (1 to 65535).
std::optional<int64_t> ReadKeptRpcPort(const std::string& folder);
// Keeps `port` in `folder`'s rpcPort.sav (WriteFileReplacing).
Error KeepRpcPort(const std::string& folder, int64_t port);

// Writes `text` to `path` durably through a temporary file beside it and a
// rename (util/osfile's ReplaceFile, permissions 0644).
Error WriteFileReplacing(const std::string& path, const std::string& text);

// Called before each step of WriteFileReplacing and of a record's append
// that changes the disk (creating the temporary file or opening the
// record, each piece written, the file's sync, the rename, the folder's
// sync); crash tests stop the process there. None by default.
void SetFileStepHook(std::function<void()> hook);

}  // namespace qc::vmengine::evmengine::evxrpc
