// The "eth" service's record of the highest nonce accepted per sender,
// kept in "transactionNonces.sav" (a JSON object: the sender's 24-byte
// address as "0x" and 48 hex digits -> the nonce). Read from its file on
// first use; an unreadable or missing file leaves it empty. Rewritten whole
// after each change through a temporary file and a rename, so a crash
// leaves the old file or the new one, never a part.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "types/address.h"
#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evxrpc {

inline constexpr const char* kNonceRecordFile = "transactionNonces.sav";

class NonceRecord {
 public:
  // `folder`: where the file lies (empty: the working directory).
  explicit NonceRecord(std::string folder = {}) : folder_(std::move(folder)) {}
  std::optional<uint64_t> Get(const types::Address& sender);
  // Records the nonce and rewrites the file (a write failure is returned
  // and the record kept in memory).
  Error Set(const types::Address& sender, uint64_t nonce);
  std::string Path() const;

 private:
  void load();
  std::mutex mu_;
  std::string folder_;
  bool loaded_ = false;
  std::map<std::string, uint64_t> nonces_;
};

// The process's record (in the working directory).
NonceRecord& ProcessNonceRecord();

// Writes `text` to `path` through a temporary file beside it and a rename.
Error WriteFileReplacing(const std::string& path, const std::string& text);

}  // namespace qc::vmengine::evmengine::evxrpc
