// The "eth" service's records, each a JSON object in a file of its own:
//  - "transactionNonces.sav": the highest nonce accepted per sender (the
//    sender's 24-byte address as "0x" and 48 hex digits -> the nonce);
//  - "sendTransactions.sav": the accepted transactions by hash ("0x" and 64
//    hex digits -> the transaction's fields "Nonce", "GasPrice", "Gas",
//    "To", "Value", "Data" (base64), "V", "R", "S"; numbers in full).
// Read from their files on first use; an unreadable or missing file leaves
// a record empty. Rewritten whole after each change through a temporary
// file, synced before it is renamed over the record and the folder synced
// after, so a crash or a power loss leaves the old file or the new one,
// never a part.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "types/core/address.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"

namespace qc::vmengine::evmengine::evxrpc {

inline constexpr const char* kNonceRecordFile = "transactionNonces.sav";
inline constexpr const char* kSendRecordFile = "sendTransactions.sav";

// What both records share: the file's place and the guard of its contents.
class recordFile {
 public:
  std::string Path() const { return folder_.empty() ? file_ : folder_ + "/" + file_; }

 protected:
  // `folder`: where the file lies (empty: the working directory).
  recordFile(std::string folder, const char* file) : folder_(std::move(folder)), file_(file) {}
  // The file's text on first use (none: missing, empty or too large).
  std::optional<std::string> firstRead();
  std::mutex mu_;

 private:
  std::string folder_;
  const char* file_;
  bool loaded_ = false;
};

class NonceRecord : public recordFile {
 public:
  explicit NonceRecord(std::string folder = {}) : recordFile(std::move(folder), kNonceRecordFile) {}
  std::optional<uint64_t> Get(const types::Address& sender);
  // Records the nonce and rewrites the file (a write failure is returned
  // and the record kept in memory).
  Error Set(const types::Address& sender, uint64_t nonce);

 private:
  void load();
  std::map<std::string, uint64_t> nonces_;
};

// The process's record (in the working directory).
NonceRecord& ProcessNonceRecord();

class SendRecord : public recordFile {
 public:
  explicit SendRecord(std::string folder = {}) : recordFile(std::move(folder), kSendRecordFile) {}
  // Records the transaction under its hash and rewrites the file.
  Error Add(const std::string& hashHex, const vmtypes::EthLegacyTx& tx);
  // The JSON text recorded for a hash.
  std::optional<std::string> Get(const std::string& hashHex);

 private:
  void load();
  std::map<std::string, std::string> entries_;  // hash -> the entry's JSON text
};
SendRecord& ProcessSendRecord();

// Writes `text` to `path` durably through a temporary file beside it and a
// rename (util/osfile's ReplaceFile, permissions 0644).
Error WriteFileReplacing(const std::string& path, const std::string& text);

// Called before each step of WriteFileReplacing that changes the disk
// (creating the temporary file, each piece written, the file's sync, the
// rename, the folder's sync); crash tests stop the process there. None by
// default.
void SetFileStepHook(std::function<void()> hook);

}  // namespace qc::vmengine::evmengine::evxrpc
