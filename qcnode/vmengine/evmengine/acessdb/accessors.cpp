/*
 * Builds the keys of block entries and moves the entries in and out of the engine's key-value
 * database. Bodies and receipts share one path: a raw reader fetches the bytes from the ancient
 * store or the key-value store, and a typed reader decodes them. The typed readers turn missing,
 * empty and undecodable entries into none, and log the undecodable ones. The writers put one
 * lookup entry per transaction and pass the first failure back.
 */
#include "vmengine/evmengine/acessdb/accessors.h"

#include <string>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/log/log.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"

namespace qc::vmengine::evmengine::acessdb {

namespace {

namespace ctypes = evm::core::types;
namespace ethdb = evm::ethdb;

// The height goes in most significant byte first, so keys under one prefix sort by height. With a
// one-letter prefix the key has 1 + 8 + 32 = 41 bytes.
Bytes prefixed(std::string_view prefix, uint64_t number, const Hash& hash) {
  Bytes k(prefix.begin(), prefix.end());
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<uint8_t>(number >> (8 * i)));
  k.insert(k.end(), hash.begin(), hash.end());
  return k;
}

Bytes prefixed(std::string_view prefix, const Hash& hash) {
  Bytes k(prefix.begin(), prefix.end());
  k.insert(k.end(), hash.begin(), hash.end());
  return k;
}

// The ancient entry of a table at a height when the ancient "hashes" table
// holds exactly this hash there; else the key-value entry under kvKey.
std::optional<Bytes> readBlockEntry(ethdb::Database& db, const std::string& table, const Hash& hash,
                                    uint64_t number, const Bytes& kvKey) {
  std::optional<Bytes> data;
  (void)db.ReadAncients([&](ethdb::AncientReaderOp& reader) -> Error {
    auto h = reader.Ancient("hashes", number);
    // A height alone does not name a block: another block of the same height fails this test and
    // is looked up by its own key below. The size is compared first so that std::equal cannot run
    // past the end of hash.
    if (h.ok() && h->size() == hash.size() && std::equal(h->begin(), h->end(), hash.begin())) {
      auto v = reader.Ancient(table, number);
      // Once the ancient hash matches, a failed table read means no data; the key-value entry is
      // not tried.
      if (v.ok()) data = std::move(*v);
      return Error();
    }
    auto v = db.Get(kvKey);
    if (v.ok()) data = std::move(*v);
    return Error();
  });
  return data;
}

}  // namespace

Bytes headerNumberKey(const Hash& hash) { return prefixed(headerNumberPrefix, hash); }
Bytes blockBodyKey(uint64_t number, const Hash& hash) { return prefixed(blockBodyPrefix, number, hash); }
Bytes blockReceiptsKey(uint64_t number, const Hash& hash) { return prefixed(blockReceiptsPrefix, number, hash); }
Bytes txLookupKey(const Hash& hash) { return prefixed(txLookupPrefix, hash); }

Bytes txLookupValue(uint64_t number) {
  Bytes v;
  for (int i = 7; i >= 0; --i) {
    const auto b = static_cast<uint8_t>(number >> (8 * i));
    // Skips leading zero bytes only: 256 gives 01 00, because the last zero comes after a byte
    // already kept.
    if (b != 0 || !v.empty()) v.push_back(b);
  }
  return v;
}

std::optional<uint64_t> ReadHeaderNumber(ethdb::KeyValueReader& db, const Hash& hash) {
  return evm::rawdb::ReadHeaderNumber(db, hash);
}

std::optional<Bytes> ReadBodyRLP(ethdb::Database& db, const Hash& hash, uint64_t number) {
  return readBlockEntry(db, "bodies", hash, number, blockBodyKey(number, hash));
}

std::optional<vmtypes::Body> ReadBody(ethdb::Database& db, const Hash& hash, uint64_t number) {
  auto data = ReadBodyRLP(db, hash, number);
  // An empty entry counts as missing and never reaches the decoder, so nothing is logged for it.
  if (!data || data->empty()) return std::nullopt;
  vmtypes::Body body;
  evm::rlp::BytesReader r(*data);
  if (Error err = evm::rlp::Decode(r, &body)) {
    evm::log::Root().Error("Invalid block body RLP", {"hash", hash, "err", err});
    return std::nullopt;
  }
  return body;
}

std::optional<Bytes> ReadReceiptsRLP(ethdb::Database& db, const Hash& hash, uint64_t number) {
  return readBlockEntry(db, "receipts", hash, number, blockReceiptsKey(number, hash));
}

std::optional<ctypes::Receipts> ReadRawReceipts(ethdb::Database& db, const Hash& hash, uint64_t number) {
  auto data = ReadReceiptsRLP(db, hash, number);
  if (!data || data->empty()) return std::nullopt;
  std::vector<ctypes::ReceiptForStorage> stored;
  if (Error err = evm::rlp::DecodeBytes(*data, &stored)) {
    evm::log::Root().Error("Invalid receipt array RLP", {"hash", hash, "err", err});
    return std::nullopt;
  }
  ctypes::Receipts out;
  out.reserve(stored.size());
  // Moves the Receipt part out of each storage-form element, which leaves stored used up.
  for (auto& r : stored) out.push_back(std::make_shared<ctypes::Receipt>(static_cast<ctypes::Receipt&&>(r)));
  return out;
}

std::optional<ctypes::Receipts> ReadReceipts(ethdb::Database& db, const Hash& hash, uint64_t number, const void*) {
  auto receipts = ReadRawReceipts(db, hash, number);
  if (!receipts) return std::nullopt;
  // The body is decoded only to prove that it is there, so a body that does not decode also
  // withholds the receipts.
  if (!ReadBody(db, hash, number)) {
    evm::log::Root().Error("Missing body but have receipt", {"hash", hash, "number", number});
    return std::nullopt;
  }
  return receipts;
}

Error WriteTxLookupEntries(ethdb::KeyValueWriter& w, uint64_t number, const std::vector<Hash>& hashes) {
  // All transactions of the block share this value, so it is built once.
  const Bytes value = txLookupValue(number);
  for (const Hash& h : hashes) {
    if (Error err = w.Put(txLookupKey(h), value)) {
      evm::log::Root().Error("Failed to store transaction lookup entry", {"err", err});
      return err;
    }
  }
  return Error();
}

Error WriteTxLookupEntriesByBlock(ethdb::KeyValueWriter& batch, const vmtypes::Block& block) {
  std::vector<Hash> hashes;
  hashes.reserve(block.GetTransactions().size());
  for (const auto& tx : block.GetTransactions()) hashes.push_back(tx->TxHash);
  return WriteTxLookupEntries(batch, block.NumberU64(), hashes);
}

}  // namespace qc::vmengine::evmengine::acessdb
