/*
 * Builds and parses the byte keys of the preview table and carries out the operations that don't
 * depend on the preview record type. The header's templates call into it for keys, prefix scans
 * and group deletion. Scans visit records in key order, while DelInStore goes straight to the
 * store instead of through the util::storage helpers. Hash tables share the key space with address
 * records, so whole-table readers tell them apart by their 24 leading zero bytes before looking at
 * a kind byte.
 */
#include "ledger/store/vmpreviewstorage.h"

#include <algorithm>

#include "ledger/store/failedwrites.h"

namespace qc::ledger::store {

namespace {
// Puts the high byte first, so byte order in the store matches numeric order: 258 becomes 00 00 01
// 02. A negative height, cast to unsigned by the callers, sorts after the non-negative ones.
void appendBE32(Bytes& k, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) k.push_back(static_cast<uint8_t>(v >> s));
}
// Does no bounds check; the caller must pass at least four bytes.
uint32_t readBE32(ByteView b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}
}  // namespace

Error VmPreviewResultStorageKey::Unmarshal(ByteView rawKey) {
  if (rawKey.empty()) return Error::Text("rawKey is nil or empty");
  // Only a lower bound, so a 55-byte conflicting key parses too and loses its index. A 37-byte
  // pool key fails here, which GetKeys relies on.
  if (rawKey.size() < VmPreviewResultKeySize) return Error::Text("rawKey size error");
  std::copy_n(rawKey.begin(), types::AddressSize, Address_.begin());
  KeyType = rawKey[types::AddressSize];
  std::copy_n(rawKey.begin() + types::AddressSize + 1, types::AddressSize, Caller.begin());
  Height = static_cast<TxHeight>(readBE32(rawKey.subspan(2 * types::AddressSize + 1, 4)));
  return {};
}

Bytes VmPreviewResultStorageKey::Marshal() const {
  return VmPreviewResultStorage::resultKey(Address_, KeyType, Caller, Height);
}

Bytes VmPreviewResultStorage::resultKey(const Address& addr, uint8_t kind, const Address& caller, TxHeight h) {
  Bytes k(addr.begin(), addr.end());
  // Reserves 55 bytes rather than 53 so that conflictingKey can append its index without another
  // allocation.
  k.reserve(VmPreviewConflictingKeySize);
  k.push_back(kind);
  k.insert(k.end(), caller.begin(), caller.end());
  appendBE32(k, static_cast<uint32_t>(h));
  return k;
}

Bytes VmPreviewResultStorage::conflictingKey(const Address& addr, const Address& caller, TxHeight h, uint16_t index) {
  Bytes k = resultKey(addr, VmPreviewKindConflicting, caller, h);
  // High byte first, so a scan returns a group in the order it was written. With the low byte
  // first, index 256 (00 01) would sort before index 1 (01 00).
  k.push_back(static_cast<uint8_t>(index >> 8));
  k.push_back(static_cast<uint8_t>(index));
  return k;
}

Bytes VmPreviewResultStorage::poolPrefix(const Address& contract, TxHeight vtxHeight) {
  Bytes k(contract.begin(), contract.end());
  k.reserve(VmPreviewPoolKeySize);
  k.push_back(VmPreviewKindPool);
  appendBE32(k, static_cast<uint32_t>(vtxHeight));
  return k;
}

// The digest covers the vtx as serialized, so two different vtxs of one height get separate keys,
// while writing or deleting an equal vtx reaches the same record. Starting from poolPrefix is what
// lets the by-height scans find it.
Result<Bytes> VmPreviewResultStorage::poolKey(const Address& contract, const types::VmTxState* vtx) {
  if (!vtx) return Error::Text("vtx is nil");
  Result<Bytes> written = encodeWith([vtx](Writer& w) { return vtx->Write(w); });
  if (!written.ok()) return written.error();
  Bytes k = poolPrefix(contract, vtx->Height);
  const types::ShortDigest d = types::GetDigest(*written).GetShortDigest();
  k.insert(k.end(), d.begin(), d.end());
  return k;
}

// There is no kind byte here: offset 24 holds the top byte of the round. For round 5 that byte is
// 0 and would pass for kind 0, so readers must test isHashTableKey first.
Bytes VmPreviewResultStorage::hashTableKey(RoundNum round) {
  Bytes k(types::AddressSize, 0);
  appendBE32(k, round);
  return k;
}

bool VmPreviewResultStorage::isHashTableKey(ByteView key) {
  if (key.size() < types::AddressSize) return false;
  return std::all_of(key.begin(), key.begin() + types::AddressSize, [](uint8_t b) { return b == 0; });
}

// Without an open store the callback is never run, which looks the same to the caller as an empty
// table.
void VmPreviewResultStorage::scan(ByteView prefix, const std::function<void(ByteView, ByteView)>& fn) const {
  const auto& s = GetDataStorage();
  if (!s) return;
  s->ScanPrefix(prefix, [&fn](ByteView k, ByteView v) {
    fn(k, v);
    return Error();
  });
}

