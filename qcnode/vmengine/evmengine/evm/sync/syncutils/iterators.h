// The snapshot's account and storage iterators presented as key/value
// iterators (ethdb::Iterator): keys are the 32-byte account or slot hashes,
// account values the full account encoding (the form the account trie
// hashes), slot values as stored. Each serves one task.
#pragma once

#include <memory>
#include <optional>

#include "vmengine/evmengine/evm/core/state/snapshot/iterator.h"
#include "vmengine/evmengine/evm/ethdb/database.h"

namespace qc::vmengine::evmengine::evm::sync::syncutils {

using ethdb::Bytes;
using ethdb::ByteView;

class AccountIterator final : public ethdb::Iterator {
 public:
  explicit AccountIterator(std::unique_ptr<core::state::snapshot::AccountIterator> it) : it_(std::move(it)) {}
  // False once an account fails to convert; Error then tells why.
  bool Next() override;
  ByteView Key() override;
  ByteView Value() override;
  qc::Error Error() override;
  void Release() override { it_->Release(); }

 private:
  std::unique_ptr<core::state::snapshot::AccountIterator> it_;
  qc::Error err_;
  Bytes key_;
  Bytes val_;
};

class StorageIterator final : public ethdb::Iterator {
 public:
  explicit StorageIterator(std::unique_ptr<core::state::snapshot::StorageIterator> it) : it_(std::move(it)) {}
  bool Next() override;
  ByteView Key() override { return key_; }
  ByteView Value() override { return val_; }
  qc::Error Error() override { return it_->Error(); }
  void Release() override { it_->Release(); }

 private:
  std::unique_ptr<core::state::snapshot::StorageIterator> it_;
  Bytes key_;
  Bytes val_;
};

}  // namespace qc::vmengine::evmengine::evm::sync::syncutils
