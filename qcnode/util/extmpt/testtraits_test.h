// A trie instance for tests: 32-byte keys, 48 branching segments, values as
// byte strings stored in the leaf records, records in one IDataStorage.
#pragma once

#include <map>

#include "types/digest.h"
#include "util/extmpt/extmpt.h"

namespace qc::util::extmpt::testing {

using Key = std::array<uint8_t, 32>;
using Digest = types::Digest;

struct Combine {
  Digest operator()(const Digest& a, const Digest& b) const {
    if (a == types::BlankDigest) return b;
    if (b == types::BlankDigest) return a;
    return types::GetSumDigest({ByteView(a.data(), a.size()), ByteView(b.data(), b.size())});
  }
};

struct TestArg {
  storage::IDataStorage* st = nullptr;
  bool failWrites = false;
  uint64_t* bytesWritten = nullptr;  // counts keys and values written, when set
  std::map<Bytes, int>* reads = nullptr;  // counts reads per key, when set
};

struct TestTraits : SegmentKeyTraitsBase<Key, 48, Digest, Combine> {
  using Arg = TestArg;
  using Value = Bytes;
  static storage::IDataStorage* Debug_GetStorage(Arg& a) { return a.st; }
  static std::pair<int64_t, int64_t> Debug_GetTag(Arg&) { return {1, 0}; }
  static Error DeleteFromStorage(const R*, ByteView k, Arg& a) { return a.st->Del(k); }
  static Digest GetNodeDataHash(const std::optional<Value>& v, R, Arg&) {
    if (!v) return Digest{};
    return types::GetDigest(*v);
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
    return a.st->Read(k);
  }
  static Error WriteToStorage(const R*, const std::vector<Bytes>& kvs, Arg& a) {
    if (a.failWrites) return Error::Text("write refused");
    auto b = a.st->NewBatch();
    for (size_t i = 0; i + 1 < kvs.size(); i += 2) {
      b->Put(kvs[i], kvs[i + 1]);
      if (a.bytesWritten) *a.bytesWritten += kvs[i].size() + kvs[i + 1].size();
    }
    return b->Write();
  }
};

using Trie = RoundMPT<Key, Digest, TestTraits>;

}  // namespace qc::util::extmpt::testing