void VmPreviewResultStorage::ScanAllVtxWith(
    const VtxDecoder& decode,
    const std::function<void(ByteView rawKey, const Address&, const std::shared_ptr<types::VmTxState>&)>& cb) const {
  scan({}, [&](ByteView key, ByteView value) {
    if (isHashTableKey(key)) return;
    // Must come before the kind byte is read, since that sits at offset 24 and needs a key of at
    // least 25 bytes.
    if (key.size() < types::AddressSize + 1) return logUndecodable(key, Error::Text("rawKey size error"));
    if (key[types::AddressSize] > VmPreviewKindPool) return;
    Result<std::shared_ptr<types::VmTxState>> v = decode(value);
    if (!v.ok()) return logUndecodable(key, v.error());
    Address a;
    std::copy_n(key.begin(), a.size(), a.begin());
    // The pointer is passed on even if the decoder returned null, so callbacks have to check it.
    cb(key, a, *v);
  });
}

Error VmPreviewResultStorage::DelInStore(ByteView rawKey) {
  const auto& s = GetDataStorage();
  if (!s) return {};
  return s->Del(rawKey);
}

void VmPreviewResultStorage::logUndecodable(ByteView key, const Error& err) const {
  util::clog::Printf(util::clog::CL_Storage, util::clog::L_NORMAL_ERROR, false,
                     "vm preview record skipped, path:%v, key:%x, err:%v\n", Dbpath(), key, err);
}

void VmPreviewResultStorage::DelAccountConflicting(const Address& addr, const Address& caller, TxHeight callHeight) {
  // The 53-byte key without an index is a prefix of every element of the group, so one lookup
  // finds them all. The keys are gathered before the first delete, and a failed delete is noted
  // without ending the loop.
  auto [keys, err] = keysByPrefix(*this, resultKey(addr, VmPreviewKindConflicting, caller, callHeight));
  if (err) return;
  for (const Bytes& k : keys) NoteFailedWrite("pvmr", util::storage::Del(*this, k));
}

Error VmPreviewResultStorage::DelAllVtxFromPoolByHeight(const Address& contract, TxHeight height) {
  auto [keys, err] = keysByPrefix(*this, poolPrefix(contract, height));
  if (err) return {};
  for (const Bytes& k : keys) NoteFailedWrite("pvmr", util::storage::Del(*this, k));
  return {};
}

Error VmPreviewResultStorage::WriteHashTable(const types::MerkleTree* mt, RoundNum round) {
  return util::storage::Write_b(*this, hashTableKey(round), [mt](Writer& w) -> Error {
    // A null tree still creates a record, with an empty value. ReadHashTable can then tell a round
    // stored without a tree from one never stored, which yields an error.
    if (!mt) return {};
    return mt->Write(w);
  });
}

std::pair<std::unique_ptr<types::MerkleTree>, Error> VmPreviewResultStorage::ReadHashTable(RoundNum round) const {
  Result<Bytes> raw = dumpKey(*this, hashTableKey(round));
  if (!raw.ok()) return {nullptr, raw.error()};
  if (raw->empty()) return {nullptr, Error()};
  auto mt = std::make_unique<types::MerkleTree>();
  types::BytesReader r(*raw);
  Error err = mt->Read(r);
  // On a decoding error the tree pointer is not null, so callers must look at the error before
  // using the tree.
  return {std::move(mt), err};
}

void VmPreviewResultStorage::ScanAllHashTables(
    const std::function<void(const types::MerkleTree*, RoundNum)>& cb) const {
  const Bytes zero(types::AddressSize, 0);
  scan(zero, [&](ByteView key, ByteView value) {
    if (key.size() < VmPreviewHashTableKeySize) return logUndecodable(key, Error::Text("rawKey size error"));
    const RoundNum round = readBE32(key.subspan(types::AddressSize, 4));
    if (value.empty()) return cb(nullptr, round);
    // The tree lives only for this one callback; cb must not keep the pointer.
    types::MerkleTree mt;
    types::BytesReader r(value);
    if (Error e = mt.Read(r)) return logUndecodable(key, e);
    cb(&mt, round);
  });
}

Error VmPreviewResultStorage::GetKeys(std::vector<VmPreviewResultStorageKey>& keys) const {
  auto [raw, err] = util::storage::GetRawKeys(*this);
  if (err) return err;
  for (const Bytes& k : raw) {
    if (isHashTableKey(k)) continue;
    VmPreviewResultStorageKey parsed;
    // Unmarshal returns a false Error on success. Pool keys drop out here by length, 37 bytes
    // against the required 53, and nothing is logged for them.
    if (!parsed.Unmarshal(k)) keys.push_back(parsed);
  }
  return {};
}

}  // namespace qc::ledger::store
