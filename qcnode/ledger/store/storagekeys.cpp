/*
 * Builds prefixed address keys and lists a table's keys as typed values. The three listing
 * functions differ only in the key length and prefix byte they pass to one shared filter, which
 * skips keys of another shape instead of failing.
 */
#include "ledger/store/storagekeys.h"

#include <utility>

#include "types/core/codec.h"

namespace qc::ledger::store {

namespace {

// The keys of exactly `size` bytes (behind the prefix byte, when one is
// given) decoded as A, in key order.
template <class A>
Error storageFixedKeys(const util::storage::BaseStorage& st, std::vector<A>& keys, size_t size, int prefixByte) {
  // A table without storage counts as success and leaves the caller's vector untouched.
  if (!st.GetDataStorage()) return {};
  auto [raw, err] = util::storage::GetRawKeys(st);
  if (err) return err;
  std::vector<A> out;
  for (const util::storage::Bytes& k : raw) {
    if (k.size() != size) continue;
    types::ByteView body(k);
    if (prefixByte >= 0) {
      // The length check above guarantees that k[0] exists.
      if (k[0] != static_cast<uint8_t>(prefixByte)) continue;
      body = body.subspan(1);
    }
    A a{};
    types::BytesReader r(body);
    // An error converts to true, so a key that fails to decode is dropped.
    if (!types::BinaryReads(r, a)) out.push_back(a);
  }
  // Assigned last, so a failed scan keeps the caller's old contents.
  keys = std::move(out);
  return {};
}

}  // namespace

util::storage::Bytes MakeIdAddrKey(uint8_t id, const types::Address& addr) {
  util::storage::Bytes k;
  k.reserve(1 + addr.size());
  k.push_back(id);
  k.insert(k.end(), addr.begin(), addr.end());
  return k;
}

Error GetAddrKeys(const util::storage::BaseStorage& st, std::vector<types::Address>& keys) {
  return storageFixedKeys(st, keys, types::AddressSize, -1);
}

Error GetKeyAddrKeys(const util::storage::BaseStorage& st, std::vector<types::KeyAddress>& keys) {
  return storageFixedKeys(st, keys, types::KeyAddressSize, -1);
}

Error GetIdAddrKeys(const util::storage::BaseStorage& st, uint8_t id, std::vector<types::Address>& keys) {
  return storageFixedKeys(st, keys, types::AddressSize + 1, id);
}

}  // namespace qc::ledger::store
