// The state dump: the records a walk of the account trie reports (one per
// account, with its code and storage unless told otherwise), the collectors
// that receive them (an in-memory map, a map with a continuation key, a
// streaming JSON writer) and their JSON forms. The walk itself is
// StateDB::DumpToCollector. Collectors are plain values owned by the caller;
// none is safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/types.h"

namespace qc::vmengine::evmengine::evm::core::state {

struct DumpConfig {
  bool SkipCode = false;
  bool SkipStorage = false;
  bool OnlyWithAddresses = false;
  std::vector<uint8_t> Start;  // the hashed account key to begin at; empty: the first
  uint64_t Max = 0;            // the most accounts to report; 0: no limit
};

struct DumpAccount {
  std::string Balance;  // decimal
  uint64_t Nonce = 0;
  std::vector<uint8_t> Root;
  std::vector<uint8_t> CodeHash;
  std::vector<uint8_t> Code;
  // Slot key -> the slot contents in lowercase hex without a prefix.
  std::map<common::Hash, std::string> Storage;
  std::optional<common::Address> Address;
  std::vector<uint8_t> SecureKey;
};

class DumpCollector {
 public:
  virtual ~DumpCollector() = default;
  virtual void OnAccount(const common::Address& addr, const DumpAccount& account) = 0;
  virtual void OnRoot(const common::Hash& root) = 0;
};

struct Dump final : DumpCollector {
  std::string Root;
  std::map<common::Address, DumpAccount> Accounts;
  void OnAccount(const common::Address& addr, const DumpAccount& account) override;
  void OnRoot(const common::Hash& root) override;
};

struct IteratorDump final : DumpCollector {
  std::string Root;
  std::map<common::Address, DumpAccount> Accounts;
  std::vector<uint8_t> Next;
  void OnAccount(const common::Address& addr, const DumpAccount& account) override;
  void OnRoot(const common::Hash& root) override;
};

// JSON texts (compact, keys in the order of the records' fields, map keys
// ascending).
std::string ToJSON(const DumpAccount& a);
std::string ToJSON(const Dump& d);
std::string ToJSON(const IteratorDump& d);

// A JSON stream encoder: every value is written as one JSON text followed by
// a newline; with an indent set, nested lines begin with prefix and one
// indent per level; HTML characters (<, >, &, U+2028, U+2029) inside strings
// are escaped unless switched off.
class JSONEncoder {
 public:
  explicit JSONEncoder(std::ostream& out) : out_(out) {}
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  void SetEscapeHTML(bool on) { escapeHTML_ = on; }
  // Writes one value given as a compact JSON text.
  qc::Error EncodeJSON(std::string_view compact);
  qc::Error Encode(const DumpAccount& a) { return EncodeJSON(ToJSON(a)); }

 private:
  std::ostream& out_;
  std::string prefix_, indent_;
  bool escapeHTML_ = true;
};

// Re-indents a compact JSON text: nested lines begin with prefix and one
// indent per level (the first line has no prefix).
std::string IndentJSON(std::string_view compact, std::string_view prefix, std::string_view indent);

// The streaming collector: a {"root": …} object first, then one object per
// account with its "address" (left out for the zero address).
class iterativeDump final : public DumpCollector {
 public:
  explicit iterativeDump(JSONEncoder& enc) : enc_(enc) {}
  void OnAccount(const common::Address& addr, const DumpAccount& account) override;
  void OnRoot(const common::Hash& root) override;
  qc::Error Encode(const DumpAccount& a) { return enc_.Encode(a); }
  void SetIndent(std::string prefix, std::string indent) { enc_.SetIndent(std::move(prefix), std::move(indent)); }
  void SetEscapeHTML(bool on) { enc_.SetEscapeHTML(on); }
  // The first write failure of the stream, if any.
  qc::Error Err() const { return err_; }

 private:
  JSONEncoder& enc_;
  qc::Error err_;
};

}  // namespace qc::vmengine::evmengine::evm::core::state
