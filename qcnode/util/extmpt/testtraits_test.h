// A trie instance for tests: 32-byte keys, 48 branching segments, values as
// byte strings stored in the leaf records, records in one IDataStorage.
#pragma once

#include <blake2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>

#include "util/extmpt/extmpt.h"

namespace qc::util::extmpt::testing {

using Key = std::array<uint8_t, 32>;
// The tests' hash: BLAKE2b-256, as the node's digests; all zero is blank.
using Digest = std::array<uint8_t, 32>;

// Calls of HashOf so far (the benchmarks' count of a commit's hashings).
inline std::atomic<uint64_t> hashCalls{0};

inline Digest HashOf(ByteView data) {
  hashCalls.fetch_add(1, std::memory_order_relaxed);
  Digest d{};
  blake2b(d.data(), data.data(), nullptr, d.size(), data.size(), 0);
  return d;
}

struct Combine {
  Digest operator()(const Digest& a, const Digest& b) const {
    if (a == Digest{}) return b;
    if (b == Digest{}) return a;
    std::array<uint8_t, 64> both;
    std::copy(a.begin(), a.end(), both.begin());
    std::copy(b.begin(), b.end(), both.begin() + 32);
    return HashOf(both);
  }
};

struct TestArg {
  storage::IDataStorage* st = nullptr;
  bool failWrites = false;
  uint64_t* bytesWritten = nullptr;  // counts keys and values written, when set
  std::map<Bytes, int>* reads = nullptr;  // counts reads per key, when set
  // Counts calls of the store's writes (a batch counts once, as does a
  // single deletion), when set; with failAfterWrites, every call after
  // that many fails (as if the process had ended there).
  int* writeCalls = nullptr;
  int failAfterWrites = -1;
  std::vector<Bytes>* lastBatch = nullptr;  // receives the keys and values of each batch written, when set
  // Count the reads from the store and the time they take, when set.
  uint64_t* readCount = nullptr;
  double* readSeconds = nullptr;
  bool refuseWrite() {
    if (!writeCalls) return false;
    if (failAfterWrites >= 0 && *writeCalls >= failAfterWrites) return true;
    ++*writeCalls;
    return false;
  }
};

// Records in the store; a commit's deletions follow its batch one by one.
struct TestTraitsSplitDeletes : SegmentKeyTraitsBase<Key, 48, Digest, Combine> {
  using Arg = TestArg;
  using Value = Bytes;
  static storage::IDataStorage* Debug_GetStorage(Arg& a) { return a.st; }
  static std::pair<int64_t, int64_t> Debug_GetTag(Arg&) { return {1, 0}; }
  static Error DeleteFromStorage(const R*, ByteView k, Arg& a) {
    if (a.refuseWrite()) return Error::Text("delete refused");
    return a.st->Del(k);
  }
  static Digest GetNodeDataHash(const std::optional<Value>& v, R, Arg&) {
    if (!v) return Digest{};
    return HashOf(*v);
  }
  static std::pair<std::optional<Value>, Error> GetNodeDataValue(const Key&, Arg&) {
    return {std::nullopt, Error::Text("no value")};
  }
  static Result<Bytes> MarshalNodeData(const Key&, R, Arg&, const std::optional<Value>& v) {
    return v ? *v : Bytes{};
  }
  static Result<std::optional<Value>> UnmarshalNodeData(const Key&, R, Arg&, ByteView b) {
    if (!b.empty() && b[0] == 0xEE) return Error::Text("bad value");
    return std::optional<Value>(Bytes(b.begin(), b.end()));
  }
  static Result<Bytes> ReadFromStorage(const R*, ByteView k, Arg& a) {
    if (a.reads) ++(*a.reads)[Bytes(k.begin(), k.end())];
    if (!a.readSeconds) return a.st->Read(k);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = a.st->Read(k);
    *a.readSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (a.readCount) ++*a.readCount;
    return r;
  }
  static Error WriteToStorage(const R* r, const std::vector<Bytes>& kvs, Arg& a) { return writeBatch(r, kvs, {}, a); }

 protected:
  static Error writeBatch(const R*, const std::vector<Bytes>& kvs, const std::vector<Bytes>& dels, Arg& a) {
    if (a.failWrites || a.refuseWrite()) return Error::Text("write refused");
    if (a.lastBatch) *a.lastBatch = kvs;
    auto b = a.st->NewBatch();
    for (size_t i = 0; i + 1 < kvs.size(); i += 2) {
      b->Put(kvs[i], kvs[i + 1]);
      if (a.bytesWritten) *a.bytesWritten += kvs[i].size() + kvs[i + 1].size();
    }
    for (const auto& k : dels) b->Delete(k);
    return b->Write();
  }
};

// Records in the store; a commit's deletions go in its batch.
struct TestTraits : TestTraitsSplitDeletes {
  static Error WriteBatchToStorage(const R* r, const std::vector<Bytes>& kvs, const std::vector<Bytes>& dels, Arg& a) {
    return writeBatch(r, kvs, dels, a);
  }
};

using Trie = RoundMPT<Key, Digest, TestTraits>;
using SplitDeletesTrie = RoundMPT<Key, Digest, TestTraitsSplitDeletes>;

}  // namespace qc::util::extmpt::testing
