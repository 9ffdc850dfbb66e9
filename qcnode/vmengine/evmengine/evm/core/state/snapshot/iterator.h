// Iterators over the flat state in ascending hash order: one per layer kind
// and entry kind, and the holdable wrapper over a store iterator used by
// generation. An iterator starts before its first entry and serves one task.
//
// A failure is never taken for the end: after Next returns false, Error
// tells an exhausted iterator (none) from a failed one (the store's error,
// or ErrSnapshotStale for a diff layer flattened away meanwhile).
#pragma once

#include <memory>
#include <vector>

#include "vmengine/evmengine/evm/core/state/snapshot/snapshot.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual qc::Error Error() = 0;
  virtual common::Hash Hash() = 0;
  virtual bool Next() = 0;
  virtual void Release() = 0;
};

class AccountIterator : public Iterator {
 public:
  // The current account in the slim encoding; none for a deleted account.
  virtual std::optional<Bytes> Account() = 0;
};

class StorageIterator : public Iterator {
 public:
  // The current slot value; none for a deleted slot.
  virtual std::optional<Bytes> Slot() = 0;
};

// The walk over a tail of a diff layer's sorted key list.
class diffKeyWalk {
 public:
  diffKeyWalk(std::shared_ptr<diffLayer> layer, std::shared_ptr<const std::vector<common::Hash>> keys, size_t pos)
      : layer_(std::move(layer)), keys_(std::move(keys)), pos_(pos) {}
  bool next();
  // Marks the walk failed when the layer went stale.
  void checkStale();
  common::Hash curHash_{};
  std::shared_ptr<diffLayer> layer_;
  std::shared_ptr<const std::vector<common::Hash>> keys_;
  size_t pos_;
  qc::Error fail_;
};

class diffAccountIterator final : public AccountIterator {
 public:
  diffAccountIterator(std::shared_ptr<diffLayer> layer, std::shared_ptr<const std::vector<common::Hash>> keys, size_t pos)
      : w_(std::move(layer), std::move(keys), pos) {}
  std::optional<Bytes> Account() override;
  qc::Error Error() override { return w_.fail_; }
  common::Hash Hash() override { return w_.curHash_; }
  bool Next() override { return w_.next(); }
  void Release() override {}

 private:
  diffKeyWalk w_;
};

class diffStorageIterator final : public StorageIterator {
 public:
  diffStorageIterator(std::shared_ptr<diffLayer> layer, const common::Hash& account,
                      std::shared_ptr<const std::vector<common::Hash>> keys, size_t pos)
      : account_(account), w_(std::move(layer), std::move(keys), pos) {}
  std::optional<Bytes> Slot() override;
  qc::Error Error() override { return w_.fail_; }
  common::Hash Hash() override { return w_.curHash_; }
  bool Next() override { return w_.next(); }
  void Release() override {}

 private:
  common::Hash account_{};
  diffKeyWalk w_;
};

// Walks the store entries under one prefix whose keys have one length.
class diskIterator {
 public:
  diskIterator(std::unique_ptr<ethdb::Iterator> it, size_t keyLen) : it_(std::move(it)), keyLen_(keyLen) {}
  bool next();
  common::Hash hash();
  Bytes value();
  qc::Error error() const { return err_; }
  void release();

 private:
  std::unique_ptr<ethdb::Iterator> it_;
  size_t keyLen_;
  // Kept when the store iterator fails, so that the failure outlives it.
  qc::Error err_;
};

class diskAccountIterator final : public AccountIterator {
 public:
  diskAccountIterator(std::shared_ptr<diskLayer> layer, std::unique_ptr<ethdb::Iterator> it)
      : layer_(std::move(layer)), it_(std::move(it), 33) {}
  std::optional<Bytes> Account() override { return it_.value(); }
  qc::Error Error() override { return it_.error(); }
  common::Hash Hash() override { return it_.hash(); }
  bool Next() override { return it_.next(); }
  void Release() override { it_.release(); }

 private:
  std::shared_ptr<diskLayer> layer_;
  diskIterator it_;
};

class diskStorageIterator final : public StorageIterator {
 public:
  // The account is fixed by the store prefix the iterator was opened on.
  diskStorageIterator(std::shared_ptr<diskLayer> layer, const common::Hash& /*account*/,
                      std::unique_ptr<ethdb::Iterator> it)
      : layer_(std::move(layer)), it_(std::move(it), 65) {}
  std::optional<Bytes> Slot() override { return it_.value(); }
  qc::Error Error() override { return it_.error(); }
  common::Hash Hash() override { return it_.hash(); }
  bool Next() override { return it_.next(); }
  void Release() override { it_.release(); }

 private:
  std::shared_ptr<diskLayer> layer_;
  diskIterator it_;
};

// A store iterator that can serve its current entry once more.
class holdableIterator {
 public:
  explicit holdableIterator(std::unique_ptr<ethdb::Iterator> it) : it_(std::move(it)) {}
  void Hold();
  bool Next();
  ByteView Key();
  ByteView Value();
  qc::Error Error() { return it_->Error(); }
  void Release();

 private:
  std::unique_ptr<ethdb::Iterator> it_;
  std::optional<Bytes> key_;
  Bytes val_;
  bool atHeld_ = false;
};

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

struct weightedIterator {
  std::unique_ptr<Iterator> it;
  int priority = 0;
};

// Merges the iterators of a layer and of every layer below it: the freshest
// layer wins where several hold a hash, deleted entries are skipped. A layer
// iterator that fails (a store error, a layer flattened away meanwhile) ends
// the merge with that error rather than dropping out of it.
class fastIterator final : public AccountIterator, public StorageIterator {
 public:
  std::optional<Bytes> Account() override { return curAccount_; }
  std::optional<Bytes> Slot() override { return curSlot_; }
  qc::Error Error() override { return fail_; }
  common::Hash Hash() override;
  bool Next() override;
  void Release() override;
  std::string Debug() const;

 private:
  friend Result<std::unique_ptr<fastIterator>> newFastIterator(std::shared_ptr<layer> top, const common::Hash& account,
                                                              const common::Hash& seek, bool accountIterator);
  void init();
  bool next(size_t idx);
  // Reads element 0's value; false when it failed.
  bool readCurrent(bool* present);
  bool less(size_t i, size_t j) const;
  // Advances a layer iterator; false when it ended. A failure is kept.
  bool advance(weightedIterator& w);

  std::optional<Bytes> curAccount_, curSlot_;
  std::vector<weightedIterator> iterators_;
  bool initiated_ = false;
  bool account_ = true;
  qc::Error fail_;
};

Result<std::unique_ptr<fastIterator>> newFastIterator(std::shared_ptr<layer> top, const common::Hash& account,
                                                     const common::Hash& seek, bool accountIterator);

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
