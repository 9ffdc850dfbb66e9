// Key-value interfaces through which the EVM storage layer reaches its
// databases: readers, writers, batches, iterators, snapshots, the full
// key-value store and the database with its (refused) ancient-store
// operations. Keys compare bytewise as unsigned bytes.
//
// Implementations state their own thread safety; batches and iterators serve
// one user at a time. Key and Value of an iterator stay valid only until the
// next call of Next: callers that keep them copy them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::ethdb {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Writers that fill a batch write it out once its ValueSize passes this mark.
inline constexpr int IdealBatchSize = 100 * 1024;

class KeyValueReader {
 public:
  virtual ~KeyValueReader() = default;
  virtual Result<bool> Has(ByteView key) = 0;
  // A missing key is a failure.
  virtual Result<Bytes> Get(ByteView key) = 0;
};

class KeyValueWriter {
 public:
  virtual ~KeyValueWriter() = default;
  // Removing a missing key succeeds.
  virtual Error Delete(ByteView key) = 0;
  virtual Error Put(ByteView key, ByteView value) = 0;
};

class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual qc::Error Error() = 0;
  virtual ByteView Key() = 0;
  virtual bool Next() = 0;
  virtual void Release() = 0;
  virtual ByteView Value() = 0;
};

class Iteratee {
 public:
  virtual ~Iteratee() = default;
  // Keys that begin with prefix and are not below prefix+start, ascending.
  virtual std::unique_ptr<Iterator> NewIterator(ByteView prefix, ByteView start) = 0;
};

class Batch : public KeyValueWriter {
 public:
  virtual Error Replay(KeyValueWriter& w) = 0;
  virtual void Reset() = 0;
  virtual int ValueSize() = 0;
  virtual Error Write() = 0;
  // Write, and then, for a store that keeps its writes in a log on disk, on
  // the disk before it returns: a power loss after it keeps this batch and
  // every write before it. A store in memory writes it as Write does.
  virtual Error WriteSynced() { return Write(); }
};

class Snapshot {
 public:
  virtual ~Snapshot() = default;
  virtual Result<Bytes> Get(ByteView key) = 0;
  virtual Result<bool> Has(ByteView key) = 0;
  virtual void Release() = 0;
};

class KeyValueStore : public KeyValueReader, public KeyValueWriter, public Iteratee {
 public:
  // Why every read of the store fails now, naming the store (a store that
  // did not open again after a failed write, which tries its open first at
  // most once a second); empty while its reads are served.
  virtual Error ReadRefusal() { return {}; }
  virtual Error Close() = 0;
  virtual Error Compact(ByteView start, ByteView limit) = 0;
  virtual std::unique_ptr<Batch> NewBatch() = 0;
  virtual std::unique_ptr<Batch> NewBatchWithSize(int size) = 0;
  virtual Result<std::shared_ptr<Snapshot>> NewSnapshot() = 0;
  virtual Result<std::string> Stat(const std::string& property) = 0;
};

class AncientReaderOp {
 public:
  virtual ~AncientReaderOp() = default;
  virtual Result<Bytes> Ancient(const std::string& kind, uint64_t number) = 0;
  virtual Result<std::vector<Bytes>> AncientRange(const std::string& kind, uint64_t start, uint64_t count,
                                                  uint64_t maxBytes) = 0;
  virtual Result<uint64_t> AncientSize(const std::string& kind) = 0;
  virtual Result<uint64_t> Ancients() = 0;
  virtual Result<bool> HasAncient(const std::string& kind, uint64_t number) = 0;
  virtual Result<uint64_t> Tail() = 0;
};

class AncientWriteOp {
 public:
  virtual ~AncientWriteOp() = default;
  virtual Error AppendRaw(const std::string& kind, uint64_t number, ByteView item) = 0;
};

class Reader : public KeyValueReader, public AncientReaderOp {
 public:
  virtual Error ReadAncients(const std::function<Error(AncientReaderOp&)>& fn) = 0;
};

class Database : public KeyValueStore, public AncientReaderOp {
 public:
  virtual Result<std::string> AncientDatadir() = 0;
  virtual Error MigrateTable(const std::string& kind, const std::function<Result<Bytes>(ByteView)>& convert) = 0;
  virtual Result<int64_t> ModifyAncients(const std::function<Error(AncientWriteOp&)>& fn) = 0;
  virtual Error ReadAncients(const std::function<Error(AncientReaderOp&)>& fn) = 0;
  virtual Error Sync() = 0;
  virtual Error TruncateHead(uint64_t items) = 0;
  virtual Error TruncateTail(uint64_t items) = 0;
};

}  // namespace qc::vmengine::evmengine::evm::ethdb
