// Test helpers: hh (a hash with a chosen first and last byte) and a key-value store over memory whose reads, iterators or
// batch writes fail on demand.
#pragma once

#include <atomic>

#include "vmengine/evmengine/evm/core/state/snapshot/account.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {

// The thirty bytes in between stay zero, so the hashes sort by first byte and then by last:
// hh(0x10) < hh(0x15) < hh(0x20), and hh(1, 2) < hh(1, 4).
inline Hash hh(uint8_t first, uint8_t last = 0) {
  Hash h{};
  h[0] = first;
  h[31] = last;
  return h;
}

// A store whose reads fail on demand.
class flakyStore final : public ethdb::KeyValueStore {
 public:
  Result<bool> Has(ByteView key) override {
    // The switch is read on each call, so a test can turn read failures on and off while the store
    // is in use. Writes and deletes ignore it.
    if (fail) return Error::Text("disk gone");
    return inner->Has(key);
  }
  Result<Bytes> Get(ByteView key) override {
    if (fail) return Error::Text("disk gone");
    return inner->Get(key);
  }
  Error Delete(ByteView key) override { return inner->Delete(key); }
  Error Put(ByteView key, ByteView value) override { return inner->Put(key, value); }
  std::unique_ptr<ethdb::Iterator> NewIterator(ByteView prefix, ByteView start) override {
    auto it = inner->NewIterator(prefix, start);
    // Decided when the iterator is created: setting failIter later leaves iterators that are
    // already open unchanged.
    if (!failIter) return it;
    return std::make_unique<failing>(std::move(it));
  }
  Error Close() override { return {}; }
  Error Compact(ByteView, ByteView) override { return {}; }
  // The batch keeps a raw pointer to this store for its counters, so the store must outlive it.
  // Batches from NewBatchWithSize are not wrapped and so are not counted.
  std::unique_ptr<ethdb::Batch> NewBatch() override { return std::make_unique<batch>(inner->NewBatch(), this); }
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int n) override { return inner->NewBatchWithSize(n); }
  Result<std::shared_ptr<ethdb::Snapshot>> NewSnapshot() override { return inner->NewSnapshot(); }
  Result<std::string> Stat(const std::string& p) override { return inner->Stat(p); }

  // Yields the first entry, then fails.
  class failing final : public ethdb::Iterator {
   public:
    explicit failing(std::unique_ptr<ethdb::Iterator> it) : it_(std::move(it)) {}
    // n_ counts calls of Next. After the first call it is 1 and no error shows, even over an empty
    // range; the second call makes it 2, returns false and turns the error on, so a reader must
    // check Error to tell this from a normal end.
    qc::Error Error() override { return n_ > 1 ? qc::Error::Text("iterator broke") : qc::Error(); }
    ByteView Key() override { return it_->Key(); }
    ByteView Value() override { return it_->Value(); }
    bool Next() override { return ++n_ == 1 && it_->Next(); }
    void Release() override { it_->Release(); }

   private:
    std::unique_ptr<ethdb::Iterator> it_;
    int n_ = 0;
  };

  // Queues as the inner batch does; batch write number failWriteAt (from 1) fails.
  class batch final : public ethdb::Batch {
   public:
    batch(std::unique_ptr<ethdb::Batch> b, flakyStore* s) : b_(std::move(b)), s_(s) {}
    qc::Error Put(ByteView k, ByteView v) override { return b_->Put(k, v); }
    qc::Error Delete(ByteView k) override { return b_->Delete(k); }
    qc::Error Replay(ethdb::KeyValueWriter& w) override { return b_->Replay(w); }
    void Reset() override { b_->Reset(); }
    int ValueSize() override { return b_->ValueSize(); }
    qc::Error Write() override {
      // Counting starts at 1 and goes on when nothing is to fail, so the default failWriteAt of 0
      // matches no write. A refused write leaves the queued entries in the inner batch.
      if (++s_->writes == s_->failWriteAt) return qc::Error::Text("write refused");
      return b_->Write();
    }

   private:
    std::unique_ptr<ethdb::Batch> b_;
    flakyStore* s_;
  };

  // Atomic because a generation task writes batches on its own thread while the test thread resets
  // the counter.
  std::atomic<int> writes{0};
  int failWriteAt = 0;
  std::shared_ptr<ethdb::memorydb::Database> inner = ethdb::memorydb::New();
  bool fail = false;
  bool failIter = false;
};

}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
