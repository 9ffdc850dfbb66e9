/*
 * Packs and unpacks the keys and values of several ledger tables on top of the shared storage
 * helpers. Some tables keep their whole content in the key and store an empty value; others put a
 * one-byte prefix or an encoded struct in the key and a serialized record in the value. Writers
 * and readers come in pairs that must agree byte for byte, since the values carry no field names.
 * Errors from encoding, decoding or the store are handed back to the caller, except where a
 * missing entry counts as a normal answer.
 */
#include "ledger/store/shardstorage.h"

#include <algorithm>

#include "util/cerrors/cerrors.h"

namespace qc::ledger::store {

Error writeAddrTxPairs(Writer& w, const std::vector<types::AddrTxPair>& pairs) {
  return types::BinaryWriteSlice(w, pairs, types::IWriteFn);
}

// Must stay the mirror of writeAddrTxPairs: MontInfoStorage ends its values with this list, so a
// change to one side alone makes stored records unreadable.
Error readAddrTxPairs(ByteReader& r, std::vector<types::AddrTxPair>& pairs) {
  return types::BinaryReadSlice(r, pairs, AddrTxPairMinSize, types::IReadFn);
}

namespace {
// The two addresses are joined without separator or length, which works because both have the
// fixed types::AddressSize. The first one doubles as the search prefix.
Bytes pairKey(const Address& a, const Address& b) {
  Bytes k(a.begin(), a.end());
  k.insert(k.end(), b.begin(), b.end());
  return k;
}
// Returned by reference, hence the function-local static, which outlives the call.
const Bytes& emptyValue() {
  static const Bytes e;
  return e;
}
}  // namespace

// ---------------------------------------------------------------------------

Error ContractAddressStorage::Write(const Address& vmId, const Address& contract) {
  // The pair lives in the key alone, so the callback writes nothing and reports success. Writing
  // the same pair again lands on the same key.
  return util::storage::Write_b(*this, pairKey(vmId, contract), [](Writer&) { return Error(); });
}

Result<std::vector<Address>> ContractAddressStorage::Read(const Address& vmId) const {
  auto [keys, err] = keysByPrefix(*this, ByteView(vmId.data(), vmId.size()));
  if (err) return err;
  std::vector<Address> out;
  for (const Bytes& k : keys) {
    // Keys of another length are skipped without an error. The check also protects the copy below,
    // which fills c with everything after the first address and would overrun it on a longer key.
    if (k.size() != 2 * types::AddressSize) continue;
    Address c;
    std::copy(k.begin() + types::AddressSize, k.end(), c.begin());
    out.push_back(c);
  }
  // Makes the result independent of the order in which the store lists its keys.
  std::sort(out.begin(), out.end());
  return out;
}

Error ContractAddressStorage::Del(const Address& vmId, const Address& contract) {
  return util::storage::Del(*this, pairKey(vmId, contract));
}

Error AddrSetStorage::Write(const Address& addr) {
  return util::storage::Write_b(*this, makeAddrKey(addr), [](Writer& w) { return w.Write(emptyValue()); });
}

// ---------------------------------------------------------------------------

Error MoveShardEventStorage::WriteEmigrationEventByAddress(const Address& addr, const types::TxData& event) {
  // The key depends only on the prefix and the address, so a later event for the same address
  // takes the place of the earlier one.
  return util::storage::Write_b(*this, MakeIdAddrKey(EmigrationEventPrefix, addr),
                                [&event](Writer& w) { return types::WriteTx(&event, w); });
}

Result<types::TxPtr> MoveShardEventStorage::ReadEmigrationEventByKey(ByteView key) const {
  auto [tx, err] = util::storage::Read_b<types::TxPtr>(*this, key, [](ByteReader& r) { return types::ReadTx(r); });
  if (err) return err;
  // A structured binding is not moved implicitly on return, so without std::move the pointer would
  // be copied.
  return std::move(tx);
}

std::pair<std::map<Address, types::TxPtr>, Error> MoveShardEventStorage::ReadAllEmigrationEventFromStorage() const {
  return readAll<types::TxPtr>(EmigrationEventPrefix, [this](ByteView k) { return ReadEmigrationEventByKey(k); });
}

Error MoveShardEventStorage::DelEmigrationEventAll() {
  // Emigration and eviction events are told apart by this first key byte, so clearing one kind
  // leaves the other in place.
  const uint8_t p[1] = {EmigrationEventPrefix};
  return delByPrefix(*this, ByteView(p, 1));
}

Error MoveShardEventStorage::DelEvictionEventAll() {
  const uint8_t p[1] = {EvictionEventPrefix};
  return delByPrefix(*this, ByteView(p, 1));
}

// ---------------------------------------------------------------------------

Bytes ExpressTxRefStorage::makeKey(const types::RefTxInfo& key) {
  Result<Bytes> k = util::storage::MakeCustomKey([&key](Writer& w) { return types::BinaryWrites(w, key); });
  // The signature has no room for an error: a key that fails to encode comes back as empty Bytes.
  return k.ok() ? std::move(*k) : Bytes{};
}

Error ExpressTxRefStorage::GetKeys(std::vector<types::RefTxInfo>& keys) const {
  return util::storage::GetCustomKeys(*this, keys,
                                      [](ByteReader& r, types::RefTxInfo& k) { return types::BinaryReads(r, k); });
}

// A fixed seven-byte key in the same table as the RefTxInfo entries. The array is static because
// the returned view points into it.
ByteView ExpressTxRefStorage::BottomInfoKey() {
  static const uint8_t key[] = {'~', 'b', 'o', 't', 't', 'o', 'm'};
  return ByteView(key, sizeof(key));
}

Error ExpressTxRefStorage::WriteBottomInfo(RoundNum round, const types::Digest& link) {
  return util::storage::Write_b(*this, BottomInfoKey(), [&](Writer& w) { return writeBottomValue(w, round, link); });
}

// Has three outcomes: a missing entry is success with an empty optional, any other read or decode
// failure is an error, and otherwise the round and link are returned. Callers must therefore check
// the Result first and the optional second.
Result<std::optional<std::pair<RoundNum, types::Digest>>> ExpressTxRefStorage::ReadBottomInfo() const {
  Result<Bytes> raw = util::storage::ReadRaw(*this, BottomInfoKey());
  if (!raw.ok()) {
    if (util::cerrors::ErrCode(raw.error()) == util::cerrors::E_DB_NotFound) {
      return std::optional<std::pair<RoundNum, types::Digest>>();
    }
    return raw.error();
  }
  types::BytesReader br(*raw);
  types::ByteReader& r = br;
  std::pair<RoundNum, types::Digest> v{};
  if (Error e = types::BinaryReads(r, v.first, v.second)) return e;
  return std::optional<std::pair<RoundNum, types::Digest>>(v);
}

// ---------------------------------------------------------------------------

Error ProposedTxStorage::Write(const Address& addr, TxHeight pos, RoundNum round, ByteView msg) {
  // The round is part of the key, so the same address and height proposed in rounds 5 and 6 give
  // two entries.
  return util::storage::Write_b(*this, makeTxKeyNRoundKey(addr, pos, round), [msg](Writer& w) { return w.Write(msg); });
}

Error ProposedTxStorage::GetKeys(std::vector<TxKeyNRound>& keys) const {
  return util::storage::GetCustomKeys(*this, keys, [](ByteReader& r, TxKeyNRound& k) { return k.Read(r); });
}

// ---------------------------------------------------------------------------

Error MontInfoStorage::writeValue(Writer& w, const types::TxData* tx, const types::MerkleProof* addrProof,
                                  const types::MerkleProof* txProof, ShardNum proofShard, RoundNum proofRound,
                                  const std::vector<types::AddrTxPair>& sources) {
  // The header holds shard, round and three presence flags; the parts that exist follow in flag
  // order, then the sources. With only addrProof given, the flags are false, true, false and the
  // proof is followed directly by the sources.
  if (Error e = types::BinaryWrites(w, proofShard, proofRound, tx != nullptr, addrProof != nullptr, txProof != nullptr))
    return e;
  if (tx)
    if (Error e = types::WriteTx(tx, w)) return e;
  if (addrProof)
    if (Error e = addrProof->Write(w)) return e;
  if (txProof)
    if (Error e = txProof->Write(w)) return e;
  return writeAddrTxPairs(w, sources);
}

// Reads in exactly the order of writeValue. Fields whose flag is false are left untouched, so v
// should be a fresh record, as Read passes; after an error it may be partly filled.
Error MontInfoStorage::readValue(ByteReader& r, MontInfoRecord& v) {
  bool hasTx = false, hasAddrProof = false, hasTxProof = false;
  if (Error e = types::BinaryReads(r, v.ProofShard, v.ProofRound, hasTx, hasAddrProof, hasTxProof)) return e;
  if (hasTx)
    if (Error e = types::ReadTxFunc(r, v.Tx)) return e;
  if (hasAddrProof) {
    v.AddrProof = std::make_shared<types::MerkleProof>();
    if (Error e = v.AddrProof->Read(r)) return e;
  }
  if (hasTxProof) {
    v.TxProof = std::make_shared<types::MerkleProof>();
    if (Error e = v.TxProof->Read(r)) return e;
  }
  return readAddrTxPairs(r, v.Sources);
}

Error MontInfoStorage::Write(const Address& addr, TxHeight pos, const types::TxData* tx,
                             const types::MerkleProof* addrProof, const types::MerkleProof* txProof,
                             ShardNum proofShard, RoundNum proofRound, const std::vector<types::AddrTxPair>& sources) {
  return writeTxKey(makeTxKeyKey(addr, pos),
                    [&](Writer& w) { return writeValue(w, tx, addrProof, txProof, proofShard, proofRound, sources); });
}

std::pair<MontInfoRecord, Error> MontInfoStorage::Read(const Address& addr, TxHeight pos) const {
  const Bytes key = makeTxKeyKey(addr, pos);
  // Checked before the store is touched: a pending key answers ErrAlreadyDeleted whatever the
  // table still holds.
  if (isPending(key)) return {MontInfoRecord{}, ErrAlreadyDeleted()};
  return util::storage::Read_b<MontInfoRecord>(*this, key, [](ByteReader& r) {
    std::pair<MontInfoRecord, Error> out;
    out.second = readValue(r, out.first);
    return out;
  });
}

// ---------------------------------------------------------------------------

Error LazyDirStorage::Write(const KeyAddress& kaddr, uint8_t value) {
  return util::storage::Write_v(*this, makeKeyAddrKey(kaddr), value);
}

Result<uint8_t> LazyDirStorage::Read(const KeyAddress& kaddr) const {
  Result<Bytes> raw = dumpKey(*this, makeKeyAddrKey(kaddr));
  if (!raw.ok()) return raw.error();
  // Indexing an empty value would be undefined behavior, so it becomes an error; of a longer value
  // only the first byte counts.
  if (raw->empty()) return Error::Text("empty value");
  return (*raw)[0];
}

}  // namespace qc::ledger::store
